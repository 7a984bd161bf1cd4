/*
 * The Sum's editor builds knobs, choice rows, toggles, a meter, a transfer curve and the
 * connection panel, each bound to the processor's parameter tree. It lays them out on an area
 * fitted into the window from a fixed design size and paints frames, captions and lamps over the
 * backplate. A timer running at the user's refresh rate polls the processor's atomics, refreshes
 * each child, repaints only the lamp areas whose shown value changed, and raises the wrong-track
 * and two-Sums alerts. One readout line shows either a summary of dist, ratio and threshold or the
 * control the user last turned, clicked or hovered. The destructor and processorGone both go
 * through stopActingOnProcessor, which stops the timers, drops the attachments and closes this
 * editor's alerts.
 */
#include "ui/sum/ZQKSumAudioProcessorEditor.h"

#include "ui/kit/ZQKClip.h"
#include "ui/kit/ZQKEditorButtons.h"
#include "ui/kit/ZQKLinkLauncher.h"
#include "ui/kit/ZQKPalette.h"
#include "ui/kit/ZQKSettingsMenu.h"
#include "ui/kit/prefs/ZQKUpdateCheck.h"

#include <BinaryData.h>

#include <cmath>
#include <utility>

namespace
{
constexpr auto relaxed = std::memory_order_relaxed;

// These are separators used in the summary, the title and the two-Sums message.
const juce::String middleDot = juce::String::charToString ((juce::juce_wchar)0x00b7);
const juce::String emDash = juce::String::charToString ((juce::juce_wchar)0x2014);

constexpr juce::uint32 pinkAccent = 0xffe85f93;
constexpr juce::uint32 tealAccent = 0xff2c857a;

// Any other id returns nullptr, and addKnobs then sets no tooltip on that knob.
const char* knobTooltip (const juce::String& paramId)
{
    if (paramId == "collapse")
        return "Adds up to 4 dB of fast extra reduction on hard hits, then blooms back.";
    if (paramId == "globaldethpf")
        return "Global detector high-pass filter. Shapes the Sum detector and every Duva detector without filtering "
               "the audio.";
    if (paramId == "globaldetlpf")
        return "Global detector low-pass filter. Shapes the Sum detector and every Duva detector without filtering "
               "the audio.";
    if (paramId == "lag")
        return "Delays when every Duva applies its already-computed gain reduction, letting the initial transient "
               "through before compression clamps down. Detection itself is unchanged. Session-wide, not per-bus.";
    return nullptr;
}

// Returns an empty string when the tree has no parameter with this id.
juce::String currentValueText (juce::AudioProcessorValueTreeState& apvts, const char* id)
{
    if (auto* parameter = apvts.getParameter (id))
        return parameter->getCurrentValueAsText();
    return {};
}

// Equal within the float epsilon relative to the larger magnitude (or the
// smallest normal float near zero); anything non-finite compares exactly, so a
// NaN always counts as a change.
bool sameCollapseValue (float a, float b) noexcept
{
    if (!std::isfinite (a) || !std::isfinite (b))
        return a == b;

    // For example, 1.0 and 1.0000001 differ by about 1.2e-7, which is within epsilon times 1.0, so
    // they count as the same value and the lamp is left alone.
    const float difference = std::abs (a - b);
    return difference <= std::numeric_limits<float>::min() ||
           difference <= std::numeric_limits<float>::epsilon() * juce::jmax (std::abs (a), std::abs (b));
}

// The share of the collapse indicator that is filled; 0 draws no fill (a NaN neither).
float collapseFill (float collapseDb) noexcept
{
    // A collapse of 0 to 4 dB maps to a fill of 0 to 1, so 1 dB fills a quarter. Anything at or
    // under 0.02 dB draws nothing.
    const float amount = juce::jlimit (0.0f, 1.0f, collapseDb * 0.25f);
    return amount > 0.005f ? amount : 0.0f;
}
} // namespace

ZQKSumAudioProcessorEditor::ZQKSumAudioProcessorEditor (ZQKSumProcessor& p)
    : juce::AudioProcessorEditor (p), processorRef (p), connectionPanel (p)
{
    auto& apvts = processorRef.apvts;

    setLookAndFeel (&mainLookAndFeel);
    setOpaque (true);

    backplate.setArtwork (
        juce::ImageCache::getFromMemory (BinaryData::backplate_sum_png, BinaryData::backplate_sum_pngSize));

    busChip.busParameter = apvts.getParameter ("bus");
    // A change of bus updates the readout and redraws the panel straight away, without waiting for
    // a timer tick.
    busChip.onChange = [this]
    {
        setReadout ("BUS", juce::String (busChip.getBus()));
        connectionPanel.repaint();
    };
    busChip.setTooltip ("Bus id. Every ZQK Duva set to this bus is summed by, and compressed to, this Sum's settings.");
    // Copies the backplate beneath it from its own cache, so the editor skips
    // its area on every refresh.
    busChip.setOpaque (true);
    addAndMakeVisible (busChip);

    addAndMakeVisible (connectionPanel);
    transferCurve.processor = &processorRef;
    transferCurve.thresholdParam = apvts.getParameter ("threshold");
    transferCurve.ratioParam = apvts.getParameter ("ratio");
    transferCurve.kneeParam = apvts.getParameter ("knee");
    // The curve paints the backplate beneath its rounded corners itself, so the
    // editor skips that area on every refresh.
    transferCurve.setOpaque (true);
    addAndMakeVisible (transferCurve);

    grMeter.caption = "Gain Reduction";
    grMeter.setTooltip ("The deepest reduction any Duva is applying. Under Adaptive the Sends no longer agree, so this "
                        "is the hardest-hit track.");
    // Likewise.
    grMeter.setOpaque (true);
    // The timer repaints the meter when it changes the hold; the meter repaints
    // only what its new values change.
    grMeter.repaintsOnlyChanges = true;
    addAndMakeVisible (grMeter);

    detectorChoice.choiceParameter = apvts.getParameter ("detector");
    detectorChoice.options = {"Peak", "RMS"};
    detectorChoice.selectedColour = ZQKPalette::text;
    detectorChoice.prominent = false;
    distChoice.choiceParameter = apvts.getParameter ("dist");
    distChoice.options = {"Standard", "Adaptive", "Density", "Peer"};
    distChoice.selectedColour = ZQKPalette::accentCyan;
    distChoice.prominent = true;
    releaseSyncChoice.choiceParameter = apvts.getParameter ("releasesync");
    releaseSyncChoice.options = {"Off", "1/32", "1/16", "1/8T", "1/8", "1/4T", "1/4"};
    releaseSyncChoice.selectedColour = ZQKPalette::text;
    releaseSyncChoice.prominent = false;
    addAndMakeVisible (detectorChoice);
    addAndMakeVisible (distChoice);
    addAndMakeVisible (releaseSyncChoice);
    releaseSyncChoice.setTooltip ("Locks Release to the host tempo. The Sum resolves the division to milliseconds from "
                                  "its own playhead, so the Sends need no tempo of their own. Falls back to the "
                                  "Release knob if the host reports no BPM.");
    // Each choice row reports the chosen option's text, which goes to the readout under that row's
    // title.
    detectorChoice.onChange = [this] (const juce::String& text) { setReadout ("DETECTOR", text); };
    distChoice.onChange = [this] (const juce::String& text) { setReadout ("DISTRIBUTION", text); };
    releaseSyncChoice.onChange = [this] (const juce::String& text) { setReadout ("RELEASE SYNC", text); };

    // resized pairs knobSliders[g] with layout.knobs[g] by index, so the order built here is the
    // order laid out.
    addKnobs();

    setupKnob (cohesionKnob);
    cohesionKnob.setLookAndFeel (&knobLookAndFeel);
    cohesionKnob.getProperties().set (ovAccentColour, (int)pinkAccent);
    // The component ID is the parameter ID: findKnob, isKnobParameter, mouseEnter and
    // sliderValueChanged all find the parameter through it.
    cohesionKnob.setComponentID ("unison");
    cohesionKnob.addListener (this);
    // The editor listens to the knob's mouse events, which drive the hover readout in mouseEnter
    // and mouseExit.
    cohesionKnob.addMouseListener (this, false);
    addAndMakeVisible (cohesionKnob);
    cohesionAttachment = std::make_unique<SliderAttachment> (apvts, "unison", cohesionKnob);

    addToggle (autoButton, "autorelease", tealAccent,
               "Program-dependent release: transient material releases fast, sustained material slow. The Release "
               "knob still sets the centre. Auto brackets it from a quarter to four times.",
               "AUTO RELEASE", autoAttachment);
    addToggle (bypassButton, "bypass", pinkAccent,
               "Bypass: the Sum publishes a unity (transparent) decision. Sends stay latency-compensated.", "BYPASS",
               bypassAttachment);
    addToggle (nullButton, "null", pinkAccent,
               "Null test: every Duva outputs processed minus its aligned dry signal. Inert while bypassed.",
               "NULL TEST", nullAttachment);

    setUpSettingsButton (settingsButton, [this] { showSettingsMenu(); });
    addAndMakeVisible (settingsButton);

    setUpUpdateButton (updateButton, [] { openLink (getDownloadUrl()); });
    addChildComponent (updateButton);
    // The update button starts hidden unless a known update is already reported. Each timer tick
    // then updates it.
    updateButton.setVisible (refreshUpdateAvailable());

    readoutTitle.setJustificationType (juce::Justification::centredLeft);
    readoutTitle.setColour (juce::Label::textColourId, ZQKPalette::textDim);
    readoutValue.setJustificationType (juce::Justification::centredRight);
    readoutValue.setColour (juce::Label::textColourId, ZQKPalette::accentCyan);
    addAndMakeVisible (readoutTitle);
    addAndMakeVisible (readoutValue);

    // The readout starts on the summary, which also takes the first snapshot that updateSummary
    // compares against.
    showSummary();

    // The tutorial card starts hidden. setSize below sizes it through resized before
    // showTutorialIfNeeded decides whether to show it.
    addChildComponent (tutorialCard);
    tutorialCard.steps = ZQKTutorialCard::defaultSteps();
    tutorialCard.onDismiss = [this] (bool dontShowAgain) { dismissTutorial (dontShowAgain); };

    // The file is the user's to edit: a value no window can open with is brought into range.
    const auto defaults = uiSettings;
    // The loaded values fall back to the defaults captured just above, and usableUiSettings then
    // corrects any value that is out of range.
    uiSettings = usableUiSettings (
        loadUiSettings ("sum", defaults.refreshHz, defaults.checkForUpdates, defaults.uiScale), defaults);
    uiSettings.checkForUpdates = loadCheckForUpdates (uiSettings.checkForUpdates);

    setResizable (false, false);
    const auto size = zqk::sumui::editorSizeForScale (uiSettings.uiScale);
    setSize (size.x, size.y);

    // The timer starts only after the settings are loaded, so it runs at the user's refresh rate.
    startTimerHz (uiSettings.refreshHz);
    showTutorialIfNeeded();
}

void ZQKSumAudioProcessorEditor::addKnobs()
{
    // Three parallel vectors grow in lockstep, so index i names the same knob in knobSliders,
    // knobCaptions and knobAttachments.
    for (const auto& section : zqk::sumui::knobSections)
    {
        for (const auto& spec : section.knobs)
        {
            auto slider = std::make_unique<juce::Slider>();
            setupKnob (*slider);
            slider->setLookAndFeel (&knobLookAndFeel);
            slider->getProperties().set (ovAccentColour, (int)zqk::sumui::knobAccentFor (section.accentIndex));
            slider->setComponentID (spec.paramId);

            if (const auto* tip = knobTooltip (spec.paramId))
                slider->setTooltip (tip);

            slider->addListener (this);
            slider->addMouseListener (this, false);
            addAndMakeVisible (*slider);

            // The attachment sets the slider's value when it is created. sliderValueChanged
            // ignores that change because no drag gesture is active.
            knobAttachments.push_back (std::make_unique<SliderAttachment> (processorRef.apvts, spec.paramId, *slider));
            knobCaptions.push_back (spec.displayName);
            knobSliders.push_back (std::move (slider));
        }
    }
}

void ZQKSumAudioProcessorEditor::addToggle (juce::TextButton& button, const char* paramId, juce::uint32 accent,
                                            const char* tooltip, const juce::String& readoutTitleText,
                                            std::unique_ptr<ZQKToggleAttachment>& attachment)
{
    button.setClickingTogglesState (true);
    button.setLookAndFeel (&buttonLookAndFeel);
    button.getProperties().set (ovAccentColour, (int)accent);
    button.setTooltip (tooltip);

    // The toggle is identified by its address, so only the Null Test toggle reads "processed -
    // dry" when it is on.
    const bool isNull = &button == &nullButton;
    button.onClick = [this, &button, readoutTitleText, isNull]
    {
        const bool on = button.getToggleState();
        setReadout (readoutTitleText, on ? (isNull ? "processed - dry" : "on") : "off");
    };

    addAndMakeVisible (button);
    // A click shows the toggle in the readout; the host's change only turns it.
    attachment = std::make_unique<ZQKToggleAttachment> (*processorRef.apvts.getParameter (paramId), button,
                                                        processorRef.apvts.undoManager);
}

ZQKSumAudioProcessorEditor::~ZQKSumAudioProcessorEditor()
{
    // The editor stops acting on the processor first, so no timer tick or attachment callback runs
    // while the rest of the editor is torn down.
    stopActingOnProcessor();
    savePendingSettings(); // a menu choice another process's lock kept from the file

    // Every component that was given a look-and-feel drops it here, before the member
    // look-and-feels are destroyed with the editor.
    setLookAndFeel (nullptr);
    for (auto& slider : knobSliders)
        slider->setLookAndFeel (nullptr);
    cohesionKnob.setLookAndFeel (nullptr);
    autoButton.setLookAndFeel (nullptr);
    bypassButton.setLookAndFeel (nullptr);
    nullButton.setLookAndFeel (nullptr);
}

void ZQKSumAudioProcessorEditor::stopActingOnProcessor()
{
    stopTimer();
    // The panel runs a timer of its own that reads the processor, so that timer is stopped too.
    connectionPanel.stopTicking();
    // An attachment reads its parameter when it lets go, and on the message thread after
    // the host moved it from another thread.
    knobAttachments.clear();
    cohesionAttachment.reset();
    autoAttachment.reset();
    bypassAttachment.reset();
    nullAttachment.reset();
    // An alert speaks for this editor and answers through it: it goes with it, and an
    // editor opened while the conflict lasts raises it afresh.
    alertPresenter->closeAllOver (*this);
}

void ZQKSumAudioProcessorEditor::processorGone()
{
    stopActingOnProcessor();
    // The editor stays alive but is hidden, and nothing it still holds reads the processor any
    // more.
    setVisible (false);
}

void ZQKSumAudioProcessorEditor::setClock (const ZQKClock& newClock)
{
    // The editor and the panel share one clock, so the two-Sums delay and the card ages are
    // measured alike.
    clock = newClock;
    connectionPanel.clock = newClock;
}

juce::Slider* ZQKSumAudioProcessorEditor::findKnob (const juce::String& paramId) noexcept
{
    // The cohesion knob is built apart from knobSliders, so it is matched here by its id.
    if (paramId == "unison")
        return &cohesionKnob;

    for (auto& slider : knobSliders)
        if (slider->getComponentID() == paramId)
            return slider.get();

    return nullptr;
}

// ---- Readout ----

namespace
{
// Each index here matches the same index in summaryShown.
constexpr std::array<const char*, 3> summaryParameters{"dist", "ratio", "threshold"};

float normalisedValue (juce::AudioProcessorValueTreeState& apvts, const char* id)
{
    // Returns the normalised 0..1 value, or 0 when the parameter is missing. Comparing these
    // values avoids building text on every tick.
    if (auto* parameter = apvts.getParameter (id))
        return parameter->getValue();
    return 0.0f;
}
} // namespace

void ZQKSumAudioProcessorEditor::writeReadout (const juce::String& title, const juce::String& value)
{
    // A label repaints only when its text changes.
    readoutTitle.setText (title, juce::dontSendNotification);
    readoutValue.setText (value, juce::dontSendNotification);
}

void ZQKSumAudioProcessorEditor::setReadout (const juce::String& title, const juce::String& value)
{
    // Clearing the flag stops updateSummary from overwriting the line until showSummary runs
    // again, on a mouse exit from a knob.
    readoutOnSummary = false;
    writeReadout (title, value);
}

void ZQKSumAudioProcessorEditor::showSummary()
{
    auto& apvts = processorRef.apvts;
    readoutOnSummary = true;
    // The values shown are stored before the text is written, so the next updateSummary compares
    // against exactly what is on screen.
    for (size_t i = 0; i < summaryParameters.size(); ++i)
        summaryShown[i] = normalisedValue (apvts, summaryParameters[i]);

    // The line reads: the dist text, a middle dot, the ratio text, "@", then the threshold text.
    writeReadout ("ZQK SUM", currentValueText (apvts, "dist") + "  " + middleDot + "  " +
                                 currentValueText (apvts, "ratio") + " @ " + currentValueText (apvts, "threshold"));
}

void ZQKSumAudioProcessorEditor::updateSummary()
{
    // The summary is rebuilt only while it is the thing on show.
    if (!readoutOnSummary)
        return;

    // The text is built only when one of its values moved.
    for (size_t i = 0; i < summaryParameters.size(); ++i)
        if (normalisedValue (processorRef.apvts, summaryParameters[i]) != summaryShown[i])
        {
            showSummary();
            return;
        }
}

void ZQKSumAudioProcessorEditor::sliderDragStarted (juce::Slider* slider)
{
    // Only a knob the user is dragging counts as being in a gesture. A host change never passes
    // through this method.
    knobInGesture = slider;
}

void ZQKSumAudioProcessorEditor::sliderDragEnded (juce::Slider* slider)
{
    // The pointer is cleared only when the same knob ends its drag, so a late end from another
    // slider leaves the current gesture in place.
    if (knobInGesture == slider)
        knobInGesture = nullptr;
}

void ZQKSumAudioProcessorEditor::sliderValueChanged (juce::Slider* slider)
{
    // Only the user's own turn of a knob takes the readout: a knob the host moves
    // (automation, a loaded state) leaves it where it rests. Dragging Lag keeps the
    // readout its hover wrote.
    if (slider == nullptr || slider != knobInGesture || slider->getComponentID() == "lag")
        return;

    // The title is the uppercased component ID, for example "RATIO", while a hover shows the
    // parameter's own name.
    setReadout (slider->getComponentID().toUpperCase(), slider->getTextFromValue (slider->getValue()));
}

bool ZQKSumAudioProcessorEditor::isKnobParameter (const juce::Component* component) const
{
    // This is true for any component whose ID names a parameter in the tree. Only knobs registered
    // this editor as their mouse listener.
    return component != nullptr && processorRef.apvts.getParameter (component->getComponentID()) != nullptr;
}

void ZQKSumAudioProcessorEditor::mouseEnter (const juce::MouseEvent& event)
{
    const auto* component = event.eventComponent;

    if (!isKnobParameter (component))
        return;

    auto* parameter = processorRef.apvts.getParameter (component->getComponentID());
    // The parameter name is cut to 20 characters before it is uppercased.
    setReadout (parameter->getName (20).toUpperCase(), parameter->getCurrentValueAsText());
}

void ZQKSumAudioProcessorEditor::mouseExit (const juce::MouseEvent& event)
{
    // Leaving a knob always returns the readout to the summary, replacing whatever a drag or a
    // click wrote.
    if (isKnobParameter (event.eventComponent))
        showSummary();
}

// ---- Quick Start card ----

void ZQKSumAudioProcessorEditor::showTutorialIfNeeded()
{
    // The card shows whenever the "sum" tutorial is not marked seen, and it is raised above the
    // other children when shown.
    const bool shown = !isTutorialSeen ("sum");
    tutorialCard.setVisible (shown);

    if (shown)
        tutorialCard.toFront (false);

    repaint();
}

void ZQKSumAudioProcessorEditor::dismissTutorial (bool dontShowAgain)
{
    tutorialCard.setVisible (false);

    // Without "don't show again" nothing is stored, so the card returns the next time an editor
    // opens.
    if (dontShowAgain)
        markTutorialSeen ("sum", true);

    repaint();
}

// ---- Layout ----

void ZQKSumAudioProcessorEditor::resized()
{
    // A host may give the window another size than the one asked for: the canvas
    // is fitted into it, and everything is laid out on the fitted area. The
    // rectangles kept for painting stay in the area's own pixels.
    const auto fit = backplate.layOut (getLocalBounds(), {zqk::sumui::designWidth, zqk::sumui::designHeight});
    // The layout is built at the fitted scale. Child bounds get the area's origin added, while the
    // stored rectangles stay in design pixels for paint.
    layout = zqk::sumui::makeSumLayoutAtScale (fit.scale);
    const auto origin = fit.area.getPosition();

    connectionPanel.scaleFactor = layout.scale;
    connectionPanel.repaint();
    busCaptionBounds = layout.busCaption;

    busChip.setBounds (layout.busChip + origin);
    bypassButton.setBounds (layout.bypassButton + origin);
    nullButton.setBounds (layout.nullButton + origin);
    readoutTitle.setBounds (layout.readoutTitle + origin);
    readoutTitle.setFont (juce::Font (layout.readoutTitleFontHeight, juce::Font::bold));
    readoutValue.setBounds (layout.readoutValue + origin);
    readoutValue.setFont (juce::Font (layout.readoutValueFontHeight, juce::Font::bold));
    settingsButton.setBounds (layout.settingsButton + origin);
    updateButton.setBounds (layout.updateButton + origin);
    connectionPanel.setBounds (layout.connectionPanel + origin);
    transferCurve.setBounds (layout.transferCurve + origin);
    grMeter.setBounds (layout.meter + origin);

    sectionLayouts = layout.sections;
    // Knobs the layout gives no rectangle keep a zero-size entry, which paint skips.
    knobBounds.assign (knobSliders.size(), {});
    for (size_t g = 0; g < layout.knobs.size() && g < knobSliders.size(); ++g)
    {
        knobBounds[g] = layout.knobs[g];
        knobSliders[g]->setBounds (layout.knobs[g] + origin);
    }
    autoButton.setBounds (layout.autoButton + origin);

    lampBounds = layout.lamps;

    distributionBox = layout.distributionBox;
    distBounds = layout.distBounds;
    distChoice.setBounds (distBounds + origin);
    detectorBounds = layout.detectorBounds;
    detectorChoice.setBounds (detectorBounds + origin);
    tempoBox = layout.tempoBox;
    releaseSyncBounds = layout.releaseSyncBounds;
    releaseSyncChoice.setBounds (releaseSyncBounds + origin);
    cohesionBox = layout.cohesionBox;
    cohesionKnobBounds = layout.cohesionKnob;
    cohesionKnob.setBounds (cohesionKnobBounds + origin);

    tutorialCard.cardWidth = layout.cardWidth;
    tutorialCard.cardHeight = layout.cardHeight;
    tutorialCard.titleFontHeight = layout.cardTitleFontHeight;
    tutorialCard.bodyFontHeight = layout.cardBodyFontHeight;
    tutorialCard.stepBlockHeight = layout.cardStepSpacing;
    // The tutorial card covers the whole window, not only the design area.
    tutorialCard.setBounds (getLocalBounds());
}

// ---- Painting ----

namespace
{
juce::Font boldFont (float height)
{
    return juce::Font (height, juce::Font::bold);
}

void drawFrame (juce::Graphics& g, float s, juce::Rectangle<int> bounds, const juce::String& title,
                juce::Colour titleColour)
{
    const auto r = bounds.toFloat();

    // The frame and its title are skipped unless reachesClip reports that the frame, widened by a
    // margin of the stroke width, touches the clip.
    if (!reachesClip (g, r, 2.5f * s + 1.0f))
        return;

    g.setColour (juce::Colour (0x3d140a18));
    g.fillRoundedRectangle (r, 16.0f * s);
    g.setColour (ZQKPalette::ink.withAlpha (0.55f));
    g.drawRoundedRectangle (r, 16.0f * s, 2.5f * s);
    g.setColour (titleColour);
    g.setFont (boldFont (26.0f * s));
    g.drawText (title, juce::Rectangle<float> (r.getX(), r.getY() + 10.0f * s, r.getWidth(), 36.0f * s),
                juce::Justification::centred, false);
}

void drawLampCaption (juce::Graphics& g, float s, juce::Rectangle<int> bounds, const juce::String& text)
{
    // A lamp with no area gets no caption.
    if (bounds.getWidth() <= 0 || bounds.getHeight() <= 0)
        return;

    const float m = (float)(bounds.getX() + bounds.getWidth() / 2);
    // The caption box is 60 * s wide, centred under the lamp and 3 * s below it.
    const juce::Rectangle<float> box (m - 30.0f * s, (float)bounds.getBottom() + 3.0f * s, 60.0f * s, 14.0f * s);

    if (!reachesClip (g, box, 11.0f * s))
        return;

    g.setColour (ZQKPalette::textDim);
    g.setFont (boldFont (11.0f * s));
    g.drawText (text, box, juce::Justification::centred, false);
}

void drawChoiceCaption (juce::Graphics& g, float s, const juce::String& text, juce::Rectangle<int> bounds)
{
    // The caption sits 30 * s above the choice row and is as wide as the row.
    const juce::Rectangle<float> box ((float)bounds.getX(), (float)bounds.getY() - 30.0f * s, (float)bounds.getWidth(),
                                      26.0f * s);

    if (!reachesClip (g, box, 18.0f * s))
        return;

    g.setColour (ZQKPalette::textDim);
    g.setFont (boldFont (18.0f * s));
    g.drawText (text, box, juce::Justification::centred, false);
}

juce::Colour sectionTitleColour (int accentIndex)
{
    // Accent 0 maps to yellow, 1 to pink, and any other value to cyan.
    return accentIndex == 0 ? ZQKPalette::accentYellow
                            : (accentIndex == 1 ? ZQKPalette::accentPink : ZQKPalette::accentCyan);
}
} // namespace

void ZQKSumAudioProcessorEditor::paint (juce::Graphics& g)
{
    // The backplate is painted in the window's own coordinates, before the origin moves.
    backplate.paint (g);

    // From here on in design-area pixels, as the layout is.
    g.setOrigin (getDesignArea().getPosition());
    const float s = layout.scale;

    // A refresh asks for a few small areas (the lamps): what lies wholly outside
    // the clip is skipped.
    g.setColour (ZQKPalette::textDim);
    const juce::Rectangle<float> titleBox (60.0f * s, 145.0f * s, 420.0f * s, 22.0f * s);
    if (reachesClip (g, titleBox, 15.0f * s))
    {
        g.setFont (boldFont (15.0f * s));
        g.drawText ("ZENQUARK  " + middleDot + "  SUM", titleBox, juce::Justification::centredLeft, false);
    }

    if (reachesClip (g, busCaptionBounds.toFloat(), 16.0f * s))
    {
        g.setFont (boldFont (16.0f * s));
        g.drawText ("BUS", busCaptionBounds, juce::Justification::centred, false);
    }

    for (const auto& section : sectionLayouts)
        drawFrame (g, s, section.bounds, section.title, sectionTitleColour (section.accentIndex));

    g.setFont (boldFont (21.0f * s));
    g.setColour (ZQKPalette::text.withAlpha (0.9f));
    for (size_t i = 0; i < knobBounds.size() && i < knobCaptions.size(); ++i)
    {
        const auto k = knobBounds[i];
        if (k.getWidth() <= 0 || k.getHeight() <= 0)
            continue;

        const juce::Rectangle<float> box ((float)k.getX() - 24.0f * s, (float)k.getBottom() + 6.0f * s,
                                          (float)k.getWidth() + 48.0f * s, 26.0f * s);
        if (reachesClip (g, box, 21.0f * s))
            g.drawText (knobCaptions[i], box, juce::Justification::centred, false);
    }

    // The first three lamps are round and their states come from updateLamps. Paint reads
    // lampBounds[0] to [3], the fourth being the collapse bar.
    const std::array<std::pair<bool, juce::Colour>, 3> lamps{{{lampAttacking, ZQKPalette::accentOrange},
                                                              {lampReleasing, ZQKPalette::accentCyan},
                                                              {lampOverThreshold, ZQKPalette::accentPink}}};
    for (size_t i = 0; i < lamps.size(); ++i)
    {
        const auto r = lampBounds[i].toFloat();
        // A lamp under one pixel, or one outside the clip, is skipped.
        if (r.getWidth() < 1.0f || r.getHeight() < 1.0f || !reachesClip (g, r, 0.08f * r.getWidth() + 1.0f))
            continue;

        g.setColour (ZQKPalette::ink.withAlpha (0.6f));
        g.fillEllipse (r);

        if (lamps[i].first)
        {
            // The lit fill is inset by 14 % of the lamp's width on each side.
            const float d = 0.14f * r.getWidth();
            g.setColour (lamps[i].second);
            g.fillEllipse (r.getX() + d, r.getY() + d, juce::jmax (0.0f, r.getWidth() - 2.0f * d),
                           juce::jmax (0.0f, r.getHeight() - 2.0f * d));
        }

        g.setColour (ZQKPalette::ink);
        g.drawEllipse (r, juce::jmax (1.0f, 0.08f * r.getWidth()));
    }

    // The attack and release lamps both carry the caption "ENGAGED", with their colour telling
    // them apart.
    drawLampCaption (g, s, lampBounds[0], "ENGAGED");
    drawLampCaption (g, s, lampBounds[1], "ENGAGED");
    drawLampCaption (g, s, lampBounds[2], "OVER");
    drawLampCaption (g, s, lampBounds[3], "COLLAPSE");

    if (lampBounds[3].getWidth() > 0 && lampBounds[3].getHeight() > 0 &&
        reachesClip (g, lampBounds[3].toFloat(), 0.12f * (float)lampBounds[3].getHeight() + 1.0f))
    {
        const auto r = lampBounds[3].toFloat();
        const float corner = r.getHeight() / 2.0f;
        g.setColour (ZQKPalette::well);
        g.fillRoundedRectangle (r, corner);

        // The fill is clipped to the bar's rounded shape, so its square end keeps the rounded
        // corners. For example, 2 dB fills half of the width.
        const float amount = collapseFill (lampCollapseDb);
        if (amount > 0.0f)
        {
            juce::Graphics::ScopedSaveState state (g);
            juce::Path clip;
            clip.addRoundedRectangle (r, corner);
            g.reduceClipRegion (clip);
            g.setColour (ZQKPalette::accentOrange);
            g.fillRect (r.withWidth (juce::jmax (0.0f, amount * r.getWidth())));
        }

        g.setColour (ZQKPalette::ink.withAlpha (0.6f));
        g.drawRoundedRectangle (r, corner, juce::jmax (1.0f, 0.12f * r.getHeight()));
    }

    drawFrame (g, s, distributionBox, "Distribution", ZQKPalette::textDim);
    drawFrame (g, s, tempoBox, "Tempo", ZQKPalette::text);
    drawFrame (g, s, cohesionBox, "Cohesion", ZQKPalette::accentPink);

    drawChoiceCaption (g, s, "Law", distBounds);
    drawChoiceCaption (g, s, "Detector", detectorBounds);
    drawChoiceCaption (g, s, "Release Sync", releaseSyncBounds);
}

// ---- Timer and alerts ----

int ZQKSumAudioProcessorEditor::currentBus() const
{
    // The bus is rounded and clamped to 0..15, and a missing parameter gives bus 0.
    if (auto* parameter = processorRef.apvts.getParameter ("bus"))
        return juce::jlimit (0, 15, juce::roundToInt (parameter->convertFrom0to1 (parameter->getValue())));
    return 0;
}

void ZQKSumAudioProcessorEditor::timerCallback()
{
    updateButton.setVisible (isUpdateAvailable());

    // The alerts are checked first, on every tick, before any painting work.
    checkWrongTrack();
    checkTwoSums();

    // setGainReduction repaints only what the values change; a change of the hold
    // dims the bars and shows the badge, all of the meter.
    const bool hold = !processorRef.transportRunning.load (relaxed);
    if (hold != grMeter.held)
    {
        grMeter.held = hold;
        grMeter.repaint();
    }
    grMeter.setGainReduction (processorRef.maxDuvaGrLeftDb.load (relaxed),
                              processorRef.maxDuvaGrRightDb.load (relaxed));

    // The button's toggle state follows its attachment, so a bypass set by the host also disables
    // Null Test on the next tick.
    const bool bypassed = bypassButton.getToggleState();
    nullButton.setEnabled (!bypassed);
    nullButton.setAlpha (bypassed ? 0.42f : 1.0f);

    // Each repaints only what changed since it last painted; a host may have changed
    // any of their parameters.
    transferCurve.refresh();
    busChip.refresh();
    distChoice.refresh();
    detectorChoice.refresh();
    releaseSyncChoice.refresh();
    updateSummary();

    // The panel names the bus it shows.
    if (const int bus = currentBus(); bus != panelBus)
    {
        panelBus = bus;
        connectionPanel.repaint();
    }

    updateLamps();
}

void ZQKSumAudioProcessorEditor::checkWrongTrack()
{
    // Once audio stops, the flag resets, so the next time audio arrives on the input raises the
    // alert again.
    if (!processorRef.receivingAudio.load (relaxed))
    {
        wrongTrackAlertShown = false;
        return;
    }

    // Only one alert is raised for each stretch of time the Sum receives audio.
    if (wrongTrackAlertShown)
        return;

    wrongTrackAlertShown = true;

    ZQKAlert alert;
    alert.icon = juce::MessageBoxIconType::WarningIcon;
    alert.title = "ZQK Sum: Wrong Track";
    alert.message = "ZQK Sum is receiving audio on its own input.\n\nThe Sum is the brain: it should sit alone on a "
                    "blank track and read every ZQK Duva over the bridge. Move it to an isolated track with nothing "
                    "feeding its input.";
    // Over this editor: with several Sums open, the one hearing its input is this one.
    alert.associatedComponent = this;
    alertPresenter->show (std::move (alert));
}

void ZQKSumAudioProcessorEditor::checkTwoSums()
{
    const juce::uint32 now = clock.millisecondCounter();

    // When the conflict clears, both the delay and the alert reset. std::exchange zeroes the
    // stored id while passing the old id to close.
    if (!processorRef.anotherSumOnMyBus.load (relaxed))
    {
        twoSumsSinceMs = 0;
        twoSumsAlertShown = false;
        // The other Sum moved or went, or this one did: the alert has nothing left to ask.
        if (twoSumsAlertId != 0)
            alertPresenter->close (std::exchange (twoSumsAlertId, 0));
        return;
    }

    // The first tick that sees the conflict only records the time.
    if (twoSumsSinceMs == 0)
    {
        twoSumsSinceMs = now;
        return;
    }

    // The conflict must last at least 2001 ms, for example from 10000 to 12001. The unsigned
    // subtraction still gives the right span when the millisecond counter wraps.
    if (!twoSumsAlertShown && (juce::uint32) (now - twoSumsSinceMs) >= 2001u)
        raiseTwoSumsAlert();
}

void ZQKSumAudioProcessorEditor::raiseTwoSumsAlert()
{
    twoSumsAlertShown = true;

    const int bus = currentBus();
    // A negative value means there is no free bus to offer, so the alert has only an OK button.
    const int offered = processorRef.firstFreeBus.load (relaxed);
    const bool inControl = processorRef.inControl.load (relaxed);

    ZQKAlert alert;
    alert.icon = juce::MessageBoxIconType::WarningIcon;
    alert.title = "ZQK Sum: Two Sums on Bus " + juce::String (bus);
    alert.message = "Another ZQK Sum is also set to Bus " + juce::String (bus) +
                    ".\n\nTwo Sums on one bus both read the same Sends, but every Duva follows only one of them " +
                    emDash + " " +
                    (inControl ? "currently this one. The other Sum's controls are doing nothing."
                               : "currently the other one. This Sum's controls are doing nothing.") +
                    "\n\nWhich Sum wins is decided by plug-in load order, so it can change the next time you open "
                    "the project. Give each Sum its own Bus.";
    alert.associatedComponent = this;

    if (offered < 0)
    {
        alert.buttons = {"OK"};
    }
    else
    {
        alert.buttons = {"Move This Sum to Bus " + juce::String (offered), "Ignore"};
        alert.onResult =
            [safeThis = juce::Component::SafePointer<ZQKSumAudioProcessorEditor> (this), offered] (int result)
        {
            if (safeThis == nullptr)
                return;

            // Any answer clears the id, so checkTwoSums will not later close an alert that has
            // already gone.
            safeThis->twoSumsAlertId = 0;

            // Result 1 is the first button, "Move This Sum to Bus N".
            if (result == 1)
                safeThis->moveToFreeBus (offered);
        };
    }

    twoSumsAlertId = alertPresenter->show (std::move (alert));
}

void ZQKSumAudioProcessorEditor::moveToFreeBus (int offered)
{
    // The answer may come long after the alert was raised: act on what holds now.
    const auto buses = processorRef.busesNow();

    if (!buses.conflict())
        return;

    // The offered bus is used if it is still free, otherwise the lowest free bus. When neither
    // exists, lowestFree gives a negative value and nothing moves.
    const int bus = buses.isFree (offered) ? offered : buses.lowestFree();

    if (bus >= 0)
        moveToBus (bus);
}

void ZQKSumAudioProcessorEditor::moveToBus (int bus)
{
    if (auto* parameter = processorRef.apvts.getParameter ("bus"))
    {
        // The begin and end gesture calls wrap the change, so the host records it as one user
        // edit.
        parameter->beginChangeGesture();
        parameter->setValueNotifyingHost (parameter->convertTo0to1 ((float)bus));
        parameter->endChangeGesture();
    }

    // busChip is refreshed at once, without waiting for the next timer tick.
    busChip.refresh();
    repaint();
}

void ZQKSumAudioProcessorEditor::updateLamps()
{
    // While the transport is stopped, the three lamps go dark and the collapse bar keeps its last
    // value.
    const bool running = processorRef.transportRunning.load (relaxed);
    const bool attacking = running && processorRef.attacking.load (relaxed);
    const bool releasing = running && processorRef.releasing.load (relaxed);
    const bool over = running && processorRef.overThreshold.load (relaxed);
    const float collapse = running ? processorRef.maxCollapseExtraDb.load (relaxed) : lampCollapseDb;

    const bool changed = attacking != lampAttacking || releasing != lampReleasing || over != lampOverThreshold ||
                         !sameCollapseValue (collapse, lampCollapseDb);

    if (!changed)
        return;

    // While the host plays the collapse value moves on almost every tick, the
    // lamps seldom: each area is repainted only when what it shows changed.
    const std::array<bool, 4> repaintLamp{attacking != lampAttacking, releasing != lampReleasing,
                                          over != lampOverThreshold,
                                          collapseFill (collapse) != collapseFill (lampCollapseDb)};

    lampAttacking = attacking;
    lampReleasing = releasing;
    lampOverThreshold = over;
    lampCollapseDb = collapse;

    for (size_t i = 0; i < lampBounds.size(); ++i)
        if (repaintLamp[i])
            repaint (lampBounds[i] + getDesignArea().getPosition());
}

// ---- Settings ----

SettingsMenuOwner ZQKSumAudioProcessorEditor::settingsMenuOwner()
{
    // This bundles the editor, its settings, the "sum" key and the design size for the shared
    // settings functions.
    return {*this, *this, uiSettings, "sum", {zqk::sumui::designWidth, zqk::sumui::designHeight}};
}

void ZQKSumAudioProcessorEditor::setUiScale (float scale)
{
    applyUiScale (settingsMenuOwner(), scale);
}

void ZQKSumAudioProcessorEditor::setRefreshHz (int hz)
{
    applyRefreshHz (settingsMenuOwner(), hz);
}

// The call inside uses "::" to reach the free function of the same name, not this member.
void ZQKSumAudioProcessorEditor::showSettingsMenu()
{
    ::showSettingsMenu (settingsMenuOwner(), settingsButton);
}

/*
 * Builds the Duva's window: the constructor creates every child, binds the knobs and toggles to
 * the processor's parameters through attachments, and sizes the window from the stored UI scale.
 * resized fits the design canvas into the window and places children from makeDuvaLayoutAtScale;
 * paint draws the texts from DuvaEditorTexts on that same layout and skips regions outside the
 * clip. A timer polls the processor's atomics, repaints only what changed, and feeds
 * BusMismatchWatch, which may raise an alert offering to move to a live bus.
 * stopActingOnProcessor, run by the destructor and by processorGone, cuts every link to the
 * processor before it may vanish.
 */
#include "ui/duva/ZQKDuvaAudioProcessorEditor.h"

#include "ui/duva/DuvaEditorTexts.h"
#include "ui/kit/ZQKEditorButtons.h"
#include "ui/kit/ZQKLinkLauncher.h"
#include "ui/kit/prefs/ZQKUpdateCheck.h"

#include <BinaryData.h>

#include <utility>

namespace zqk
{
namespace
{
    // Every knob and the Advanced toggle take knobAccent; only the bypass toggle takes
    // bypassAccent.
    constexpr juce::uint32 knobAccent = 0xffe8b54a;
    constexpr juce::uint32 bypassAccent = 0xffe85f93;
    // One key for this editor's UI settings, its tutorial-seen flag and the settings menu owner.
    const juce::String prefsPrefix{"duva"};

    // applyAdvancedMode swaps these two on the Duva to Sum knob, which gets no tooltip from
    // addKnob.
    const juce::String sumDriveTooltip{"Sum Drive: how strongly this track participates in the group (50-100%)."};
    const juce::String duvaToSumTooltip{"Duva to Sum: how much of this track is part of the group in both directions."};

    // The accent as the look-and-feels read it: the ARGB value as a signed 32-bit int.
    void setAccent (juce::Component& c, juce::uint32 argb)
    {
        c.getProperties().set (ovAccentColour, (int)argb);
    }

    juce::Font boldFont (float height)
    {
        return juce::Font (height, juce::Font::bold);
    }

    void drawCentred (juce::Graphics& g, const juce::String& text, juce::Rectangle<float> area, float height,
                      juce::Colour colour)
    {
        g.setColour (colour);
        g.setFont (boldFont (height));
        g.drawText (text, area, juce::Justification::centred, false);
    }

    const juce::String middleDot = juce::String::charToString ((juce::juce_wchar)0x00b7);

    // An indicator's label, below its disc and wider than it.
    juce::Rectangle<float> indicatorLabelArea (juce::Rectangle<float> disc, float s)
    {
        // At scale 1 the attack disc is 78..122 wide with its bottom at 1388; its label spans
        // 60..140 across and 1394..1412 down, so it overhangs the disc by 18 on each side.
        return {disc.getX() + disc.getWidth() / 2.0f - 40.0f * s, disc.getBottom() + 6.0f * s, 80.0f * s, 18.0f * s};
    }

    // Everything an indicator draws: a repaint that touches only the label's
    // overhang beside the disc must still draw the label.
    juce::Rectangle<int> indicatorPaintArea (juce::Rectangle<int> disc, float s)
    {
        // Rounding outward covers the label's fractional edges, so a clip that just grazes the
        // label still counts as touching it.
        return disc.toFloat().getUnion (indicatorLabelArea (disc.toFloat(), s)).getSmallestIntegerContainer();
    }
} // namespace

// ---- the mismatch rule --------------------------------------------------------

std::optional<int> BusMismatchWatch::tick (juce::uint16 sumBusMask, int bus, juce::uint32 nowMs) noexcept
{
    // Bit n of the mask is set while a Sum is live on bus n.
    const auto mask = (juce::uint32)sumBusMask;

    // A match, or no live Sum anywhere (nothing to move to), ends any running mismatch and re-arms
    // the alert for the next one.
    if (mask == 0 || (mask & (1u << (juce::uint32)juce::jlimit (0, 15, bus))) != 0)
    {
        mismatchSince = 0;
        mismatchShown = false;
        return std::nullopt;
    }

    // A zero start time means no mismatch is running; watchBusMismatch reads it through since().
    if (mismatchSince == 0)
    {
        // The first tick of a mismatch only starts the clock.
        mismatchSince = nowMs;
        return std::nullopt;
    }

    // Unsigned subtraction keeps the elapsed time right across a wrap of the counter;
    // mismatchShown limits each mismatch to one answer until a match resets it.
    if (mismatchShown || nowMs - mismatchSince < dueAfterMs)
        return std::nullopt;

    mismatchShown = true;
    // The mask is non-zero here, so the scan stops: mask 0b10100 with the Duva on bus 3 returns 2.
    int lowest = 0;

    while ((mask & (1u << (juce::uint32)lowest)) == 0)
        ++lowest;

    return lowest;
}

// ---- construction -----------------------------------------------------------

ZQKDuvaAudioProcessorEditor::ZQKDuvaAudioProcessorEditor (ZQKDuvaProcessor& p)
    : juce::AudioProcessorEditor (p), processorRef (p)
{
    // Every look-and-feel set here and below is cleared again in the destructor.
    setLookAndFeel (&mainLookAndFeel);
    setOpaque (true);

    // The backplate also does the fitting in resized; its artwork is the first thing paint draws.
    backplate.setArtwork (
        juce::ImageCache::getFromMemory (BinaryData::backplate_duva_png, BinaryData::backplate_duva_pngSize));

    // The chip edits the "bus" parameter directly and repaints the editor so the status line
    // follows at once.
    busChip.busParameter = findParameter ("bus");
    busChip.tightCorners = true;
    busChip.onChange = [this] { repaint(); };
    busChip.setTooltip ("Bus id. Must match the ZQK Sum that should compress this track.");
    // Read fresh on each call; a relaxed load is enough for a value that is only shown.
    busChip.getActiveMask = [this] { return (juce::uint32)processorRef.sumBusMask.load (std::memory_order_relaxed); };
    addAndMakeVisible (busChip);

    auto& apvts = processorRef.apvts;
    // Each knob gets the shared knob styling and its own look-and-feel, an ID equal to its
    // parameter ID, and this editor as listener so the captions paint draws under it stay current.
    const auto addKnob = [this] (juce::Slider& knob, const char* id, const juce::String& tooltip)
    {
        setupKnob (knob);
        knob.setLookAndFeel (&knobLookAndFeel);
        setAccent (knob, knobAccent);
        knob.setComponentID (id);
        knob.addListener (this);
        if (tooltip.isNotEmpty())
            knob.setTooltip (tooltip);
        addAndMakeVisible (knob);
    };

    addKnob (inputTrimKnob, "inputtrim",
             "Trim applied before this Duva's threshold detector and compressed audio path.");
    // Each attachment binds its knob to the parameter of the same ID; stopActingOnProcessor resets
    // them all.
    inputTrimAttachment = std::make_unique<SliderAttachment> (apvts, "inputtrim", inputTrimKnob);

    addKnob (detHpfKnob, "dethpf",
             "Detector HPF: stops this track's low end from driving its own compression. Filters what the "
             "compressor listens to, never the audio. Fully left = off.");
    addKnob (detLpfKnob, "detlpf",
             "Detector LPF: stops this track's high end from driving its own compression. Filters what the "
             "compressor listens to, never the audio. Fully right = off.");
    detHpfAttachment = std::make_unique<SliderAttachment> (apvts, "dethpf", detHpfKnob);
    detLpfAttachment = std::make_unique<SliderAttachment> (apvts, "detlpf", detLpfKnob);

    addKnob (stereoLinkKnob, "stereolink",
             "This Duva's own LR Link: at 0% the left and right channels use independent gain-reduction "
             "envelopes; at 100% the louder channel drives both sides. Only audible while Cohesion leans "
             "Independent.");
    stereoLinkAttachment = std::make_unique<SliderAttachment> (apvts, "stereolink", stereoLinkKnob);

    // The text holds raw UTF-8 bytes, so it is read with fromUTF8 rather than as a plain literal.
    addKnob (dryWetKnob, "drywet",
             juce::String::fromUTF8 (
                 "Dry/Wet: fades THIS track's own individual detector between dry (0%, no local reduction at all) "
                 "and wet (100%, its full local reduction). Never affects the joined/bus decision or Cohesion's "
                 "local-vs-joined choice \xe2\x80\x94 the more Cohesion leans Joined, the less this matters, since "
                 "less of the applied reduction comes from the local side to begin with."));
    // The empty tooltip is skipped in addKnob; applyAdvancedMode sets this knob's tooltip.
    addKnob (duvaToSumKnob, "sendtosum", {});
    dryWetAttachment = std::make_unique<SliderAttachment> (apvts, "drywet", dryWetKnob);
    duvaToSumAttachment = std::make_unique<SliderAttachment> (apvts, "sendtosum", duvaToSumKnob);

    // A click flips the toggle, and the attachment writes that to the "advanced" parameter.
    advancedButton.setClickingTogglesState (true);
    advancedButton.setLookAndFeel (&buttonLookAndFeel);
    setAccent (advancedButton, knobAccent);
    advancedButton.setTooltip ("Unlock separate Dry/Wet and Duva to Sum controls with their full 0-100% ranges.");
    addAndMakeVisible (advancedButton);
    advancedAttachment = std::make_unique<ButtonAttachment> (apvts, "advanced", advancedButton);
    // Every change of the toggle, also one the host makes through the parameter; the
    // hover and press changes this also reports leave the mode as it is.
    advancedButton.onStateChange = [this]
    {
        if (advancedButton.getToggleState() != shownAdvanced)
            applyAdvancedMode();
    };

    // Only a starting caption: updateMeter replaces it on every tick.
    grMeter.caption = "Gain Reduction (local)";
    grMeter.setTooltip ("This Duva's own reduction. Standard runs the Sum's settings on this track; Adaptive "
                        "additionally raises this track's ratio while it dominates the bus.");
    addAndMakeVisible (grMeter);

    bypassButton.setClickingTogglesState (true);
    bypassButton.setLookAndFeel (&buttonLookAndFeel);
    setAccent (bypassButton, bypassAccent);
    bypassButton.setTooltip ("Bypass: passes through clean. Latency is unchanged so host PDC stays stable.");
    addAndMakeVisible (bypassButton);
    bypassAttachment = std::make_unique<ButtonAttachment> (apvts, "bypass", bypassButton);

    // The button opens the settings menu anchored on itself.
    setUpSettingsButton (settingsButton, [this] { showSettingsMenu(); });
    addAndMakeVisible (settingsButton);

    // The link comes from the preferences file; it is opened without a shell.
    setUpUpdateButton (updateButton, [] { openLink (getDownloadUrl()); });
    addChildComponent (updateButton);
    // The Duva never fetches: it shows what a Sum's check stored.
    updateButton.setVisible (refreshUpdateAvailable());

    addChildComponent (tutorialCard);
    tutorialCard.steps = ZQKTutorialCard::defaultSteps();
    tutorialCard.onDismiss = [this] (bool dontShowAgain) { dismissTutorial (dontShowAgain); };

    // The member's initial values serve as defaults, both for loading and for usableUiSettings;
    // the update-check choice is then taken from its own preference, which loadCheckForUpdates
    // reads without the Duva prefix.
    const auto defaults = uiSettings;
    uiSettings = usableUiSettings (
        loadUiSettings (prefsPrefix, defaults.refreshHz, defaults.checkForUpdates, defaults.uiScale), defaults);
    uiSettings.checkForUpdates = loadCheckForUpdates (uiSettings.checkForUpdates);

    // Only the settings menu changes the size; the host cannot.
    setResizable (false, false);
    // A stored scale of 0.5, for example, opens a 280 x 872 window.
    const auto size = duvaeditor::windowSizeForScale (uiSettings.uiScale);
    setSize (size.x, size.y);

    // Run once after every attachment exists, so shownAdvanced, the Dry/Wet visibility and the
    // Duva to Sum range match the loaded toggle before the first tick.
    applyAdvancedMode();
    // The timer starts only after every child and attachment is in place, because each tick reads
    // them.
    startTimerHz (uiSettings.refreshHz);
    showTutorialIfNeeded();
}

ZQKDuvaAudioProcessorEditor::~ZQKDuvaAudioProcessorEditor()
{
    // The processor links go before anything else, so nothing can call into the processor while
    // the editor comes apart.
    stopActingOnProcessor();
    savePendingSettings(); // a menu choice another process's lock kept from the file

    // The look-and-feel members must not be in use by any component when they are destroyed, so
    // every pointer to them is cleared first.
    setLookAndFeel (nullptr);
    for (auto* knob : {&inputTrimKnob, &detHpfKnob, &detLpfKnob, &stereoLinkKnob, &dryWetKnob, &duvaToSumKnob})
        knob->setLookAndFeel (nullptr);
    advancedButton.setLookAndFeel (nullptr);
    bypassButton.setLookAndFeel (nullptr);
}

void ZQKDuvaAudioProcessorEditor::stopActingOnProcessor()
{
    // Stopping the timer first means no tick can read the processor or the attachments being
    // released below.
    stopTimer();
    // A hovered or pressed toggle must not re-run the mode switch, which reads the
    // parameters. An attachment reads its parameter when it lets go, and on the message
    // thread after the host moved it from another thread.
    advancedButton.onStateChange = nullptr;
    advancedAttachment.reset();
    bypassAttachment.reset();
    inputTrimAttachment.reset();
    detHpfAttachment.reset();
    detLpfAttachment.reset();
    stereoLinkAttachment.reset();
    dryWetAttachment.reset();
    duvaToSumAttachment.reset();
    // An alert speaks for this editor and answers through it: it goes with it, and an
    // editor opened while the mismatch lasts raises it afresh.
    alertPresenter->closeAllOver (*this);
}

void ZQKDuvaAudioProcessorEditor::processorGone()
{
    // The hook in DuvaEditorFactory calls this when the editor outlives its processor; hiding it
    // leaves nothing to click on.
    stopActingOnProcessor();
    setVisible (false);
}

juce::RangedAudioParameter* ZQKDuvaAudioProcessorEditor::findParameter (const char* id) const
{
    // nullptr for an unknown ID; every caller checks before using the result.
    return processorRef.apvts.getParameter (id);
}

// ---- advanced mode and the quick-start card --------------------------------------

void ZQKDuvaAudioProcessorEditor::applyAdvancedMode()
{
    // shownAdvanced records the mode actually applied, which the toggle's onStateChange compares
    // against.
    const bool advanced = advancedButton.getToggleState();
    shownAdvanced = advanced;

    dryWetKnob.setVisible (advanced);
    // Sum Drive mode limits the knob to 50..100; advanced mode opens 0..100, both in steps of 0.1.
    duvaToSumKnob.setRange (advanced ? 0.0 : 50.0, 100.0, 0.1);

    // Shown, never written back: as Sum Drive the knob shows at least 50 while the
    // parameter may hold less (the processor works with 50 meanwhile).
    if (auto* sendToSum = findParameter ("sendtosum"))
        duvaToSumKnob.setValue (sendToSum->convertFrom0to1 (sendToSum->getValue()), juce::dontSendNotification);

    duvaToSumKnob.setTooltip (advanced ? duvaToSumTooltip : sumDriveTooltip);
    // resized moves the knob between columns; the repaint covers the cohesion panel in window
    // coordinates, the layout's area shifted by the design area's origin.
    resized();
    repaint (layout.cohesionPanelArea + getDesignArea().getPosition());
}

void ZQKDuvaAudioProcessorEditor::showTutorialIfNeeded()
{
    // The card shows unless the "duva" seen flag is set, and is brought above the other children
    // without taking focus.
    const bool show = !isTutorialSeen (prefsPrefix);
    tutorialCard.setVisible (show);

    if (show)
        tutorialCard.toFront (false);

    repaint();
}

void ZQKDuvaAudioProcessorEditor::dismissTutorial (bool dontShowAgain)
{
    tutorialCard.setVisible (false);

    // Closing without the box ticked leaves the flag alone, so the card appears again the next
    // time an editor opens.
    if (dontShowAgain)
        markTutorialSeen (prefsPrefix, true);

    repaint();
}

// ---- settings ---------------------------------------------------------------------

SettingsMenuOwner ZQKDuvaAudioProcessorEditor::settingsMenuOwner()
{
    // Hands the shared settings code this editor, the live settings, the prefix and the 560 x 1744
    // design size.
    return {*this, *this, uiSettings, prefsPrefix, {duvaeditor::designWidth, duvaeditor::designHeight}};
}

// The leading :: calls the free function of the same name, not this member again.
void ZQKDuvaAudioProcessorEditor::showSettingsMenu()
{
    ::showSettingsMenu (settingsMenuOwner(), settingsButton);
}

void ZQKDuvaAudioProcessorEditor::setRefreshHz (int hz)
{
    // The shared code applies the rate; this member only supplies the owner.
    applyRefreshHz (settingsMenuOwner(), hz);
}

void ZQKDuvaAudioProcessorEditor::setUiScale (float scale)
{
    // Scale changes go through the same owner, which carries the design size along with the
    // settings.
    applyUiScale (settingsMenuOwner(), scale);
}

// ---- layout -------------------------------------------------------------------------

void ZQKDuvaAudioProcessorEditor::resized()
{
    // A host may give the window another size than the one asked for: the canvas
    // is fitted into it, and everything is laid out on the fitted area.
    const auto fit = backplate.layOut (getLocalBounds(), {duvaeditor::designWidth, duvaeditor::designHeight});
    // The layout follows the fitted scale rather than the window width, so a host-imposed size
    // still gives a consistent layout; the advanced toggle picks the Duva to Sum column.
    layout = duvaeditor::makeDuvaLayoutAtScale (fit.scale, advancedButton.getToggleState());
    // Layout rectangles start at the design area's top left; this offset moves them into window
    // coordinates.
    const auto origin = fit.area.getPosition();

    const std::pair<juce::Component*, juce::Rectangle<int>> placed[] = {
        {&updateButton, layout.updateButton},       {&busChip, layout.busChip},
        {&inputTrimKnob, layout.inputTrimKnobArea}, {&stereoLinkKnob, layout.linkKnobArea},
        {&dryWetKnob, layout.dryWetKnobArea},       {&duvaToSumKnob, layout.duvaToSumKnobArea},
        {&advancedButton, layout.advancedButton},   {&detHpfKnob, layout.hpfKnobArea},
        {&detLpfKnob, layout.lpfKnobArea},          {&grMeter, layout.grMeter},
        {&bypassButton, layout.bypassButton},       {&settingsButton, layout.settingsButton},
    };
    // Every child listed above is placed here on every resize; the tutorial card is handled
    // separately below.
    for (const auto& [child, bounds] : placed)
        child->setBounds (bounds + origin);

    // The card gets scaled sizes for its own drawing but covers the whole window.
    tutorialCard.cardWidth = layout.card.cardWidth;
    tutorialCard.cardHeight = layout.card.cardHeight;
    tutorialCard.titleFontHeight = layout.card.titleFontHeight;
    tutorialCard.bodyFontHeight = layout.card.bodyFontHeight;
    tutorialCard.stepBlockHeight = layout.card.stepBlockHeight;
    tutorialCard.setBounds (getLocalBounds());
}

// ---- bus queries and the move -------------------------------------------------

int ZQKDuvaAudioProcessorEditor::getCurrentBus() const
{
    // A missing parameter counts as bus 0.
    const auto* bus = findParameter ("bus");

    if (bus == nullptr)
        return 0;

    // The parameter's real value, rounded and clamped: 7.4 gives bus 7, and anything past 15 gives
    // 15.
    return juce::jlimit (0, 15, juce::roundToInt (bus->convertFrom0to1 (bus->getValue())));
}

bool ZQKDuvaAudioProcessorEditor::isSumLiveOnBus() const
{
    // A relaxed load of a shown value; the bit of the current bus tells whether its Sum is live.
    const auto mask = (juce::uint32)processorRef.sumBusMask.load (std::memory_order_relaxed);
    return (mask & (1u << (juce::uint32)getCurrentBus())) != 0;
}

void ZQKDuvaAudioProcessorEditor::moveToBus (int bus)
{
    if (auto* parameter = findParameter ("bus"))
    {
        // Wrapping the change in a gesture lets the host record the move as a single edit.
        parameter->beginChangeGesture();
        parameter->setValueNotifyingHost (parameter->convertTo0to1 ((float)bus));
        parameter->endChangeGesture();
    }

    // The chip and the status texts both depend on the bus, so both repaint.
    busChip.repaint();
    repaint();
}

// ---- timer --------------------------------------------------------------------------

void ZQKDuvaAudioProcessorEditor::sliderValueChanged (juce::Slider*)
{
    // The value texts under the knobs are painted by the editor itself.
    repaint();
}

void ZQKDuvaAudioProcessorEditor::timerCallback()
{
    // Runs refreshHz times a second; every step below compares with what is shown and repaints
    // only on a change, except the meter, which is fed every tick.
    updateButton.setVisible (isUpdateAvailable());
    updateMeter();
    updateIndicators();
    watchBusMismatch();
    updateStatus();
}

void ZQKDuvaAudioProcessorEditor::updateMeter()
{
    constexpr auto relaxed = std::memory_order_relaxed;
    // Without the Sum's curve the meter is held and its caption falls back to the local one.
    const bool haveSumGr = processorRef.haveSumGr.load (relaxed);

    // setGainReduction repaints the meter, caption included.
    grMeter.held = !haveSumGr;
    grMeter.caption = duvaeditor::meterCaption (processorRef.sumDistribution.load (relaxed), haveSumGr,
                                                processorRef.maxEffectiveRatio.load (relaxed));
    grMeter.setGainReduction (processorRef.appliedGrLeftDb.load (relaxed),
                              processorRef.appliedGrRightDb.load (relaxed));
}

void ZQKDuvaAudioProcessorEditor::updateIndicators()
{
    constexpr auto relaxed = std::memory_order_relaxed;
    // Without the Sum's curve the local detectors alone light nothing.
    const bool haveSumGr = processorRef.haveSumGr.load (relaxed);
    // Both lights also need the Sum's curve; the local detectors alone never light them.
    const bool attack = haveSumGr && processorRef.attacking.load (relaxed);
    const bool release = haveSumGr && processorRef.releasing.load (relaxed);

    // Only a change repaints, and only the two discs: the labels never change, so the discs alone
    // need redrawing.
    if (attack != attackLit || release != releaseLit)
    {
        attackLit = attack;
        releaseLit = release;
        const auto origin = getDesignArea().getPosition();
        repaint (layout.attackIndicatorArea + origin);
        repaint (layout.releaseIndicatorArea + origin);
    }
}

void ZQKDuvaAudioProcessorEditor::watchBusMismatch()
{
    // Passes the raw mask to the watch, which clamps the bus itself.
    const auto mask = processorRef.sumBusMask.load (std::memory_order_relaxed);

    // tick yields a bus only once per mismatch, after it has lasted dueAfterMs.
    if (const auto target = mismatchWatch.tick (mask, getCurrentBus(), clock.millisecondCounter()))
        raiseBusMismatchAlert (*target);

    // The mismatch ended (a Sum came to this bus, the bus was changed to a live one, or
    // no Sum is live any more): the alert has nothing left to fix.
    if (mismatchAlertId != 0 && mismatchWatch.since() == 0)
        alertPresenter->close (std::exchange (mismatchAlertId, 0));
}

void ZQKDuvaAudioProcessorEditor::raiseBusMismatchAlert (int targetBus)
{
    // The alert is tied to this component and names both the current bus and the one offered.
    ZQKAlert alert;
    alert.icon = juce::MessageBoxIconType::WarningIcon;
    alert.title = duvaeditor::busMismatchTitle();
    alert.message = duvaeditor::busMismatchMessage (getCurrentBus(), targetBus);
    alert.buttons = {"Fix Now", "Ignore"};
    alert.associatedComponent = this;
    // The window may outlive the editor: act only on "Fix Now" and only while the editor exists.
    alert.onResult =
        [safeThis = juce::Component::SafePointer<ZQKDuvaAudioProcessorEditor> (this), targetBus] (int result)
    {
        if (safeThis == nullptr)
            return;

        // Clearing the ID first stops watchBusMismatch from closing an alert that has already been
        // answered.
        safeThis->mismatchAlertId = 0;

        if (result == 1)
            safeThis->fixBusMismatch (targetBus);
    };
    // The ID lets watchBusMismatch close the alert once the mismatch ends.
    mismatchAlertId = alertPresenter->show (std::move (alert));
}

void ZQKDuvaAudioProcessorEditor::fixBusMismatch (int offeredBus)
{
    // The answer may come long after the alert was raised: act on what holds now.
    const auto mask = (juce::uint32)processorRef.sumBusMask.load (std::memory_order_relaxed);

    // With no live Sum, or the current bus live again, there is nothing to fix.
    if (mask == 0 || isSumLiveOnBus())
        return;

    // The offered bus is kept if it is still live; otherwise the lowest live bus is used. Offered
    // 4 with only bus 9 now live gives 9, and the loop stops because the mask is non-zero.
    int bus = juce::jlimit (0, 15, offeredBus);

    if ((mask & (1u << (juce::uint32)bus)) == 0)
        for (bus = 0; (mask & (1u << (juce::uint32)bus)) == 0;)
            ++bus;

    moveToBus (bus);
}

void ZQKDuvaAudioProcessorEditor::updateStatus()
{
    constexpr auto relaxed = std::memory_order_relaxed;
    // Everything the status, chips and mode row show, read once per tick.
    const auto bus = getCurrentBus();
    const auto sumLive = isSumLiveOnBus();
    const auto haveSumGr = processorRef.haveSumGr.load (relaxed);
    const auto bypass = bypassButton.getToggleState();
    const auto nullActive = processorRef.nullActive.load (relaxed);
    const auto distribution = processorRef.sumDistribution.load (relaxed);
    const auto busMask = processorRef.sumBusMask.load (relaxed);
    const auto duvaNumber = processorRef.duvaNumber.load (relaxed);
    const auto slotStatus = processorRef.getSlotStatus();

    // One equal snapshot skips the whole repaint, so an idle editor repaints nothing from here.
    if (bus == shownBus && sumLive == shownSumLive && haveSumGr == shownHaveSumGr && bypass == shownBypass &&
        nullActive == shownNullActive && distribution == shownDistribution && busMask == shownBusMask &&
        duvaNumber == shownDuvaNumber && slotStatus == shownSlotStatus)
        return;

    shownBus = bus;
    shownSumLive = sumLive;
    shownHaveSumGr = haveSumGr;
    shownBypass = bypass;
    shownNullActive = nullActive;
    shownDistribution = distribution;
    shownBusMask = busMask;
    shownDuvaNumber = duvaNumber;
    shownSlotStatus = slotStatus;

    // The live mask also changes which buses the chip steps through.
    busChip.repaint();
    repaint();
}

// ---- painting -----------------------------------------------------------------------

juce::String ZQKDuvaAudioProcessorEditor::valueText (const char* id) const
{
    // An empty string if the parameter is missing.
    if (auto* parameter = findParameter (id))
        return parameter->getCurrentValueAsText();

    return {};
}

void ZQKDuvaAudioProcessorEditor::paint (juce::Graphics& g)
{
    // The backplate fills the whole window first, including any margin left by fitting.
    backplate.paint (g);

    // From here on in design-area pixels, as the layout is.
    const auto area = getDesignArea();
    // Shifting the origin lets every layout rectangle be used unchanged.
    g.setOrigin (area.getPosition());
    const auto s = layout.scale;
    const auto width = (float)area.getWidth();

    // A partial repaint (the meter, an indicator) skips everything it cannot touch.
    const auto clip = g.getClipBounds();
    // marginBelow extends a rectangle downward by that many design units, scaled and rounded up;
    // the caption of a knob can overhang its panel.
    const auto touches = [&clip, s] (juce::Rectangle<int> r, float marginBelow = 0.0f)
    { return clip.intersects (r.withHeight (r.getHeight() + (int)std::ceil (marginBelow * s))); };
    const auto& l = layout;

    // The title row is 22 units high at y 88, rounded up plus one pixel so its partial row is
    // included.
    if (touches ({0, (int)(88.0f * s), area.getWidth(), (int)std::ceil (22.0f * s) + 1}))
        drawCentred (g, "ZENQUARK  " + middleDot + "  DUVA", {0.0f, 88.0f * s, width, 22.0f * s}, 14.0f * s,
                     ZQKPalette::textDim);

    if (touches (l.busLabelArea))
        drawCentred (g, "BUS", l.busLabelArea.toFloat(), 17.0f * s, ZQKPalette::textDim);

    if (touches (l.statusArea))
        paintStatus (g, s);

    if (touches (l.liveSumRowArea))
        paintLiveSumChips (g, s);

    // The two lines under the trim knob reach 34 + 26 = 60 units below it; 61 covers that with a
    // unit to spare.
    if (touches ({0, l.inputTrimKnobArea.getBottom(), area.getWidth(), (int)std::ceil (61.0f * s)}))
        paintInputTrim (g, s);

    // The union from the link panel to the sidechain panel includes the cohesion panel between
    // them. The 10-unit margin covers the HPF/LPF value captions, whose bottom at 1060 + 104 + 46
    // = 1210 lies 4 units below the sidechain panel at 1206.
    if (touches (l.linkPanelArea.getUnion (l.sidechainPanelArea), 10.0f))
        paintPanels (g, s);

    // The test uses the disc plus its wider label, matching indicatorPaintArea.
    if (touches (indicatorPaintArea (l.attackIndicatorArea, s)))
        drawIndicator (g, s, l.attackIndicatorArea, attackLit, ZQKPalette::accentOrange, "ATTACK");

    if (touches (indicatorPaintArea (l.releaseIndicatorArea, s)))
        drawIndicator (g, s, l.releaseIndicatorArea, releaseLit, ZQKPalette::accentCyan, "RELEASE");

    if (touches (l.modeRowArea))
        paintModeRow (g, s);

    // The bypass note has no clip test and is drawn whenever bypass is on.
    if (bypassButton.getToggleState())
        drawCentred (g, duvaeditor::bypassNote(), {0.0f, 1720.0f * s, width, 18.0f * s}, 15.0f * s,
                     ZQKPalette::textDim);
}

void ZQKDuvaAudioProcessorEditor::paintStatus (juce::Graphics& g, float s) const
{
    // A dot on the left shows whether a Sum is live; the text starts 34 units in, clear of the
    // dot.
    const auto area = layout.statusArea;
    const auto bus = getCurrentBus();
    const auto live = isSumLiveOnBus();

    g.setColour (live ? ZQKPalette::accentCyan : ZQKPalette::textDim);
    g.fillEllipse ((float)area.getX() + 8.0f * s, (float)area.getY() + (float)area.getHeight() / 2.0f - 8.0f * s,
                   16.0f * s, 16.0f * s);

    // Without a slot the line says why, instead of blaming a missing Sum.
    const auto slotStatus = processorRef.getSlotStatus();
    // The no-slot text replaces the usual status line whenever the slot is not held.
    const auto text =
        slotStatus != bridge::SlotStatus::held
            ? duvaeditor::noSlotText (slotStatus)
            : duvaeditor::statusText (bus, live, processorRef.duvaNumber.load (std::memory_order_relaxed));

    // jmax keeps the width from going negative at very small scales.
    const juce::Rectangle<int> textArea (area.getX() + juce::roundToInt (34.0f * s), area.getY(),
                                         juce::roundToInt (juce::jmax (0.0f, (float)area.getWidth() - 34.0f * s)),
                                         area.getHeight());
    g.setColour (ZQKPalette::text);
    g.setFont (boldFont (21.0f * s));
    // Long texts may wrap onto a second line.
    g.drawFittedText (text, textArea, juce::Justification::centredLeft, 2);
}

void ZQKDuvaAudioProcessorEditor::paintLiveSumChips (juce::Graphics& g, float s) const
{
    // The chips only offer somewhere to go, so nothing is shown while this bus has a live Sum.
    if (isSumLiveOnBus())
        return;

    const auto mask = (juce::uint32)processorRef.sumBusMask.load (std::memory_order_relaxed);
    juce::Array<int> buses;

    // At most the three lowest live buses are shown.
    for (int b = 0; b < 16 && buses.size() < 3; ++b)
        if ((mask & (1u << (juce::uint32)b)) != 0)
            buses.add (b);

    const auto n = buses.size();

    if (n == 0)
        return;

    const auto area = layout.liveSumRowArea.toFloat();
    const auto chipWidth = 150.0f * s;
    // At scale 1 two chips need 150 + 10 + 150 = 310; centred on the row (44..516), they start at
    // 125 and 285.
    const auto rowWidth = (float)n * chipWidth + (float)(n - 1) * 10.0f * s;
    const auto left = area.getX() + area.getWidth() / 2.0f - rowWidth / 2.0f;

    for (int i = 0; i < n; ++i)
    {
        const auto bus = buses[i];
        const juce::Rectangle<float> chip (left + (float)i * 160.0f * s, area.getY(), chipWidth, area.getHeight());

        g.setColour (busColour (bus));
        g.fillRoundedRectangle (chip, 7.0f * s);
        g.setColour (ZQKPalette::ink);
        g.drawRoundedRectangle (chip, 7.0f * s, 2.0f * s);
        drawCentred (g, "Sum on Bus " + juce::String (bus), chip, 16.0f * s, ZQKPalette::ink);
    }
}

void ZQKDuvaAudioProcessorEditor::paintInputTrim (juce::Graphics& g, float s) const
{
    const auto width = (float)getDesignArea().getWidth();
    const auto bottom = (float)layout.inputTrimKnobArea.getBottom();

    drawCentred (g, "INPUT TRIM", {0.0f, bottom + 8.0f * s, width, 24.0f * s}, 19.0f * s,
                 ZQKPalette::text.withAlpha (0.9f));
    drawCentred (g, valueText ("inputtrim"), {0.0f, bottom + 34.0f * s, width, 26.0f * s}, 21.0f * s,
                 ZQKPalette::accentYellow);
}

void ZQKDuvaAudioProcessorEditor::paintPanels (juce::Graphics& g, float s) const
{
    // A panel is a faint rounded fill with an outline and a title 10 units below its top.
    const auto frame = [&g, s] (juce::Rectangle<int> panel, const juce::String& title)
    {
        const auto p = panel.toFloat();
        g.setColour (ZQKPalette::text.withAlpha (0.05f));
        g.fillRoundedRectangle (p, 14.0f * s);
        g.setColour (ZQKPalette::textFaint);
        g.drawRoundedRectangle (p, 14.0f * s, 2.0f * s);
        drawCentred (g, title, {p.getX(), p.getY() + 10.0f * s, p.getWidth(), 22.0f * s}, 17.0f * s,
                     ZQKPalette::textDim);
    };

    // The name and value lines are 20 units wider than the knob on each side, so longer texts fit
    // under it.
    const auto caption = [&g, s] (juce::Rectangle<int> knob, const juce::String& name, const juce::String& value,
                                  juce::Colour valueColour)
    {
        const auto k = knob.toFloat();
        drawCentred (g, name, {k.getX() - 20.0f * s, k.getBottom() + 4.0f * s, k.getWidth() + 40.0f * s, 20.0f * s},
                     16.0f * s, ZQKPalette::textDim);
        drawCentred (g, value, {k.getX() - 20.0f * s, k.getBottom() + 24.0f * s, k.getWidth() + 40.0f * s, 22.0f * s},
                     18.0f * s, valueColour);
    };

    // Each panel's frame is drawn before the captions that sit inside it.
    frame (layout.linkPanelArea, "LR LINK");
    caption (layout.linkKnobArea, "LINK", valueText ("stereolink"), ZQKPalette::accentYellow);

    frame (layout.cohesionPanelArea, "COHESION");

    const auto advanced = advancedButton.getToggleState();

    // Without advanced mode the Dry/Wet knob is hidden, so its caption is skipped as well.
    if (advanced)
        caption (layout.dryWetKnobArea, "DRY/WET", valueText ("drywet"), ZQKPalette::accentYellow);

    // As Sum Drive the knob's own value: it is held within 50..100, the parameter is not.
    const auto toSum = duvaeditor::duvaToSumCaption (advanced, duvaToSumKnob.getValue(), valueText ("sendtosum"));
    caption (layout.duvaToSumKnobArea, toSum.name, toSum.value, ZQKPalette::accentYellow);

    frame (layout.sidechainPanelArea, "DETECTOR SIDECHAIN");

    // A filter that reads "Off" is dimmed; any other value is shown in the accent colour.
    for (const auto& [area, name, id] :
         {std::tuple{layout.hpfKnobArea, "HPF", "dethpf"}, std::tuple{layout.lpfKnobArea, "LPF", "detlpf"}})
    {
        const auto text = valueText (id);
        caption (area, name, text, text == "Off" ? ZQKPalette::textDim : ZQKPalette::accentYellow);
    }
}

void ZQKDuvaAudioProcessorEditor::paintModeRow (juce::Graphics& g, float s) const
{
    constexpr auto relaxed = std::memory_order_relaxed;
    const auto row = layout.modeRowArea.toFloat();
    // 42 % of the row holds the tag and the rest holds the latency: at scale 1 the row is 472
    // wide, so t is 198.24.
    const auto t = 0.42f * row.getWidth();
    const auto live = isSumLiveOnBus();

    juce::Path frame, dashed;
    frame.addRoundedRectangle (row.getX() + s, row.getY() + s, juce::jmax (0.0f, t - 2.0f * s),
                               juce::jmax (0.0f, row.getHeight() - 2.0f * s), 8.0f * s);
    const float dashes[] = {6.0f * s, 5.0f * s};
    // The rounded frame is turned into dashes 6 long with gaps of 5, scaled.
    juce::PathStrokeType (2.0f * s).createDashedStroke (dashed, frame, dashes, 2);
    g.setColour (ZQKPalette::text.withAlpha (0.4f));
    g.fillPath (dashed);

    const auto tag = duvaeditor::distributionTag (live, processorRef.nullActive.load (relaxed),
                                                  processorRef.sumDistribution.load (relaxed));

    auto font = boldFont (18.0f * s);
    // A tag wider than the space is drawn smaller in proportion, but never below 9 units: a width
    // of 230 against 184 available gives 18 * 184 / 230 = 14.4.
    const auto available = juce::jmax (1.0f, t - 14.0f * s);
    const auto textWidth = font.getStringWidthFloat (tag);

    if (textWidth > available)
        font.setHeight (juce::jmax (9.0f * s, 18.0f * s * available / textWidth));

    g.setColour (live ? ZQKPalette::text : ZQKPalette::textDim);
    g.setFont (font);
    g.drawText (tag, juce::Rectangle<float> (row.getX(), row.getY(), t, row.getHeight()), juce::Justification::centred,
                false);

    // The latency takes the right-hand part of the row beside the tag.
    drawCentred (g, duvaeditor::latencyText (processorRef.delaySamples.load (relaxed), processorRef.getSampleRate()),
                 {row.getX() + t, row.getY(), row.getWidth() - t, row.getHeight()}, 17.0f * s, ZQKPalette::textDim);
}

void ZQKDuvaAudioProcessorEditor::drawIndicator (juce::Graphics& g, float s, juce::Rectangle<int> area, bool lit,
                                                 juce::Colour litColour, const juce::String& label) const
{
    // A rectangle under one pixel in either direction draws nothing.
    if (area.getWidth() < 1 || area.getHeight() < 1)
        return;

    const auto r = area.toFloat();
    g.setColour (ZQKPalette::ink.withAlpha (0.6f));
    g.fillEllipse (r);

    if (lit)
    {
        // The lit core is inset by 14 % of the disc's width on each side.
        const auto inset = 0.14f * r.getWidth();
        g.setColour (litColour);
        g.fillEllipse (r.getX() + inset, r.getY() + inset, juce::jmax (0.0f, r.getWidth() - 2.0f * inset),
                       juce::jmax (0.0f, r.getHeight() - 2.0f * inset));
    }

    g.setColour (ZQKPalette::ink);
    // The outline is 8 % of the disc's width, but never thinner than one pixel.
    g.drawEllipse (r, juce::jmax (1.0f, 0.08f * r.getWidth()));

    drawCentred (g, label, indicatorLabelArea (r, s), 13.0f * s, ZQKPalette::textDim);
}
} // namespace zqk

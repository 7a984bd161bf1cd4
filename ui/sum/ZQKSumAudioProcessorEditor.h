// The Sum plug-in's window: knob sections over the backplate, the connection
// panel, the transfer curve, the gain-reduction meter, status lamps, a header
// readout, the wrong-set-up alerts, the settings menu and the update notice.
// It polls the processor's published values from its timer and changes
// parameters only through attachments and parameter gestures.
#pragma once

#include "engine/sum/ZQKSumProcessor.h"
#include "ui/kit/OVButtonLookAndFeel.h"
#include "ui/kit/OVKnobLookAndFeel.h"
#include "ui/kit/ZQKAlerts.h"
#include "ui/kit/ZQKBackplate.h"
#include "ui/kit/ZQKBusChip.h"
#include "ui/kit/ZQKClock.h"
#include "ui/kit/ZQKEditorButtons.h"
#include "ui/kit/ZQKGrMeter.h"
#include "ui/kit/ZQKLookAndFeel.h"
#include "ui/kit/ZQKPreferences.h"
#include "ui/kit/ZQKSegmented.h"
#include "ui/kit/ZQKSettingsMenu.h"
#include "ui/kit/ZQKTutorialCard.h"
#include "ui/sum/ZQKConnectionPanel.h"
#include "ui/sum/ZQKSumLayout.h"
#include "ui/sum/ZQKTransferCurve.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>
#include <vector>

class ZQKSumAudioProcessorEditor : public juce::AudioProcessorEditor, public juce::Timer, public juce::Slider::Listener
{
public:
    explicit ZQKSumAudioProcessorEditor (ZQKSumProcessor&);
    ~ZQKSumAudioProcessorEditor() override;

    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;
    void sliderValueChanged (juce::Slider*) override;
    void sliderDragStarted (juce::Slider*) override;
    void sliderDragEnded (juce::Slider*) override;

    // The resting readout: the plug-in and its three main settings. It follows them
    // on every tick until a control the user touches takes the readout.
    void showSummary();
    // What the user's touch on a control shows; it stays until the pointer leaves a knob.
    void setReadout (const juce::String& title, const juce::String& value);
    void showSettingsMenu();
    void setRefreshHz (int hz);
    void setUiScale (float scale);
    void moveToBus (int bus);
    // The two-Sums alert's "Move": to the offered bus if it is still free, else to the
    // lowest bus free now; nothing when the conflict has gone.
    void moveToFreeBus (int offered);
    void showTutorialIfNeeded();
    void dismissTutorial (bool dontShowAgain);
    // No more ticks (the editor's and its children's), the knobs and buttons let go of
    // their parameters, and the alerts this editor raised closed: its processor is going.
    // The destructor calls it.
    void stopActingOnProcessor();
    // The processor's destructor calls this when a host deletes the processor before this
    // editor: it stops acting on it and hides, since painting and hovering read it.
    void processorGone();

    // Seams a test or tool replaces right after construction: where alerts go,
    // and the millisecond clock the alerts' two-second rule and the connection
    // panel's ages are measured with.
    ZQKAlertPresenter* alertPresenter = &ZQKAlertPresenter::framework();
    void setClock (const ZQKClock& newClock);

    // Read-only views for tests, pictures and benchmarks. The layout and the lamp
    // bounds are in the design area's own pixels; the area lies centred in the window.
    const zqk::sumui::SumLayout& getLayout() const noexcept { return layout; }
    juce::Rectangle<int> getDesignArea() const noexcept { return backplate.getFit().area; }
    const UiSettings& getUiSettings() const noexcept { return uiSettings; }
    juce::String getReadoutTitle() const { return readoutTitle.getText(); }
    juce::String getReadoutValue() const { return readoutValue.getText(); }
    const std::array<juce::Rectangle<int>, 4>& getLampBounds() const noexcept { return lampBounds; }

    ZQKBusChip& getBusChip() noexcept { return busChip; }
    ZQKConnectionPanel& getConnectionPanel() noexcept { return connectionPanel; }
    ZQKTransferCurve& getTransferCurve() noexcept { return transferCurve; }
    ZQKGrMeter& getMeter() noexcept { return grMeter; }
    ZQKSegmented& getDetectorChoice() noexcept { return detectorChoice; }
    ZQKSegmented& getDistChoice() noexcept { return distChoice; }
    ZQKSegmented& getReleaseSyncChoice() noexcept { return releaseSyncChoice; }
    juce::Slider* findKnob (const juce::String& paramId) noexcept;
    juce::TextButton& getAutoButton() noexcept { return autoButton; }
    juce::TextButton& getBypassButton() noexcept { return bypassButton; }
    juce::TextButton& getNullButton() noexcept { return nullButton; }
    juce::TextButton& getSettingsButton() noexcept { return settingsButton; }
    juce::TextButton& getUpdateButton() noexcept { return updateButton; }
    juce::Label& getReadoutTitleLabel() noexcept { return readoutTitle; }
    juce::Label& getReadoutValueLabel() noexcept { return readoutValue; }
    ZQKTutorialCard& getTutorialCard() noexcept { return tutorialCard; }

private:
    using SliderAttachment = juce::AudioProcessorValueTreeState::SliderAttachment;

    void addKnobs();
    void addToggle (juce::TextButton& button, const char* paramId, juce::uint32 accent, const char* tooltip,
                    const juce::String& readoutTitleText, std::unique_ptr<ZQKToggleAttachment>& attachment);
    void checkWrongTrack();
    void checkTwoSums();
    void raiseTwoSumsAlert();
    void updateLamps();
    void updateSummary();
    void writeReadout (const juce::String& title, const juce::String& value);
    int currentBus() const;
    bool isKnobParameter (const juce::Component*) const;
    SettingsMenuOwner settingsMenuOwner();

    ZQKSumProcessor& processorRef;
    ZQKLookAndFeel mainLookAndFeel;
    OVKnobLookAndFeel knobLookAndFeel;
    OVButtonLookAndFeel buttonLookAndFeel;
    juce::TooltipWindow tooltipWindow{this, 600};
    ZQKBusChip busChip;
    ZQKConnectionPanel connectionPanel;
    ZQKTransferCurve transferCurve;
    ZQKGrMeter grMeter;
    ZQKSegmented detectorChoice;
    ZQKSegmented distChoice;
    ZQKSegmented releaseSyncChoice;
    std::vector<std::unique_ptr<juce::Slider>> knobSliders;
    std::vector<std::unique_ptr<SliderAttachment>> knobAttachments;
    std::vector<juce::String> knobCaptions;
    std::vector<juce::Rectangle<int>> knobBounds;
    juce::Slider cohesionKnob;
    std::unique_ptr<SliderAttachment> cohesionAttachment;
    juce::Rectangle<int> cohesionBox, cohesionKnobBounds;
    std::vector<zqk::sumui::SectionLayout> sectionLayouts;
    juce::TextButton autoButton{"Auto"};
    std::unique_ptr<ZQKToggleAttachment> autoAttachment;
    juce::TextButton bypassButton{"Bypass"};
    std::unique_ptr<ZQKToggleAttachment> bypassAttachment;
    juce::TextButton nullButton{"Null"};
    std::unique_ptr<ZQKToggleAttachment> nullAttachment;
    juce::TextButton settingsButton;
    juce::TextButton updateButton{"Update Available"};
    juce::Label readoutTitle;
    juce::Label readoutValue;
    ZQKBackplate backplate;
    UiSettings uiSettings;
    ZQKTutorialCard tutorialCard;

    // Layout results (see resized) and what the timer last showed.
    zqk::sumui::SumLayout layout;
    juce::Rectangle<int> busCaptionBounds, distributionBox, tempoBox, distBounds, detectorBounds, releaseSyncBounds;
    std::array<juce::Rectangle<int>, 4> lampBounds{};

    bool wrongTrackAlertShown = false;
    juce::uint32 twoSumsSinceMs = 0;
    bool twoSumsAlertShown = false;
    int twoSumsAlertId = 0; // the open two-Sums alert, 0 when none
    bool lampAttacking = false;
    bool lampReleasing = false;
    bool lampOverThreshold = false;
    float lampCollapseDb = 0.0f;

    // The readout rests on the summary, which showed these normalised values of
    // "dist", "ratio" and "threshold".
    bool readoutOnSummary = true;
    std::array<float, 3> summaryShown{};
    // The bus the connection panel was last asked to show.
    int panelBus = -1;
    // The knob the user is turning (dragging, scrolling, resetting); a knob moving
    // outside such a gesture follows the host.
    const juce::Slider* knobInGesture = nullptr;

    ZQKClock clock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZQKSumAudioProcessorEditor)
};

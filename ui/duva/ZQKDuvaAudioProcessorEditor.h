// The Duva's window: bus chip, six knobs (two of them shown only with the
// advanced controls), Bypass and Advanced toggles, the gain-reduction meter of
// the reduction this track applies, the Sum connection status, a settings
// button, an "Update Available" button and the first-run quick-start card.
#pragma once

#include "engine/duva/ZQKDuvaProcessor.h"
#include "ui/duva/DuvaEditorLayout.h"
#include "ui/kit/ZQKAlerts.h"
#include "ui/kit/ZQKBackplate.h"
#include "ui/kit/ZQKClock.h"
#include "ui/kit/ZQKKit.h"
#include "ui/kit/ZQKSettingsMenu.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <optional>

namespace zqk
{
// One bus-mismatch episode at a time: the Duva's bus has no live Sum while some
// other bus has one. Reports the bus to offer once the episode has lasted
// 2001 ms of a 32-bit millisecond counter (unsigned difference, so a wrap of
// the counter does no harm), and then stays quiet until the mismatch clears.
class BusMismatchWatch
{
public:
    static constexpr juce::uint32 dueAfterMs = 2001;

    // One tick: the live-Sum mask, the Duva's bus and the counter now. Returns
    // the lowest live bus when the alert is due on this tick.
    std::optional<int> tick (juce::uint16 sumBusMask, int bus, juce::uint32 nowMs) noexcept;

    juce::uint32 since() const noexcept { return mismatchSince; }
    bool shown() const noexcept { return mismatchShown; }

private:
    juce::uint32 mismatchSince = 0; // 0 = no mismatch is being timed
    bool mismatchShown = false;
};

class ZQKDuvaAudioProcessorEditor : public juce::AudioProcessorEditor,
                                    private juce::Timer,
                                    private juce::Slider::Listener
{
public:
    explicit ZQKDuvaAudioProcessorEditor (ZQKDuvaProcessor&);
    ~ZQKDuvaAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    void applyAdvancedMode();
    void showTutorialIfNeeded();
    void dismissTutorial (bool dontShowAgain);

    int getCurrentBus() const;
    bool isSumLiveOnBus() const;
    void moveToBus (int bus);
    // "Fix Now": to the offered bus if a Sum is still live there, else to the lowest
    // bus with a live Sum now; nothing when the mismatch has ended.
    void fixBusMismatch (int offeredBus);

    void showSettingsMenu();
    void setRefreshHz (int hz);
    void setUiScale (float scale);

    // No more ticks, the knobs and buttons let go of their parameters, and the alerts
    // this editor raised closed: its processor is going. The destructor calls it.
    void stopActingOnProcessor();
    // The processor's destructor calls this when a host deletes the processor before this
    // editor: it stops acting on it and hides, since painting and hovering read it.
    void processorGone();

    // ---- seams: what a test replaces because it cannot see it without a display ----

    // The millisecond counter the mismatch rule is timed with.
    ZQKClock clock;

    // Where the Bus Mismatch alert goes: the framework's asynchronous alert windows.
    ZQKAlertPresenter* alertPresenter = &ZQKAlertPresenter::framework();

    // ---- read-only views for tests and pictures ----
    // The layout is in the design area's own pixels; the area lies centred in the window.
    const duvaeditor::DuvaLayout& getLayout() const noexcept { return layout; }
    juce::Rectangle<int> getDesignArea() const noexcept { return backplate.getFit().area; }
    const UiSettings& getUiSettings() const noexcept { return uiSettings; }
    bool isAttackLit() const noexcept { return attackLit; }
    bool isReleaseLit() const noexcept { return releaseLit; }
    const BusMismatchWatch& getMismatchWatch() const noexcept { return mismatchWatch; }

    // Runs one timer tick now (the timer calls the same).
    void tickNow() { timerCallback(); }

private:
    void timerCallback() override;
    void sliderValueChanged (juce::Slider*) override;

    void updateMeter();
    void updateIndicators();
    void watchBusMismatch();
    void raiseBusMismatchAlert (int targetBus);
    void updateStatus();

    SettingsMenuOwner settingsMenuOwner();

    void paintStatus (juce::Graphics&, float s) const;
    void paintLiveSumChips (juce::Graphics&, float s) const;
    void paintInputTrim (juce::Graphics&, float s) const;
    void paintPanels (juce::Graphics&, float s) const;
    void paintModeRow (juce::Graphics&, float s) const;
    void drawIndicator (juce::Graphics&, float s, juce::Rectangle<int> area, bool lit, juce::Colour litColour,
                        const juce::String& label) const;

    juce::RangedAudioParameter* findParameter (const char* id) const;
    juce::String valueText (const char* id) const;

    ZQKDuvaProcessor& processorRef;

    ZQKLookAndFeel mainLookAndFeel;
    OVKnobLookAndFeel knobLookAndFeel;
    OVButtonLookAndFeel buttonLookAndFeel;
    juce::TooltipWindow tooltipWindow{this, 600};

    ZQKBusChip busChip;
    ZQKGrMeter grMeter;

    juce::Slider inputTrimKnob, detHpfKnob, detLpfKnob, stereoLinkKnob, dryWetKnob, duvaToSumKnob;

    using SliderAttachment = juce::AudioProcessorValueTreeState::SliderAttachment;
    using ButtonAttachment = juce::AudioProcessorValueTreeState::ButtonAttachment;
    std::unique_ptr<SliderAttachment> inputTrimAttachment, detHpfAttachment, detLpfAttachment, stereoLinkAttachment,
        dryWetAttachment, duvaToSumAttachment;
    std::unique_ptr<ButtonAttachment> bypassAttachment, advancedAttachment;

    // Every rectangle `resized` computes, in design-area pixels; paint and the timer read them.
    duvaeditor::DuvaLayout layout;

    bool attackLit = false, releaseLit = false;
    // The mode applyAdvancedMode last laid out; hover and press also change the button's state.
    bool shownAdvanced = false;

    juce::TextButton bypassButton{"Bypass"};
    juce::TextButton advancedButton{"Advanced"};
    juce::TextButton settingsButton;
    juce::TextButton updateButton{"Update Available"};

    ZQKBackplate backplate;

    UiSettings uiSettings;

    // What the status painting showed at the last status repaint; the -1s
    // differ from every real value, so the first tick always repaints.
    int shownBus = -1;
    bool shownSumLive = false, shownHaveSumGr = false, shownBypass = false, shownNullActive = false;
    int shownDistribution = -1;
    juce::uint16 shownBusMask = 0;
    int shownDuvaNumber = -1;
    bridge::SlotStatus shownSlotStatus = bridge::SlotStatus::held;

    BusMismatchWatch mismatchWatch;
    int mismatchAlertId = 0; // the open bus-mismatch alert, 0 when none

    ZQKTutorialCard tutorialCard{ZQKTutorialCard::Deliverable::duva};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZQKDuvaAudioProcessorEditor)
};
} // namespace zqk

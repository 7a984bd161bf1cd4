// The Bus Mismatch alert: once per episode, after at least 2001 ms of the
// millisecond counter, offering the lowest bus with a live Sum.
#include "DuvaEditorFixture.h"
#include "EditorHandOver.h"
#include "MenuLeftOpen.h"

#include "ui/duva/DuvaEditorFactory.h"
#include "ui/kit/ZQKSettingsMenu.h"

#include <functional>
#include <thread>

namespace zqk::test
{
namespace
{
    constexpr juce::uint16 busBit (int bus)
    {
        return (juce::uint16) (1u << bus);
    }
} // namespace

class DuvaEditorMismatch : public DuvaEditorTest
{
protected:
    // Ticks every `stepMs` for `totalMs`, as a 15 Hz timer would.
    void tickFor (double totalMs, double stepMs = 66.0)
    {
        for (double t = 0.0; t < totalMs; t += stepMs)
        {
            manualClock.advance (stepMs);
            editor->tickNow();
        }
    }

    void onBus (int bus) { setPlain ("bus", (float)bus); }
};

TEST_F (DuvaEditorMismatch, NoSumAnywhereNeverAlerts)
{
    open();
    for (const int bus : {0, 3, 15})
    {
        onBus (bus);
        publish (0);
        tickFor (5000.0);
    }
    EXPECT_EQ (alerts.count(), 0);
}

TEST_F (DuvaEditorMismatch, AlertsOnceAfter2001MsNamingBothBusesAndFixNowMoves)
{
    onBus (3);
    auto& e = open();
    publish (busBit (5) | busBit (9));

    e.tickNow(); // starts the clock
    manualClock.advance (2000.0);
    e.tickNow();
    EXPECT_EQ (alerts.count(), 0) << "2000 ms is not yet enough";

    manualClock.advance (1.0);
    e.tickNow();
    ASSERT_EQ (alerts.count(), 1);
    const auto& alert = alerts.last();
    EXPECT_EQ (alert.icon, juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ (alert.title, "ZQK Duva: Bus Mismatch");
    EXPECT_EQ (alert.message,
               "This Duva is on Bus 3, but no Sum is live there right now. A Sum is live on Bus 5 instead.\n\n"
               "This usually means the Sum's bus was changed after this Duva was set up, or this Duva was inserted "
               "before any Sum existed.");
    EXPECT_EQ (alert.buttons, juce::StringArray ({"Fix Now", "Ignore"}));
    EXPECT_EQ (alert.associatedComponent, &e);

    // While it persists, no second alert.
    tickFor (10000.0);
    EXPECT_EQ (alerts.count(), 1);

    GestureRecorder gestures (parameter ("bus"));
    ASSERT_TRUE (alerts.press ("Fix Now"));
    EXPECT_EQ (plainValue ("bus"), 5.0f);
    EXPECT_EQ (gestures.gestureStarts, 1);
    EXPECT_EQ (gestures.gestureEnds, 1);
    EXPECT_EQ (gestures.valueChanges, 1);

    // On bus 5 the Sum is live: the rule is idle again.
    e.tickNow();
    EXPECT_EQ (e.getMismatchWatch().since(), 0u);
    EXPECT_FALSE (e.getMismatchWatch().shown());
}

TEST_F (DuvaEditorMismatch, AMismatchThatClearsEarlyRaisesNothingAndARetryNeedsTheFullTimeAgain)
{
    onBus (2);
    open();
    publish (busBit (7));
    tickFor (1500.0);
    publish (busBit (2) | busBit (7)); // a Sum appears on bus 2
    tickFor (500.0);
    EXPECT_EQ (alerts.count(), 0);

    publish (busBit (7));
    tickFor (1990.0);
    EXPECT_EQ (alerts.count(), 0);
    tickFor (200.0);
    EXPECT_EQ (alerts.count(), 1);
}

TEST_F (DuvaEditorMismatch, IgnoreSilencesTheEpisodeUntilItClears)
{
    onBus (1);
    open();
    publish (busBit (4));
    tickFor (2100.0);
    ASSERT_EQ (alerts.count(), 1);
    ASSERT_TRUE (alerts.press ("Ignore"));
    EXPECT_EQ (plainValue ("bus"), 1.0f);

    tickFor (8000.0);
    EXPECT_EQ (alerts.count(), 1);

    // Moving to another bus without a Sum does not end the episode.
    onBus (6);
    tickFor (3000.0);
    EXPECT_EQ (alerts.count(), 1);

    // No Sum anywhere for a moment clears it; the returning mismatch alerts again after 2001 ms.
    publish (0);
    tickFor (200.0);
    publish (busBit (4));
    tickFor (1900.0);
    EXPECT_EQ (alerts.count(), 1);
    tickFor (300.0);
    ASSERT_EQ (alerts.count(), 2);
    EXPECT_TRUE (alerts.last().message.startsWith ("This Duva is on Bus 6, but"));

    // Escape answers like "Ignore".
    ASSERT_TRUE (alerts.dismiss());
    EXPECT_EQ (plainValue ("bus"), 6.0f);
}

TEST_F (DuvaEditorMismatch, TheCounterWrappingDoesNoHarm)
{
    onBus (0);
    open();
    publish (busBit (12));
    manualClock.setMs (4294967295.0 - 1000.0); // 1 s before the 32-bit counter wraps
    editor->tickNow();
    tickFor (1980.0, 60.0);
    EXPECT_EQ (alerts.count(), 0);
    tickFor (120.0, 60.0);
    ASSERT_EQ (alerts.count(), 1);
    EXPECT_TRUE (alerts.last().message.contains ("A Sum is live on Bus 12 instead."));
}

// The answer may come long after the alert: "Fix Now" acts on the live buses as they are then.
TEST_F (DuvaEditorMismatch, FixNowActsOnTheLiveBusesAsTheyAreWhenAnswered)
{
    struct Row
    {
        const char* what;
        juce::uint16 maskThen;
        int busThen;
        float busAfter;
    };
    const Row rows[] = {
        {"the mismatch holds, the offered bus is live", (juce::uint16) (busBit (5) | busBit (9)), 3, 5.0f},
        {"the offered bus has no live Sum any more", (juce::uint16) (busBit (9) | busBit (12)), 3, 9.0f},
        {"a Sum went live on this bus", (juce::uint16) (busBit (3) | busBit (5)), 3, 3.0f},
        {"no Sum is live any more", 0, 3, 3.0f},
        {"the bus was set to a live one", (juce::uint16) (busBit (5) | busBit (9)), 9, 9.0f},
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        onBus (3);
        open();
        publish ((juce::uint16) (busBit (5) | busBit (9)));
        tickFor (2100.0);
        ASSERT_EQ (alerts.count(), 1);

        publish (row.maskThen);
        onBus (row.busThen);
        ASSERT_TRUE (alerts.press ("Fix Now"));
        EXPECT_EQ (plainValue ("bus"), row.busAfter);

        editor.reset();
        alerts.clear();
        publish (0);
    }
}

TEST_F (DuvaEditorMismatch, ClosingTheEditorClosesItsAlertAsIgnore)
{
    onBus (3);
    open();
    publish (busBit (5));
    tickFor (2100.0);
    ASSERT_EQ (alerts.openCount(), 1);

    GestureRecorder gestures (parameter ("bus"));
    editor.reset();
    EXPECT_EQ (alerts.openCount(), 0);
    EXPECT_EQ (plainValue ("bus"), 3.0f);
    EXPECT_EQ (gestures.valueChanges, 0);
}

// Hosts delete the editor before its processor. One that deletes the processor first must
// not leave the editor's alert open to act on it: the destructor hands the editor still
// open to the editor's own code.
TEST_F (DuvaEditorMismatch, AProcessorDestroyedBeforeItsEditorClosesTheEditorsAlert)
{
    expectOnlyAnEditorLeftOpenIsHandedOver<ZQKDuvaProcessor>();

    // What the Duva's own editor does when handed over so.
    duvaui::installDuvaEditor();
    ASSERT_NE (ZQKDuvaProcessor::editorLeftOpen, nullptr);
    onBus (3);
    auto& e = open();
    publish (busBit (5));
    tickFor (2100.0);
    ASSERT_EQ (alerts.openCount(), 1);

    ZQKDuvaProcessor::editorLeftOpen (e);
    EXPECT_EQ (alerts.openCount(), 0);
    EXPECT_EQ (plainValue ("bus"), 3.0f) << "closed as Ignore, not as Fix Now";
}

// A host that deletes the processor first keeps the editor open a while and deletes it
// later. Nothing of the editor may read the processor meanwhile or then, whatever reaches
// it: a choice from a settings menu left open, the knob following a parameter the host
// moved on its own thread just before, the host's window repainted. Under
// AddressSanitizer any such read is reported as a use after free.
TEST_F (DuvaEditorMismatch, AnEditorLeftOpenReadsNothingOfAProcessorDestroyedFirst)
{
    duvaui::installDuvaEditor();
    MenuLeftOpen menu;
    for (const auto& row : MenuLeftOpen::afterTheProcessorWent)
    {
        SCOPED_TRACE (row.name);
        processor = std::make_unique<ZQKDuvaProcessor>();
        processor->setRateAndBufferSizeDetails (48000.0, 512);
        processor->prepareToPlay (48000.0, 512);
        std::unique_ptr<juce::AudioProcessorEditor> shown (processor->createEditorIfNeeded());
        auto* const e = dynamic_cast<ZQKDuvaAudioProcessorEditor*> (shown.get());
        ASSERT_NE (e, nullptr);
        e->setVisible (true);
        e->clock = manualClock.clock();
        e->alertPresenter = &alerts;
        juce::Component window;
        window.setSize (e->getWidth(), e->getHeight());
        window.addAndMakeVisible (*e);
        onBus (3);
        publish (busBit (5));
        for (int tick = 0; tick < 40; ++tick, manualClock.advance (66.0))
            e->tickNow();
        ASSERT_EQ (alerts.openCount(), 1);
        e->showSettingsMenu();
        std::thread ([&trim = parameter ("inputtrim")] { trim.setValueNotifyingHost (0.25f); }).join();

        processor.reset();
        EXPECT_EQ (alerts.openCount(), 0);
        menu.choose (row.menuChoice);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (500);
        offscreen::render (window);

        shown.reset();
        alerts.clear();
    }
}

TEST_F (DuvaEditorMismatch, FixNowAfterTheEditorClosedChangesNothing)
{
    onBus (3);
    open();
    publish (busBit (5));
    tickFor (2100.0);
    ASSERT_EQ (alerts.count(), 1);

    editor.reset();
    GestureRecorder gestures (parameter ("bus"));
    ASSERT_TRUE (alerts.press ("Fix Now"));
    EXPECT_EQ (plainValue ("bus"), 3.0f);
    EXPECT_EQ (gestures.valueChanges, 0);
}

TEST_F (DuvaEditorMismatch, TheBusChipStepsAmongLiveBusesAndMarksThem)
{
    onBus (0);
    auto& e = open();
    auto& chip = child<ZQKBusChip>();
    publish (busBit (2) | busBit (9));
    e.tickNow();
    ASSERT_TRUE (chip.getActiveMask);
    EXPECT_EQ (chip.getActiveMask(), (juce::uint32) (busBit (2) | busBit (9)));

    offscreen::RepaintRecorder recorder (e);
    chip.stepBus (1);
    EXPECT_EQ (plainValue ("bus"), 2.0f);
    chip.stepBus (1);
    EXPECT_EQ (plainValue ("bus"), 9.0f);
    chip.stepBus (1);
    EXPECT_EQ (plainValue ("bus"), 2.0f); // bus 0 had no Sum, so it drops out of the cycle
    // Each step repaints the whole editor (status, chips) through the chip's onChange.
    EXPECT_GE (std::count (recorder.areas().begin(), recorder.areas().end(), e.getLocalBounds()), 3);
}

TEST_F (DuvaEditorMismatch, MoveToBusSetsTheBusInOneGesture)
{
    auto& e = open();
    GestureRecorder gestures (parameter ("bus"));
    EXPECT_EQ (e.getCurrentBus(), 0);
    e.moveToBus (7);
    EXPECT_EQ (e.getCurrentBus(), 7);
    EXPECT_EQ (plainValue ("bus"), 7.0f);
    EXPECT_EQ (gestures.gestureStarts, 1);
    EXPECT_EQ (gestures.gestureEnds, 1);
}
} // namespace zqk::test

// The Bus Mismatch alert in the framework's own alert window: the editor in a real
// window (run under Xvfb: `xvfb-run -a`; skipped without a display), the alert
// answered by a click or Escape, and the Duva's bus read back after each answer. Then
// two Duvas' editors embedded in host windows at different places on the screen.
#include "AlertWindows.h"
#include "DuvaEditorFixture.h"

namespace zqk::test
{
class HostedDuvaEditor : public DuvaEditorTest
{
protected:
    void SetUp() override
    {
        if (!haveDisplay())
            GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";
        DuvaEditorTest::SetUp();
    }
};

TEST_F (HostedDuvaEditor, BusMismatchAlertWindowMovesTheDuvaOnlyOnFixNowWhileTheEditorIsOpen)
{
    struct Row
    {
        const char* what;
        juce::String answer; // empty: Escape
        bool closeEditorFirst;
        int busAfter;
    };
    const Row rows[] = {
        {"fix now", "Fix Now", false, 6},
        {"ignore", "Ignore", false, 4},
        {"escape", {}, false, 4},
        {"editor closed before the answer", "Fix Now", true, 4},
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        setPlain ("bus", 4.0f);
        auto& e = open();
        e.alertPresenter = &ZQKAlertPresenter::framework();
        showInWindow (e);

        publish ((juce::uint16) ((1u << 6) | (1u << 9)));
        e.tickNow();
        manualClock.advance (2001.0);
        e.tickNow();

        juce::Component::SafePointer<juce::AlertWindow> window (openAlertWindow());
        ASSERT_NE (window, nullptr);
        EXPECT_EQ (window->getName(), "ZQK Duva: Bus Mismatch");
        EXPECT_EQ (alertButtons (*window), "Fix Now | Ignore");

        if (row.closeEditorFirst)
        {
            // The window goes with its editor, as Ignore: nothing is left to answer.
            editor.reset();
            EXPECT_TRUE (dispatchUntil ([&] { return window == nullptr; }, 3000));
        }
        else
        {
            ASSERT_TRUE (answerAlert (*window, row.answer));
        }

        EXPECT_TRUE (waitUntilNoAlertWindow());
        EXPECT_EQ (plainValue ("bus"), (float)row.busAfter);

        publish (0);
        editor.reset();
        dispatchFor (20);
    }
}

// The alert window goes with the editor it speaks for, fixing nothing, and an editor
// opened again while the mismatch lasts raises it once more: one window, not two.
TEST_F (HostedDuvaEditor, BusMismatchAlertWindowClosesWithItsEditorAndAReopenedEditorRaisesOneAgain)
{
    setPlain ("bus", 4.0f);
    publish ((juce::uint16) ((1u << 6) | (1u << 9)));

    // An editor in its window that has watched the mismatch for the two seconds an alert waits.
    const auto openAndWatch = [this]
    {
        auto& e = open();
        e.alertPresenter = &ZQKAlertPresenter::framework();
        showInWindow (e);
        e.tickNow();
        manualClock.advance (2001.0);
        e.tickNow();
        dispatchFor (50);
    };

    openAndWatch();
    ASSERT_EQ (openAlertWindows().size(), 1u);
    ASSERT_NE (alertSaying ("ZQK Duva: Bus Mismatch"), nullptr);

    editor.reset();
    EXPECT_TRUE (waitUntilNoAlertWindow()) << openAlertWindows().size() << " alert(s) left open";
    EXPECT_EQ (plainValue ("bus"), 4.0f) << "closed as Ignore, not as Fix Now";

    openAndWatch();
    EXPECT_EQ (openAlertWindows().size(), 1u);
    EXPECT_NE (alertSaying ("This Duva is on Bus 4,"), nullptr);

    publish (0);
    closeAllAlerts();
    editor.reset();
    dispatchFor (20);
}

// Two Duvas of one process, each editor in a host window of its own at its own place on
// the screen, both on a bus without a live Sum.
struct TwoDuvas
{
    TwoDuvas()
    {
        for (auto* p : {&a, &b})
        {
            *p = std::make_unique<ZQKDuvaProcessor>();
            (*p)->setRateAndBufferSizeDetails (48000.0, 512);
            (*p)->prepareToPlay (48000.0, 512);
            setBus (**p, 4);
            (*p)->sumBusMask.store ((juce::uint16) ((1u << 6) | (1u << 9)));
        }
        editorA = makeEditor (*a);
        editorB = makeEditor (*b);
        hostA = std::make_unique<HostWindow> (*editorA, juce::Point<int> (200, 40));
        hostB = std::make_unique<HostWindow> (*editorB, juce::Point<int> (800, 80));
        dispatchFor (300);
    }

    ~TwoDuvas()
    {
        hostA.reset();
        hostB.reset();
        editorA.reset();
        editorB.reset();
        dispatchFor (50);
    }

    std::unique_ptr<ZQKDuvaAudioProcessorEditor> makeEditor (ZQKDuvaProcessor& p)
    {
        auto e = std::make_unique<ZQKDuvaAudioProcessorEditor> (p);
        e->clock = manual.clock();
        return e;
    }

    static void setBus (ZQKDuvaProcessor& p, int bus)
    {
        auto& parameter = *p.apvts.getParameter ("bus");
        parameter.setValueNotifyingHost (parameter.convertTo0to1 ((float)bus));
    }

    static int busOf (ZQKDuvaProcessor& p)
    {
        auto& parameter = *p.apvts.getParameter ("bus");
        return juce::roundToInt (parameter.convertFrom0to1 (parameter.getValue()));
    }

    // Ticks of the editors open across the two seconds an alert waits for.
    void tickThroughTheWait()
    {
        for (auto* e : {editorA.get(), editorB.get()})
            if (e != nullptr)
                e->tickNow();
        manual.advance (2001.0);
        for (auto* e : {editorA.get(), editorB.get()})
            if (e != nullptr)
                e->tickNow();
        dispatchFor (100);
    }

    ZQKManualClock manual{1000.0};
    std::unique_ptr<ZQKDuvaProcessor> a, b;
    std::unique_ptr<ZQKDuvaAudioProcessorEditor> editorA, editorB;
    std::unique_ptr<HostWindow> hostA, hostB;
};

TEST_F (HostedDuvaEditor, BusMismatchAlertsOpenOverTheirOwnEditorsAndEachFixesItsOwnDuva)
{
    TwoDuvas two;
    TwoDuvas::setBus (*two.b, 3); // the alerts then differ in the bus they name
    two.tickThroughTheWait();
    ASSERT_EQ (openAlertWindows().size(), 2u);
    auto* alertA = alertSaying ("This Duva is on Bus 4,");
    auto* alertB = alertSaying ("This Duva is on Bus 3,");
    ASSERT_NE (alertA, nullptr);
    ASSERT_NE (alertB, nullptr);

    const auto editorA = two.hostA->editorOnScreen();
    const auto editorB = two.hostB->editorOnScreen();
    ASSERT_FALSE (editorA.intersects (editorB));
    EXPECT_TRUE (opensOver (alertA->getScreenBounds(), editorA));
    EXPECT_TRUE (opensOver (alertB->getScreenBounds(), editorB));

    // The older alert answers, for its own Duva only; then the newer one.
    ASSERT_TRUE (answerAlert (*alertA, "Fix Now"));
    dispatchFor (50);
    EXPECT_EQ (TwoDuvas::busOf (*two.a), 6);
    EXPECT_EQ (TwoDuvas::busOf (*two.b), 3);
    ASSERT_EQ (alertSaying ("This Duva is on Bus 3,"), alertB);
    ASSERT_TRUE (answerAlert (*alertB, "Fix Now"));
    EXPECT_TRUE (waitUntilNoAlertWindow());
    EXPECT_EQ (TwoDuvas::busOf (*two.b), 6);

    closeAllAlerts();
}

TEST_F (HostedDuvaEditor, ClosingOneOfTwoEditorsClosesOnlyItsOwnAlert)
{
    TwoDuvas two;
    TwoDuvas::setBus (*two.b, 3);
    two.tickThroughTheWait();
    ASSERT_EQ (openAlertWindows().size(), 2u);
    juce::Component::SafePointer<juce::AlertWindow> alertB (alertSaying ("This Duva is on Bus 3,"));
    ASSERT_NE (alertB, nullptr);

    two.hostA.reset();
    two.editorA.reset();
    EXPECT_TRUE (dispatchUntil ([] { return openAlertWindows().size() == 1; }, 3000));
    dispatchFor (100);
    ASSERT_EQ (openAlertWindows().size(), 1u);
    EXPECT_EQ (openAlertWindow(), alertB.getComponent());

    // The one left still answers for its own Duva.
    ASSERT_TRUE (answerAlert (*alertB, "Fix Now"));
    EXPECT_TRUE (waitUntilNoAlertWindow());
    EXPECT_EQ (TwoDuvas::busOf (*two.b), 6);
    EXPECT_EQ (TwoDuvas::busOf (*two.a), 4);
}

TEST_F (HostedDuvaEditor, BusMismatchAlertClosesByItselfWithinOneTickWhenTheMismatchEnds)
{
    struct Row
    {
        const char* what;
        std::function<void (ZQKDuvaProcessor&)> endMismatch;
        int busAfter;
    };
    const Row rows[] = {
        {"a Sum went live on this bus", [] (ZQKDuvaProcessor& p) { p.sumBusMask.store ((juce::uint16) (1u << 4)); }, 4},
        {"no Sum is live any more", [] (ZQKDuvaProcessor& p) { p.sumBusMask.store (0); }, 4},
        {"the bus was set to a live one", [] (ZQKDuvaProcessor& p) { TwoDuvas::setBus (p, 9); }, 9},
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        TwoDuvas two;
        two.hostB.reset(); // only A's editor is open
        two.editorB.reset();

        two.tickThroughTheWait();
        ASSERT_EQ (openAlertWindows().size(), 1u);

        row.endMismatch (*two.a);
        two.editorA->tickNow(); // one tick
        EXPECT_TRUE (waitUntilNoAlertWindow (300));
        EXPECT_EQ (TwoDuvas::busOf (*two.a), row.busAfter) << "closed as Ignore, not as Fix Now";

        // The mismatch comes back: after the two seconds, a fresh alert.
        TwoDuvas::setBus (*two.a, 4);
        two.a->sumBusMask.store ((juce::uint16) (1u << 6));
        two.editorA->tickNow();
        EXPECT_TRUE (openAlertWindows().empty()) << "no alert on the tick that starts the timing";
        two.tickThroughTheWait();
        EXPECT_EQ (openAlertWindows().size(), 1u);

        closeAllAlerts();
    }
}
} // namespace zqk::test

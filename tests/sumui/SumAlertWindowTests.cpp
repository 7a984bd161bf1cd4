// The two-Sums alert in the framework's own alert window: the editor in a real window
// (run under Xvfb: `xvfb-run -a`; skipped without a display), the alert answered by a
// click or Escape, and the Sum's bus read back after each answer. Then two Sums of one
// process with their editors embedded in host windows at different places on the
// screen: where their alerts open, what each answer does, and when an alert closes.
#include "AlertWindows.h"
#include "SumEditorSupport.h"

namespace
{
using namespace zqk::sumuitest;

class HostedSumEditor : public SumEditorTest
{
protected:
    void SetUp() override
    {
        if (!haveDisplay())
            GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";
    }
};

TEST_F (HostedSumEditor, TwoSumsAlertWindowMovesTheSumOnlyOnItsFirstButtonWhileTheEditorIsOpen)
{
    struct Row
    {
        const char* what;
        int freeBus;
        const char* buttons;
        juce::String answer; // empty: Escape
        bool closeEditorFirst;
        int busAfter;
    };
    const auto* const offer = "Move This Sum to Bus 3 | Ignore";
    const Row rows[] = {
        {"move", 3, offer, "Move This Sum to Bus 3", false, 3},
        {"ignore", 3, offer, "Ignore", false, 2},
        {"escape", 3, offer, {}, false, 2},
        {"no free bus", -1, "OK", "OK", false, 2},
        {"no free bus, escape", -1, "OK", {}, false, 2},
        {"editor closed before the answer", 3, offer, "Move This Sum to Bus 3", true, 2},
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        auto& e = open();
        e.alertPresenter = &ZQKAlertPresenter::framework();
        setParameter ("bus", 2.0f);
        showInWindow (e);

        auto& p = processor();
        // Another Sum's record on the bus: "Move" checks the buses when it is answered.
        const auto other = zqk::sumtest::ClaimedSlot::any();
        zqk::sumtest::writeOtherSumRecord (other, 2);
        p.firstFreeBus.store (row.freeBus);
        p.anotherSumOnMyBus.store (true);
        e.timerCallback();
        manual.advance (2001.0);
        e.timerCallback();

        juce::Component::SafePointer<juce::AlertWindow> window (openAlertWindow());
        ASSERT_NE (window, nullptr);
        EXPECT_EQ (window->getName(), "ZQK Sum: Two Sums on Bus 2");
        EXPECT_EQ (alertButtons (*window), row.buttons);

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
        EXPECT_EQ (juce::roundToInt (zqk::sumtest::readParam (p, "bus")), row.busAfter);

        p.anotherSumOnMyBus.store (false);
        editor.reset();
        dispatchFor (20);
    }
}

// Each alert in its window goes with the editor it speaks for, acting on nothing, and an
// editor opened again while the conflict lasts raises it once more: one window, not two.
TEST_F (HostedSumEditor, AlertWindowsCloseWithTheirEditorAndAReopenedEditorRaisesOneAgain)
{
    struct Row
    {
        const char* what;
        const char* title;
        const char* buttons;
        std::function<void (ZQKSumProcessor&)> startConflict;
    };
    const Row rows[] = {
        {"wrong track", "ZQK Sum: Wrong Track", "OK", [] (ZQKSumProcessor& p) { p.receivingAudio.store (true); }},
        {"two Sums, a free bus", "ZQK Sum: Two Sums on Bus 2", "Move This Sum to Bus 3 | Ignore",
         [] (ZQKSumProcessor& p)
         {
             p.firstFreeBus.store (3);
             p.anotherSumOnMyBus.store (true);
         }},
        {"two Sums, no free bus", "ZQK Sum: Two Sums on Bus 2", "OK",
         [] (ZQKSumProcessor& p)
         {
             p.firstFreeBus.store (-1);
             p.anotherSumOnMyBus.store (true);
         }},
    };

    // An editor in its window that has watched the conflict for the two seconds an alert waits.
    const auto openAndWatch = [this]
    {
        auto& e = open();
        e.alertPresenter = &ZQKAlertPresenter::framework();
        showInWindow (e);
        e.timerCallback();
        manual.advance (2001.0);
        e.timerCallback();
        dispatchFor (50);
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        rig = std::make_unique<SumRig>();
        setParameter ("bus", 2.0f);
        auto& p = processor();
        // Another Sum's record on the bus: a "Move" would find the conflict real and act.
        const auto other = zqk::sumtest::ClaimedSlot::any();
        zqk::sumtest::writeOtherSumRecord (other, 2);
        row.startConflict (p);

        openAndWatch();
        ASSERT_EQ (openAlertWindows().size(), 1u);
        ASSERT_NE (alertSaying (row.title), nullptr);
        EXPECT_EQ (alertButtons (*alertSaying (row.title)), row.buttons);

        editor.reset();
        EXPECT_TRUE (waitUntilNoAlertWindow()) << openAlertWindows().size() << " alert(s) left open";
        EXPECT_EQ (juce::roundToInt (zqk::sumtest::readParam (p, "bus")), 2) << "closed as Ignore, not as Move";

        openAndWatch();
        EXPECT_EQ (openAlertWindows().size(), 1u);
        EXPECT_NE (alertSaying (row.title), nullptr);

        p.receivingAudio.store (false);
        p.anotherSumOnMyBus.store (false);
        closeAllAlerts();
        editor.reset();
        dispatchFor (20);
    }
}

// Two Sums of one process on one bus, each editor in a host window of its own at its own
// place on the screen, both playing: what a user meets after duplicating a Sum's track.
struct TwoSums
{
    TwoSums()
    {
        saveUiSettings ("sum", {0.3f, 15, true}); // two editors side by side on the display
        markTutorialSeen ("sum", true);
        a = std::make_unique<SumRig>();
        b = std::make_unique<SumRig>();
        a->prepare();
        b->prepare();
        editorA = makeEditor (*a->sum);
        editorB = makeEditor (*b->sum);
        hostA = std::make_unique<HostWindow> (*editorA, juce::Point<int> (30, 40));
        hostB = std::make_unique<HostWindow> (*editorB, juce::Point<int> (700, 480));
        onOneBus (2);
        dispatchFor (300);
    }

    ~TwoSums()
    {
        hostA.reset();
        hostB.reset();
        editorA.reset();
        editorB.reset();
        dispatchFor (50);
    }

    std::unique_ptr<ZQKSumAudioProcessorEditor> makeEditor (ZQKSumProcessor& sum)
    {
        auto e = std::make_unique<ZQKSumAudioProcessorEditor> (sum);
        e->setClock (manual.clock());
        return e;
    }

    void onOneBus (int bus)
    {
        zqk::sumtest::setParam (*a->sum, "bus", (float)bus);
        if (b != nullptr)
            zqk::sumtest::setParam (*b->sum, "bus", (float)bus);
        play();
    }

    // Both Sums run a few host blocks, so that each has read the other's latest record.
    void play()
    {
        for (int block = 0; block < 4; ++block)
        {
            a->runBlock();
            if (b != nullptr)
                b->runBlock();
        }
    }

    // Timer ticks across the two seconds an alert waits for.
    void tickThroughTheWait()
    {
        for (auto* e : {editorA.get(), editorB.get()})
            if (e != nullptr)
                e->timerCallback();
        manual.advance (2001.0);
        for (auto* e : {editorA.get(), editorB.get()})
            if (e != nullptr)
                e->timerCallback();
        dispatchFor (100);
    }

    // A Sum's alert tells it whether it is the one the Duvas follow.
    static juce::String wordingFor (const ZQKSumProcessor& sum)
    {
        return sum.inControl.load() ? "currently this one" : "currently the other one";
    }

    static int busOf (ZQKSumProcessor& sum) { return juce::roundToInt (zqk::sumtest::readParam (sum, "bus")); }

    ZQKManualClock manual{5000.0};
    std::unique_ptr<SumRig> a, b;
    std::unique_ptr<ZQKSumAudioProcessorEditor> editorA, editorB;
    std::unique_ptr<HostWindow> hostA, hostB;
};

TEST_F (HostedSumEditor, TwoSumsAlertsOpenOverTheirOwnEditorsAndAnsweringBothLeavesTheSumsOnTwoBuses)
{
    struct Row
    {
        const char* what;
        bool olderFirst;
    };
    const Row rows[] = {{"the older alert answered first", true}, {"the newer alert answered first", false}};

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        TwoSums two;
        auto& sumA = *two.a->sum;
        auto& sumB = *two.b->sum;
        ASSERT_TRUE (sumA.anotherSumOnMyBus.load());
        ASSERT_TRUE (sumB.anotherSumOnMyBus.load());
        ASSERT_NE (sumA.inControl.load(), sumB.inControl.load());

        two.tickThroughTheWait();
        ASSERT_EQ (openAlertWindows().size(), 2u);
        auto* alertA = alertSaying (TwoSums::wordingFor (sumA));
        auto* alertB = alertSaying (TwoSums::wordingFor (sumB));
        ASSERT_NE (alertA, nullptr);
        ASSERT_NE (alertB, nullptr);

        // Each over the editor of the Sum it speaks for, where that editor is on the screen.
        const auto editorA = two.hostA->editorOnScreen();
        const auto editorB = two.hostB->editorOnScreen();
        ASSERT_FALSE (editorA.intersects (editorB));
        EXPECT_TRUE (opensOver (alertA->getScreenBounds(), editorA));
        EXPECT_TRUE (opensOver (alertB->getScreenBounds(), editorB));

        // Both offer bus 0. A click moves the Sum its alert names, and only that one.
        ASSERT_EQ (alertButtons (*alertA), "Move This Sum to Bus 0 | Ignore");
        ASSERT_EQ (alertButtons (*alertB), "Move This Sum to Bus 0 | Ignore");
        auto* first = row.olderFirst ? alertA : alertB;
        auto* second = row.olderFirst ? alertB : alertA;
        auto& firstSum = row.olderFirst ? sumA : sumB;
        auto& secondSum = row.olderFirst ? sumB : sumA;

        ASSERT_TRUE (answerAlert (*first, "Move This Sum to Bus 0"));
        dispatchFor (50);
        EXPECT_EQ (TwoSums::busOf (firstSum), 0);
        EXPECT_EQ (TwoSums::busOf (secondSum), 2);

        // The second answer comes before any audio block: it acts on the move all the same.
        ASSERT_EQ (alertSaying (TwoSums::wordingFor (secondSum)), second);
        ASSERT_TRUE (answerAlert (*second, "Move This Sum to Bus 0"));
        EXPECT_TRUE (waitUntilNoAlertWindow());
        EXPECT_NE (TwoSums::busOf (sumA), TwoSums::busOf (sumB));

        two.play();
        two.tickThroughTheWait();
        EXPECT_FALSE (sumA.anotherSumOnMyBus.load());
        EXPECT_TRUE (openAlertWindows().empty());

        closeAllAlerts();
    }
}

TEST_F (HostedSumEditor, TwoSumsAlertClosesByItselfWithinOneTickWhenItsConflictEnds)
{
    struct Row
    {
        const char* what;
        std::function<void (TwoSums&)> endConflict;
    };
    const Row rows[] = {
        {"the other Sum moved", [] (TwoSums& t) { zqk::sumtest::setParam (*t.b->sum, "bus", 5.0f); }},
        {"this Sum was set to another bus", [] (TwoSums& t) { zqk::sumtest::setParam (*t.a->sum, "bus", 7.0f); }},
        {"the other Sum was removed", [] (TwoSums& t) { t.b.reset(); }},
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        TwoSums two;
        auto& sumA = *two.a->sum;
        two.hostB.reset(); // only A's editor is open
        two.editorB.reset();

        two.tickThroughTheWait();
        ASSERT_EQ (openAlertWindows().size(), 1u);
        const auto busBefore = TwoSums::busOf (sumA);

        row.endConflict (two);
        two.play();
        ASSERT_FALSE (sumA.anotherSumOnMyBus.load());
        two.editorA->timerCallback(); // one tick
        EXPECT_TRUE (waitUntilNoAlertWindow (300));
        EXPECT_EQ (TwoSums::busOf (sumA), row.what == juce::String ("this Sum was set to another bus") ? 7 : busBefore)
            << "closed as Ignore, not as Move";

        // The conflict comes back: after the two seconds, a fresh alert.
        if (two.b == nullptr)
        {
            two.b = std::make_unique<SumRig>();
            two.b->prepare();
        }
        two.onOneBus (TwoSums::busOf (sumA));
        ASSERT_TRUE (sumA.anotherSumOnMyBus.load());
        two.editorA->timerCallback();
        EXPECT_TRUE (openAlertWindows().empty()) << "no alert on the tick that starts the timing";
        two.tickThroughTheWait();
        EXPECT_EQ (openAlertWindows().size(), 1u);

        closeAllAlerts();
    }
}
} // namespace

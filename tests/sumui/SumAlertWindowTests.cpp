// The two-Sums alert in the framework's own alert window: the editor in a real window
// (run under Xvfb: `xvfb-run -a`; skipped without a display), the alert answered by a
// click or Escape, and the Sum's bus read back after each answer.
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
        p.firstFreeBus.store (row.freeBus);
        p.anotherSumOnMyBus.store (true);
        e.timerCallback();
        manual.advance (2001.0);
        e.timerCallback();

        auto* window = openAlertWindow();
        ASSERT_NE (window, nullptr);
        EXPECT_EQ (window->getName(), "ZQK Sum: Two Sums on Bus 2");
        EXPECT_EQ (alertButtons (*window), row.buttons);

        if (row.closeEditorFirst)
        {
            editor.reset();
            dispatchFor (50);
        }

        ASSERT_TRUE (answerAlert (*window, row.answer));
        EXPECT_TRUE (waitUntilNoAlertWindow());
        EXPECT_EQ (juce::roundToInt (zqk::sumtest::readParam (p, "bus")), row.busAfter);

        p.anotherSumOnMyBus.store (false);
        editor.reset();
        dispatchFor (20);
    }
}
} // namespace

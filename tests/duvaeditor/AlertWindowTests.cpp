// The Bus Mismatch alert in the framework's own alert window: the editor in a real
// window (run under Xvfb: `xvfb-run -a`; skipped without a display), the alert
// answered by a click or Escape, and the Duva's bus read back after each answer.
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

        auto* window = openAlertWindow();
        ASSERT_NE (window, nullptr);
        EXPECT_EQ (window->getName(), "ZQK Duva: Bus Mismatch");
        EXPECT_EQ (alertButtons (*window), "Fix Now | Ignore");

        if (row.closeEditorFirst)
        {
            editor.reset();
            dispatchFor (50);
        }

        ASSERT_TRUE (answerAlert (*window, row.answer));
        EXPECT_TRUE (waitUntilNoAlertWindow());
        EXPECT_EQ (plainValue ("bus"), (float)row.busAfter);

        publish (0);
        editor.reset();
        dispatchFor (20);
    }
}
} // namespace zqk::test

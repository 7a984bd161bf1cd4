// One parameter, two faces: Sum Drive (50..100 %, Dry/Wet hidden) without the
// advanced controls, Duva to Sum (0..100 %) beside Dry/Wet with them. No switch
// ever writes the parameter.
#include "DuvaEditorFixture.h"
#include "ui/duva/DuvaEditorTexts.h"

#include <thread>

namespace zqk::test
{
namespace
{
    // Expected verbatim as the knob's tooltip without advanced mode.
    const juce::String sumDriveTip{"Sum Drive: how strongly this track participates in the group (50-100%)."};
    // Expected verbatim as the knob's tooltip in advanced mode.
    const juce::String duvaToSumTip{"Duva to Sum: how much of this track is part of the group in both directions."};

    // Expected editor state for one combination of mode and stored sendtosum value.
    struct ModeRow
    {
        bool advanced;
        float storedSendToSum;
        double knobMinimum;
        double shownValue;
        bool dryWetVisible;
        const char* captionName;
        const char* captionValue;
        const juce::String* tooltip;
    };

    // Without advanced mode the knob's minimum is 50, so a stored 20 is shown as 50; in advanced
    // mode the stored value is shown as it is, down to 0. storedSendToSum stays as stored in every
    // row.
    const ModeRow modeRows[] = {
        {false, 20.0f, 50.0, 50.0, false, "SUM DRIVE", "50 %", &sumDriveTip},
        {false, 75.0f, 50.0, 75.0, false, "SUM DRIVE", "75 %", &sumDriveTip},
        {false, 100.0f, 50.0, 100.0, false, "SUM DRIVE", "100 %", &sumDriveTip},
        {true, 20.0f, 0.0, 20.0, true, "TO SUM", "20 %", &duvaToSumTip},
        {true, 75.0f, 0.0, 75.0, true, "TO SUM", "75 %", &duvaToSumTip},
        {true, 0.0f, 0.0, 0.0, true, "TO SUM", "0 %", &duvaToSumTip},
    };

    // How the editor switches: a click on the toggle, or the host moving the parameter.
    enum class Switch
    {
        // Clicks the Advanced button.
        toggle,
        // Writes the parameter from the test's own thread.
        automationOnMessageThread,
        // Writes the parameter from a separate thread.
        automationOnAudioThread
    };
} // namespace

class DuvaEditorAdvancedMode : public DuvaEditorTest
{
protected:
    void switchTo (bool advanced, Switch how)
    {
        switch (how)
        {
        case Switch::toggle:
            // A click flips the state, so it is sent only when the state differs from the target.
            if (button ("Advanced").getToggleState() != advanced)
                button ("Advanced").triggerClick();
            // A click is delivered through the message loop.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
            break;
        case Switch::automationOnMessageThread:
            setPlain ("advanced", advanced ? 1.0f : 0.0f);
            break;
        case Switch::automationOnAudioThread:
        {
            // The thread is joined, then the dispatch loop runs for 50 ms so the change can reach
            // the editor on the message thread.
            std::thread audio ([this, advanced] { setPlain ("advanced", advanced ? 1.0f : 0.0f); });
            audio.join();
            juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
            break;
        }
        }
    }

    void expectMode (const ModeRow& row, const std::string& context)
    {
        auto& toSum = knob ("sendtosum");
        EXPECT_EQ (button ("Advanced").getToggleState(), row.advanced) << context;
        EXPECT_EQ (toSum.getMinimum(), row.knobMinimum) << context;
        EXPECT_EQ (toSum.getMaximum(), 100.0) << context;
        EXPECT_NEAR (toSum.getValue(), row.shownValue, 1.0e-4) << context;
        EXPECT_EQ (knob ("drywet").isVisible(), row.dryWetVisible) << context;
        EXPECT_EQ (toSum.getTooltip(), *row.tooltip) << context;
        // The knob's x position differs by mode: 164 in advanced mode, 114 without.
        EXPECT_EQ (toSum.getBounds().getX(), row.advanced ? 164 : 114) << context;

        // The caption is computed from the mode, the value the knob shows and the parameter's own
        // text.
        const auto caption = duvaeditor::duvaToSumCaption (row.advanced, toSum.getValue(),
                                                           parameter ("sendtosum").getCurrentValueAsText());
        EXPECT_EQ (caption.name, row.captionName) << context;
        EXPECT_EQ (caption.value, row.captionValue) << context;

        // The stored value is untouched by every switch.
        EXPECT_NEAR (plainValue ("sendtosum"), row.storedSendToSum, 1.0e-4) << context;
    }
};

// Each row sets both parameters before opening, and the editor is destroyed before the next row.
TEST_F (DuvaEditorAdvancedMode, OpeningShowsTheStoredModeWithoutMovingTheParameter)
{
    for (const auto& row : modeRows)
    {
        setPlain ("advanced", row.advanced ? 1.0f : 0.0f);
        setPlain ("sendtosum", row.storedSendToSum);
        open();
        expectMode (row, "opened with advanced " + std::to_string (row.advanced) + ", stored " +
                             std::to_string (row.storedSendToSum));
        editor.reset();
    }
}

// Covers three switch methods, two stored values and four alternating switches each, 24 checks in
// all.
TEST_F (DuvaEditorAdvancedMode, EverySwitchInEitherDirectionShowsTheRightControl)
{
    for (const auto how : {Switch::toggle, Switch::automationOnMessageThread, Switch::automationOnAudioThread})
    {
        for (const float stored : {20.0f, 75.0f})
        {
            setPlain ("advanced", 0.0f);
            setPlain ("sendtosum", stored);
            open();
            // Finds the expected row; the table holds rows for 20 and 75 in both modes, so the
            // throw is not reached.
            const auto rowFor = [stored] (bool advanced)
            {
                for (const auto& row : modeRows)
                    if (row.advanced == advanced && row.storedSendToSum == stored)
                        return row;
                throw std::runtime_error ("no row");
            };

            for (const bool advanced : {true, false, true, false})
            {
                switchTo (advanced, how);
                expectMode (rowFor (advanced), "switch " + std::to_string ((int)how) + " to " +
                                                   std::to_string (advanced) + ", stored " + std::to_string (stored));
            }
            editor.reset();
        }
    }
}

TEST_F (DuvaEditorAdvancedMode, TheUserMovingSumDriveWritesTheParameterInItsRange)
{
    setPlain ("sendtosum", 20.0f);
    open();
    auto& toSum = knob ("sendtosum");
    GestureRecorder recorder (parameter ("sendtosum"));

    // A synchronous notification writes the parameter before the check.
    toSum.setValue (80.0, juce::sendNotificationSync);
    EXPECT_NEAR (plainValue ("sendtosum"), 80.0f, 1.0e-4);
    toSum.setValue (10.0, juce::sendNotificationSync); // held at the Sum Drive floor
    EXPECT_NEAR (plainValue ("sendtosum"), 50.0f, 1.0e-4);

    // Automation below the floor is stored as it is; the knob shows the floor.
    setPlain ("sendtosum", 5.0f);
    // The stored value stays at 5 while the knob shows its floor of 50.
    EXPECT_NEAR (plainValue ("sendtosum"), 5.0f, 1.0e-4);
    EXPECT_EQ (toSum.getValue(), 50.0);
}

TEST_F (DuvaEditorAdvancedMode, ClosingWhileTheToggleIsHoveredOrPressedRunsNoModeSwitch)
{
    open();
    auto& toggle = button ("Advanced");
    // Leaves the toggle in its pressed state while the editor is destroyed.
    toggle.setState (juce::Button::buttonOver);
    toggle.setState (juce::Button::buttonDown);
    const auto stored = plainValue ("sendtosum");
    editor.reset(); // would touch destroyed knobs if the state change still reached the editor
    // Closing must not have written sendtosum.
    EXPECT_EQ (plainValue ("sendtosum"), stored);
}
} // namespace zqk::test

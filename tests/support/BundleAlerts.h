// A built bundle's alert seen through the display server while the host closes the editor
// it speaks for and opens it again (run under Xvfb: `xvfb-run -a`).
#pragma once

#include "AlertWindows.h"
#include "XServerWindows.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>

namespace zqk::test
{
// While the conflict behind the alert titled `title` lasts (the instances play), the host opens
// `instance`'s editor in a window of its own and closes it with the alert open: the alert goes
// with it, `whileClosed` checks what the closing left, and the editor opened again shows exactly
// one. Fatal failures stop it; callers wrap it in ASSERT_NO_FATAL_FAILURE.
inline void expectAlertGoesWithItsEditor (XServerWindows& server, const juce::String& title,
                                          juce::AudioPluginInstance& instance, const std::function<void()>& whileClosed)
{
    const auto alertsNow = [&] { return server.titled (title).size(); };

    // Once an alert shows, the host runs on for `moreMs`, longer than an alert waits if it
    // is to find a second.
    const auto openEditor = [&] (int moreMs)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (instance.createEditorIfNeeded());
        if (editor != nullptr)
        {
            HostWindow host (*editor, {30, 40});
            EXPECT_TRUE (dispatchUntil ([&] { return alertsNow() >= 1; }, 8000))
                << "no alert; windows: " << server.titles().joinIntoString (" | ");
            dispatchFor (moreMs);
            EXPECT_EQ (alertsNow(), 1u) << server.titles().joinIntoString (" | ");
        }
        return editor;
    };

    auto editor = openEditor (300);
    ASSERT_NE (editor, nullptr);
    editor.reset();
    EXPECT_TRUE (dispatchUntil ([&] { return alertsNow() == 0; }, 3000))
        << alertsNow() << " alert(s) left open after the editor closed";
    whileClosed();

    editor = openEditor (3000);
    ASSERT_NE (editor, nullptr);
    editor.reset();
    dispatchFor (50);
}
} // namespace zqk::test

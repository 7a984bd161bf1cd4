// The framework's own alert windows on a real display (run under Xvfb: `xvfb-run -a`),
// found on the desktop and answered the way a user answers them: a click on one of
// their buttons, or Escape.
#pragma once

#include "TolerantXErrors.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace zqk::test
{
inline bool haveDisplay()
{
    return juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty();
}

inline void dispatchFor (int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
}

// Runs the message loop until `done` holds or `ms` have passed; what `done` says last.
template <typename Condition> bool dispatchUntil (Condition done, int ms)
{
    for (int waited = 0; !done() && waited < ms; waited += 20)
        dispatchFor (20);
    return done();
}

// Puts a component in a desktop window of its own at a place where it and its alerts fit
// on Xvfb's screen, and lets the display show it.
inline void showInWindow (juce::Component& component)
{
    installTolerantXErrorHandler();
    component.setTopLeftPosition (40, 40);
    component.addToDesktop (juce::ComponentPeer::windowHasTitleBar);
    component.setVisible (true);
    dispatchFor (100);
}

inline juce::AlertWindow* openAlertWindow()
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* window = dynamic_cast<juce::AlertWindow*> (desktop.getComponent (i)))
            return window;
    return nullptr;
}

// Every alert window open now, oldest first as the desktop lists them.
inline std::vector<juce::AlertWindow*> openAlertWindows()
{
    std::vector<juce::AlertWindow*> windows;
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* window = dynamic_cast<juce::AlertWindow*> (desktop.getComponent (i)))
            windows.push_back (window);
    return windows;
}

// The open alert whose title and message contain `text`; null when none or several do.
inline juce::AlertWindow* alertSaying (const juce::String& text)
{
    juce::AlertWindow* found = nullptr;
    for (auto* window : openAlertWindows())
    {
        if (window->getDescription().contains (text))
        {
            if (found != nullptr)
                return nullptr;
            found = window;
        }
    }
    return found;
}

// A host's plug-in window: a top-level window at its own place on the screen, with the
// editor embedded in it as a native child window below a strip for the host's toolbar,
// as VST3 hosts embed a plug-in's view. The framework knows where a top-level window is,
// so the editor's place on the screen is known here without asking the editor.
class HostWindow
{
public:
    HostWindow (juce::Component& editorToEmbed, juce::Point<int> screenPosition, int toolbarHeight = 30)
        : editor (&editorToEmbed), inFrame (0, toolbarHeight, editorToEmbed.getWidth(), editorToEmbed.getHeight())
    {
        installTolerantXErrorHandler();
        frame.setOpaque (true);
        frame.setBounds (
            juce::Rectangle<int> (screenPosition.x, screenPosition.y, inFrame.getWidth(), inFrame.getBottom()));
        frame.addToDesktop (0);
        frame.setVisible (true);
        editorToEmbed.setTopLeftPosition (inFrame.getPosition());
        editorToEmbed.addToDesktop (0, frame.getWindowHandle());
        editorToEmbed.setVisible (true);
    }

    ~HostWindow()
    {
        if (editor != nullptr)
            editor->removeFromDesktop();
        frame.removeFromDesktop();
    }

    juce::Rectangle<int> editorOnScreen() const { return inFrame + frame.getScreenPosition(); }

private:
    struct Frame : juce::Component
    {
        void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::darkgrey); }
    };

    juce::Component::SafePointer<juce::Component> editor;
    juce::Rectangle<int> inFrame;
    Frame frame;
};

// True once no alert window is open any more (the framework closes it asynchronously).
inline bool waitUntilNoAlertWindow (int timeoutMs = 3000)
{
    return dispatchUntil ([] { return openAlertWindow() == nullptr; }, timeoutMs);
}

// The window's buttons, left to right, as "first | second".
inline juce::String alertButtons (juce::AlertWindow& window)
{
    juce::StringArray texts;
    for (auto* child : window.getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child))
            texts.add (button->getButtonText());
    return texts.joinIntoString (" | ");
}

// Escape when `buttonText` is empty, otherwise a left click in the middle of that button.
// The framework asks the display where the pointer is, so the pointer is moved there
// first: a test that clicks must not run beside another one on the same display.
// False when the window has no such button or is not on the display.
inline bool answerAlert (juce::AlertWindow& window, const juce::String& buttonText)
{
    auto* peer = window.getPeer();
    if (peer == nullptr)
        return false;

    if (buttonText.isEmpty())
        return peer->handleKeyPress (juce::KeyPress (juce::KeyPress::escapeKey));

    juce::TextButton* target = nullptr;
    for (auto* child : window.getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child);
            button != nullptr && button->getButtonText() == buttonText)
            target = button;
    if (target == nullptr)
        return false;

    juce::Desktop::setMousePosition (target->getScreenBounds().getCentre());
    const auto at = window.getLocalPoint (target, target->getLocalBounds().getCentre()).toFloat();
    const auto mouse = juce::MouseInputSource::InputSourceType::mouse;
    const auto pressure = juce::MouseInputSource::defaultPressure;
    const auto orientation = juce::MouseInputSource::defaultOrientation;
    const auto time = juce::Time::currentTimeMillis();
    peer->handleMouseEvent (mouse, at, {}, pressure, orientation, time);
    peer->handleMouseEvent (mouse, at, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier), pressure,
                            orientation, time + 1);
    peer->handleMouseEvent (mouse, at, {}, pressure, orientation, time + 80);
    return true;
}

// Escape on every alert still open, so that none outlives the case that raised it.
inline void closeAllAlerts()
{
    for (auto* window : openAlertWindows())
        answerAlert (*window, {});
    waitUntilNoAlertWindow();
}

// Success when the alert's centre is over `editorOnScreen`, the place on the screen of
// the editor it speaks for.
inline testing::AssertionResult opensOver (const juce::Rectangle<int>& alertOnScreen,
                                           const juce::Rectangle<int>& editorOnScreen)
{
    if (editorOnScreen.contains (alertOnScreen.getCentre()))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "alert at " << alertOnScreen.toString() << ", its editor at "
                                       << editorOnScreen.toString();
}
} // namespace zqk::test

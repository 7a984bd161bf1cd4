// The framework's own alert windows on a real display (run under Xvfb: `xvfb-run -a`),
// found on the desktop and answered the way a user answers them: a click on one of
// their buttons, or Escape.
#pragma once

#include "TolerantXErrors.h"

#include <juce_gui_basics/juce_gui_basics.h>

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

// True once no alert window is open any more (the framework closes it asynchronously).
inline bool waitUntilNoAlertWindow (int timeoutMs = 3000)
{
    for (int waited = 0; openAlertWindow() != nullptr && waited < timeoutMs; waited += 20)
        dispatchFor (20);
    return openAlertWindow() == nullptr;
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
} // namespace zqk::test

// Alerts an editor raises about a wrong set-up, behind a small seam.
//
// How an editor uses it:
//   - hold a `ZQKAlertPresenter* alertPresenter = &ZQKAlertPresenter::framework();` member;
//   - fill a ZQKAlert (icon, title, message, buttons, associated component, and an
//     onResult that holds a juce::Component::SafePointer to the editor) and call
//     `alertPresenter->show (std::move (alert))`;
//   - in production the framework presenter opens the framework's asynchronous alert
//     window; tests point `alertPresenter` at a ZQKAlertRecorder, read what would have
//     been shown and press one of its buttons, with the result code the framework's
//     window would report.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

struct ZQKAlert
{
    juce::MessageBoxIconType icon = juce::MessageBoxIconType::WarningIcon;
    juce::String title;
    juce::String message;

    // Empty: the framework's message box with its single default "OK" button.
    juce::StringArray buttons;

    juce::Component* associatedComponent = nullptr;

    // Called with the framework's result code (see resultForButton); may be empty.
    std::function<void (int result)> onResult;

    // The buttons a user sees.
    juce::StringArray shownButtons() const;

    // The framework's alert windows report 0 for the last button (which Escape also
    // presses) and index + 1 for every other one; a single button reports 0.
    static int resultForButton (int buttonIndex, int numButtons) noexcept;
};

class ZQKAlertPresenter
{
public:
    virtual ~ZQKAlertPresenter() = default;

    // Message thread only. Returns at once; the answer arrives through onResult.
    virtual void show (ZQKAlert alert) = 0;

    // Opens the framework's asynchronous alert windows.
    static ZQKAlertPresenter& framework();
};

// Keeps every alert instead of showing it, so tests can read and answer them.
class ZQKAlertRecorder : public ZQKAlertPresenter
{
public:
    void show (ZQKAlert alert) override { alerts.push_back (std::move (alert)); }

    int count() const noexcept { return (int)alerts.size(); }
    const ZQKAlert& last() const { return alerts.back(); }

    // Presses the button with this text on alert `index` (-1: the last one), as a
    // user would; false when there is no such alert or button.
    bool press (const juce::String& buttonText, int index = -1);

    // Escape: the framework reports 0.
    bool dismiss (int index = -1);

    void clear() { alerts.clear(); }

    std::vector<ZQKAlert> alerts;
};

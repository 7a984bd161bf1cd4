// Alerts an editor raises about a wrong set-up, behind a small seam.
//
// How an editor uses it:
//   - hold a `ZQKAlertPresenter* alertPresenter = &ZQKAlertPresenter::framework();` member;
//   - fill a ZQKAlert (icon, title, message, buttons, associated component, and an
//     onResult that holds a juce::Component::SafePointer to the editor) and call
//     `alertPresenter->show (std::move (alert))`; keep the id it returns and hand it
//     to `close` when what the alert reports has gone;
//   - call `alertPresenter->closeAllOver (*this)` from the editor's destructor: an
//     alert left open without its editor could no longer do what its buttons offer;
//   - in production the framework presenter opens the framework's asynchronous alert
//     window; tests point `alertPresenter` at a ZQKAlertRecorder, read what would have
//     been shown and press one of its buttons, with the result code the framework's
//     window would report.
//
// Several editors of one plug-in in one host process share the framework's modal
// state, so the windows are the kit's own (see createAlertWindow): each opens centred
// over its editor where that editor really is on the screen, and each can be answered
// while others are open. An open alert keeps input from its own editor only.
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

    // Message thread only. Returns at once with the alert's id (never 0); the answer
    // arrives through onResult.
    virtual int show (ZQKAlert alert) = 0;

    // Closes the alert as Escape would (onResult gets 0) if it is still open;
    // otherwise nothing. Message thread only.
    virtual void close (int alertId) = 0;

    // Closes, as `close` does, every alert still open whose associated component is this
    // one. Message thread only.
    virtual void closeAllOver (const juce::Component& associatedComponent) = 0;

    // Opens the framework's asynchronous alert windows.
    static ZQKAlertPresenter& framework();
};

// What the editors' look-and-feel builds for the framework's alert boxes: the
// framework's alert window with its buttons and keys, placed centred over the
// associated component on the screen, and answerable while other alerts are open.
juce::AlertWindow* createZQKAlertWindow (const juce::String& title, const juce::String& message,
                                         const juce::String& button1, const juce::String& button2,
                                         const juce::String& button3, juce::MessageBoxIconType iconType, int numButtons,
                                         juce::Component* associatedComponent);

// Keeps every alert instead of showing it, so tests can read and answer them.
class ZQKAlertRecorder : public ZQKAlertPresenter
{
public:
    int show (ZQKAlert alert) override
    {
        alerts.push_back (std::move (alert));
        closed.push_back (false);
        return count();
    }

    // Marks the alert closed and reports 0, as the framework's window would.
    void close (int alertId) override;
    void closeAllOver (const juce::Component& associatedComponent) override;

    int count() const noexcept { return (int)alerts.size(); }
    const ZQKAlert& last() const { return alerts.back(); }

    // Alerts not closed by `close` (answering one does not close it here).
    int openCount() const noexcept;
    bool isOpen (int index) const { return !closed[(size_t)index]; }

    // Presses the button with this text on alert `index` (-1: the last one), as a
    // user would; false when there is no such alert or button.
    bool press (const juce::String& buttonText, int index = -1);

    // Escape: the framework reports 0.
    bool dismiss (int index = -1);

    void clear()
    {
        alerts.clear();
        closed.clear();
    }

    std::vector<ZQKAlert> alerts;
    std::vector<bool> closed;
};

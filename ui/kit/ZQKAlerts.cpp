/*
 * Shows and tracks alerts in two ways. FrameworkAlertPresenter, reached through framework(), opens
 * the framework's asynchronous alert windows and gives each show an id. It keeps the windows it
 * could identify, so close and closeAllOver can end them. createZQKAlertWindow builds
 * KitAlertWindow instances that register in one list for the whole process, so each alert over an
 * editor takes input and stays centred on that editor while other alerts are open.
 * ZQKAlertRecorder keeps the alerts shown to it and lets a caller press their buttons, dismiss
 * them, or close them by id.
 */
#include "ui/kit/ZQKAlerts.h"

#include "ui/kit/ZQKScreenBounds.h"

#include <algorithm>

juce::StringArray ZQKAlert::shownButtons() const
{
    // An alert given no buttons shows a single OK.
    return buttons.isEmpty() ? juce::StringArray{"OK"} : buttons;
}

int ZQKAlert::resultForButton (int buttonIndex, int numButtons) noexcept
{
    // The last button reports 0 and each other reports its index plus one. With three buttons: 0
    // gives 1, 1 gives 2, 2 gives 0; a lone button gives 0.
    return buttonIndex >= numButtons - 1 ? 0 : buttonIndex + 1;
}

namespace
{
class KitAlertWindow;

// Every kit alert window now open in this process (message thread only).
std::vector<KitAlertWindow*>& openKitAlerts()
{
    // There is no lock, so this list must only be touched on the message thread.
    static std::vector<KitAlertWindow*> windows;
    return windows;
}

bool isWithin (const juce::Component* target, const juce::Component* area)
{
    // A null target or area never matches.
    return area != nullptr && target != nullptr && (area == target || area->isParentOf (target));
}

// The framework's alert window, aware of the other alerts of the process. The
// framework lets only the newest modal window take input; with one editor per
// plug-in instance, that would leave every older alert dead to clicks and keys.
class KitAlertWindow final : public juce::AlertWindow
{
public:
    KitAlertWindow (const juce::String& title, const juce::String& message, juce::MessageBoxIconType icon,
                    juce::Component* associated)
        : juce::AlertWindow (title, message, icon, associated), owner (associated)
    {
        // Registering in the constructor and removing in the destructor keeps the list equal to
        // the live kit windows.
        openKitAlerts().push_back (this);
    }

    ~KitAlertWindow() override
    {
        auto& windows = openKitAlerts();
        windows.erase (std::remove (windows.begin(), windows.end(), this), windows.end());
    }

    // Asked of the newest modal window for every input it would block: every alert
    // takes input, an editor with an alert open takes none, anything else is free.
    bool canModalEventBeSentToComponent (const juce::Component* target) override
    {
        const auto& windows = openKitAlerts();

        // Input aimed inside any open kit alert is always let through, not only input for the
        // newest one.
        if (std::any_of (windows.begin(), windows.end(), [target] (auto* w) { return isWithin (target, w); }))
            return true;

        // Otherwise input is blocked only inside an editor that owns an open alert. An owner that
        // has gone reads as null and blocks nothing.
        return std::none_of (windows.begin(), windows.end(),
                             [target] (auto* w) { return isWithin (target, w->owner.getComponent()); });
    }

    // A click on an editor whose alert is open brings that alert forward, not the newest one.
    void inputAttemptWhenModal() override
    {
        const auto* under = juce::Desktop::getInstance().getMainMouseSource().getComponentUnderMouse();

        for (auto* window : openKitAlerts())
        {
            // The first registered alert whose owner contains the clicked component is raised, and
            // the alert sound plays.
            if (isWithin (under, window->owner.getComponent()))
            {
                window->toFront (true);
                getLookAndFeel().playAlertSound();
                return;
            }
        }

        // A click anywhere else gets the framework's usual response.
        juce::AlertWindow::inputAttemptWhenModal();
    }

    // Centred over the owner where it really is, kept on its monitor as the framework keeps it.
    void placeOverOwner()
    {
        auto* editor = owner.getComponent();
        const auto area = editor != nullptr ? zqk::screenBoundsOnDisplay (*editor) : std::nullopt;

        // With no owner, or no visible area for it, the framework's own position stands.
        if (!area.has_value() || area->isEmpty())
            return;

        const auto scale = getDesktopScaleFactor();
        // The owner's area is divided by this window's desktop scale: a centre of (1000, 600) at
        // scale 2 becomes (500, 300). The display's user area is converted the same way and shrunk
        // by a 12 px margin.
        const auto centre = (area->getCentre().toFloat() / scale).roundToInt();
        const auto& displays = juce::Desktop::getInstance().getDisplays();
        const auto* display = displays.getDisplayForPoint (area->getCentre());
        auto bounds = getBounds().withCentre (centre);

        if (display != nullptr)
            bounds = bounds.constrainedWithin ((display->userArea.toFloat() / scale).toNearestInt().reduced (12, 12));

        setBounds (bounds);
    }

private:
    juce::Component::SafePointer<juce::Component> owner;
};

class FrameworkAlertPresenter final : public ZQKAlertPresenter
{
public:
    int show (ZQKAlert alert) override
    {
        // Ids start at 1 and are never reused, so 0 can mean "no alert".
        const int id = ++lastId;
        // Comparing the modal component before and after tells whether this call opened a window.
        auto* const before = juce::Component::getCurrentlyModalComponent();
        // No result callback means no modal callback object.
        auto* callback = alert.onResult ? juce::ModalCallbackFunction::create (std::move (alert.onResult)) : nullptr;

        if (alert.buttons.isEmpty())
        {
            juce::AlertWindow::showMessageBoxAsync (alert.icon, alert.title, alert.message, {},
                                                    alert.associatedComponent, callback);
        }
        else
        {
            auto options = juce::MessageBoxOptions()
                               .withIconType (alert.icon)
                               .withTitle (alert.title)
                               .withMessage (alert.message)
                               .withAssociatedComponent (alert.associatedComponent);

            for (const auto& text : alert.buttons)
                options = options.withButton (text);

            juce::AlertWindow::showAsync (options, callback);
        }

        // The framework opens the window synchronously and makes it the newest modal one.
        auto* const shown = juce::Component::getCurrentlyModalComponent();

        // When nothing new became modal, the id is still returned, but close cannot reach that
        // window.
        if (shown != before)
            if (auto* window = dynamic_cast<juce::AlertWindow*> (shown))
                windows.push_back ({id, window, alert.associatedComponent});

        // Entries whose SafePointer went null, because the window closed, are dropped here.
        forgetClosed();
        return id;
    }

    void close (int alertId) override
    {
        // Ending with 0 hands the callback 0, the same result as Escape. Windows that are no
        // longer modal are skipped.
        for (auto& entry : windows)
            if (entry.id == alertId && entry.window != nullptr && entry.window->isCurrentlyModal (false))
                entry.window->exitModalState (0);

        forgetClosed();
    }

    void closeAllOver (const juce::Component& associatedComponent) override
    {
        // The ids are gathered first because close calls forgetClosed, which erases from windows
        // and would break an iteration over it.
        std::vector<int> ids;
        for (const auto& entry : windows)
            if (entry.associated == &associatedComponent)
                ids.push_back (entry.id);

        for (const auto id : ids)
            close (id);
    }

private:
    struct Entry
    {
        int id;
        juce::Component::SafePointer<juce::AlertWindow> window;
        const juce::Component* associated; // compared only, never followed
    };

    void forgetClosed()
    {
        windows.erase (
            std::remove_if (windows.begin(), windows.end(), [] (const Entry& e) { return e.window == nullptr; }),
            windows.end());
    }

    std::vector<Entry> windows;
    int lastId = 0;
};
} // namespace

ZQKAlertPresenter& ZQKAlertPresenter::framework()
{
    // One presenter for the whole process, so ids are unique across every editor that uses it.
    static FrameworkAlertPresenter presenter;
    return presenter;
}

juce::AlertWindow* createZQKAlertWindow (const juce::String& title, const juce::String& message,
                                         const juce::String& button1, const juce::String& button2,
                                         const juce::String& button3, juce::MessageBoxIconType iconType, int numButtons,
                                         juce::Component* associatedComponent)
{
    auto* window = new KitAlertWindow (title, message, iconType, associatedComponent);
    const juce::KeyPress escape (juce::KeyPress::escapeKey);
    const juce::KeyPress enter (juce::KeyPress::returnKey);

    // The framework's keys: a single button takes Escape and Return; otherwise the
    // first takes Return, the last Escape, and each its first letter where that differs.
    const auto letterOf = [] (const juce::String& text)
    { return juce::KeyPress ((int)juce::CharacterFunctions::toLowerCase (text[0]), 0, 0); };

    if (numButtons == 1)
    {
        window->addButton (button1, 0, escape, enter);
    }
    else
    {
        const auto first = letterOf (button1);
        auto second = letterOf (button2);
        // When two buttons share a first letter, e.g. "Save" and "Skip", only the first keeps it.
        if (second == first)
            second = {};

        if (numButtons == 2)
        {
            // Two buttons: the first reports 1 and takes Return, the second reports 0 and takes
            // Escape, matching resultForButton.
            window->addButton (button1, 1, enter, first);
            window->addButton (button2, 0, escape, second);
        }
        else
        {
            // Three buttons report 1, 2 and 0; only the third takes Escape, and none takes Return.
            window->addButton (button1, 1, first);
            window->addButton (button2, 2, second);
            window->addButton (button3, 0, escape);
        }
    }

    // The framework's version-4 look: a wider margin round the text and buttons.
    window->setBounds (window->getBounds().withSizeKeepingCentre (window->getWidth() + 50, window->getHeight() + 50));
    for (auto* child : window->getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child))
            button->setBounds (button->getBounds() + juce::Point<int> (25, 40));

    // Placement comes last, so centring uses the final, enlarged size.
    window->placeOverOwner();
    return window;
}

void ZQKAlertRecorder::close (int alertId)
{
    // Ids are 1-based. An id of 0 or below wraps to a huge index, fails the range check and does
    // nothing.
    const auto index = (size_t)(alertId - 1);

    if (index >= alerts.size() || closed[index])
        return;

    // The alert is marked closed before the callback runs, so a callback that closes it again does
    // nothing.
    closed[index] = true;

    if (alerts[index].onResult)
        alerts[index].onResult (0);
}

void ZQKAlertRecorder::closeAllOver (const juce::Component& associatedComponent)
{
    for (size_t index = 0; index < alerts.size(); ++index)
        if (alerts[index].associatedComponent == &associatedComponent)
            close ((int)index + 1);
}

int ZQKAlertRecorder::openCount() const noexcept
{
    return (int)std::count (closed.begin(), closed.end(), false);
}

bool ZQKAlertRecorder::press (const juce::String& buttonText, int index)
{
    // A negative index means the most recently recorded alert.
    if (index < 0)
        index = count() - 1;

    if (index < 0 || index >= count())
        return false;

    const auto& alert = alerts[(size_t)index];
    const auto shown = alert.shownButtons();
    // The text must match a shown button exactly; an unknown text returns false and calls nothing.
    const auto buttonIndex = shown.indexOf (buttonText);

    if (buttonIndex < 0)
        return false;

    // A press reports the same result a click would. It does not mark the alert closed, so
    // openCount is unchanged.
    if (alert.onResult)
        alert.onResult (ZQKAlert::resultForButton (buttonIndex, shown.size()));

    return true;
}

bool ZQKAlertRecorder::dismiss (int index)
{
    if (index < 0)
        index = count() - 1;

    if (index < 0 || index >= count())
        return false;

    // Dismissing reports 0, as Escape would.
    if (alerts[(size_t)index].onResult)
        alerts[(size_t)index].onResult (0);

    return true;
}

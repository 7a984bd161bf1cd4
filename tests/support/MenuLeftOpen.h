// A settings menu that a test keeps open: its answer is held instead of shown, and given later,
// as a user picks from a menu left open while the host goes on.
#pragma once

#include "ui/kit/ZQKSettingsMenu.h"

#include <functional>

namespace zqk::test
{
class MenuLeftOpen
{
public:
    MenuLeftOpen()
        : previous (setSettingsMenuPresenter (
              [this] (const juce::PopupMenu&, const juce::PopupMenu::Options&, std::function<void (int)> onResult)
              { pending = std::move (onResult); }))
    {
    }

    ~MenuLeftOpen() { setSettingsMenuPresenter (previous); }

    MenuLeftOpen (const MenuLeftOpen&) = delete;
    MenuLeftOpen& operator= (const MenuLeftOpen&) = delete;

    // 0 leaves the menu unanswered.
    void choose (int id)
    {
        if (id != 0 && pending)
            pending (id);
    }

    // What may still reach an editor whose processor a host destroyed first.
    struct Row
    {
        const char* name;
        int menuChoice; // 0: the menu is left unanswered
    };
    static constexpr Row afterTheProcessorWent[] = {
        {"no menu choice", 0},
        {"60 Hz chosen afterwards", SettingsMenuId::refresh60},
        {"75 % chosen afterwards", SettingsMenuId::uiSize75},
    };

private:
    SettingsMenuPresenter previous;
    std::function<void (int)> pending;
};
} // namespace zqk::test

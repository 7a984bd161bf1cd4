/*
 * Builds the settings menu from a data model and carries out whichever item is picked, matching
 * ids against the size and rate tables. showSettingsMenu hands the built menu to a replaceable
 * presenter, or to showMenuAsync when none is set. The result callback rebuilds a
 * SettingsMenuOwner only while the editor component still exists. Each apply function updates
 * UiSettings, acts on the editor or its timer, then saves that one setting under the owner's key
 * prefix.
 */
#include "ui/kit/ZQKSettingsMenu.h"

#include "ui/kit/prefs/ZQKUpdateCheck.h"
#include "ui/kit/ZQKLinkLauncher.h"

#include <cmath>
#include <utility>

namespace
{
struct SizeChoice
{
    int id;
    float scale;
    const char* text;
};

// In menu order.
constexpr SizeChoice sizeChoices[] = {
    {SettingsMenuId::uiSize30, 0.3f, "30%"},   {SettingsMenuId::uiSize50, 0.5f, "50%"},
    {SettingsMenuId::uiSize60, 0.6f, "60%"},   {SettingsMenuId::uiSize75, 0.75f, "75%"},
    {SettingsMenuId::uiSize100, 1.0f, "100%"},
};

struct RateChoice
{
    int id;
    int hz;
    const char* text;
};

constexpr RateChoice rateChoices[] = {
    {SettingsMenuId::refresh15, 15, "15 Hz"},
    {SettingsMenuId::refresh30, 30, "30 Hz"},
    {SettingsMenuId::refresh60, 60, "60 Hz"},
};

// Function-local static shared by every editor. It starts empty, which means the default
// showMenuAsync path.
SettingsMenuPresenter& currentPresenter()
{
    static SettingsMenuPresenter presenter;
    return presenter;
}

void addItem (juce::PopupMenu& menu, const SettingsMenuItem& item)
{
    menu.addItem (item.id, item.text, item.enabled, item.ticked);
}
} // namespace

// Sizes are ticked within 0.01 of the stored scale, rates only on an exact match; all items are
// enabled.
SettingsMenuModel makeSettingsMenuModel (const UiSettings& settings)
{
    SettingsMenuModel model;

    // A stored scale that is none of the five (e.g. 0.55) ticks no size.
    for (const auto& choice : sizeChoices)
        model.uiSize.push_back ({choice.id, choice.text, true, std::abs (settings.uiScale - choice.scale) < 0.01f});

    for (const auto& choice : rateChoices)
        model.refreshRate.push_back ({choice.id, choice.text, true, settings.refreshHz == choice.hz});

    model.checkForUpdates = {SettingsMenuId::checkForUpdates, "Check for updates", true, settings.checkForUpdates};
    model.emailSupport = {SettingsMenuId::emailSupport, "Email " + supportEmailAddress(), true, false};
    return model;
}

juce::PopupMenu makeSettingsMenu (const UiSettings& settings)
{
    const auto model = makeSettingsMenuModel (settings);

    juce::PopupMenu sizeMenu, rateMenu, menu;
    for (const auto& item : model.uiSize)
        addItem (sizeMenu, item);
    for (const auto& item : model.refreshRate)
        addItem (rateMenu, item);

    menu.addSubMenu ("UI size", sizeMenu, true);
    menu.addSubMenu ("Refresh rate", rateMenu, true);
    addItem (menu, model.checkForUpdates);
    menu.addSeparator();
    addItem (menu, model.emailSupport);
    return menu;
}

float uiScaleForMenuId (int id)
{
    for (const auto& choice : sizeChoices)
        if (choice.id == id)
            return choice.scale;
    return 0.0f;
}

// With the design size 1680 x 1510 at 0.6 this gives 1008 x 906; at 0.3, 504 x 453.
juce::Point<int> scaledEditorSize (juce::Point<int> designSize, float scale)
{
    return {juce::roundToInt ((float)designSize.x * scale), juce::roundToInt ((float)designSize.y * scale)};
}

// Settings are written before setSize, so anything the resize triggers already sees the new scale.
void applyUiScale (const SettingsMenuOwner& owner, float scale)
{
    owner.settings.uiScale = scale;
    const auto size = scaledEditorSize (owner.designSize, scale);
    owner.editor.setSize (size.x, size.y);
    saveUiScale (owner.keyPrefix, scale);
}

// The timer is restarted rather than only re-rated, and only when it is running.
void applyRefreshHz (const SettingsMenuOwner& owner, int hz)
{
    owner.settings.refreshHz = hz;
    // A stopped timer stays stopped: its editor no longer reads a processor that is gone.
    if (owner.timer.isTimerRunning())
    {
        owner.timer.stopTimer();
        owner.timer.startTimerHz (hz);
    }
    saveRefreshHz (owner.keyPrefix, hz);
}

// Size ids are checked first, then rates, then the two main items. Any other id, including 0 from
// a dismissed menu, changes nothing.
void handleSettingsMenuResult (const SettingsMenuOwner& owner, int id)
{
    if (const auto scale = uiScaleForMenuId (id); scale > 0.0f)
    {
        applyUiScale (owner, scale);
        return;
    }

    for (const auto& choice : rateChoices)
    {
        if (choice.id == id)
        {
            applyRefreshHz (owner, choice.hz);
            return;
        }
    }

    if (id == SettingsMenuId::checkForUpdates)
    {
        // Toggles the current setting rather than reading the item's tick, then saves only that
        // choice.
        owner.settings.checkForUpdates = !owner.settings.checkForUpdates;
        saveUpdateCheckChoice (owner.keyPrefix, owner.settings.checkForUpdates);
    }
    else if (id == SettingsMenuId::emailSupport)
    {
        openLink ("mailto:" + supportEmailAddress());
    }
}

void showSettingsMenu (const SettingsMenuOwner& owner, juce::Component& settingsButton)
{
    // The editor may be closed while the menu is open and a result may still
    // arrive: the callback only touches the editor (and its members that the
    // owner refers to) while the editor still exists.
    juce::Component::SafePointer<juce::Component> editor (&owner.editor);
    // Plain pointers are only dereferenced after the SafePointer check, which relies on the timer
    // and settings being members of the editor.
    auto* timer = &owner.timer;
    auto* settings = &owner.settings;
    // The prefix and design size are copied into the lambda, as the owner passed in is gone by the
    // time a result arrives.
    auto onResult = [editor, timer, settings, prefix = owner.keyPrefix, designSize = owner.designSize] (int id)
    {
        if (auto* alive = editor.getComponent())
            handleSettingsMenuResult ({*alive, *timer, *settings, prefix, designSize}, id);
    };

    auto menu = makeSettingsMenu (owner.settings);
    const auto options = juce::PopupMenu::Options().withTargetComponent (&settingsButton);

    if (auto& presenter = currentPresenter())
        presenter (menu, options, std::move (onResult));
    else
        menu.showMenuAsync (options, std::move (onResult));
}

SettingsMenuPresenter setSettingsMenuPresenter (SettingsMenuPresenter presenter)
{
    // Swaps in the new presenter and hands back the old one, so a test can restore it afterwards.
    return std::exchange (currentPresenter(), std::move (presenter));
}

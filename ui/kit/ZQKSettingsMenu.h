#pragma once

// The settings pop-up both editors open from their settings button: UI size,
// refresh rate, the update-check switch and a support e-mail link.
//
// How an editor uses it (uiSettings and the timer must be members of the editor,
// so they live exactly as long as the editor component):
//
//   SettingsMenuOwner settingsMenuOwner() { return { *this, *this, uiSettings, "sum", { 1680, 1510 } }; }
//   settingsButton.onClick = [this] { showSettingsMenu (settingsMenuOwner(), settingsButton); };
//   void setUiScale (float scale)  { applyUiScale (settingsMenuOwner(), scale); }
//   void setRefreshHz (int hz)     { applyRefreshHz (settingsMenuOwner(), hz); }
//
// The menu's result arrives later; it is ignored when the editor is gone by then.

#include "ui/kit/prefs/ZQKPreferences.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

// Menu item ids, shared by both editors (not in menu order: 60 % is 304).
namespace SettingsMenuId
{
constexpr int uiSize30 = 300;
constexpr int uiSize50 = 301;
constexpr int uiSize60 = 304;
constexpr int uiSize75 = 302;
constexpr int uiSize100 = 303;
constexpr int refresh15 = 101;
constexpr int refresh30 = 102;
constexpr int refresh60 = 103;
constexpr int checkForUpdates = 201;
constexpr int emailSupport = 202;
} // namespace SettingsMenuId

// What the menu acts on: the editor (resized), its display timer (restarted),
// its UiSettings (read for ticks, written by the handler), its preference key
// prefix ("sum" or "duva") and its design size at 100 %.
struct SettingsMenuOwner
{
    juce::Component& editor;
    juce::Timer& timer;
    UiSettings& settings;
    juce::String keyPrefix;
    juce::Point<int> designSize;
};

struct SettingsMenuItem
{
    int id = 0;
    juce::String text;
    bool enabled = true;
    bool ticked = false;
};

// The menu as data, in menu order: the two sub-menus, then the two main items
// (a separator stands between them in the shown menu).
struct SettingsMenuModel
{
    std::vector<SettingsMenuItem> uiSize;
    std::vector<SettingsMenuItem> refreshRate;
    SettingsMenuItem checkForUpdates;
    SettingsMenuItem emailSupport;
};

SettingsMenuModel makeSettingsMenuModel (const UiSettings& settings);
juce::PopupMenu makeSettingsMenu (const UiSettings& settings);

// The scale a UI-size id stands for, or 0 for any other id.
float uiScaleForMenuId (int id);
// Design size times the scale, each product in single precision rounded to the nearest integer.
juce::Point<int> scaledEditorSize (juce::Point<int> designSize, float scale);

// Shows the menu at the settings button; the choice goes to handleSettingsMenuResult.
void showSettingsMenu (const SettingsMenuOwner& owner, juce::Component& settingsButton);

// The effect of a chosen id (0 for a dismissed menu, which does nothing).
void handleSettingsMenuResult (const SettingsMenuOwner& owner, int id);

// Stores the scale, resizes the editor and saves the scale alone: the editor's other
// settings may be older than what another host saved since.
void applyUiScale (const SettingsMenuOwner& owner, float scale);
// Stores the rate, restarts the timer at it (unless it was stopped) and saves the rate alone.
void applyRefreshHz (const SettingsMenuOwner& owner, int hz);

// The step that puts the menu on screen and later calls back with the chosen id.
// Tests replace it; nullptr restores the default (showMenuAsync). Returns the previous one.
using SettingsMenuPresenter =
    std::function<void (const juce::PopupMenu&, const juce::PopupMenu::Options&, std::function<void (int)>)>;
SettingsMenuPresenter setSettingsMenuPresenter (SettingsMenuPresenter presenter);

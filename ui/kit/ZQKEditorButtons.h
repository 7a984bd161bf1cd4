// The settings (gear) button and the "Update Available" button both editors carry.
//
// How an editor uses it, in its constructor:
//   setUpSettingsButton (settingsButton, [this] { showSettingsMenu(); });
//   addAndMakeVisible (settingsButton);
//   setUpUpdateButton (updateButton, [] { openLink (getDownloadUrl()); });  // ZQKLinkLauncher.h
//   addChildComponent (updateButton);   // shown while a newer version is known
// Neither button gets a look-and-feel of its own: they take the editor's.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// Text U+2699 (gear), the ink colour at half alpha behind the palette's text colour.
void setUpSettingsButton (juce::TextButton& button, std::function<void()> onClick);

// Amber with ink text and the downloads tooltip.
void setUpUpdateButton (juce::TextButton& button, std::function<void()> onClick);

inline constexpr const char* updateButtonTooltip =
    "A new version of ZQK is available. Click to go to the downloads page.";

// The settings (gear) button and the "Update Available" button both editors carry.
//
// How an editor uses it, in its constructor:
//   setUpSettingsButton (settingsButton, [this] { showSettingsMenu(); });
//   addAndMakeVisible (settingsButton);
//   setUpUpdateButton (updateButton, [] { openLink (getDownloadUrl()); });  // ZQKLinkLauncher.h
//   addChildComponent (updateButton);   // shown while a newer version is known
// Neither button gets a look-and-feel of its own: they take the editor's.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// Text U+2699 (gear), the ink colour at half alpha behind the palette's text colour.
void setUpSettingsButton (juce::TextButton& button, std::function<void()> onClick);

// Amber with ink text and the downloads tooltip.
void setUpUpdateButton (juce::TextButton& button, std::function<void()> onClick);

inline constexpr const char* updateButtonTooltip =
    "A new version of ZQK is available. Click to go to the downloads page.";

// Binds a toggle button to a bool parameter. A click writes the parameter as one
// gesture and then reaches the button's onClick, as the user's own action does. A
// change the host makes (automation, a loaded state) only sets the toggle and
// repaints it: nobody clicked, so onClick does not run.
class ZQKToggleAttachment : private juce::Button::Listener
{
public:
    ZQKToggleAttachment (juce::RangedAudioParameter& parameter, juce::Button& button,
                         juce::UndoManager* undoManager = nullptr);
    ~ZQKToggleAttachment() override;

private:
    void buttonClicked (juce::Button*) override;

    juce::Button& button;
    juce::ParameterAttachment attachment;

    JUCE_DECLARE_NON_COPYABLE (ZQKToggleAttachment)
};

/*
 * Sets up the editors' settings and update buttons, and binds a toggle to a parameter through
 * juce::ParameterAttachment. Parameter changes set the toggle without notification, while a click
 * writes the toggle state back as one complete gesture.
 */
#include "ui/kit/ZQKEditorButtons.h"

#include "ui/kit/ZQKPalette.h"

void setUpSettingsButton (juce::TextButton& button, std::function<void()> onClick)
{
    button.setButtonText (juce::String::charToString ((juce::juce_wchar)0x2699));
    button.setColour (juce::TextButton::buttonColourId, juce::Colour (0x80140a18));
    button.setColour (juce::TextButton::textColourOffId, ZQKPalette::text);
    button.onClick = std::move (onClick);
}

void setUpUpdateButton (juce::TextButton& button, std::function<void()> onClick)
{
    button.setButtonText ("Update Available");
    button.setColour (juce::TextButton::buttonColourId, ZQKPalette::accentAmber);
    button.setColour (juce::TextButton::textColourOffId, ZQKPalette::ink);
    button.setTooltip (updateButtonTooltip);
    button.onClick = std::move (onClick);
}

ZQKToggleAttachment::ZQKToggleAttachment (juce::RangedAudioParameter& parameter, juce::Button& b,
                                          juce::UndoManager* undoManager)
    : button (b),
      attachment (
          parameter, [this] (float value) { button.setToggleState (value >= 0.5f, juce::dontSendNotification); },
          undoManager)
{
    // The toggle starts from the parameter's current value before clicks are listened to.
    attachment.sendInitialUpdate();
    button.addListener (this);
}

ZQKToggleAttachment::~ZQKToggleAttachment()
{
    // The listener must be removed before this object goes, or the button would call a destroyed
    // listener.
    button.removeListener (this);
}

void ZQKToggleAttachment::buttonClicked (juce::Button*)
{
    // The toggle state becomes 1 or 0, and the attachment wraps the write in its own begin and end
    // of gesture.
    attachment.setValueAsCompleteGesture (button.getToggleState() ? 1.0f : 0.0f);
}

#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Light keycap toggles with a dark caption; a button that is on (or a momentary
// one while pressed) fills with the accent from its ovAccentColour property.
class OVButtonLookAndFeel : public juce::LookAndFeel_V4
{
public:
    static constexpr juce::uint32 defaultAccent = 0xffe85f93;
    static constexpr juce::uint32 faceOff = 0xffe3d6bd;
    static constexpr juce::uint32 inkColour = 0xff2a2118;

    OVButtonLookAndFeel() = default;

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool shouldDrawButtonAsHighlighted,
                         bool shouldDrawButtonAsDown) override;
};

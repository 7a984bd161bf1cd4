#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Thin value arc around a dark grainy cap, with a light pointer and a dot in the
// knob's accent (ovAccentColour); ovBipolar knobs fill their arc from the middle.
class OVKnobLookAndFeel : public juce::LookAndFeel_V4
{
public:
    static constexpr juce::uint32 defaultAccent = 0xffe8b54a;
    static constexpr juce::uint32 trackColour = 0xfff3ecd8;
    static constexpr juce::uint32 capHighlight = 0xff4a4233;
    static constexpr juce::uint32 capMiddle = 0xff2f291f;
    static constexpr juce::uint32 capOuter = 0xff1c1811;
    static constexpr juce::uint32 inkColour = 0xff2a2118;

    OVKnobLookAndFeel() = default;

    void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height, float sliderPos,
                           float rotaryStartAngle, float rotaryEndAngle, juce::Slider&) override;

private:
    // The grain resampled once to the display's pixel scale, as a scaled context
    // would resample it on every cap, so a HiDPI display tiles it as a copy.
    const juce::Image& grainAtScale (float deviceScale);

    juce::Image scaledGrain;
    float scaledGrainScale = 0.0f;
};

// Rotary style, -150..+150 degree sweep, no text box, 180 px drag for the full range.
void setupKnob (juce::Slider& slider);

// The 96 x 96 grain the caps are textured with; the fixed seed makes it identical
// in every process and in both plug-ins.
juce::Image makeGrainTexture();

/*
 * Paints the kit's text buttons and rotary knobs, and passes alert-window creation to the kit's
 * own alert function. Buttons are inset 2 px and cast a dark offset shadow only while off.
 * drawButtonText takes its font from getTextButtonFont, so the text size follows the button
 * height. Knobs are built in layers, each drawn over the last: body, a cap coloured by the
 * slider's "zqkCap" property, a dashed ring, then the pointer.
 */
#include "ui/kit/ZQKLookAndFeel.h"

#include "ui/kit/ZQKAlerts.h"
#include "ui/kit/ZQKPalette.h"

namespace
{
struct CapColours
{
    juce::Colour upper, lower;
};

// Style 0 is gold, 1 is pink, and every other value is teal, including out-of-range ones. A slider
// without the property reads as 0.
CapColours capColoursForStyle (int style)
{
    if (style == 0)
        return {ZQKPalette::capGoldLight, ZQKPalette::capGoldDark};

    if (style == 1)
        return {ZQKPalette::capPinkLight, ZQKPalette::capPinkDark};

    return {ZQKPalette::capTealLight, ZQKPalette::capTealDark};
}

juce::Rectangle<float> circleAround (float cx, float cy, float radius)
{
    return {cx - radius, cy - radius, 2.0f * radius, 2.0f * radius};
}
} // namespace

void ZQKLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                           const juce::Colour& backgroundColour, bool, bool)
{
    const auto bounds = button.getLocalBounds().toFloat();
    // Inset 2 px on every side; the size is clamped at 0 so a tiny button gives an empty area
    // rather than a negative one.
    const juce::Rectangle<float> area (bounds.getX() + 2.0f, bounds.getY() + 2.0f,
                                       juce::jmax (bounds.getWidth() - 4.0f, 0.0f),
                                       juce::jmax (bounds.getHeight() - 4.0f, 0.0f));
    // Corner radius is 20% of the inset height, but at least 4.
    const auto corner = juce::jmax (0.2f * area.getHeight(), 4.0f);

    // A button that is on looks pressed in because it has no shadow.
    if (!button.getToggleState())
    {
        g.setColour (ZQKPalette::ink.withAlpha (0.5f));
        // The shadow is the face shifted 3 px right and down, drawn before the face so the face
        // covers all of it but one offset edge.
        g.fillRoundedRectangle (area.translated (3.0f, 3.0f), corner);
    }

    g.setColour (backgroundColour);
    g.fillRoundedRectangle (area, corner);

    g.setColour (ZQKPalette::ink);
    g.drawRoundedRectangle (area, corner, 2.5f);
}

juce::Font ZQKLookAndFeel::getTextButtonFont (juce::TextButton&, int buttonHeight)
{
    // 40% of the button height, kept within 10..30: a 40-px button gets 16, a 100-px one gets 30.
    return juce::Font (juce::jlimit (10.0f, 30.0f, 0.4f * (float)buttonHeight), juce::Font::bold);
}

void ZQKLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    const auto colourId =
        button.getToggleState() ? juce::TextButton::textColourOnId : juce::TextButton::textColourOffId;
    g.setColour (button.findColour (colourId, false));
    g.setFont (getTextButtonFont (button, button.getHeight()));
    g.drawText (button.getButtonText(), button.getLocalBounds(), juce::Justification::centred, false);
}

void ZQKLookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPos, float,
                                       float, juce::Slider& slider)
{
    // 1. Geometry.
    const auto cx = (float)x + 0.5f * (float)width;
    const auto cy = (float)y + 0.5f * (float)height;
    // The radius comes from the smaller side, so the knob stays round in a non-square area.
    const auto r = 0.5f * (float)juce::jmin (width, height);

    // 2. Body with its edge.
    g.setGradientFill (
        juce::ColourGradient (ZQKPalette::surfaceRaised, cx, cy - 0.25f * r, ZQKPalette::surface, cx, cy + r, true));
    g.fillEllipse (circleAround (cx, cy, r));

    g.setColour (juce::Colours::black.withAlpha (0.35f));
    // The dark rim is inset 1 px so its 1.5-px stroke stays inside the body.
    g.drawEllipse (cx - r + 1.0f, cy - r + 1.0f, 2.0f * r - 2.0f, 2.0f * r - 2.0f, 1.5f);

    // 3. Cap in the style the slider asks for.
    const auto caps = capColoursForStyle ((int)slider.getProperties().getWithDefault ("zqkCap", 0));
    // The cap is 76% of the body radius; its outline is at least 2 px.
    const auto rc = 0.76f * r;
    g.setGradientFill (juce::ColourGradient (caps.upper, cx, cy - 0.36f * rc, caps.lower, cx, cy + rc, true));
    g.fillEllipse (circleAround (cx, cy, rc));

    g.setColour (ZQKPalette::ink);
    g.drawEllipse (circleAround (cx, cy, rc), juce::jmax (0.07f * rc, 2.0f));

    // 4. Dashed ring.
    juce::Path ring, dashedRing;
    // The ring sits at 80% of the cap radius, dashed 4 px on and 4 px off.
    ring.addEllipse (circleAround (cx, cy, 0.8f * rc));
    const float dashes[] = {4.0f, 4.0f};
    juce::PathStrokeType (1.5f).createDashedStroke (dashedRing, ring, dashes, 2);
    g.setColour (ZQKPalette::ink.withAlpha (0.3f));
    g.fillPath (dashedRing);

    // 5. Pointer over a fixed 300 degree sweep, whatever angles the slider carries.
    const auto angle = (sliderPos * 300.0f - 150.0f) * 0.017453292f;
    g.setColour (ZQKPalette::ink);
    g.drawLine (cx, cy, cx + 0.72f * rc * std::sin (angle), cy - 0.72f * rc * std::cos (angle),
                juce::jmax (0.09f * rc, 3.0f));
}

juce::AlertWindow* ZQKLookAndFeel::createAlertWindow (const juce::String& title, const juce::String& message,
                                                      const juce::String& button1, const juce::String& button2,
                                                      const juce::String& button3, juce::MessageBoxIconType iconType,
                                                      int numButtons, juce::Component* associatedComponent)
{
    return createZQKAlertWindow (title, message, button1, button2, button3, iconType, numButtons, associatedComponent);
}

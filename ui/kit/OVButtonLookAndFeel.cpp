/*
 * Draws text buttons as raised keycaps: a translucent shadow offset down and right, a face that
 * takes the accent while on, a dark outline, and a bold monospaced caption. The caption's size
 * follows the button's height. drawButtonText gets its font from getTextButtonFont, so the sizing
 * rule lives in one place.
 */
#include "ui/kit/OVButtonLookAndFeel.h"

#include "ui/kit/ZQKPalette.h"

void OVButtonLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                                bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    // 1. A toggle shows its state; a momentary button shows the press.
    const auto on = button.getClickingTogglesState() ? button.getToggleState() : shouldDrawButtonAsDown;
    // The accent comes from the button's own property, with defaultAccent passed in as the
    // fallback.
    const auto accent = readAccentColour (button, juce::Colour (defaultAccent));

    // 2. Geometry.
    const auto bounds = button.getLocalBounds().toFloat();
    // A 2 px inset on every side leaves room for the 2 px shadow offset; a 100 x 30 button gets a
    // 96 x 26 area at (2, 2). The jmax calls stop a button under 4 px from getting a negative
    // size.
    const juce::Rectangle<float> area (bounds.getX() + 2.0f, bounds.getY() + 2.0f,
                                       juce::jmax (bounds.getWidth() - 4.0f, 0.0f),
                                       juce::jmax (bounds.getHeight() - 4.0f, 0.0f));
    // The corner is 0.22 of the height but never under 4 px: 26 px high gives 5.72.
    const auto corner = juce::jmax (0.22f * area.getHeight(), 4.0f);

    // 3. Shadow, face, outline.
    g.setColour (juce::Colour (inkColour).withAlpha (0.3f));
    // The shadow is painted first, so the face covers all of it except a 2 px sliver below and to
    // the right.
    g.fillRoundedRectangle (area.translated (2.0f, 2.0f), corner);

    // An on button ignores hover; only an off face brightens slightly under the mouse.
    const auto face =
        on ? accent
           : (shouldDrawButtonAsHighlighted ? juce::Colour (faceOff).brighter (0.06f) : juce::Colour (faceOff));
    g.setColour (face);
    g.fillRoundedRectangle (area, corner);

    g.setColour (juce::Colour (inkColour));
    // The outline is 0.045 of the height with a 2 px floor, so a 26 px area still gets 2 px.
    g.drawRoundedRectangle (area, corner, juce::jmax (0.045f * area.getHeight(), 2.0f));
}

juce::Font OVButtonLookAndFeel::getTextButtonFont (juce::TextButton&, int buttonHeight)
{
    // The size is 0.34 of the height, clamped to 9..16: 30 px gives 10.2, 20 px gives 9, and 60 px
    // gives 16.
    juce::Font font (juce::Font::getDefaultMonospacedFontName(),
                     juce::jlimit (9.0f, 16.0f, 0.34f * (float)buttonHeight), juce::Font::bold);
    font.setExtraKerningFactor (0.06f);
    return font;
}

void OVButtonLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    g.setColour (juce::Colour (inkColour));
    g.setFont (getTextButtonFont (button, button.getHeight()));
    // The caption is always ink, whatever the hover or press state. With ellipsis off, text that
    // does not fit is cut off.
    g.drawText (button.getButtonText(), button.getLocalBounds(), juce::Justification::centred, false);
}

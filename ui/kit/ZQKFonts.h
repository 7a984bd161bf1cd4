#pragma once

#include <juce_graphics/juce_graphics.h>

// Bold italic in the default sans-serif face. Some systems (DejaVu on Linux) name
// that face "Bold Oblique"; asking for "Bold Italic" there falls back to the
// upright regular face, so take the oblique one when it is the only slanted bold.
inline juce::Font makeBoldItalicFont (float height)
{
    juce::Font font (height, juce::Font::bold | juce::Font::italic);

    if (auto typeface = font.getTypefacePtr())
    {
        const auto styles = juce::Font::findAllTypefaceStyles (typeface->getName());

        if (!styles.contains ("Bold Italic", true) && styles.contains ("Bold Oblique", true))
            font.setTypefaceStyle ("Bold Oblique");
    }

    return font;
}

// The width `text` takes when laid out on one line in `font`, from the left of
// its first glyph to the right of its last.
inline float laidOutWidth (const juce::Font& font, const juce::String& text)
{
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText (font, text, 0.0f, 0.0f);
    return glyphs.getBoundingBox (0, -1, true).getWidth();
}

// `font`, narrowed just enough for `text` to take no more than `available`
// pixels: a label whose font rule has reached its smallest height keeps that
// height and is compressed sideways instead of being cut off at both ends. A
// text that fits keeps the font unchanged.
inline juce::Font fittedToWidth (const juce::Font& font, const juce::String& text, float available)
{
    const auto width = laidOutWidth (font, text);

    if (width <= available || width <= 0.0f || available <= 0.0f)
        return font;

    return font.withHorizontalScale (font.getHorizontalScale() * available / width);
}

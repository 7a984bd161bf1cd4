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

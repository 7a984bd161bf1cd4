// What a component's own paint writes, glyph by glyph: its characters, font and
// place, so a test can read a drawn text back, check where and how it was laid
// out, and measure the ink it covers.
//
//   const auto glyphs = zqk::test::recordDrawnGlyphs (editor);  // editor.paint only, no children
//   EXPECT_TRUE (zqk::test::drawnInside (glyphs, "GAIN REDUCTION", captionStrip));
//   EXPECT_TRUE (zqk::test::drawnAsText (glyphs, "Law", font, area, juce::Justification::centred));
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

namespace zqk::test
{
struct DrawnGlyph
{
    juce::juce_wchar character = 0; // 0 when the glyph is none of the characters the editors use
    int glyph = 0;
    juce::Font font;
    juce::Point<float> origin; // start of the glyph on the baseline, in the painting code's coordinates

    // The glyph outline's bounds, the area the renderer fills.
    juce::Rectangle<float> inkBounds() const
    {
        juce::Path outline;
        if (auto typeface = font.getTypefacePtr())
            typeface->getOutlineForGlyph (glyph, outline);

        return outline.getBoundsTransformed (
            juce::AffineTransform::scale (font.getHeight() * font.getHorizontalScale(), font.getHeight())
                .translated (origin));
    }
};

using DrawnGlyphs = std::vector<DrawnGlyph>;

// A half-open range of indices into a DrawnGlyphs list.
struct GlyphRun
{
    size_t begin = 0, end = 0;
};

namespace detail
{
    // The character a glyph number of this font stands for, among the ones the editors draw.
    inline juce::juce_wchar characterFor (const juce::Font& font, int glyph)
    {
        static std::map<juce::String, std::map<int, juce::juce_wchar>> tables;

        auto typeface = font.getTypefacePtr();
        if (typeface == nullptr)
            return 0;

        auto& table = tables[typeface->getName() + "/" + typeface->getStyle()];

        if (table.empty())
        {
            juce::String characters;
            for (juce::juce_wchar c = 33; c < 127; ++c)
                characters << juce::String::charToString (c);
            for (const juce::juce_wchar c : {0x00b7, 0x2014, 0x2212, 0x2039, 0x203a, 0x2699})
                characters << juce::String::charToString (c);

            juce::Array<int> glyphs;
            juce::Array<float> offsets;
            typeface->getGlyphPositions (characters, glyphs, offsets);

            auto c = characters.getCharPointer();
            for (int i = 0; i < glyphs.size(); ++i)
            {
                const auto character = c.getAndAdvance();
                if (glyphs[i] > 0 && table.count (glyphs[i]) == 0)
                    table[glyphs[i]] = character;
            }
        }

        const auto found = table.find (glyph);
        return found != table.end() ? found->second : 0;
    }

    class GlyphRecordingContext : public juce::LowLevelGraphicsSoftwareRenderer
    {
    public:
        GlyphRecordingContext (const juce::Image& image, DrawnGlyphs& out)
            : juce::LowLevelGraphicsSoftwareRenderer (image), recorded (out)
        {
        }

        void drawGlyph (int glyph, const juce::AffineTransform& transform) override
        {
            const auto& font = getFont();
            recorded.push_back (
                {characterFor (font, glyph), glyph, font, {transform.getTranslationX(), transform.getTranslationY()}});
            juce::LowLevelGraphicsSoftwareRenderer::drawGlyph (glyph, transform);
        }

    private:
        DrawnGlyphs& recorded;
    };
} // namespace detail

// Runs the component's own paint (not its children's) into a software image,
// `deviceScale` device pixels per pixel, and returns every glyph it drew in
// drawing order. Whitespace draws no glyph.
inline DrawnGlyphs recordDrawnGlyphs (juce::Component& component, float deviceScale = 1.0f)
{
    DrawnGlyphs glyphs;
    juce::Image image (juce::Image::RGB, juce::jmax (1, juce::roundToInt ((float)component.getWidth() * deviceScale)),
                       juce::jmax (1, juce::roundToInt ((float)component.getHeight() * deviceScale)), true,
                       juce::SoftwareImageType());
    detail::GlyphRecordingContext context (image, glyphs);
    juce::Graphics g (context);
    g.addTransform (juce::AffineTransform::scale (deviceScale));
    component.paint (g);
    return glyphs;
}

// The drawn characters in order, for messages.
inline juce::String drawnCharacters (const DrawnGlyphs& glyphs)
{
    juce::String text;
    for (const auto& glyph : glyphs)
        text << (glyph.character != 0 ? juce::String::charToString (glyph.character) : juce::String ("?"));
    return text;
}

inline juce::String withoutWhitespace (const juce::String& text)
{
    return text.removeCharacters (" \t\r\n");
}

// The first run at or after `from` whose characters spell `text` (whitespace,
// which draws nothing, left out).
inline std::optional<GlyphRun> findDrawnText (const DrawnGlyphs& glyphs, const juce::String& text, size_t from = 0)
{
    const auto wanted = withoutWhitespace (text);
    const auto n = (size_t)wanted.length();

    if (n == 0)
        return std::nullopt;

    for (size_t start = from; start + n <= glyphs.size(); ++start)
    {
        size_t i = 0;
        while (i < n && glyphs[start + i].character == wanted[(int)i])
            ++i;

        if (i == n)
            return GlyphRun{start, start + n};
    }

    return std::nullopt;
}

inline juce::Rectangle<float> inkBounds (const DrawnGlyphs& glyphs, GlyphRun run)
{
    juce::Rectangle<float> bounds;
    for (auto i = run.begin; i < run.end; ++i)
        bounds = i == run.begin ? glyphs[i].inkBounds() : bounds.getUnion (glyphs[i].inkBounds());
    return bounds;
}

// Success when `text` is drawn whole (found at or after `from`) and its ink lies
// inside `area`; `found` receives where it was drawn.
inline ::testing::AssertionResult drawnInside (const DrawnGlyphs& glyphs, const juce::String& text,
                                               juce::Rectangle<float> area, size_t from = 0, GlyphRun* found = nullptr)
{
    const auto run = findDrawnText (glyphs, text, from);

    if (!run.has_value())
        return ::testing::AssertionFailure()
               << "\"" << text << "\" is not drawn whole; drawn: " << drawnCharacters (glyphs);
    if (found != nullptr)
        *found = *run;

    const auto ink = inkBounds (glyphs, *run);

    if (!area.contains (ink))
        return ::testing::AssertionFailure()
               << "\"" << text << "\" covers " << ink.toString() << ", outside " << area.toString();

    return ::testing::AssertionSuccess();
}

// Success when some run of drawn glyphs is `text` exactly as Graphics::drawText
// lays it out in `area` with this font and justification (no ellipsis): the same
// characters at the same places (to 0.01 px) in a font of the same height.
inline ::testing::AssertionResult drawnAsText (const DrawnGlyphs& glyphs, const juce::String& text,
                                               const juce::Font& font, juce::Rectangle<float> area,
                                               juce::Justification justification)
{
    juce::GlyphArrangement expected;
    expected.addCurtailedLineOfText (font, text, 0.0f, 0.0f, area.getWidth(), false);
    expected.justifyGlyphs (0, expected.getNumGlyphs(), area.getX(), area.getY(), area.getWidth(), area.getHeight(),
                            justification);

    std::vector<juce::Point<float>> places;
    for (int i = 0; i < expected.getNumGlyphs(); ++i)
        if (!expected.getGlyph (i).isWhitespace())
            places.push_back ({expected.getGlyph (i).getLeft(), expected.getGlyph (i).getBaselineY()});

    juce::String seen;

    for (auto run = findDrawnText (glyphs, text); run.has_value(); run = findDrawnText (glyphs, text, run->begin + 1))
    {
        bool same = places.size() == run->end - run->begin;

        for (size_t i = 0; same && i < places.size(); ++i)
        {
            const auto& glyph = glyphs[run->begin + i];
            same = glyph.origin.getDistanceFrom (places[i]) < 0.01f &&
                   std::abs (glyph.font.getHeight() - font.getHeight()) < 0.01f;
        }

        if (same)
            return ::testing::AssertionSuccess();

        const auto& first = glyphs[run->begin];
        seen << " at " << first.origin.toString() << " height " << first.font.getHeight() << ";";
    }

    return ::testing::AssertionFailure() << "\"" << text << "\" is not drawn in " << area.toString() << " at height "
                                         << font.getHeight() << " (expected at "
                                         << (places.empty() ? juce::String ("-") : places.front().toString())
                                         << "; found" << (seen.isEmpty() ? juce::String (" nowhere") : seen)
                                         << "), drawn: " << drawnCharacters (glyphs);
}
} // namespace zqk::test

// The Sum editor's words and where they go: labels that fit their places at
// every menu scale.
#include "SumEditorSupport.h"

#include "DrawnGlyphs.h"

namespace
{
using namespace zqk::sumuitest;

// ---- Labels that fit ----

// Every option of a choice control is drawn whole, inside its own segment clear
// of the margin the segment keeps at its sides (the larger of 16 % and 10 px),
// where neither the dividers nor the rounded outline reach. Fitting goes by the
// glyphs' advances; their ink may stick out of those by a fraction of a pixel.
void expectOptionsInsideTheirSegments (ZQKSegmented& choice, float scale)
{
    const auto glyphs = zqk::test::recordDrawnGlyphs (choice);
    const auto count = choice.options.size();
    const float segmentWidth = (float)choice.getWidth() / (float)count;
    const float room = segmentWidth - juce::jmax (0.16f * segmentWidth, 10.0f) + 2.0f * 0.5f;
    zqk::test::GlyphRun run;

    for (int i = 0; i < count; ++i)
    {
        const auto label = choice.options[i].toUpperCase();
        const juce::Rectangle<float> segment ((float)i * segmentWidth, 0.0f, segmentWidth, (float)choice.getHeight());
        ASSERT_TRUE (zqk::test::drawnInside (glyphs, label, segment.withSizeKeepingCentre (room, segment.getHeight()),
                                             run.end, &run))
            << "scale " << scale;

        // Never narrower than it needs to be: full width wherever it fits.
        if (scale == 1.0f)
        {
            EXPECT_GT (glyphs[run.begin].font.getHorizontalScale(), 0.999f) << label;
        }
    }

    EXPECT_EQ (run.end, glyphs.size()) << "nothing but the options is drawn";
}

TEST_F (SumEditorTest, ChoiceLabelsAndTheMeterCaptionFitTheirPlacesAtEveryMenuScale)
{
    for (const float scale : {0.3f, 0.5f, 0.6f, 0.75f, 1.0f})
    {
        editor.reset();
        auto& e = open (scale);

        for (auto* choice : {&e.getDetectorChoice(), &e.getDistChoice(), &e.getReleaseSyncChoice()})
            expectOptionsInsideTheirSegments (*choice, scale);

        auto& meter = e.getMeter();
        EXPECT_TRUE (zqk::test::drawnInside (zqk::test::recordDrawnGlyphs (meter), "GAIN REDUCTION",
                                             zqk::test::meterCaptionStrip (meter)))
            << "scale " << scale;
    }
}
} // namespace

// Every caption the Duva editor gives its meter is drawn whole, inside the
// meter's caption strip, at every menu scale.
#include "DuvaEditorFixture.h"

#include "DrawnGlyphs.h"

namespace zqk::test
{
TEST_F (DuvaEditorTest, MeterCaptionsFitTheMeterAtEveryMenuScale)
{
    for (const float scale : {0.3f, 0.5f, 0.6f, 0.75f, 1.0f})
    {
        storeScale (scale);
        open();
        auto& meter = child<ZQKGrMeter>();
        const auto strip = meterCaptionStrip (meter);

        auto expectCaptionInside = [&] (const juce::String& caption)
        {
            ASSERT_EQ (meter.caption, caption);
            EXPECT_TRUE (drawnInside (recordDrawnGlyphs (meter), caption.toUpperCase(), strip)) << "scale " << scale;
        };

        // As constructed, then as the timer words it without and with an Adaptive Sum's curve.
        expectCaptionInside ("Gain Reduction (local)");
        editor->tickNow();
        expectCaptionInside ("Gain Reduction (Local)");

        processor->sumDistribution.store (1);
        processor->maxEffectiveRatio.store (20.0f);
        publish (1, true);
        editor->tickNow();
        expectCaptionInside ("Gain Reduction  20.0:1");

        processor->maxEffectiveRatio.store (137.5f);
        editor->tickNow();
        expectCaptionInside ("Gain Reduction  137.5:1");

        processor->sumDistribution.store (0);
        publish (0, false);
    }
}
} // namespace zqk::test

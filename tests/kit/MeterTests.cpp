#include "KitTestSupport.h"

#include "ui/kit/ZQKGrMeter.h"
#include "ui/kit/ZQKOffscreen.h"
#include "ui/kit/ZQKPalette.h"

#include <cmath>

using namespace zqk::test;

namespace
{
struct MeterWithClock
{
    MeterWithClock()
    {
        meter.clock = [this] { return nowMs; };
        meter.setBounds (0, 0, 240, 500);
    }

    void push (double timeMs, float left, float right)
    {
        nowMs = timeMs;
        meter.setGainReduction (left, right);
    }

    ZQKGrMeter meter;
    double nowMs = 0.0;
};

// The fill colour at height y of a 378.3 px bar, at the given opacity over the trough.
juce::Colour fillAt (float y, float opacity)
{
    const auto gradient = ZQKPalette::accentOrange.interpolatedWith (ZQKPalette::accentOrangeDeep, y / 378.3f);
    return blend (ZQKPalette::well, gradient, opacity);
}
} // namespace

TEST (GrMeter, PeakFallAndClampingSequence)
{
    const struct
    {
        double timeMs;
        float left, right;
        float shownLeft, shownRight, peakLeft, peakRight;
    } steps[] = {
        {1000.0, 10.0f, 5.0f, 10.0f, 5.0f, 10.0f, 5.0f},  // first call: no decay
        {1500.0, 0.0f, 0.0f, 0.0f, 0.0f, 4.0f, 0.0f},     // 6 dB in 500 ms
        {1600.0, -3.0f, 30.0f, 0.0f, 24.0f, 2.8f, 24.0f}, // clamped into 0..24
        {2600.0, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 12.0f},    // never below the value shown
        {2600.0, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 12.0f},    // no time passed, no fall
    };

    MeterWithClock m;

    for (const auto& s : steps)
    {
        m.push (s.timeMs, s.left, s.right);
        EXPECT_FLOAT_EQ (m.meter.getLeftDb(), s.shownLeft) << s.timeMs;
        EXPECT_FLOAT_EQ (m.meter.getRightDb(), s.shownRight) << s.timeMs;
        EXPECT_NEAR (m.meter.getLeftPeakDb(), s.peakLeft, 1.0e-4f) << s.timeMs;
        EXPECT_NEAR (m.meter.getRightPeakDb(), s.peakRight, 1.0e-4f) << s.timeMs;
    }
}

TEST (GrMeter, OneSecondOfLowerValuesDropsTwelveDb)
{
    MeterWithClock m;
    m.push (1000.0, 18.0f, 18.0f);

    for (int tick = 1; tick <= 30; ++tick)
        m.push (1000.0 + tick * 1000.0 / 30.0, 2.0f, 0.0f);

    EXPECT_NEAR (m.meter.getLeftPeakDb(), 6.0f, 1.0e-3f);
    EXPECT_NEAR (m.meter.getRightPeakDb(), 6.0f, 1.0e-3f);
}

TEST (GrMeter, HoldFreezesValuesButKeepsTheClock)
{
    MeterWithClock m;
    m.push (1000.0, 12.0f, 12.0f);

    m.meter.held = true;
    m.push (2000.0, 20.0f, 3.0f);
    EXPECT_FLOAT_EQ (m.meter.getLeftDb(), 12.0f);
    EXPECT_FLOAT_EQ (m.meter.getRightPeakDb(), 12.0f);

    // The first fall after the hold is measured from the last call during it.
    m.meter.held = false;
    m.push (2100.0, 0.0f, 0.0f);
    EXPECT_NEAR (m.meter.getLeftPeakDb(), 10.8f, 1.0e-4f);
}

TEST (GrMeter, BarsMarkersAndHoldInPixels)
{
    // 240 x 500: bars 114 wide at x 0 and 126, 378.3 high; ticks at 0, 47.3, 94.6,
    // 141.9, 189.2 and 283.7 px.
    MeterWithClock m;
    m.push (1000.0, 16.0f, 8.0f);
    m.push (1250.0, 8.0f, 0.0f); // peaks 13 and 5, values 8 and 0

    const auto live = render (m.meter);
    EXPECT_TRUE (colourNear (live, 100, 60, fillAt (60.0f, 0.92f)));
    EXPECT_TRUE (colourNear (live, 100, 160, ZQKPalette::well));
    EXPECT_TRUE (colourNear (live, 100, 13.0f / 24.0f * 378.3f, ZQKPalette::text));
    EXPECT_TRUE (colourNear (live, 140, 60, ZQKPalette::well));
    EXPECT_TRUE (colourNear (live, 140, 5.0f / 24.0f * 378.3f, ZQKPalette::text));
    EXPECT_TRUE (colourNear (live, 120, 200, juce::Colours::black)); // the gap between the bars

    // The badge text falls in the gap between the bars, where nothing else is drawn.
    const juce::Rectangle<int> gapUnderBadge (115, 12, 10, 28);
    EXPECT_EQ (countNear (live, gapUnderBadge, ZQKPalette::textDim.withAlpha (1.0f), 60), 0);

    m.meter.held = true;
    const auto held = render (m.meter);
    EXPECT_TRUE (colourNear (held, 100, 60, fillAt (60.0f, 0.55f)));
    EXPECT_GT (countNear (held, gapUnderBadge, blend (juce::Colours::black, ZQKPalette::text, 0.66f), 40), 5);
}

TEST (GrMeter, TinyValuesDrawNothing)
{
    MeterWithClock m;
    m.push (1000.0, 0.012f, 0.05f); // fraction 0.0005 and a 0.05 dB peak

    const auto image = render (m.meter);

    for (int y = 40; y < 370; ++y)
    {
        if (std::abs (y - 47) <= 2 || std::abs (y - 94) <= 2 || std::abs (y - 141) <= 2 || std::abs (y - 189) <= 2 ||
            std::abs (y - 283) <= 2)
            continue;

        ASSERT_TRUE (colourNear (image, 100, (float)y, ZQKPalette::well, 2));
        ASSERT_TRUE (colourNear (image, 140, (float)y, ZQKPalette::well, 2));
    }
}

TEST (GrMeter, ReadoutsAndCaption)
{
    const juce::String minus = juce::String::charToString ((juce::juce_wchar)0x2212);
    EXPECT_EQ (formatReductionReadout (0.0f), minus + "0.0");
    EXPECT_EQ (formatReductionReadout (3.2f), minus + "3.2");
    EXPECT_EQ (formatReductionReadout (24.0f), minus + "24.0");

    // The readouts are orange, in the strip above the caption (y 390..465).
    MeterWithClock m;
    m.push (1000.0, 3.2f, 0.0f);
    const auto image = render (m.meter);
    EXPECT_GT (countNear (image, {0, 390, 120, 75}, ZQKPalette::accentOrange, 30), 50);
    EXPECT_GT (countNear (image, {120, 390, 120, 75}, ZQKPalette::accentOrange, 30), 50);
    EXPECT_EQ (countNear (image, {0, 0, 240, 390}, ZQKPalette::accentOrange, 3), 0);

    // The caption is drawn in capitals whatever its case.
    m.meter.caption = "gain reduction";
    const auto lower = render (m.meter);
    m.meter.caption = "GAIN REDUCTION";
    const auto upper = render (m.meter);

    for (int y = 465; y < 500; ++y)
        for (int x = 0; x < 240; ++x)
            ASSERT_EQ (lower.getPixelAt (x, y), upper.getPixelAt (x, y));

    EXPECT_GT (countNear (upper, {0, 465, 240, 35}, blend (juce::Colours::black, ZQKPalette::text, 0.66f), 40), 20);
}

// An owner that repaints the meter itself on a change of the hold can let each new
// value repaint only what it changes: a picture repainted only there, through a run
// of rising and falling values, falling peaks and holds, looks exactly like one
// painted whole, at every size the editors give the meter and on a HiDPI display.
TEST (GrMeter, RepaintingOnlyTheChangesShowsWhatAWholePaintShows)
{
    const struct
    {
        int width, height;
        float device;
    } rows[] = {{240, 500, 1.0f}, {121, 250, 1.0f}, {73, 150, 1.0f}, {168, 392, 1.0f}, {121, 250, 2.0f}};

    for (const auto& row : rows)
    {
        MeterWithClock m;
        m.meter.setBounds (0, 0, row.width, row.height);
        m.meter.setVisible (true);
        m.meter.repaintsOnlyChanges = true;
        auto shown = zqk::offscreen::renderAtDeviceScale (m.meter, row.device);

        for (int i = 0; i < 60; ++i)
        {
            juce::RectangleList<int> asked;
            {
                zqk::offscreen::RepaintRecorder recorder (m.meter);
                const auto t = (float)i;
                if ((i % 17 == 16) != m.meter.held)
                {
                    m.meter.held = !m.meter.held;
                    m.meter.repaint();
                }
                m.push (1000.0 + 16.7 * i, i % 11 == 0 ? 0.0f : 9.0f + 8.0f * std::sin (0.4f * t),
                        i % 7 == 3 ? 30.0f : 3.0f + 2.5f * std::cos (0.9f * t));
                asked = recorder.region();
            }

            juce::Graphics g (shown);
            g.addTransform (juce::AffineTransform::scale (row.device));
            g.reduceClipRegion (asked);
            g.fillAll (juce::Colours::black);
            m.meter.paintEntireComponent (g, false);
        }

        const auto whole = zqk::offscreen::renderAtDeviceScale (m.meter, row.device);
        int differing = 0;
        for (int y = 0; y < whole.getHeight(); ++y)
            for (int x = 0; x < whole.getWidth(); ++x)
                differing += channelDistance (whole.getPixelAt (x, y), shown.getPixelAt (x, y)) > 1 ? 1 : 0;
        EXPECT_EQ (differing, 0) << row.width << " x " << row.height << " at device scale " << row.device;
    }
}

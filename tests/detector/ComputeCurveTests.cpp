// The static curve: worked values, and properties over a dense grid of settings.
#include "engine/detector/DetectorUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace
{
// Passed as the ratio or the knee to check that NaN falls back to 1 or to a hard knee.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

struct CurveCase
{
    bool adaptive;
    float inputDb, thresholdDb, ratio, kneeDb;
    float expectedDb;
    const char* why;
};

TEST (ComputeCurve, WorkedValues)
{
    // Worked values: the hard knee at 4:1 gives -20 + 20/4 = -15. With a 6 dB knee at the
    // threshold, the quadratic blend gives -20 - 0.75 * 3^2 / 12 = -20.5625, and at the upper edge
    // -17 - 0.75 * 36 / 12 = -19.25. With a 24 dB knee at 2:1, an input of -10 gives -10 - 0.5 *
    // 22^2 / 48 = -15.0417.
    const CurveCase cases[] = {
        { false, 0.0f, -20.0f, 4.0f, 0.0f, -15.0f, "hard knee, 20 dB over at 4:1" },
        { false, -20.0f, -20.0f, 4.0f, 0.0f, -20.0f, "hard knee, at the threshold" },
        { false, -40.0f, -20.0f, 4.0f, 0.0f, -40.0f, "hard knee, below the threshold" },
        { true, 0.0f, -20.0f, 4.0f, 0.0f, -16.356f, "adaptive, well into the progressive section" },
        { true, -16.0f, -20.0f, 4.0f, 0.0f, -19.0f, "adaptive, overshoot equal to the ratio is still straight" },
        { true, -10.0f, -20.0f, 4.0f, 0.0f, -17.881f, "adaptive, 10 dB over" },
        { false, -20.0f, -20.0f, 4.0f, 6.0f, -20.5625f, "soft knee, at the threshold" },
        { false, -17.0f, -20.0f, 4.0f, 6.0f, -19.25f, "soft knee, upper knee edge" },
        { false, -23.0f, -20.0f, 4.0f, 6.0f, -23.0f, "soft knee, lower knee edge" },
        { false, -25.0f, -20.0f, 4.0f, 6.0f, -25.0f, "soft knee, below the knee" },
        { false, 0.0f, -20.0f, 0.5f, 0.0f, 0.0f, "ratio below 1 acts as 1" },
        { false, 0.0f, -20.0f, nan, 0.0f, 0.0f, "NaN ratio acts as 1" },
        { true, 0.0f, -20.0f, 0.5f, 0.0f, -15.868f, "ratio below 1, adaptive: progressive law with R = 1" },
        { true, 0.0f, -20.0f, nan, 0.0f, -15.868f, "NaN ratio, adaptive: progressive law with R = 1" },
        { true, 20.0f, -20.0f, 20.0f, 0.0f, -18.058f, "adaptive at 20:1, 40 dB over" },
        { false, 0.0f, -20.0f, 4.0f, nan, -15.0f, "NaN knee acts as a hard knee" },
        { false, -20.0f, -20.0f, 4.0f, -6.0f, -20.0f, "negative knee acts as a hard knee" },
        { false, -10.0f, -20.0f, 2.0f, 24.0f, -15.0417f, "wide knee: inside the knee" },
        { false, 10.0f, -20.0f, 2.0f, 24.0f, -5.0f, "wide knee: above the knee" },
    };

    for (const auto& c : cases)
        EXPECT_NEAR (zqk::computeCurve (c.adaptive, c.inputDb, c.thresholdDb, c.ratio, c.kneeDb), c.expectedDb, 1.0e-3)
            << c.why;
}

TEST (ComputeCurve, KneeOfOneTenThousandthIsHard)
{
    // At the threshold a soft knee pulls the output below the input by a few
    // millionths of a dB, which a float at -20 dB can still show.
    const float hard = zqk::computeCurve (false, -20.0f, -20.0f, 4.0f, 0.0f);
    // A knee of 0.0001 dB still counts as hard, while 0.0002 dB already bends the curve below the
    // hard value.
    EXPECT_EQ (zqk::computeCurve (false, -20.0f, -20.0f, 4.0f, 0.0001f), hard);
    EXPECT_LT (zqk::computeCurve (false, -20.0f, -20.0f, 4.0f, 0.0002f), hard);
}

struct GridSettings
{
    float thresholdDb, ratio, kneeDb;
    bool adaptive;
};

std::vector<GridSettings> allGridSettings()
{
    // 4 thresholds, 7 ratios, 4 knees and 2 modes give 224 settings. The grid covers ratios below
    // 1 and NaN, and knees on both sides of the 0.0001 dB cut-off.
    std::vector<GridSettings> grid;

    for (float threshold : { -60.0f, -20.0f, 0.0f, 12.5f })
        for (float ratio : { 0.5f, 1.0f, 1.5f, 4.0f, 20.0f, 100.0f, nan })
            for (float knee : { 0.0f, 0.0001f, 6.0f, 24.0f })
                for (bool adaptive : { false, true })
                    grid.push_back ({ threshold, ratio, knee, adaptive });

    return grid;
}

std::string describe (const GridSettings& s, float inputDb)
{
    return "threshold " + std::to_string (s.thresholdDb) + " ratio " + std::to_string (s.ratio) + " knee "
           + std::to_string (s.kneeDb) + (s.adaptive ? " adaptive" : " standard") + " input "
           + std::to_string (inputDb);
}

float curveAt (const GridSettings& s, float inputDb)
{
    return zqk::computeCurve (s.adaptive, inputDb, s.thresholdDb, s.ratio, s.kneeDb);
}

// Where the curve changes formula: the knee edges and the start of the progressive section.
std::vector<float> sectionEdges (const GridSettings& s)
{
    // Clamps the ratio and knee the same way the curve's own fallbacks are tested to, so the edges
    // sit where the curve switches formula.
    const float R = std::isnan (s.ratio) ? 1.0f : std::max (s.ratio, 1.0f);
    const float h = s.kneeDb > 0.0001f ? s.kneeDb / 2.0f : 0.0f;
    std::vector<float> edges { s.thresholdDb - h, s.thresholdDb + h };

    if (s.adaptive)
        edges.push_back (s.thresholdDb + std::max (h, R));

    return edges;
}

// The curve's slope lies between 0 and 1 everywhere, so between two inputs a
// step apart the output can move by at most that step (plus float rounding at
// levels around 100 dB).
constexpr float roundingDb = 2.0e-5f;

TEST (ComputeCurve, ContinuousAndNonDecreasingOverDenseGrid)
{
    constexpr double stepDb = 0.01;

    for (const auto& s : allGridSettings())
    {
        float previousIn = (float) (s.thresholdDb - 100.0);
        float previousOut = curveAt (s, previousIn);

        // 25000 steps of 0.01 dB sweep 250 dB, from 100 below the threshold to 150 above it.
        for (int i = 1; i <= 25000; ++i)
        {
            // Each input is computed afresh in double and not accumulated, so float error does not
            // build up across the sweep.
            const auto in = (float) (s.thresholdDb - 100.0 + i * stepDb);
            const float out = curveAt (s, in);
            ASSERT_TRUE (std::isfinite (out)) << describe (s, in);
            ASSERT_GE (out, previousOut) << describe (s, in);
            // The output rises by no more than the input did, which bounds the slope by 1.
            ASSERT_LE (out - previousOut, (in - previousIn) + roundingDb) << describe (s, in);
            previousIn = in;
            previousOut = out;
        }
    }
}

TEST (ComputeCurve, NoJumpAtSectionEdges)
{
    for (const auto& s : allGridSettings())
    {
        for (float edge : sectionEdges (s))
        {
            // Two offsets test the edge both at a visible distance and at a few float steps away.
            for (float offset : { 1.0e-3f, 1.0e-5f })
            {
                const float below = edge - offset;
                const float above = edge + offset;
                const float jump = curveAt (s, above) - curveAt (s, below);
                EXPECT_GE (jump, -roundingDb) << describe (s, edge);
                EXPECT_LE (jump, (above - below) + roundingDb) << describe (s, edge);
            }

            // The edge value itself sits between its neighbours.
            const float atEdge = curveAt (s, edge);
            // std::nextafter toward plus or minus 1000 gives the float just below or just above
            // the edge.
            EXPECT_LE (curveAt (s, std::nextafter (edge, -1000.0f)), atEdge + roundingDb) << describe (s, edge);
            EXPECT_GE (curveAt (s, std::nextafter (edge, 1000.0f)), atEdge - roundingDb) << describe (s, edge);
        }
    }
}

TEST (ComputeCurve, AdaptiveNeverAboveStandardAndNeitherAboveInput)
{
    // s is a copy, so toggling its adaptive flag below leaves the grid unchanged.
    for (auto s : allGridSettings())
    {
        if (! s.adaptive)
            continue;

        for (int i = 0; i <= 5000; ++i)
        {
            // 5000 steps of 0.05 dB sweep 250 dB, starting 50 dB under the threshold.
            const auto in = (float) (s.thresholdDb - 50.0 + i * 0.05);
            const float adaptive = curveAt (s, in);
            s.adaptive = false;
            const float standard = curveAt (s, in);
            // The flag is restored before the assertions so that describe reports the adaptive
            // setting.
            s.adaptive = true;
            ASSERT_LE (adaptive, standard) << describe (s, in);
            // At ratio 1 the straight section computes T + (x - T), which may round one step above x.
            ASSERT_LE (standard, in + roundingDb) << describe (s, in);
        }
    }
}

TEST (ComputeCurve, ProgressiveSlopeFollowsRisingRatio)
{
    // Above the start of the progressive section the local slope is 1 / r(o)
    // with r(o) = R + (2o/R + R/o) / 3.
    const float thresholdDb = -30.0f;

    for (float R : { 1.0f, 2.0f, 4.0f, 10.0f })
    {
        // 1.5R + 1 is already past the progressive start, which lies at the ratio R when there is
        // no knee.
        for (float overshoot : { 1.5f * R + 1.0f, 20.0f + R, 60.0f + R })
        {
            const float in = thresholdDb + overshoot;
            const float delta = 0.05f;
            // A central difference over ±0.05 dB estimates the local slope at in.
            const float slope = (zqk::computeCurve (true, in + delta, thresholdDb, R, 0.0f)
                                 - zqk::computeCurve (true, in - delta, thresholdDb, R, 0.0f))
                                / (2.0f * delta);
            const double r = R + (2.0 * overshoot / R + R / overshoot) / 3.0;
            EXPECT_NEAR (slope, 1.0 / r, 1.0e-3) << "R " << R << " overshoot " << overshoot;
        }
    }
}
} // namespace

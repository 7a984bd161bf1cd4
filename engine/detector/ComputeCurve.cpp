// The static transfer curve. Every build must produce the same bits from the
// same inputs (the Sum's curve is applied next to a Duva's own reduction), so
// the order of operations below is deliberate and contraction into fused
// multiply-adds is switched off.
#if defined(__clang__)
    #pragma STDC FP_CONTRACT OFF
#endif

#include "engine/detector/DetectorUnit.h"

#include <algorithm>
#include <cmath>

namespace zqk
{
namespace
{
    // Antiderivative of 1 / r(o) with r(o) = R + (2o/R + R/o) / 3, the ratio that
    // grows with the overshoot o. Double precision: the two logarithms of each
    // term nearly cancel and single precision would lose the difference.
    double progressiveIntegral (double o, double R, double D) noexcept
    {
        const double first = (3.0 * R / 4.0) * std::log (2.0 * o * o + 3.0 * R * R * o + R * R);
        const double base = 4.0 * o + 3.0 * R * R;
        const double second = (9.0 * R * R * R / 4.0) / D * std::log ((base - D) / (base + D));
        return first - second;
    }

    float progressiveSection (float d, float T, float R, float kneeHalf, float m) noexcept
    {
        const double Rd = (double) R;
        const double D = std::sqrt (9.0 * Rd * Rd * Rd * Rd - 8.0 * Rd * Rd);
        const auto above = (float) (progressiveIntegral ((double) d, Rd, D) - progressiveIntegral ((double) m, Rd, D));
        const float straightPart = kneeHalf / R + (m - kneeHalf) / R;
        return T + straightPart + above;
    }
} // namespace

float computeCurve (bool adaptive, float inputDb, float thresholdDb, float ratio, float kneeDb) noexcept
{
    // 1. Sanitised ratio and knee, overshoot and half knee.
    const float R = std::isnan (ratio) ? 1.0f : std::max (ratio, 1.0f);
    const float W = std::isnan (kneeDb) ? 0.0f : std::max (kneeDb, 0.0f);
    const float x = inputDb;
    const float T = thresholdDb;
    const float d = x - T;
    const float h = W / 2.0f;
    const bool softKnee = W > 0.0001f;

    // 2. Quadratic soft knee, strictly inside the knee.
    if (softKnee && -h < d && d < h)
    {
        const float intoKnee = d + h;
        return x + (1.0f / R - 1.0f) * (intoKnee * intoKnee) / (2.0f * W);
    }

    // 3. Below the knee (or at and below a hard threshold) nothing is compressed.
    const float kneeHalf = softKnee ? h : 0.0f;

    if (d <= -kneeHalf)
        return x;

    // 4. Straight section at the fixed ratio.
    const float m = std::max (kneeHalf, R);

    if (! adaptive || d <= m)
        return T + (d - kneeHalf) / R + kneeHalf / R;

    // 5. Progressive section: the ratio in force rises with the overshoot.
    return progressiveSection (d, T, R, kneeHalf, m);
}
} // namespace zqk

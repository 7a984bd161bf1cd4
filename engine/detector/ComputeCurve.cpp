// The static transfer curve. Every build must produce the same bits from the
// same inputs (the Sum's curve is applied next to a Duva's own reduction), so
// the order of operations below is deliberate and contraction into fused
// multiply-adds is switched off.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

#include "engine/detector/CurveShape.h"
#include "engine/detector/DetectorUnit.h"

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
} // namespace

void curve::setProgressiveConstants (Shape& s) noexcept
{
    const auto R = (double)s.R;
    s.progressiveRoot = std::sqrt (9.0 * R * R * R * R - 8.0 * R * R);
    s.integralAtStart = progressiveIntegral ((double)s.progressiveStart, R, s.progressiveRoot);
}

float curve::progressiveOutput (const Shape& s, float overshoot, float thresholdDb) noexcept
{
    const auto R = (double)s.R;
    const auto above = (float)(progressiveIntegral ((double)overshoot, R, s.progressiveRoot) - s.integralAtStart);
    return thresholdDb + s.progressiveBase + above;
}

// Sections, in the order they are tried: a quadratic soft knee strictly inside
// the knee; the input itself at and below the knee (or a hard threshold); the
// straight section at the set ratio; and, on adaptive curves, the progressive
// section above max(h', R) where the ratio grows with the overshoot.
float computeCurve (bool adaptive, float inputDb, float thresholdDb, float ratio, float kneeDb) noexcept
{
    return curve::output (curve::makeShape (ratio, kneeDb), adaptive, inputDb, thresholdDb);
}
} // namespace zqk

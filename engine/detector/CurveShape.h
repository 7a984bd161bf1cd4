// The static curve split in two: what depends only on the ratio and the knee
// (worked out once per setting by the detector unit) and what depends on the
// level. Each half performs exactly the operations of the whole curve, in the
// same order, so caching the first half changes no bit of the result.
// Internal to the detector library; owners call computeCurve.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace zqk::curve
{
struct Shape
{
    float R = 1.0f;                // ratio, at least 1
    float W = 0.0f;                // knee width, at least 0
    float h = 0.0f;                // half the knee width
    bool softKnee = false;         // knees of 0.0001 dB or less are hard
    float kneeHalf = 0.0f;         // h when the knee is soft, else 0
    float kneeSlope = 0.0f;        // 1/R - 1
    float kneeDenominator = 0.0f;  // 2W
    float kneeHalfOverR = 0.0f;    // kneeHalf / R
    float progressiveStart = 0.0f; // overshoot where the ratio starts to grow
    float progressiveBase = 0.0f;  // kneeHalf/R + (start - kneeHalf)/R
    double progressiveRoot = 0.0;  // sqrt(9R^4 - 8R^2) of the progressive integral
    double integralAtStart = 0.0;  // the progressive integral at progressiveStart
};

// The progressive section's constants: two double logarithms that need working
// out once per shape, not once per sample.
void setProgressiveConstants (Shape& s) noexcept;

// Picks a or b without a branch. Used for choices that flip from one sample to
// the next on a real signal, where a branch would be mispredicted about as
// often as taken (compilers turn plain conditional expressions back into
// branches when one side needs work).
inline float branchFreeSelect (bool condition, float a, float b) noexcept
{
    const auto mask = (uint32_t)0 - (uint32_t)condition;
    return std::bit_cast<float> ((std::bit_cast<uint32_t> (a) & mask) | (std::bit_cast<uint32_t> (b) & ~mask));
}

inline Shape makeShape (float ratio, float kneeDb) noexcept
{
    Shape s;
    s.R = std::isnan (ratio) ? 1.0f : std::max (ratio, 1.0f);
    s.W = std::isnan (kneeDb) ? 0.0f : std::max (kneeDb, 0.0f);
    s.h = s.W / 2.0f;
    s.softKnee = s.W > 0.0001f;
    s.kneeHalf = s.softKnee ? s.h : 0.0f;
    s.kneeSlope = 1.0f / s.R - 1.0f;
    s.kneeDenominator = 2.0f * s.W;
    s.kneeHalfOverR = s.kneeHalf / s.R;
    s.progressiveStart = std::max (s.kneeHalf, s.R);
    s.progressiveBase = s.kneeHalf / s.R + (s.progressiveStart - s.kneeHalf) / s.R;
    setProgressiveConstants (s);
    return s;
}

// Above the start of the progressive section (adaptive curves only).
float progressiveOutput (const Shape& s, float overshoot, float thresholdDb) noexcept;

inline float output (const Shape& s, bool adaptive, float inputDb, float thresholdDb) noexcept
{
    const float x = inputDb;
    const float T = thresholdDb;
    const float d = x - T;

    // Every candidate is computed and one is picked: a signal crosses the knee
    // and the threshold from one sample to the next. The knee value of a hard
    // knee divides by zero, but it is never picked.
    const float intoKnee = d + s.h;
    const float kneeOut = x + s.kneeSlope * (intoKnee * intoKnee) / s.kneeDenominator;
    const float straightOut = T + (d - s.kneeHalf) / s.R + s.kneeHalfOverR;
    const bool insideKnee = s.softKnee & (-s.h < d) & (d < s.h);
    const bool belowKnee = d <= -s.kneeHalf;

    float out = branchFreeSelect (belowKnee, x, straightOut);
    out = branchFreeSelect (insideKnee, kneeOut, out);

    if (adaptive && d > s.progressiveStart)
        out = progressiveOutput (s, d, T);

    return out;
}
} // namespace zqk::curve

// One channel of detector and gain computer. The arithmetic is single precision
// and its order is fixed, because a Duva's local reduction is blended with the
// Sum's curve and both must come out of the same bits on every build; fused
// multiply-adds are switched off for the same reason.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

#include "FrozenDetectorUnit.h"

#include "engine/detector/Transcendental.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

// The per-sample steps are small private functions for reading, but they must
// not cost a call each: every call spills all live float registers.
#if defined(__GNUC__)
#define ZQK_ALWAYS_INLINE [[gnu::always_inline]] inline
#else
#define ZQK_ALWAYS_INLINE inline
#endif

namespace zqk::frozen
{
namespace
{
    constexpr float twoPi = 6.283185307179586f;

    // Large enough for any real signal, small enough that its square stays finite.
    constexpr float sampleLimit = 1.0e6f;

    constexpr float silenceDb = -180.0f;

    // Coefficient of a one-pole smoother with a time constant of `seconds`.
    float onePole (float seconds, float fs) noexcept
    {
        return 1.0f - expOf (-1.0f / (seconds * fs));
    }

    float cornerCoefficient (float cornerHz, float fs) noexcept
    {
        float f = std::max (20.0f, cornerHz);
        f = std::min (0.45f * fs, f);
        return 1.0f - expOf (-twoPi * f / fs);
    }

    float conditioned (float x) noexcept
    {
        if (!std::isfinite (x))
            return 0.0f;

        return std::clamp (x, -sampleLimit, sampleLimit);
    }

    float sanitised (float value, float fallback, float lowest, float highest) noexcept
    {
        return std::clamp (std::isfinite (value) ? value : fallback, lowest, highest);
    }

    float finiteOr (float value, float fallback) noexcept
    {
        return std::isfinite (value) ? value : fallback;
    }

    bool sameBits (float a, float b) noexcept
    {
        return std::bit_cast<uint32_t> (a) == std::bit_cast<uint32_t> (b);
    }
    bool ownTranscendentals = false;
} // namespace

void useOwnTranscendentals (bool on) noexcept
{
    ownTranscendentals = on;
}

float log10Of (float x) noexcept
{
    return ownTranscendentals ? math::log10 (x) : std::log10 (x);
}

float expOf (float x) noexcept
{
    return ownTranscendentals ? math::exp (x) : std::exp (x);
}

// Built here rather than in the header, so that all of the curve's arithmetic
// is compiled with this library's floating-point settings.
DetectorUnit::DetectorUnit() noexcept : curveShape (curve::makeShape (shapeRatio, shapeKnee))
{
    updateCoefficients();
}

void DetectorUnit::setParams (const DetectorParams& newParams) noexcept
{
    params = newParams;
    params.thresholdDb = sanitised (params.thresholdDb, -18.0f, -160.0f, 60.0f);
    params.ratioValue = sanitised (params.ratioValue, 4.0f, 1.0f, 100.0f);
    params.kneeDb = sanitised (params.kneeDb, 6.0f, 0.0f, 120.0f);
    params.attackMs = sanitised (params.attackMs, 10.0f, 0.03f, 60000.0f);
    params.releaseMs = sanitised (params.releaseMs, 200.0f, 1.0f, 60000.0f);
    params.collapseAmount = sanitised (params.collapseAmount, 0.0f, 0.0f, 1.0f);

    if (params.detectorMode >= 2)
        params.detectorMode = 0;

    params.hpfHz = sanitised (params.hpfHz, 20.0f, 20.0f, 2000.0f);
    params.lpfHz = sanitised (params.lpfHz, 20000.0f, 200.0f, 20000.0f);

    updateCoefficients();
}

void DetectorUnit::updateCoefficients() noexcept
{
    const auto fs = (float)sampleRate;

    // 1. The switch points sit just inside the ends of the corner ranges, so the
    //    default corners leave the filters out of circuit.
    hpfOn = params.hpfHz > 20.5f ? 1 : 0;
    lpfOn = params.lpfHz < 19900.0f ? 1 : 0;

    // 2. Filter corners, kept below Nyquist.
    hpfCoeff = cornerCoefficient (params.hpfHz, fs);
    lpfCoeff = cornerCoefficient (params.lpfHz, fs);

    // 3. Attack and release.
    const float attackSeconds = std::max (params.attackMs * 0.001f, 0.0001f);
    const float releaseSeconds = std::max (params.releaseMs * 0.001f, 0.001f);
    attackCoeff = onePole (attackSeconds, fs);
    releaseCoeff = onePole (releaseSeconds, fs);

    // 4. Bounds of the automatic release (a quarter to four times the release
    //    time), the two target followers and the RMS window.
    fastReleaseCoeff = onePole (std::max (releaseSeconds / 4.0f, 0.0005f), fs);
    slowReleaseCoeff = onePole (std::max (4.0f * releaseSeconds, 0.004f), fs);
    fastFollowerCoeff = onePole (0.01f, fs);
    slowFollowerCoeff = onePole (0.3f, fs);
    rmsCoeff = onePole (0.01f, fs);

    // 5. Transient index: quick to notice fluctuation, slow to forget it.
    transientRiseCoeff = onePole (0.03f, fs);
    transientFallCoeff = onePole (0.5f, fs);

    // 6. Collapse: 80 ms average, 2 ms rise, 120 ms fall.
    collapseAverageCoeff = onePole (0.08f, fs);
    collapseRiseCoeff = onePole (0.002f, fs);
    collapseFallCoeff = onePole (0.12f, fs);
}

void DetectorUnit::reset (double newSampleRate) noexcept
{
    sampleRate = newSampleRate;
    envelopeDb = 0.0f;
    meanSquare[0] = meanSquare[1] = 0.0f;
    collapseAverageDb = 0.0f;
    collapseExtraDb = 0.0f;
    fastFollowerDb = slowFollowerDb = 0.0f;
    transientIndex = 0.0f;

    for (int stage = 0; stage < 2; ++stage)
    {
        for (int input = 0; input < 2; ++input)
        {
            highPassState[stage][input] = 0.0f;
            lowPassState[stage][input] = 0.0f;
        }
    }

    levelDb = silenceDb;
    updateCoefficients();
}

float DetectorUnit::process (float x0, float x1) noexcept
{
    // 1. Input conditioning and detector filters (conditioning twice changes
    //    nothing, so without filters once is enough).
    const bool filtering = hpfOn || lpfOn;
    const float in0 = filtering ? filteredInput (0, x0) : conditioned (x0);
    const float in1 = filtering ? filteredInput (1, x1) : conditioned (x1);

    // 2. Level.
    levelDb = finiteOr (params.detectorMode == 1 ? rmsLevel (in0, in1) : peakLevel (in0, in1), silenceDb);

    // 3. Ratio in force, for displays only.
    effectiveRatio = ratioInForce (levelDb);

    // 4. Target reduction from the static curve.
    const float targetDb = targetReduction (levelDb);

    // 5. Release coefficient, programme-dependent when automatic release is on.
    const float releaseNow = releaseCoefficient (targetDb);

    // 6. Collapse: extra reduction on sudden jumps.
    followCollapse (targetDb);

    // 7. Envelope.
    followTarget (targetDb, releaseNow);

    // 8. Output.
    const float out = envelopeDb + collapseExtraDb;

    if (!std::isfinite (out))
    {
        clearEnvelopeState();
        return 0.0f;
    }

    return std::max (out, 0.0f);
}

ZQK_ALWAYS_INLINE float DetectorUnit::filteredInput (int input, float x) noexcept
{
    x = conditioned (x);

    if (hpfOn)
    {
        for (auto& stage : highPassState)
        {
            float& s = stage[input];
            s += hpfCoeff * (x - s);
            x = x - s;
        }
    }

    if (lpfOn)
    {
        for (auto& stage : lowPassState)
        {
            float& s = stage[input];
            s += lpfCoeff * (x - s);
            x = s;
        }
    }

    return conditioned (x);
}

ZQK_ALWAYS_INLINE float DetectorUnit::peakLevel (float in0, float in1) const noexcept
{
    return 20.0f * log10Of (std::max (1.0e-9f, std::max (std::abs (in1), std::abs (in0))));
}

ZQK_ALWAYS_INLINE float DetectorUnit::rmsLevel (float in0, float in1) noexcept
{
    const float in[2] = {in0, in1};

    for (int i = 0; i < 2; ++i)
    {
        float& m = meanSquare[i];
        m += rmsCoeff * (in[i] * in[i] - m);

        if (!std::isfinite (m) || m < 0.0f)
            m = 0.0f;
    }

    return 10.0f * log10Of (std::max (1.0e-12f, std::max (meanSquare[1], meanSquare[0])));
}

ZQK_ALWAYS_INLINE float DetectorUnit::ratioInForce (float inputLevelDb) const noexcept
{
    // The owner may write the ratio directly; a NaN one counts as 1 like in the curve.
    float r = std::isnan (params.ratioValue) ? 1.0f : std::max (params.ratioValue, 1.0f);
    const float overshoot = inputLevelDb - params.thresholdDb;

    if (params.adaptive && overshoot >= r)
        r = r + (2.0f * overshoot / r + r / overshoot) / 3.0f;

    return r;
}

ZQK_ALWAYS_INLINE const curve::Shape& DetectorUnit::currentCurveShape() noexcept
{
    if (!sameBits (params.ratioValue, shapeRatio) || !sameBits (params.kneeDb, shapeKnee))
    {
        shapeRatio = params.ratioValue;
        shapeKnee = params.kneeDb;
        curveShape = curve::makeShape (shapeRatio, shapeKnee);
    }

    return curveShape;
}

ZQK_ALWAYS_INLINE float DetectorUnit::targetReduction (float inputLevelDb) noexcept
{
    // The same curve as computeCurve, with its ratio and knee part kept between calls.
    const float curveDb = curve::output (currentCurveShape(), params.adaptive != 0, inputLevelDb, params.thresholdDb);
    const float reduction = inputLevelDb - curveDb;
    return finiteOr (curve::branchFreeSelect (0.0f < reduction, reduction, 0.0f), 0.0f);
}

ZQK_ALWAYS_INLINE float DetectorUnit::releaseCoefficient (float targetDb) noexcept
{
    if (!params.autoRelease)
        return releaseCoeff;

    // Below 0.01 dB there is nothing to judge: the followers and index hold, so
    // the release keeps the character of the reduction it is letting go of.
    if (targetDb > 0.01f)
    {
        fastFollowerDb += (targetDb - fastFollowerDb) * fastFollowerCoeff;
        slowFollowerDb += (targetDb - slowFollowerDb) * slowFollowerCoeff;
        const float distance = std::abs (fastFollowerDb - slowFollowerDb);
        transientIndex +=
            (distance - transientIndex) * (distance > transientIndex ? transientRiseCoeff : transientFallCoeff);
    }

    // Followers 3 dB or more apart mean a fluctuating reduction: release fast.
    const float t = std::clamp (transientIndex / 3.0f, 0.0f, 1.0f);
    return slowReleaseCoeff + (fastReleaseCoeff - slowReleaseCoeff) * t;
}

ZQK_ALWAYS_INLINE void DetectorUnit::followCollapse (float targetDb) noexcept
{
    collapseAverageDb += (targetDb - collapseAverageDb) * collapseAverageCoeff;

    if (params.collapseAmount > 0.001f)
    {
        const float jumpDb = std::max (0.0f, targetDb - collapseAverageDb - 3.0f);
        const float wanted = std::min (4.0f, params.collapseAmount * 0.6f * jumpDb);
        collapseExtraDb +=
            (wanted - collapseExtraDb) * (wanted > collapseExtraDb ? collapseRiseCoeff : collapseFallCoeff);
    }
    else
    {
        collapseExtraDb = 0.0f;
    }
}

ZQK_ALWAYS_INLINE void DetectorUnit::followTarget (float targetDb, float releaseCoefficientNow) noexcept
{
    const float delta = targetDb - envelopeDb;
    const float coefficient = curve::branchFreeSelect (delta > 0.0f, attackCoeff, releaseCoefficientNow);
    isAttacking = delta > 0.05f ? 1 : 0;
    isReleasing = delta < -0.05f ? 1 : 0;
    envelopeDb += coefficient * delta;
}

void DetectorUnit::clearEnvelopeState() noexcept
{
    collapseAverageDb = 0.0f;
    collapseExtraDb = 0.0f;
    envelopeDb = 0.0f;
    transientIndex = 0.0f;
    fastFollowerDb = 0.0f;
    slowFollowerDb = 0.0f;
}

namespace
{
    namespace curveDetail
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
    } // namespace curveDetail
} // namespace

float curve::progressiveOutput (const Shape& s, float overshoot, float thresholdDb) noexcept
{
    const auto R = (double)s.R;
    const double D = std::sqrt (9.0 * R * R * R * R - 8.0 * R * R);
    const auto above = (float)(curveDetail::progressiveIntegral ((double)overshoot, R, D) -
                               curveDetail::progressiveIntegral ((double)s.progressiveStart, R, D));
    return thresholdDb + s.progressiveBase + above;
}

} // namespace zqk::frozen

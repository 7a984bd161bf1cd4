// One channel of detector and gain computer. The arithmetic is single precision
// and its order is fixed, because a Duva's local reduction is blended with the
// Sum's curve and both must come out of the same bits on every build; fused
// multiply-adds are switched off for the same reason.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

#include "engine/detector/DetectorUnit.h"

#include "engine/detector/FourWide.h"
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

namespace zqk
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
        return 1.0f - math::exp (-1.0f / (seconds * fs));
    }

    float cornerCoefficient (float cornerHz, float fs) noexcept
    {
        float f = std::max (20.0f, cornerHz);
        f = std::min (0.45f * fs, f);
        return 1.0f - math::exp (-twoPi * f / fs);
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
} // namespace

struct DetectorUnit::Measured
{
    // Level argument (the value whose logarithm is the level), level, ratio in
    // force and target reduction of each sample of a chunk; a multiple of four
    // long, so that the last group of four needs no tail.
    alignas (16) float argument[runChunk];
    alignas (16) float level[runChunk];
    alignas (16) float ratio[runChunk];
    alignas (16) float target[runChunk];
};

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
    if (coefficientRate == sampleRate && sameBits (coefficientAttackMs, params.attackMs) &&
        sameBits (coefficientReleaseMs, params.releaseMs) && sameBits (coefficientHpfHz, params.hpfHz) &&
        sameBits (coefficientLpfHz, params.lpfHz))
        return;

    coefficientRate = sampleRate;
    coefficientAttackMs = params.attackMs;
    coefficientReleaseMs = params.releaseMs;
    coefficientHpfHz = params.hpfHz;
    coefficientLpfHz = params.lpfHz;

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
    return 20.0f * math::log10 (std::max (1.0e-9f, std::max (std::abs (in1), std::abs (in0))));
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

    return 10.0f * math::log10 (std::max (1.0e-12f, std::max (meanSquare[1], meanSquare[0])));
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
// ---- runs -----------------------------------------------------------------
//
// A run splits each sample's work in two. What does not feed back (conditioning,
// level, logarithm, ratio and static curve) is computed for a chunk of samples
// at once, four at a time, with the same single operations as process so that
// every bit agrees; only the recursions (followers, collapse, envelope) remain
// per sample, and those of the units of a stereo pair are interleaved so that
// one unit's latency hides behind the others' work.

namespace
{
    int roundUpToFour (int n) noexcept
    {
        return (n + 3) & ~3;
    }
} // namespace

ZQK_ALWAYS_INLINE bool DetectorUnit::channelsAgree() const noexcept
{
    bool agree = true;

    for (int stage = 0; stage < 2; ++stage)
    {
        if (hpfOn)
            agree = agree && sameBits (highPassState[stage][0], highPassState[stage][1]);
        if (lpfOn)
            agree = agree && sameBits (lowPassState[stage][0], lowPassState[stage][1]);
    }

    if (params.detectorMode == 1)
        agree = agree && sameBits (meanSquare[0], meanSquare[1]);

    return agree;
}

ZQK_ALWAYS_INLINE void DetectorUnit::copyChannelState() noexcept
{
    for (int stage = 0; stage < 2; ++stage)
    {
        highPassState[stage][1] = highPassState[stage][0];
        lowPassState[stage][1] = lowPassState[stage][0];
    }
    meanSquare[1] = meanSquare[0];
}

void DetectorUnit::levelArguments (const float* in0, const float* in1, int n, float* argument) noexcept
{
    const bool filtering = hpfOn || lpfOn;
    const bool rms = params.detectorMode == 1;

#if ZQK_FOUR_WIDE
    if (!filtering && !rms)
    {
        // |conditioned (x)| is 0 for x not finite, else min (|x|, limit).
        const __m128 absMask = _mm_castsi128_ps (_mm_set1_epi32 (0x7FFFFFFF));
        const __m128 limit = _mm_set1_ps (sampleLimit);
        const __m128 floor = _mm_set1_ps (1.0e-9f);
        int k = 0;

        for (; k + 4 <= n; k += 4)
        {
            const __m128 a0 = _mm_min_ps (fourwide::finiteOrZero (_mm_and_ps (_mm_loadu_ps (in0 + k), absMask)), limit);
            const __m128 a1 = _mm_min_ps (fourwide::finiteOrZero (_mm_and_ps (_mm_loadu_ps (in1 + k), absMask)), limit);
            _mm_storeu_ps (argument + k, _mm_max_ps (_mm_max_ps (a1, a0), floor));
        }

        for (; k < n; ++k)
            argument[k] =
                std::max (1.0e-9f, std::max (std::abs (conditioned (in1[k])), std::abs (conditioned (in0[k]))));

        return;
    }
#endif

    // A unit fed the same signal on both inputs, with both channels' memories
    // equal, computes one channel and copies it.
    const bool oneChannel = in0 == in1 && channelsAgree();

    for (int k = 0; k < n; ++k)
    {
        const float a0 = filtering ? filteredInput (0, in0[k]) : conditioned (in0[k]);
        const float a1 = oneChannel ? a0 : filtering ? filteredInput (1, in1[k]) : conditioned (in1[k]);

        if (rms)
        {
            const float in[2] = {a0, a1};

            for (int i = 0; i < (oneChannel ? 1 : 2); ++i)
            {
                float& m = meanSquare[i];
                m += rmsCoeff * (in[i] * in[i] - m);

                if (!std::isfinite (m) || m < 0.0f)
                    m = 0.0f;
            }

            const float m1 = oneChannel ? meanSquare[0] : meanSquare[1];
            argument[k] = std::max (1.0e-12f, std::max (m1, meanSquare[0]));
        }
        else
        {
            argument[k] = std::max (1.0e-9f, std::max (std::abs (a1), std::abs (a0)));
        }
    }

    if (oneChannel)
        copyChannelState();
}

void DetectorUnit::measure (const float* in0, const float* in1, int n, Measured& m) noexcept
{
    const int padded = roundUpToFour (n);

    // 1. Level arguments, then their logarithms for the whole chunk.
    levelArguments (in0, in1, n, m.argument);
    for (int k = n; k < padded; ++k)
        m.argument[k] = 1.0f;
    math::log10Array (m.argument, m.level, padded);

    const float scale = params.detectorMode == 1 ? 10.0f : 20.0f;
    const curve::Shape& s = currentCurveShape();
    const float T = params.thresholdDb;
    const bool adaptive = params.adaptive != 0;
    const float baseRatio = std::isnan (params.ratioValue) ? 1.0f : std::max (params.ratioValue, 1.0f);

#if ZQK_FOUR_WIDE
    // 2. Level, ratio in force and the static curve, four samples at a time.
    const __m128 vScale = _mm_set1_ps (scale);
    const __m128 vSilence = _mm_set1_ps (silenceDb);
    const __m128 vT = _mm_set1_ps (T);
    const __m128 vH = _mm_set1_ps (s.h);
    const __m128 vMinusH = _mm_set1_ps (-s.h);
    const __m128 vKneeHalf = _mm_set1_ps (s.kneeHalf);
    const __m128 vMinusKneeHalf = _mm_set1_ps (-s.kneeHalf);
    const __m128 vKneeSlope = _mm_set1_ps (s.kneeSlope);
    const __m128 vKneeDenominator = _mm_set1_ps (s.kneeDenominator);
    const __m128 vR = _mm_set1_ps (s.R);
    const __m128 vKneeHalfOverR = _mm_set1_ps (s.kneeHalfOverR);
    const __m128 vSoftKnee = _mm_castsi128_ps (_mm_set1_epi32 (s.softKnee ? -1 : 0));
    const __m128 vRatio = _mm_set1_ps (baseRatio);
    const __m128 zero = _mm_setzero_ps();

    for (int k = 0; k < padded; k += 4)
    {
        const __m128 x = fourwide::finiteOr (_mm_mul_ps (vScale, _mm_load_ps (m.level + k)), vSilence);
        _mm_store_ps (m.level + k, x);

        const __m128 d = _mm_sub_ps (x, vT);
        const __m128 intoKnee = _mm_add_ps (d, vH);
        const __m128 kneeOut =
            _mm_add_ps (x, _mm_div_ps (_mm_mul_ps (vKneeSlope, _mm_mul_ps (intoKnee, intoKnee)), vKneeDenominator));
        const __m128 straightOut =
            _mm_add_ps (_mm_add_ps (vT, _mm_div_ps (_mm_sub_ps (d, vKneeHalf), vR)), vKneeHalfOverR);
        const __m128 insideKnee = _mm_and_ps (vSoftKnee, _mm_and_ps (_mm_cmplt_ps (vMinusH, d), _mm_cmplt_ps (d, vH)));
        const __m128 belowKnee = _mm_cmple_ps (d, vMinusKneeHalf);
        const __m128 out = fourwide::select (insideKnee, kneeOut, fourwide::select (belowKnee, x, straightOut));
        const __m128 reduction = _mm_sub_ps (x, out);
        const __m128 target = fourwide::finiteOrZero (_mm_and_ps (_mm_cmplt_ps (zero, reduction), reduction));
        _mm_store_ps (m.target + k, target);

        if (adaptive)
        {
            const __m128 grown =
                _mm_add_ps (vRatio, _mm_div_ps (_mm_add_ps (_mm_div_ps (_mm_mul_ps (_mm_set1_ps (2.0f), d), vRatio),
                                                            _mm_div_ps (vRatio, d)),
                                                _mm_set1_ps (3.0f)));
            _mm_store_ps (m.ratio + k, fourwide::select (_mm_cmple_ps (vRatio, d), grown, vRatio));
        }
    }

    // 3. The progressive section, where the adaptive curve reaches it, one sample at a time.
    if (adaptive)
        for (int k = 0; k < n; ++k)
            if (m.level[k] - T > s.progressiveStart)
                m.target[k] = targetReduction (m.level[k]);
#else
    for (int k = 0; k < n; ++k)
    {
        m.level[k] = finiteOr (scale * m.level[k], silenceDb);
        m.target[k] = targetReduction (m.level[k]);
        if (adaptive)
            m.ratio[k] = ratioInForce (m.level[k]);
    }
#endif

    if (!adaptive)
        for (int k = 0; k < padded; ++k)
            m.ratio[k] = baseRatio;
}

bool DetectorUnit::linkedAgrees (const DetectorUnit& p, const DetectorUnit& q, const DetectorUnit& linked) noexcept
{
    // The linked unit's level is the larger of p's and q's when it filters and
    // averages its two inputs as p and q do, and its curve is theirs.
    for (const auto* unit : {&p, &q})
    {
        const auto& a = unit->params;
        const auto& b = linked.params;

        if (!(sameBits (a.thresholdDb, b.thresholdDb) && sameBits (a.ratioValue, b.ratioValue) &&
              sameBits (a.kneeDb, b.kneeDb) && a.adaptive == b.adaptive && a.detectorMode == b.detectorMode &&
              unit->hpfOn == linked.hpfOn && unit->lpfOn == linked.lpfOn &&
              sameBits (unit->hpfCoeff, linked.hpfCoeff) && sameBits (unit->lpfCoeff, linked.lpfCoeff) &&
              sameBits (unit->rmsCoeff, linked.rmsCoeff) && unit->channelsAgree()))
            return false;
    }

    for (int stage = 0; stage < 2; ++stage)
    {
        if (linked.hpfOn && !(sameBits (linked.highPassState[stage][0], p.highPassState[stage][0]) &&
                              sameBits (linked.highPassState[stage][1], q.highPassState[stage][1])))
            return false;
        if (linked.lpfOn && !(sameBits (linked.lowPassState[stage][0], p.lowPassState[stage][0]) &&
                              sameBits (linked.lowPassState[stage][1], q.lowPassState[stage][1])))
            return false;
    }

    return linked.params.detectorMode != 1 ||
           (sameBits (linked.meanSquare[0], p.meanSquare[0]) && sameBits (linked.meanSquare[1], q.meanSquare[1]));
}

void DetectorUnit::pickLinked (const DetectorUnit& p, const DetectorUnit& q, const Measured& a, const Measured& b,
                               int n, Measured& c) noexcept
{
    // Equal arguments give equal levels, so either side may be taken on a tie.
    int k = 0;
#if ZQK_FOUR_WIDE
    for (; k + 4 <= n; k += 4)
    {
        const __m128 fromP = _mm_cmplt_ps (_mm_load_ps (b.argument + k), _mm_load_ps (a.argument + k));
        const auto pick = [fromP] (const float* x, const float* y)
        { return fourwide::select (fromP, _mm_load_ps (x), _mm_load_ps (y)); };
        _mm_store_ps (c.level + k, pick (a.level + k, b.level + k));
        _mm_store_ps (c.ratio + k, pick (a.ratio + k, b.ratio + k));
        _mm_store_ps (c.target + k, pick (a.target + k, b.target + k));
    }
#endif
    for (; k < n; ++k)
    {
        const bool fromP = b.argument[k] < a.argument[k];
        c.level[k] = fromP ? a.level[k] : b.level[k];
        c.ratio[k] = fromP ? a.ratio[k] : b.ratio[k];
        c.target[k] = fromP ? a.target[k] : b.target[k];
    }

    // The memories the linked unit would have reached on its own.
    for (int stage = 0; stage < 2; ++stage)
    {
        if (hpfOn)
        {
            highPassState[stage][0] = p.highPassState[stage][0];
            highPassState[stage][1] = q.highPassState[stage][1];
        }
        if (lpfOn)
        {
            lowPassState[stage][0] = p.lowPassState[stage][0];
            lowPassState[stage][1] = q.lowPassState[stage][1];
        }
    }

    if (params.detectorMode == 1)
    {
        meanSquare[0] = p.meanSquare[0];
        meanSquare[1] = q.meanSquare[1];
    }
}

void DetectorUnit::summarise (const Measured& m, int n, RunSummary& summary) noexcept
{
    // Levels and ratios are finite and never -0, so their largest is the same in any order.
    float maxLevel = summary.maxLevelDb;
    float maxRatio = summary.maxEffectiveRatio;
    int k = 0;

#if ZQK_FOUR_WIDE
    __m128 levels = _mm_set1_ps (maxLevel);
    __m128 ratios = _mm_set1_ps (maxRatio);
    for (; k + 4 <= n; k += 4)
    {
        levels = _mm_max_ps (levels, _mm_load_ps (m.level + k));
        ratios = _mm_max_ps (ratios, _mm_load_ps (m.ratio + k));
    }
    alignas (16) float lanes[2][4];
    _mm_store_ps (lanes[0], levels);
    _mm_store_ps (lanes[1], ratios);
    for (int i = 0; i < 4; ++i)
    {
        maxLevel = std::max (maxLevel, lanes[0][i]);
        maxRatio = std::max (maxRatio, lanes[1][i]);
    }
#endif

    for (; k < n; ++k)
    {
        maxLevel = std::max (maxLevel, m.level[k]);
        maxRatio = std::max (maxRatio, m.ratio[k]);
    }

    summary.maxLevelDb = maxLevel;
    summary.maxEffectiveRatio = maxRatio;
    levelDb = m.level[n - 1];
    effectiveRatio = m.ratio[n - 1];
}

// The recursions of one unit with the coefficients they use, held in locals
// while a chunk runs.
struct DetectorUnit::Follower
{
    DetectorUnit* unit;
    float envelope, collapseAverage, collapseExtra, fastFollower, slowFollower, transient;
    float attack, release, fastRelease, slowRelease, fastFollowerCoeff, slowFollowerCoeff, transientRise, transientFall,
        collapseAverageCoeff, collapseRise, collapseFall, collapseAmount;
    float lastDelta = 0.0f;
    float maxExtra = 0.0f;

    // delta > 0 ? a : b, kept in the vector registers (a select through integer
    // registers would lengthen the envelope's dependency chain).
    ZQK_ALWAYS_INLINE static float selectIfPositive (float delta, float a, float b) noexcept
    {
#if ZQK_FOUR_WIDE
        const __m128 mask = _mm_cmpgt_ss (_mm_set_ss (delta), _mm_setzero_ps());
        return _mm_cvtss_f32 (fourwide::select (mask, _mm_set_ss (a), _mm_set_ss (b)));
#else
        return curve::branchFreeSelect (delta > 0.0f, a, b);
#endif
    }

    explicit Follower (DetectorUnit& u) noexcept
        : unit (&u), envelope (u.envelopeDb), collapseAverage (u.collapseAverageDb), collapseExtra (u.collapseExtraDb),
          fastFollower (u.fastFollowerDb), slowFollower (u.slowFollowerDb), transient (u.transientIndex),
          attack (u.attackCoeff), release (u.releaseCoeff), fastRelease (u.fastReleaseCoeff),
          slowRelease (u.slowReleaseCoeff), fastFollowerCoeff (u.fastFollowerCoeff),
          slowFollowerCoeff (u.slowFollowerCoeff), transientRise (u.transientRiseCoeff),
          transientFall (u.transientFallCoeff), collapseAverageCoeff (u.collapseAverageCoeff),
          collapseRise (u.collapseRiseCoeff), collapseFall (u.collapseFallCoeff),
          collapseAmount (u.params.collapseAmount)
    {
    }

    void store() const noexcept
    {
        unit->envelopeDb = envelope;
        unit->collapseAverageDb = collapseAverage;
        unit->collapseExtraDb = collapseExtra;
        unit->fastFollowerDb = fastFollower;
        unit->slowFollowerDb = slowFollower;
        unit->transientIndex = transient;
    }

    // One sample of process from step 5 on, in the same order.
    template <bool autoRelease, bool collapse> ZQK_ALWAYS_INLINE float step (float targetDb) noexcept
    {
        float releaseNow = release;

        if constexpr (autoRelease)
        {
            if (targetDb > 0.01f)
            {
                fastFollower += (targetDb - fastFollower) * fastFollowerCoeff;
                slowFollower += (targetDb - slowFollower) * slowFollowerCoeff;
                const float distance = std::abs (fastFollower - slowFollower);
                transient += (distance - transient) * (distance > transient ? transientRise : transientFall);
            }

            const float t = std::clamp (transient / 3.0f, 0.0f, 1.0f);
            releaseNow = slowRelease + (fastRelease - slowRelease) * t;
        }

        collapseAverage += (targetDb - collapseAverage) * collapseAverageCoeff;

        if constexpr (collapse)
        {
            const float jumpDb = std::max (0.0f, targetDb - collapseAverage - 3.0f);
            const float wanted = std::min (4.0f, collapseAmount * 0.6f * jumpDb);
            collapseExtra += (wanted - collapseExtra) * (wanted > collapseExtra ? collapseRise : collapseFall);
        }
        else
        {
            collapseExtra = 0.0f;
        }

        // Both candidate steps are computed and one is kept: the product of the
        // chosen coefficient is the same either way, and the choice no longer
        // lies on the envelope's chain of dependent operations.
        const float delta = targetDb - envelope;
        const float attacked = envelope + attack * delta;
        const float released = envelope + releaseNow * delta;
        envelope = selectIfPositive (delta, attacked, released);
        lastDelta = delta;

        const float out = envelope + collapseExtra;

        if (!std::isfinite (out)) [[unlikely]]
        {
            collapseAverage = collapseExtra = envelope = transient = fastFollower = slowFollower = 0.0f;
            return 0.0f;
        }

        maxExtra = std::max (maxExtra, collapseExtra);
        return std::max (out, 0.0f);
    }
};

namespace
{
    template <int count, bool autoRelease, bool collapse, typename Follower>
    void followChunk (Follower* followers, const float* const* targets, float* const* gr,
                      float (*deltas)[DetectorUnit::runChunk], int n) noexcept
    {
        // Locals the compiler can keep in registers: nothing written below can alias them.
        Follower local[3] = {followers[0], followers[count > 1 ? 1 : 0], followers[count > 2 ? 2 : 0]};
        const float* __restrict in[count];
        float* __restrict out[count];
        float* __restrict delta[count];
        for (int u = 0; u < count; ++u)
        {
            in[u] = targets[u];
            out[u] = gr[u];
            delta[u] = deltas[u];
        }

        for (int k = 0; k < n; ++k)
            for (int u = 0; u < count; ++u)
            {
                out[u][k] = local[u].template step<autoRelease, collapse> (in[u][k]);
                delta[u][k] = local[u].lastDelta;
            }

        for (int u = 0; u < count; ++u)
            followers[u] = local[u];
    }

#if ZQK_FOUR_WIDE
    // The recursions of up to four units side by side, one unit per lane: the
    // same single operations as Follower::step, so every lane keeps its bits,
    // and one chain of dependent operations serves all the units.
    struct Lanes
    {
        __m128 envelope, collapseAverage, collapseExtra, fastFollower, slowFollower, transient;
        __m128 attack, release, fastRelease, slowRelease, fastFollowerCoeff, slowFollowerCoeff, transientRise,
            transientFall, collapseAverageCoeff, collapseRise, collapseFall, collapseAmount, maxExtra;
    };

    template <typename Follower> __m128 laneOf (const Follower* f, float Follower::*member) noexcept
    {
        return _mm_setr_ps (f[0].*member, f[1].*member, f[2].*member, f[0].*member);
    }

    template <bool autoRelease, bool collapse, typename Follower>
    void followLanes (Follower* f, int count, const float* const* targets, float* const* gr,
                      float (*deltas)[DetectorUnit::runChunk], int n) noexcept
    {
        Lanes s;
        s.envelope = laneOf (f, &Follower::envelope);
        s.collapseAverage = laneOf (f, &Follower::collapseAverage);
        s.collapseExtra = laneOf (f, &Follower::collapseExtra);
        s.fastFollower = laneOf (f, &Follower::fastFollower);
        s.slowFollower = laneOf (f, &Follower::slowFollower);
        s.transient = laneOf (f, &Follower::transient);
        s.attack = laneOf (f, &Follower::attack);
        s.release = laneOf (f, &Follower::release);
        s.fastRelease = laneOf (f, &Follower::fastRelease);
        s.slowRelease = laneOf (f, &Follower::slowRelease);
        s.fastFollowerCoeff = laneOf (f, &Follower::fastFollowerCoeff);
        s.slowFollowerCoeff = laneOf (f, &Follower::slowFollowerCoeff);
        s.transientRise = laneOf (f, &Follower::transientRise);
        s.transientFall = laneOf (f, &Follower::transientFall);
        s.collapseAverageCoeff = laneOf (f, &Follower::collapseAverageCoeff);
        s.collapseRise = laneOf (f, &Follower::collapseRise);
        s.collapseFall = laneOf (f, &Follower::collapseFall);
        s.collapseAmount = laneOf (f, &Follower::collapseAmount);
        s.maxExtra = laneOf (f, &Follower::maxExtra);

        // Targets side by side, one sample per vector.
        alignas (16) float in[DetectorUnit::runChunk][4];
        alignas (16) float out[DetectorUnit::runChunk][4];
        alignas (16) float delta[DetectorUnit::runChunk][4];
        int first = 0;
        for (; first + 4 <= n; first += 4)
        {
            __m128 r0 = _mm_loadu_ps (targets[0] + first);
            __m128 r1 = _mm_loadu_ps (targets[count > 1 ? 1 : 0] + first);
            __m128 r2 = _mm_loadu_ps (targets[count > 2 ? 2 : 0] + first);
            __m128 r3 = r0;
            _MM_TRANSPOSE4_PS (r0, r1, r2, r3);
            _mm_store_ps (in[first], r0);
            _mm_store_ps (in[first + 1], r1);
            _mm_store_ps (in[first + 2], r2);
            _mm_store_ps (in[first + 3], r3);
        }
        for (int k = first; k < n; ++k)
            for (int u = 0; u < 4; ++u)
                in[k][u] = targets[u < count ? u : 0][k];

        const __m128 zero = _mm_setzero_ps();
        const __m128 one = _mm_set1_ps (1.0f);
        const __m128 three = _mm_set1_ps (3.0f);
        const __m128 four = _mm_set1_ps (4.0f);
        const __m128 threshold = _mm_set1_ps (0.01f);
        const __m128 sixTenths = _mm_set1_ps (0.6f);
        const __m128 absMask = _mm_castsi128_ps (_mm_set1_epi32 (0x7FFFFFFF));

        for (int k = 0; k < n; ++k)
        {
            const __m128 t = _mm_load_ps (in[k]);
            __m128 releaseNow = s.release;

            if constexpr (autoRelease)
            {
                const __m128 judged = _mm_cmpgt_ps (t, threshold);
                const __m128 fast =
                    _mm_add_ps (s.fastFollower, _mm_mul_ps (_mm_sub_ps (t, s.fastFollower), s.fastFollowerCoeff));
                const __m128 slow =
                    _mm_add_ps (s.slowFollower, _mm_mul_ps (_mm_sub_ps (t, s.slowFollower), s.slowFollowerCoeff));
                const __m128 distance = _mm_and_ps (_mm_sub_ps (fast, slow), absMask);
                const __m128 coefficient =
                    fourwide::select (_mm_cmpgt_ps (distance, s.transient), s.transientRise, s.transientFall);
                const __m128 transient =
                    _mm_add_ps (s.transient, _mm_mul_ps (_mm_sub_ps (distance, s.transient), coefficient));
                s.fastFollower = fourwide::select (judged, fast, s.fastFollower);
                s.slowFollower = fourwide::select (judged, slow, s.slowFollower);
                s.transient = fourwide::select (judged, transient, s.transient);

                const __m128 q = _mm_div_ps (s.transient, three);
                const __m128 clamped = fourwide::clampTo (q, zero, one);
                releaseNow =
                    _mm_add_ps (s.slowRelease, _mm_mul_ps (_mm_sub_ps (s.fastRelease, s.slowRelease), clamped));
            }

            s.collapseAverage =
                _mm_add_ps (s.collapseAverage, _mm_mul_ps (_mm_sub_ps (t, s.collapseAverage), s.collapseAverageCoeff));

            if constexpr (collapse)
            {
                const __m128 excess = _mm_sub_ps (_mm_sub_ps (t, s.collapseAverage), three);
                const __m128 jump = _mm_and_ps (_mm_cmplt_ps (zero, excess), excess);
                const __m128 asked = _mm_mul_ps (_mm_mul_ps (s.collapseAmount, sixTenths), jump);
                const __m128 wanted = fourwide::minOf (four, asked);
                const __m128 coefficient =
                    fourwide::select (_mm_cmpgt_ps (wanted, s.collapseExtra), s.collapseRise, s.collapseFall);
                s.collapseExtra =
                    _mm_add_ps (s.collapseExtra, _mm_mul_ps (_mm_sub_ps (wanted, s.collapseExtra), coefficient));
            }
            else
            {
                s.collapseExtra = zero;
            }

            const __m128 d = _mm_sub_ps (t, s.envelope);
            const __m128 attacked = _mm_add_ps (s.envelope, _mm_mul_ps (s.attack, d));
            const __m128 released = _mm_add_ps (s.envelope, _mm_mul_ps (releaseNow, d));
            s.envelope = fourwide::select (_mm_cmpgt_ps (d, zero), attacked, released);
            _mm_store_ps (delta[k], d);

            __m128 o = _mm_add_ps (s.envelope, s.collapseExtra);
            const __m128 finite = fourwide::finiteMask (o);

            if (_mm_movemask_ps (finite) != 0xF) [[unlikely]]
            {
                s.collapseAverage = _mm_and_ps (finite, s.collapseAverage);
                s.collapseExtra = _mm_and_ps (finite, s.collapseExtra);
                s.envelope = _mm_and_ps (finite, s.envelope);
                s.transient = _mm_and_ps (finite, s.transient);
                s.fastFollower = _mm_and_ps (finite, s.fastFollower);
                s.slowFollower = _mm_and_ps (finite, s.slowFollower);
                o = _mm_and_ps (finite, o);
            }

            s.maxExtra = fourwide::maxOf (s.maxExtra, s.collapseExtra);
            _mm_store_ps (out[k], fourwide::maxOf (o, zero));
        }

        alignas (16) float lanes[19][4];
        const __m128* fields[] = {&s.envelope,     &s.collapseAverage, &s.collapseExtra, &s.fastFollower,
                                  &s.slowFollower, &s.transient,       &s.maxExtra};
        for (int i = 0; i < 7; ++i)
            _mm_store_ps (lanes[i], *fields[i]);

        for (int u = 0; u < count; ++u)
        {
            f[u].envelope = lanes[0][u];
            f[u].collapseAverage = lanes[1][u];
            f[u].collapseExtra = lanes[2][u];
            f[u].fastFollower = lanes[3][u];
            f[u].slowFollower = lanes[4][u];
            f[u].transient = lanes[5][u];
            f[u].maxExtra = lanes[6][u];
            f[u].lastDelta = n > 0 ? delta[n - 1][u] : f[u].lastDelta;

            for (int k = first; k < n; ++k)
            {
                gr[u][k] = out[k][u];
                deltas[u][k] = delta[k][u];
            }
        }

        // Back from one vector per sample to one row per unit, four samples at a time.
        for (int k = 0; k + 4 <= first; k += 4)
        {
            for (int which = 0; which < 2; ++which)
            {
                const auto& rows = which == 0 ? out : delta;
                __m128 r0 = _mm_load_ps (rows[k]), r1 = _mm_load_ps (rows[k + 1]), r2 = _mm_load_ps (rows[k + 2]),
                       r3 = _mm_load_ps (rows[k + 3]);
                _MM_TRANSPOSE4_PS (r0, r1, r2, r3);
                const __m128 byUnit[3] = {r0, r1, r2};
                for (int u = 0; u < count; ++u)
                    _mm_storeu_ps ((which == 0 ? gr[u] : deltas[u]) + k, byUnit[u]);
            }
        }
    }

    template <typename Follower>
    void followLanesFor (bool autoRelease, bool collapse, Follower* f, int count, const float* const* targets,
                         float* const* gr, float (*deltas)[DetectorUnit::runChunk], int n) noexcept
    {
        if (autoRelease)
        {
            if (collapse)
                followLanes<true, true> (f, count, targets, gr, deltas, n);
            else
                followLanes<true, false> (f, count, targets, gr, deltas, n);
        }
        else
        {
            if (collapse)
                followLanes<false, true> (f, count, targets, gr, deltas, n);
            else
                followLanes<false, false> (f, count, targets, gr, deltas, n);
        }
    }
#endif

    template <int count, typename Follower>
    void followChunkFor (bool autoRelease, bool collapse, Follower* followers, const float* const* targets,
                         float* const* gr, float (*deltas)[DetectorUnit::runChunk], int n) noexcept
    {
        if (autoRelease)
        {
            if (collapse)
                followChunk<count, true, true> (followers, targets, gr, deltas, n);
            else
                followChunk<count, true, false> (followers, targets, gr, deltas, n);
        }
        else
        {
            if (collapse)
                followChunk<count, false, true> (followers, targets, gr, deltas, n);
            else
                followChunk<count, false, false> (followers, targets, gr, deltas, n);
        }
    }
} // namespace

void DetectorUnit::follow (DetectorUnit* const* units, const Measured* const* measured, float* const* gr, int count,
                           int n, RunSummary* const* summaries) noexcept
{
    const auto autoReleaseOf = [] (const DetectorUnit* u) { return u->params.autoRelease != 0; };
    const auto collapseOf = [] (const DetectorUnit* u) { return u->params.collapseAmount > 0.001f; };

    bool sameKind = true;
    for (int u = 1; u < count; ++u)
        sameKind = sameKind && autoReleaseOf (units[u]) == autoReleaseOf (units[0]) &&
                   collapseOf (units[u]) == collapseOf (units[0]);

    if (!sameKind)
    {
        for (int u = 0; u < count; ++u)
            follow (units + u, measured + u, gr + u, 1, n, summaries + u);
        return;
    }

    Follower followers[3] = {Follower (*units[0]), Follower (*units[count > 1 ? 1 : 0]),
                             Follower (*units[count > 2 ? 2 : 0])};
    const float* targets[3] = {measured[0]->target, measured[count > 1 ? 1 : 0]->target,
                               measured[count > 2 ? 2 : 0]->target};
    const bool autoRelease = autoReleaseOf (units[0]);
    const bool collapse = collapseOf (units[0]);
    // Each sample's envelope delta, for the attack and release indicators: found
    // afterwards, because a branch per sample on them is mispredicted often.
    float deltas[3][runChunk];

#if ZQK_FOUR_WIDE
    followLanesFor (autoRelease, collapse, followers, count, targets, gr, deltas, n);
#else
    switch (count)
    {
    case 1:
        followChunkFor<1> (autoRelease, collapse, followers, targets, gr, deltas, n);
        break;
    case 2:
        followChunkFor<2> (autoRelease, collapse, followers, targets, gr, deltas, n);
        break;
    default:
        followChunkFor<3> (autoRelease, collapse, followers, targets, gr, deltas, n);
        break;
    }
#endif

    for (int u = 0; u < count; ++u)
    {
        auto& f = followers[u];
        f.store();
        units[u]->isAttacking = f.lastDelta > 0.05f ? 1 : 0;
        units[u]->isReleasing = f.lastDelta < -0.05f ? 1 : 0;
        auto& summary = *summaries[u];
        for (int k = n - 1; k >= 0; --k)
        {
            if (deltas[u][k] > 0.05f || deltas[u][k] < -0.05f)
            {
                summary.lastDirection = deltas[u][k] > 0.05f ? 1 : -1;
                break;
            }
        }
        summary.maxCollapseExtraDb = std::max (summary.maxCollapseExtraDb, f.maxExtra);
    }
}

void DetectorUnit::processRun (const float* in0, const float* in1, float* gr, int n, RunSummary& summary) noexcept
{
    Measured m;
    DetectorUnit* self = this;
    const Measured* measured = &m;
    RunSummary* summaries = &summary;

    for (int start = 0; start < n; start += runChunk)
    {
        const int length = std::min (runChunk, n - start);
        float* out = gr + start;
        measure (in0 + start, in1 + start, length, m);
        summarise (m, length, summary);
        follow (&self, &measured, &out, 1, length, &summaries);
    }
}

void DetectorUnit::processStereoRun (DetectorUnit& left, DetectorUnit* right, DetectorUnit& linked, const float* l,
                                     const float* r, float* grLeft, float* grRight, float* grLinked, int n,
                                     RunSummary* summaries) noexcept
{
    Measured a, b, c;
    DetectorUnit& q = right != nullptr ? *right : left;
    const float* linkedRight = right != nullptr ? r : l;

    for (int start = 0; start < n; start += runChunk)
    {
        const int length = std::min (runChunk, n - start);

        // Agreement is judged before the chunk moves any memory.
        const bool pick = linkedAgrees (left, q, linked);

        left.measure (l + start, l + start, length, a);
        if (right != nullptr)
            right->measure (r + start, r + start, length, b);
        const Measured& fromQ = right != nullptr ? b : a;

        if (pick)
            linked.pickLinked (left, q, a, fromQ, length, c);
        else
            linked.measure (l + start, linkedRight + start, length, c);

        left.summarise (a, length, summaries[0]);
        if (right != nullptr)
            right->summarise (b, length, summaries[1]);
        linked.summarise (c, length, summaries[2]);

        if (right != nullptr)
        {
            DetectorUnit* units[3] = {&left, right, &linked};
            const Measured* measured[3] = {&a, &b, &c};
            float* out[3] = {grLeft + start, grRight + start, grLinked + start};
            RunSummary* sums[3] = {&summaries[0], &summaries[1], &summaries[2]};
            follow (units, measured, out, 3, length, sums);
        }
        else
        {
            DetectorUnit* units[2] = {&left, &linked};
            const Measured* measured[2] = {&a, &c};
            float* out[2] = {grLeft + start, grLinked + start};
            RunSummary* sums[2] = {&summaries[0], &summaries[2]};
            follow (units, measured, out, 2, length, sums);
        }
    }
}
} // namespace zqk

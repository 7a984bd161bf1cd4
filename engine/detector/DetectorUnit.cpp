// One channel of detector and gain computer. The arithmetic is single precision
// and its order is fixed, because a Duva's local reduction is blended with the
// Sum's curve and both must come out of the same bits on every build; fused
// multiply-adds are switched off for the same reason.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

#include "engine/detector/DetectorUnit.h"

#include "engine/detector/RunKernels.h"
#include "engine/detector/Transcendental.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace zqk
{
namespace
{
    using run::conditioned;
    using run::silenceDb;

    constexpr float twoPi = 6.283185307179586f;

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
// What a run measures and follows is computed by the kernels of RunKernels.h;
// the unit decides which of them run, prepares their input and takes their
// results into its state.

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
        run::peakArguments (in0, in1, n, argument);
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

void DetectorUnit::measure (const float* in0, const float* in1, int n, run::Measured& m) noexcept
{
    const int padded = roundUpToFour (n);

    // 1. Level arguments, then their logarithms for the whole chunk.
    levelArguments (in0, in1, n, m.argument);
    for (int k = n; k < padded; ++k)
        m.argument[k] = 1.0f;
    math::log10Array (m.argument, m.level, padded);

    const float scale = params.detectorMode == 1 ? 10.0f : 20.0f;
    const bool adaptive = params.adaptive != 0;
    const float baseRatio = std::isnan (params.ratioValue) ? 1.0f : std::max (params.ratioValue, 1.0f);

#if ZQK_FOUR_WIDE
    // 2. Level, ratio in force and the static curve, four samples at a time.
    const curve::Shape& s = currentCurveShape();
    const float T = params.thresholdDb;
    run::levelsAndTargets ({s, scale, T, baseRatio, adaptive}, padded, m);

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

void DetectorUnit::pickLinked (const DetectorUnit& p, const DetectorUnit& q, const run::Measured& a,
                               const run::Measured& b, int n, run::Measured& c) noexcept
{
    run::pickLouder (a, b, n, c);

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

void DetectorUnit::summarise (const run::Measured& m, int n, RunSummary& summary) noexcept
{
    float maxLevel = summary.maxLevelDb;
    float maxRatio = summary.maxEffectiveRatio;
    run::mergeMaxima (m, n, maxLevel, maxRatio);

    summary.maxLevelDb = maxLevel;
    summary.maxEffectiveRatio = maxRatio;
    levelDb = m.level[n - 1];
    effectiveRatio = m.ratio[n - 1];
}

void DetectorUnit::follow (DetectorUnit* const* units, const run::Measured* const* measured, float* const* gr,
                           int count, int n, RunSummary* const* summaries) noexcept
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

    run::Follower followers[3] = {run::Follower (*units[0]), run::Follower (*units[count > 1 ? 1 : 0]),
                                  run::Follower (*units[count > 2 ? 2 : 0])};
    const float* targets[3] = {measured[0]->target, measured[count > 1 ? 1 : 0]->target,
                               measured[count > 2 ? 2 : 0]->target};
    const bool autoRelease = autoReleaseOf (units[0]);
    const bool collapse = collapseOf (units[0]);
    // Each sample's envelope delta, for the attack and release indicators: found
    // afterwards, because a branch per sample on them is mispredicted often.
    float deltas[3][runChunk];

    run::follow (autoRelease, collapse, followers, count, targets, gr, deltas, n);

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
    run::Measured m;
    DetectorUnit* self = this;
    const run::Measured* measured = &m;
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
    run::Measured a, b, c;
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
        const run::Measured& fromQ = right != nullptr ? b : a;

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
            const run::Measured* measured[3] = {&a, &b, &c};
            float* out[3] = {grLeft + start, grRight + start, grLinked + start};
            RunSummary* sums[3] = {&summaries[0], &summaries[1], &summaries[2]};
            follow (units, measured, out, 3, length, sums);
        }
        else
        {
            DetectorUnit* units[2] = {&left, &linked};
            const run::Measured* measured[2] = {&a, &c};
            float* out[2] = {grLeft + start, grLinked + start};
            RunSummary* sums[2] = {&summaries[0], &summaries[2]};
            follow (units, measured, out, 2, length, sums);
        }
    }
}
} // namespace zqk

// The part of a chunk that does not feed back: level arguments, levels, the
// static curve and the ratio in force, four samples at a time, each lane with
// the same single operations, in the same order, as DetectorUnit::process.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

#include "engine/detector/RunKernels.h"

namespace zqk::run
{
#if ZQK_FOUR_WIDE
// Matches the scalar tail bit for bit because no NaN or -0 reaches minps or maxps. The absolute
// value clears the sign, and finiteOrZero turns infinities and NaNs into +0, so every operand is a
// non-negative number and the operand that those instructions favour on ties cannot change the
// result. Any n works: the last n mod 4 samples go through the scalar loop, and the unaligned
// loads and stores need no alignment of the three arrays.
void peakArguments (const float* in0, const float* in1, int n, float* argument) noexcept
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
        argument[k] = std::max (1.0e-9f, std::max (std::abs (conditioned (in1[k])), std::abs (conditioned (in0[k]))));
}

// Works in place on m: level goes in as a logarithm and comes out in dB, target is overwritten,
// and ratio is written only on the adaptive curve. padded must be a multiple of four no larger
// than chunk, because the aligned loads and stores step four floats at a time with no tail.
void levelsAndTargets (const CurveSettings& settings, int padded, Measured& m) noexcept
{
    const curve::Shape& s = settings.shape;
    const __m128 vScale = _mm_set1_ps (settings.levelScale);
    const __m128 vSilence = _mm_set1_ps (silenceDb);
    const __m128 vT = _mm_set1_ps (settings.thresholdDb);
    const __m128 vH = _mm_set1_ps (s.h);
    const __m128 vMinusH = _mm_set1_ps (-s.h);
    const __m128 vKneeHalf = _mm_set1_ps (s.kneeHalf);
    const __m128 vMinusKneeHalf = _mm_set1_ps (-s.kneeHalf);
    const __m128 vKneeSlope = _mm_set1_ps (s.kneeSlope);
    const __m128 vKneeDenominator = _mm_set1_ps (s.kneeDenominator);
    const __m128 vR = _mm_set1_ps (s.R);
    const __m128 vKneeHalfOverR = _mm_set1_ps (s.kneeHalfOverR);
    const __m128 vSoftKnee = _mm_castsi128_ps (_mm_set1_epi32 (s.softKnee ? -1 : 0));
    const __m128 vRatio = _mm_set1_ps (settings.baseRatio);
    const __m128 zero = _mm_setzero_ps();

    for (int k = 0; k < padded; k += 4)
    {
        // Any level that is not finite becomes silenceDb before the curve sees it.
        const __m128 x = fourwide::finiteOr (_mm_mul_ps (vScale, _mm_load_ps (m.level + k)), vSilence);
        _mm_store_ps (m.level + k, x);

        // Every branch of the curve is computed in all lanes, and the masks pick one in the scalar
        // order: inside the soft knee first, then at or below the knee, else the straight section.
        // With a hard knee and kneeHalf and kneeHalfOverR both 0, T -20, x -10 and R 4 give d 10
        // and out -20 + 10/4 = -17.5, a reduction of 7.5 dB.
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
        // Keeps only a positive, finite reduction. The compare is false for zero, negative and NaN
        // lanes, and finiteOrZero clears +inf, so those lanes store +0.
        const __m128 target = fourwide::finiteOrZero (_mm_and_ps (_mm_cmplt_ps (zero, reduction), reduction));
        _mm_store_ps (m.target + k, target);

        if (settings.adaptive)
        {
            // Once d reaches the base ratio, the ratio in force is ratio + (2d/ratio + ratio/d)/3;
            // for ratio 4 and d 8 that is 4 + (4 + 0.5)/3 = 5.5. Lanes with d below the ratio
            // still compute the quotient, but the select discards it and keeps the base ratio.
            const __m128 grown =
                _mm_add_ps (vRatio, _mm_div_ps (_mm_add_ps (_mm_div_ps (_mm_mul_ps (_mm_set1_ps (2.0f), d), vRatio),
                                                            _mm_div_ps (vRatio, d)),
                                                _mm_set1_ps (3.0f)));
            _mm_store_ps (m.ratio + k, fourwide::select (_mm_cmple_ps (vRatio, d), grown, vRatio));
        }
    }
}
#endif

void pickLouder (const Measured& p, const Measured& q, int n, Measured& linked) noexcept
{
    // Equal arguments give equal levels, so either side may be taken on a tie.
    int k = 0;
#if ZQK_FOUR_WIDE
    for (; k + 4 <= n; k += 4)
    {
        // A lane takes p only where q's argument is strictly smaller, which is exactly the scalar
        // test below, so ties and NaN arguments take q on both paths. Aligned loads hold because k
        // steps by four from zero through the aligned arrays of Measured.
        const __m128 fromP = _mm_cmplt_ps (_mm_load_ps (q.argument + k), _mm_load_ps (p.argument + k));
        const auto pick = [fromP] (const float* x, const float* y)
        { return fourwide::select (fromP, _mm_load_ps (x), _mm_load_ps (y)); };
        _mm_store_ps (linked.level + k, pick (p.level + k, q.level + k));
        _mm_store_ps (linked.ratio + k, pick (p.ratio + k, q.ratio + k));
        _mm_store_ps (linked.target + k, pick (p.target + k, q.target + k));
    }
#endif
    for (; k < n; ++k)
    {
        const bool fromP = q.argument[k] < p.argument[k];
        linked.level[k] = fromP ? p.level[k] : q.level[k];
        linked.ratio[k] = fromP ? p.ratio[k] : q.ratio[k];
        linked.target[k] = fromP ? p.target[k] : q.target[k];
    }
}

void mergeMaxima (const Measured& m, int n, float& maxLevel, float& maxRatio) noexcept
{
    // Levels and ratios are finite and never -0, so their largest is the same in any order.
    float level = maxLevel, ratio = maxRatio;
    int k = 0;

#if ZQK_FOUR_WIDE
    // Each lane starts from the incoming maxima, so the fold of the four lanes afterwards includes
    // them. With n below four the vector loop does not run, and the lanes only repeat the start
    // values.
    __m128 levels = _mm_set1_ps (level);
    __m128 ratios = _mm_set1_ps (ratio);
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
        level = std::max (level, lanes[0][i]);
        ratio = std::max (ratio, lanes[1][i]);
    }
#endif

    for (; k < n; ++k)
    {
        level = std::max (level, m.level[k]);
        ratio = std::max (ratio, m.ratio[k]);
    }

    maxLevel = level;
    maxRatio = ratio;
}
} // namespace zqk::run

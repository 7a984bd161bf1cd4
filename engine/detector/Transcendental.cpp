// The three paths below must stay operation for operation the same: every
// double step of the scalar code has its counterpart, in the same order, in
// the SSE2 and AVX2 code. Contraction into fused multiply-adds is off for the
// whole library, and the AVX2 functions are not compiled for FMA either.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

#include "engine/detector/Transcendental.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>

#if defined(__x86_64__) || defined(_M_X64)
// Set to 1 on x86-64, where the SSE2 and AVX2 paths below are compiled; elsewhere only the scalar
// path exists.
#define ZQK_X86 1
#include <immintrin.h>
#else
#define ZQK_X86 0
#endif

namespace zqk::math
{
namespace
{
    // log10 (x) = e log10 (2) + ln (m) log10 (e), with x = 2^e m and m in [sqrt(1/2), sqrt(2)).
    constexpr double log10Of2 = 0x1.34413509f79ffp-2;
    // Both constants are double because every intermediate step is carried in double and only the
    // final sum is rounded to float.
    constexpr double log10OfE = 0x1.bcb7b1526e50ep-2;

    // Moving the mantissa's range down to start at sqrt(1/2) (bits 0x3F3504F3).
    constexpr uint32_t mantissaOffset = 0x3F800000u - 0x3F3504F3u;
    // Added back to the masked mantissa, these bits give it the exponent of sqrt(1/2), so m lands
    // in [sqrt(1/2), sqrt(2)) as traced in log10OfPositiveNormal.
    constexpr uint32_t halfRootTwoBits = 0x3F3504F3u;

    // ln (m) = 2 atanh (s) with s = (m - 1) / (m + 1), |s| <= 0.1716: the series
    // 2 (s + s^3/3 + ... + s^17/17) leaves a relative error below 1e-15.
    constexpr double a3 = 2.0 / 3.0, a5 = 2.0 / 5.0, a7 = 2.0 / 7.0, a9 = 2.0 / 9.0, a11 = 2.0 / 11.0, a13 = 2.0 / 13.0,
                     a15 = 2.0 / 15.0, a17 = 2.0 / 17.0;

    // exp (x) = 2^n exp (r), n the integer nearest x / ln 2, |r| <= ln (2) / 2; ln 2 in two
    // parts, the first with enough trailing zeros that n times it is exact.
    constexpr double inverseLn2 = 0x1.71547652b82fep+0;
    constexpr double ln2High = 0x1.62e42fee00000p-1;
    constexpr double ln2Low = 0x1.a39ef35793c76p-33;
    // The factor 1.5 keeps x / ln 2 + shift within [2^52, 2^53) for negative as well as positive
    // n, so the difference between its bits and the shift's bits is n itself.
    constexpr double roundingShift = 0x1.8p52; // adding it rounds to an integer held in the low bits
    // Taylor series of exp (r) to r^12: truncation below 2e-16 for |r| <= 0.347.
    constexpr double e2 = 1.0 / 2.0, e3 = 1.0 / 6.0, e4 = 1.0 / 24.0, e5 = 1.0 / 120.0, e6 = 1.0 / 720.0,
                     e7 = 1.0 / 5040.0, e8 = 1.0 / 40320.0, e9 = 1.0 / 362880.0, e10 = 1.0 / 3628800.0,
                     e11 = 1.0 / 39916800.0, e12 = 1.0 / 479001600.0;
    // Beyond this the float result is 0 or infinite anyway; inside it 2^n is a normal double.
    constexpr float expArgumentLimit = 150.0f;

    // One unsigned compare covers every case. Below the smallest normal (zero, subnormals) the
    // subtraction wraps to a huge value, a set sign bit lands far above the range, and infinities
    // and NaNs start at 0x7F800000. For 1.0f the difference is 0x3F000000, which is inside.
    bool isPositiveNormal (uint32_t bits) noexcept
    {
        return bits - 0x00800000u < 0x7F800000u - 0x00800000u;
    }

    // ---- scalar: the definition -----------------------------------------------

    float log10OfPositiveNormal (uint32_t bits, int exponentAdjust) noexcept
    {
        // Adding the offset carries into the exponent exactly when the mantissa is at least
        // sqrt(2), so e is one higher for those inputs. For 1.5, e becomes 1 and m 0.75; for 1.0,
        // e stays 0 and m is 1.0, so s and the series are 0 and the result is exactly 0.
        const uint32_t shifted = bits + mantissaOffset;
        const int e = (int)(shifted >> 23) - 127 + exponentAdjust;
        const double m = (double)std::bit_cast<float> ((shifted & 0x007FFFFFu) + halfRootTwoBits);
        const double f = m - 1.0;
        // f = m - 1 is exact for m in this range, so s = f / (f + 2) = (m - 1) / (m + 1) starts
        // from an exact numerator.
        const double s = f / (f + 2.0);
        const double z = s * s;
        // Horner form from a17 down, series = z (a3 + z (a5 + ...)), so lnM below is 2s + 2s^3/3 +
        // ... + 2s^17/17.
        double series = z * a17;
        for (const double c : {a15, a13, a11, a9, a7, a5, a3})
            series = z * (c + series);
        const double lnM = s * (2.0 + series);
        // Both terms are summed in double and rounded to float once.
        return (float)((double)e * log10Of2 + lnM * log10OfE);
    }

    float log10Special (float x) noexcept
    {
        // -0 compares equal to 0, so both zeros give -inf. Negatives and NaN give NaN and +inf
        // stays +inf, which leaves only positive subnormals for the scaling.
        if (x == 0.0f)
            return -std::numeric_limits<float>::infinity();
        if (std::isnan (x) || x < 0.0f)
            return std::numeric_limits<float>::quiet_NaN();
        if (std::isinf (x))
            return x;

        // Subnormal: scaled into the normal range first (a flush-to-zero unit sees 0 here).
        const float scaled = x * 0x1.0p25f;
        // 2^25 lifts even the smallest subnormal, 2^-149, to 2^-124, and the exponentAdjust of -25
        // takes the factor back out of e.
        const auto scaledBits = std::bit_cast<uint32_t> (scaled);
        // If denormals are read as zero, the product is 0 and the result is -inf, as for a zero
        // input.
        if (!isPositiveNormal (scaledBits))
            return scaled == 0.0f ? -std::numeric_limits<float>::infinity() : log10Special (scaled);
        return log10OfPositiveNormal (scaledBits, -25);
    }

    float expInRange (float x) noexcept
    {
        const auto xd = (double)x;
        // Adding the shift rounds x / ln 2 to the nearest integer (ties to even) in the low bits,
        // and subtracting it back gives n as an exact double; for x = 1, x / ln 2 = 1.4427 and n =
        // 1.
        const double shifted = xd * inverseLn2 + roundingShift;
        const double n = shifted - roundingShift;
        // shifted and the shift have the same exponent, so their bit patterns differ by n; the
        // vector paths obtain ni the same way.
        const int64_t ni = std::bit_cast<int64_t> (shifted) - std::bit_cast<int64_t> (roundingShift);
        // ln2High times n is exact, so only the small ln2Low product adds rounding; for x = 1, r =
        // 1 - ln 2 = 0.3069.
        const double r = (xd - n * ln2High) - n * ln2Low;
        // The loop leaves p = exp (r) - 1 in Horner form, and adding 1 afterwards gives exp (r),
        // 1.3591 for x = 1.
        double p = r * e12;
        for (const double c : {e11, e10, e9, e8, e7, e6, e5, e4, e3, e2, 1.0})
            p = r * (c + p);
        p = 1.0 + p;
        // 2^n is built directly as a double exponent field. With |x| <= 150, |n| is at most 216,
        // so ni + 1023 stays between 807 and 1239, a normal double. For x = 1 the scale is 2 and
        // the result 2.718.
        const auto scale = std::bit_cast<double> ((uint64_t)(ni + 1023) << 52);
        return (float)(p * scale);
    }

    float expSpecial (float x) noexcept
    {
        if (std::isnan (x))
            return x;
        // Reached only for NaN or |x| > 150: NaN passes through unchanged, positive inputs give
        // +inf and negative inputs give 0.
        return x > 0.0f ? std::numeric_limits<float>::infinity() : 0.0f;
    }

    bool expInRangeArgument (float x) noexcept
    {
        // A NaN fails this comparison, so it goes to expSpecial.
        return std::abs (x) <= expArgumentLimit;
    }

    // Positive normals take the direct route with no exponent adjustment; zero, negatives,
    // subnormals, infinities and NaN are sorted out by log10Special.
    float scalarLog10 (float x) noexcept
    {
        const auto bits = std::bit_cast<uint32_t> (x);
        return isPositiveNormal (bits) ? log10OfPositiveNormal (bits, 0) : log10Special (x);
    }

    float scalarExp (float x) noexcept
    {
        return expInRangeArgument (x) ? expInRange (x) : expSpecial (x);
    }

    // Reference loops, also used by the vector paths for their tails and for any group with a lane
    // they do not handle, so those lanes get the same bits on every path.
    void log10Scalar (const float* in, float* out, int n) noexcept
    {
        for (int i = 0; i < n; ++i)
            out[i] = scalarLog10 (in[i]);
    }

    void expScalar (const float* in, float* out, int n) noexcept
    {
        for (int i = 0; i < n; ++i)
            out[i] = scalarExp (in[i]);
    }

#if ZQK_X86
    // ---- SSE2: two doubles at a time, four floats per step ---------------------

    __m128d log10Sse2 (__m128d m, __m128d e) noexcept
    {
        // The same steps as log10OfPositiveNormal on two doubles, with the Horner chain unrolled
        // in the same order a17 down to a3 so that each rounding matches.
        const __m128d f = _mm_sub_pd (m, _mm_set1_pd (1.0));
        const __m128d s = _mm_div_pd (f, _mm_add_pd (f, _mm_set1_pd (2.0)));
        const __m128d z = _mm_mul_pd (s, s);
        __m128d series = _mm_mul_pd (z, _mm_set1_pd (a17));
        series = _mm_mul_pd (z, _mm_add_pd (_mm_set1_pd (a15), series));
        series = _mm_mul_pd (z, _mm_add_pd (_mm_set1_pd (a13), series));
        series = _mm_mul_pd (z, _mm_add_pd (_mm_set1_pd (a11), series));
        series = _mm_mul_pd (z, _mm_add_pd (_mm_set1_pd (a9), series));
        series = _mm_mul_pd (z, _mm_add_pd (_mm_set1_pd (a7), series));
        series = _mm_mul_pd (z, _mm_add_pd (_mm_set1_pd (a5), series));
        series = _mm_mul_pd (z, _mm_add_pd (_mm_set1_pd (a3), series));
        const __m128d lnM = _mm_mul_pd (s, _mm_add_pd (_mm_set1_pd (2.0), series));
        return _mm_add_pd (_mm_mul_pd (e, _mm_set1_pd (log10Of2)), _mm_mul_pd (lnM, _mm_set1_pd (log10OfE)));
    }

    void log10Sse2Array (const float* in, float* out, int n) noexcept
    {
        int i = 0;
        for (; i + 4 <= n; i += 4)
        {
            const __m128i bits = _mm_castps_si128 (_mm_loadu_ps (in + i));
            // The signed compares test the same set as isPositiveNormal. A set sign bit makes the
            // lane negative and fails the first test, and patterns from 0x7F800000 up (infinities,
            // NaN) fail the second.
            const __m128i normal = _mm_and_si128 (_mm_cmpgt_epi32 (bits, _mm_set1_epi32 (0x007FFFFF)),
                                                  _mm_cmplt_epi32 (bits, _mm_set1_epi32 (0x7F800000)));
            // All sixteen byte bits set means all four lanes are normal. Otherwise the whole group
            // goes through the scalar code, which handles its normal lanes with the same
            // operations.
            if (_mm_movemask_epi8 (normal) != 0xFFFF)
            {
                log10Scalar (in + i, out + i, 4);
                continue;
            }

            // e needs no exponentAdjust here, since only normal lanes get this far.
            const __m128i shifted = _mm_add_epi32 (bits, _mm_set1_epi32 ((int)mantissaOffset));
            const __m128i e = _mm_sub_epi32 (_mm_srli_epi32 (shifted, 23), _mm_set1_epi32 (127));
            const __m128 m = _mm_castsi128_ps (_mm_add_epi32 (_mm_and_si128 (shifted, _mm_set1_epi32 (0x007FFFFF)),
                                                              _mm_set1_epi32 ((int)halfRootTwoBits)));
            const __m128d low = log10Sse2 (_mm_cvtps_pd (m), _mm_cvtepi32_pd (e));
            // movehl brings lanes 2 and 3 of m down, and the shuffle does the same for e, because
            // the conversions to double read only the two low lanes.
            const __m128d high = log10Sse2 (_mm_cvtps_pd (_mm_movehl_ps (m, m)),
                                            _mm_cvtepi32_pd (_mm_shuffle_epi32 (e, _MM_SHUFFLE (3, 2, 3, 2))));
            _mm_storeu_ps (out + i, _mm_movelh_ps (_mm_cvtpd_ps (low), _mm_cvtpd_ps (high)));
        }
        // The last n mod 4 samples.
        log10Scalar (in + i, out + i, n - i);
    }

    // The same sequence as expInRange, with _mm_sub_epi64 on the bit patterns giving n as in the
    // scalar code.
    __m128d expSse2 (__m128d x) noexcept
    {
        const __m128d shift = _mm_set1_pd (roundingShift);
        const __m128d shifted = _mm_add_pd (_mm_mul_pd (x, _mm_set1_pd (inverseLn2)), shift);
        const __m128d n = _mm_sub_pd (shifted, shift);
        const __m128i ni = _mm_sub_epi64 (_mm_castpd_si128 (shifted), _mm_castpd_si128 (shift));
        const __m128d r =
            _mm_sub_pd (_mm_sub_pd (x, _mm_mul_pd (n, _mm_set1_pd (ln2High))), _mm_mul_pd (n, _mm_set1_pd (ln2Low)));
        __m128d p = _mm_mul_pd (r, _mm_set1_pd (e12));
        p = _mm_mul_pd (r, _mm_add_pd (_mm_set1_pd (e11), p));
        p = _mm_mul_pd (r, _mm_add_pd (_mm_set1_pd (e10), p));
        p = _mm_mul_pd (r, _mm_add_pd (_mm_set1_pd (e9), p));
        p = _mm_mul_pd (r, _mm_add_pd (_mm_set1_pd (e8), p));
        p = _mm_mul_pd (r, _mm_add_pd (_mm_set1_pd (e7), p));
        p = _mm_mul_pd (r, _mm_add_pd (_mm_set1_pd (e6), p));
        p = _mm_mul_pd (r, _mm_add_pd (_mm_set1_pd (e5), p));
        p = _mm_mul_pd (r, _mm_add_pd (_mm_set1_pd (e4), p));
        p = _mm_mul_pd (r, _mm_add_pd (_mm_set1_pd (e3), p));
        p = _mm_mul_pd (r, _mm_add_pd (_mm_set1_pd (e2), p));
        p = _mm_mul_pd (r, _mm_add_pd (_mm_set1_pd (1.0), p));
        p = _mm_add_pd (_mm_set1_pd (1.0), p);
        // Exponent bits of 2^n in each 64-bit lane; they stay within the normal range because the
        // caller admits only |x| <= 150.
        const __m128i scaleBits = _mm_slli_epi64 (_mm_add_epi64 (ni, _mm_set1_epi64x (1023)), 52);
        return _mm_mul_pd (p, _mm_castsi128_pd (scaleBits));
    }

    void expSse2Array (const float* in, float* out, int n) noexcept
    {
        const __m128 absMask = _mm_castsi128_ps (_mm_set1_epi32 (0x7FFFFFFF));
        int i = 0;
        for (; i + 4 <= n; i += 4)
        {
            const __m128 x = _mm_loadu_ps (in + i);
            // NaN fails the ordered compare, so a group containing a NaN or any |x| above 150 goes
            // to the scalar code as a whole.
            if (_mm_movemask_ps (_mm_cmple_ps (_mm_and_ps (x, absMask), _mm_set1_ps (expArgumentLimit))) != 0xF)
            {
                expScalar (in + i, out + i, 4);
                continue;
            }

            const __m128d low = expSse2 (_mm_cvtps_pd (x));
            const __m128d high = expSse2 (_mm_cvtps_pd (_mm_movehl_ps (x, x)));
            _mm_storeu_ps (out + i, _mm_movelh_ps (_mm_cvtpd_ps (low), _mm_cvtpd_ps (high)));
        }
        expScalar (in + i, out + i, n - i);
    }

    // ---- AVX2: four doubles at a time, eight floats per step --------------------

#define ZQK_AVX2 __attribute__ ((target ("avx2")))

    ZQK_AVX2 __m256d log10Avx2 (__m256d m, __m256d e) noexcept
    {
        const __m256d f = _mm256_sub_pd (m, _mm256_set1_pd (1.0));
        const __m256d s = _mm256_div_pd (f, _mm256_add_pd (f, _mm256_set1_pd (2.0)));
        const __m256d z = _mm256_mul_pd (s, s);
        __m256d series = _mm256_mul_pd (z, _mm256_set1_pd (a17));
        series = _mm256_mul_pd (z, _mm256_add_pd (_mm256_set1_pd (a15), series));
        series = _mm256_mul_pd (z, _mm256_add_pd (_mm256_set1_pd (a13), series));
        series = _mm256_mul_pd (z, _mm256_add_pd (_mm256_set1_pd (a11), series));
        series = _mm256_mul_pd (z, _mm256_add_pd (_mm256_set1_pd (a9), series));
        series = _mm256_mul_pd (z, _mm256_add_pd (_mm256_set1_pd (a7), series));
        series = _mm256_mul_pd (z, _mm256_add_pd (_mm256_set1_pd (a5), series));
        series = _mm256_mul_pd (z, _mm256_add_pd (_mm256_set1_pd (a3), series));
        const __m256d lnM = _mm256_mul_pd (s, _mm256_add_pd (_mm256_set1_pd (2.0), series));
        return _mm256_add_pd (_mm256_mul_pd (e, _mm256_set1_pd (log10Of2)),
                              _mm256_mul_pd (lnM, _mm256_set1_pd (log10OfE)));
    }

    ZQK_AVX2 void log10Avx2Array (const float* in, float* out, int n) noexcept
    {
        int i = 0;
        for (; i + 8 <= n; i += 8)
        {
            const __m256i bits = _mm256_castps_si256 (_mm256_loadu_ps (in + i));
            const __m256i normal = _mm256_and_si256 (_mm256_cmpgt_epi32 (bits, _mm256_set1_epi32 (0x007FFFFF)),
                                                     _mm256_cmpgt_epi32 (_mm256_set1_epi32 (0x7F800000), bits));
            // _mm256_movemask_epi8 returns an int with all 32 bits set, that is -1, only when
            // every lane is normal.
            if (_mm256_movemask_epi8 (normal) != -1)
            {
                log10Scalar (in + i, out + i, 8);
                continue;
            }

            const __m256i shifted = _mm256_add_epi32 (bits, _mm256_set1_epi32 ((int)mantissaOffset));
            const __m256i e = _mm256_sub_epi32 (_mm256_srli_epi32 (shifted, 23), _mm256_set1_epi32 (127));
            const __m256 m = _mm256_castsi256_ps (_mm256_add_epi32 (
                _mm256_and_si256 (shifted, _mm256_set1_epi32 (0x007FFFFF)), _mm256_set1_epi32 ((int)halfRootTwoBits)));
            // The low and high 128-bit halves, four floats each, become four doubles apiece.
            const __m256d low = log10Avx2 (_mm256_cvtps_pd (_mm256_castps256_ps128 (m)),
                                           _mm256_cvtepi32_pd (_mm256_castsi256_si128 (e)));
            const __m256d high = log10Avx2 (_mm256_cvtps_pd (_mm256_extractf128_ps (m, 1)),
                                            _mm256_cvtepi32_pd (_mm256_extracti128_si256 (e, 1)));
            _mm256_storeu_ps (out + i, _mm256_insertf128_ps (_mm256_castps128_ps256 (_mm256_cvtpd_ps (low)),
                                                             _mm256_cvtpd_ps (high), 1));
        }
        // A remainder below eight goes to the SSE2 form, which takes one more group of four if
        // there is one and then the scalar tail, with the same bits as the other paths.
        log10Sse2Array (in + i, out + i, n - i);
    }

    ZQK_AVX2 __m256d expAvx2 (__m256d x) noexcept
    {
        const __m256d shift = _mm256_set1_pd (roundingShift);
        const __m256d shifted = _mm256_add_pd (_mm256_mul_pd (x, _mm256_set1_pd (inverseLn2)), shift);
        const __m256d n = _mm256_sub_pd (shifted, shift);
        const __m256i ni = _mm256_sub_epi64 (_mm256_castpd_si256 (shifted), _mm256_castpd_si256 (shift));
        const __m256d r = _mm256_sub_pd (_mm256_sub_pd (x, _mm256_mul_pd (n, _mm256_set1_pd (ln2High))),
                                         _mm256_mul_pd (n, _mm256_set1_pd (ln2Low)));
        __m256d p = _mm256_mul_pd (r, _mm256_set1_pd (e12));
        p = _mm256_mul_pd (r, _mm256_add_pd (_mm256_set1_pd (e11), p));
        p = _mm256_mul_pd (r, _mm256_add_pd (_mm256_set1_pd (e10), p));
        p = _mm256_mul_pd (r, _mm256_add_pd (_mm256_set1_pd (e9), p));
        p = _mm256_mul_pd (r, _mm256_add_pd (_mm256_set1_pd (e8), p));
        p = _mm256_mul_pd (r, _mm256_add_pd (_mm256_set1_pd (e7), p));
        p = _mm256_mul_pd (r, _mm256_add_pd (_mm256_set1_pd (e6), p));
        p = _mm256_mul_pd (r, _mm256_add_pd (_mm256_set1_pd (e5), p));
        p = _mm256_mul_pd (r, _mm256_add_pd (_mm256_set1_pd (e4), p));
        p = _mm256_mul_pd (r, _mm256_add_pd (_mm256_set1_pd (e3), p));
        p = _mm256_mul_pd (r, _mm256_add_pd (_mm256_set1_pd (e2), p));
        p = _mm256_mul_pd (r, _mm256_add_pd (_mm256_set1_pd (1.0), p));
        p = _mm256_add_pd (_mm256_set1_pd (1.0), p);
        const __m256i scaleBits = _mm256_slli_epi64 (_mm256_add_epi64 (ni, _mm256_set1_epi64x (1023)), 52);
        return _mm256_mul_pd (p, _mm256_castsi256_pd (scaleBits));
    }

    ZQK_AVX2 void expAvx2Array (const float* in, float* out, int n) noexcept
    {
        const __m256 absMask = _mm256_castsi256_ps (_mm256_set1_epi32 (0x7FFFFFFF));
        int i = 0;
        for (; i + 8 <= n; i += 8)
        {
            const __m256 x = _mm256_loadu_ps (in + i);
            const __m256 inRange =
                _mm256_cmp_ps (_mm256_and_ps (x, absMask), _mm256_set1_ps (expArgumentLimit), _CMP_LE_OQ);
            // 0xFF means all eight lanes are within ±150 and none is NaN.
            if (_mm256_movemask_ps (inRange) != 0xFF)
            {
                expScalar (in + i, out + i, 8);
                continue;
            }

            const __m256d low = expAvx2 (_mm256_cvtps_pd (_mm256_castps256_ps128 (x)));
            const __m256d high = expAvx2 (_mm256_cvtps_pd (_mm256_extractf128_ps (x, 1)));
            _mm256_storeu_ps (out + i, _mm256_insertf128_ps (_mm256_castps128_ps256 (_mm256_cvtpd_ps (low)),
                                                             _mm256_cvtpd_ps (high), 1));
        }
        // As for log10, the remainder runs through the SSE2 form and its scalar tail.
        expSse2Array (in + i, out + i, n - i);
    }
#endif

    using ArrayFunction = void (*) (const float*, float*, int) noexcept;

    // One pair of array functions per path; log10Array and expArray call through the active one.
    struct Implementation
    {
        ArrayFunction log10Of;
        ArrayFunction expOf;
    };

    constexpr Implementation scalarImplementation{log10Scalar, expScalar};
#if ZQK_X86
    constexpr Implementation sse2Implementation{log10Sse2Array, expSse2Array};
    constexpr Implementation avx2Implementation{log10Avx2Array, expAvx2Array};
#endif

    // Without x86 support the avx2 and sse2 cases fall to the scalar default. usePath checks
    // isSupported before calling this, so an unsupported path is never installed.
    const Implementation* implementationFor (Path path) noexcept
    {
        switch (path)
        {
#if ZQK_X86
        case Path::avx2:
            return &avx2Implementation;
        case Path::sse2:
            return &sse2Implementation;
#endif
        default:
            return &scalarImplementation;
        }
    }

    // Constant-initialised to the scalar path, so a caller from another library's static
    // initialiser is served before the choice below has been made.
    std::atomic<const Implementation*> active{&scalarImplementation};
    // Kept beside active so that activePath can report the choice.
    std::atomic<Path> activePathValue{Path::scalar};

    // Runs during the library's static initialisation and installs the widest supported path: AVX2
    // if the processor reports it, else SSE2, which every x86-64 processor has, else scalar.
    const bool chosenAtLoad = []
    {
        usePath (isSupported (Path::avx2) ? Path::avx2 : isSupported (Path::sse2) ? Path::sse2 : Path::scalar);
        return true;
    }();
} // namespace

// Single values always take the scalar code. Because the array paths repeat its operations, the
// result equals what log10Array gives for the same input.
float log10 (float x) noexcept
{
    return scalarLog10 (x);
}

float exp (float x) noexcept
{
    return scalarExp (x);
}

void log10Array (const float* in, float* out, int n) noexcept
{
    // A relaxed load is enough here because the pointer always refers to one of the constant
    // Implementation objects, which are complete before any call.
    active.load (std::memory_order_relaxed)->log10Of (in, out, n);
}

void expArray (const float* in, float* out, int n) noexcept
{
    active.load (std::memory_order_relaxed)->expOf (in, out, n);
}

Path activePath() noexcept
{
    return activePathValue.load (std::memory_order_relaxed);
}

bool isSupported (Path path) noexcept
{
    switch (path)
    {
    case Path::scalar:
        return true;
#if ZQK_X86
    case Path::sse2:
        return true; // part of every x86-64 processor
    case Path::avx2:
        // __builtin_cpu_init has to run before __builtin_cpu_supports when this is reached from a
        // static initialiser such as chosenAtLoad, which may run before the runtime has filled in
        // the processor data.
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx2");
#endif
    default:
        // Reached for every path but scalar on other processors, and for any value outside the
        // listed cases.
        return false;
    }
}

bool usePath (Path path) noexcept
{
    // An unsupported request returns false and leaves the current path in place.
    if (!isSupported (path))
        return false;

    // The switch takes effect call by call: a log10Array or expArray that is already running
    // finishes on the functions it loaded.
    active.store (implementationFor (path), std::memory_order_relaxed);
    activePathValue.store (path, std::memory_order_relaxed);
    (void)chosenAtLoad;
    return true;
}
} // namespace zqk::math

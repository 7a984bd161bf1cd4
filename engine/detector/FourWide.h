#pragma once

// Four-wide (SSE2) and eight-wide (AVX2) forms of the few per-sample expressions
// the engines compute for a run of samples at once. Both plug-ins must come out of
// the same bits whatever path a processor takes, so each form is the scalar
// expression written lane by lane, not the nearest vector instruction:
//
//  - minps/maxps return their second operand when the operands compare equal, so
//    max (-0, +0) and max (+0, -0) differ from std::max, which keeps the first.
//    The selects below compare exactly as std::max / std::clamp do
//    (std::max (a, b) = a < b ? b : a; std::clamp (v, lo, hi) = v < lo ? lo :
//    hi < v ? hi : v) and so keep the same signed zero.
//  - An ordered less-than is false for NaN, as the scalar comparison is, so a NaN
//    passes through a clamp in both forms; callers that must not see one mask it
//    with finiteMask first, as the scalar code tests std::isfinite.
//
// The AVX2 forms carry their own target attribute: the library is built for the
// baseline processor and the caller picks the eight-wide path at run time.

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>

#include <algorithm>
#include <limits>

#define ZQK_FOUR_WIDE 1
#define ZQK_AVX2_TARGET __attribute__ ((target ("avx2")))

namespace zqk::fourwide
{
// Lanes of a where the mask is all ones, lanes of b elsewhere.
inline __m128 select (__m128 mask, __m128 a, __m128 b) noexcept
{
    return _mm_or_ps (_mm_and_ps (mask, a), _mm_andnot_ps (mask, b));
}

// All ones in the lanes that hold a finite value (neither infinite nor NaN).
inline __m128 finiteMask (__m128 v) noexcept
{
    const __m128 magnitude = _mm_and_ps (v, _mm_castsi128_ps (_mm_set1_epi32 (0x7FFFFFFF)));
    return _mm_cmplt_ps (magnitude, _mm_set1_ps (std::numeric_limits<float>::infinity()));
}

// std::isfinite (v) ? v : 0, with +0 for the lanes that were not finite.
inline __m128 finiteOrZero (__m128 v) noexcept
{
    return _mm_and_ps (finiteMask (v), v);
}

// std::isfinite (v) ? v : fallback.
inline __m128 finiteOr (__m128 v, __m128 fallback) noexcept
{
    return select (finiteMask (v), v, fallback);
}

// std::clamp (v, lo, hi).
inline __m128 clampTo (__m128 v, __m128 lo, __m128 hi) noexcept
{
    return select (_mm_cmplt_ps (v, lo), lo, select (_mm_cmplt_ps (hi, v), hi, v));
}

// std::max (a, b).
inline __m128 maxOf (__m128 a, __m128 b) noexcept
{
    return select (_mm_cmplt_ps (a, b), b, a);
}

// std::min (a, b) = b < a ? b : a.
inline __m128 minOf (__m128 a, __m128 b) noexcept
{
    return select (_mm_cmplt_ps (b, a), b, a);
}

// std::max of start and the four lanes, taken in lane order as the scalar loop takes them.
inline float largestLane (__m128 v, float start) noexcept
{
    alignas (16) float lanes[4];
    _mm_store_ps (lanes, v);
    for (const float x : lanes)
        start = std::max (start, x);
    return start;
}

// Eight-wide twins, for processors with AVX2.
ZQK_AVX2_TARGET inline __m256 select8 (__m256 mask, __m256 a, __m256 b) noexcept
{
    return _mm256_or_ps (_mm256_and_ps (mask, a), _mm256_andnot_ps (mask, b));
}

ZQK_AVX2_TARGET inline __m256 finiteMask8 (__m256 v) noexcept
{
    const __m256 magnitude = _mm256_and_ps (v, _mm256_castsi256_ps (_mm256_set1_epi32 (0x7FFFFFFF)));
    return _mm256_cmp_ps (magnitude, _mm256_set1_ps (std::numeric_limits<float>::infinity()), _CMP_LT_OQ);
}

ZQK_AVX2_TARGET inline __m256 finiteOrZero8 (__m256 v) noexcept
{
    return _mm256_and_ps (finiteMask8 (v), v);
}

ZQK_AVX2_TARGET inline __m256 clampTo8 (__m256 v, __m256 lo, __m256 hi) noexcept
{
    return select8 (_mm256_cmp_ps (v, lo, _CMP_LT_OQ), lo, select8 (_mm256_cmp_ps (hi, v, _CMP_LT_OQ), hi, v));
}

ZQK_AVX2_TARGET inline __m256 maxOf8 (__m256 a, __m256 b) noexcept
{
    return select8 (_mm256_cmp_ps (a, b, _CMP_LT_OQ), b, a);
}

ZQK_AVX2_TARGET inline float largestLane8 (__m256 v, float start) noexcept
{
    alignas (32) float lanes[8];
    _mm256_store_ps (lanes, v);
    for (const float x : lanes)
        start = std::max (start, x);
    return start;
}
} // namespace zqk::fourwide

#else
#define ZQK_FOUR_WIDE 0
#endif

// Every four- and eight-wide form against the scalar expression it stands for,
// bit for bit, over all combinations of the values where vector instructions and
// std::max / std::clamp part ways: signed zeros, denormals, infinities, NaNs and
// operands that compare equal.
#include "engine/detector/FourWide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#if ZQK_FOUR_WIDE
namespace
{
namespace fw = zqk::fourwide;

constexpr float infinity = std::numeric_limits<float>::infinity();

const float awkward[] = {
    0.0f,
    -0.0f,
    std::numeric_limits<float>::denorm_min(),
    -std::numeric_limits<float>::denorm_min(),
    std::bit_cast<float> (0x007FFFFFu), // the largest denormal
    std::bit_cast<float> (0x807FFFFFu),
    std::numeric_limits<float>::min(),
    1.0f,
    -1.0f,
    4.0f,
    std::numeric_limits<float>::max(),
    -std::numeric_limits<float>::max(),
    infinity,
    -infinity,
    std::numeric_limits<float>::quiet_NaN(),
    std::bit_cast<float> (0xFFC00001u), // a NaN with the sign and a payload
};

// A form's operands: the value, then the bound, fallback or second operand (a),
// then the upper bound or the other choice (b).
using Scalar = float (*) (float v, float a, float b);
using Wide = void (*) (const float* v, const float* a, const float* b, float* out);

struct Form
{
    const char* name;
    Scalar scalar;
    Wide wide;
    bool clampBounds; // std::clamp asks for lo <= hi; no NaN bound either
};

float allOnesIf (bool condition)
{
    return std::bit_cast<float> (condition ? 0xFFFFFFFFu : 0u);
}

float scalarSelect (float v, float a, float b)
{
    return v < a ? a : b;
}

float scalarFiniteMask (float v, float, float)
{
    return allOnesIf (std::isfinite (v));
}

float scalarFiniteOrZero (float v, float, float)
{
    return std::isfinite (v) ? v : 0.0f;
}

float scalarFiniteOr (float v, float a, float)
{
    return std::isfinite (v) ? v : a;
}

float scalarClamp (float v, float a, float b)
{
    return std::clamp (v, a, b);
}

float scalarMax (float v, float a, float)
{
    return std::max (v, a);
}

float scalarMin (float v, float a, float)
{
    return std::min (v, a);
}

template <__m128 (*form) (__m128, __m128, __m128)>
void four (const float* v, const float* a, const float* b, float* out)
{
    _mm_storeu_ps (out, form (_mm_loadu_ps (v), _mm_loadu_ps (a), _mm_loadu_ps (b)));
}

const Form fourWideForms[] = {
    {"select", scalarSelect, four<[] (__m128 v, __m128 a, __m128 b) { return fw::select (_mm_cmplt_ps (v, a), a, b); }>,
     false},
    {"finiteMask", scalarFiniteMask, four<[] (__m128 v, __m128, __m128) { return fw::finiteMask (v); }>, false},
    {"finiteOrZero", scalarFiniteOrZero, four<[] (__m128 v, __m128, __m128) { return fw::finiteOrZero (v); }>, false},
    {"finiteOr", scalarFiniteOr, four<[] (__m128 v, __m128 a, __m128) { return fw::finiteOr (v, a); }>, false},
    {"clampTo", scalarClamp, four<[] (__m128 v, __m128 a, __m128 b) { return fw::clampTo (v, a, b); }>, true},
    {"maxOf", scalarMax, four<[] (__m128 v, __m128 a, __m128) { return fw::maxOf (v, a); }>, false},
    {"minOf", scalarMin, four<[] (__m128 v, __m128 a, __m128) { return fw::minOf (v, a); }>, false},
};

// The eight-wide forms are compiled for AVX2 whole, loads and stores included,
// so that no 256-bit value crosses a call from code built for the baseline.
ZQK_AVX2_TARGET void eightSelect (const float* v, const float* a, const float* b, float* out)
{
    const __m256 va = _mm256_loadu_ps (a);
    _mm256_storeu_ps (out, fw::select8 (_mm256_cmp_ps (_mm256_loadu_ps (v), va, _CMP_LT_OQ), va, _mm256_loadu_ps (b)));
}

ZQK_AVX2_TARGET void eightFiniteMask (const float* v, const float*, const float*, float* out)
{
    _mm256_storeu_ps (out, fw::finiteMask8 (_mm256_loadu_ps (v)));
}

ZQK_AVX2_TARGET void eightFiniteOrZero (const float* v, const float*, const float*, float* out)
{
    _mm256_storeu_ps (out, fw::finiteOrZero8 (_mm256_loadu_ps (v)));
}

ZQK_AVX2_TARGET void eightClamp (const float* v, const float* a, const float* b, float* out)
{
    _mm256_storeu_ps (out, fw::clampTo8 (_mm256_loadu_ps (v), _mm256_loadu_ps (a), _mm256_loadu_ps (b)));
}

ZQK_AVX2_TARGET void eightMax (const float* v, const float* a, const float*, float* out)
{
    _mm256_storeu_ps (out, fw::maxOf8 (_mm256_loadu_ps (v), _mm256_loadu_ps (a)));
}

const Form eightWideForms[] = {
    {"select8", scalarSelect, eightSelect, false},
    {"finiteMask8", scalarFiniteMask, eightFiniteMask, false},
    {"finiteOrZero8", scalarFiniteOrZero, eightFiniteOrZero, false},
    {"clampTo8", scalarClamp, eightClamp, true},
    {"maxOf8", scalarMax, eightMax, false},
};

struct Operands
{
    std::vector<float> v, a, b;
};

// Every (v, a, b) of the awkward values, padded to whole vectors of `width`.
Operands everyCombination (bool clampBounds, int width)
{
    Operands o;
    for (const float a : awkward)
        for (const float b : awkward)
        {
            if (clampBounds && (std::isnan (a) || std::isnan (b) || b < a))
                continue;
            for (const float v : awkward)
            {
                o.v.push_back (v);
                o.a.push_back (a);
                o.b.push_back (b);
            }
        }
    while (o.v.size() % (size_t)width != 0)
    {
        o.v.push_back (o.v.back());
        o.a.push_back (o.a.back());
        o.b.push_back (o.b.back());
    }
    return o;
}

std::string hex (float x)
{
    char text[16];
    std::snprintf (text, sizeof (text), "%08X", (unsigned)std::bit_cast<uint32_t> (x));
    return text;
}

// Mismatches of one form, with the first of them spelt out.
void expectSameBits (const Form& form, int width)
{
    const Operands o = everyCombination (form.clampBounds, width);
    std::vector<float> out (o.v.size());
    for (size_t k = 0; k < o.v.size(); k += (size_t)width)
        form.wide (o.v.data() + k, o.a.data() + k, o.b.data() + k, out.data() + k);

    int mismatches = 0;
    std::string first;
    for (size_t k = 0; k < o.v.size(); ++k)
    {
        const float expected = form.scalar (o.v[k], o.a[k], o.b[k]);
        if (std::bit_cast<uint32_t> (out[k]) == std::bit_cast<uint32_t> (expected))
            continue;
        if (mismatches++ == 0)
            first = "v " + hex (o.v[k]) + ", a " + hex (o.a[k]) + ", b " + hex (o.b[k]) + ": got " + hex (out[k]) +
                    ", scalar " + hex (expected);
    }

    EXPECT_EQ (mismatches, 0) << form.name << ", first at " << first;
}

TEST (FourWide, EveryFormGivesTheBitsOfItsScalarExpression)
{
    for (const auto& form : fourWideForms)
        expectSameBits (form, 4);
}

TEST (FourWide, EveryEightWideTwinGivesTheBitsOfItsScalarExpression)
{
    if (!__builtin_cpu_supports ("avx2"))
        GTEST_SKIP() << "no AVX2 on this processor";

    for (const auto& form : eightWideForms)
        expectSameBits (form, 8);
}
} // namespace
#endif

// Single-precision base-10 logarithm and natural exponential for the detector
// and the Duva's output gain. Each is worked out in double precision from the
// float and rounded once, so the result is the correctly rounded float except
// in the rarest ties, and it is the same on every platform and maths library.
// The scalar, SSE2 and AVX2 paths perform the same double operations in the
// same order (no fused multiply-add), so they give the same bits; the widest
// path the processor supports is chosen once when the library is loaded.
#pragma once

#include <cstdint>

namespace zqk::math
{
float log10 (float x) noexcept;
float exp (float x) noexcept;

// out[i] = log10 (in[i]) and out[i] = exp (in[i]) for i < n; in and out may be the same array.
void log10Array (const float* in, float* out, int n) noexcept;
void expArray (const float* in, float* out, int n) noexcept;

enum class Path
{
    scalar,
    sse2,
    avx2
};

// The path in use, and a switch for tests and benchmarks that compare the paths
// (not for the audio thread). Asking for a path the processor lacks keeps the old one.
Path activePath() noexcept;
bool isSupported (Path path) noexcept;
bool usePath (Path path) noexcept;
} // namespace zqk::math

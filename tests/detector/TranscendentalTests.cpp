// The engine's own log10 and exp: the same bits on every path, correctly
// rounded but for rare ties, and never far from the maths library's.
#include "engine/detector/Transcendental.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace
{
using zqk::math::Path;

// Records the active path when constructed and restores it on destruction, so a test that switches
// paths leaves the next one unaffected.
class PathRestorer
{
public:
    ~PathRestorer() { zqk::math::usePath (saved); }

private:
    Path saved = zqk::math::activePath();
};

// Fails the test if the path cannot be selected, then computes the whole input through the array
// function on that path.
std::vector<float> results (Path path, bool logarithm, const std::vector<float>& in)
{
    EXPECT_TRUE (zqk::math::usePath (path));
    std::vector<float> out (in.size());
    if (logarithm)
        zqk::math::log10Array (in.data(), out.data(), (int)in.size());
    else
        zqk::math::expArray (in.data(), out.data(), (int)in.size());
    return out;
}

// Distance between raw bit patterns; for two finite floats of the same sign, this counts the
// representable values between them.
int ulpsApart (float a, float b)
{
    return std::abs ((int)std::bit_cast<uint32_t> (a) - (int)std::bit_cast<uint32_t> (b));
}

// Every positive normal float is checked by the detector benchmark; a spread
// sample of about four million of them here, plus the special values.
std::vector<float> logarithmArguments()
{
    std::vector<float> in;
    // Stepping by 503 from the smallest positive normal to just below infinity gives about 4.24
    // million arguments (0x7F000000 / 503).
    for (uint32_t bits = 0x00800000u; bits < 0x7F800000u; bits += 503)
        in.push_back (std::bit_cast<float> (bits));
    // Zeros of both signs, a negative, subnormals down to the smallest, infinities, NaN and the
    // largest float.
    for (const float x : {0.0f, -0.0f, -1.0f, 1.0f, 10.0f, 1.0e-9f, 1.0e-12f, 1.0e-40f, 1.4e-45f,
                          std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::max()})
        in.push_back (x);
    return in;
}

std::vector<float> exponentArguments()
{
    std::vector<float> in;
    // About 11.6 million magnitudes from 0 to 128 (0x43000000 / 97), each taken with both signs.
    for (uint32_t bits = 0; bits < 0x43000000u; bits += 97) // 0 to 128
    {
        in.push_back (std::bit_cast<float> (bits));
        in.push_back (-std::bit_cast<float> (bits));
    }
    // Values around the overflow limit near 88.72, deep underflow and far beyond either end.
    for (const float x :
         {-104.0f, -150.0f, -151.0f, 88.72f, 88.73f, 151.0f, -1.0e30f, 1.0e30f, std::numeric_limits<float>::infinity(),
          -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()})
        in.push_back (x);
    return in;
}

TEST (Transcendentals, EveryPathGivesTheSameBits)
{
    PathRestorer restore;

    for (const bool logarithm : {true, false})
    {
        const auto in = logarithm ? logarithmArguments() : exponentArguments();
        // The scalar path is the reference the vector paths must match bit for bit.
        const auto scalar = results (Path::scalar, logarithm, in);

        for (const auto path : {Path::sse2, Path::avx2})
        {
            // A path the CPU cannot run is skipped, not failed.
            if (!zqk::math::isSupported (path))
                continue;

            const auto vector = results (path, logarithm, in);
            for (size_t i = 0; i < in.size(); ++i)
                ASSERT_EQ (std::bit_cast<uint32_t> (vector[i]), std::bit_cast<uint32_t> (scalar[i]))
                    << (logarithm ? "log10 (" : "exp (") << in[i] << ") on path " << (int)path;
        }

        // The single-value functions are the scalar path.
        for (size_t i = 0; i < in.size(); i += 1001)
            ASSERT_EQ (std::bit_cast<uint32_t> (logarithm ? zqk::math::log10 (in[i]) : zqk::math::exp (in[i])),
                       std::bit_cast<uint32_t> (scalar[i]));
    }
}

TEST (Transcendentals, CorrectlyRoundedAndCloseToTheLibrary)
{
    for (const bool logarithm : {true, false})
    {
        const auto in = logarithm ? logarithmArguments() : exponentArguments();
        // Counts results that differ from the long double result rounded to float.
        int notCorrectlyRounded = 0;

        for (const float x : in)
        {
            const float ours = logarithm ? zqk::math::log10 (x) : zqk::math::exp (x);
            const float library = logarithm ? std::log10 (x) : std::exp (x);
            const auto exact = (float)(logarithm ? std::log10 ((long double)x) : std::exp ((long double)x));

            // Where the library gives NaN, ours must be NaN too; NaNs are not compared bit for
            // bit.
            if (std::isnan (library))
            {
                ASSERT_TRUE (std::isnan (ours)) << x;
                continue;
            }

            // Each result must be within 2 ulps of the library's.
            ASSERT_LE (ulpsApart (ours, library), 2) << x;
            if (std::bit_cast<uint32_t> (ours) != std::bit_cast<uint32_t> (exact))
                ++notCorrectlyRounded;
        }

        // At most two arguments per function may miss the correctly rounded result.
        EXPECT_LE (notCorrectlyRounded, 2) << (logarithm ? "log10" : "exp");
    }
}

TEST (Transcendentals, SpecialValues)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ (zqk::math::log10 (0.0f), -inf);
    EXPECT_EQ (zqk::math::log10 (-0.0f), -inf);
    EXPECT_TRUE (std::isnan (zqk::math::log10 (-1.0f)));
    EXPECT_TRUE (std::isnan (zqk::math::log10 (std::numeric_limits<float>::quiet_NaN())));
    EXPECT_EQ (zqk::math::log10 (inf), inf);
    // Exact powers of ten must give exact results.
    EXPECT_EQ (zqk::math::log10 (1.0f), 0.0f);
    EXPECT_EQ (zqk::math::log10 (1000.0f), 3.0f);
    EXPECT_NEAR (zqk::math::log10 (1.0e-40f), -40.0f, 1.0e-5f);

    EXPECT_EQ (zqk::math::exp (0.0f), 1.0f);
    EXPECT_EQ (zqk::math::exp (-inf), 0.0f);
    EXPECT_EQ (zqk::math::exp (inf), inf);
    // exp(100) exceeds the largest float and gives infinity; exp(-200) gives 0.
    EXPECT_EQ (zqk::math::exp (100.0f), inf);
    EXPECT_EQ (zqk::math::exp (-200.0f), 0.0f);
    EXPECT_TRUE (std::isnan (zqk::math::exp (std::numeric_limits<float>::quiet_NaN())));
}
} // namespace

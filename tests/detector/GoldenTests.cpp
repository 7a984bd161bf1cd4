// Bit-exact regression of whole detector chains. The Sum's curve and a Duva's
// local reduction only agree if every build computes the same bits, so any
// change to the order of operations must show up here. The recorded values
// use the detector's own logarithm and exponential, so they depend on no maths
// library; only the test signal's sine does, which is why they are checked on
// x86-64 with glibc alone. To re-record deliberately, run with ZQK_RECORD_GOLDEN=1 and copy the
// printed values into the table.
#include "engine/detector/DetectorUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{
class BitHash
{
public:
    void add (float value)
    {
        const auto bits = std::bit_cast<uint32_t> (value);

        for (int byte = 0; byte < 4; ++byte)
        {
            hash ^= (bits >> (8 * byte)) & 0xffu;
            hash *= 0x100000001b3ull;
        }
    }

    uint64_t value() const { return hash; }

private:
    uint64_t hash = 0xcbf29ce484222325ull;
};

// Programme-like input built only from exactly specified operations plus sin.
class TestSignal
{
public:
    float next()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const double noise = (double)(state >> 40) / 16777216.0 - 0.5;
        const double t = (double)n++ / 48000.0;
        const double swell = 0.55 + 0.45 * std::sin (2.0 * 3.141592653589793 * 2.0 * t);
        const double tones =
            0.6 * std::sin (2.0 * 3.141592653589793 * 97.0 * t) + 0.3 * std::sin (2.0 * 3.141592653589793 * 1375.0 * t);
        return (float)(swell * tones + 0.1 * noise);
    }

private:
    uint64_t state = 42;
    long n = 0;
};

bool recording()
{
    const char* flag = std::getenv ("ZQK_RECORD_GOLDEN");
    return flag != nullptr && flag[0] == '1';
}

struct GoldenChain
{
    const char* name;
    zqk::DetectorParams params;
    double sampleRate;
    uint64_t expected;
    uint64_t expectedInRuns;
};

zqk::DetectorParams makeParams (float threshold, float ratio, float knee, uint32_t mode, bool adaptive,
                                bool autoRelease, float collapse, float hpf, float lpf)
{
    zqk::DetectorParams p;
    p.thresholdDb = threshold;
    p.ratioValue = ratio;
    p.kneeDb = knee;
    p.attackMs = 5.0f;
    p.releaseMs = 150.0f;
    p.detectorMode = mode;
    p.adaptive = adaptive ? 1 : 0;
    p.autoRelease = autoRelease ? 1 : 0;
    p.collapseAmount = collapse;
    p.hpfHz = hpf;
    p.lpfHz = lpf;
    return p;
}

TEST (DetectorGolden, WholeChainsAreBitExact)
{
#if !(defined(__x86_64__) && defined(__GLIBC__))
    GTEST_SKIP() << "golden values are recorded for x86-64 with glibc";
#endif

    const GoldenChain chains[] = {
        {"peak, hard knee", makeParams (-24.0f, 4.0f, 0.0f, 0, false, false, 0.0f, 20.0f, 20000.0f), 48000.0,
         0x5408bcde26113d94ull, 0x85ed97610cccaa5eull},
        {"peak, soft knee", makeParams (-18.0f, 3.0f, 12.0f, 0, false, false, 0.0f, 20.0f, 20000.0f), 48000.0,
         0x1ea4c15cc249c3aeull, 0xdb328ef8263c332cull},
        {"RMS, adaptive", makeParams (-30.0f, 2.0f, 6.0f, 1, true, false, 0.0f, 20.0f, 20000.0f), 48000.0,
         0xd54a4767afe6b8c9ull, 0x968ed008c27e7d98ull},
        {"peak, auto release and Collapse", makeParams (-20.0f, 8.0f, 3.0f, 0, false, true, 0.7f, 20.0f, 20000.0f),
         44100.0, 0xa8265998e242157dull, 0xd4e09aba76e3581cull},
        {"RMS, both filters, everything on", makeParams (-26.0f, 5.0f, 9.0f, 1, true, true, 1.0f, 150.0f, 6000.0f),
         96000.0, 0x7a24b0c876e8869aull, 0x159669796a355459ull},
    };

    for (const auto& chain : chains)
    {
        zqk::DetectorUnit unit;
        unit.setParams (chain.params);
        unit.reset (chain.sampleRate);
        TestSignal left, right;
        BitHash hash;

        for (int n = 0; n < 96000; ++n)
        {
            const float x0 = left.next();
            const float x1 = 0.7f * right.next();
            hash.add (unit.process (x0, x1));
            hash.add (unit.levelDb);
            hash.add (unit.effectiveRatio);
            hash.add (unit.collapseExtraDb);
        }

        // The same chain in runs of uneven length gives the same bits.
        zqk::DetectorUnit runUnit;
        runUnit.setParams (chain.params);
        runUnit.reset (chain.sampleRate);
        TestSignal runLeft, runRight;
        BitHash runHash;
        float in0[97], in1[97], gr[97];

        for (int n = 0; n < 96000; n += 97)
        {
            const int length = std::min (97, 96000 - n);
            for (int k = 0; k < length; ++k)
            {
                in0[k] = runLeft.next();
                in1[k] = 0.7f * runRight.next();
            }
            zqk::RunSummary summary;
            runUnit.processRun (in0, in1, gr, length, summary);
            // Only the run's end state is visible: hash the reductions, and the state once per run.
            for (int k = 0; k < length; ++k)
                runHash.add (gr[k]);
            runHash.add (runUnit.levelDb);
            runHash.add (runUnit.effectiveRatio);
            runHash.add (runUnit.collapseExtraDb);
        }

        if (recording())
            std::printf ("%s: 0x%016llxull, in runs 0x%016llxull\n", chain.name, (unsigned long long)hash.value(),
                         (unsigned long long)runHash.value());
        else
        {
            EXPECT_EQ (hash.value(), chain.expected) << chain.name;
            EXPECT_EQ (runHash.value(), chain.expectedInRuns) << chain.name;
        }
    }
}

TEST (DetectorGolden, CurveIsBitExact)
{
#if !(defined(__x86_64__) && defined(__GLIBC__))
    GTEST_SKIP() << "golden values are recorded for x86-64 with glibc";
#endif

    BitHash hash;

    for (bool adaptive : {false, true})
        for (float threshold : {-40.0f, -12.5f})
            for (float ratio : {1.0f, 2.5f, 7.0f, 40.0f})
                for (float knee : {0.0f, 5.0f, 30.0f})
                    for (int i = 0; i < 3000; ++i)
                        hash.add (zqk::computeCurve (adaptive, -120.0f + (float)i * 0.07f, threshold, ratio, knee));

    constexpr uint64_t expected = 0xf41abd89e56a6176ull;

    if (recording())
        std::printf ("curve: 0x%016llxull\n", (unsigned long long)hash.value());
    else
        EXPECT_EQ (hash.value(), expected);
}
} // namespace

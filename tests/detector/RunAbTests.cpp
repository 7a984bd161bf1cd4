// The run-based detector against the frozen per-sample one. With the frozen unit
// on the engine's own log10 and exp, every gain reduction, state and summary must
// agree to the bit; on the maths library's functions (as before), within 1e-4 dB.
#include "FrozenDetectorUnit.h"
#include "engine/detector/DetectorUnit.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace
{
// Pairs a name, used in failure messages, with a change made to a default-constructed
// DetectorParams; only the fields the lambda writes differ from the defaults.
struct Setting
{
    const char* name;
    std::function<void (zqk::DetectorParams&)> change;
};

const std::vector<Setting>& settings()
{
    // Built once, on the first call, and returned by reference, so both tests walk the same table
    // in the same order.
    static const std::vector<Setting> table = {
        {"peak", [] (zqk::DetectorParams&) {}},
        {"rms", [] (zqk::DetectorParams& p) { p.detectorMode = 1; }},
        {"adaptiveHardKnee",
         [] (zqk::DetectorParams& p)
         {
             p.adaptive = 1;
             p.thresholdDb = -30.0f;
             p.kneeDb = 0.0f;
         }},
        {"adaptiveSoftKnee",
         [] (zqk::DetectorParams& p)
         {
             p.adaptive = 1;
             p.thresholdDb = -40.0f;
             p.kneeDb = 12.0f;
             p.ratioValue = 2.0f;
         }},
        {"autoRelease", [] (zqk::DetectorParams& p) { p.autoRelease = 1; }},
        {"collapse", [] (zqk::DetectorParams& p) { p.collapseAmount = 0.7f; }},
        {"filters",
         [] (zqk::DetectorParams& p)
         {
             p.hpfHz = 120.0f;
             p.lpfHz = 9000.0f;
         }},
        {"everything",
         [] (zqk::DetectorParams& p)
         {
             p.detectorMode = 1;
             p.adaptive = 1;
             p.autoRelease = 1;
             p.collapseAmount = 0.5f;
             p.hpfHz = 300.0f;
             p.lpfHz = 5000.0f;
         }},
        {"ratioOne",
         [] (zqk::DetectorParams& p)
         {
             p.ratioValue = 1.0f;
             p.kneeDb = 0.0f;
         }},
        {"brickWall",
         [] (zqk::DetectorParams& p)
         {
             p.ratioValue = 100.0f;
             p.kneeDb = 0.0f;
             p.thresholdDb = -6.0f;
             // At the 44100 Hz the single-unit test uses, 0.03 ms is about 1.3 samples (0.03 ×
             // 44.1), together with a ratio of 100 and a hard knee.
             p.attackMs = 0.03f;
         }},
        {"lowestThreshold", [] (zqk::DetectorParams& p) { p.thresholdDb = -160.0f; }},
        {"highestThreshold",
         [] (zqk::DetectorParams& p)
         {
             // Extreme threshold and knee values together, the counterpart of the -160 dB
             // threshold above.
             p.thresholdDb = 60.0f;
             p.kneeDb = 120.0f;
         }},
    };
    return table;
}

// Programme with loud and quiet phrases, silence, steps, and a few samples no
// real signal has (huge, infinite, NaN, subnormal).
std::vector<float> makeSignal (uint32_t seed, int length, bool hostile)
{
    // The seed fixes the whole signal, so calling this twice with the same arguments gives
    // identical vectors, which is what lets both units see the same input.
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> noise (-0.05f, 0.05f);
    std::vector<float> s ((size_t)length);

    for (int n = 0; n < length; ++n)
    {
        // Time runs at 48000 Hz whatever rate the units were reset to; only the shape of the
        // signal matters here.
        const double t = n / 48000.0;
        // The level steps every 3000 samples: 0 to 2999 at 0.9, 3000 to 5999 at 0.05, 6000 to 8999
        // at 0.3, then the cycle repeats.
        const double level = (n / 3000) % 3 == 0 ? 0.9 : (n / 3000) % 3 == 1 ? 0.05 : 0.3;
        // The tone's frequency depends on the seed: seed 1 gives 98 Hz, seed 2 gives 99 Hz, so the
        // two channels differ.
        s[(size_t)n] = (float)(level * std::sin (6.283185307179586 * (97.0 + seed % 50) * t)) + noise (random);

        // Silence in 1500-sample blocks whose block index modulo 7 is 5, for example samples 7500
        // to 8999; it overwrites tone and noise alike.
        if ((n / 1500) % 7 == 5)
            s[(size_t)n] = 0.0f;
    }

    if (hostile)
    {
        // Eight odd samples placed length / 9 apart; for length 12000 they land at 1333, 2666 and
        // so on up to 10664, after the silence has been written.
        const float odd[] = {1.0e7f,
                             -1.0e30f,
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(),
                             1.0e-40f,
                             -0.0f,
                             4.0f};
        for (int i = 0; i < 8; ++i)
            s[(size_t)(length / 9 * (i + 1))] = odd[i];
    }

    return s;
}

// Run lengths that cross chunk boundaries at every phase: 1 up to a few chunks.
std::vector<int> runLengths (uint32_t seed, int total)
{
    std::mt19937 random (seed);
    // Lengths run from 1 to three chunks plus 7, so runs start and end at varied offsets inside a
    // chunk and some span several chunks.
    std::uniform_int_distribution<int> length (1, 3 * zqk::DetectorUnit::runChunk + 7);
    std::vector<int> runs;

    for (int used = 0; used < total;)
    {
        // The last run is cut short so that the lengths add up to exactly total.
        const int n = std::min (length (random), total - used);
        runs.push_back (n);
        used += n;
    }

    return runs;
}

// Comparing bit patterns makes NaN equal to the same NaN and tells -0.0 apart from 0.0, which a
// float comparison would not.
uint32_t bitsOf (float x)
{
    return std::bit_cast<uint32_t> (x);
}

// Switches the frozen unit to the engine's functions for the scope of one test and back to the
// library's on destruction, even when a fatal assertion leaves the test early.
class FrozenTranscendentals
{
public:
    explicit FrozenTranscendentals (bool own) { zqk::frozen::useOwnTranscendentals (own); }
    ~FrozenTranscendentals() { zqk::frozen::useOwnTranscendentals (false); }
};

// Compares new and frozen unit state after a run.
void expectSameState (const zqk::DetectorUnit& unit, const zqk::frozen::DetectorUnit& frozen, bool exact,
                      const std::string& where)
{
    // Exact mode compares the whole visible state by bits, but only one element each of meanSquare
    // and the filter states.
    if (exact)
    {
        EXPECT_EQ (bitsOf (unit.envelopeDb), bitsOf (frozen.envelopeDb)) << where;
        EXPECT_EQ (bitsOf (unit.levelDb), bitsOf (frozen.levelDb)) << where;
        EXPECT_EQ (bitsOf (unit.effectiveRatio), bitsOf (frozen.effectiveRatio)) << where;
        EXPECT_EQ (bitsOf (unit.collapseExtraDb), bitsOf (frozen.collapseExtraDb)) << where;
        EXPECT_EQ (bitsOf (unit.transientIndex), bitsOf (frozen.transientIndex)) << where;
        EXPECT_EQ (bitsOf (unit.meanSquare[1]), bitsOf (frozen.meanSquare[1])) << where;
        EXPECT_EQ (bitsOf (unit.highPassState[1][1]), bitsOf (frozen.highPassState[1][1])) << where;
        EXPECT_EQ (bitsOf (unit.lowPassState[1][0]), bitsOf (frozen.lowPassState[1][0])) << where;
        EXPECT_EQ (unit.isAttacking, frozen.isAttacking) << where;
        EXPECT_EQ (unit.isReleasing, frozen.isReleasing) << where;
    }
    else
    {
        // With the library's functions only the envelope and the level are compared, within 1e-4
        // dB.
        EXPECT_NEAR (unit.envelopeDb, frozen.envelopeDb, 1.0e-4f) << where;
        EXPECT_NEAR (unit.levelDb, frozen.levelDb, 1.0e-4f) << where;
    }
}

void expectSameReduction (float ours, float reference, bool exact, const std::string& where)
{
    if (exact)
        ASSERT_EQ (bitsOf (ours), bitsOf (reference)) << where << ": " << ours << " vs " << reference;
    else
        ASSERT_NEAR (ours, reference, 1.0e-4f) << where;
}

// What the per-sample owners gathered sample by sample.
struct FrozenSummary
{
    // Starts from a default RunSummary, the same starting value handed to processRun, so both
    // summaries fold from equal starts.
    zqk::RunSummary summary;

    // Called once after each frozen sample; lastDirection keeps the most recent sample that was
    // attacking (1) or releasing (-1) and is left as it was when neither holds.
    void add (const zqk::frozen::DetectorUnit& unit)
    {
        summary.maxLevelDb = std::max (summary.maxLevelDb, unit.levelDb);
        summary.maxEffectiveRatio = std::max (summary.maxEffectiveRatio, unit.effectiveRatio);
        summary.maxCollapseExtraDb = std::max (summary.maxCollapseExtraDb, unit.collapseExtraDb);
        if (unit.isAttacking)
            summary.lastDirection = 1;
        else if (unit.isReleasing)
            summary.lastDirection = -1;
    }
};

// lastDirection is compared exactly in both modes; the library mode leaves maxEffectiveRatio
// unchecked.
void expectSameSummary (const zqk::RunSummary& ours, const zqk::RunSummary& reference, bool exact,
                        const std::string& where)
{
    if (exact)
    {
        EXPECT_EQ (bitsOf (ours.maxLevelDb), bitsOf (reference.maxLevelDb)) << where;
        EXPECT_EQ (bitsOf (ours.maxEffectiveRatio), bitsOf (reference.maxEffectiveRatio)) << where;
        EXPECT_EQ (bitsOf (ours.maxCollapseExtraDb), bitsOf (reference.maxCollapseExtraDb)) << where;
    }
    else
    {
        EXPECT_NEAR (ours.maxLevelDb, reference.maxLevelDb, 1.0e-4f) << where;
        EXPECT_NEAR (ours.maxCollapseExtraDb, reference.maxCollapseExtraDb, 1.0e-4f) << where;
    }
    EXPECT_EQ (ours.lastDirection, reference.lastDirection) << where;
}

// The parameter is true for the engine's own transcendentals with bit-exact checks, false for the
// library's with 1e-4 dB tolerances.
class RunAgainstFrozen : public ::testing::TestWithParam<bool>
{
};

// One unit, its two inputs different, runs of every length, settings changed
// between runs and the ratio written directly (as a Duva does).
TEST_P (RunAgainstFrozen, SingleUnitOverEverySetting)
{
    const bool exact = GetParam();
    // Made before any unit exists, so the frozen unit uses one set of functions throughout.
    FrozenTranscendentals transcendentals (exact);
    constexpr int length = 12000;

    for (const auto& setting : settings())
    {
        for (const bool hostile : {false, true})
        {
            zqk::DetectorParams params;
            setting.change (params);
            zqk::DetectorUnit unit;
            zqk::frozen::DetectorUnit frozen;
            unit.reset (44100.0);
            frozen.reset (44100.0);
            unit.setParams (params);
            frozen.setParams (params);

            // Only the first input carries the odd samples; seeds 1 and 2 make the two inputs
            // differ.
            const auto in0 = makeSignal (1, length, hostile);
            const auto in1 = makeSignal (2, length, false);
            std::vector<float> gr ((size_t)length);
            int start = 0, runIndex = 0;

            // Seed 7 gives every setting the same partition into runs.
            for (const int n : runLengths (7, length))
            {
                const std::string where = std::string (setting.name) + (hostile ? " hostile" : "") + " run " +
                                          std::to_string (runIndex) + " at " + std::to_string (start);
                zqk::RunSummary summary;
                FrozenSummary reference;
                // The whole run is processed first; the frozen unit then steps sample by sample,
                // and the state is compared only at the run's end, since that is all processRun
                // leaves visible.
                unit.processRun (in0.data() + start, in1.data() + start, gr.data() + start, n, summary);

                for (int k = start; k < start + n; ++k)
                {
                    expectSameReduction (gr[(size_t)k], frozen.process (in0[(size_t)k], in1[(size_t)k]), exact,
                                         where + " sample " + std::to_string (k));
                    reference.add (frozen);
                }

                expectSameState (unit, frozen, exact, where);
                expectSameSummary (summary, reference.summary, exact, where);
                start += n;

                // Every 17th run the ratio is written directly, bypassing setParams: run 17 gives
                // 1 + 2 × 3.5 = 8, run 34 gives 15, run 51 gives 4.5.
                if (++runIndex % 17 == 0)
                {
                    const float ratio = 1.0f + (float)(runIndex % 5) * 3.5f;
                    unit.params.ratioValue = frozen.params.ratioValue = ratio;
                }
                // Every 41st run setParams is called with a copy of the original params, so the -6
                // dB and doubled attack do not accumulate and the ratio returns to the setting's
                // value.
                if (runIndex % 41 == 0)
                {
                    auto changed = params;
                    changed.thresholdDb -= 6.0f;
                    changed.attackMs *= 2.0f;
                    unit.setParams (changed);
                    frozen.setParams (changed);
                }
            }
        }
    }
}

// The three units of a stereo pair and of a mono host, including a linked unit
// whose memory differs from the other two (it must then compute on its own).
TEST_P (RunAgainstFrozen, StereoTriple)
{
    const bool exact = GetParam();
    FrozenTranscendentals transcendentals (exact);
    constexpr int length = 9000;

    for (const auto& setting : settings())
    {
        for (const bool mono : {false, true})
        {
            for (const bool linkedApart : {false, true})
            {
                zqk::DetectorParams params;
                setting.change (params);
                // Index 0 is left, 1 right and 2 linked, as passed to processStereoRun and matched
                // by the frozen calls below.
                zqk::DetectorUnit units[3];
                zqk::frozen::DetectorUnit frozen[3];

                for (int u = 0; u < 3; ++u)
                {
                    units[u].reset (48000.0);
                    frozen[u].reset (48000.0);
                    units[u].setParams (params);
                    frozen[u].setParams (params);
                }

                // 300 samples of an antiphase sine go only into unit 2 of each set, so the linked
                // unit's memory differs from the other two before the runs begin.
                if (linkedApart)
                {
                    // The linked unit starts with a different memory.
                    for (int k = 0; k < 300; ++k)
                    {
                        const float x = 0.7f * std::sin ((float)k * 0.05f);
                        units[2].process (x, -x);
                        frozen[2].process (x, -x);
                    }
                }

                const auto l = makeSignal (3, length, true);
                const auto r = makeSignal (4, length, false);
                std::vector<float> gr[3];
                for (auto& g : gr)
                    g.assign ((size_t)length, 0.0f);
                int start = 0, runIndex = 0;

                for (const int n : runLengths (11, length))
                {
                    const std::string where = std::string (setting.name) + (mono ? " mono" : " stereo") +
                                              (linkedApart ? " apart" : "") + " run " + std::to_string (runIndex);
                    zqk::RunSummary summaries[3];
                    FrozenSummary reference[3];
                    // In mono a null right unit is passed; gr[1] and summaries[1] are then not
                    // checked.
                    zqk::DetectorUnit::processStereoRun (units[0], mono ? nullptr : &units[1], units[2],
                                                         l.data() + start, r.data() + start, gr[0].data() + start,
                                                         gr[1].data() + start, gr[2].data() + start, n, summaries);

                    for (int k = start; k < start + n; ++k)
                    {
                        const float lk = l[(size_t)k], rk = r[(size_t)k];
                        const std::string at = where + " sample " + std::to_string (k);
                        // The frozen left and right units get their own channel on both inputs;
                        // the linked one gets left and right, or left twice in mono.
                        expectSameReduction (gr[0][(size_t)k], frozen[0].process (lk, lk), exact, at + " left");
                        reference[0].add (frozen[0]);
                        if (!mono)
                        {
                            expectSameReduction (gr[1][(size_t)k], frozen[1].process (rk, rk), exact, at + " right");
                            reference[1].add (frozen[1]);
                        }
                        expectSameReduction (gr[2][(size_t)k], frozen[2].process (lk, mono ? lk : rk), exact,
                                             at + " linked");
                        reference[2].add (frozen[2]);
                    }

                    for (int u = 0; u < 3; ++u)
                    {
                        if (mono && u == 1)
                            continue;
                        expectSameState (units[u], frozen[u], exact, where + " unit " + std::to_string (u));
                        expectSameSummary (summaries[u], reference[u].summary, exact,
                                           where + " unit " + std::to_string (u));
                    }
                    start += n;

                    // Every 13th run all three ratios are written directly: run 13 gives 3, run 26
                    // gives 4, run 39 gives 5.
                    if (++runIndex % 13 == 0)
                        for (int u = 0; u < 3; ++u)
                            units[u].params.ratioValue = frozen[u].params.ratioValue = 2.0f + (float)(runIndex % 4);
                }
            }
        }
    }
}

// Runs each test twice; the lambda names the instances after the parameter value.
INSTANTIATE_TEST_SUITE_P (Transcendentals, RunAgainstFrozen, ::testing::Values (true, false),
                          [] (const auto& info) { return info.param ? "ownExact" : "libraryWithin1e4dB"; });
} // namespace

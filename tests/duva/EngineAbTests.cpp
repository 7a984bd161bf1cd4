// The run-based engine against the frozen per-sample one, processor by processor,
// over a matrix of settings, automation, block sizes and hosts. With the frozen
// copy on the engine's own log10 and exp every published bit must agree; on the
// maths library's functions (as before), the curves agree within 1e-4 dB.
#include "DuvaHarness.h"
#include "FrozenDetectorUnit.h"
#include "FrozenDuvaProcessor.h"
#include "FrozenSumProcessor.h"
#include "engine/detector/Transcendental.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace zqk::test
{
namespace
{
    // Guard that switches the frozen copy onto the engine's own log10 and exp when constructed
    // with true. The destructor always switches it back to false, including when an ASSERT returns
    // early from the enclosing function, so later tests start on the library's functions.
    class FrozenTranscendentals
    {
    public:
        explicit FrozenTranscendentals (bool own) { frozen::useOwnTranscendentals (own); }
        ~FrozenTranscendentals() { frozen::useOwnTranscendentals (false); }
    };

    // Compares floats by bit pattern. Two NaNs with the same bits then count as equal, and +0 and
    // -0 count as different; a plain float equality would get both of these the other way round.
    uint32_t bitsOf (float x)
    {
        return std::bit_cast<uint32_t> (x);
    }

    // Builds a deterministic test sample from channel, absolute position and seed. Equal arguments
    // always give the same value, so both processors get identical input, and any block size cuts
    // the same continuous stream.
    float programme (int channel, int64_t position, uint32_t seed)
    {
        // Time in seconds at the 48 kHz rate every processor is prepared with.
        const double t = (double)position / 48000.0;
        // Level steps through 0.8, 0.03 and 0.25 every 7000 samples. For example, position 7000
        // gives 7000/7000 = 1, so 0.03; position 14000 gives 2, so 0.25; position 21000 gives 3 %
        // 3 = 0, so 0.8 again. The loud and quiet stretches drive the detectors into and out of
        // reduction.
        const double level = (position / 7000) % 3 == 0 ? 0.8 : (position / 7000) % 3 == 1 ? 0.03 : 0.25;
        // The tone's frequency is 110 + 40·channel + seed Hz, so channels and tracks differ. For
        // example, channel 1 with seed 3 gives 153 Hz.
        const double tone = std::sin (6.283185307179586 * (110.0 + 40.0 * channel + seed) * t);
        // Integer hash of position, channel and seed. The unsigned multiply wraps modulo 2^64, and
        // the xor-shift folds high bits into the low 16 bits used below.
        uint64_t h = (uint64_t)position * 0x9E3779B97F4A7C15ull + (uint64_t)(channel + 2 * seed);
        h ^= h >> 29;
        // Maps the low 16 bits onto [-0.5, 0.5). After the 0.05 scale below, the noise stays
        // within ±0.025.
        const double noise = (double)(h & 0xFFFF) / 65536.0 - 0.5;
        return (float)(level * tone + 0.05 * noise);
    }

    // One row of the Sum comparison matrix.
    struct SumScenario
    {
        // Scenario name used in every failure message.
        const char* name;
        // Applied once to both Sums, before prepareToPlay.
        std::function<void (juce::AudioProcessor&)> settings;
        // Automation: called before every block with the block's start (may be empty).
        std::function<void (juce::AudioProcessor&, int64_t)> automation;
        // When true, the second of the two Duvas runs with a mono layout.
        bool monoDuva = false;
        // When true, block sizes cycle through a fixed list instead of staying at 512.
        bool variableBlocks = false;
    };

    // Function-local static, built once on first call and shared by both parameter instances. Rows
    // leave trailing fields at their defaults.
    const std::vector<SumScenario>& sumScenarios()
    {
        static const std::vector<SumScenario> table = {
            {"defaults", [] (juce::AudioProcessor&) {}, {}},
            {"rmsAutoReleaseCollapse",
             [] (juce::AudioProcessor& p)
             {
                 setParameter (p, "detector", 1.0f);
                 setParameter (p, "autorelease", 1.0f);
                 setParameter (p, "collapse", 80.0f);
                 setParameter (p, "threshold", -30.0f);
             },
             {}},
            {"adaptiveFiltersHardKnee",
             [] (juce::AudioProcessor& p)
             {
                 setParameter (p, "dist", 1.0f);
                 setParameter (p, "knee", 0.0f);
                 setParameter (p, "threshold", -40.0f);
                 setParameter (p, "globaldethpf", 150.0f);
                 setParameter (p, "globaldetlpf", 6000.0f);
             },
             {}},
            {"linkAndThresholdAutomation", [] (juce::AudioProcessor&) {},
             [] (juce::AudioProcessor& p, int64_t start)
             {
                 // Worked example at start 6144: stereolink is (6144/1024 = 6) % 5 = 1, so 25;
                 // threshold is -10 - (6144/3000 = 2) · 8 = -26; ratio is 2 + (6144/5000 = 1) · 6
                 // = 8.
                 setParameter (p, "stereolink", (float)((start / 1024) % 5) * 25.0f);
                 setParameter (p, "threshold", -10.0f - (float)((start / 3000) % 4) * 8.0f);
                 setParameter (p, "ratio", 2.0f + (float)((start / 5000) % 3) * 6.0f);
             },
             false, true},
            {"monoDuvaBypassToggled", [] (juce::AudioProcessor&) {},
             [] (juce::AudioProcessor& p, int64_t start)
             { setParameter (p, "bypass", (start / 4096) % 2 == 1 ? 1.0f : 0.0f); },
             true, true},
        };
        // The last row toggles bypass on the Sums every 4096 samples and combines it with a mono
        // second Duva and variable blocks.
        return table;
    }

    // The bool parameter picks the mode: true means own transcendentals with bitwise comparison,
    // false means library functions with a 1e-4 tolerance.
    class SumAgainstFrozen : public ::testing::TestWithParam<bool>
    {
    };

    // Two Sums on one bus read the same Duvas: the engine's and the frozen one.
    TEST_P (SumAgainstFrozen, CurvesRecordsAndIndicators)
    {
        const bool exact = GetParam();
        // Lives for the whole test, so every scenario runs in the same transcendental mode.
        FrozenTranscendentals transcendentals (exact);

        for (const auto& scenario : sumScenarios())
        {
            // One play head shared by all four processors, so they all see the same position.
            ScriptedPlayHead playHead;
            playHead.bpm = 120.0;
            // Every size in the block list below is at most 512, so no block exceeds what was
            // prepared.
            constexpr int maxBlock = 512;
            std::vector<std::unique_ptr<ZQKDuvaProcessor>> duvas;
            for (int i = 0; i < 2; ++i)
            {
                auto duva = std::make_unique<ZQKDuvaProcessor>();
                // ASSERT_TRUE returns from the whole test if the mono layout is refused.
                if (scenario.monoDuva && i == 1)
                {
                    juce::AudioProcessor::BusesLayout mono;
                    mono.inputBuses.add (juce::AudioChannelSet::mono());
                    mono.outputBuses.add (juce::AudioChannelSet::mono());
                    ASSERT_TRUE (duva->setBusesLayout (mono));
                }
                duvas.push_back (std::move (duva));
            }
            auto sum = std::make_unique<ZQKSumProcessor>();
            auto reference = std::make_unique<FrozenSumProcessor>();
            // Both Sums get identical settings before preparation.
            scenario.settings (*sum);
            scenario.settings (*reference);

            std::vector<juce::AudioProcessor*> all;
            for (auto& d : duvas)
                all.push_back (d.get());
            all.push_back (sum.get());
            all.push_back (reference.get());
            // Duvas are prepared before the Sums, and all processors share the same rate, block
            // size and play head.
            for (auto* p : all)
            {
                p->setPlayHead (&playHead);
                p->setRateAndBufferSizeDetails (48000.0, maxBlock);
                p->prepareToPlay (48000.0, maxBlock);
            }

            juce::MidiBuffer midi;
            int comparedBlocks = 0;
            float largestReduction = 0.0f;
            const int blockSizes[] = {512, 17, 256, 1, 300, 64, 511, 128};
            // 160 blocks; at a fixed 512 samples that is 81920 samples, about 1.7 s at 48 kHz.
            for (int block = 0; block < 160; ++block)
            {
                // Example: block 11 gives 11 % 8 = 3, so a one-sample block.
                const int n = scenario.variableBlocks ? blockSizes[block % 8] : maxBlock;
                // Start is taken before any processing; the play head only advances at the end of
                // the block.
                const auto start = playHead.position;
                // Automation is applied to both Sums with the same start, before either processes.
                if (scenario.automation)
                {
                    scenario.automation (*sum, start);
                    scenario.automation (*reference, start);
                }

                // Duvas process first in each block, so both Sums see the same Duva state for this
                // block.
                for (size_t i = 0; i < duvas.size(); ++i)
                {
                    // Follows the layout: the mono Duva gets one channel, the others two.
                    const int channels = duvas[i]->getTotalNumInputChannels();
                    juce::AudioBuffer<float> buffer (channels, n);
                    for (int c = 0; c < channels; ++c)
                        for (int k = 0; k < n; ++k)
                            buffer.setSample (c, k, programme (c, start + k, (uint32_t)i));
                    // Seeds 0 and 1 give the two Duvas different material.
                    duvas[i]->processBlock (buffer, midi);
                }

                // The Sums run on cleared stereo buffers; their audio is not compared, only what
                // they publish.
                juce::AudioBuffer<float> sumBuffer (2, n), referenceBuffer (2, n);
                sumBuffer.clear();
                referenceBuffer.clear();
                sum->processBlock (sumBuffer, midi);
                reference->processBlock (referenceBuffer, midi);

                const std::string where = std::string (scenario.name) + " block " + std::to_string (block);
                // Curves are read back behind the play head by the read offset. While start is
                // smaller than the offset, curveStart is negative, nothing is read and the block
                // is not counted.
                const auto curveStart = start - sum->getReadOffsetSamples();
                // The offsets must match, or the two read windows would cover different samples.
                ASSERT_EQ (sum->getReadOffsetSamples(), reference->getReadOffsetSamples());
                std::vector<float> ours[2], theirs[2];
                for (int c = 0; c < 2; ++c)
                {
                    ours[c].assign ((size_t)n, 0.0f);
                    theirs[c].assign ((size_t)n, 0.0f);
                }
                // Reads n samples per channel from each Sum's own slot at the same curve position.
                const bool haveOurs = curveStart >= 0 && bridge::readRange ((uint32_t)sum->getOwnSlot(), ours[0].data(),
                                                                            ours[1].data(), n, curveStart);
                const bool haveTheirs =
                    curveStart >= 0 && bridge::readRange ((uint32_t)reference->getOwnSlot(), theirs[0].data(),
                                                          theirs[1].data(), n, curveStart);
                // Either both curves are available or neither; a one-sided read fails here.
                ASSERT_EQ (haveOurs, haveTheirs) << where;

                comparedBlocks += haveOurs ? 1 : 0;
                for (int c = 0; c < 2 && haveOurs; ++c)
                    for (int k = 0; k < n; ++k)
                    {
                        // Tracks the largest curve value seen, which the final check requires to
                        // exceed 3.
                        largestReduction = std::max (largestReduction, ours[c][(size_t)k]);
                        // Own functions must match bit for bit; library functions may differ by up
                        // to 1e-4 per sample.
                        if (exact)
                            ASSERT_EQ (bitsOf (ours[c][(size_t)k]), bitsOf (theirs[c][(size_t)k]))
                                << where << " channel " << c << " sample " << k;
                        else
                            ASSERT_NEAR (ours[c][(size_t)k], theirs[c][(size_t)k], 1.0e-4f)
                                << where << " channel " << c << " sample " << k;
                    }

                // memcmp compares raw bytes, so the published records must be identical in both
                // modes, including the library mode.
                float ourMeta[records::kCount] = {}, theirMeta[records::kCount] = {};
                ASSERT_TRUE (bridge::readMeta ((uint32_t)sum->getOwnSlot(), nullptr, ourMeta, records::kCount));
                ASSERT_TRUE (bridge::readMeta ((uint32_t)reference->getOwnSlot(), nullptr, theirMeta, records::kCount));
                EXPECT_EQ (0, std::memcmp (ourMeta, theirMeta, sizeof (ourMeta))) << where;

                // The boolean indicators must agree in both modes.
                EXPECT_EQ (sum->attacking.load(), reference->attacking.load()) << where;
                EXPECT_EQ (sum->releasing.load(), reference->releasing.load()) << where;
                EXPECT_EQ (sum->overThreshold.load(), reference->overThreshold.load()) << where;
                // The collapse indicator follows the same exact-or-tolerance rule as the curves.
                if (exact)
                    EXPECT_EQ (bitsOf (sum->maxCollapseExtraDb.load()), bitsOf (reference->maxCollapseExtraDb.load()))
                        << where;
                else
                    EXPECT_NEAR (sum->maxCollapseExtraDb.load(), reference->maxCollapseExtraDb.load(), 1.0e-4f)
                        << where;

                // The next block starts exactly where this one ended.
                playHead.position += n;
            }

            // The comparison saw real curves with real reduction.
            EXPECT_GT (comparedBlocks, 100) << scenario.name;
            // These guard against passing vacuously: more than 100 of 160 blocks must have been
            // compared and some curve must exceed 3.
            EXPECT_GT (largestReduction, 3.0f) << scenario.name;
        }
    }

    // Names the two instances ownExact and libraryWithin1e4dB.
    INSTANTIATE_TEST_SUITE_P (Transcendentals, SumAgainstFrozen, ::testing::Values (true, false),
                              [] (const auto& info) { return info.param ? "ownExact" : "libraryWithin1e4dB"; });
    // ---- the Duva ---------------------------------------------------------------

    struct DuvaScenario
    {
        // Scenario name used in failure messages.
        const char* name;
        // Applied once to the shared Sum.
        std::function<void (juce::AudioProcessor& sum)> sumSettings;
        // Applied to both the engine's and the frozen Duva of every track.
        std::function<void (juce::AudioProcessor& duva)> duvaSettings;
        // Before every block: the block number, its start, the Sum and both Duvas of every track.
        std::function<void (int, int64_t, juce::AudioProcessor&, std::vector<juce::AudioProcessor*>&)> automation;
        // When true, track 1's two Duvas run mono.
        bool monoTrack = false;
        int blockPattern = 0; // 0 fixed, 1 variable, 2 oversized pieces
        // From this block on, the Sum's processBlock is skipped while the Duvas keep running; -1
        // means never.
        int sumLostAt = -1;   // the Sum stops processing from this block on
        // The transport is stopped for blocks in [stoppedFrom, stoppedTo), and the position does
        // not advance there.
        int stoppedFrom = -1, stoppedTo = -1;
        // At this block, maxBlock drops to 256 and every processor is prepared again.
        int rePrepareAt = -1;
        // Input positions where position % 997 == 13 are replaced by infinities, NaN, huge values
        // or a subnormal.
        bool hostileInput = false; // now and then a sample no real signal has
    };

    // A plain function for rows that change nothing.
    void noChange (juce::AudioProcessor&) {}

    // Aggregate rows fill fields in declaration order. For example, sumLost's trailing 0 and 90
    // set blockPattern and sumLostAt, and rePrepare's 80 lands on rePrepareAt.
    const std::vector<DuvaScenario>& duvaScenarios()
    {
        static const std::vector<DuvaScenario> table = {
            {"cohesion0", noChange, noChange, {}},
            {"cohesion70", [] (juce::AudioProcessor& p) { setParameter (p, "unison", 70.0f); }, noChange, {}},
            {"cohesion100EveryOption",
             [] (juce::AudioProcessor& p)
             {
                 setParameter (p, "unison", 100.0f);
                 setParameter (p, "dist", 1.0f);
                 setParameter (p, "autorelease", 1.0f);
                 setParameter (p, "collapse", 60.0f);
                 setParameter (p, "detector", 1.0f);
                 setParameter (p, "makeup", 6.0f);
                 setParameter (p, "mix", 80.0f);
                 setParameter (p, "lag", 40.0f);
                 setParameter (p, "threshold", -30.0f);
             },
             [] (juce::AudioProcessor& p)
             {
                 setParameter (p, "advanced", 1.0f);
                 setParameter (p, "drywet", 70.0f);
                 setParameter (p, "sendtosum", 30.0f);
                 setParameter (p, "stereolink", 40.0f);
                 setParameter (p, "dethpf", 150.0f);
                 setParameter (p, "detlpf", 8000.0f);
                 setParameter (p, "inputtrim", 3.0f);
             },
             {}},
            {"distributionSwitching", [] (juce::AudioProcessor& p) { setParameter (p, "unison", 50.0f); }, noChange,
             [] (int block, int64_t, juce::AudioProcessor& sum, std::vector<juce::AudioProcessor*>&)
             { setParameter (sum, "dist", (float)((block / 20) % 4)); }},
            {"automation", [] (juce::AudioProcessor& p) { setParameter (p, "unison", 40.0f); },
             [] (juce::AudioProcessor& p) { setParameter (p, "advanced", 1.0f); },
             [] (int block, int64_t, juce::AudioProcessor& sum, std::vector<juce::AudioProcessor*>& duvas)
             {
                 // Worked example for block 30: threshold -12 - ((30/7) % 4 = 0) · 6 = -12; makeup
                 // ((30/11) % 3 = 2) · 4 = 8; mix 100 - ((30/13) % 2 = 0) · 50 = 100; null (30/29)
                 // % 2 = 1, so on; lag ((30/17) % 3 = 1) · 30 = 30.
                 setParameter (sum, "threshold", -12.0f - (float)((block / 7) % 4) * 6.0f);
                 setParameter (sum, "makeup", (float)((block / 11) % 3) * 4.0f);
                 setParameter (sum, "mix", 100.0f - (float)((block / 13) % 2) * 50.0f);
                 setParameter (sum, "null", (block / 29) % 2 == 1 ? 1.0f : 0.0f);
                 setParameter (sum, "lag", (float)((block / 17) % 3) * 30.0f);
                 for (auto* duva : duvas)
                 {
                     // The list holds both copies of each track, so each change reaches the
                     // engine's and the frozen Duva alike.
                     setParameter (*duva, "stereolink", (float)((block / 5) % 3) * 50.0f);
                     setParameter (*duva, "drywet", 100.0f - (float)((block / 9) % 2) * 60.0f);
                     // Input trim steps through -4, 0 and 4.
                     setParameter (*duva, "inputtrim", (float)((block / 19) % 3) * 4.0f - 4.0f);
                     setParameter (*duva, "dethpf", (block / 23) % 2 == 1 ? 300.0f : 20.0f);
                     // Bypass is on when (block/31) % 3 == 2, that is for blocks 62 to 92 and 155
                     // to 179.
                     setParameter (*duva, "bypass", (block / 31) % 3 == 2 ? 1.0f : 0.0f);
                 }
             }},
            {"monoHost", [] (juce::AudioProcessor& p) { setParameter (p, "unison", 60.0f); }, noChange, {}, true},
            {"sumLost",
             [] (juce::AudioProcessor& p) { setParameter (p, "unison", 80.0f); },
             noChange,
             {},
             false,
             0,
             90},
            {"transportStopped",
             [] (juce::AudioProcessor& p) { setParameter (p, "unison", 30.0f); },
             noChange,
             {},
             false,
             0,
             -1,
             60,
             95},
            {"variableBlocks",
             [] (juce::AudioProcessor& p) { setParameter (p, "unison", 70.0f); },
             noChange,
             {},
             true,
             1},
            {"oversizedBlocks",
             [] (juce::AudioProcessor& p) { setParameter (p, "unison", 70.0f); },
             noChange,
             {},
             false,
             2},
            {"rePrepare",
             [] (juce::AudioProcessor& p) { setParameter (p, "unison", 90.0f); },
             noChange,
             {},
             false,
             0,
             -1,
             -1,
             -1,
             80},
            {"hostileInput",
             [] (juce::AudioProcessor& p) { setParameter (p, "unison", 70.0f); },
             [] (juce::AudioProcessor& p) { setParameter (p, "inputtrim", 12.0f); },
             {},
             false,
             1,
             -1,
             -1,
             -1,
             -1,
             true},
        };
        return table;
    }

    // The bool parameter selects exact or tolerance mode, as in the Sum suite.
    class DuvaAgainstFrozen : public ::testing::TestWithParam<bool>
    {
    };

    // Each track has two Duvas side by side on one bus: the engine's and the frozen
    // one, fed the same audio and following the same Sum.
    void compareDuvasWithFrozen (bool exact)
    {
        // Restores the library functions when the function returns, including after a failed
        // ASSERT.
        FrozenTranscendentals transcendentals (exact);

        for (const auto& scenario : duvaScenarios())
        {
            ScriptedPlayHead playHead;
            playHead.bpm = 120.0;
            int maxBlock = 512;
            // The unique_ptrs own the processors; the list below holds raw pointers ordered as
            // track 0 engine, track 0 frozen, track 1 engine, track 1 frozen.
            std::vector<std::unique_ptr<ZQKDuvaProcessor>> ours;
            std::vector<std::unique_ptr<frozen::FrozenDuvaProcessor>> theirs;
            std::vector<juce::AudioProcessor*> duvas;

            for (int track = 0; track < 2; ++track)
            {
                ours.push_back (std::make_unique<ZQKDuvaProcessor>());
                theirs.push_back (std::make_unique<frozen::FrozenDuvaProcessor>());
                // Both copies get the same layout and settings, in the same order.
                for (juce::AudioProcessor* duva :
                     {(juce::AudioProcessor*)ours.back().get(), (juce::AudioProcessor*)theirs.back().get()})
                {
                    if (scenario.monoTrack && track == 1)
                    {
                        juce::AudioProcessor::BusesLayout mono;
                        mono.inputBuses.add (juce::AudioChannelSet::mono());
                        mono.outputBuses.add (juce::AudioChannelSet::mono());
                        ASSERT_TRUE (duva->setBusesLayout (mono));
                    }
                    scenario.duvaSettings (*duva);
                    duvas.push_back (duva);
                }
            }
            // A single engine Sum serves both pairs, so each pair follows the same reduction.
            auto sum = std::make_unique<ZQKSumProcessor>();
            scenario.sumSettings (*sum);

            // Captures maxBlock by reference, so a later call prepares with the reduced 256.
            const auto prepareAll = [&]
            {
                for (auto* p : duvas)
                {
                    p->setRateAndBufferSizeDetails (48000.0, maxBlock);
                    p->prepareToPlay (48000.0, maxBlock);
                }
                sum->setRateAndBufferSizeDetails (48000.0, maxBlock);
                sum->prepareToPlay (48000.0, maxBlock);
            };
            // The play head is attached before the first prepare.
            for (auto* p : duvas)
                p->setPlayHead (&playHead);
            sum->setPlayHead (&playHead);
            prepareAll();

            juce::MidiBuffer midi;
            // Variable sizes are clipped to maxBlock, so no block exceeds what was prepared.
            const int variable[] = {512, 17, 256, 1, 300, 64, 511, 128, 3, 500};
            // Oversized sizes such as 1500 and 2048 are used as they stand against a 512
            // preparation.
            const int oversized[] = {512, 1500, 700, 512, 2048, 100};
            int engagedSeen = 0;
            float largestReduction = 0.0f;

            for (int block = 0; block < 180; ++block)
            {
                // Only the rePrepare scenario uses pattern 0 here, so from block 80 its blocks
                // shrink to 256.
                if (block == scenario.rePrepareAt)
                {
                    maxBlock = 256;
                    prepareAll();
                }
                // With the defaults -1 and -1, block < -1 is never true, so the transport always
                // plays.
                playHead.playing = !(block >= scenario.stoppedFrom && block < scenario.stoppedTo);

                // Example: block 9 with pattern 1 gives min(500, 512) = 500; block 4 with pattern
                // 2 gives 2048.
                const int n = scenario.blockPattern == 1   ? std::min (variable[block % 10], maxBlock)
                              : scenario.blockPattern == 2 ? oversized[block % 6]
                                                           : maxBlock;
                const auto start = playHead.position;
                if (scenario.automation)
                    scenario.automation (block, start, *sum, duvas);

                for (size_t track = 0; track < ours.size(); ++track)
                {
                    const int channels = ours[track]->getTotalNumInputChannels();
                    juce::AudioBuffer<float> a (channels, n), b (channels, n);
                    for (int c = 0; c < channels; ++c)
                        for (int k = 0; k < n; ++k)
                        {
                            // Seeds 3 and 4 differ from the Sum suite's 0 and 1.
                            float x = programme (c, start + k, (uint32_t)track + 3);
                            const auto position = start + k;
                            // Example: position 13 gives (13/997) % 6 = 0, infinity; 1010 gives 1,
                            // NaN; 2007 gives 2, 3e38; 4001 gives 4, the subnormal 1e-40.
                            if (scenario.hostileInput && position % 997 == 13)
                            {
                                const float odd[] = {std::numeric_limits<float>::infinity(),
                                                     std::numeric_limits<float>::quiet_NaN(),
                                                     3.0e38f,
                                                     -3.0e38f,
                                                     1.0e-40f,
                                                     -std::numeric_limits<float>::infinity()};
                                x = odd[(position / 997) % 6];
                            }
                            a.setSample (c, k, x);
                        }
                    // Both copies start from the same input.
                    b.makeCopyOf (a);
                    // processBlock works in place, so a and b hold the outputs afterwards.
                    ours[track]->processBlock (a, midi);
                    theirs[track]->processBlock (b, midi);

                    const std::string where = std::string (scenario.name) + " block " + std::to_string (block) +
                                              " track " + std::to_string (track);
                    for (int c = 0; c < channels; ++c)
                        for (int k = 0; k < n; ++k)
                        {
                            const float x = a.getSample (c, k), y = b.getSample (c, k);
                            if (exact)
                            {
                                ASSERT_EQ (bitsOf (x), bitsOf (y)) << where << " channel " << c << " sample " << k;
                            }
                            else if (std::abs (y) > 1.0e-6f)
                            {
                                // Example: a ratio of 1.0000115 is about 1e-4 dB, the limit.
                                ASSERT_NEAR (20.0 * std::log10 (std::abs ((double)x / (double)y)), 0.0, 1.0e-4)
                                    << where << " channel " << c << " sample " << k;
                            }
                        }

                    const auto& o = *ours[track];
                    const auto& t = *theirs[track];
                    // Only the left channel's applied reduction feeds the final check.
                    largestReduction = std::max (largestReduction, o.appliedGrLeftDb.load());
                    // Exact mode also compares the right channel's reduction, ratio and output
                    // level; library mode checks only the two reductions.
                    if (exact)
                    {
                        EXPECT_EQ (bitsOf (o.appliedGrLeftDb.load()), bitsOf (t.appliedGrLeftDb.load())) << where;
                        EXPECT_EQ (bitsOf (o.appliedGrRightDb.load()), bitsOf (t.appliedGrRightDb.load())) << where;
                        EXPECT_EQ (bitsOf (o.maxEffectiveRatio.load()), bitsOf (t.maxEffectiveRatio.load())) << where;
                        EXPECT_EQ (bitsOf (o.outputLevelDb.load()), bitsOf (t.outputLevelDb.load())) << where;
                    }
                    else
                    {
                        EXPECT_NEAR (o.appliedGrLeftDb.load(), t.appliedGrLeftDb.load(), 1.0e-4f) << where;
                        EXPECT_NEAR (o.appliedGrRightDb.load(), t.appliedGrRightDb.load(), 1.0e-4f) << where;
                    }
                    // The booleans must agree in both modes.
                    EXPECT_EQ (o.attacking.load(), t.attacking.load()) << where;
                    EXPECT_EQ (o.releasing.load(), t.releasing.load()) << where;
                    EXPECT_EQ (o.haveSumGr.load(), t.haveSumGr.load()) << where;
                    EXPECT_EQ (o.nullActive.load(), t.nullActive.load()) << where;

                    // The engaged decision each published for the Sum.
                    float ourMeta[records::kCount] = {}, theirMeta[records::kCount] = {};
                    ASSERT_TRUE (bridge::readMeta ((uint32_t)o.getOwnSlot(), nullptr, ourMeta, records::kCount));
                    ASSERT_TRUE (bridge::readMeta ((uint32_t)t.getOwnSlot(), nullptr, theirMeta, records::kCount));
                    // Only the decoded engaged decision is compared here, not the whole record.
                    const auto ourRecord = records::decodeDuvaRecord (ourMeta);
                    const auto theirRecord = records::decodeDuvaRecord (theirMeta);
                    EXPECT_EQ (ourRecord.engaged, theirRecord.engaged) << where;
                    // Counts over both tracks and all blocks.
                    engagedSeen += ourRecord.engaged ? 1 : 0;
                }

                // A negative sumLostAt keeps the Sum running in every block.
                if (block < scenario.sumLostAt || scenario.sumLostAt < 0)
                {
                    juce::AudioBuffer<float> sumBuffer (2, n);
                    sumBuffer.clear();
                    sum->processBlock (sumBuffer, midi);
                }

                // While stopped, the position holds, so consecutive stopped blocks share one
                // start.
                if (playHead.playing)
                    playHead.position += n;
            }

            // The comparison saw a Sum's reduction and engaged Sends.
            EXPECT_GT (largestReduction, 1.0f) << scenario.name;
            // Guards against a vacuous pass: some reduction above 1 dB and more than 10 engaged
            // records.
            EXPECT_GT (engagedSeen, 10) << scenario.name;
        }
    }

    TEST_P (DuvaAgainstFrozen, OutputsIndicatorsAndRecords)
    {
        compareDuvasWithFrozen (GetParam());
    }

    // The Duva's loops follow the detector library's path: with the four-wide path forced, the
    // narrower loops the engine falls back to on processors without AVX2 stay exact too.
    TEST (DuvaAgainstFrozenFourWide, OutputsIndicatorsAndRecords)
    {
        // Saves the active path so it can be restored afterwards. A failed ASSERT inside
        // compareDuvasWithFrozen returns only from that function, so the restore still runs.
        const auto saved = math::activePath();
        // Fails the test if the sse2 path cannot be selected.
        ASSERT_TRUE (math::usePath (math::Path::sse2));
        compareDuvasWithFrozen (true);
        math::usePath (saved);
    }

    // Names the instances as in the Sum suite.
    INSTANTIATE_TEST_SUITE_P (Transcendentals, DuvaAgainstFrozen, ::testing::Values (true, false),
                              [] (const auto& info) { return info.param ? "ownExact" : "libraryWithin1e4dB"; });
} // namespace
} // namespace zqk::test

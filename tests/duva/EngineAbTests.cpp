// The run-based engine against the frozen per-sample one, processor by processor,
// over a matrix of settings, automation, block sizes and hosts. With the frozen
// copy on the engine's own log10 and exp every published bit must agree; on the
// maths library's functions (as before), the curves agree within 1e-4 dB.
#include "DuvaHarness.h"
#include "FrozenDetectorUnit.h"
#include "FrozenSumProcessor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace zqk::test
{
namespace
{
    class FrozenTranscendentals
    {
    public:
        explicit FrozenTranscendentals (bool own) { frozen::useOwnTranscendentals (own); }
        ~FrozenTranscendentals() { frozen::useOwnTranscendentals (false); }
    };

    uint32_t bitsOf (float x)
    {
        return std::bit_cast<uint32_t> (x);
    }

    float programme (int channel, int64_t position, uint32_t seed)
    {
        const double t = (double)position / 48000.0;
        const double level = (position / 7000) % 3 == 0 ? 0.8 : (position / 7000) % 3 == 1 ? 0.03 : 0.25;
        const double tone = std::sin (6.283185307179586 * (110.0 + 40.0 * channel + seed) * t);
        uint64_t h = (uint64_t)position * 0x9E3779B97F4A7C15ull + (uint64_t)(channel + 2 * seed);
        h ^= h >> 29;
        const double noise = (double)(h & 0xFFFF) / 65536.0 - 0.5;
        return (float)(level * tone + 0.05 * noise);
    }

    struct SumScenario
    {
        const char* name;
        std::function<void (juce::AudioProcessor&)> settings;
        // Automation: called before every block with the block's start (may be empty).
        std::function<void (juce::AudioProcessor&, int64_t)> automation;
        bool monoDuva = false;
        bool variableBlocks = false;
    };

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
        return table;
    }

    class SumAgainstFrozen : public ::testing::TestWithParam<bool>
    {
    };

    // Two Sums on one bus read the same Duvas: the engine's and the frozen one.
    TEST_P (SumAgainstFrozen, CurvesRecordsAndIndicators)
    {
        const bool exact = GetParam();
        FrozenTranscendentals transcendentals (exact);

        for (const auto& scenario : sumScenarios())
        {
            ScriptedPlayHead playHead;
            playHead.bpm = 120.0;
            constexpr int maxBlock = 512;
            std::vector<std::unique_ptr<ZQKDuvaProcessor>> duvas;
            for (int i = 0; i < 2; ++i)
            {
                auto duva = std::make_unique<ZQKDuvaProcessor>();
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
            scenario.settings (*sum);
            scenario.settings (*reference);

            std::vector<juce::AudioProcessor*> all;
            for (auto& d : duvas)
                all.push_back (d.get());
            all.push_back (sum.get());
            all.push_back (reference.get());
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
            for (int block = 0; block < 160; ++block)
            {
                const int n = scenario.variableBlocks ? blockSizes[block % 8] : maxBlock;
                const auto start = playHead.position;
                if (scenario.automation)
                {
                    scenario.automation (*sum, start);
                    scenario.automation (*reference, start);
                }

                for (size_t i = 0; i < duvas.size(); ++i)
                {
                    const int channels = duvas[i]->getTotalNumInputChannels();
                    juce::AudioBuffer<float> buffer (channels, n);
                    for (int c = 0; c < channels; ++c)
                        for (int k = 0; k < n; ++k)
                            buffer.setSample (c, k, programme (c, start + k, (uint32_t)i));
                    duvas[i]->processBlock (buffer, midi);
                }

                juce::AudioBuffer<float> sumBuffer (2, n), referenceBuffer (2, n);
                sumBuffer.clear();
                referenceBuffer.clear();
                sum->processBlock (sumBuffer, midi);
                reference->processBlock (referenceBuffer, midi);

                const std::string where = std::string (scenario.name) + " block " + std::to_string (block);
                const auto curveStart = start - sum->getReadOffsetSamples();
                ASSERT_EQ (sum->getReadOffsetSamples(), reference->getReadOffsetSamples());
                std::vector<float> ours[2], theirs[2];
                for (int c = 0; c < 2; ++c)
                {
                    ours[c].assign ((size_t)n, 0.0f);
                    theirs[c].assign ((size_t)n, 0.0f);
                }
                const bool haveOurs = curveStart >= 0 && bridge::readRange ((uint32_t)sum->getOwnSlot(), ours[0].data(),
                                                                            ours[1].data(), n, curveStart);
                const bool haveTheirs =
                    curveStart >= 0 && bridge::readRange ((uint32_t)reference->getOwnSlot(), theirs[0].data(),
                                                          theirs[1].data(), n, curveStart);
                ASSERT_EQ (haveOurs, haveTheirs) << where;

                comparedBlocks += haveOurs ? 1 : 0;
                for (int c = 0; c < 2 && haveOurs; ++c)
                    for (int k = 0; k < n; ++k)
                    {
                        largestReduction = std::max (largestReduction, ours[c][(size_t)k]);
                        if (exact)
                            ASSERT_EQ (bitsOf (ours[c][(size_t)k]), bitsOf (theirs[c][(size_t)k]))
                                << where << " channel " << c << " sample " << k;
                        else
                            ASSERT_NEAR (ours[c][(size_t)k], theirs[c][(size_t)k], 1.0e-4f)
                                << where << " channel " << c << " sample " << k;
                    }

                float ourMeta[records::kCount] = {}, theirMeta[records::kCount] = {};
                ASSERT_TRUE (bridge::readMeta ((uint32_t)sum->getOwnSlot(), nullptr, ourMeta, records::kCount));
                ASSERT_TRUE (bridge::readMeta ((uint32_t)reference->getOwnSlot(), nullptr, theirMeta, records::kCount));
                EXPECT_EQ (0, std::memcmp (ourMeta, theirMeta, sizeof (ourMeta))) << where;

                EXPECT_EQ (sum->attacking.load(), reference->attacking.load()) << where;
                EXPECT_EQ (sum->releasing.load(), reference->releasing.load()) << where;
                EXPECT_EQ (sum->overThreshold.load(), reference->overThreshold.load()) << where;
                if (exact)
                    EXPECT_EQ (bitsOf (sum->maxCollapseExtraDb.load()), bitsOf (reference->maxCollapseExtraDb.load()))
                        << where;
                else
                    EXPECT_NEAR (sum->maxCollapseExtraDb.load(), reference->maxCollapseExtraDb.load(), 1.0e-4f)
                        << where;

                playHead.position += n;
            }

            // The comparison saw real curves with real reduction.
            EXPECT_GT (comparedBlocks, 100) << scenario.name;
            EXPECT_GT (largestReduction, 3.0f) << scenario.name;
        }
    }

    INSTANTIATE_TEST_SUITE_P (Transcendentals, SumAgainstFrozen, ::testing::Values (true, false),
                              [] (const auto& info) { return info.param ? "ownExact" : "libraryWithin1e4dB"; });
} // namespace
} // namespace zqk::test

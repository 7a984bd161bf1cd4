// The built `ZQK Duva.vst3` loaded from disk the way a VST3 host loads it.
#include "HostedBundle.h"

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <map>

#ifndef ZQK_DUVA_BUNDLE
#error "ZQK_DUVA_BUNDLE must name the built plug-in bundle"
#endif

namespace
{
// Loads the bundle's description before each test; the build must name the bundle, or the file
// does not compile.
class HostedDuva : public zqk::test::HostedBundle
{
protected:
    void SetUp() override { loadDescription (ZQK_DUVA_BUNDLE); }
};
} // namespace

TEST_F (HostedDuva, DescribesItselfWithTheProductIdentity)
{
    EXPECT_EQ (description.name, "ZQK Duva");
    EXPECT_EQ (description.manufacturerName, "Ostrevane");
    EXPECT_EQ (description.version, "1.3.1");
    EXPECT_EQ (description.category, "Fx|Dynamics|Generator");
    EXPECT_FALSE (description.isInstrument);
}

// Each row gives the plain range used to turn a value into the normalised value the host sends,
// and the texts expected back: Detector HPF shows "Off" at 20 but "21 Hz" at 21, and Detector LPF
// "19.90 kHz" at 19899 but "Off" at 19900.
TEST_F (HostedDuva, NineParametersWithNamesAndValueTexts)
{
    struct ParamRow
    {
        const char* id;
        const char* name;
        juce::NormalisableRange<float> range;
        std::vector<std::pair<float, const char*>> texts;
    };
    using R = juce::NormalisableRange<float>;
    const ParamRow rows[] = {
        {"inputtrim", "Input Trim", R (-24.0f, 24.0f, 0.1f), {{-18.0f, "-18.0 dB"}, {24.0f, "24.0 dB"}}},
        {"dethpf",
         "Detector HPF",
         R (20.0f, 2000.0f, 1.0f, 0.3f),
         {{20.0f, "Off"}, {21.0f, "21 Hz"}, {1000.0f, "1.00 kHz"}}},
        {"detlpf",
         "Detector LPF",
         R (200.0f, 20000.0f, 1.0f, 0.3f),
         {{800.0f, "800 Hz"}, {19899.0f, "19.90 kHz"}, {19900.0f, "Off"}}},
        {"stereolink", "LR Link", R (0.0f, 100.0f, 0.1f), {{100.0f, "100 %"}}},
        {"drywet", "Dry/Wet", R (0.0f, 100.0f, 0.1f), {{12.5f, "12 %"}}},
        {"sendtosum", "Duva to Sum", R (0.0f, 100.0f, 0.1f), {{13.5f, "14 %"}}},
        {"bus", "Bus", R (0.0f, 15.0f, 1.0f), {{7.0f, "7"}}},
        {"bypass", "Bypass", R (0.0f, 1.0f, 1.0f), {{1.0f, "On"}, {0.0f, "Off"}}},
        {"advanced", "Advanced Duva Controls", R (0.0f, 1.0f, 1.0f), {{1.0f, "On"}}},
    };

    auto instance = createInstance();
    ASSERT_NE (instance, nullptr);
    EXPECT_EQ (instance->getParameters().size(), 9);

    for (const auto& row : rows)
    {
        auto* param = parameter (*instance, row.id);
        ASSERT_NE (param, nullptr) << row.id;
        // 100 is the longest name the host accepts, long enough that no name is cut.
        EXPECT_EQ (param->getName (100), row.name) << row.id;
        EXPECT_TRUE (param->isAutomatable()) << row.id;
        for (const auto& [value, text] : row.texts)
            EXPECT_EQ (param->getText (row.range.convertTo0to1 (value), 100), text) << row.id << " at " << value;
    }

    // The host's bypass switch is the Duva's own.
    EXPECT_EQ (instance->getBypassParameter(), parameter (*instance, "bypass"));
}

TEST_F (HostedDuva, LatencyIsFourBlocksAndTheAudioIsDelayedAsMuch)
{
    auto instance = createInstance();
    ASSERT_NE (instance, nullptr);

    // Preparing again with another max block must change the reported latency with it.
    for (const int maxBlock : {256, 1024, block})
    {
        instance->prepareToPlay (rate, maxBlock);
        // The wrapper reports a latency change asynchronously, on the message thread.
        EXPECT_EQ (latencyAfterMessages (*instance, 4 * maxBlock), 4 * maxBlock);
        instance->releaseResources();
    }

    instance->prepareToPlay (rate, block);
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer (2, block);
    // An impulse at sample 3 of the first block; arrivedAt keeps the position of the last sample
    // above 0.5 across six blocks.
    int arrivedAt = -1;
    for (int b = 0; b < 6; ++b)
    {
        buffer.clear();
        if (b == 0)
            buffer.setSample (0, 3, 1.0f);
        instance->processBlock (buffer, midi);
        for (int k = 0; k < block; ++k)
            if (std::abs (buffer.getSample (0, k)) > 0.5f)
                arrivedAt = b * block + k;
    }
    // Four blocks later than it went in: with 256-sample blocks that is position 1027.
    EXPECT_EQ (arrivedAt, 3 + 4 * block);
    instance->releaseResources();
}

TEST_F (HostedDuva, AcceptsEqualMonoOrStereoLayoutsOnly)
{
    auto instance = createInstance();
    ASSERT_NE (instance, nullptr);
    using Set = juce::AudioChannelSet;
    struct Case
    {
        Set in, out;
        bool accepted;
    };
    // Only equal layouts pass; mono into stereo and stereo into mono are both rejected.
    for (const auto& c : {Case{Set::mono(), Set::mono(), true}, Case{Set::stereo(), Set::stereo(), true},
                          Case{Set::stereo(), Set::mono(), false}, Case{Set::mono(), Set::stereo(), false}})
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (instance->checkBusesLayoutSupported (layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

TEST_F (HostedDuva, StateCarriesTheIdentityAcrossSaveAndRestore)
{
    auto original = createInstance();
    ASSERT_NE (original, nullptr);
    // The state must hold a feed identity between 1 and 65535.
    const auto tree = pluginTree (*original);
    ASSERT_NE (tree, nullptr);
    EXPECT_TRUE (tree->hasTagName ("ZQKDuva"));
    ASSERT_TRUE (tree->hasAttribute ("feedIdentity"));
    const int identity = tree->getIntAttribute ("feedIdentity");
    EXPECT_GE (identity, 1);
    EXPECT_LE (identity, 65535);

    juce::MemoryBlock saved;
    original->getStateInformation (saved);
    auto restored = createInstance();
    ASSERT_NE (restored, nullptr);
    // A new instance that loads saved state must take over the saved identity instead of keeping
    // its own.
    restored->setStateInformation (saved.getData(), (int)saved.getSize());
    const auto restoredTree = pluginTree (*restored);
    ASSERT_NE (restoredTree, nullptr);
    EXPECT_EQ (restoredTree->getIntAttribute ("feedIdentity"), identity);
}

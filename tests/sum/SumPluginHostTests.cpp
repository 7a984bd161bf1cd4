// The built `ZQK Sum.vst3` loaded from disk the way a VST3 host loads it.
#include "HostedBundle.h"

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include "pluginterfaces/base/ipluginbase.h"

#include <dlfcn.h>
#include <map>

#ifndef ZQK_SUM_BUNDLE
#error "ZQK_SUM_BUNDLE must name the built plug-in bundle"
#endif

namespace
{
// Fixture for tests that load the built bundle through its base class. SetUp fills description
// from the path the build passes in ZQK_SUM_BUNDLE, and the #error above stops the build when that
// macro is missing.
class HostedSum : public zqk::test::HostedBundle
{
protected:
    void SetUp() override { loadDescription (ZQK_SUM_BUNDLE); }

    // Indexes the hosted instance's parameters by their host-side ID. Parameters that are not
    // HostedAudioProcessorParameter are skipped, so the map can hold fewer entries than
    // getParameters. An ID seen twice keeps the last parameter.
    static std::map<juce::String, juce::AudioProcessorParameter*> parametersById (juce::AudioPluginInstance& p)
    {
        std::map<juce::String, juce::AudioProcessorParameter*> byId;
        for (auto* param : p.getParameters())
            if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (param))
                byId[hosted->getParameterID()] = param;
        return byId;
    }
};

// What a host should see for one parameter: its name, plus sample values with the texts they must
// show.
struct ParamRow
{
    const char* id;
    const char* name;
    juce::NormalisableRange<float> range; // for the normalised values of the texts below
    std::vector<std::pair<float, const char*>> texts;
};

// Built fresh on each call and returned by value. Choice and boolean rows use unit steps from 0,
// so value k maps to k divided by the top index: releasesync 3 on [0, 6] is 0.5 and must read
// 1/8T.
std::vector<ParamRow> sumParameters()
{
    using R = juce::NormalisableRange<float>;
    return {
        {"threshold", "Threshold", R (-60.0f, 0.0f, 0.1f, 1.0f), {{-18.0f, "-18.0 dB"}, {0.0f, "0.0 dB"}}},
        {"ratio", "Ratio", R (1.0f, 20.0f, 0.1f, 0.5f), {{4.0f, "4.0:1"}}},
        {"knee", "Knee", R (0.0f, 24.0f, 0.1f, 1.0f), {{24.0f, "24.0 dB"}}},
        {"attack",
         "Attack",
         R (0.03f, 100.0f, 0.01f, 0.3f),
         {{0.03f, "0.03 ms"}, {0.99f, "0.99 ms"}, {1.01f, "1.0 ms"}, {10.0f, "10.0 ms"}}},
        {"release",
         "Release",
         R (10.0f, 2000.0f, 1.0f, 0.35f),
         {{200.0f, "200 ms"}, {999.0f, "999 ms"}, {1000.0f, "1.00 s"}, {2000.0f, "2.00 s"}}},
        {"autorelease", "Auto Release", R (0.0f, 1.0f, 1.0f), {{0.0f, "Off"}, {1.0f, "On"}}},
        {"collapse", "Collapse", R (0.0f, 100.0f, 0.1f, 1.0f), {{12.5f, "12.5 %"}}},
        {"makeup", "Makeup", R (-12.0f, 24.0f, 0.1f, 1.0f), {{24.0f, "24.0 dB"}}},
        {"detector", "Detector", R (0.0f, 1.0f, 1.0f), {{0.0f, "Peak"}, {1.0f, "RMS"}}},
        {"dist", "Distribution", R (0.0f, 3.0f, 1.0f), {{1.0f, "Adaptive"}, {3.0f, "Peer"}}},
        {"releasesync", "Release Sync", R (0.0f, 6.0f, 1.0f), {{0.0f, "Off"}, {3.0f, "1/8T"}, {6.0f, "1/4"}}},
        {"mix", "Mix", R (0.0f, 100.0f, 0.1f, 1.0f), {{100.0f, "100 %"}, {12.5f, "12 %"}, {13.5f, "14 %"}}},
        {"bus", "Bus", R (0.0f, 15.0f, 1.0f), {{7.0f, "7"}}},
        {"bypass", "Bypass", R (0.0f, 1.0f, 1.0f), {{1.0f, "On"}}},
        {"null", "Null Test", R (0.0f, 1.0f, 1.0f), {{0.0f, "Off"}}},
        {"unison", "Cohesion", R (0.0f, 100.0f, 0.1f, 1.0f), {{12.5f, "12 %"}}},
        {"stereolink", "LR Link", R (0.0f, 100.0f, 0.1f, 1.0f), {{13.5f, "14 %"}}},
        {"globaldethpf",
         "Global Detector HPF",
         R (20.0f, 2000.0f, 1.0f, 0.3f),
         {{20.0f, "Off"}, {21.0f, "21 Hz"}, {999.0f, "999 Hz"}, {1000.0f, "1.00 kHz"}}},
        {"globaldetlpf",
         "Global Detector LPF",
         R (200.0f, 20000.0f, 1.0f, 0.3f),
         {{800.0f, "800 Hz"}, {8500.0f, "8.50 kHz"}, {19899.0f, "19.90 kHz"}, {19900.0f, "Off"}}},
        {"lag", "Lag", R (0.0f, 100.0f, 0.1f, 1.0f), {{12.5f, "12 %"}}},
    };
}
} // namespace

TEST_F (HostedSum, DescribesItselfWithTheProductIdentity)
{
    // Only the description loaded in SetUp is read; no instance is created.
    EXPECT_EQ (description.name, "ZQK Sum");
    EXPECT_EQ (description.manufacturerName, "Ostrevane");
    EXPECT_EQ (description.version, "1.3.1");
    EXPECT_EQ (description.pluginFormatName, "VST3");
    EXPECT_EQ (description.category, "Fx|Dynamics|Generator");
    EXPECT_FALSE (description.isInstrument);
}

TEST_F (HostedSum, ReportsTwentyParametersWithNamesAndValueTexts)
{
    auto instance = createInstance();
    // ASSERT so a failed load ends the test before the instance is used.
    ASSERT_NE (instance, nullptr);
    const auto byId = parametersById (*instance);
    const auto rows = sumParameters();

    // The VST3 wrapper adds the host's own bypass switch; everything else is the Sum's.
    int ownParameters = 0;
    // Counts every parameter but the wrapper's bypass. If getBypassParameter returns null, every
    // parameter counts.
    for (auto* param : instance->getParameters())
        if (param != instance->getBypassParameter())
            ++ownParameters;
    EXPECT_EQ (ownParameters, 20);

    for (const auto& row : rows)
    {
        // Lookups go through hostIdFor because byId is keyed by the IDs the host reports. The
        // ASSERT keeps it->second from being read after a miss.
        const auto it = byId.find (hostIdFor (row.id));
        ASSERT_NE (it, byId.end()) << row.id;
        auto* param = it->second;
        EXPECT_EQ (param->getName (100), row.name) << row.id;
        EXPECT_TRUE (param->isAutomatable()) << row.id;
        for (const auto& [value, text] : row.texts)
            EXPECT_EQ (param->getText (row.range.convertTo0to1 (value), 100), text) << row.id << " at " << value;
    }

    // Defaults as a fresh instance reports them (the bus may have moved; nothing else).
    auto valueOf = [&] (const char* id)
    {
        // Finds the row for id to get its range, then converts the host's normalised value back to
        // real units. byId.at throws if the host lacks the ID.
        const auto& row =
            *std::find_if (rows.begin(), rows.end(), [&] (auto& s) { return juce::String (s.id) == id; });
        return row.range.convertFrom0to1 (byId.at (hostIdFor (id))->getValue());
    };
    EXPECT_NEAR (valueOf ("threshold"), -18.0f, 1.0e-3f);
    EXPECT_NEAR (valueOf ("ratio"), 4.0f, 1.0e-3f);
    // Tolerances grow with the size of the value and the skew of its range. Release and the
    // low-pass, on skewed ranges reaching 2000 and 20000, get 1e-2 and 1e-1.
    EXPECT_NEAR (valueOf ("release"), 200.0f, 1.0e-2f);
    EXPECT_NEAR (valueOf ("mix"), 100.0f, 1.0e-3f);
    EXPECT_NEAR (valueOf ("stereolink"), 100.0f, 1.0e-3f);
    EXPECT_NEAR (valueOf ("globaldetlpf"), 20000.0f, 1.0e-1f);
}

TEST_F (HostedSum, ReportsFourBlocksOfLatencyAfterPrepare)
{
    auto instance = createInstance();
    ASSERT_NE (instance, nullptr);
    // The wrapper reports a latency change to the host asynchronously, on the message thread.
    for (int maxBlock : {256, 1024, 512})
    {
        // Sizes go up and then down, so a shrinking latency (4096 back to 2048) is checked as well
        // as a growing one.
        instance->prepareToPlay (rate, maxBlock);
        EXPECT_EQ (latencyAfterMessages (*instance, 4 * maxBlock), 4 * maxBlock);
        // Released before the next size, so each prepareToPlay starts from a released instance.
        instance->releaseResources();
    }
}

TEST_F (HostedSum, AcceptsEqualMonoOrStereoLayoutsOnly)
{
    auto instance = createInstance();
    ASSERT_NE (instance, nullptr);
    using Set = juce::AudioChannelSet;
    struct Case
    {
        Set in, out;
        bool accepted;
    };
    for (const auto& c : {Case{Set::mono(), Set::mono(), true}, Case{Set::stereo(), Set::stereo(), true},
                          Case{Set::mono(), Set::stereo(), false}})
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        // Equal mono and equal stereo pass; mono in with stereo out is refused.
        EXPECT_EQ (instance->checkBusesLayoutSupported (layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

TEST_F (HostedSum, PassesHostAudioThroughUntouched)
{
    auto instance = createInstance();
    ASSERT_NE (instance, nullptr);
    instance->prepareToPlay (rate, block);
    // Two channels of one block with a ramp that differs per channel: sample k of channel ch is
    // 0.001·(k + ch). A changed, scaled or swapped channel therefore fails.
    juce::AudioBuffer<float> buffer (2, block);
    for (int ch = 0; ch < 2; ++ch)
        for (int k = 0; k < block; ++k)
            buffer.setSample (ch, k, 0.001f * (float)(k + ch));
    juce::MidiBuffer midi;
    instance->processBlock (buffer, midi);
    for (int ch = 0; ch < 2; ++ch)
        for (int k = 0; k < block; ++k)
            ASSERT_EQ (buffer.getSample (ch, k), 0.001f * (float)(k + ch));
    instance->releaseResources();
}

TEST_F (HostedSum, RestoresItsState)
{
    // Values in real units, one of each kind: floats on skewed and linear ranges, choices, the
    // integer bus and a boolean.
    const std::vector<std::pair<const char*, float>> changes{
        {"threshold", -25.0f}, {"ratio", 6.0f}, {"attack", 3.5f}, {"dist", 1.0f},
        {"bus", 9.0f},         {"null", 1.0f},  {"lag", 40.0f},   {"globaldethpf", 150.0f},
    };
    const auto rows = sumParameters();
    auto rangeOf = [&] (const char* id)
    { return std::find_if (rows.begin(), rows.end(), [&] (auto& s) { return juce::String (s.id) == id; })->range; };

    juce::MemoryBlock state;
    {
        // The source lives in its own scope and is destroyed before restored is created, so only
        // the saved block carries the values across.
        auto source = createInstance();
        ASSERT_NE (source, nullptr);
        auto byId = parametersById (*source);
        for (auto [id, value] : changes)
            byId.at (hostIdFor (id))->setValueNotifyingHost (rangeOf (id).convertTo0to1 (value));
        source->getStateInformation (state);
    }
    // An empty state would leave the restore below with nothing to test.
    ASSERT_GT (state.getSize(), 0u);

    auto restored = createInstance();
    ASSERT_NE (restored, nullptr);
    restored->setStateInformation (state.getData(), (int)state.getSize());
    auto byId = parametersById (*restored);
    // The tolerance is relative above 1: 1e-4 for dist at 1, 6e-4 for ratio at 6, and 0.015 for
    // the high-pass at 150.
    for (auto [id, value] : changes)
        EXPECT_NEAR (rangeOf (id).convertFrom0to1 (byId.at (hostIdFor (id))->getValue()), value,
                     1.0e-4f * std::max (1.0f, std::abs (value)))
            << id;
}

// The factory's class IDs are four 32-bit words: a fixed prefix, the class
// kind, the manufacturer code and the plug-in code.
TEST (SumPluginFactory, ClassIdsAndVendor)
{
    // The shared object inside the bundle's x86_64-linux folder, loaded directly instead of
    // through JUCE's hosting code.
    const juce::String binary = juce::String (ZQK_SUM_BUNDLE) + "/Contents/x86_64-linux/ZQK Sum.so";
    // RTLD_NOW resolves every symbol at load, so a missing one fails here. RTLD_LOCAL keeps the
    // plug-in's symbols from resolving later loads.
    void* handle = dlopen (binary.toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (handle, nullptr) << dlerror();

    using EntryFn = bool (*) (void*);
    using ExitFn = bool (*)();
    using FactoryFn = Steinberg::IPluginFactory* (*)();
    auto entry = (EntryFn)dlsym (handle, "ModuleEntry");
    auto exitFn = (ExitFn)dlsym (handle, "ModuleExit");
    auto getFactory = (FactoryFn)dlsym (handle, "GetPluginFactory");
    // All three exports are required. ModuleEntry is called with the handle before the factory is
    // fetched, and ModuleExit runs only after the factory is released, just before dlclose.
    ASSERT_TRUE (entry != nullptr && exitFn != nullptr && getFactory != nullptr);
    ASSERT_TRUE (entry (handle));

    auto* factory = getFactory();
    ASSERT_NE (factory, nullptr);

    Steinberg::PFactoryInfo factoryInfo;
    ASSERT_EQ (factory->getFactoryInfo (&factoryInfo), Steinberg::kResultOk);
    EXPECT_STREQ (factoryInfo.vendor, "Ostrevane");

    // Reads word i of the 16-byte class ID, most significant byte first: bytes AB CD EF 01 give
    // 0xABCDEF01.
    auto word = [] (const Steinberg::TUID& cid, int i)
    {
        uint32_t w = 0;
        for (int b = 0; b < 4; ++b)
            w = (w << 8) | (uint8_t)cid[i * 4 + b];
        return w;
    };
    // Four characters packed with the first in the top byte, matching the order in which word
    // reads the ID.
    const uint32_t manufacturer = ('O' << 24) | ('v' << 16) | ('m' << 8) | 's';
    const uint32_t plugin = ('Z' << 24) | ('q' << 16) | ('S' << 8) | 'm';
    // Expected second word for each class category this test checks.
    const std::map<std::string, uint32_t> kindByCategory{{"Audio Module Class", 0x9182FAEBu},
                                                         {"Component Controller Class", 0x1234ABCDu},
                                                         {"Plugin Compatibility Class", 0xC0DEF00Du}};
    std::map<std::string, int> seen;
    for (int i = 0; i < factory->countClasses(); ++i)
    {
        Steinberg::PClassInfo info;
        ASSERT_EQ (factory->getClassInfo (i, &info), Steinberg::kResultOk);
        const std::string category (info.category);
        const auto kind = kindByCategory.find (category);
        // Classes of any other category are skipped, not failed.
        if (kind == kindByCategory.end())
            continue;
        ++seen[category];
        EXPECT_EQ (word (info.cid, 0), 0xABCDEF01u) << category;
        EXPECT_EQ (word (info.cid, 1), kind->second) << category;
        EXPECT_EQ (word (info.cid, 2), manufacturer) << category;
        EXPECT_EQ (word (info.cid, 3), plugin) << category;
        // The compatibility class's name is not checked; the other two classes must carry the
        // plug-in's name.
        if (category != "Plugin Compatibility Class")
        {
            EXPECT_STREQ (info.name, "ZQK Sum");
        }
    }
    // Exactly one of each main class is required. The compatibility class may appear any number of
    // times, including none.
    EXPECT_EQ (seen["Audio Module Class"], 1);
    EXPECT_EQ (seen["Component Controller Class"], 1);

    // Teardown runs in reverse of setup: the factory, then ModuleExit, then the library.
    factory->release();
    exitFn();
    dlclose (handle);
}

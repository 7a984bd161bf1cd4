// The Duva plug-in file carries no update worker: hosted on its own in a
// process where a check would be due, it stores no check, and its binary holds
// neither the version-file address nor an HTTP client library.
#include "HostedBundle.h"
#include "TemporaryHome.h"
#include "ZQKBuildSettings.h"

#include <gtest/gtest.h>

#ifndef ZQK_DUVA_BUNDLE
#error "ZQK_DUVA_BUNDLE must name the built plug-in bundle"
#endif
#ifndef ZQK_SUM_BUNDLE
#error "ZQK_SUM_BUNDLE must name the built plug-in bundle"
#endif

namespace
{
juce::File binaryIn (const char* bundle)
{
    const juce::File folder = juce::File (bundle).getChildFile ("Contents/x86_64-linux");
    return folder.findChildFiles (juce::File::findFiles, false, "*.so").getFirst();
}

juce::String dynamicDependencies (const juce::File& binary)
{
    juce::ChildProcess readelf;
    if (!readelf.start (juce::StringArray{"readelf", "-d", binary.getFullPathName()}))
        return {};
    return readelf.readAllProcessOutput();
}

bool containsText (const juce::File& binary, const char* text)
{
    juce::MemoryBlock bytes;
    binary.loadFileAsData (bytes);
    const std::string_view haystack (static_cast<const char*> (bytes.getData()), bytes.getSize());
    return haystack.find (text) != std::string_view::npos;
}

class DuvaOnlySession : public zqk::test::HostedBundle
{
protected:
    zqk::test::TemporaryHome dueHome; // a fresh one (over the base's): a Sum here would find its check due
};
} // namespace

TEST_F (DuvaOnlySession, PlayingDuvasStoresNoCheck)
{
    loadDescription (ZQK_DUVA_BUNDLE);
    auto first = createInstance();
    auto second = createInstance();
    ASSERT_NE (first, nullptr);
    ASSERT_NE (second, nullptr);

    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    for (auto* duva : {first.get(), second.get()})
    {
        duva->prepareToPlay (rate, block);
        for (int i = 0; i < 20; ++i)
        {
            buffer.clear();
            duva->processBlock (buffer, midi);
        }
    }
    juce::MessageManager::getInstance()->runDispatchLoopUntil (500);
    first.reset();
    second.reset();

    EXPECT_EQ (dueHome.stored ("lastVersionCheckDate"), "<absent>");
    EXPECT_EQ (dueHome.stored ("latestKnownVersion"), "<absent>");
}

TEST (PluginFiles, OnlyTheSumCarriesTheVersionFileAddressAndLibcurl)
{
    const auto sum = binaryIn (ZQK_SUM_BUNDLE);
    const auto duva = binaryIn (ZQK_DUVA_BUNDLE);
    ASSERT_TRUE (sum.existsAsFile());
    ASSERT_TRUE (duva.existsAsFile());

    EXPECT_TRUE (containsText (sum, ZQK_SHIPPED_UPDATE_URL));
    EXPECT_FALSE (containsText (duva, ZQK_SHIPPED_UPDATE_URL));

    const auto sumNeeds = dynamicDependencies (sum);
    ASSERT_TRUE (sumNeeds.contains ("NEEDED")) << "readelf gave no dependency list";
    EXPECT_TRUE (sumNeeds.contains ("libcurl"));
    EXPECT_FALSE (dynamicDependencies (duva).contains ("libcurl"));
}

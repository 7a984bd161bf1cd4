// A built VST3 bundle loaded from disk the way a host loads it. Instances are
// created on this (the message) thread; the JUCE runtime outlives them.
#pragma once

#include "TemporaryHome.h"

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <memory>

namespace zqk::test
{
class HostedBundle : public ::testing::Test
{
protected:
    HostedBundle() { home.writeUpdateChecksOff(); }

    static constexpr double rate = 48000.0;
    static constexpr int block = 512;

    void loadDescription (const char* bundlePath)
    {
        formats.addFormat (new juce::VST3PluginFormat());
        juce::OwnedArray<juce::PluginDescription> found;
        formats.getFormat (0)->findAllTypesForFile (found, bundlePath);
        ASSERT_EQ (found.size(), 1) << "no plug-in in " << bundlePath;
        description = *found[0];
    }

    std::unique_ptr<juce::AudioPluginInstance> createInstance()
    {
        juce::String error;
        auto instance = formats.createPluginInstance (description, rate, block, error);
        EXPECT_NE (instance, nullptr) << error;
        return instance;
    }

    // A hosted plug-in reports a new latency through the message loop; waits up to two seconds for it.
    static int latencyAfterMessages (juce::AudioPluginInstance& instance, int expected)
    {
        for (int waited = 0; waited < 2000 && instance.getLatencySamples() != expected; waited += 10)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        return instance.getLatencySamples();
    }

    // The VST3 wrapper numbers a JUCE plug-in's parameters by a hash of their string id.
    static juce::String hostIdFor (const char* id)
    {
        return juce::String ((juce::uint32) juce::String (id).hashCode() & 0x7fffffffu);
    }

    static juce::AudioProcessorParameter* parameter (juce::AudioPluginInstance& instance, const char* id)
    {
        const auto hostId = hostIdFor (id);
        for (auto* param : instance.getParameters())
            if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (param))
                if (hosted->getParameterID() == hostId)
                    return param;
        return nullptr;
    }

    // The plug-in's own saved tree, taken out of the host's VST3 state wrapper.
    static std::unique_ptr<juce::XmlElement> pluginTree (juce::AudioPluginInstance& instance)
    {
        juce::MemoryBlock hostState;
        instance.getStateInformation (hostState);
        const auto wrapper = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
        if (wrapper == nullptr || wrapper->getChildByName ("IComponent") == nullptr)
            return nullptr;

        juce::MemoryBlock component;
        component.fromBase64Encoding (wrapper->getChildByName ("IComponent")->getAllSubText());
        return juce::AudioProcessor::getXmlFromBinary (component.getData(), (int) component.getSize());
    }

    // Hosted plug-ins keep their preferences here, with the update check off.
    TemporaryHome home;
    juce::ScopedJuceInitialiser_GUI juceInit;
    juce::AudioPluginFormatManager formats;
    juce::PluginDescription description;
};
} // namespace zqk::test

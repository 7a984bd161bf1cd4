// Loads plug-ins the way a DAW does: VST3 bundles from disk, LV2 plug-ins by URI,
// and finds their parameters by the string ids the plug-ins were written with.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace zqk::session
{
class PluginLoader
{
public:
    PluginLoader();

    // Null with a one-line reason in `error` when the bundle is missing or holds no usable plug-in.
    std::unique_ptr<juce::AudioPluginInstance> loadVst3 (const juce::File& bundle, double sampleRate, int blockSize,
                                                         juce::String& error);

    // LV2 plug-ins are found by URI after the folder holding their bundle has been scanned.
    std::unique_ptr<juce::AudioPluginInstance> loadLv2 (const juce::String& uri, const juce::File& bundle,
                                                        double sampleRate, int blockSize, juce::String& error);

private:
    std::unique_ptr<juce::AudioPluginInstance> instantiate (const juce::PluginDescription& description,
                                                            double sampleRate, int blockSize, juce::String& error);

    juce::AudioPluginFormatManager formats;
    juce::VST3PluginFormat* vst3 = nullptr;
    juce::LV2PluginFormat* lv2 = nullptr;
    juce::StringArray scannedLv2Folders;
};

// A JUCE plug-in hosted through VST3 shows each string id as a number made from its hash;
// other formats show the id itself. Null when the plug-in has no such parameter.
juce::AudioProcessorParameter* findParameter (juce::AudioProcessor& plugin, const juce::String& id);

// Sets a parameter from the text a user would type: a number in the parameter's own units,
// or, for a switch or a choice, one of its value names or its index.
// False with a one-line reason when the id is unknown or the text does not fit the parameter.
bool setParameter (juce::AudioProcessor& plugin, const juce::String& id, const juce::String& valueText,
                   juce::String& error);

// The parameter's current value as the plug-in shows it, empty for an unknown id.
juce::String parameterText (juce::AudioProcessor& plugin, const juce::String& id);

// The VST3 parameter number a JUCE plug-in publishes for a string id.
juce::String vst3NumberForId (const juce::String& id);
} // namespace zqk::session

// WAV input and all-or-nothing output: every result is written under a
// temporary name first and renamed only when the whole set is complete.
#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_graphics/juce_graphics.h>

namespace zqk::session
{
struct LoadedAudio
{
    juce::AudioBuffer<float> buffer;
    double sampleRate = 0.0;
};

bool readWav (const juce::File& file, LoadedAudio& result, juce::String& error);

class OutputSet
{
public:
    explicit OutputSet (const juce::File& folder);
    ~OutputSet();

    // 32-bit float WAV, so a rendered file holds exactly what the plug-ins produced.
    bool addWav (const juce::String& fileName, const juce::AudioBuffer<float>& audio, double sampleRate,
                 juce::String& error);
    bool addPng (const juce::String& fileName, const juce::Image& image, juce::String& error);

    // Renames every temporary file to its final name.
    bool commit (juce::String& error);

    const juce::Array<juce::File>& getFiles() const noexcept { return finals; }

private:
    juce::File temporaryFor (const juce::String& fileName);

    juce::File folder;
    juce::Array<juce::File> temporaries, finals;
    bool committed = false;
};
} // namespace zqk::session

// The built-in demo: four synthetic tracks of a short groove, the kind of
// material a bus compressor glues together. No recorded material is used.
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace zqk::session
{
struct DemoTrack
{
    juce::String name;
    juce::AudioBuffer<float> audio;
};

// Eight bars at the given tempo: drums (kick, snare, hats), a sustained bass, a pad and a lead.
std::vector<DemoTrack> makeDemoTracks (double sampleRate, double bpm = 120.0, int bars = 8);
} // namespace zqk::session

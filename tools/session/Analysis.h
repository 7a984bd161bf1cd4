// What the session host reports about each track: levels before and after,
// the gain reduction actually applied (measured from the output against the
// time-aligned input, since a hosted plug-in's internals are out of reach),
// a printed table and a plot.
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_graphics/juce_graphics.h>

#include <vector>

namespace zqk::session
{
// Below this input magnitude a sample says nothing reliable about the gain applied to it.
inline constexpr float grMeasureFloor = 1.0e-4f;

// Per sample, the gain reduction in dB (output below input is positive; makeup shows as negative),
// the larger of the two channels; NaN where neither channel's input is above grMeasureFloor.
std::vector<float> measureGainReduction (const juce::AudioBuffer<float>& input,
                                         const juce::AudioBuffer<float>& alignedOutput);

struct TrackReport
{
    juce::String name;
    float inputPeakDb = -100.0f, inputRmsDb = -100.0f;
    float outputPeakDb = -100.0f, outputRmsDb = -100.0f;
    float maxGrDb = 0.0f, meanGrDb = 0.0f;
    int latencySamples = 0;
};

float peakDb (const juce::AudioBuffer<float>& buffer);
float rmsDb (const juce::AudioBuffer<float>& buffer);

TrackReport measureTrack (const juce::String& name, const juce::AudioBuffer<float>& input,
                          const juce::AudioBuffer<float>& alignedOutput, int latencySamples);

juce::String formatReportTable (const std::vector<TrackReport>& reports, double sampleRate);

struct PlotTrack
{
    juce::String name;
    const juce::AudioBuffer<float>* input = nullptr;
    const juce::AudioBuffer<float>* output = nullptr;
    const std::vector<float>* gainReduction = nullptr;
};

// One panel per track: input and output level (dBFS) over time, and below it the gain reduction.
juce::Image drawSessionPlot (const std::vector<PlotTrack>& tracks, double sampleRate, const juce::String& title);
} // namespace zqk::session

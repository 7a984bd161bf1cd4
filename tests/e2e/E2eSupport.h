// Shared pieces of the end-to-end tests: the JUCE runtime, the two bundles
// loaded from disk, test signals, and an independent reference compressor.
#pragma once

#include "Analysis.h"
#include "PluginLoader.h"
#include "Session.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zqk::e2e
{
// The loader every test uses; the JUCE runtime lives as long as the test process.
// Creating it also points HOME at a temporary folder, for this process and the ones it starts.
session::PluginLoader& loader();

std::unique_ptr<juce::AudioPluginInstance> loadSum (const session::SessionSettings& settings);
std::unique_ptr<juce::AudioPluginInstance> loadDuva (const session::SessionSettings& settings);

// Sets a parameter and fails the test when the plug-in refuses it.
void set (juce::AudioProcessor& plugin, const juce::String& id, const juce::String& value);
juce::String text (juce::AudioProcessor& plugin, const juce::String& id);

// Test signals, stereo. A cosine starts at its peak, so a burst's first sample is already loud.
juce::AudioBuffer<float> silence (double rate, double seconds);
void addTone (juce::AudioBuffer<float>& buffer, double rate, double hz, float amplitude, double fromSeconds,
              double toSeconds);

// Textbook feed-forward compressor on the summed input: peak level of the louder channel,
// soft-knee static curve, one-pole attack and release of the reduction in dB.
struct ReferenceSettings
{
    float thresholdDb = -18.0f, ratio = 4.0f, kneeDb = 6.0f, attackMs = 10.0f, releaseMs = 200.0f;
};
std::vector<float> referenceGainReduction (const juce::AudioBuffer<float>& summed, double rate,
                                           const ReferenceSettings& settings);

juce::AudioBuffer<float> sumOf (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b);

// Index of the first sample whose measured reduction exceeds `db`, -1 when none does.
int firstReductionAbove (const std::vector<float>& gr, float db, int from = 0);
float largest (const std::vector<float>& gr, int from = 0, int to = -1);

// Largest |a - b| over the samples from `from` where both are measured; count of compared samples in `compared`.
float largestDifference (const std::vector<float>& a, const std::vector<float>& b, int from, int* compared = nullptr);

bool hasNonFinite (const juce::AudioBuffer<float>& buffer);
} // namespace zqk::e2e

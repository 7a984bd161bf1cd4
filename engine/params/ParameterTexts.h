// Value-to-text rules of the float parameters both processors show, and the
// factory that makes such a parameter. Each rule takes the real, denormalised value.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace zqk::texts
{
juce::String formatDecibels (float value);
juce::String formatRatio (float value);
juce::String formatAttackTime (float value);
juce::String formatReleaseTime (float value);
juce::String formatPercentTenths (float value);
juce::String formatPercent (float value);
juce::String formatHighPass (float value);
juce::String formatLowPass (float value);

// A float parameter with no unit label, automatable, shown through one of the rules above.
std::unique_ptr<juce::AudioParameterFloat> makeFloatParameter (const char* id, const char* name, float start,
                                                               float end, float interval, float skew,
                                                               float defaultValue, juce::String (*rule) (float));
} // namespace zqk::texts

// Value-to-text rules of the Sum's float parameters (the Duva shows some of
// its parameters with the same rules). Each takes the real, denormalised value.
#pragma once

#include <juce_core/juce_core.h>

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
} // namespace zqk::texts

// The texts the Duva editor writes from what the processor published. Pure
// functions, so every wording can be checked without painting.
#pragma once

#include "bridge/Bridge.h"

#include <juce_core/juce_core.h>

namespace zqk::duvaeditor
{
// "Connected to Sum on Bus 4  ·  Duva 2" (no Duva part while the number is 0)
// or "No Sum found on Bus 4.".
juce::String statusText (int bus, bool sumLive, int duvaNumber);

// The status line of a Duva without a bridge slot, in place of the one above: why it has none.
// Empty while it holds one.
juce::String noSlotText (bridge::SlotStatus status);

// The mode tag: an em dash without a live Sum, "NULL" under the null test, else
// the distribution by index (clamped to 0..3).
juce::String distributionTag (bool sumLive, bool nullActive, int distribution);

// "43 ms  ·  PDC compensated"; a rate of 0 or less counts as 0 ms.
juce::String latencyText (int delaySamples, double sampleRate);

// "Gain Reduction  4.0:1" while an Adaptive Sum's curve is followed, else "Gain Reduction (Local)".
juce::String meterCaption (int distribution, bool haveSumGr, float maxEffectiveRatio);

juce::String bypassNote();

// Caption and value under the Duva to Sum knob: "TO SUM" with the parameter's
// own text when advanced, else "SUM DRIVE" with the knob's (50..100) value.
struct KnobCaption
{
    juce::String name, value;
};
KnobCaption duvaToSumCaption (bool advanced, double knobValue, const juce::String& parameterText);

juce::String busMismatchTitle();
juce::String busMismatchMessage (int bus, int targetBus);
} // namespace zqk::duvaeditor

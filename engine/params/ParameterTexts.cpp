/*
 * Turns real, denormalised parameter values into display text, and builds float parameters that
 * show themselves through one of these rules. Each rule chooses its unit and precision from the
 * value's range, and the filter rules show "Off" beyond their corners.
 */
#include "engine/params/ParameterTexts.h"

namespace zqk::texts
{
namespace
{
    juce::String fixed (float value, int decimals)
    {
        return juce::String (value, decimals);
    }

    // The detector units switch a filter out of circuit at these corners, so
    // "Off" is shown exactly when the filter does nothing.
    constexpr float highPassOffAtOrBelow = 20.5f;
    constexpr float lowPassOffAtOrAbove = 19900.0f;

    // The kHz check comes before rounding, so 999.6 becomes "1000 Hz" while 1500 becomes "1.50
    // kHz".
    juce::String formatFrequency (float value)
    {
        if (value >= 1000.0f)
            return fixed (value / 1000.0f, 2) + " kHz";
        return juce::String (juce::roundToInt (value)) + " Hz";
    }
} // namespace

juce::String formatDecibels (float value)
{
    return fixed (value, 1) + " dB";
}

juce::String formatRatio (float value)
{
    return fixed (value, 1) + ":1";
}

juce::String formatAttackTime (float value)
{
    // Below 1 ms two decimals are kept, so the 0.03 ms minimum shows as "0.03 ms" rather than "0.0
    // ms".
    if (value < 1.0f)
        return fixed (value, 2) + " ms";
    return fixed (value, 1) + " ms";
}

juce::String formatReleaseTime (float value)
{
    // From 1000 ms on, seconds with two decimals are shown: 1500 gives "1.50 s", and 999 gives
    // "999 ms".
    if (value >= 1000.0f)
        return fixed (value / 1000.0f, 2) + " s";
    return juce::String (juce::roundToInt (value)) + " ms";
}

juce::String formatPercentTenths (float value)
{
    return fixed (value, 1) + " %";
}

juce::String formatPercent (float value)
{
    return juce::String (juce::roundToInt (value)) + " %";
}

juce::String formatHighPass (float value)
{
    // The compare is inclusive: 20.5 shows "Off", 21 shows "21 Hz".
    if (value <= highPassOffAtOrBelow)
        return "Off";
    return formatFrequency (value);
}

juce::String formatLowPass (float value)
{
    if (value >= lowPassOffAtOrAbove)
        return "Off";
    return formatFrequency (value);
}

std::unique_ptr<juce::AudioParameterFloat> makeFloatParameter (const char* id, const char* name, float start,
                                                               float end, float interval, float skew,
                                                               float defaultValue, juce::String (*rule) (float))
{
    // The lambda ignores the maximum-length argument JUCE passes and hands only the value to the
    // rule.
    return std::make_unique<juce::AudioParameterFloat> (
        juce::ParameterID { id }, name, juce::NormalisableRange<float> (start, end, interval, skew), defaultValue,
        juce::AudioParameterFloatAttributes().withStringFromValueFunction ([rule] (float value, int)
                                                                           { return rule (value); }));
}
} // namespace zqk::texts

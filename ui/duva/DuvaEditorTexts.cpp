/*
 * Builds the Duva editor's display strings from plain values the caller passes in. Nothing here
 * reads the processor or keeps state beyond the two fixed characters, so each result depends only
 * on its arguments.
 */
#include "ui/duva/DuvaEditorTexts.h"

namespace zqk::duvaeditor
{
namespace
{
    const juce::String middleDot = juce::String::charToString ((juce::juce_wchar)0x00b7);
    const juce::String emDash = juce::String::charToString ((juce::juce_wchar)0x2014);
} // namespace

juce::String statusText (int bus, bool sumLive, int duvaNumber)
{
    if (!sumLive)
        return "No Sum found on Bus " + juce::String (bus) + ".";

    auto text = "Connected to Sum on Bus " + juce::String (bus);

    // A Duva number of 0 or less adds nothing, which leaves just "Connected to Sum on Bus 4".
    if (duvaNumber > 0)
        text << "  " << middleDot << "  Duva " << duvaNumber;

    return text;
}

juce::String noSlotText (bridge::SlotStatus status)
{
    switch (status)
    {
    case bridge::SlotStatus::allSlotsInUse:
        return "No bridge slot: all 15 are in use by other plug-ins on this machine.";
    case bridge::SlotStatus::noBridge:
        return "No bridge slot: the bridge could not be opened on this machine.";
    case bridge::SlotStatus::held:
        break;
    }
    // held breaks out of the switch and ends here with the empty string.
    return {};
}

juce::String distributionTag (bool sumLive, bool nullActive, int distribution)
{
    if (!sumLive)
        return emDash;

    if (nullActive)
        return "NULL";

    static const char* const names[] = {"STANDARD", "ADAPTIVE", "DENSITY", "PEER"};
    // Out-of-range indices are clamped: 7 shows "PEER" and -1 shows "STANDARD".
    return names[juce::jlimit (0, 3, distribution)];
}

juce::String latencyText (int delaySamples, double sampleRate)
{
    // 2048 samples at 48000 Hz give 42.67 ms, which rounds to 43 ms.
    const auto ms = sampleRate > 0.0 ? juce::roundToInt ((double)delaySamples * 1000.0 / sampleRate) : 0;
    return juce::String (ms) + " ms  " + middleDot + "  PDC compensated";
}

juce::String meterCaption (int distribution, bool haveSumGr, float maxEffectiveRatio)
{
    // Only distribution 1, the "ADAPTIVE" entry of distributionTag's table, shows the ratio, and
    // only while the Sum's curve is present; the ratio is written with one decimal.
    if (distribution == 1 && haveSumGr)
        return "Gain Reduction  " + juce::String (maxEffectiveRatio, 1) + ":1";

    return "Gain Reduction (Local)";
}

juce::String bypassNote()
{
    return "Bypassed " + emDash + " latency unchanged";
}

KnobCaption duvaToSumCaption (bool advanced, double knobValue, const juce::String& parameterText)
{
    if (advanced)
        return {"TO SUM", parameterText};

    // The knob value is rounded to a whole percent: 72.6 reads "73 %".
    return {"SUM DRIVE", juce::String (juce::roundToInt (knobValue)) + " %"};
}

juce::String busMismatchTitle()
{
    return "ZQK Duva: Bus Mismatch";
}

juce::String busMismatchMessage (int bus, int targetBus)
{
    return "This Duva is on Bus " + juce::String (bus) + ", but no Sum is live there right now. A Sum is live on Bus " +
           juce::String (targetBus) +
           " instead.\n\nThis usually means the Sum's bus was changed after this Duva was set up, or this Duva was "
           "inserted before any Sum existed.";
}
} // namespace zqk::duvaeditor

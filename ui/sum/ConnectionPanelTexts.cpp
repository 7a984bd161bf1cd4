/*
 * Formats the English strings of the Sum connection panel from plain arguments; the only shared
 * state is one constant dot string, so each wording can be checked alone.
 */
#include "ui/sum/ConnectionPanelTexts.h"

namespace zqk::sumui
{
namespace
{
    const juce::String middleDot = juce::String::charToString ((juce::juce_wchar)0x00b7);
} // namespace

juce::String panelCountLine (int liveCount, int bus)
{
    // Exactly one live card reads DUVA; any other count, zero included, reads SENDS.
    return juce::String (liveCount) + (liveCount == 1 ? " DUVA" : " SENDS") + "  " + middleDot + "  BUS " +
           juce::String (bus);
}

juce::String panelStatusLine (bool anotherSumOnBus, bool inControl, bool transportRunning)
{
    // While another Sum shares the bus, its line wins over the transport state.
    if (anotherSumOnBus)
        return inControl ? "another Sum on this bus - this one is in control"
                         : "another Sum on this bus - this one is overruled";

    return transportRunning ? juce::String() : juce::String ("transport stopped");
}

juce::String cardTitle (int position)
{
    // The position counts from zero and is shown counting from one.
    return "Duva " + juce::String (position + 1);
}

juce::String staleLine (double ageMs)
{
    // 3249 ms gives "3.2s ago": milliseconds become seconds with one decimal.
    return "stale " + middleDot + " last seen " + juce::String (ageMs / 1000.0, 1) + "s ago";
}

juce::String figureLabel (int column)
{
    static const char* const names[] = {"In", "GR", "Out"};
    // Columns outside 0 to 2 give an empty label.
    return column >= 0 && column < 3 ? names[column] : "";
}

juce::String emptyBusTitle (int bus)
{
    return "No Sends publishing on Bus " + juce::String (bus);
}

juce::String emptyBusHint (int bus)
{
    return "Add ZQK Duva to the tracks you want compressed, set them to Bus " + juce::String (bus) + ".";
}

juce::String otherBusChip (int sends, int bus)
{
    return juce::String (sends) + " on Bus " + juce::String (bus);
}

juce::String noSlotTitle()
{
    return "No bridge slot for this Sum";
}

juce::String noSlotHint (bridge::SlotStatus status)
{
    switch (status)
    {
    case bridge::SlotStatus::allSlotsInUse:
        return "All 15 slots are in use by other plug-ins on this machine. This Sum joins when one is free.";
    case bridge::SlotStatus::noBridge:
        return "The bridge could not be opened on this machine. This Sum keeps trying.";
    case bridge::SlotStatus::held:
        break;
    }
    // A held slot gives an empty hint.
    return {};
}
} // namespace zqk::sumui

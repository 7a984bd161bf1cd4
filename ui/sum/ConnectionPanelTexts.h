// The words the connection panel writes. Pure functions, so every wording can be
// checked without painting.
#pragma once

#include "bridge/Bridge.h"

#include <juce_core/juce_core.h>

namespace zqk::sumui
{
// "3 SENDS  ·  BUS 0"; " DUVA" for exactly one live card.
juce::String panelCountLine (int liveCount, int bus);

// The right side of the header: the two-Sums line while another Sum shares the
// bus, else "transport stopped" while the host does not play, else nothing.
juce::String panelStatusLine (bool anotherSumOnBus, bool inControl, bool transportRunning);

// "Duva 1" for the card in the first position.
juce::String cardTitle (int position);

// "stale  ·  last seen 3.2s ago" (with single blanks around the dot).
juce::String staleLine (double ageMs);

// The names over a live card's three figures: "In", "GR", "Out".
juce::String figureLabel (int column);

// The empty-bus hint: its title, the line under it and one chip per other bus.
juce::String emptyBusTitle (int bus);
juce::String emptyBusHint (int bus);
juce::String otherBusChip (int sends, int bus);

// In place of the empty-bus hint while the Sum holds no bridge slot: the title, and the line
// under it saying why (empty while it holds one).
juce::String noSlotTitle();
juce::String noSlotHint (bridge::SlotStatus status);
} // namespace zqk::sumui

// Every wording the Duva editor writes from the processor's published state.
#include "ui/duva/DuvaEditorTexts.h"

#include <gtest/gtest.h>

namespace zqk::test
{
namespace
{
    // Both separators are built from code points, U+00B7 middle dot and U+2014 em dash, so the
    // expected strings match exactly.
    const juce::String dot = juce::String::charToString (0x00b7);
    const juce::String dash = juce::String::charToString (0x2014);
} // namespace

TEST (DuvaEditorTexts, StatusLine)
{
    using duvaeditor::statusText;
    EXPECT_EQ (statusText (4, true, 0), "Connected to Sum on Bus 4");
    // A Duva number of 0 adds nothing, and any other number is appended after the dot; when the
    // Sum is not live the number is dropped.
    EXPECT_EQ (statusText (4, true, 2), "Connected to Sum on Bus 4  " + dot + "  Duva 2");
    EXPECT_EQ (statusText (15, true, 14), "Connected to Sum on Bus 15  " + dot + "  Duva 14");
    EXPECT_EQ (statusText (4, false, 2), "No Sum found on Bus 4.");
    EXPECT_EQ (statusText (0, false, 0), "No Sum found on Bus 0.");
}

TEST (DuvaEditorTexts, ModeTagAndLatency)
{
    using duvaeditor::distributionTag;
    struct Row
    {
        bool live, nullActive;
        int distribution;
        juce::String tag;
    };
    // Not live always gives the dash, and a live null case wins over any distribution;
    // distributions above 3 read as PEER and negative ones as STANDARD.
    for (const auto& row :
         {Row{false, false, 1, dash}, Row{false, true, 0, dash}, Row{true, true, 2, "NULL"},
          Row{true, false, 0, "STANDARD"}, Row{true, false, 1, "ADAPTIVE"}, Row{true, false, 2, "DENSITY"},
          Row{true, false, 3, "PEER"}, Row{true, false, 7, "PEER"}, Row{true, false, -3, "STANDARD"}})
        EXPECT_EQ (distributionTag (row.live, row.nullActive, row.distribution), row.tag)
            << row.live << row.nullActive << row.distribution;

    using duvaeditor::latencyText;
    // 2048 / 48000 s is 42.67 ms and shows as 43, 4096 / 44100 s is 92.88 ms and shows as 93, and
    // a zero or negative rate shows 0 ms.
    EXPECT_EQ (latencyText (2048, 48000.0), "43 ms  " + dot + "  PDC compensated");
    EXPECT_EQ (latencyText (4096, 44100.0), "93 ms  " + dot + "  PDC compensated");
    EXPECT_EQ (latencyText (2048, 0.0), "0 ms  " + dot + "  PDC compensated");
    EXPECT_EQ (latencyText (2048, -1.0), "0 ms  " + dot + "  PDC compensated");
    EXPECT_EQ (duvaeditor::bypassNote(), "Bypassed " + dash + " latency unchanged");
}

TEST (DuvaEditorTexts, MeterCaptionNeedsAnAdaptiveSumsCurve)
{
    using duvaeditor::meterCaption;
    // Only distribution 1 with a live curve shows the ratio, at one decimal: 6.26 becomes 6.3.
    EXPECT_EQ (meterCaption (1, true, 4.0f), "Gain Reduction  4.0:1");
    EXPECT_EQ (meterCaption (1, true, 6.26f), "Gain Reduction  6.3:1");
    EXPECT_EQ (meterCaption (1, false, 4.0f), "Gain Reduction (Local)");
    EXPECT_EQ (meterCaption (0, true, 4.0f), "Gain Reduction (Local)");
    EXPECT_EQ (meterCaption (2, true, 4.0f), "Gain Reduction (Local)");
}

TEST (DuvaEditorTexts, BusMismatchAlert)
{
    EXPECT_EQ (duvaeditor::busMismatchTitle(), "ZQK Duva: Bus Mismatch");
    // The first argument is the Duva's own bus and the second the bus where a Sum is live.
    EXPECT_EQ (duvaeditor::busMismatchMessage (3, 5),
               "This Duva is on Bus 3, but no Sum is live there right now. A Sum is live on Bus 5 instead.\n\n"
               "This usually means the Sum's bus was changed after this Duva was set up, or this Duva was inserted "
               "before any Sum existed.");
}
} // namespace zqk::test

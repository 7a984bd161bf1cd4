// Where every child and every painted rectangle of the Sum editor sits, at the
// five menu scales and at an off-menu stored scale, as tables.
#include "../kit/WindowFitProbes.h"
#include "SumEditorSupport.h"

#include <BinaryData.h>

#include <map>

namespace
{
using namespace zqk::sumuitest;

// One expected rectangle; its name is the key that joins a table row to the maps built by
// computedRects and childRects.
struct NamedRect
{
    // A literal, compared with the juce::String map keys through find, so spelling and the space
    // in names like "knob ratio" must match exactly.
    const char* name;
    juce::Rectangle<int> bounds;
};

// One row per scale: the scale, the editor size it must give, the card size, and every named
// rectangle at that width.
struct ScaleCase
{
    // Passed to editorSizeForScale and to open(); makeSumLayout never sees it, since it takes the
    // width.
    float scale;
    // The editor size expected from the scale; the width is also the only input given to
    // makeSumLayout.
    int width, height;
    // Checked against the layout's cardWidth and cardHeight, and its x against the open tutorial
    // card's cardWidth.
    juce::Point<int> card;
    // Must name exactly what computedRects names, because the table test compares map sizes as
    // well as each entry.
    std::vector<NamedRect> rects;
};

// Built once on first call and shared by both table tests. Each row is the 1.0 row scaled to the
// pixel, e.g. the meter at 1380, 924, 242, 500 becomes 690, 462, 121, 250 at 0.5. The last row,
// 0.55, is the off-menu scale that stored settings keep.
const std::vector<ScaleCase>& scaleCases()
{
    static const std::vector<ScaleCase> cases{
        // Generated independently from the design tables (single-precision products, ties to even).
        {0.3f,
         504,
         453,
         {258, 192},
         {
             {"busCaption", {99, 16, 60, 7}},
             {"busChip", {99, 25, 60, 23}},
             {"bypass", {167, 28, 45, 19}},
             {"null", {217, 28, 45, 19}},
             {"settings", {469, 34, 22, 22}},
             {"update", {408, 10, 60, 10}},
             {"panel", {17, 55, 469, 83}},
             {"curve", {17, 142, 469, 128}},
             {"meter", {414, 277, 73, 150}},
             {"readoutTitle", {295, 22, 51, 25}},
             {"readoutValue", {295, 22, 160, 25}},
             {"frame Dynamics", {20, 277, 115, 84}},
             {"knob threshold", {22, 296, 21, 21}},
             {"knob ratio", {51, 296, 21, 21}},
             {"knob knee", {81, 296, 21, 21}},
             {"knob collapse", {111, 296, 21, 21}},
             {"frame Timing", {139, 277, 115, 84}},
             {"knob attack", {141, 296, 21, 21}},
             {"knob release", {171, 296, 21, 21}},
             {"knob lag", {200, 296, 21, 21}},
             {"auto", {230, 304, 21, 19}},
             {"frame Detector", {258, 277, 55, 84}},
             {"knob globaldethpf", {260, 296, 21, 21}},
             {"knob globaldetlpf", {290, 296, 21, 21}},
             {"frame Output", {318, 277, 85, 84}},
             {"knob makeup", {320, 296, 21, 21}},
             {"knob mix", {350, 296, 21, 21}},
             {"knob stereolink", {379, 296, 21, 21}},
             {"lamp attack", {149, 328, 4, 4}},
             {"lamp release", {179, 328, 4, 4}},
             {"lamp threshold", {30, 328, 4, 4}},
             {"lamp collapse", {112, 328, 19, 3}},
             {"distributionBox", {17, 367, 192, 60}},
             {"dist", {26, 391, 102, 23}},
             {"detector", {136, 393, 65, 20}},
             {"tempoBox", {216, 367, 123, 60}},
             {"releaseSync", {223, 391, 110, 23}},
             {"cohesionBox", {346, 367, 62, 60}},
             {"cohesionKnob", {357, 382, 41, 41}},
         }},
        {0.5f,
         840,
         755,
         {430, 320},
         {
             {"busCaption", {165, 27, 100, 12}},
             {"busChip", {165, 42, 100, 39}},
             {"bypass", {278, 46, 75, 31}},
             {"null", {361, 46, 75, 31}},
             {"settings", {781, 56, 37, 37}},
             {"update", {680, 17, 100, 17}},
             {"panel", {29, 91, 782, 138}},
             {"curve", {29, 236, 782, 214}},
             {"meter", {690, 462, 121, 250}},
             {"readoutTitle", {491, 37, 85, 41}},
             {"readoutValue", {491, 37, 264, 41}},
             {"frame Dynamics", {32, 462, 192, 140}},
             {"knob threshold", {36, 494, 36, 36}},
             {"knob ratio", {86, 494, 36, 36}},
             {"knob knee", {135, 494, 36, 36}},
             {"knob collapse", {185, 494, 36, 36}},
             {"frame Timing", {231, 462, 192, 140}},
             {"knob attack", {235, 494, 36, 36}},
             {"knob release", {284, 494, 36, 36}},
             {"knob lag", {334, 494, 36, 36}},
             {"auto", {384, 507, 36, 32}},
             {"frame Detector", {430, 462, 92, 140}},
             {"knob globaldethpf", {433, 494, 36, 36}},
             {"knob globaldetlpf", {483, 494, 36, 36}},
             {"frame Output", {529, 462, 142, 140}},
             {"knob makeup", {533, 494, 36, 36}},
             {"knob mix", {583, 494, 36, 36}},
             {"knob stereolink", {632, 494, 36, 36}},
             {"lamp attack", {249, 548, 7, 7}},
             {"lamp release", {298, 548, 7, 7}},
             {"lamp threshold", {50, 548, 7, 7}},
             {"lamp collapse", {187, 548, 32, 5}},
             {"distributionBox", {29, 612, 320, 100}},
             {"dist", {43, 652, 170, 39}},
             {"detector", {226, 655, 109, 33}},
             {"tempoBox", {360, 612, 205, 100}},
             {"releaseSync", {371, 652, 183, 39}},
             {"cohesionBox", {576, 612, 103, 100}},
             {"cohesionKnob", {593, 637, 68, 68}},
         }},
        {0.6f,
         1008,
         906,
         {516, 384},
         {
             {"busCaption", {198, 32, 120, 14}},
             {"busChip", {198, 50, 120, 47}},
             {"bypass", {334, 55, 90, 37}},
             {"null", {433, 55, 90, 37}},
             {"settings", {937, 67, 44, 44}},
             {"update", {816, 20, 120, 20}},
             {"panel", {35, 109, 938, 166}},
             {"curve", {35, 283, 938, 257}},
             {"meter", {828, 554, 145, 300}},
             {"readoutTitle", {590, 45, 102, 49}},
             {"readoutValue", {590, 45, 317, 49}},
             {"frame Dynamics", {39, 554, 230, 168}},
             {"knob threshold", {43, 593, 43, 43}},
             {"knob ratio", {103, 593, 43, 43}},
             {"knob knee", {162, 593, 43, 43}},
             {"knob collapse", {222, 593, 43, 43}},
             {"frame Timing", {278, 554, 230, 168}},
             {"knob attack", {282, 593, 43, 43}},
             {"knob release", {341, 593, 43, 43}},
             {"knob lag", {401, 593, 43, 43}},
             {"auto", {461, 608, 43, 38}},
             {"frame Detector", {516, 554, 111, 168}},
             {"knob globaldethpf", {520, 593, 43, 43}},
             {"knob globaldetlpf", {580, 593, 43, 43}},
             {"frame Output", {635, 554, 170, 168}},
             {"knob makeup", {639, 593, 43, 43}},
             {"knob mix", {699, 593, 43, 43}},
             {"knob stereolink", {759, 593, 43, 43}},
             {"lamp attack", {299, 658, 9, 9}},
             {"lamp release", {358, 658, 9, 9}},
             {"lamp threshold", {60, 658, 9, 9}},
             {"lamp collapse", {224, 658, 39, 6}},
             {"distributionBox", {35, 734, 384, 120}},
             {"dist", {52, 782, 204, 47}},
             {"detector", {271, 786, 131, 40}},
             {"tempoBox", {432, 734, 246, 120}},
             {"releaseSync", {445, 782, 220, 47}},
             {"cohesionBox", {691, 734, 124, 120}},
             {"cohesionKnob", {712, 764, 82, 82}},
         }},
        {0.75f,
         1260,
         1132,
         {645, 480},
         {
             {"busCaption", {248, 40, 150, 18}},
             {"busChip", {248, 63, 150, 58}},
             {"bypass", {417, 69, 112, 46}},
             {"null", {542, 69, 112, 46}},
             {"settings", {1172, 84, 56, 56}},
             {"update", {1020, 26, 150, 26}},
             {"panel", {44, 136, 1173, 207}},
             {"curve", {44, 354, 1173, 321}},
             {"meter", {1035, 693, 182, 375}},
             {"readoutTitle", {738, 56, 128, 62}},
             {"readoutValue", {738, 56, 396, 62}},
             {"frame Dynamics", {49, 693, 288, 210}},
             {"knob threshold", {54, 741, 54, 54}},
             {"knob ratio", {128, 741, 54, 54}},
             {"knob knee", {203, 741, 54, 54}},
             {"knob collapse", {278, 741, 54, 54}},
             {"frame Timing", {347, 693, 288, 210}},
             {"knob attack", {352, 741, 54, 54}},
             {"knob release", {427, 741, 54, 54}},
             {"knob lag", {501, 741, 54, 54}},
             {"auto", {576, 760, 54, 48}},
             {"frame Detector", {645, 693, 139, 210}},
             {"knob globaldethpf", {650, 741, 54, 54}},
             {"knob globaldetlpf", {725, 741, 54, 54}},
             {"frame Output", {794, 693, 213, 210}},
             {"knob makeup", {799, 741, 54, 54}},
             {"knob mix", {874, 741, 54, 54}},
             {"knob stereolink", {948, 741, 54, 54}},
             {"lamp attack", {374, 822, 11, 11}},
             {"lamp release", {449, 822, 11, 11}},
             {"lamp threshold", {76, 822, 11, 11}},
             {"lamp collapse", {281, 822, 49, 8}},
             {"distributionBox", {44, 918, 480, 150}},
             {"dist", {64, 978, 255, 58}},
             {"detector", {339, 982, 164, 50}},
             {"tempoBox", {540, 918, 308, 150}},
             {"releaseSync", {556, 978, 274, 58}},
             {"cohesionBox", {864, 918, 154, 150}},
             {"cohesionKnob", {890, 956, 102, 102}},
         }},
        {1.0f,
         1680,
         1510,
         {860, 640},
         {
             {"busCaption", {330, 54, 200, 24}},
             {"busChip", {330, 84, 200, 78}},
             {"bypass", {556, 92, 150, 62}},
             {"null", {722, 92, 150, 62}},
             {"settings", {1562, 112, 74, 74}},
             {"update", {1360, 34, 200, 34}},
             {"panel", {58, 182, 1564, 276}},
             {"curve", {58, 472, 1564, 428}},
             {"meter", {1380, 924, 242, 500}},
             {"readoutTitle", {983, 74, 170, 82}},
             {"readoutValue", {983, 74, 529, 82}},
             {"frame Dynamics", {65, 924, 384, 280}},
             {"knob threshold", {72, 988, 72, 72}},
             {"knob ratio", {171, 988, 72, 72}},
             {"knob knee", {271, 988, 72, 72}},
             {"knob collapse", {370, 988, 72, 72}},
             {"frame Timing", {463, 924, 384, 280}},
             {"knob attack", {469, 988, 72, 72}},
             {"knob release", {569, 988, 72, 72}},
             {"knob lag", {668, 988, 72, 72}},
             {"auto", {768, 1014, 72, 64}},
             {"frame Detector", {860, 924, 185, 280}},
             {"knob globaldethpf", {867, 988, 72, 72}},
             {"knob globaldetlpf", {966, 988, 72, 72}},
             {"frame Output", {1059, 924, 284, 280}},
             {"knob makeup", {1066, 988, 72, 72}},
             {"knob mix", {1165, 988, 72, 72}},
             {"knob stereolink", {1265, 988, 72, 72}},
             {"lamp attack", {498, 1096, 14, 14}},
             {"lamp release", {598, 1096, 14, 14}},
             {"lamp threshold", {101, 1096, 14, 14}},
             {"lamp collapse", {374, 1096, 65, 10}},
             {"distributionBox", {58, 1224, 640, 200}},
             {"dist", {86, 1304, 340, 78}},
             {"detector", {452, 1310, 218, 66}},
             {"tempoBox", {720, 1224, 410, 200}},
             {"releaseSync", {742, 1304, 366, 78}},
             {"cohesionBox", {1152, 1224, 206, 200}},
             {"cohesionKnob", {1187, 1274, 136, 136}},
         }},
        {0.55f,
         924,
         830,
         {473, 352},
         {
             {"busCaption", {182, 30, 110, 13}},
             {"busChip", {182, 46, 110, 43}},
             {"bypass", {306, 51, 82, 34}},
             {"null", {397, 51, 82, 34}},
             {"settings", {859, 62, 41, 41}},
             {"update", {748, 19, 110, 19}},
             {"panel", {32, 100, 860, 152}},
             {"curve", {32, 260, 860, 235}},
             {"meter", {759, 508, 133, 275}},
             {"readoutTitle", {541, 40, 94, 46}},
             {"readoutValue", {541, 40, 291, 46}},
             {"frame Dynamics", {36, 508, 211, 154}},
             {"knob threshold", {40, 543, 39, 39}},
             {"knob ratio", {94, 543, 39, 39}},
             {"knob knee", {149, 543, 39, 39}},
             {"knob collapse", {204, 543, 39, 39}},
             {"frame Timing", {254, 508, 211, 154}},
             {"knob attack", {258, 543, 39, 39}},
             {"knob release", {313, 543, 39, 39}},
             {"knob lag", {368, 543, 39, 39}},
             {"auto", {422, 558, 39, 35}},
             {"frame Detector", {473, 508, 102, 154}},
             {"knob globaldethpf", {477, 543, 39, 39}},
             {"knob globaldetlpf", {532, 543, 39, 39}},
             {"frame Output", {582, 508, 156, 154}},
             {"knob makeup", {586, 543, 39, 39}},
             {"knob mix", {641, 543, 39, 39}},
             {"knob stereolink", {695, 543, 39, 39}},
             {"lamp attack", {273, 602, 8, 8}},
             {"lamp release", {328, 602, 8, 8}},
             {"lamp threshold", {55, 602, 8, 8}},
             {"lamp collapse", {205, 602, 35, 6}},
             {"distributionBox", {32, 673, 352, 110}},
             {"dist", {47, 717, 187, 43}},
             {"detector", {249, 720, 120, 36}},
             {"tempoBox", {396, 673, 226, 110}},
             {"releaseSync", {408, 717, 201, 43}},
             {"cohesionBox", {634, 673, 113, 110}},
             {"cohesionKnob", {653, 701, 74, 74}},
         }},
    };
    // A reference to the function-local static, so callers never copy the tables.
    return cases;
}

// What the layout computed, by the table's names.
std::map<juce::String, juce::Rectangle<int>> computedRects (const zqk::sumui::SumLayout& l)
{
    // Keys are juce::String, so a repeated name would overwrite an earlier entry and shrink the
    // map, which the size check in the table test then reports.
    std::map<juce::String, juce::Rectangle<int>> m{
        {"busCaption", l.busCaption},
        {"busChip", l.busChip},
        {"bypass", l.bypassButton},
        {"null", l.nullButton},
        {"settings", l.settingsButton},
        {"update", l.updateButton},
        {"panel", l.connectionPanel},
        {"curve", l.transferCurve},
        {"meter", l.meter},
        {"readoutTitle", l.readoutTitle},
        {"readoutValue", l.readoutValue},
        {"auto", l.autoButton},
        {"lamp attack", l.lamps[0]},
        {"lamp release", l.lamps[1]},
        {"lamp threshold", l.lamps[2]},
        {"lamp collapse", l.lamps[3]},
        {"distributionBox", l.distributionBox},
        {"dist", l.distBounds},
        {"detector", l.detectorBounds},
        {"tempoBox", l.tempoBox},
        {"releaseSync", l.releaseSyncBounds},
        {"cohesionBox", l.cohesionBox},
        {"cohesionKnob", l.cohesionKnob},
    };

    // Frame keys are "frame " plus the section title, so the titles must read Dynamics, Timing,
    // Detector and Output for the table rows to be found.
    for (const auto& section : l.sections)
        m["frame " + section.title] = section.bounds;

    // Walks l.knobs in the order knobSections lists the knobs, section by section. That is why
    // knobs[3] is the collapse knob and knobs[4] is attack in the worked-values test. at() throws
    // if the layout holds fewer knobs than the sections list.
    size_t index = 0;
    for (const auto& section : zqk::sumui::knobSections)
        for (const auto& spec : section.knobs)
            m["knob " + juce::String (spec.paramId)] = l.knobs.at (index++);

    // Returned by value; each test builds its own map per scale.
    return m;
}

// The children an open editor actually placed, by the same names.
std::map<juce::String, juce::Rectangle<int>> childRects (ZQKSumAudioProcessorEditor& e)
{
    // Only names with a child component are here; busCaption, frames, lamps and boxes are painted,
    // so the editor test skips them. The cohesion knob is the one found under "unison".
    std::map<juce::String, juce::Rectangle<int>> m{
        {"busChip", e.getBusChip().getBounds()},
        {"bypass", e.getBypassButton().getBounds()},
        {"null", e.getNullButton().getBounds()},
        {"settings", e.getSettingsButton().getBounds()},
        {"update", e.getUpdateButton().getBounds()},
        {"panel", e.getConnectionPanel().getBounds()},
        {"curve", e.getTransferCurve().getBounds()},
        {"meter", e.getMeter().getBounds()},
        {"readoutTitle", e.getReadoutTitleLabel().getBounds()},
        {"readoutValue", e.getReadoutValueLabel().getBounds()},
        {"auto", e.getAutoButton().getBounds()},
        {"dist", e.getDistChoice().getBounds()},
        {"detector", e.getDetectorChoice().getBounds()},
        {"releaseSync", e.getReleaseSyncChoice().getBounds()},
        {"cohesionKnob", e.findKnob ("unison")->getBounds()},
    };

    // Same "knob " keys as computedRects. findKnob's result is dereferenced directly, so every
    // listed parameter id needs a knob in the editor.
    for (const auto& section : zqk::sumui::knobSections)
        for (const auto& spec : section.knobs)
            m["knob " + juce::String (spec.paramId)] = e.findKnob (spec.paramId)->getBounds();

    return m;
}

// Checks the pure layout, with no editor: the size from the scale, then every rectangle, the card
// and the section count at that width.
TEST (SumLayout, EveryRectangleAtEveryScaleMatchesTheDesignTables)
{
    for (const auto& c : scaleCases())
    {
        // All scales run in one test, so the trace labels which scale a failure came from.
        SCOPED_TRACE ("scale " + juce::String (c.scale).toStdString());
        // For example, 0.3 must give 504 by 453, and 1.0 must give 1680 by 1510.
        EXPECT_EQ (zqk::sumui::editorSizeForScale (c.scale), juce::Point<int> (c.width, c.height));

        // Only the width goes in; the height is checked separately through editorSizeForScale
        // above.
        const auto layout = zqk::sumui::makeSumLayout (c.width);
        const auto computed = computedRects (layout);
        // Equal sizes together with the per-name loop below mean the layout has no names the table
        // lacks, and the table has none the layout lacks.
        EXPECT_EQ (computed.size(), c.rects.size());

        for (const auto& expected : c.rects)
        {
            const auto found = computed.find (expected.name);
            // A missing name ends the whole test here, so later scales go unchecked until it is
            // present.
            ASSERT_NE (found, computed.end()) << expected.name;
            EXPECT_EQ (found->second, expected.bounds) << expected.name;
        }

        // E.g. 860 by 640 at full size and 430 by 320 at half.
        EXPECT_EQ (juce::Point<int> (layout.cardWidth, layout.cardHeight), c.card);
        // One frame per knob section: Dynamics, Timing, Detector and Output.
        EXPECT_EQ (layout.sections.size(), 4u);
    }
}

// A few rectangles at 1680 and 840 wide, written out by hand rather than taken from scaleCases.
TEST (SumLayout, WorkedValuesAtFullAndHalfSize)
{
    // Straight from the design notes, so a table generator error cannot hide here.
    const auto full = zqk::sumui::makeSumLayout (1680);
    // Title and value share origin and height; only the width differs, 170 against 529.
    EXPECT_EQ (full.readoutTitle, juce::Rectangle<int> (983, 74, 170, 82));
    EXPECT_EQ (full.readoutValue, juce::Rectangle<int> (983, 74, 529, 82));
    // sections[2] is the Detector frame in the table.
    EXPECT_EQ (full.sections[2].bounds, juce::Rectangle<int> (860, 924, 185, 280));
    // knobs[3] is the collapse knob, the last of the four Dynamics knobs.
    EXPECT_EQ (full.knobs[3], juce::Rectangle<int> (370, 988, 72, 72));
    EXPECT_EQ (full.autoButton, juce::Rectangle<int> (768, 1014, 72, 64));
    // The collapse lamp is a flat bar, 65 by 10, where the other lamps are 14-pixel squares.
    EXPECT_EQ (full.lamps[3], juce::Rectangle<int> (374, 1096, 65, 10));
    EXPECT_EQ (full.cohesionKnob, juce::Rectangle<int> (1187, 1274, 136, 136));

    // Half size: 840 wide, the scale-0.5 row.
    const auto half = zqk::sumui::makeSumLayout (840);
    EXPECT_EQ (half.readoutValue, juce::Rectangle<int> (491, 37, 264, 41));
    EXPECT_EQ (half.sections[0].bounds, juce::Rectangle<int> (32, 462, 192, 140));
    // knobs[4] is attack, the first Timing knob after the four Dynamics knobs.
    EXPECT_EQ (half.knobs[4], juce::Rectangle<int> (235, 494, 36, 36));
    EXPECT_EQ (half.lamps[0], juce::Rectangle<int> (249, 548, 7, 7));
    // The collapse lamp keeps its bar shape at half size, 32 by 5.
    EXPECT_EQ (half.lamps[3], juce::Rectangle<int> (187, 548, 32, 5));
    EXPECT_EQ (half.cohesionKnob, juce::Rectangle<int> (593, 637, 68, 68));
    // Exactly half of the 860 by 640 full-size card.
    EXPECT_EQ (juce::Point<int> (half.cardWidth, half.cardHeight), juce::Point<int> (430, 320));

    // At 30 % nothing collapses to zero and the value font is 9 pixels.
    const auto small = zqk::sumui::makeSumLayout (504);
    // At width 504 the knobs keep 21 pixels and the flat lamp keeps a height of 3, so no rectangle
    // is empty.
    EXPECT_EQ (small.knobs[0].getWidth(), 21);
    EXPECT_EQ (small.lamps[0].getWidth(), 4);
    EXPECT_EQ (small.lamps[3].getWidth(), 19);
    EXPECT_EQ (small.lamps[3].getHeight(), 3);
    // The readout value's font height is part of the layout, not only its rectangles.
    EXPECT_FLOAT_EQ (small.readoutValueFontHeight, 9.0f);
}

// Same tables, but checked against the bounds an open editor gives its children, with the scale
// coming from stored settings.
TEST_F (SumEditorTest, OpensAtTheStoredScaleWithEveryChildWhereTheTablePutsIt)
{
    for (const auto& c : scaleCases())
    {
        SCOPED_TRACE ("stored scale " + juce::String (c.scale).toStdString());
        // Opens an editor with this stored scale; the fixture keeps it in editor until reset.
        auto& e = open (c.scale);

        EXPECT_EQ (e.getWidth(), c.width);
        EXPECT_EQ (e.getHeight(), c.height);
        // The size comes only from the scale, so the host may not drag it.
        EXPECT_FALSE (e.isResizable());
        // The tutorial card overlays the whole editor and must use the same card width as the
        // layout.
        EXPECT_EQ (e.getTutorialCard().getBounds(), e.getLocalBounds());
        EXPECT_EQ (e.getTutorialCard().cardWidth, c.card.x);

        const auto children = childRects (e);
        for (const auto& expected : c.rects)
        {
            const auto found = children.find (expected.name);
            // Table names with no child component are skipped, so only placed children are
            // compared.
            if (found != children.end())
            {
                EXPECT_EQ (found->second, expected.bounds) << expected.name;
            }
        }

        // The connection panel draws at the editor's scale.
        EXPECT_FLOAT_EQ (e.getConnectionPanel().scaleFactor, (float)c.width / 1680.0f);
        // Destroys this scale's editor before the next row opens another.
        editor.reset();
    }
}

// Stored settings out of range are clamped on open: scale to the 0.3 to 1.0 range, refresh rate to
// 15 to 60 Hz.
TEST_F (SumEditorTest, StoredValuesNoWindowCanUseAreBroughtIntoRange)
{
    // One stored setting and what the editor must show for it.
    struct Row
    {
        // Written to the stored settings before opening.
        float scale;
        // Stored refresh rate in Hz.
        int refreshHz;
        // Expected editor size and timer period; the period is 1000 divided by the rate in integer
        // milliseconds, so 15 Hz gives 66.
        int width, height, intervalMs;
    };
    // 0 and -2 clamp to the smallest size and 40 to full size. NaN opens at half size. A rate of 0
    // becomes 15 Hz and 1000 becomes 60 Hz, while 0.55 and 30 Hz are kept.
    const Row rows[] = {
        {0.0f, 0, 504, 453, 1000 / 15},     {-2.0f, 1000, 504, 453, 1000 / 60},
        {40.0f, 30, 1680, 1510, 1000 / 30}, {std::nanf (""), 15, 840, 755, 1000 / 15},
        {0.55f, 60, 924, 830, 1000 / 60}, // in range, though no menu entry: kept
    };

    for (const auto& row : rows)
    {
        saveUiSettings ("sum", {row.scale, row.refreshHz, true});
        // With no scale given, open() reads what saveUiSettings wrote above.
        auto& e = open();
        EXPECT_EQ (e.getWidth(), row.width) << row.scale;
        EXPECT_EQ (e.getHeight(), row.height) << row.scale;
        EXPECT_EQ (e.getTimerInterval(), row.intervalMs) << row.refreshHz;
        // Closes the editor so the next row opens from its own stored settings.
        editor.reset();
    }
}

// A host may give the window another size than the one asked for: the canvas
// then fits uniformly, centred, and nothing leaves the window.
TEST_F (SumEditorTest, AWindowOfAnySizeShowsTheWholeCanvasInProportion)
{
    // The full-size canvas that every window size is fitted against.
    const juce::Point<int> design{1680, 1510};
    // The backplate image expectWindowFit compares against at its probe points.
    const auto artwork =
        juce::ImageCache::getFromMemory (BinaryData::backplate_sum_png, BinaryData::backplate_sum_pngSize);
    // Window size and where the canvas must land. For example, 1000 by 755 is height-bound at 0.5,
    // giving 840 wide and centred at (1000 - 840) / 2 = 80. And 280 by 1000 scales by 280/1680,
    // giving about 252 high at y = (1000 - 252) / 2 = 374.
    const WindowFitRow rows[] = {
        {504, 453, {0, 0, 504, 453}},     {840, 755, {0, 0, 840, 755}},     {1008, 906, {0, 0, 1008, 906}},
        {1260, 1132, {0, 0, 1260, 1132}}, {1680, 1510, {0, 0, 1680, 1510}}, {438, 872, {0, 239, 438, 394}},
        {600, 872, {0, 166, 600, 539}},   {280, 1000, {0, 374, 280, 252}},  {1000, 755, {80, 0, 840, 755}},
    };

    // One editor is resized through every row, so each row also tests a change from the previous
    // size.
    auto& e = open (0.5f);
    for (const auto& row : rows)
    {
        e.setSize (row.width, row.height);
        // Runs the editor's timer work once by hand, so the checks do not wait for the real timer.
        e.timerCallback();
        // s and origin map a design rectangle into window pixels: toPixels scales it by s, and
        // origin moves it to the canvas's corner.
        const auto s = row.scale (design);
        const auto origin = row.area.getPosition();

        // The meter, Bypass and the settings button where the canvas puts them, in the window.
        const std::pair<juce::Component*, juce::Rectangle<float>> visible[] = {
            {&e.getMeter(), {1380, 924, 242, 500}},
            {&e.getBypassButton(), {556, 92, 150, 62}},
            {&e.getSettingsButton(), {1562, 112, 74, 74}},
        };
        // Each component must sit at its scaled design place and lie wholly inside the window,
        // even when the window is taller or wider than the canvas.
        for (const auto& [component, designBounds] : visible)
        {
            EXPECT_EQ (component->getBounds(), zqk::sumui::toPixels (designBounds, s) + origin)
                << row.width << " x " << row.height;
            EXPECT_TRUE (e.getLocalBounds().contains (component->getBounds())) << row.width << " x " << row.height;
        }

        // The four probes are fractions of the canvas, near its edges, where a misplaced or
        // cropped backplate would show.
        expectWindowFit (e, row, design, artwork, {{0.01f, 0.2f}, {0.985f, 0.45f}, {0.5f, 0.985f}, {0.3f, 0.02f}});
    }
}

// Laying out again at an unchanged size must redraw, not add, section frames and knobs.
TEST_F (SumEditorTest, ResizingTwiceToTheSameSizeKeepsOneFramePerSection)
{
    // Opens at 0.6 and then switches to 1.0, so the first change really resizes and lays out.
    auto& e = open (0.6f);
    e.setUiScale (1.0f);
    // Offscreen rendering after the first layout, used as the reference image.
    const auto once = zqk::offscreen::render (e);

    // The framework skips a size that did not change, so the second request alone would
    // not lay anything out; a host that lays the editor out again at its size does.
    e.setUiScale (1.0f);
    // Called by hand to stand in for the host's repeated layout, since the repeated setUiScale
    // alone lays nothing out.
    e.resized();
    // Any differing pixel means something was drawn twice or moved.
    EXPECT_EQ (differingPixels (zqk::offscreen::render (e), once), 0) << "a frame or knob drawn twice";
    EXPECT_EQ (e.getLayout().sections.size(), 4u);
    EXPECT_EQ (e.getBounds().getWidth(), 1680);
    // setUiScale also stores the scale, so reading the stored settings now gives 1.0.
    EXPECT_FLOAT_EQ (loadUiSettings ("sum", 15, true, 0.5f).uiScale, 1.0f);
}
} // namespace

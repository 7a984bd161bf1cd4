/*
 * Tests a segmented choice control bound to a choice parameter. The free functions are checked
 * first: segment index from a normalised value, segment index from a click x, normalised value
 * from an index, and the fitted caption font height. A rig then wires a real control to a
 * parameter inside a host. With it the tests check that the selection follows the parameter, that
 * every mouse down is a gesture reporting the option text, how an empty option list behaves, and
 * which segment gets painted as filled.
 */
#include "KitTestSupport.h"

#include "ui/kit/ZQKPalette.h"
#include "ui/kit/ZQKSegmented.h"

using namespace zqk::test;

namespace
{
// Owns the host, the parameter and the control, and records each text passed to onChange in
// chosen, so tests can check order and repeats.
struct SegmentedRig
{
    explicit SegmentedRig (juce::StringArray choices, bool prominent = true)
    {
        // A choice parameter cannot be built without choices, so an empty list gets two
        // placeholder choices. control.options below keeps the empty list, which the no-options
        // test depends on.
        parameter = new juce::AudioParameterChoice ("dist", "Distribution",
                                                    choices.isEmpty() ? juce::StringArray{"A", "B"} : choices, 0);
        host.addParameter (parameter);
        control.choiceParameter = parameter;
        control.options = choices;
        control.selectedColour = ZQKPalette::accentCyan;
        control.prominent = prominent;
        control.onChange = [this] (const juce::String& text) { chosen.add (text); };
        // At 340 px with four options, each segment is 85 px wide; the click and paint tests below
        // use that width.
        control.setBounds (0, 0, 340, 78);
    }

    ParameterHost host;
    juce::AudioParameterChoice* parameter = nullptr;
    ZQKSegmented control;
    juce::StringArray chosen;
};

const juce::StringArray distOptions{"Standard", "Adaptive", "Density", "Peer"};
const juce::StringArray syncOptions{"Off", "1/32", "1/16", "1/8T", "1/8", "1/4T", "1/4"};
} // namespace

// With n options the expected index is value × (n − 1) rounded: 0.16 × 3 = 0.48 gives 0 and 0.17 ×
// 3 = 0.51 gives 1. With two options an exact 0.5 stays on 0. One or zero options always give 0.
TEST (Segmented, ValueAndClickMapping)
{
    const struct
    {
        int options;
        float value;
        int index;
    } values[] = {{4, 0.0f, 0},  {4, 2.0f / 3.0f, 2}, {4, 0.9f, 3},  {4, 0.16f, 0}, {4, 0.17f, 1}, {4, 1.0f, 3},
                  {2, 0.49f, 0}, {2, 0.5f, 0},        {2, 0.51f, 1}, {7, 0.5f, 3},  {1, 0.7f, 0},  {0, 1.0f, 0}};

    for (const auto& v : values)
        EXPECT_EQ (segmentIndexForValue (v.value, v.options), v.index) << v.options << " @ " << v.value;

    // Segment width is width / options, 85 px here, so 84.9 falls in segment 0 and 85.0 in segment
    // 1. An x at or past the width clamps to the last segment, a negative x to the first, and zero
    // options give 0.
    const struct
    {
        float x;
        int width, options, index;
    } clicks[] = {{0.0f, 340, 4, 0},   {84.9f, 340, 4, 0},  {85.0f, 340, 4, 1}, {339.9f, 340, 4, 3},
                  {340.0f, 340, 4, 3}, {400.0f, 340, 4, 3}, {-5.0f, 340, 4, 0}, {200.0f, 340, 0, 0}};

    for (const auto& c : clicks)
        EXPECT_EQ (segmentIndexAt (c.x, c.width, c.options), c.index) << c.x << " of " << c.width;

    // The value is index / (options − 1), so 2 of 4 gives 2/3 and 6 of 7 gives 1. One or zero
    // options give 0 rather than dividing by zero.
    EXPECT_FLOAT_EQ (segmentValueForIndex (2, 4), 2.0f / 3.0f);
    EXPECT_FLOAT_EQ (segmentValueForIndex (6, 7), 1.0f);
    EXPECT_FLOAT_EQ (segmentValueForIndex (0, 1), 0.0f);
    EXPECT_FLOAT_EQ (segmentValueForIndex (0, 0), 0.0f);
}

TEST (Segmented, ParameterSelectsOption)
{
    SegmentedRig rig (distOptions);
    rig.parameter->setValueNotifyingHost (2.0f / 3.0f);
    EXPECT_EQ (rig.control.getSelectedIndex(), 2);
    EXPECT_EQ (rig.parameter->getCurrentChoiceName(), "Density");

    rig.parameter->setValueNotifyingHost (0.9f);
    EXPECT_EQ (rig.control.getSelectedIndex(), 3);
}

TEST (Segmented, EveryClickIsAGestureWithTheStoredText)
{
    SegmentedRig rig (distOptions);
    GestureRecorder recorder (*rig.parameter);

    // x = 340 lies at the bounds' edge and must still map to "Peer". The second click on the same
    // segment still opens and closes a gesture and reports the text again.
    rig.control.mouseDown (mouseDownAt (rig.control, {340.0f, 39.0f})); // the right edge itself
    rig.control.mouseDown (mouseDownAt (rig.control, {300.0f, 39.0f})); // the same segment again
    rig.control.mouseDown (mouseDownAt (rig.control, {100.0f, 39.0f}));

    EXPECT_EQ (recorder.gestureStarts, 3);
    EXPECT_EQ (recorder.gestureEnds, 3);
    EXPECT_EQ (rig.chosen, juce::StringArray ({"Peer", "Peer", "Adaptive"}));
    // The last click at x = 100 falls in 100 / 85 → segment 1, "Adaptive".
    EXPECT_EQ (rig.parameter->getIndex(), 1);
}

TEST (Segmented, WithoutOptionsWritesZeroAndPassesEmptyText)
{
    // The parameter still has the placeholder choices, so setting 1.0 puts it on index 1 before
    // the click moves it back to 0.
    SegmentedRig rig ({});
    rig.parameter->setValueNotifyingHost (1.0f);
    GestureRecorder recorder (*rig.parameter);

    rig.control.mouseDown (mouseDownAt (rig.control, {250.0f, 39.0f}));
    EXPECT_EQ (recorder.gestureStarts, 1);
    EXPECT_EQ (rig.parameter->getIndex(), 0);
    EXPECT_EQ (rig.chosen, juce::StringArray ({""}));

    // One empty segment, selected, over the whole bar.
    const auto image = render (rig.control);
    EXPECT_TRUE (colourNear (image, 170, 39, ZQKPalette::accentCyan, 2));
    EXPECT_TRUE (colourNear (image, 30, 39, ZQKPalette::accentCyan, 2));
}

TEST (Segmented, SelectedSegmentIsFilled)
{
    SegmentedRig rig (distOptions);

    for (int selected = 0; selected < 4; ++selected)
    {
        rig.parameter->setValueNotifyingHost (segmentValueForIndex (selected, 4));
        const auto image = render (rig.control);

        for (int i = 0; i < 4; ++i)
        {
            // Near the top of each segment, clear of its caption and the outline.
            const auto x = 85.0f * (float)i + 42.5f;
            EXPECT_TRUE (colourNear (image, x, 10, i == selected ? ZQKPalette::accentCyan : ZQKPalette::surface, 2))
                << "selected " << selected << " segment " << i;
        }

        // The selected caption is ink on the accent, the others dim text on the surface.
        const juce::Rectangle<int> caption (85 * selected + 10, 25, 65, 28);
        EXPECT_GT (countNear (image, caption, ZQKPalette::ink, 20), 30) << selected;
    }

    // The corners of the outer shape stay outside the fill.
    const auto image = render (rig.control);
    EXPECT_TRUE (colourNear (image, 1, 1, juce::Colours::black, 2));
    EXPECT_TRUE (colourNear (image, 338, 76, juce::Colours::black, 2));
}

TEST (Segmented, LongOptionsShrinkTheFontDownToEight)
{
    // The base height is 0.36 × 78 = 28.08 (never below 10); "OFF" and "ON" fit at that size, so
    // it is returned unchanged.
    const auto base = juce::jmax (0.36f * 78.0f, 10.0f);
    EXPECT_FLOAT_EQ (fittedSegmentFontHeight ({"Off", "On"}, 366.0f, 78.0f, false), base);

    // Seven options in 366 px: each segment 52.3 wide, 42.3 available.
    const auto fitted = fittedSegmentFontHeight (syncOptions, 366.0f, 78.0f, false);
    EXPECT_LT (fitted, base);
    EXPECT_GE (fitted, 8.0f);

    const juce::Font font (fitted, juce::Font::bold);
    for (const auto& option : syncOptions)
    {
        juce::GlyphArrangement glyphs;
        glyphs.addLineOfText (font, option.toUpperCase(), 0.0f, 0.0f);
        // Measures each caption upper-cased in a bold font at the fitted height and allows half a
        // pixel of slack over the 42.3 px.
        EXPECT_LE (glyphs.getBoundingBox (0, -1, true).getWidth(), 366.0f / 7.0f - 10.0f + 0.5f) << option;
    }

    // 70 / 7 = 10 px per segment leaves nothing after the 10 px margin, so the result falls to the
    // floor of 8.
    EXPECT_FLOAT_EQ (fittedSegmentFontHeight (syncOptions, 70.0f, 78.0f, false), 8.0f);
    // The prominent flag raises the base to 0.4 × 78 = 31.2, and 2000 px is wide enough that
    // nothing shrinks.
    EXPECT_FLOAT_EQ (fittedSegmentFontHeight (distOptions, 2000.0f, 78.0f, true), 0.4f * 78.0f);
}

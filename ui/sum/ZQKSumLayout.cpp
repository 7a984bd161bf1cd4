/*
 * Turns the Sum editor's fixed design canvas into pixel rectangles for one scale. The knob-section
 * table fixes how many cells the knob row has and the order of layout.knobs. makeSumLayoutAtScale
 * fills a fresh SumLayout field by field: header items, readout, sections and knobs, then lamps
 * placed under knobs found by parameter id, then the lower row and the tutorial card sizes.
 * makeSumLayout only turns a window width into that scale.
 */
#include "ui/sum/ZQKSumLayout.h"

namespace zqk::sumui
{
// The order here is the order of layout.knobs, which knobNamed relies on. Cells: Dynamics 4,
// Timing 3 knobs plus the Auto slot 4, Detector 2, Output 3, so 13 in all.
const std::vector<KnobSection> knobSections{
    {"Dynamics",
     0,
     {{"threshold", "Threshold"}, {"ratio", "Ratio"}, {"knee", "Knee"}, {"collapse", "Collapse"}},
     false},
    {"Timing", 2, {{"attack", "Attack"}, {"release", "Release"}, {"lag", "Lag"}}, true},
    {"Detector", 2, {{"globaldethpf", "HPF"}, {"globaldetlpf", "LPF"}}, false},
    {"Output", 1, {{"makeup", "Makeup"}, {"mix", "Mix"}, {"stereolink", "LR Link"}}, false},
};

juce::uint32 knobAccentFor (int accentIndex) noexcept
{
    // Only indices 0 and 1 have their own accents; any other value, 2 or out of range, falls to
    // the default.
    switch (accentIndex)
    {
    case 0:
        return 0xffe8b54a;
    case 1:
        return 0xffe85f93;
    default:
        return 0xff2c857a;
    }
}

int toPixels (float designValue, float scale) noexcept
{
    // Each value is rounded on its own. For example, 58 at s = 0.5 gives 29.
    const float product = designValue * scale;
    return juce::roundToInt (product);
}

juce::Rectangle<int> toPixels (juce::Rectangle<float> design, float scale) noexcept
{
    // Because x and width are rounded separately, the right edge can differ by one pixel from
    // rounding x + width directly.
    return {toPixels (design.getX(), scale), toPixels (design.getY(), scale), toPixels (design.getWidth(), scale),
            toPixels (design.getHeight(), scale)};
}

juce::Point<int> editorSizeForScale (float uiScale) noexcept
{
    // For example, uiScale 0.5 gives 840 x 755.
    return {toPixels ((float)designWidth, uiScale), toPixels ((float)designHeight, uiScale)};
}

namespace
{
    juce::Rectangle<int> px (float x, float y, float w, float h, float s)
    {
        return toPixels (juce::Rectangle<float> (x, y, w, h), s);
    }

    void layOutReadout (SumLayout& layout, float s)
    {
        // Title and value share the same inset top-left corner. The title is narrowed to at most
        // 170 units so the value can fill the full inner width. The jmax calls keep sizes
        // non-negative at tiny scales.
        const auto box = px (965, 66, 565, 98, s);
        const int p = toPixels (18, s);
        const int q = toPixels (8, s);
        const int innerWidth = juce::jmax (0, box.getWidth() - 2 * p);
        const int innerHeight = juce::jmax (0, box.getHeight() - 2 * q);

        layout.readoutTitle = {box.getX() + p, box.getY() + q, juce::jmin (innerWidth, toPixels (170, s)), innerHeight};
        layout.readoutValue = {box.getX() + p, box.getY() + q, innerWidth, innerHeight};
        layout.readoutTitleFontHeight = (float)p;
        layout.readoutValueFontHeight = (float)toPixels (30, s);
    }

    void layOutSections (SumLayout& layout, float s)
    {
        // With 13 cells, unit = 1292 / 13 ≈ 99.4 and knob = min(188, 71.6) ≈ 71.6. The row runs
        // from x = 58 to 1350, left of the meter at 1380.
        int cells = 0;
        for (const auto& section : knobSections)
            cells += (int)section.knobs.size() + (section.autoSlot ? 1 : 0);

        const float unit = 1292.0f / (float)cells;
        const float knob = juce::jmin (188.0f, 0.72f * unit);
        float x = 58.0f;

        for (const auto& section : knobSections)
        {
            const int n = (int)section.knobs.size();
            const int c = n + (section.autoSlot ? 1 : 0);

            // Each frame is inset 7 units on each side of its cells, which leaves a 14-unit gap
            // between neighbouring sections.
            layout.sections.push_back (
                {section.title, px (x + 7.0f, 924.0f, (float)c * unit - 14.0f, 280.0f, s), section.accentIndex});

            // Each knob is centred in its cell: the cell midpoint (j + 0.5) * unit, minus half the
            // knob size.
            for (int j = 0; j < n; ++j)
                layout.knobs.push_back (px (((float)j + 0.5f) * unit + x - knob / 2.0f, 988.0f, knob, knob, s));

            // The Auto button takes the cell after the section's knobs, is 0.72 unit wide and
            // centred there, and sits 0.36 knob lower than the knob tops.
            if (section.autoSlot)
                layout.autoButton =
                    px (((float)n + 0.5f) * unit + x - 0.36f * unit, 988.0f + 0.36f * knob, 0.72f * unit, 64.0f, s);

            x += (float)c * unit;
        }
    }

    juce::Rectangle<int> knobNamed (const SumLayout& layout, const char* paramId)
    {
        // Counts across all sections in table order to match layout.knobs. It returns an empty
        // rectangle for an unknown id or when layout.knobs has not been filled yet.
        size_t index = 0;
        for (const auto& section : knobSections)
            for (const auto& spec : section.knobs)
            {
                if (juce::String (spec.paramId) == paramId)
                    return index < layout.knobs.size() ? layout.knobs[index] : juce::Rectangle<int>();
                ++index;
            }

        return {};
    }

    void layOutLamps (SumLayout& layout, float s)
    {
        // Round lamps are squares centred under their knob, d below its bottom. At s = 1 a knob 72
        // pixels wide gives size 14.4, so side 14.
        const int t = toPixels (10, s);
        const int d = toPixels (36, s);
        const char* const roundLamps[] = {"attack", "release", "threshold"};

        for (size_t i = 0; i < 3; ++i)
        {
            const auto k = knobNamed (layout, roundLamps[i]);
            const int m = k.getX() + k.getWidth() / 2;
            const float size = juce::jmax (0.2f * (float)k.getWidth(), (float)t);
            const int side = juce::roundToInt (size);
            layout.lamps[i] = {juce::roundToInt ((float)m - size / 2.0f), juce::roundToInt ((float)(k.getBottom() + d)),
                               side, side};
        }

        // The collapse lamp is a bar t high, as wide as 90% of the knob but at least 24 units.
        const auto k = knobNamed (layout, "collapse");
        const int m = k.getX() + k.getWidth() / 2;
        const float width = juce::jmax (0.9f * (float)k.getWidth(), (float)toPixels (24, s));
        layout.lamps[3] = {juce::roundToInt ((float)m - width / 2.0f), juce::roundToInt ((float)(k.getBottom() + d)),
                           juce::roundToInt (width), t};
    }

    void layOutLowerRow (SumLayout& layout, float s)
    {
        layout.distributionBox = px (58, 1224, 640, 200, s);
        layout.distBounds = px (86, 1304, 340, 78, s);
        layout.detectorBounds = px (452, 1310, 218, 66, s);
        layout.tempoBox = px (720, 1224, 410, 200, s);
        layout.releaseSyncBounds = px (742, 1304, 366, 78, s);
        layout.cohesionBox = px (1152, 1224, 206, 200, s);

        // The Cohesion knob's square: the box less side margins, the title band on
        // top and a small foot, centred in what is left.
        auto area = layout.cohesionBox;
        // At s = 1: 206 wide less 2 x 24 gives 158; 200 high less 50 and 14 gives 136; so the
        // square is 136, centred.
        const int side = toPixels (24, s);
        area = {area.getX() + side, area.getY(), juce::jmax (0, area.getWidth() - 2 * side), area.getHeight()};
        area.removeFromTop (juce::jmin (area.getHeight(), toPixels (50, s)));
        area.removeFromBottom (juce::jmin (area.getHeight(), toPixels (14, s)));
        const int square = juce::jmin (area.getWidth(), area.getHeight());
        layout.cohesionKnob = {area.getX() + area.getWidth() / 2 - square / 2,
                               area.getY() + area.getHeight() / 2 - square / 2, square, square};
    }
} // namespace

SumLayout makeSumLayout (int width)
{
    // For example, a width of 840 gives scale 0.5.
    return makeSumLayoutAtScale ((float)width / (float)designWidth);
}

SumLayout makeSumLayoutAtScale (float s)
{
    SumLayout layout;
    layout.scale = s;

    layout.busCaption = px (330, 54, 200, 24, s);
    layout.busChip = px (330, 84, 200, 78, s);
    layout.bypassButton = px (556, 92, 150, 62, s);
    layout.nullButton = px (722, 92, 150, 62, s);
    layOutReadout (layout, s);
    layout.settingsButton = px (1562, 112, 74, 74, s);
    layout.updateButton = px (1360, 34, 200, 34, s);
    layout.connectionPanel = px (58, 182, 1564, 276, s);
    layout.transferCurve = px (58, 472, 1564, 428, s);
    layout.meter = px (1380, 924, 242, 500, s);

    // Lamps must follow sections, because they are placed from layout.knobs; before that,
    // knobNamed returns empty rectangles. A fresh layout means each call pushes exactly 4 sections
    // and 12 knobs.
    layOutSections (layout, s);
    layOutLamps (layout, s);
    layOutLowerRow (layout, s);

    // Sizes for the tutorial card, scaled like everything else.
    layout.cardWidth = toPixels (860, s);
    layout.cardHeight = toPixels (640, s);
    layout.cardTitleFontHeight = (float)toPixels (34, s);
    layout.cardBodyFontHeight = (float)toPixels (25, s);
    layout.cardStepSpacing = (float)toPixels (128, s);
    return layout;
}
} // namespace zqk::sumui

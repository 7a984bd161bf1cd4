// Where everything of the Duva editor sits: fixed rectangles on a 560 x 1744
// design canvas, scaled uniformly to the window. Pure arithmetic, so it can be
// checked at every scale without building a window.
#pragma once

#include <juce_graphics/juce_graphics.h>

namespace zqk::duvaeditor
{
inline constexpr int designWidth = 560;
inline constexpr int designHeight = 1744;

// A design value in window pixels: the single-precision product, rounded to the
// nearest integer with halves going to the even neighbour (juce::roundToInt).
int scaleDesignValue (float designValue, float scale) noexcept;

// Each of the four numbers scaled on its own, so a right or bottom edge may
// differ by one pixel from a rounded x + w.
juce::Rectangle<int> scaleDesignRect (float x, float y, float w, float h, float scale) noexcept;

// The window for a UI scale: both design sides times the scale, rounded.
juce::Point<int> windowSizeForScale (float scale) noexcept;

// The quick-start card's geometry at a scale.
struct CardGeometry
{
    int cardWidth = 0, cardHeight = 0;
    float titleFontHeight = 0.0f, bodyFontHeight = 0.0f, stepBlockHeight = 0.0f;

    bool operator== (const CardGeometry&) const = default;
};

// Everything `resized` places or remembers, in window pixels.
struct DuvaLayout
{
    float scale = 0.0f;

    // Rectangles painting and the timer read.
    juce::Rectangle<int> busLabelArea, statusArea, liveSumRowArea, inputTrimKnobArea, linkPanelArea, linkKnobArea,
        cohesionPanelArea, dryWetKnobArea, duvaToSumKnobArea, sidechainPanelArea, hpfKnobArea, lpfKnobArea,
        attackIndicatorArea, releaseIndicatorArea, modeRowArea;

    // Children placed directly.
    juce::Rectangle<int> updateButton, busChip, advancedButton, grMeter, bypassButton, settingsButton;

    CardGeometry card;

    bool operator== (const DuvaLayout&) const = default;
};

// The layout of a window `width` pixels wide; only the Duva to Sum knob depends
// on the advanced controls (centre column when off, right column when on).
DuvaLayout makeDuvaLayout (int width, bool advanced);

// The same at a given scale, in the design area's own pixels (its top left at 0, 0).
DuvaLayout makeDuvaLayoutAtScale (float scale, bool advanced);
} // namespace zqk::duvaeditor

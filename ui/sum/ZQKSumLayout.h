// Where everything of the Sum editor sits: a fixed design canvas of 1680 x 1510
// units scaled by s = width / 1680. Pure arithmetic, so it is tested as tables.
#pragma once

#include <juce_graphics/juce_graphics.h>

#include <array>
#include <vector>

namespace zqk::sumui
{
inline constexpr int designWidth = 1680;
inline constexpr int designHeight = 1510;

struct KnobSpec
{
    const char* paramId;
    const char* displayName;
};

// One framed group of knobs; autoSlot reserves one more cell (for the Auto button).
struct KnobSection
{
    const char* title;
    int accentIndex;
    std::vector<KnobSpec> knobs;
    bool autoSlot;
};

// Dynamics, Timing, Detector, Output: twelve knobs, thirteen cells.
extern const std::vector<KnobSection> knobSections;

// Knob accent (ARGB) for a section's accentIndex.
juce::uint32 knobAccentFor (int accentIndex) noexcept;

struct SectionLayout
{
    juce::String title;
    juce::Rectangle<int> bounds;
    int accentIndex = 0;
};

// Every rectangle the editor places or paints, in pixels.
struct SumLayout
{
    float scale = 0.0f;

    juce::Rectangle<int> busCaption, busChip, bypassButton, nullButton, settingsButton, updateButton;
    juce::Rectangle<int> connectionPanel, transferCurve, meter;

    juce::Rectangle<int> readoutTitle, readoutValue;
    float readoutTitleFontHeight = 0.0f, readoutValueFontHeight = 0.0f;

    std::vector<SectionLayout> sections;
    std::vector<juce::Rectangle<int>> knobs; // table order
    juce::Rectangle<int> autoButton;

    std::array<juce::Rectangle<int>, 4> lamps; // attack, release, threshold, collapse

    juce::Rectangle<int> distributionBox, tempoBox, cohesionBox, cohesionKnob;
    juce::Rectangle<int> distBounds, detectorBounds, releaseSyncBounds;

    int cardWidth = 0, cardHeight = 0;
    float cardTitleFontHeight = 0.0f, cardBodyFontHeight = 0.0f, cardStepSpacing = 0.0f;
};

// A design value in pixels: the single-precision product rounded to the nearest
// integer, ties to even.
int toPixels (float designValue, float scale) noexcept;

// Each of x, y, width and height converted on its own.
juce::Rectangle<int> toPixels (juce::Rectangle<float> design, float scale) noexcept;

// The window size for a UI scale (design size times scale, rounded the same way).
juce::Point<int> editorSizeForScale (float uiScale) noexcept;

// The whole layout for an editor of this width.
SumLayout makeSumLayout (int width);

// The same at a given scale, in the design area's own pixels (its top left at 0, 0).
SumLayout makeSumLayoutAtScale (float scale);
} // namespace zqk::sumui

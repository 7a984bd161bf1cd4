// A picture of what a component paints that stays the same from one refresh to
// the next, kept at the display's own pixel size: the logical size times the
// context's physical pixel scale (2 on a HiDPI display). It is drawn back so that
// one of its pixels lands on one device pixel, a whole-pixel translation the
// software renderer copies without resampling. Kept at the logical size instead,
// every paint on a HiDPI display would resample it, or have to draw it afresh.
//
// The framework's own component buffering (setBufferedToImage) is scale-aware
// too, but it keeps a component together with its children and everything it
// draws, and drops it whenever any of that repaints: the editors' caches hold
// only what lies beneath the parts that change on every refresh.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

class ZQKPixelCache
{
public:
    // Device pixels per logical pixel of `g`: 1 on a normal display, 2 on a HiDPI one.
    static float deviceScaleOf (juce::Graphics& g);

    // True when the picture holds `logicalSize` for a context of `deviceScale`.
    bool holds (juce::Point<int> logicalSize, float deviceScale) const noexcept;

    // Paints a new picture: `paint` draws into it in logical coordinates, with the
    // top left of the picture at the origin, through a context scaled as `g` is
    // for a context of `deviceScale`. An opaque picture starts black, any other clear.
    void build (juce::Point<int> logicalSize, float deviceScale, bool opaque,
                const std::function<void (juce::Graphics&)>& paint);

    // The same, starting from a copy of `under` (which must hold a picture) instead.
    void buildOver (const ZQKPixelCache& under, const std::function<void (juce::Graphics&)>& paint);

    // Draws the picture with its top left at `topLeft` (logical) of `g`, as it is
    // clipped; nothing when there is none.
    void drawAt (juce::Graphics& g, juce::Point<int> topLeft) const;

    void clear() { image = {}; }
    bool isValid() const noexcept { return image.isValid(); }

    // How many pictures every cache in the process has painted (message thread):
    // what a test watches to see that a repaint copied instead of painting anew.
    static int buildCount() noexcept;

private:
    // The picture's pixels that `g`'s clip can reach when drawn at `topLeft`.
    juce::Rectangle<int> partUnderClip (juce::Graphics& g, juce::Point<int> topLeft) const;
    void paintInto (const std::function<void (juce::Graphics&)>& paint);

    juce::Image image;
    juce::Point<int> size;
    float scale = 0.0f;
};

// What a parent paints beneath one of its children, kept as an image at the
// child's own pixel size. A child that lies on a static backplate and draws it
// first can call itself opaque, and a refresh of that child then costs a plain
// copy instead of the parent's whole paint under a complex clip.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class ZQKBackdrop
{
public:
    // Draws the parent's own paint beneath `child` into `g` (the child's
    // context). Copied 1:1 from the cache when the context maps a pixel onto a
    // device pixel; painted afresh under any other scale, where copying would
    // resample. Nothing is drawn without a parent.
    void paint (const juce::Component& child, juce::Graphics& g);

    // For a parent whose paint beneath the child has changed.
    void invalidate() { image = {}; }

    // Paints the parent's own paint beneath `child`, uncached.
    static void paintParentBeneath (const juce::Component& child, juce::Graphics& g);

    // True when `g` maps one of its pixels onto one device pixel.
    static bool isOneToOne (juce::Graphics& g);

private:
    juce::Image image;
    juce::Rectangle<int> boundsInParent, parentBounds;
};

// What a parent paints beneath one of its children, kept as a picture at the
// child's size in the display's own pixels. A child that lies on a static
// backplate and draws it first can call itself opaque, and a refresh of that
// child then costs a plain copy instead of the parent's whole paint under a
// complex clip, on a HiDPI display as on a normal one.
#pragma once

#include "ui/kit/ZQKPixelCache.h"

#include <juce_gui_basics/juce_gui_basics.h>

class ZQKBackdrop
{
public:
    // Draws the parent's own paint beneath `child` into `g` (the child's context),
    // copied from the picture; painted anew first when the child moved or changed
    // size, the parent changed size, or the display's pixel scale is another.
    // Nothing is drawn without a parent.
    void paint (const juce::Component& child, juce::Graphics& g);

    // For a parent whose paint beneath the child has changed.
    void invalidate() { picture.clear(); }

    // Paints the parent's own paint beneath `child`, uncached.
    static void paintParentBeneath (const juce::Component& child, juce::Graphics& g);

private:
    ZQKPixelCache picture;
    juce::Rectangle<int> boundsInParent, parentBounds;
};

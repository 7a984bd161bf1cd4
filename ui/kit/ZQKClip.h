// For paints that a refresh clips to a few small areas: what lies wholly outside
// the clip need not be laid out or drawn at all.
#pragma once

#include <juce_graphics/juce_graphics.h>

// Whether anything drawn within `area`, or up to `margin` around it (a stroke's
// outer half, glyphs reaching past their box), can show under `g`'s clip.
inline bool reachesClip (juce::Graphics& g, juce::Rectangle<float> area, float margin)
{
    return g.clipRegionIntersects (area.expanded (margin).getSmallestIntegerContainer());
}

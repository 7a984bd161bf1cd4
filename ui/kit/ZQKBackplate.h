// An editor's background artwork and the design canvas it belongs to, fitted
// into whatever bounds the window has. An editor asks for its design size
// times its UI scale, but a host may give its view another size (a DAW whose
// plug-in window is never narrower than its own toolbar): the canvas is then
// scaled uniformly to fit and centred, and the margins beside it are filled with
// the artwork's darkest edge colour, so nothing is stretched out of proportion
// and nothing falls outside the window.
#pragma once

#include "ui/kit/ZQKPixelCache.h"

#include <juce_gui_basics/juce_gui_basics.h>

// The design canvas in a window's bounds.
struct ZQKDesignFit
{
    float scale = 0.0f;        // window pixels per design unit
    juce::Rectangle<int> area; // the canvas at that scale, centred in the bounds

    // The uniform fit: width / design width, unless the canvas would then be taller
    // than the bounds, in which case height / design height. A height within the
    // rounding of design height times the width's scale still counts as fitting,
    // so at every size an editor asks for itself (design size times its UI scale,
    // each side rounded) the scale is exactly width / design width and the area is
    // the whole window.
    static ZQKDesignFit fit (juce::Rectangle<int> bounds, juce::Point<int> designSize) noexcept;
};

class ZQKBackplate
{
public:
    // The artwork, stretched over the design area when painted. An invalid image
    // paints nothing but the margins.
    void setArtwork (const juce::Image& artwork);

    // Fits the design canvas into the window's bounds.
    ZQKDesignFit layOut (juce::Rectangle<int> bounds, juce::Point<int> designSize);

    // The margins, then the artwork over the design area, copied from a picture of
    // it at the area's size in the display's own pixels (the meters repaint at the
    // refresh rate, over the backplate). The picture is resampled from the
    // full-size artwork itself, once per area size and pixel scale, so on a HiDPI
    // display it is as sharp as the artwork drawn straight.
    void paint (juce::Graphics& g);

    const ZQKDesignFit& getFit() const noexcept { return fitted; }
    juce::Colour getMarginColour() const noexcept { return marginColour; }

    // The darkest pixel (least perceived brightness) on the image's outermost rows
    // and columns; opaque black for an invalid image.
    static juce::Colour darkestEdgeColour (const juce::Image& image);

private:
    juce::Image artwork;
    ZQKPixelCache atSize;
    juce::Rectangle<int> bounds;
    ZQKDesignFit fitted;
    juce::Colour marginColour{juce::Colours::black};
};

/*
 * Fits a design canvas uniformly into a window's bounds and fills the rest with the artwork's
 * darkest edge colour. It draws the artwork stretched over the canvas from a cached picture.
 * setArtwork drops the picture and picks the margin colour. layOut stores the bounds and the fit
 * that paint reads, so until layOut runs paint draws nothing.
 */
#include "ui/kit/ZQKBackplate.h"

ZQKDesignFit ZQKDesignFit::fit (juce::Rectangle<int> bounds, juce::Point<int> designSize) noexcept
{
    // A design side of zero or less gives scale 0 and an empty area at the bounds' corner, which
    // paint skips.
    if (designSize.x <= 0 || designSize.y <= 0)
        return {0.0f, bounds.withSize (0, 0)};

    const auto w = bounds.getWidth(), h = bounds.getHeight();
    const auto byWidth = (float)w / (float)designSize.x;

    ZQKDesignFit f;
    int areaWidth = w, areaHeight = h;

    // The height is rounded before the comparison, so a window of exactly the requested size fits
    // by width. Example: design 400x300 in bounds 800x500 gives byWidth 2 and height 600 > 500.
    // The scale is then 500/300, the width rounds to 667, and the area starts (800 - 667) / 2 = 66
    // pixels in.
    if (juce::roundToInt ((float)designSize.y * byWidth) <= h)
    {
        f.scale = byWidth;
        areaHeight = juce::roundToInt ((float)designSize.y * byWidth);
    }
    else
    {
        f.scale = (float)h / (float)designSize.y;
        // jmin keeps the rounded width from exceeding the bounds.
        areaWidth = juce::jmin (w, juce::roundToInt ((float)designSize.x * f.scale));
    }

    f.area = {bounds.getX() + (w - areaWidth) / 2, bounds.getY() + (h - areaHeight) / 2, areaWidth, areaHeight};
    return f;
}

juce::Colour ZQKBackplate::darkestEdgeColour (const juce::Image& image)
{
    if (!image.isValid())
        return juce::Colours::black;

    const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readOnly);
    const auto w = image.getWidth(), h = image.getHeight();
    // The top and bottom rows are read, then the left and right columns. Corners are read more
    // than once, which cannot change the minimum.
    auto darkest = pixels.getPixelColour (0, 0);

    const auto consider = [&] (int x, int y)
    {
        const auto c = pixels.getPixelColour (x, y);
        if (c.getPerceivedBrightness() < darkest.getPerceivedBrightness())
            darkest = c;
    };

    for (int x = 0; x < w; ++x)
    {
        consider (x, 0);
        consider (x, h - 1);
    }

    for (int y = 0; y < h; ++y)
    {
        consider (0, y);
        consider (w - 1, y);
    }

    // The editors are opaque: their margins must be too.
    return darkest.withAlpha ((juce::uint8)255);
}

void ZQKBackplate::setArtwork (const juce::Image& newArtwork)
{
    artwork = newArtwork;
    // The cached picture was built from the old artwork.
    atSize.clear();
    marginColour = darkestEdgeColour (artwork);
}

ZQKDesignFit ZQKBackplate::layOut (juce::Rectangle<int> newBounds, juce::Point<int> designSize)
{
    bounds = newBounds;
    fitted = ZQKDesignFit::fit (newBounds, designSize);
    return fitted;
}

void ZQKBackplate::paint (juce::Graphics& g)
{
    const auto area = fitted.area;

    // Subtracting the centred area from the bounds leaves up to four strips to fill.
    if (area != bounds)
    {
        juce::RectangleList<int> margins (bounds);
        margins.subtract (area);
        g.setColour (marginColour);
        g.fillRectList (margins);
    }

    if (!artwork.isValid() || area.isEmpty())
        return;

    // The area's width and height as a point, the form the picture cache takes.
    const auto size = area.getBottomRight() - area.getPosition();
    const auto scale = ZQKPixelCache::deviceScaleOf (g);

    if (!atSize.holds (size, scale))
        atSize.build (size, scale, true,
                      [this, size] (juce::Graphics& ag)
                      {
                          ag.drawImage (artwork, juce::Rectangle<int> (size.x, size.y).toFloat(),
                                        juce::RectanglePlacement::stretchToFit, false);
                      });

    atSize.drawAt (g, area.getPosition());
}

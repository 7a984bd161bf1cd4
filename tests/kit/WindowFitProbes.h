// Probes for an editor in a window of any size, as a host may give it: where its
// design canvas must sit, what the artwork looks like drawn straight there, and
// how far a rendering is from that.
#pragma once

#include "KitTestSupport.h"
#include "ui/kit/ZQKBackplate.h"
#include "ui/kit/ZQKOffscreen.h"

#include <vector>

namespace zqk::test
{
// A window size and where the design canvas, fitted uniformly and centred, lies in it.
struct WindowFitRow
{
    int width, height;
    juce::Rectangle<int> area;

    // The canvas scale: the side the canvas fills decides it.
    float scale (juce::Point<int> design) const
    {
        return area.getWidth() == width ? (float)width / (float)design.x : (float)height / (float)design.y;
    }
};

// The artwork drawn straight over `area` of a window of `windowSize`, over black,
// on a display with `deviceScale` device pixels per window pixel.
inline juce::Image artworkDrawnStraight (const juce::Image& artwork, juce::Point<int> windowSize,
                                         juce::Rectangle<int> area, float deviceScale = 1.0f)
{
    juce::Image image (juce::Image::RGB, juce::roundToInt ((float)windowSize.x * deviceScale),
                       juce::roundToInt ((float)windowSize.y * deviceScale), true, juce::SoftwareImageType());
    juce::Graphics g (image);
    g.fillAll (juce::Colours::black);
    g.addTransform (juce::AffineTransform::scale (deviceScale));
    g.drawImage (artwork, area.toFloat(), juce::RectanglePlacement::stretchToFit, false);
    return image;
}

// The largest difference of one colour channel between two images over an area.
inline int largestChannelDifference (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
{
    int largest = 0;
    area = area.getIntersection (a.getBounds()).getIntersection (b.getBounds());

    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            largest = juce::jmax (largest, channelDistance (a.getPixelAt (x, y), b.getPixelAt (x, y)));

    return largest;
}

// What every editor shows in a window of the row's size: the row's canvas area
// keeps the design's proportions and is centred; no child leaves the window; the
// artwork shows at the probes (fractions of the canvas where the editor draws
// nothing over it) as if drawn straight into the area; and every margin beside
// the area is filled with the artwork's darkest edge colour.
inline void expectWindowFit (juce::Component& editor, const WindowFitRow& row, juce::Point<int> design,
                             const juce::Image& artwork, const std::vector<juce::Point<float>>& bareProbes)
{
    const auto where = juce::String (row.width) + " x " + juce::String (row.height);
    const auto s = row.scale (design);
    const auto area = row.area;

    EXPECT_NEAR ((float)area.getWidth(), (float)design.x * s, 0.5f) << where;
    EXPECT_NEAR ((float)area.getHeight(), (float)design.y * s, 0.5f) << where;
    EXPECT_TRUE (area.getWidth() == row.width || area.getHeight() == row.height) << where;
    EXPECT_LE (std::abs (area.getX() - (row.width - area.getRight())), 1) << where;
    EXPECT_LE (std::abs (area.getY() - (row.height - area.getBottom())), 1) << where;

    for (auto* child : editor.getChildren())
        EXPECT_TRUE (editor.getLocalBounds().contains (child->getBounds()))
            << where << ": " << child->getName() << " at " << child->getBounds().toString();

    const auto shown = offscreen::render (editor);
    const auto plate = artworkDrawnStraight (artwork, {row.width, row.height}, area);

    for (const auto fraction : bareProbes)
    {
        const auto x = (float)area.getX() + fraction.x * (float)area.getWidth();
        const auto y = (float)area.getY() + fraction.y * (float)area.getHeight();
        EXPECT_TRUE (colourNear (shown, x, y, plate.getPixelAt ((int)x, (int)y), 3)) << where;
    }

    const auto margin = ZQKBackplate::darkestEdgeColour (artwork);
    const auto midX = (float)area.getCentreX(), midY = (float)area.getCentreY();
    std::vector<juce::Point<float>> marginProbes;

    if (area.getX() > 0)
        marginProbes.push_back ({(float)area.getX() / 2.0f, midY});
    if (area.getRight() < row.width)
        marginProbes.push_back ({(float)(area.getRight() + row.width) / 2.0f, midY});
    if (area.getY() > 0)
        marginProbes.push_back ({midX, (float)area.getY() / 2.0f});
    if (area.getBottom() < row.height)
        marginProbes.push_back ({midX, (float)(area.getBottom() + row.height) / 2.0f});

    for (const auto probe : marginProbes)
        EXPECT_TRUE (colourNear (shown, probe.x, probe.y, margin, 0)) << where << " (margin)";
}
} // namespace zqk::test

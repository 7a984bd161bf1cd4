// The design canvas fitted into a window of any size, and the margin colour
// taken from the artwork's edge.
#include "KitTestSupport.h"
#include "ui/kit/ZQKBackplate.h"

namespace
{
struct FitRow
{
    juce::Rectangle<int> bounds;
    juce::Point<int> design;
    float scale;
    juce::Rectangle<int> area;
};

TEST (DesignFit, UniformFitCentredInTheBounds)
{
    const juce::Point<int> sum{1680, 1510}, duva{560, 1744};
    const FitRow rows[] = {
        // Every size an editor asks for itself: width / design width, the whole window.
        {{0, 0, 504, 453}, sum, 0.3f, {0, 0, 504, 453}},
        {{0, 0, 840, 755}, sum, 0.5f, {0, 0, 840, 755}},
        {{0, 0, 1008, 906}, sum, 0.6f, {0, 0, 1008, 906}},
        {{0, 0, 1260, 1132}, sum, 0.75f, {0, 0, 1260, 1132}}, // 1132.5 rounded to even
        {{0, 0, 1680, 1510}, sum, 1.0f, {0, 0, 1680, 1510}},
        {{0, 0, 168, 523}, duva, 0.3f, {0, 0, 168, 523}}, // 523.2 rounded down
        {{0, 0, 280, 872}, duva, 0.5f, {0, 0, 280, 872}},
        {{0, 0, 336, 1046}, duva, 0.6f, {0, 0, 336, 1046}},
        {{0, 0, 420, 1308}, duva, 0.75f, {0, 0, 420, 1308}},
        {{0, 0, 560, 1744}, duva, 1.0f, {0, 0, 560, 1744}},
        // Wider than the canvas: the height decides, margins left and right.
        {{0, 0, 438, 872}, duva, 0.5f, {79, 0, 280, 872}},
        {{0, 0, 1000, 755}, sum, 0.5f, {80, 0, 840, 755}},
        {{0, 0, 1000, 755}, duva, 755.0f / 1744.0f, {379, 0, 242, 755}},
        // Taller: the width decides, margins above and below.
        {{0, 0, 280, 1000}, duva, 0.5f, {0, 64, 280, 872}},
        {{0, 0, 438, 872}, sum, 438.0f / 1680.0f, {0, 239, 438, 394}},
        // Bounds away from the origin keep their offset.
        {{10, 20, 600, 872}, duva, 0.5f, {170, 20, 280, 872}},
        // Nothing to fit into.
        {{0, 0, 0, 0}, sum, 0.0f, {0, 0, 0, 0}},
    };

    for (const auto& row : rows)
    {
        const auto fit = ZQKDesignFit::fit (row.bounds, row.design);
        EXPECT_EQ (fit.scale, row.scale) << row.bounds.toString() << " for " << row.design.toString();
        EXPECT_EQ (fit.area, row.area) << row.bounds.toString() << " for " << row.design.toString();
    }
}

TEST (Backplate, MarginColourIsTheDarkestPixelOnTheArtworksEdge)
{
    juce::Image artwork (juce::Image::RGB, 6, 5, true, juce::SoftwareImageType());
    artwork.clear (artwork.getBounds(), juce::Colour (0xff906050));
    artwork.setPixelAt (2, 2, juce::Colours::black);      // inside: not an edge
    artwork.setPixelAt (5, 3, juce::Colour (0xff302018)); // the darkest on the edge
    artwork.setPixelAt (3, 0, juce::Colour (0xff403028)); // dark, but less so
    artwork.setPixelAt (0, 4, juce::Colour (0xff0000c0)); // saturated blue: brighter to the eye

    EXPECT_EQ (ZQKBackplate::darkestEdgeColour (artwork), juce::Colour (0xff302018));
    EXPECT_EQ (ZQKBackplate::darkestEdgeColour ({}), juce::Colours::black);

    // Painted beside a canvas narrower than the window.
    ZQKBackplate backplate;
    backplate.setArtwork (artwork);
    backplate.layOut ({0, 0, 40, 10}, {6, 5});
    juce::Image window (juce::Image::RGB, 40, 10, true, juce::SoftwareImageType());
    juce::Graphics g (window);
    backplate.paint (g);
    EXPECT_EQ (window.getPixelAt (2, 5), juce::Colour (0xff302018));
    EXPECT_EQ (window.getPixelAt (37, 5), juce::Colour (0xff302018));
    EXPECT_NE (window.getPixelAt (20, 5), juce::Colour (0xff302018));
}
} // namespace

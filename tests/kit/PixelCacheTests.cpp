// A cached picture is kept at the display's own pixels and drawn back as a
// whole-pixel copy: detail one device pixel wide survives the round trip.
#include "KitTestSupport.h"
#include "WindowFitProbes.h"
#include "ui/kit/ZQKPixelCache.h"

namespace
{
// Stripes half a logical pixel wide, in alternating colours: each one device pixel
// wide at device scale 2, and blended away by any resampling.
void paintStripes (juce::Graphics& g, juce::Point<int> size)
{
    for (int i = 0; i < 2 * size.x; ++i)
    {
        g.setColour (i % 2 == 0 ? juce::Colour (0xffe04020) : juce::Colour (0xff2040e0));
        g.fillRect (juce::Rectangle<float> (0.5f * (float)i, 0.0f, 0.5f, (float)size.y));
    }
}

juce::Image window (float deviceScale, const std::function<void (juce::Graphics&)>& paint)
{
    juce::Image image (juce::Image::RGB, juce::roundToInt (40.0f * deviceScale), juce::roundToInt (30.0f * deviceScale),
                       true, juce::SoftwareImageType());
    juce::Graphics g (image);
    g.addTransform (juce::AffineTransform::scale (deviceScale));
    paint (g);
    return image;
}

TEST (PixelCache, DrawnBackAsTheDetailPaintedStraightAtEveryDeviceScale)
{
    const juce::Point<int> size{20, 10};
    const struct
    {
        float device;
        juce::Point<int> topLeft;
    } rows[] = {{1.0f, {3, 5}}, {2.0f, {0, 0}}, {2.0f, {3, 5}}, {3.0f, {7, 1}}};

    for (const auto& row : rows)
    {
        ZQKPixelCache cache;
        const auto builds = ZQKPixelCache::buildCount();
        cache.build (size, row.device, true, [size] (juce::Graphics& g) { paintStripes (g, size); });
        EXPECT_EQ (ZQKPixelCache::buildCount(), builds + 1);
        EXPECT_TRUE (cache.holds (size, row.device));
        EXPECT_FALSE (cache.holds (size, row.device + 1.0f));
        EXPECT_FALSE (cache.holds (size + juce::Point<int> (1, 0), row.device));

        const auto straight = window (row.device,
                                      [&] (juce::Graphics& g)
                                      {
                                          g.setOrigin (row.topLeft);
                                          paintStripes (g, size);
                                      });
        const auto copied = window (row.device, [&] (juce::Graphics& g) { cache.drawAt (g, row.topLeft); });
        EXPECT_EQ (zqk::test::largestChannelDifference (straight, copied, straight.getBounds()), 0)
            << "device scale " << row.device << " at " << row.topLeft.toString();
    }
}

// A refresh clips to a few small areas and only the part of the picture under
// the clip is handed to the renderer: there it shows exactly what a draw of the
// whole picture shows, at every device scale and wherever the picture lies.
TEST (PixelCache, DrawnUnderAClipAsTheWholePictureIsThere)
{
    const juce::Point<int> size{20, 10};
    juce::RectangleList<int> clip (juce::Rectangle<int> (7, 8, 5, 3));
    clip.add (juce::Rectangle<int> (21, 12, 6, 4));

    for (const auto device : {1.0f, 2.0f, 3.0f})
        for (const auto topLeft : {juce::Point<int> (0, 0), juce::Point<int> (5, 7)})
        {
            ZQKPixelCache cache;
            cache.build (size, device, true,
                         [size] (juce::Graphics& g)
                         {
                             paintStripes (g, size);
                             g.setColour (juce::Colours::white);
                             g.fillEllipse (2.3f, 1.7f, 15.0f, 7.0f);
                         });

            const auto drawn = [&] (bool clipped)
            {
                return window (device,
                               [&] (juce::Graphics& g)
                               {
                                   if (clipped)
                                       g.reduceClipRegion (clip);
                                   cache.drawAt (g, topLeft);
                               });
            };
            const auto whole = drawn (false), part = drawn (true);

            for (const auto& area : clip)
            {
                const auto pixels = (area.toFloat() * device).getSmallestIntegerContainer();
                EXPECT_EQ (zqk::test::largestChannelDifference (whole, part, pixels), 0)
                    << "device scale " << device << " at " << topLeft.toString();
            }
        }
}

// A picture drawn over a copy of another: both layers, in order, and the one beneath unchanged.
TEST (PixelCache, ALayerOverACopyLeavesTheOneBeneathAsItWas)
{
    const juce::Point<int> size{20, 10};
    ZQKPixelCache under, over;
    under.build (size, 2.0f, true, [size] (juce::Graphics& g) { paintStripes (g, size); });
    over.buildOver (under,
                    [] (juce::Graphics& g)
                    {
                        g.setColour (juce::Colours::white);
                        g.fillRect (juce::Rectangle<float> (0.5f, 0.0f, 0.5f, 10.0f));
                    });
    EXPECT_TRUE (over.holds (size, 2.0f));

    const auto drawn = [] (const ZQKPixelCache& cache)
    { return window (2.0f, [&cache] (juce::Graphics& g) { cache.drawAt (g, {}); }); };
    const auto beneath = drawn (under), above = drawn (over);
    EXPECT_EQ (beneath.getPixelAt (1, 3), juce::Colour (0xff2040e0));
    EXPECT_EQ (above.getPixelAt (1, 3), juce::Colours::white);
    EXPECT_EQ (above.getPixelAt (0, 3), juce::Colour (0xffe04020));
    EXPECT_EQ (above.getPixelAt (2, 3), juce::Colour (0xffe04020));
}
} // namespace

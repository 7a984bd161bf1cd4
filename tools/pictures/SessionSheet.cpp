/*
 * Lays captioned images out left to right in one row. A first pass sizes the sheet from the summed
 * widths and the tallest image; a second pass draws each caption in a 34 px band above its image,
 * with a 1 px frame around the image.
 */
#include "SessionSheet.h"

#include "ui/kit/ZQKPalette.h"

namespace zqk::sumeditordemo
{
juce::Image makeSessionSheet (const std::vector<CaptionedImage>& windows)
{
    constexpr int margin = 24, gap = 20, captionHeight = 34;
    int width = margin, height = 0;

    for (const auto& w : windows)
    {
        width += w.image.getWidth() + gap;
        height = juce::jmax (height, w.image.getHeight());
    }

    // Swaps the gap after the last image for the right margin; for images 840 and 280 wide, width
    // = 24 + 860 + 300 + 4 = 1188.
    width += margin - gap;
    height += 2 * margin + captionHeight;

    juce::Image sheet (juce::Image::RGB, juce::jmax (1, width), height, true);
    juce::Graphics g (sheet);
    g.fillAll (juce::Colour (0xff1a0d1e));

    int x = margin;
    for (const auto& w : windows)
    {
        g.setColour (ZQKPalette::text);
        g.setFont (juce::Font (18.0f, juce::Font::bold));
        g.drawText (w.caption, x, margin, w.image.getWidth(), captionHeight - 8, juce::Justification::centredLeft,
                    true);
        g.drawImageAt (w.image, x, margin + captionHeight);
        g.setColour (ZQKPalette::textFaint);
        g.drawRect (x - 1, margin + captionHeight - 1, w.image.getWidth() + 2, w.image.getHeight() + 2);
        x += w.image.getWidth() + gap;
    }

    return sheet;
}
} // namespace zqk::sumeditordemo

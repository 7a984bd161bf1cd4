#include "ui/kit/ZQKPixelCache.h"

#include <atomic>

namespace
{
std::atomic<int> builds{0};
} // namespace

float ZQKPixelCache::deviceScaleOf (juce::Graphics& g)
{
    return g.getInternalContext().getPhysicalPixelScaleFactor();
}

bool ZQKPixelCache::holds (juce::Point<int> logicalSize, float deviceScale) const noexcept
{
    return image.isValid() && size == logicalSize && scale == deviceScale;
}

void ZQKPixelCache::build (juce::Point<int> logicalSize, float deviceScale, bool opaque,
                           const std::function<void (juce::Graphics&)>& paint)
{
    size = logicalSize;
    scale = deviceScale;
    image = juce::Image (opaque ? juce::Image::RGB : juce::Image::ARGB,
                         juce::jmax (1, juce::roundToInt ((float)size.x * scale)),
                         juce::jmax (1, juce::roundToInt ((float)size.y * scale)), true, juce::SoftwareImageType());
    paintInto (paint);
}

void ZQKPixelCache::buildOver (const ZQKPixelCache& under, const std::function<void (juce::Graphics&)>& paint)
{
    jassert (under.isValid());
    size = under.size;
    scale = under.scale;
    image = under.image.createCopy();
    paintInto (paint);
}

void ZQKPixelCache::paintInto (const std::function<void (juce::Graphics&)>& paint)
{
    builds.fetch_add (1, std::memory_order_relaxed);
    juce::Graphics g (image);

    // The factors drawAt undoes exactly, whatever the rounding of the picture's size.
    if (image.getWidth() != size.x || image.getHeight() != size.y)
        g.addTransform (juce::AffineTransform::scale ((float)image.getWidth() / (float)juce::jmax (1, size.x),
                                                      (float)image.getHeight() / (float)juce::jmax (1, size.y)));

    paint (g);
}

void ZQKPixelCache::drawAt (juce::Graphics& g, juce::Point<int> topLeft) const
{
    if (!image.isValid())
        return;

    const auto piece = partUnderClip (g, topLeft);

    if (piece.isEmpty())
        return;

    const auto drawn = piece == image.getBounds() ? image : image.getClippedImage (piece);

    if (image.getWidth() == size.x && image.getHeight() == size.y)
    {
        g.drawImageAt (drawn, topLeft.x + piece.getX(), topLeft.y + piece.getY());
        return;
    }

    juce::Graphics::ScopedSaveState state (g);
    g.setOrigin (topLeft);
    g.addTransform (juce::AffineTransform::scale ((float)juce::jmax (1, size.x) / (float)image.getWidth(),
                                                  (float)juce::jmax (1, size.y) / (float)image.getHeight()));
    g.drawImageAt (drawn, piece.getX(), piece.getY());
}

juce::Rectangle<int> ZQKPixelCache::partUnderClip (juce::Graphics& g, juce::Point<int> topLeft) const
{
    // The renderer turns the whole area of an image it draws into an edge table
    // before clipping it, which for a window-sized picture costs far more than the
    // few pixels a refresh asks for: only the part under the clip is handed over.
    // That part lands exactly where it lay in the picture only when a picture pixel
    // is a power-of-two fraction of a logical one (1, 2, 4 device pixels per
    // logical pixel): under any other scale the whole picture is drawn, as before.
    const auto isPowerOfTwo = [] (int picturePixels, int logicalPixels)
    {
        if (logicalPixels <= 0 || picturePixels % logicalPixels != 0)
            return false;
        const auto factor = picturePixels / logicalPixels;
        return factor > 0 && (factor & (factor - 1)) == 0;
    };

    if (!isPowerOfTwo (image.getWidth(), size.x) || !isPowerOfTwo (image.getHeight(), size.y))
        return image.getBounds();

    const auto factorX = image.getWidth() / size.x;
    const auto factorY = image.getHeight() / size.y;
    // A logical pixel more on every side keeps the clip's own rounding inside the
    // part; the clip still decides what is drawn.
    const auto clip = (g.getClipBounds() - topLeft).expanded (1);
    return juce::Rectangle<int> (clip.getX() * factorX, clip.getY() * factorY, clip.getWidth() * factorX,
                                 clip.getHeight() * factorY)
        .getIntersection (image.getBounds());
}

int ZQKPixelCache::buildCount() noexcept
{
    return builds.load (std::memory_order_relaxed);
}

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

    if (image.getWidth() == size.x && image.getHeight() == size.y)
    {
        g.drawImageAt (image, topLeft.x, topLeft.y);
        return;
    }

    juce::Graphics::ScopedSaveState state (g);
    g.setOrigin (topLeft);
    g.addTransform (juce::AffineTransform::scale ((float)juce::jmax (1, size.x) / (float)image.getWidth(),
                                                  (float)juce::jmax (1, size.y) / (float)image.getHeight()));
    g.drawImageAt (image, 0, 0);
}

int ZQKPixelCache::buildCount() noexcept
{
    return builds.load (std::memory_order_relaxed);
}

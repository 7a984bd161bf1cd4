/*
 * Renders components into software images for tests and timing, and records the areas a component
 * asks to have repainted. render, renderRegion and timePaint paint through paintInto onto an RGB
 * image the size of the component. renderAtDeviceScale and paintAskedAsTheWindowDoes multiply by a
 * device factor. RepaintRecorder installs a RecordingImage as the component's cached image, so
 * invalidation requests land in a shared list while the recorder lives; region and covers read
 * that list.
 */
#include "ui/kit/ZQKOffscreen.h"

#include <algorithm>

namespace zqk::offscreen
{
namespace
{
    juce::Image makeImage (const juce::Component& component, float deviceScale = 1.0f)
    {
        // At least 1×1, so a zero-size component still yields an image. It is RGB with no alpha
        // and starts cleared.
        return juce::Image (juce::Image::RGB,
                            juce::jmax (1, juce::roundToInt ((float)component.getWidth() * deviceScale)),
                            juce::jmax (1, juce::roundToInt ((float)component.getHeight() * deviceScale)), true,
                            juce::SoftwareImageType());
    }

    void paintInto (juce::Image& image, juce::Component& component, const juce::RectangleList<int>& region,
                    juce::Colour background, float deviceScale = 1.0f)
    {
        juce::Graphics g (image);

        // The scale is applied before the clip, so region is given in component coordinates.
        if (deviceScale != 1.0f)
            g.addTransform (juce::AffineTransform::scale (deviceScale));

        if (!region.isEmpty())
            g.reduceClipRegion (region);

        // The background fills only the clipped area, under the component's own painting.
        g.fillAll (background);
        component.paintEntireComponent (g, false);
    }

    // Takes the place of a cached image only to hear the repaint requests.
    class RecordingImage final : public juce::CachedComponentImage
    {
    public:
        RecordingImage (juce::Component& c, std::shared_ptr<std::vector<juce::Rectangle<int>>> store)
            : component (c), recorded (std::move (store))
        {
        }

        void paint (juce::Graphics&) override {}

        bool invalidateAll() override
        {
            recorded->push_back (component.getLocalBounds());
            return false;
        }

        bool invalidate (const juce::Rectangle<int>& area) override
        {
            recorded->push_back (area);
            return false;
        }

        void releaseResources() override {}

    private:
        juce::Component& component;
        // The list is shared with RepaintRecorder. setCachedComponentImage gives the component
        // ownership of this object, and the list stays alive whichever side is destroyed first.
        std::shared_ptr<std::vector<juce::Rectangle<int>>> recorded;
    };
} // namespace

juce::Image render (juce::Component& component, juce::Colour background)
{
    auto image = makeImage (component);
    paintInto (image, component, {}, background);
    return image;
}

juce::Image renderAtDeviceScale (juce::Component& component, float deviceScale, juce::Colour background)
{
    auto image = makeImage (component, deviceScale);
    juce::Graphics g (image);
    g.addTransform (juce::AffineTransform::scale (deviceScale));
    g.fillAll (background);
    component.paintEntireComponent (g, false);
    return image;
}

juce::Image renderRegion (juce::Component& component, const juce::RectangleList<int>& region, juce::Colour background)
{
    auto image = makeImage (component);
    {
        juce::Graphics g (image);
        // The whole image is filled first, so pixels outside region stay background; an empty
        // region gives a plain background image.
        g.fillAll (background);
    }

    if (!region.isEmpty())
        paintInto (image, component, region, background);

    return image;
}

void paintAskedAsTheWindowDoes (juce::Component& component, juce::Image& shown, const juce::RectangleList<int>& asked,
                                float deviceScale, juce::Colour background)
{
    // The window keeps its areas in device pixels: an area scaled by a fractional
    // factor grows to the smallest run of whole pixels around it.
    juce::RectangleList<int> devicePixels;

    for (const auto& area : asked)
    {
        // Parts outside the component are dropped first. At scale 1.5, area (1,1,3,3) becomes
        // 1.5..6 in device pixels and grows to 1..6.
        const auto inside = area.getIntersection (component.getLocalBounds());

        if (!inside.isEmpty())
            devicePixels.add (inside * (double)deviceScale);
    }

    if (devicePixels.isEmpty())
        return;

    juce::Graphics g (shown);
    // The clip is set before the scale, so it is in device pixels, while the painting is in
    // component coordinates.
    g.reduceClipRegion (devicePixels);
    g.fillAll (background);
    g.addTransform (juce::AffineTransform::scale (deviceScale));
    component.paintEntireComponent (g, false);
}

bool writePng (const juce::Image& image, const juce::File& file)
{
    file.getParentDirectory().createDirectory();
    // juce::FileOutputStream appends to an existing file, so the old file is removed to get a
    // fresh PNG.
    file.deleteFile();
    juce::FileOutputStream stream (file);

    if (!stream.openedOk())
        return false;

    juce::PNGImageFormat png;
    return png.writeImageToStream (image, stream);
}

RepaintRecorder::RepaintRecorder (juce::Component& component)
    : target (component), recorded (std::make_shared<std::vector<juce::Rectangle<int>>>())
{
    target.setCachedComponentImage (new RecordingImage (target, recorded));
    // Attaching asks for one whole repaint of its own; that one is not the component's.
    recorded->clear();
}

RepaintRecorder::~RepaintRecorder()
{
    // Replacing the cached image deletes the RecordingImage; the recorded list survives through
    // the shared pointer.
    target.setCachedComponentImage (nullptr);
}

juce::RectangleList<int> RepaintRecorder::region() const
{
    juce::RectangleList<int> list;

    // RectangleList::add merges overlapping areas, while covers tests each raw recorded rectangle.
    for (const auto& area : *recorded)
        list.add (area);

    return list;
}

bool RepaintRecorder::covers (juce::Point<int> point) const
{
    return std::any_of (recorded->begin(), recorded->end(), [point] (const auto& r) { return r.contains (point); });
}

PaintTiming timePaint (juce::Component& component, const juce::RectangleList<int>& region, int iterations,
                       float deviceScale)
{
    PaintTiming timing;
    // At least one iteration, so the median index below is always valid.
    timing.iterations = juce::jmax (1, iterations);

    auto image = makeImage (component, deviceScale);
    std::vector<double> times;
    times.reserve ((size_t)timing.iterations);

    for (int i = 0; i < timing.iterations; ++i)
    {
        const auto start = juce::Time::getHighResolutionTicks();
        paintInto (image, component, region, juce::Colours::black, deviceScale);
        const auto end = juce::Time::getHighResolutionTicks();
        times.push_back (juce::Time::highResolutionTicksToSeconds (end - start) * 1000.0);
    }

    std::sort (times.begin(), times.end());
    // For an even count this takes the upper middle: with 4 samples, index 2, the third smallest.
    timing.medianMs = times[times.size() / 2];
    timing.minMs = times.front();
    return timing;
}
} // namespace zqk::offscreen

#pragma once

#include "ParameterHost.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstring>

namespace zqk::test
{
// Keeps the framework's GUI side alive for the whole test program; widgets
// render offscreen, so no display is needed.
class JuceGuiEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { gui.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
};

// Paints a component (and its children) over an opaque background, so every
// probed pixel is a fully blended colour.
inline juce::Image render (juce::Component& component, juce::Colour background = juce::Colours::black)
{
    juce::Image image (juce::Image::RGB, juce::jmax (1, component.getWidth()), juce::jmax (1, component.getHeight()),
                       true);
    juce::Graphics g (image);
    g.fillAll (background);
    component.paintEntireComponent (g, false);
    return image;
}

inline int channelDistance (juce::Colour a, juce::Colour b)
{
    return juce::jmax (std::abs ((int)a.getRed() - (int)b.getRed()), std::abs ((int)a.getGreen() - (int)b.getGreen()),
                       std::abs ((int)a.getBlue() - (int)b.getBlue()));
}

// `over` blended onto the opaque `under` at the given opacity.
inline juce::Colour blend (juce::Colour under, juce::Colour over, float opacity)
{
    return under.overlaidWith (over.withMultipliedAlpha (opacity));
}

inline ::testing::AssertionResult colourNear (const juce::Image& image, float x, float y, juce::Colour expected,
                                              int tolerance = 6)
{
    const auto actual = image.getPixelAt ((int)x, (int)y);

    if (channelDistance (actual, expected) <= tolerance)
        return ::testing::AssertionSuccess();

    return ::testing::AssertionFailure() << "pixel (" << (int)x << ", " << (int)y << ") is "
                                         << actual.toDisplayString (false) << ", expected "
                                         << expected.toDisplayString (false);
}

// Counts pixels in an area close to a colour.
inline int countNear (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance = 24)
{
    int count = 0;
    area = area.getIntersection (image.getBounds());

    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (channelDistance (image.getPixelAt (x, y), colour) <= tolerance)
                ++count;

    return count;
}

// Pixels of two pictures of one size that differ outside `skipped` by more than a
// few steps in some channel. The renderer does not shade every pixel of a clipped
// paint exactly as the same pixel painted whole: a clip cuts an edge's last column
// differently, and a cached picture drawn at a fraction of a device pixel is
// resampled span by span from where each span of the clip starts. A value drawn
// from another state differs far more.
inline int differingPixelsOfSameSize (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> skipped = {})
{
    constexpr int renderingSteps = 3;

    if (a.getBounds() != b.getBounds() || a.getFormat() != b.getFormat())
        return -1;

    const juce::Image::BitmapData da (a, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData db (b, juce::Image::BitmapData::readOnly);
    const auto rowBytes = (size_t)(a.getWidth() * da.pixelStride);
    int count = 0;

    for (int y = 0; y < a.getHeight(); ++y)
    {
        if (std::memcmp (da.getLinePointer (y), db.getLinePointer (y), rowBytes) == 0)
            continue;

        for (int x = 0; x < a.getWidth(); ++x)
        {
            const auto* pa = da.getPixelPointer (x, y);
            const auto* pb = db.getPixelPointer (x, y);
            auto largest = 0;

            for (int channel = 0; channel < da.pixelStride; ++channel)
                largest = juce::jmax (largest, std::abs ((int)pa[channel] - (int)pb[channel]));

            count += largest > renderingSteps && !skipped.contains (x, y) ? 1 : 0;
        }
    }

    return count;
}

// Where a gain-reduction meter of this size writes its caption: its bottom 7 %.
inline juce::Rectangle<float> meterCaptionStrip (const juce::Component& meter)
{
    const auto h = (float)meter.getHeight();
    return {0.0f, h - 0.07f * h, (float)meter.getWidth(), 0.07f * h};
}

inline juce::MouseEvent mouseDownAt (juce::Component& component, juce::Point<float> position)
{
    const auto now = juce::Time::getCurrentTime();
    return {juce::Desktop::getInstance().getMainMouseSource(),
            position,
            juce::ModifierKeys::leftButtonModifier,
            juce::MouseInputSource::defaultPressure,
            juce::MouseInputSource::defaultOrientation,
            juce::MouseInputSource::defaultRotation,
            juce::MouseInputSource::defaultTiltX,
            juce::MouseInputSource::defaultTiltY,
            &component,
            &component,
            now,
            position,
            now,
            1,
            false};
}

// Records what a control did to its parameter.
struct GestureRecorder : juce::AudioProcessorParameter::Listener
{
    explicit GestureRecorder (juce::AudioProcessorParameter& p) : parameter (p) { parameter.addListener (this); }
    ~GestureRecorder() override { parameter.removeListener (this); }

    void parameterValueChanged (int, float) override { ++valueChanges; }
    void parameterGestureChanged (int, bool starting) override { (starting ? gestureStarts : gestureEnds)++; }

    juce::AudioProcessorParameter& parameter;
    int valueChanges = 0, gestureStarts = 0, gestureEnds = 0;
};
} // namespace zqk::test

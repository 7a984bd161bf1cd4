// The Sum's static compressor curve, input level across and output level up,
// -60..0 dB each, drawn through the same computeCurve the detectors use, with a
// dot where the loudest Duva sits while the host plays. A pure view: the editor's
// timer refreshes it.
#pragma once

#include "ui/kit/ZQKPixelCache.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

class ZQKSumProcessor;

class ZQKTransferCurve : public juce::Component
{
public:
    ZQKTransferCurve() = default;
    ~ZQKTransferCurve() override = default;

    void paint (juce::Graphics&) override;

    // Reads the published values and parameters and asks for a repaint of what
    // they change on the screen: the whole curve when its shape or caption changes,
    // else only where the dot was and is (nothing when it stayed put). From the
    // first refresh on, paints draw what the last refresh read, never the values
    // of the moment they run: a window paints some time after the refresh asked,
    // and only where it asked.
    void refresh();

    // The caption at the top right: what the dot shows, or that nothing does.
    static juce::String liveCaption (bool dotShown, bool adaptive);

    // Set once by the owning editor; not owned.
    ZQKSumProcessor* processor = nullptr;
    juce::RangedAudioParameter* thresholdParam = nullptr;
    juce::RangedAudioParameter* ratioParam = nullptr;
    juce::RangedAudioParameter* kneeParam = nullptr;

    // Off for tests that read what the curve draws glyph by glyph: every paint then
    // draws both layers and the dot afresh, in order, into the context it is given.
    bool cachesLayers = true;

private:
    struct Shape
    {
        float threshold = 0.0f, ratio = 0.0f, knee = 0.0f;
        bool adaptive = false, dotShown = false;
        juce::Rectangle<int> boundsInParent;

        bool operator== (const Shape& o) const
        {
            return threshold == o.threshold && ratio == o.ratio && knee == o.knee && adaptive == o.adaptive &&
                   dotShown == o.dotShown && boundsInParent == o.boundsInParent;
        }
    };

    struct Reading
    {
        Shape shape;
        float busLevel = -100.0f;
    };

    // The parameters and published values as paint and refresh use them.
    Reading read() const;

    // What lies beneath the dot: what lies beneath the curve (so it can be
    // opaque), the well, grid, labels, the unity line and the curve line.
    void paintUnderDot (juce::Graphics&, const Shape&) const;
    // What lies above the dot: the captions, then the rim.
    void paintOverDot (juce::Graphics&, const Shape&) const;

    // Both layers at the component's size in the display's own pixels, and the one
    // beneath the dot alone, so a 60 Hz refresh copies them and draws only the dot
    // (and, where the dot lands, what lies above it); painted anew when the shape
    // or the pixel scale changes.
    ZQKPixelCache still, underDot;
    Shape stillShape;

    // What paints draw: what the last refresh read. Before the first refresh,
    // paints read the values themselves.
    bool refreshed = false;
    Reading shown;

    // The reading a paint draws.
    Reading toDraw() const { return refreshed ? shown : read(); }

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZQKTransferCurve)
};

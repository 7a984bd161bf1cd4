// The Sum's static compressor curve, input level across and output level up,
// -60..0 dB each, drawn through the same computeCurve the detectors use, with a
// dot where the loudest Duva sits while the host plays. A pure view: the editor's
// timer repaints it.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

class ZQKSumProcessor;

class ZQKTransferCurve : public juce::Component
{
public:
    ZQKTransferCurve() = default;
    ~ZQKTransferCurve() override = default;

    void paint (juce::Graphics&) override;

    // The caption at the top right: what the dot shows, or that nothing does.
    static juce::String liveCaption (bool dotShown, bool adaptive);

    // Set once by the owning editor; not owned.
    ZQKSumProcessor* processor = nullptr;
    juce::RangedAudioParameter* thresholdParam = nullptr;
    juce::RangedAudioParameter* ratioParam = nullptr;
    juce::RangedAudioParameter* kneeParam = nullptr;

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

    // Everything but the dot: what lies beneath (so the curve can be opaque),
    // the well, grid, labels, captions, the curve line and the rim.
    void paintStill (juce::Graphics&, const Shape&) const;

    // The still layer at the component's own pixel size, so a 60 Hz refresh
    // copies it 1:1 and draws only the dot; rebuilt when the shape changes.
    juce::Image still;
    Shape stillShape;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZQKTransferCurve)
};

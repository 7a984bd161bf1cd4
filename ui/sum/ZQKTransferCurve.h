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
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZQKTransferCurve)
};

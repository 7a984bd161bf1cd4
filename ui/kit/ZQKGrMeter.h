#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/kit/ZQKBackdrop.h"

#include <functional>

// Two-channel gain-reduction meter on a fixed 0..24 dB scale with falling peak
// markers. A pure view: the owning editor's timer pushes values in and decides
// when the meter is held.
class ZQKGrMeter : public juce::Component, public juce::SettableTooltipClient
{
public:
    static constexpr float fullScaleDb = 24.0f;
    static constexpr double peakFallDbPerMs = 0.012;
    static constexpr float smallestFill = 0.0005f; // a fraction of full scale at or below it draws no fill
    static constexpr float smallestPeakDb = 0.05f; // a peak at or below it draws no marker
    static constexpr float markerThickness = 2.4f;

    ZQKGrMeter() = default;
    ~ZQKGrMeter() override = default;

    // Message thread only. Reductions in dB, larger means more reduction. Ends with
    // a repaint of the whole meter, or of only what the new values change (see
    // repaintsOnlyChanges).
    void setGainReduction (float newLeftDb, float newRightDb);

    void paint (juce::Graphics&) override;

    float getLeftDb() const noexcept { return leftDb; }
    float getRightDb() const noexcept { return rightDb; }
    float getLeftPeakDb() const noexcept { return leftPeakDb; }
    float getRightPeakDb() const noexcept { return rightPeakDb; }

    // Written by the owner, who repaints after changing them.
    bool held = false;
    juce::String caption{"Gain Reduction"};

    // Set by an owner that repaints the meter itself whenever it changes `held` or
    // `caption`: setGainReduction then repaints only the bands of the bars where a
    // fill edge or a peak marker moved and a readout whose text changed, which at
    // the refresh rate is a small part of the meter.
    bool repaintsOnlyChanges = false;

    // Millisecond clock the peak fall is measured with; tests replace it.
    std::function<double()> clock = [] { return juce::Time::getMillisecondCounterHiRes(); };

private:
    // Drawn first when the owner made this component opaque.
    ZQKBackdrop backdrop;
    struct Layout;

    struct Shown
    {
        float leftDb, rightDb, leftPeakDb, rightPeakDb;
    };

    Layout computeLayout() const;
    void repaintChanges (const Shown& before);
    void repaintBarChanges (juce::Rectangle<float> bar, float oldDb, float newDb, float oldPeakDb, float newPeakDb);
    void paintBar (juce::Graphics&, juce::Rectangle<float> bar, float corner, float valueDb) const;
    void paintScale (juce::Graphics&, const Layout&) const;
    void paintPeakOutlineAndLetter (juce::Graphics&, const Layout&, juce::Rectangle<float> bar, float peakDb,
                                    const juce::String& letter) const;
    void paintHoldBadge (juce::Graphics&, const Layout&) const;
    void paintReadouts (juce::Graphics&, const Layout&) const;
    void paintCaption (juce::Graphics&, const Layout&) const;

    float leftDb = 0.0f;
    float rightDb = 0.0f;
    float leftPeakDb = 0.0f;
    float rightPeakDb = 0.0f;
    double lastUpdateMs = 0.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZQKGrMeter)
};

// The readout text: the minus sign U+2212 and the value with one decimal.
juce::String formatReductionReadout (float reductionDb);

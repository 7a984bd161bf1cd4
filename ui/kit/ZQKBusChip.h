#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/kit/ZQKBackdrop.h"

#include <functional>

// Picks the bus (0..15): the number on a square in the bus's colour, with a step
// area on each side. The bus lives only in the bound parameter.
class ZQKBusChip : public juce::Component, public juce::SettableTooltipClient
{
public:
    struct Geometry
    {
        juce::Rectangle<float> leftStep, numberBox, rightStep;
    };

    ZQKBusChip() = default;
    ~ZQKBusChip() override = default;

    void mouseDown (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void resized() override {}

    int getBus() const;
    void stepBus (int delta);

    // Repaints the chip when the bus or the steps' availability differs from what
    // it shows (a host can change the bus parameter behind its back). From the
    // first refresh on, paints draw what the last refresh (or a step) read, never
    // the values of the moment they run: a window paints some time after the
    // refresh asked. An owner that never refreshes repaints the chip itself on
    // every change, and paints read the values.
    void refresh();

    Geometry getGeometry() const;

    std::function<void()> onChange;
    std::function<juce::uint32()> getActiveMask;
    juce::RangedAudioParameter* busParameter = nullptr;
    bool tightCorners = false;

private:
    // Drawn first when the owner made this component opaque.
    ZQKBackdrop backdrop;
    struct Shown
    {
        int bus = 0;
        bool stepsAvailable = false;

        bool operator== (const Shown& o) const { return bus == o.bus && stepsAvailable == o.stepsAvailable; }
    };

    // What paints draw once refreshed: what the last refresh or step read.
    bool refreshed = false;
    Shown shown;

    Shown read() const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZQKBusChip)
};

// The bus a step lands on, or -1 when the mask leaves nowhere else to go.
// A mask of 0 means no restriction: all 16 buses, wrapping at both ends.
int nextBusInCycle (int bus, int delta, juce::uint32 mask);

// Whether the step areas can do anything with this mask (drawn dimmed if not).
bool busStepsAvailable (int bus, juce::uint32 mask);

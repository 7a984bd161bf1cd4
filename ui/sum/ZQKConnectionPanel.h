// The Sum editor's view of its bus: one card per Duva publishing on it with a
// four-second input history and its gain reduction and output, cards that turn
// stale and go, a header with the live count, and, when the bus has been empty
// for 15 s, a hint with the Sends found on other buses.
#pragma once

#include "ui/kit/ZQKClock.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <vector>

class ZQKSumProcessor;

class ZQKConnectionPanel : public juce::Component, private juce::Timer
{
public:
    static constexpr int numSlots = 16;
    static constexpr int historyLength = 40;
    static constexpr double liveForMs = 1500.0;
    static constexpr double staleForMs = 15000.0;

    explicit ZQKConnectionPanel (ZQKSumProcessor&);
    ~ZQKConnectionPanel() override = default;

    void paint (juce::Graphics&) override;

    // One history step: what the 10 Hz timer does (public so tests can step it).
    void timerCallback() override;

    struct PanelRow
    {
        int slot = 0;
        bool stale = false;
        double ageMs = 0.0;
    };

    // The cards a paint at this moment would draw, in slot order.
    std::vector<PanelRow> makeRows() const;

    // Written by the owning editor on every layout pass.
    float scaleFactor = 1.0f;

    // The clock last-seen times and ages are measured with; tests replace it.
    ZQKClock clock;

private:
    int currentBus() const;
    float makeupDb() const;
    void paintEmptyBusHint (juce::Graphics&, int bus) const;
    void paintHeader (juce::Graphics&, int bus, int liveCount, float hb) const;
    void paintCard (juce::Graphics&, const PanelRow&, int position, juce::Rectangle<float> card, float makeup) const;

    ZQKSumProcessor& processor;
    std::array<double, numSlots> lastSeenMs{};
    std::array<std::array<float, historyLength>, numSlots> levelHistory{};
    std::array<int, numSlots> historyPos{};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZQKConnectionPanel)
};

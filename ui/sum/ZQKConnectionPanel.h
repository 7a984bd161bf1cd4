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
    // No more steps: each reads the processor, which is going.
    void stopTicking() { stopTimer(); }

    struct PanelRow
    {
        int slot = 0;
        bool stale = false;
        double ageMs = 0.0;
    };

    // The cards a paint at this moment would draw, in slot order.
    std::vector<PanelRow> makeRows() const;

    // The header's height and where the cards sit below it in a panel of these
    // bounds: four columns, as many rows as the cards need, centred vertically.
    struct CardGrid
    {
        float headerHeight = 0.0f;
        int rows = 1;
        float left = 0.0f, top = 0.0f, cardWidth = 0.0f, cardHeight = 0.0f, gap = 0.0f;

        // Card k (its position in the list) in column k mod 4, row k div 4.
        juce::Rectangle<float> card (int k) const;
    };
    static CardGrid cardGrid (juce::Rectangle<float> bounds, int cards, float scale);

    // How much of a live card's "Out" figure is filled, 0..1: the output level
    // (input less reduction plus makeup) over -60..0 dB, and nothing at all while
    // the input reads -99 dB or less, whatever the makeup.
    static float outFraction (float inDb, float grDb, float makeupDb);

    // Written by the owning editor on every layout pass.
    float scaleFactor = 1.0f;

    // The clock last-seen times and ages are measured with; tests replace it.
    ZQKClock clock;

private:
    int currentBus() const;
    float makeupDb() const;
    void paintEmptyBusHint (juce::Graphics&, int bus) const;
    void paintHint (juce::Graphics&, const juce::String& title, const juce::String& hint,
                    const std::vector<int>& otherBuses) const;
    void paintHeader (juce::Graphics&, int bus, int liveCount, float hb) const;
    void paintCard (juce::Graphics&, const PanelRow&, int position, juce::Rectangle<float> card, float makeup) const;

    ZQKSumProcessor& processor;
    std::array<double, numSlots> lastSeenMs{};
    std::array<std::array<float, historyLength>, numSlots> levelHistory{};
    std::array<int, numSlots> historyPos{};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZQKConnectionPanel)
};

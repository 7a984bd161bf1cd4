#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// One-row selector bound to a choice parameter: equal segments, the selected one
// filled with selectedColour. The selection lives in the parameter; the control
// shows what it last read of it.
class ZQKSegmented : public juce::SettableTooltipClient, public juce::Component
{
public:
    ZQKSegmented() = default;
    ~ZQKSegmented() override = default;

    void paint (juce::Graphics&) override;
    void mouseDown (const juce::MouseEvent&) override;

    int getSelectedIndex() const;

    // Repaints the control when the selection differs from what it shows (a host
    // changes the parameter behind its back). From the first refresh on, paints draw
    // what the last refresh (or a click) read, never the parameter of the moment they
    // run: a window paints some time after the refresh asked. An owner that never
    // refreshes gets a control whose paints read the parameter.
    void refresh();

    std::function<void (const juce::String&)> onChange;
    juce::RangedAudioParameter* choiceParameter = nullptr;
    juce::StringArray options;
    juce::Colour selectedColour;
    bool prominent = false;

private:
    // What paints draw once refreshed.
    bool refreshed = false;
    int shownIndex = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZQKSegmented)
};

// Segment under a click at x in a control of the given width (never past the last).
int segmentIndexAt (float x, int width, int numOptions);

// Index shown for a normalised parameter value.
int segmentIndexForValue (float normalisedValue, int numOptions);

// Normalised value written for a clicked segment.
float segmentValueForIndex (int index, int numOptions);

// Width a segment's caption may take: the segment less a margin.
float segmentTextRoom (float width, int numOptions);

// Font height at which the widest upper-cased option fits its segment.
float fittedSegmentFontHeight (const juce::StringArray& options, float width, float height, bool prominent);

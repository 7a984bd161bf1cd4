// What the editor benchmarks share: the surroundings they run in and the steady
// 60 Hz tick, measured in the middle of the in-process demo session.
#pragma once

#include "SumEditorDemo.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace zqk::editorbench
{
// For the life of a benchmark: a private /dev/shm and a throw-away HOME with the
// update check off. Made before the framework starts, gone after it stopped.
class BenchSurroundings
{
public:
    BenchSurroundings();
    ~BenchSurroundings();

private:
    juce::File home;

    JUCE_DECLARE_NON_COPYABLE (BenchSurroundings)
};

struct SteadyTick
{
    double tickMs = 0.0;             // median time of the tick itself
    juce::RectangleList<int> region; // what the last tick asked to repaint
    int areas = 0;                   // in how many areas
};

// Ticks the editor 120 times from where the session is, the session moving on by
// one 60 Hz frame before each tick. The editor must be visible.
SteadyTick measureSteadyTick (sumeditordemo::DemoSessionWithEditor& session, juce::Component& editor,
                              const std::function<void()>& tick);

// What `msPerFrame` of message-thread work each 60 Hz frame costs, in % of one core.
double corePercentAt60Hz (double msPerFrame);

// One editor at one window size on a normal display and on a HiDPI one (device
// scale 2, the context scaled by 2 as the window's peer does): the refresh (what a
// steady tick asks to repaint) and the full paint, each a median.
struct HiDpiRow
{
    juce::Point<int> size;
    SteadyTick steady;
    double refreshMs[2]{}; // [0] at device scale 1, [1] at 2
    double fullMs[2]{};

    double refreshRatio() const { return refreshMs[1] / refreshMs[0]; }
    double fullRatio() const { return fullMs[1] / fullMs[0]; }
};

// Gives the editor `size`, ticks it steadily from where the session is
// and times both paints at both device scales; prints the row as the table has it.
HiDpiRow measureHiDpi (sumeditordemo::DemoSessionWithEditor& session, juce::Component& editor, const char* name,
                       juce::Point<int> size, const std::function<void()>& tick);
} // namespace zqk::editorbench

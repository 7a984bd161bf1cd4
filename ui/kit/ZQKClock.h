// The millisecond clocks an editor reads, replaceable by tests.
//
// How an editor uses it: hold a `ZQKClock clock;` member and read
// `clock.millisecondCounter()` (the framework's wrapping 32-bit counter) or
// `clock.millisecondCounterHiRes()` instead of juce::Time; pass the same clock to
// child widgets that measure time. A test sets `editor.clock = manual.clock();` on
// a ZQKManualClock and moves time with `manual.advance (ms)`.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <memory>

struct ZQKClock
{
    std::function<juce::uint32()> millisecondCounter = [] { return juce::Time::getMillisecondCounter(); };
    std::function<double()> millisecondCounterHiRes = [] { return juce::Time::getMillisecondCounterHiRes(); };
};

// Time that moves only when told to. Copies of its clock() share its time.
class ZQKManualClock
{
public:
    explicit ZQKManualClock (double startMs = 1000.0) : now (std::make_shared<double> (startMs)) {}

    void setMs (double ms) { *now = ms; }
    void advance (double ms) { *now += ms; }
    double ms() const { return *now; }

    ZQKClock clock() const
    {
        ZQKClock c;
        auto shared = now;
        // The 32-bit counter wraps exactly as the framework's does.
        c.millisecondCounter = [shared] { return (juce::uint32) (uint64_t)(int64_t)*shared; };
        c.millisecondCounterHiRes = [shared] { return *shared; };
        return c;
    }

private:
    std::shared_ptr<double> now;
};

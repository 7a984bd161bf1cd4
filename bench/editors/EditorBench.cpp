#include "EditorBench.h"

#include "PrivateShm.h"
#include "ui/kit/ZQKOffscreen.h"
#include "ui/kit/prefs/ZQKPreferences.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace zqk::editorbench
{
namespace
{
    double medianMs (std::vector<double> times)
    {
        std::sort (times.begin(), times.end());
        return times[times.size() / 2];
    }
} // namespace

BenchSurroundings::BenchSurroundings()
{
    if (!test::enterPrivateShm())
        std::fprintf (stderr, "bench: no private /dev/shm; using the shared one\n");

    home = juce::File::createTempFile ("zqk-bench-home");
    home.createDirectory();
    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    saveCheckForUpdates (false);
}

BenchSurroundings::~BenchSurroundings()
{
    home.deleteRecursively();
}

SteadyTick measureSteadyTick (sumeditordemo::DemoSessionWithEditor& session, juce::Component& editor,
                              const std::function<void()>& tick)
{
    constexpr int count = 120;
    const double frame = 1.0 / 60.0;

    SteadyTick result;
    std::vector<double> ticks;
    for (int i = 0; i < count; ++i)
    {
        session.playUntil (0.5 + (double)(i + 1) * frame * session.sampleRate / (double)session.lengthSamples());
        offscreen::RepaintRecorder recorder (editor);
        // A tick can be far shorter than the framework's microsecond ticks.
        const auto start = std::chrono::steady_clock::now();
        tick();
        ticks.push_back (std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count());
        if (i == count - 1)
        {
            result.region = recorder.region();
            result.areas = (int)recorder.areas().size();
        }
    }
    result.tickMs = medianMs (ticks);
    return result;
}

double corePercentAt60Hz (double msPerFrame)
{
    return msPerFrame * 60.0 / 1000.0 * 100.0;
}
} // namespace zqk::editorbench

/*
 * Holds the shared setup and measurements for the editor benchmarks. BenchSurroundings calls
 * enterPrivateBridgeOrExit and points HOME at a temporary directory, which it deletes on
 * destruction. measureSteadyTick moves the session on by one 60 Hz frame before each of 120 ticks,
 * times each tick and keeps the repaint region of the last one. measureHiDpi resizes the editor,
 * takes that steady region, and times full paints and region paints at device scales 1 and 2,
 * reducing each to a median.
 */
#include "EditorBench.h"

#include "PrivateBridge.h"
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
        // Upper median for even counts: of 120 sorted ticks, this returns index 60.
        return times[times.size() / 2];
    }
} // namespace

BenchSurroundings::BenchSurroundings()
{
    tools::enterPrivateBridgeOrExit ("editor benchmark");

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
    // The start position as a fraction of the session length, the same unit that playUntil takes.
    const auto from = (double)session.positionSamples() / (double)session.lengthSamples();
    for (int i = 0; i < count; ++i)
    {
        // Each step adds one frame of samples as a fraction of the length; at 48000 Hz a frame is
        // 800 samples.
        session.playUntil (from + (double)(i + 1) * frame * session.sampleRate / (double)session.lengthSamples());
        // A new recorder for each tick, so the region kept is only what the last tick asked to
        // repaint.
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
    // For example, 0.5 ms per frame gives 0.5 * 60 / 1000 * 100 = 3 % of one core.
    return msPerFrame * 60.0 / 1000.0 * 100.0;
}

HiDpiRow measureHiDpi (sumeditordemo::DemoSessionWithEditor& session, juce::Component& editor, const char* name,
                       juce::Point<int> size, const std::function<void()>& tick)
{
    HiDpiRow row;
    row.size = size;
    editor.setSize (size.x, size.y);
    // Measured after the resize, so the refresh region matches this size.
    row.steady = measureSteadyTick (session, editor, tick);

    // Both scales take turns in rounds, so that a change in the machine's load falls on
    // both alike; the figure is the median of the rounds' medians. The first paint of a
    // round builds what the editor keeps for that scale, which the medians leave out.
    constexpr int rounds = 5;
    const float scales[] = {1.0f, 2.0f};
    std::vector<double> full[2], refresh[2];
    for (int round = 0; round < rounds; ++round)
        for (size_t i = 0; i < 2; ++i)
        {
            full[i].push_back (offscreen::timePaint (editor, {}, 9, scales[i]).medianMs);
            refresh[i].push_back (offscreen::timePaint (editor, row.steady.region, 25, scales[i]).medianMs);
        }

    for (size_t i = 0; i < 2; ++i)
    {
        // The median of the five rounds' medians, which is index 2 of each sorted list.
        row.fullMs[i] = medianMs (full[i]);
        row.refreshMs[i] = medianMs (refresh[i]);
    }

    std::printf ("| %s %d x %d | refresh %.3f -> %.3f ms (%.1fx) | full paint %.2f -> %.2f ms (%.1fx) |\n", name,
                 size.x, size.y, row.refreshMs[0], row.refreshMs[1], row.refreshRatio(), row.fullMs[0], row.fullMs[1],
                 row.fullRatio());
    return row;
}
} // namespace zqk::editorbench

// What one open Duva editor costs the message thread in the middle of the demo
// session (a session has one per track): a full repaint at 100 % and the steady
// 60 Hz refresh (the tick itself plus what it asks to repaint), painted with the
// framework's software renderer.
//
//   RESULT duva_editor_full_paint_ms=<median of full repaints at 560 x 1744>
//   RESULT duva_editor_tick_core_percent_60hz=<60 ticks' work per second, % of one core>
#include "PrivateShm.h"
#include "SumEditorDemo.h"
#include "ui/kit/prefs/ZQKPreferences.h"
#include "ui/kit/ZQKOffscreen.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace
{
double medianMs (std::vector<double> times)
{
    std::sort (times.begin(), times.end());
    return times[times.size() / 2];
}
} // namespace

int main()
{
    if (!zqk::test::enterPrivateShm())
        std::fprintf (stderr, "bench: no private /dev/shm; using the shared one\n");

    const auto home = juce::File::createTempFile ("zqk-bench-home");
    home.createDirectory();
    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    saveCheckForUpdates (false);

    double fullMs = 0.0, tickMs = 0.0, tickPaintMs = 0.0;
    {
        juce::ScopedJuceInitialiser_GUI gui;
        zqk::sumeditordemo::DemoSessionWithEditor session;
        session.openDuvaEditors();
        auto& editor = session.duvaEditor (0); // the drums: the busiest meter
        editor.setSize (560, 1744);
        session.playUntil (0.5);

        fullMs = zqk::offscreen::timePaint (editor, {}, 40).medianMs;

        // A steady tick: the session moves on by one 60 Hz frame between ticks.
        std::vector<double> ticks;
        juce::RectangleList<int> region;
        int areas = 0;
        const double frame = 1.0 / 60.0;
        for (int i = 0; i < 120; ++i)
        {
            session.playUntil (0.5 + (double)(i + 1) * frame * session.sampleRate / (double)session.lengthSamples());
            zqk::offscreen::RepaintRecorder recorder (editor);
            const auto start = juce::Time::getHighResolutionTicks();
            editor.tickNow();
            ticks.push_back (juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - start) *
                             1000.0);
            if (i == 119)
            {
                region = recorder.region();
                areas = (int)recorder.areas().size();
            }
        }
        tickMs = medianMs (ticks);
        tickPaintMs = zqk::offscreen::timePaint (editor, region, 200).medianMs;
        std::printf ("steady tick: %d repaint areas, bounds %s; tick %.4f ms, its repaint %.3f ms\n", areas,
                     region.getBounds().toString().toRawUTF8(), tickMs, tickPaintMs);
    }
    home.deleteRecursively();

    const auto corePercent = (tickMs + tickPaintMs) * 60.0 / 1000.0 * 100.0;
    std::printf ("full repaint at 560 x 1744: %.3f ms (goal <= 16 ms)\n", fullMs);
    std::printf ("60 Hz refresh: %.2f %% of one core (goal <= 5 %%)\n", corePercent);
    std::printf ("RESULT duva_editor_full_paint_ms=%.3f\n", fullMs);
    std::printf ("RESULT duva_editor_tick_core_percent_60hz=%.3f\n", corePercent);
    return 0;
}

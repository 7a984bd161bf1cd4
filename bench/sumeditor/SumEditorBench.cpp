// What one open Sum editor costs the message thread in the middle of the demo
// session: a full repaint at 100 % and the steady 60 Hz refresh (the tick itself
// plus what it asks to repaint, and a sixth of the connection panel's own 10 Hz
// repaint), all painted with the framework's software renderer.
//
//   RESULT sum_editor_full_paint_ms=<median of full repaints at 1680 x 1510>
//   RESULT sum_editor_tick_core_percent_60hz=<60 ticks' work per second, % of one core>
#include "PrivateShm.h"
#include "SumEditorDemo.h"
#include "ui/kit/prefs/ZQKPreferences.h"
#include "ui/kit/ZQKOffscreen.h"

#include <algorithm>
#include <chrono>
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

    double fullMs = 0.0, tickMs = 0.0, tickPaintMs = 0.0, panelPaintMs = 0.0;
    {
        juce::ScopedJuceInitialiser_GUI gui;
        zqk::sumeditordemo::DemoSessionWithEditor session;
        auto& editor = session.editor();
        editor.setSize (1680, 1510);
        session.playUntil (0.5);

        fullMs = zqk::offscreen::timePaint (editor, {}, 30).medianMs;

        // A steady tick: the session moves on by one 60 Hz frame between ticks.
        std::vector<double> ticks;
        juce::RectangleList<int> region;
        int areas = 0;
        const double frame = 1.0 / 60.0;
        for (int i = 0; i < 120; ++i)
        {
            session.playUntil (0.5 + (double)(i + 1) * frame * session.sampleRate / (double)session.lengthSamples());
            zqk::offscreen::RepaintRecorder recorder (editor);
            // The tick alone is far shorter than the framework's microsecond ticks.
            const auto start = std::chrono::steady_clock::now();
            editor.timerCallback();
            ticks.push_back (
                std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count());
            if (i == 119)
            {
                region = recorder.region();
                areas = (int)recorder.areas().size();
            }
        }
        tickMs = medianMs (ticks);
        tickPaintMs = zqk::offscreen::timePaint (editor, region, 100).medianMs;

        juce::RectangleList<int> panel;
        panel.add (editor.getConnectionPanel().getBounds());
        panelPaintMs = zqk::offscreen::timePaint (editor, panel, 100).medianMs;

        std::printf ("steady tick: %d repaint areas, bounds %s; tick %.2f us, its repaint %.3f ms; "
                     "connection panel repaint (10 Hz) %.3f ms\n",
                     areas, region.getBounds().toString().toRawUTF8(), tickMs * 1000.0, tickPaintMs, panelPaintMs);
    }
    home.deleteRecursively();

    const auto corePercent = (tickMs + tickPaintMs + panelPaintMs / 6.0) * 60.0 / 1000.0 * 100.0;
    std::printf ("full repaint at 1680 x 1510: %.3f ms (goal <= 16 ms)\n", fullMs);
    std::printf ("60 Hz refresh: %.2f %% of one core (goal <= 10 %%)\n", corePercent);
    std::printf ("RESULT sum_editor_full_paint_ms=%.3f\n", fullMs);
    std::printf ("RESULT sum_editor_tick_core_percent_60hz=%.3f\n", corePercent);
    return 0;
}

// What one open Duva editor costs the message thread in the middle of the demo
// session (a session has one per track): a full repaint at 100 % and the steady
// 60 Hz refresh (the tick itself plus what it asks to repaint), painted with the
// framework's software renderer.
//
//   RESULT duva_editor_full_paint_ms=<median of full repaints at 560 x 1744>
//   RESULT duva_editor_tick_core_percent_60hz=<60 ticks' work per second, % of one core>
//
// And the same on a HiDPI display (device scale 2) against a normal one, at 50 %
// and 100 % (the pixels are four times as many; the cost should be no more):
//
//   RESULT duva_editor_hidpi_refresh_ratio=<refresh 2x over 1x, the larger of both sizes>
//   RESULT duva_editor_hidpi_full_ratio=<full paint 2x over 1x, the larger of both sizes>
#include "EditorBench.h"
#include "ui/kit/ZQKOffscreen.h"

#include <algorithm>
#include <cstdio>

int main()
{
    using namespace zqk::editorbench;
    BenchSurroundings surroundings;

    double fullMs = 0.0, tickMs = 0.0, tickPaintMs = 0.0;
    double refreshRatio = 0.0, fullRatio = 0.0;
    {
        juce::ScopedJuceInitialiser_GUI gui;
        zqk::sumeditordemo::DemoSessionWithEditor session;
        session.openDuvaEditors();
        auto& editor = session.duvaEditor (0); // the drums: the busiest meter
        editor.setSize (560, 1744);
        session.playUntil (0.5);

        fullMs = zqk::offscreen::timePaint (editor, {}, 40).medianMs;

        // A steady tick: the session moves on by one 60 Hz frame between ticks.
        const auto steady = measureSteadyTick (session, editor, [&editor] { editor.tickNow(); });
        tickMs = steady.tickMs;
        tickPaintMs = zqk::offscreen::timePaint (editor, steady.region, 200).medianMs;
        std::printf ("steady tick: %d repaint areas, bounds %s; tick %.4f ms, its repaint %.3f ms\n", steady.areas,
                     steady.region.getBounds().toString().toRawUTF8(), tickMs, tickPaintMs);

        std::printf ("HiDPI (device scale 2) against a normal display:\n");
        const auto tick = [&editor] { editor.tickNow(); };
        for (const auto size : {juce::Point<int> (280, 872), juce::Point<int> (560, 1744)})
        {
            const auto row = measureHiDpi (session, editor, "Duva", size, tick);
            refreshRatio = std::max (refreshRatio, row.refreshRatio());
            fullRatio = std::max (fullRatio, row.fullRatio());
        }
    }

    const auto corePercent = corePercentAt60Hz (tickMs + tickPaintMs);
    std::printf ("full repaint at 560 x 1744: %.3f ms (goal <= 16 ms)\n", fullMs);
    std::printf ("60 Hz refresh: %.2f %% of one core (goal <= 5 %%)\n", corePercent);
    std::printf ("RESULT duva_editor_full_paint_ms=%.3f\n", fullMs);
    std::printf ("RESULT duva_editor_tick_core_percent_60hz=%.3f\n", corePercent);
    std::printf ("HiDPI goals: ratios <= 4.5\n");
    std::printf ("RESULT duva_editor_hidpi_refresh_ratio=%.3f\n", refreshRatio);
    std::printf ("RESULT duva_editor_hidpi_full_ratio=%.3f\n", fullRatio);
    return 0;
}

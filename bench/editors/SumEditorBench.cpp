// What one open Sum editor costs the message thread in the middle of the demo
// session: a full repaint at 100 % and the steady 60 Hz refresh (the tick itself
// plus what it asks to repaint, and a sixth of the connection panel's own 10 Hz
// repaint), all painted with the framework's software renderer.
//
//   RESULT sum_editor_full_paint_ms=<median of full repaints at 1680 x 1510>
//   RESULT sum_editor_tick_core_percent_60hz=<60 ticks' work per second, % of one core>
//
// And the same on a HiDPI display (device scale 2) against a normal one, at 50 %
// and 100 % (the pixels are four times as many; the cost should be no more):
//
//   RESULT sum_editor_hidpi_refresh_ratio=<refresh 2x over 1x, the larger of both sizes>
//   RESULT sum_editor_hidpi_full_ratio=<full paint 2x over 1x, the larger of both sizes>
//   RESULT sum_editor_hidpi_refresh_core_percent_60hz=<the 60 Hz refresh at 50 % on a 2x display>
#include "EditorBench.h"
#include "ui/kit/ZQKOffscreen.h"

#include <algorithm>
#include <cstdio>

int main()
{
    using namespace zqk::editorbench;
    BenchSurroundings surroundings;

    double fullMs = 0.0, tickMs = 0.0, tickPaintMs = 0.0, panelPaintMs = 0.0;
    double refreshRatio = 0.0, fullRatio = 0.0, hidpiCorePercent = 0.0;
    {
        juce::ScopedJuceInitialiser_GUI gui;
        zqk::sumeditordemo::DemoSessionWithEditor session;
        auto& editor = session.editor();
        editor.setSize (1680, 1510);
        session.playUntil (0.5);

        fullMs = zqk::offscreen::timePaint (editor, {}, 30).medianMs;

        // A steady tick: the session moves on by one 60 Hz frame between ticks.
        const auto steady = measureSteadyTick (session, editor, [&editor] { editor.timerCallback(); });
        tickMs = steady.tickMs;
        tickPaintMs = zqk::offscreen::timePaint (editor, steady.region, 100).medianMs;

        juce::RectangleList<int> panel;
        panel.add (editor.getConnectionPanel().getBounds());
        panelPaintMs = zqk::offscreen::timePaint (editor, panel, 100).medianMs;

        std::printf ("steady tick: %d repaint areas, bounds %s; tick %.2f us, its repaint %.3f ms; "
                     "connection panel repaint (10 Hz) %.3f ms\n",
                     steady.areas, steady.region.getBounds().toString().toRawUTF8(), tickMs * 1000.0, tickPaintMs,
                     panelPaintMs);

        std::printf ("HiDPI (device scale 2) against a normal display:\n");
        const auto tick = [&editor] { editor.timerCallback(); };
        for (const auto size : {juce::Point<int> (840, 755), juce::Point<int> (1680, 1510)})
        {
            const auto row = measureHiDpi (session, editor, "Sum", size, tick);
            refreshRatio = std::max (refreshRatio, row.refreshRatio());
            fullRatio = std::max (fullRatio, row.fullRatio());

            if (size.x == 840)
            {
                juce::RectangleList<int> shownPanel;
                shownPanel.add (editor.getConnectionPanel().getBounds());
                const auto panelMs = zqk::offscreen::timePaint (editor, shownPanel, 40, 2.0f).medianMs;
                hidpiCorePercent = corePercentAt60Hz (row.steady.tickMs + row.refreshMs[1] + panelMs / 6.0);
            }
        }
    }

    const auto corePercent = corePercentAt60Hz (tickMs + tickPaintMs + panelPaintMs / 6.0);
    std::printf ("full repaint at 1680 x 1510: %.3f ms (goal <= 16 ms)\n", fullMs);
    std::printf ("60 Hz refresh: %.2f %% of one core (goal <= 10 %%)\n", corePercent);
    std::printf ("RESULT sum_editor_full_paint_ms=%.3f\n", fullMs);
    std::printf ("RESULT sum_editor_tick_core_percent_60hz=%.3f\n", corePercent);
    std::printf ("HiDPI goals: ratios <= 4.5, 60 Hz refresh at 50 %% on a 2x display <= 15 %% of one core\n");
    std::printf ("RESULT sum_editor_hidpi_refresh_ratio=%.3f\n", refreshRatio);
    std::printf ("RESULT sum_editor_hidpi_full_ratio=%.3f\n", fullRatio);
    std::printf ("RESULT sum_editor_hidpi_refresh_core_percent_60hz=%.3f\n", hidpiCorePercent);
    return 0;
}

// What one open Sum editor costs the message thread in the middle of the demo
// session: a full repaint at 100 % and the steady 60 Hz refresh (the tick itself
// plus what it asks to repaint, and a sixth of the connection panel's own 10 Hz
// repaint), all painted with the framework's software renderer.
//
//   RESULT sum_editor_full_paint_ms=<median of full repaints at 1680 x 1510>
//   RESULT sum_editor_tick_core_percent_60hz=<60 ticks' work per second, % of one core>
#include "EditorBench.h"
#include "ui/kit/ZQKOffscreen.h"

#include <cstdio>

int main()
{
    using namespace zqk::editorbench;
    BenchSurroundings surroundings;

    double fullMs = 0.0, tickMs = 0.0, tickPaintMs = 0.0, panelPaintMs = 0.0;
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
    }

    const auto corePercent = corePercentAt60Hz (tickMs + tickPaintMs + panelPaintMs / 6.0);
    std::printf ("full repaint at 1680 x 1510: %.3f ms (goal <= 16 ms)\n", fullMs);
    std::printf ("60 Hz refresh: %.2f %% of one core (goal <= 10 %%)\n", corePercent);
    std::printf ("RESULT sum_editor_full_paint_ms=%.3f\n", fullMs);
    std::printf ("RESULT sum_editor_tick_core_percent_60hz=%.3f\n", corePercent);
    return 0;
}

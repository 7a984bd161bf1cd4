// What one open Duva editor costs the message thread: a full repaint at 100 %
// and the steady 60 Hz refresh (the tick itself plus what it asks to repaint),
// both painted with the framework's software renderer.
//
//   RESULT duva_editor_full_paint_ms=<median of full repaints at 560 x 1744>
//   RESULT duva_editor_tick_core_percent_60hz=<(tick + its repaint) x 60 per second, % of one core>
#include "PrivateShm.h"
#include "prefs/ZQKPreferences.h"
#include "ui/duva/ZQKDuvaAudioProcessorEditor.h"
#include "ui/kit/ZQKOffscreen.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace
{
// A Duva following an Adaptive Sum with the meter moving, as in a playing session.
void publishPlaying (zqk::ZQKDuvaProcessor& duva, int frame)
{
    const auto gr = 6.0f + 4.0f * (float)std::sin (0.21 * frame);
    duva.appliedGrLeftDb.store (gr);
    duva.appliedGrRightDb.store (gr * 0.9f);
    duva.haveSumGr.store (true);
    duva.sumBusMask.store (1u);
    duva.sumDistribution.store (1);
    duva.maxEffectiveRatio.store (4.0f);
    duva.duvaNumber.store (2);
    duva.attacking.store (false);
    duva.releasing.store (true);
}

double medianTickMs (zqk::ZQKDuvaAudioProcessorEditor& editor, zqk::ZQKDuvaProcessor& duva, int& frame)
{
    std::vector<double> times;
    for (int i = 0; i < 400; ++i)
    {
        publishPlaying (duva, ++frame);
        const auto start = juce::Time::getHighResolutionTicks();
        editor.tickNow();
        times.push_back (juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - start) *
                         1000.0);
    }
    std::sort (times.begin(), times.end());
    return times[times.size() / 2];
}
} // namespace

int main()
{
    if (!zqk::test::enterPrivateShm())
        std::fprintf (stderr, "bench: no private /dev/shm; using the shared one\n");

    // Preferences of a throw-away home: full size, no quick-start card.
    const auto home = juce::File::createTempFile ("zqk-bench-home");
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    double fullMs = 0.0, tickPaintMs = 0.0, tickMs = 0.0;
    int tickAreas = 0;
    {
        juce::ScopedJuceInitialiser_GUI gui;
        UiSettings settings;
        settings.uiScale = 1.0f;
        saveUiSettings ("duva", settings);
        markTutorialSeen ("duva", true);

        zqk::ZQKDuvaProcessor duva;
        duva.setRateAndBufferSizeDetails (48000.0, 512);
        duva.prepareToPlay (48000.0, 512);

        zqk::ZQKDuvaAudioProcessorEditor editor (duva);
        editor.setVisible (true);
        int frame = 0;
        publishPlaying (duva, frame);
        editor.tickNow(); // the first tick repaints everything once

        fullMs = zqk::offscreen::timePaint (editor, {}, 40).medianMs;

        // What a steady tick asks to repaint (the meter), painted as the window would.
        juce::RectangleList<int> region;
        {
            zqk::offscreen::RepaintRecorder recorder (editor);
            publishPlaying (duva, ++frame);
            editor.tickNow();
            region = recorder.region();
            tickAreas = (int)recorder.areas().size();
        }
        tickPaintMs = zqk::offscreen::timePaint (editor, region, 200).medianMs;
        tickMs = medianTickMs (editor, duva, frame);
        std::printf ("steady tick: %d repaint areas, bounds %s; tick %.4f ms, its repaint %.3f ms\n", tickAreas,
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

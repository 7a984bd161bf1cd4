// zqk-session-bench: CPU cost per plug-in instance as a DAW pays it, measured
// inside the session host around each instance's audio callback.
//   - ZQK Duva following a live Sum (14 Duvas on one bus),
//   - ZQK Sum with those 14 Duvas on its bus (the most the 15 general slots allow),
//   - LSP "Compressor Stereo" (LV2), the compressor a Linux user would otherwise put on each track.
// 48 kHz, 256-sample blocks, the same audio for all, several repetitions, medians.
#include "Bundles.h"
#include "DemoSession.h"
#include "PluginLoader.h"
#include "PrivateBridge.h"
#include "Session.h"

#include <algorithm>
#include <cstdio>

namespace
{
using namespace zqk::session;

constexpr double rate = 48000.0;
constexpr int block = 256;
constexpr int tracksPerBus = 14;
constexpr const char* lspUri = "http://lsp-plug.in/plugins/lv2/compressor_stereo";
constexpr const char* lspFolder = "/usr/lib/lv2/lsp-plugins.lv2";

struct Timings
{
    double duvaPerInstance = 0.0, sum = 0.0, lspPerInstance = 0.0; // seconds of CPU per second of audio
};

[[noreturn]] void fail (const juce::String& message)
{
    std::fprintf (stderr, "zqk-session-bench: %s\n", message.toRawUTF8());
    std::exit (1);
}

// Fourteen different tracks from the demo material: each demo part at three or four gains.
std::vector<DemoTrack> benchTracks (int bars)
{
    const auto demo = makeDemoTracks (rate, 120.0, bars);
    std::vector<DemoTrack> tracks;

    for (int t = 0; t < tracksPerBus; ++t)
    {
        auto track = demo[(size_t)t % demo.size()];
        track.audio.applyGain (juce::Decibels::decibelsToGain (-3.0f * (float)(t / (int)demo.size())));
        tracks.push_back (std::move (track));
    }

    return tracks;
}

std::unique_ptr<juce::AudioPluginInstance> loadOrFail (PluginLoader& loader, const juce::File& bundle)
{
    juce::String error;
    auto plugin = loader.loadVst3 (bundle, rate, block, error);
    if (plugin == nullptr)
        fail (error);
    return plugin;
}

Timings runOnce (PluginLoader& loader, const std::vector<DemoTrack>& tracks, const juce::File& sumBundle,
                 const juce::File& duvaBundle, double audioSeconds)
{
    SessionSettings settings;
    settings.sampleRate = rate;
    settings.blockSize = block;
    Timings result;

    {
        Session session (settings);
        for (auto& t : tracks)
        {
            const int index = session.addTrack (t.name, t.audio);
            session.addPlugin (index, loadOrFail (loader, duvaBundle));
        }

        auto sum = loadOrFail (loader, sumBundle);
        juce::String error;
        if (!setParameter (*sum, "bus", "0", error) || !setParameter (*sum, "unison", "50", error))
            fail (error);
        session.addSumTrack (std::move (sum));
        session.start();
        session.render();

        double duva = 0.0;
        for (int t = 0; t < session.getNumTracks(); ++t)
            duva += session.getPluginSeconds (t, 0);

        result.duvaPerInstance = duva / session.getNumTracks() / audioSeconds;
        result.sum = session.getSumSeconds (0) / audioSeconds;
    }

    {
        Session session (settings);
        for (auto& t : tracks)
        {
            const int index = session.addTrack (t.name, t.audio);
            juce::String error;
            auto lsp = loader.loadLv2 (lspUri, juce::File (lspFolder), rate, block, error);
            if (lsp == nullptr)
                fail (error + " (install lsp-plugins-lv2: scripts/setup)");
            session.addPlugin (index, std::move (lsp));
        }

        session.start();
        session.render();

        double lsp = 0.0;
        for (int t = 0; t < session.getNumTracks(); ++t)
            lsp += session.getPluginSeconds (t, 0);

        result.lspPerInstance = lsp / session.getNumTracks() / audioSeconds;
    }

    return result;
}

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    const auto n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}
} // namespace

int main (int argc, char** argv)
{
    // Fifteen instances need fifteen bridge slots: measure on a bridge of its own so a DAW running
    // on this machine neither lends the slots nor hears the benchmark.
    zqk::tools::enterPrivateBridgeOrExit ("zqk-session-bench");

    int repetitions = 7, bars = 4;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const juce::String flag (argv[i]), value (argv[i + 1]);
        if (flag == "--reps")
            repetitions = juce::jmax (1, value.getIntValue());
        else if (flag == "--bars")
            bars = juce::jmax (1, value.getIntValue());
        else
            fail ("unknown option " + flag + " (options: --reps N, --bars N)");
    }

    juce::ScopedJuceInitialiser_GUI juceRuntime;
    PluginLoader loader;
    const auto sumBundle = zqk::session::defaultBundle ("ZQK Sum");
    const auto duvaBundle = zqk::session::defaultBundle ("ZQK Duva");
    const auto tracks = benchTracks (bars);
    const double audioSeconds = (double)(tracks.front().audio.getNumSamples() + 4 * block) / rate;

    std::printf ("CPU per instance, %d tracks, 48 kHz, %d-sample blocks, %.1f s of audio, %d repetitions\n",
                 tracksPerBus, block, audioSeconds, repetitions);
    std::vector<double> duva, sum, lsp;

    // One warm-up run first: page faults and first-call costs are not what a user pays per block.
    runOnce (loader, tracks, sumBundle, duvaBundle, audioSeconds);

    for (int r = 0; r < repetitions; ++r)
    {
        const auto t = runOnce (loader, tracks, sumBundle, duvaBundle, audioSeconds);
        duva.push_back (t.duvaPerInstance);
        sum.push_back (t.sum);
        lsp.push_back (t.lspPerInstance);
        std::printf ("  run %d: Duva %.4f %%, Sum %.4f %%, LSP compressor %.4f %% of a core\n", r + 1,
                     100.0 * t.duvaPerInstance, 100.0 * t.sum, 100.0 * t.lspPerInstance);
    }

    const double duvaMedian = median (duva), sumMedian = median (sum), lspMedian = median (lsp);
    const double blocksPerSecond = rate / block;
    std::printf ("medians (percent of one core; microseconds per %d-sample block):\n", block);
    std::printf ("  ZQK Duva following a live Sum   %8.4f %%  %7.2f us\n", 100.0 * duvaMedian,
                 1.0e6 * duvaMedian / blocksPerSecond);
    std::printf ("  ZQK Sum with 14 Duvas on its bus %7.4f %%  %7.2f us\n", 100.0 * sumMedian,
                 1.0e6 * sumMedian / blocksPerSecond);
    std::printf ("  LSP Compressor Stereo (LV2)     %8.4f %%  %7.2f us\n", 100.0 * lspMedian,
                 1.0e6 * lspMedian / blocksPerSecond);
    std::printf ("RESULT duva_vs_lsp_compressor=%.3f\n", duvaMedian / lspMedian);
    std::printf ("RESULT sum14_core_percent=%.4f\n", 100.0 * sumMedian);
    return 0;
}

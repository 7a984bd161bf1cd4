// stand-in-daw --out DIR [--realtime --stop FILE | --blocks N]: a DAW as a user has it open
// beside a render, on the bridge of the process that starts it: a ZQK Sum and two tracks with a
// ZQK Duva each, all on bus 0, loaded from the built bundles through the session host's hosting.
// With --realtime it plays block by block at the pace of the wall clock, says "playing" once it
// has played a second, and stops at the block boundary after FILE appears; with --blocks it plays
// that many blocks as fast as it can. Either way it writes each track's latency-compensated output
// of what it played into DIR (track-1.wav, track-2.wav) and ends with "stopped N" (N blocks played),
// or "ran out N" when its material ended first.
#include "AudioFiles.h"
#include "Bundles.h"
#include "DemoSession.h"
#include "PluginLoader.h"
#include "Session.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace
{
using namespace zqk::session;

struct Failure
{
    juce::String message;
};

void check (bool ok, const juce::String& message)
{
    if (!ok)
        throw Failure{message};
}

std::unique_ptr<juce::AudioPluginInstance> load (PluginLoader& loader, const char* product,
                                                 const SessionSettings& settings)
{
    juce::String error;
    auto plugin = loader.loadVst3 (defaultBundle (product), settings.sampleRate, settings.blockSize, error);
    check (plugin != nullptr, error);
    return plugin;
}

void set (juce::AudioProcessor& plugin, const char* id, const char* value)
{
    juce::String error;
    check (setParameter (plugin, id, value, error), error);
}

int play (const juce::File& out, bool realtime, const juce::File& stop, juce::int64 blocks)
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    SessionSettings settings;
    PluginLoader loader;
    Session session (settings);

    // A minute of another groove than the render's demo (the render takes a few seconds): two bars
    // of the demo at another tempo, over and over.
    const auto groove = makeDemoTracks (settings.sampleRate, 100.0, 2);
    for (int t : {0, 2})
    {
        const auto& bars = groove[(size_t)t].audio;
        const int once = (int)(2 * 4 * 0.6 * settings.sampleRate);
        juce::AudioBuffer<float> minute (2, (int)(60.0 * settings.sampleRate));
        for (int at = 0; at < minute.getNumSamples(); at += once)
            for (int ch = 0; ch < 2; ++ch)
                minute.copyFrom (ch, at, bars, ch, 0, juce::jmin (once, minute.getNumSamples() - at));
        const int track = session.addTrack (groove[(size_t)t].name, minute);
        auto duva = load (loader, "ZQK Duva", settings);
        set (*duva, "bus", "0");
        session.addPlugin (track, std::move (duva));
    }

    auto sum = load (loader, "ZQK Sum", settings);
    set (*sum, "bus", "0");
    set (*sum, "unison", "100");
    set (*sum, "threshold", "-20");
    session.addSumTrack (std::move (sum));
    session.start();

    using namespace std::chrono;
    const auto blockTime = duration<double> (settings.blockSize / settings.sampleRate);
    const auto start = steady_clock::now();
    const juce::int64 sayPlayingAt = (juce::int64) (settings.sampleRate / settings.blockSize);
    juce::int64 played = 0;

    while (!session.isFinished() && (realtime ? !stop.exists() : played < blocks))
    {
        if (realtime)
            std::this_thread::sleep_until (start + duration_cast<steady_clock::duration> (played * blockTime));
        session.processBlock();
        if (++played == sayPlayingAt && realtime)
        {
            std::printf ("playing\n");
            std::fflush (stdout);
        }
    }
    const bool ranOut = realtime ? !stop.exists() : played < blocks;

    OutputSet outputs (out);
    juce::String error;
    for (int t = 0; t < session.getNumTracks(); ++t)
    {
        auto aligned = session.getAlignedOutput (t);
        aligned.setSize (2, (int)juce::jmin ((juce::int64)aligned.getNumSamples(), played * settings.blockSize), true);
        check (outputs.addWav ("track-" + juce::String (t + 1) + ".wav", aligned, settings.sampleRate, error), error);
    }
    check (outputs.commit (error), error);

    std::printf ("%s %lld\n", ranOut ? "ran out" : "stopped", (long long)played);
    std::fflush (stdout);
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    juce::File out, stop;
    bool realtime = false;
    juce::int64 blocks = 0;

    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        const bool hasValue = i + 1 < argc;
        if (arg == "--out" && hasValue)
            out = juce::File (juce::String (argv[++i]));
        else if (arg == "--stop" && hasValue)
            stop = juce::File (juce::String (argv[++i]));
        else if (arg == "--blocks" && hasValue)
            blocks = juce::String (argv[++i]).getLargeIntValue();
        else if (arg == "--realtime")
            realtime = true;
        else
        {
            std::fprintf (stderr, "usage: stand-in-daw --out DIR [--realtime --stop FILE | --blocks N]\n");
            return 2;
        }
    }
    if (out == juce::File() || (realtime ? stop == juce::File() : blocks < 1))
    {
        std::fprintf (stderr, "usage: stand-in-daw --out DIR [--realtime --stop FILE | --blocks N]\n");
        return 2;
    }

    try
    {
        return play (out, realtime, stop, blocks);
    }
    catch (const Failure& f)
    {
        std::fprintf (stderr, "stand-in-daw: %s\n", f.message.toRawUTF8());
        return 1;
    }
}

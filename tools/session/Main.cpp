// zqk-session: renders a session of WAV tracks (or the built-in demo) through
// the ZQK Sum and one ZQK Duva per track, hosted as VST3 plug-ins from disk.
#include "Analysis.h"
#include "AudioFiles.h"
#include "Bundles.h"
#include "BusChoice.h"
#include "DemoSession.h"
#include "PluginLoader.h"
#include "PrivateBridge.h"
#include "Session.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace
{
using namespace zqk::session;

constexpr const char* usage = R"(usage: zqk-session [options] [track.wav ...]

Renders each WAV file as a track with a ZQK Duva on it and one ZQK Sum on a blank
track; with no files it renders a built-in demo session of four tracks.
Writes each track's processed WAV, mix.wav and session.png into the output folder.
The plug-ins play on a bridge of their own: they meet no ZQK plug-in a DAW on this
machine is playing, and none of those meets them.

  -o, --out DIR              output folder (default: ./session-out)
  --rate HZ                  sample rate (default: the WAV files' rate, else 48000)
  --block N                  block size in samples (default: 512)
  --bpm BPM                  transport tempo (default: 120)
  --sum PATH                 the ZQK Sum.vst3 bundle (default: this build's, else ~/.vst3)
  --duva PATH                the ZQK Duva.vst3 bundle (default: this build's, else ~/.vst3)
  --sums N                   number of Sums, Sum k on bus k-1 (default: 1; 0 renders without a Sum)
  --sum-param ID=VALUE       set a parameter of every Sum (repeatable)
  --duva-param ID=VALUE      set a parameter of every track's Duva (repeatable)
  --track-param N:ID=VALUE   set a parameter of track N's Duva, N from 1 (repeatable)
  --part all|sum|duvas       host everything (default), only the Sum(s), or only the tracks;
                             a part needs --shared-bridge to meet the other part's host
  --shared-bridge            play on the bridge every ZQK plug-in of this user meets (a DAW's
                             too), so that several hosts of one session meet there
  --realtime                 pace the blocks in real time
  --start-at MS              with --realtime: wall-clock time (ms since 1970) of timeline position 0
  --clock FILE               pace the blocks by a count another program writes into FILE (as text):
                             block k plays once FILE holds a number above k, so hosts sharing FILE
                             play in step however busy the machine is
  --played FILE              with --clock: after each block, the number of blocks played so far
  --no-plot                  do not draw session.png
  -q, --quiet                no progress line and no table
  -h, --help                 this text
)";

// One ID=VALUE from the command line; track stays 0 for --sum-param and --duva-param, which makes
// applySettings apply it to every instance.
struct ParameterSetting
{
    int track = 0; // 0: every instance, else the 1-based track
    juce::String id, value;
};

// A rate of 0 stands for "the WAV files' rate, else 48000", set in loadTracks; parseOptions fills
// empty bundle paths with defaultBundle.
struct Options
{
    juce::File outFolder{juce::File::getCurrentWorkingDirectory().getChildFile ("session-out")};
    double rate = 0.0;
    int block = 512;
    double bpm = 120.0;
    juce::File sumBundle, duvaBundle;
    int sums = 1;
    std::vector<ParameterSetting> sumParams, duvaParams;
    juce::String part = "all";
    bool realtime = false;
    // A value of 0 makes playRealtime start the timeline at the current time.
    juce::int64 startAtMs = 0;
    juce::File clock, played;
    bool sharedBridge = false;
    bool plot = true, quiet = false;
    juce::StringArray inputs;
};

// An empty message is the --help request, which main answers with the usage text and exit status 0
// instead of 2.
struct UsageError
{
    juce::String message;
};

// Splits on the first ':' and the first '=', so a value may itself contain '='. "3:ratio=4" gives
// track 3, id ratio and value 4; "0:ratio=4" and "x:ratio=4" are refused, and so is an id or value
// left empty after trimming.
bool splitSetting (const juce::String& text, ParameterSetting& setting, bool withTrack)
{
    auto rest = text;

    if (withTrack)
    {
        if (!rest.containsChar (':'))
            return false;

        const auto number = rest.upToFirstOccurrenceOf (":", false, false);
        if (!number.containsOnly ("0123456789") || number.getIntValue() < 1)
            return false;

        setting.track = number.getIntValue();
        rest = rest.fromFirstOccurrenceOf (":", false, false);
    }

    if (!rest.containsChar ('='))
        return false;

    setting.id = rest.upToFirstOccurrenceOf ("=", false, false).trim();
    setting.value = rest.fromFirstOccurrenceOf ("=", false, false).trim();
    return setting.id.isNotEmpty() && setting.value.isNotEmpty();
}

// The folders a bridge of its own covers with empty ones (see PrivateBridge.h): a file there is
// out of the render's sight, and one written there is gone when it ends. Empty for other files.
juce::String coveredByPrivateBridge (const juce::File& file)
{
    // Climbs to the nearest existing ancestor, because realpath resolves only existing paths; the
    // root is its own parent, which ends the loop.
    auto existing = file;
    while (!existing.exists() && existing.getParentDirectory() != existing)
        existing = existing.getParentDirectory();
    char resolved[PATH_MAX];
    // Resolving symlinks catches a path that reaches a covered folder through a link; if
    // resolution fails, the unresolved path is compared instead.
    const juce::String path = ::realpath (existing.getFullPathName().toRawUTF8(), resolved) != nullptr
                                  ? juce::String (resolved)
                                  : existing.getFullPathName();

    // Matches the folder itself or anything below it but not a mere name prefix: /run/username
    // does not match /run/user.
    for (const juce::String covered : {"/dev/shm", "/run/user"})
        if (path == covered || path.startsWith (covered + "/"))
            return covered;
    return {};
}

// Every file the render reads or writes must be in its sight.
void checkSightOnPrivateBridge (const Options& o)
{
    // Files left unset, such as an absent --clock or --played, are skipped in the loop below.
    juce::Array<juce::File> files{o.outFolder, o.sumBundle, o.duvaBundle, o.clock, o.played};
    for (auto& input : o.inputs)
        files.add (juce::File::getCurrentWorkingDirectory().getChildFile (input));
    for (auto& file : files)
        if (const auto covered = file != juce::File() ? coveredByPrivateBridge (file) : juce::String();
            covered.isNotEmpty())
            throw UsageError{file.getFullPathName() + " lies in " + covered +
                             ", which a render on a bridge of its own does not see: choose another folder"};
}

// Walks argv once: an option that takes a value consumes the next argument through next, and
// anything not starting with '-' (a lone '-' included) is an input file. Rules between options are
// checked only after the whole line is read, so the order of flags on the command line does not
// matter.
Options parseOptions (int argc, char** argv)
{
    Options o;
    auto next = [&] (int& i, const juce::String& flag) -> juce::String
    {
        if (i + 1 >= argc)
            throw UsageError{flag + " needs a value"};
        return juce::String::fromUTF8 (argv[++i]);
    };
    // Only digits and dots pass, so a sign or an exponent is refused before the range check; both
    // bounds are inclusive.
    auto number = [] (const juce::String& flag, const juce::String& text, double low, double high)
    {
        if (!text.containsOnly ("0123456789.") || text.isEmpty() || text.getDoubleValue() < low ||
            text.getDoubleValue() > high)
            throw UsageError{flag + " " + text + " is not a number from " + juce::String (low) + " to " +
                             juce::String (high)};
        return text.getDoubleValue();
    };

    for (int i = 1; i < argc; ++i)
    {
        const auto arg = juce::String::fromUTF8 (argv[i]);

        if (arg == "-h" || arg == "--help")
            throw UsageError{};
        else if (arg == "-o" || arg == "--out")
            o.outFolder = juce::File::getCurrentWorkingDirectory().getChildFile (next (i, arg));
        else if (arg == "--rate")
            o.rate = number (arg, next (i, arg), 8000.0, 384000.0);
        else if (arg == "--block")
            o.block = (int)number (arg, next (i, arg), 16.0, 8192.0);
        else if (arg == "--bpm")
            o.bpm = number (arg, next (i, arg), 20.0, 400.0);
        else if (arg == "--sum")
            o.sumBundle = juce::File::getCurrentWorkingDirectory().getChildFile (next (i, arg));
        else if (arg == "--duva")
            o.duvaBundle = juce::File::getCurrentWorkingDirectory().getChildFile (next (i, arg));
        else if (arg == "--sums")
            o.sums = (int)number (arg, next (i, arg), 0.0, 16.0);
        else if (arg == "--sum-param" || arg == "--duva-param" || arg == "--track-param")
        {
            ParameterSetting setting;
            const auto text = next (i, arg);
            if (!splitSetting (text, setting, arg == "--track-param"))
                throw UsageError{arg + " " + text + ": expected " +
                                 (arg == "--track-param" ? "N:ID=VALUE" : "ID=VALUE")};
            (arg == "--sum-param" ? o.sumParams : o.duvaParams).push_back (setting);
        }
        else if (arg == "--part")
        {
            o.part = next (i, arg);
            if (o.part != "all" && o.part != "sum" && o.part != "duvas")
                throw UsageError{"--part must be all, sum or duvas"};
        }
        else if (arg == "--shared-bridge")
            o.sharedBridge = true;
        else if (arg == "--realtime")
            o.realtime = true;
        else if (arg == "--start-at")
            o.startAtMs = (juce::int64)number (arg, next (i, arg), 0.0, 1.0e15);
        else if (arg == "--clock")
            o.clock = juce::File::getCurrentWorkingDirectory().getChildFile (next (i, arg));
        else if (arg == "--played")
            o.played = juce::File::getCurrentWorkingDirectory().getChildFile (next (i, arg));
        else if (arg == "--no-plot")
            o.plot = false;
        else if (arg == "-q" || arg == "--quiet")
            o.quiet = true;
        else if (arg.startsWith ("-") && arg.length() > 1)
            throw UsageError{"unknown option " + arg};
        else
            o.inputs.add (arg);
    }

    if (o.realtime && o.clock != juce::File())
        throw UsageError{"--realtime and --clock pace the blocks each their own way: give one"};
    if (o.played != juce::File() && o.clock == juce::File())
        throw UsageError{"--played needs --clock"};
    if (o.part != "all" && !o.sharedBridge)
        throw UsageError{"--part " + o.part + " meets the other part of its session only with --shared-bridge"};

    // Defaults are resolved only when no path was given, so --sum and --duva always take
    // precedence.
    if (o.sumBundle == juce::File())
        o.sumBundle = defaultBundle ("ZQK Sum");
    if (o.duvaBundle == juce::File())
        o.duvaBundle = defaultBundle ("ZQK Duva");

    return o;
}

// Errors raised after parsing; main turns them into exit status 1, which keeps them apart from
// usage errors with status 2.
struct Failure
{
    juce::String message;
};

void check (bool ok, const juce::String& error)
{
    if (!ok)
        throw Failure{error};
}

// Keeps letters, digits, '-', '_', ' ' and '.', trims, then turns spaces into hyphens: "My Kick
// (1)" becomes "My-Kick-1", and a name with nothing left becomes "track".
juce::String safeFileName (const juce::String& name)
{
    auto s = name.retainCharacters ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_ .");
    return s.trim().replaceCharacter (' ', '-').isEmpty() ? juce::String ("track")
                                                          : s.trim().replaceCharacter (' ', '-');
}

std::vector<DemoTrack> loadTracks (Options& o, bool& isDemo)
{
    std::vector<DemoTrack> tracks;
    // With no input files the demo plays at --rate, or 48000 when none was given, with its default
    // eight bars.
    isDemo = o.inputs.isEmpty();

    if (isDemo)
    {
        if (o.rate <= 0.0)
            o.rate = 48000.0;
        return makeDemoTracks (o.rate, o.bpm);
    }

    double fileRate = 0.0;
    juce::String firstFile;

    for (auto& path : o.inputs)
    {
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (path);
        LoadedAudio audio;
        juce::String error;
        check (readWav (file, audio, error), error);

        // The first file fixes the session's rate, and every later file must match it exactly.
        if (fileRate == 0.0)
        {
            fileRate = audio.sampleRate;
            firstFile = file.getFileName();
        }
        else
            check (audio.sampleRate == fileRate, "mismatched sample rates: " + firstFile + " is " +
                                                     juce::String (fileRate) + " Hz, " + file.getFileName() + " is " +
                                                     juce::String (audio.sampleRate) + " Hz");

        tracks.push_back ({file.getFileNameWithoutExtension(), std::move (audio.buffer)});
    }

    // --rate cannot resample the WAV files; it may only restate their rate.
    if (o.rate > 0.0)
        check (o.rate == fileRate, "mismatched sample rates: --rate " + juce::String (o.rate) +
                                       " Hz, the WAV files are " + juce::String (fileRate) + " Hz");
    // Overwritten so that buildSession, play and writeResults all see the files' rate.
    o.rate = fileRate;
    return tracks;
}

void applySettings (juce::AudioProcessor& plugin, const std::vector<ParameterSetting>& settings, int track)
{
    for (auto& s : settings)
    {
        // The track is compared with index + 1 from buildSession; Sums pass 0, so only settings
        // with track 0 reach them.
        if (s.track != 0 && s.track != track)
            continue;

        juce::String error;
        check (setParameter (plugin, s.id, s.value, error), error);
    }
}

// One status line on stderr, rewritten in place with a carriage return; it is shown only when
// asked for and stderr is a terminal, and redrawn only when the whole percent changes.
class ProgressLine
{
public:
    ProgressLine (bool show, double seconds) : enabled (show && ::isatty (2) != 0), totalSeconds (seconds) {}

    void update (double fraction)
    {
        // Truncation makes 100 % appear only once the fraction reaches 1.0.
        const int percent = (int)(fraction * 100.0);
        if (!enabled || percent == lastPercent)
            return;
        lastPercent = percent;
        std::fprintf (stderr, "\rrendering %3d %% (%.1f of %.1f s)", percent, fraction * totalSeconds, totalSeconds);
        std::fflush (stderr);
    }

    void finish()
    {
        // Overwrites the line with 60 spaces and returns the cursor, but only if something was
        // drawn.
        if (enabled && lastPercent >= 0)
            std::fprintf (stderr, "\r%60s\r", "");
    }

private:
    bool enabled;
    double totalSeconds;
    int lastPercent = -1;
};

// Paces by absolute deadlines instead of sleeping one block per turn, so processing time never
// builds up as drift, and a late block runs at once. At 512 samples and 48 kHz a block is about
// 10.67 ms, so block 100 plays about 1.067 s after start.
void playRealtime (Session& session, juce::int64 startAtMs, ProgressLine& progress)
{
    using namespace std::chrono;
    // A start in the past makes the early blocks run back to back until the timeline is caught up.
    const auto start = startAtMs > 0 ? system_clock::time_point (milliseconds (startAtMs)) : system_clock::now();
    const auto blockSeconds = session.getSettings().blockSize / session.getSettings().sampleRate;
    juce::int64 block = 0;

    while (!session.isFinished())
    {
        // Block k plays at start + k blocks; every host process sharing the start meets the same timeline.
        std::this_thread::sleep_until (start +
                                       duration_cast<system_clock::duration> (duration<double> (block * blockSeconds)));
        session.processBlock();
        progress.update ((double)session.getPosition() / (double)session.getRenderLength());
        ++block;
    }
}

// A clock that stands still this long means the program advancing it has gone.
constexpr auto clockGivenUpAfter = std::chrono::seconds (60);

// The played count is written by replacing the file whole (a temporary file renamed over
// it); a clock written the same way is never read half written.
juce::int64 readCount (const juce::File& file)
{
    return file.loadFileAsString().trim().getLargeIntValue();
}

void playByClock (Session& session, const juce::File& clock, const juce::File& played, ProgressLine& progress)
{
    using namespace std::chrono;
    // Before each block, polls the clock file every 200 µs until it holds more than the number of
    // blocks played; a missing or empty file reads as 0 and keeps the loop waiting.
    juce::int64 block = 0;
    auto lastBlock = steady_clock::now();

    while (!session.isFinished())
    {
        while (readCount (clock) <= block)
        {
            const auto stoodStill = "the clock in " + clock.getFullPathName() + " stood still for a minute at block " +
                                    juce::String (block);
            // The minute is measured from the last block played, so only a clock that stops
            // advancing, not a slow one, fails the render.
            check (steady_clock::now() - lastBlock < clockGivenUpAfter, stoodStill);
            std::this_thread::sleep_for (microseconds (200));
        }
        session.processBlock();
        ++block;
        lastBlock = steady_clock::now();
        // Written after processing, so a reader that sees count k knows that blocks 0 to k-1 are
        // done.
        if (played != juce::File())
            check (played.replaceWithText (juce::String (block)), "cannot write " + played.getFullPathName());
        progress.update ((double)session.getPosition() / (double)session.getRenderLength());
    }
}

// The demo shows the product's point: one shared decision for the whole group.
std::vector<ParameterSetting> sumSettingsFor (const Options& o, bool isDemo)
{
    std::vector<ParameterSetting> settings;
    // The demo defaults come first, so a --sum-param with the same id, applied after them,
    // replaces them.
    if (isDemo)
        settings = {{0, "unison", "100"}, {0, "threshold", "-16"}, {0, "ratio", "3"}, {0, "release", "150"}};
    settings.insert (settings.end(), o.sumParams.begin(), o.sumParams.end());
    return settings;
}

// A Duva on every track and the Sums on their blank tracks, each part only when this host plays it.
std::unique_ptr<Session> buildSession (const Options& o, const std::vector<DemoTrack>& tracks, bool isDemo,
                                       PluginLoader& loader)
{
    SessionSettings settings;
    settings.sampleRate = o.rate;
    settings.blockSize = o.block;
    settings.bpm = o.bpm;
    auto session = std::make_unique<Session> (settings);

    for (auto& track : tracks)
    {
        // Tracks are added in input order, so index runs 0, 1, 2 and so on, and index + 1 is the
        // number --track-param uses.
        const int index = session->addTrack (track.name, track.audio);

        // With --part sum the tracks are still added, only without a Duva.
        if (o.part == "sum")
            continue;

        juce::String error;
        auto duva = loader.loadVst3 (o.duvaBundle, o.rate, o.block, error);
        check (duva != nullptr, error);
        applySettings (*duva, o.duvaParams, index + 1);
        session->addPlugin (index, std::move (duva));
    }

    const auto sumSettings = sumSettingsFor (o, isDemo);

    for (int k = 0; o.part != "duvas" && k < o.sums; ++k)
    {
        juce::String error;
        auto sum = loader.loadVst3 (o.sumBundle, o.rate, o.block, error);
        check (sum != nullptr, error);
        // The bus is set before the user's settings, so a "bus" given in --sum-param puts every
        // Sum on that one bus.
        check (setParameter (*sum, "bus", juce::String (k), error), error);
        applySettings (*sum, sumSettings, 0);
        session->addSumTrack (std::move (sum));
    }

    return session;
}

// Where a render could not have a bridge of its own, it plays on the machine's, but on buses no
// live Sum or Duva there uses: each of the session's buses moves to one of those, buses asked
// for on the command line too, since they name the session's own groups. Says so in one line.
void keepOffLiveBuses (Session& session, uint32_t othersBuses, const juce::String& whyNotPrivate)
{
    // Collects every plug-in in every track chain and every Sum; each one's bus is read back as
    // parameter text.
    std::vector<juce::AudioProcessor*> plugins;
    for (int t = 0; t < session.getNumTracks(); ++t)
        for (int c = 0; c < session.getChainLength (t); ++c)
            plugins.push_back (session.getPlugin (t, c));
    for (int k = 0; k < session.getNumSumTracks(); ++k)
        plugins.push_back (session.getSum (k));

    uint32_t sessionBuses = 0;
    for (auto* plugin : plugins)
        sessionBuses |= 1u << juce::jlimit (0, numBuses - 1, parameterText (*plugin, "bus").getIntValue());

    const auto noPrivateBridge = "no private bridge here (" + whyNotPrivate + ")";
    // Free buses are taken from the top: with the session on bus 0 and others using buses 0 and
    // 15, bus 0 moves to 14.
    const auto moves = movesToClearBuses (sessionBuses, othersBuses);
    check (!moves.empty(), noPrivateBridge + ", and too few buses on this machine's bridge are free of live Sums "
                                             "and Duvas for this session; --shared-bridge plays among them");

    juce::StringArray from, to;
    for (auto& move : moves)
    {
        from.add (juce::String (move.from));
        to.add (juce::String (move.to));
    }
    // Every plug-in on a moved bus is retargeted to the same new bus, so Duvas and a Sum that
    // shared a bus still share one afterwards.
    for (auto* plugin : plugins)
    {
        const int bus = parameterText (*plugin, "bus").getIntValue();
        for (auto& move : moves)
            if (move.from == bus)
            {
                juce::String error;
                check (setParameter (*plugin, "bus", juce::String (move.to), error), error);
                break;
            }
    }

    // Chosen once and used for both lists in the message.
    const auto plural = moves.size() > 1 ? "buses " : "bus ";
    std::fprintf (stderr,
                  "zqk-session: %s; playing on this machine's bridge on %s%s (the session's %s%s), which no "
                  "live Sum or Duva uses\n",
                  noPrivateBridge.toRawUTF8(), plural, to.joinIntoString (", ").toRawUTF8(), plural,
                  from.joinIntoString (", ").toRawUTF8());
}

void play (Session& session, const Options& o)
{
    session.start();
    const double seconds = (double)session.getRenderLength() / o.rate;
    // Progress is shown unless --quiet, and only when the blocks are paced or the render is longer
    // than five seconds of audio.
    ProgressLine progress (!o.quiet && (o.realtime || o.clock != juce::File() || seconds > 5.0), seconds);

    // parseOptions refuses --realtime with --clock, so at most one of the paced modes applies
    // here.
    if (o.realtime)
        playRealtime (session, o.startAtMs, progress);
    else if (o.clock != juce::File())
        playByClock (session, o.clock, o.played, progress);
    else
        session.render ([&] (double f) { progress.update (f); });

    progress.finish();
}

// Every track's aligned WAV, the mix and the plot, committed together; returns the table rows.
std::vector<TrackReport> writeResults (const Session& session, const Options& o, bool isDemo, OutputSet& outputs)
{
    std::vector<TrackReport> reports;
    std::vector<juce::AudioBuffer<float>> aligned;
    std::vector<std::vector<float>> reductions;
    juce::String error;

    for (int t = 0; t < session.getNumTracks(); ++t)
    {
        aligned.push_back (session.getAlignedOutput (t));
        // Gain reduction and the report are measured against the aligned output, so input and
        // output samples at the same index refer to the same instant.
        reductions.push_back (measureGainReduction (session.getInput (t), aligned.back()));
        reports.push_back (
            measureTrack (session.getTrackName (t), session.getInput (t), aligned.back(), session.getTrackLatency (t)));
        // The track's 1-based number padded to two digits, then its sanitised name: the third demo
        // track is written as 03-Pad.wav.
        const auto name =
            juce::String (t + 1).paddedLeft ('0', 2) + "-" + safeFileName (session.getTrackName (t)) + ".wav";
        check (outputs.addWav (name, aligned.back(), o.rate, error), error);
    }

    check (outputs.addWav ("mix.wav", session.getMix(), o.rate, error), error);

    if (o.plot)
    {
        // aligned and reductions are complete before pointers into them are taken, so no vector
        // can reallocate under these PlotTrack entries.
        std::vector<PlotTrack> plotTracks;
        for (int t = 0; t < session.getNumTracks(); ++t)
            plotTracks.push_back (
                {session.getTrackName (t), &session.getInput (t), &aligned[(size_t)t], &reductions[(size_t)t]});

        const auto title = juce::String (isDemo ? "ZQK demo session" : "ZQK session") + " - " +
                           juce::String (o.rate / 1000.0, 1) + " kHz, " + juce::String (o.block) + "-sample blocks, " +
                           juce::String (session.getNumSumTracks()) + " Sum(s)";
        check (outputs.addPng ("session.png", drawSessionPlot (plotTracks, o.rate, title), error), error);
    }

    return reports;
}

// Empty when the plug-ins play on a bridge of their own or were asked to share one.
struct MachineBridge
{
    // When non-empty, holds the reason a private bridge could not be entered; run then plays on
    // the machine's bridge on free buses.
    juce::String whyNotPrivate;
};

int run (Options& o, const MachineBridge& fallback)
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;

    // 1. Tracks: the WAV files, or the demo.
    bool isDemo = false;
    const auto tracks = loadTracks (o, isDemo);

    // 2. Plug-ins from their bundles, parameters by id; on the machine's bridge, on buses no one else uses.
    const bool onMachineBridge = fallback.whyNotPrivate.isNotEmpty();
    // Scanned before buildSession loads any plug-in, because busesInUse counts every slot on the
    // bridge, and this session's own Duvas and Sums would otherwise count as others'.
    const uint32_t othersBuses = onMachineBridge ? busesInUse() : 0;
    PluginLoader loader;
    auto session = buildSession (o, tracks, isDemo, loader);
    if (onMachineBridge)
        keepOffLiveBuses (*session, othersBuses, fallback.whyNotPrivate);

    // 3. Playback, offline or paced by the wall clock.
    play (*session, o);

    // A host of only the Sums writes no files; it reports only how long it hosted.
    if (o.part == "sum")
    {
        if (!o.quiet)
            std::printf ("hosted %d Sum(s) for %.1f s\n", session->getNumSumTracks(),
                         (double)session->getRenderLength() / o.rate);
        return 0;
    }

    // 4. Results, measured on the latency-compensated outputs; the plug-ins go before the files are committed.
    OutputSet outputs (o.outFolder);
    const auto reports = writeResults (*session, o, isDemo, outputs);
    // Destroys the session and its plug-ins here, after writeResults no longer reads from it and
    // before the files are committed.
    session.reset();
    juce::String error;
    check (outputs.commit (error), error);

    if (!o.quiet)
    {
        std::printf ("%s\n", formatReportTable (reports, o.rate).toRawUTF8());
        std::printf ("written to %s:\n", o.outFolder.getFullPathName().toRawUTF8());
        for (auto& f : outputs.getFiles())
            std::printf ("  %s\n", f.getFileName().toRawUTF8());
    }

    return 0;
}
} // namespace

// Two phases with their own exit statuses: parsing and bridge entry answer usage errors with 2
// (help with 0), and the render answers failures with 1.
int main (int argc, char** argv)
{
    Options options;
    MachineBridge fallback;

    try
    {
        options = parseOptions (argc, argv);

        // First of all, while this process has a single thread (a user namespace admits no other).
        if (!options.sharedBridge)
        {
            // Failing to enter is not fatal, because its reason is kept for run; the sight check
            // runs only when the private bridge is in effect, since only then are those folders
            // hidden.
            if (const auto bridge = zqk::tools::enterPrivateBridge(); bridge.entered)
                checkSightOnPrivateBridge (options);
            else
                fallback.whyNotPrivate = juce::String (bridge.whyNot);
        }
    }
    catch (const UsageError& e)
    {
        if (e.message.isEmpty())
        {
            std::printf ("%s", usage);
            return 0;
        }

        std::fprintf (stderr, "zqk-session: %s (see --help)\n", e.message.toRawUTF8());
        return 2;
    }

    try
    {
        return run (options, fallback);
    }
    catch (const Failure& f)
    {
        std::fprintf (stderr, "zqk-session: %s\n", f.message.toRawUTF8());
        return 1;
    }
}

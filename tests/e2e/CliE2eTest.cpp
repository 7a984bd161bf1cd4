// The zqk-session command as a user runs it: its files, its errors, two
// copies of it sharing one bus block by block, and a session after one was killed.
#include "AudioFiles.h"
#include "E2eSupport.h"
#include "PeerProcess.h"
#include "bridge/Bridge.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace zqk::e2e
{
namespace
{
    struct Result
    {
        int exitCode = -1;
        juce::String output;
    };

    juce::StringArray command (const juce::StringArray& args)
    {
        loader(); // the commands inherit the test's temporary HOME

        juce::StringArray all{ZQK_SESSION_EXE};
        all.addArray (args);
        return all;
    }

    Result run (const juce::StringArray& args, int timeoutMs = 120000)
    {
        juce::ChildProcess process;
        Result r;
        if (!process.start (command (args), juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
            return r;
        r.output = process.readAllProcessOutput();
        if (process.waitForProcessToFinish (timeoutMs))
            r.exitCode = (int)process.getExitCode();
        return r;
    }

    struct TempFolder
    {
        TempFolder() { folder.createDirectory(); }
        ~TempFolder() { folder.deleteRecursively(); }
        juce::File folder = juce::File::createTempFile ("zqk-cli");
    };

    juce::File writeWav (const juce::File& folder, const juce::String& name, const juce::AudioBuffer<float>& audio,
                         double rate)
    {
        session::OutputSet set (folder);
        juce::String error;
        EXPECT_TRUE (set.addWav (name, audio, rate, error)) << error;
        EXPECT_TRUE (set.commit (error)) << error;
        return folder.getChildFile (name);
    }

    juce::AudioBuffer<float> readWav (const juce::File& file)
    {
        session::LoadedAudio audio;
        juce::String error;
        EXPECT_TRUE (session::readWav (file, audio, error)) << error;
        return audio.buffer;
    }

    // A session host paced by --clock, with what it played so far in a file of its own. Its
    // end is taken once: the framework reads the exit status only the first time it finds
    // the process gone.
    struct PacedHost
    {
        explicit PacedHost (juce::File playedFile) : played (std::move (playedFile)) {}

        ~PacedHost()
        {
            if (!ended)
                process.kill(); // a check failed while it played
        }

        bool start (const juce::StringArray& args)
        {
            return process.start (args, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr);
        }

        bool running()
        {
            if (!ended && !process.isRunning())
            {
                ended = true;
                exitCode = process.getExitCode();
                output = process.readAllProcessOutput();
            }
            return !ended;
        }

        // A host that has ended has played all it will.
        bool hasPlayed (juce::int64 blocks)
        {
            return played.loadFileAsString().trim().getLargeIntValue() >= blocks || !running();
        }

        juce::ChildProcess process;
        juce::File played;
        bool ended = false;
        juce::uint32 exitCode = 0;
        juce::String output;
    };

    juce::AudioBuffer<float> tone (double rate, double seconds, double hz, float amplitude)
    {
        auto b = silence (rate, seconds);
        addTone (b, rate, hz, amplitude, 0.1, seconds);
        return b;
    }
} // namespace

TEST (Cli, RendersTracksIntoAlignedWavsMixAndPlot)
{
    TempFolder temp;
    const auto loud = writeWav (temp.folder, "loud.wav", tone (48000.0, 1.0, 120.0, 0.7f), 48000.0);
    const auto quiet = writeWav (temp.folder, "quiet.wav", tone (48000.0, 1.0, 300.0, 0.05f), 48000.0);
    const auto out = temp.folder.getChildFile ("out");

    const auto r = run (
        {"-o", out.getFullPathName(), "--sum-param", "unison=100", loud.getFullPathName(), quiet.getFullPathName()});
    ASSERT_EQ (r.exitCode, 0) << r.output;

    for (auto name : {"01-loud.wav", "02-quiet.wav", "mix.wav", "session.png"})
        EXPECT_TRUE (out.getChildFile (name).existsAsFile()) << name;
    EXPECT_EQ (out.findChildFiles (juce::File::findFiles, false, "*partial*").size(), 0);

    // The table names every track with its latency (4 blocks of 512).
    EXPECT_TRUE (r.output.contains ("loud")) << r.output;
    EXPECT_TRUE (r.output.contains ("2048 (42.7 ms)")) << r.output;

    // The written tracks are time-aligned with their inputs and carry the shared reduction.
    const auto quietOut = readWav (out.getChildFile ("02-quiet.wav"));
    const auto quietIn = readWav (quiet);
    ASSERT_EQ (quietOut.getNumSamples(), quietIn.getNumSamples());
    EXPECT_GT (largest (session::measureGainReduction (quietIn, quietOut)), 3.0f);
}

TEST (Cli, BadInputGivesOneLineErrorAndNonZeroExitWithoutWritingAnything)
{
    TempFolder temp;
    const auto good = writeWav (temp.folder, "good.wav", tone (48000.0, 0.3, 200.0, 0.3f), 48000.0);
    const auto other = writeWav (temp.folder, "other.wav", tone (44100.0, 0.3, 200.0, 0.3f), 44100.0);
    const auto junk = temp.folder.getChildFile ("junk.wav");
    junk.replaceWithText ("this is not audio");
    const auto fakeBundle = temp.folder.getChildFile ("Fake.vst3");
    fakeBundle.getChildFile ("Contents/x86_64-linux").createDirectory();
    fakeBundle.getChildFile ("Contents/x86_64-linux/Fake.so").replaceWithText ("not a library");
    const auto out = temp.folder.getChildFile ("out");

    struct Case
    {
        const char* what;
        juce::StringArray args;
        const char* message;
    };

    const Case cases[] = {
        {"missing file", {temp.folder.getChildFile ("nothere.wav").getFullPathName()}, "not found"},
        {"unreadable file", {junk.getFullPathName()}, "not a readable WAV"},
        {"mismatched rates", {good.getFullPathName(), other.getFullPathName()}, "mismatched sample rates"},
        {"rate against files", {"--rate", "96000", good.getFullPathName()}, "mismatched sample rates"},
        {"bundle that does not load", {"--sum", fakeBundle.getFullPathName(), good.getFullPathName()}, "Fake.vst3"},
        {"missing bundle",
         {"--duva", temp.folder.getChildFile ("None.vst3").getFullPathName(), good.getFullPathName()},
         "not found"},
        {"unknown Sum parameter", {"--sum-param", "thresold=-20", good.getFullPathName()}, "unknown parameter id"},
        {"unknown Duva parameter", {"--track-param", "1:trim=3", good.getFullPathName()}, "unknown parameter id"},
        {"choice out of its names", {"--sum-param", "detector=Loud", good.getFullPathName()}, "does not fit"},
        {"unknown option", {"--frobnicate"}, "unknown option"},
        {"two ways of pacing", {"--realtime", "--clock", "clock", good.getFullPathName()}, "give one"},
        {"played count without a clock", {"--played", "played", good.getFullPathName()}, "--played needs --clock"},
        {"part of a session on a bridge of its own", {"--part", "duvas", good.getFullPathName()}, "--shared-bridge"},
        {"output out of a private bridge's sight",
         {"-o", "/dev/shm/zqk-out", good.getFullPathName()},
         "lies in /dev/shm"},
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto args = c.args;
        args.insert (0, out.getFullPathName());
        args.insert (0, "-o");
        const auto r = run (args);
        EXPECT_NE (r.exitCode, 0);
        EXPECT_TRUE (r.output.contains (c.message)) << r.output;
        EXPECT_TRUE (r.output.startsWith ("zqk-session: ")) << r.output;
        EXPECT_EQ (r.output.trim().indexOfChar ('\n'), -1) << r.output;
        EXPECT_FALSE (out.exists() && out.getNumberOfChildFiles (juce::File::findFiles) > 0);
    }
}

// The Sum in one host process, the Duvas in another, both paced by one clock that the test
// advances a block at a time once both have played the block before. Each block is then
// played by both hosts at once, as in real time, and they meet in the bridge exactly as
// there; a busy machine slows the clock down instead of leaving one host behind the other.
TEST (TwoProcesses, DuvasInOneHostFollowTheSumInAnother)
{
    TempFolder temp;
    const double rate = 48000.0, seconds = 3.0;
    auto loud = silence (rate, seconds);
    addTone (loud, rate, 110.0, 0.3f, 0.1, seconds);
    addTone (loud, rate, 170.0, 0.6f, 1.2, 1.8);
    const auto loudFile = writeWav (temp.folder, "loud.wav", loud, rate);
    const auto quietFile = writeWav (temp.folder, "quiet.wav", tone (rate, seconds, 330.0, 0.05f), rate);
    const auto out = temp.folder.getChildFile ("out");

    const auto clock = temp.folder.getChildFile ("clock");
    const auto sumPlayed = temp.folder.getChildFile ("sum-played");
    const auto duvasPlayed = temp.folder.getChildFile ("duvas-played");
    ASSERT_TRUE (clock.replaceWithText ("0"));
    // Two hosts of one session meet only on a bridge they share on purpose.
    const juce::StringArray common{"--shared-bridge",
                                   "--clock",
                                   clock.getFullPathName(),
                                   "--block",
                                   "256",
                                   "-q",
                                   loudFile.getFullPathName(),
                                   quietFile.getFullPathName()};

    PacedHost sumHost (sumPlayed), duvaHost (duvasPlayed);
    auto sumArgs = command ({"--part", "sum", "--sum-param", "unison=100", "--played", sumPlayed.getFullPathName()});
    sumArgs.addArray (common);
    auto duvaArgs =
        command ({"--part", "duvas", "-o", out.getFullPathName(), "--played", duvasPlayed.getFullPathName()});
    duvaArgs.addArray (common);
    ASSERT_TRUE (sumHost.start (sumArgs));
    ASSERT_TRUE (duvaHost.start (duvaArgs));

    // A host that stops playing fails the test after a generous bound, with the block it
    // stopped at.
    juce::int64 blocks = 0;
    while (sumHost.running() || duvaHost.running())
    {
        ASSERT_TRUE (clock.replaceWithText (juce::String (++blocks)));
        const auto since = std::chrono::steady_clock::now();
        while (!(sumHost.hasPlayed (blocks) && duvaHost.hasPlayed (blocks)))
        {
            ASSERT_LT (std::chrono::steady_clock::now() - since, std::chrono::seconds (60))
                << "block " << blocks << ": the Sum's host played " << sumPlayed.loadFileAsString()
                << ", the Duvas' host " << duvasPlayed.loadFileAsString();
            std::this_thread::sleep_for (std::chrono::microseconds (100));
        }
    }
    ASSERT_EQ (duvaHost.exitCode, 0u) << duvaHost.output;
    ASSERT_EQ (sumHost.exitCode, 0u) << sumHost.output;

    const auto loudGr = session::measureGainReduction (loud, readWav (out.getChildFile ("01-loud.wav")));
    const auto quietGr =
        session::measureGainReduction (readWav (quietFile), readWav (out.getChildFile ("02-quiet.wav")));

    // The quiet track is far below the threshold: its reduction can only be the Sum's, shared with the loud track.
    const int burst = (int)(1.3 * rate), burstEnd = (int)(1.8 * rate);
    EXPECT_GT (largest (quietGr, burst, burstEnd), 6.0f);

    // For every block both Duvas read the Sum's curve from the bridge, published two blocks
    // before they need it. The Sum's host plays the same block meanwhile and may update its
    // record between the two Duvas' reads of it, so a few samples can differ; the decision
    // itself must be the shared one almost everywhere.
    int compared = 0, agreeing = 0;
    for (size_t i = (size_t)(0.2 * rate); i < std::min (loudGr.size(), quietGr.size()); ++i)
    {
        if (std::isnan (loudGr[i]) || std::isnan (quietGr[i]))
            continue;
        ++compared;
        agreeing += std::abs (loudGr[i] - quietGr[i]) <= 0.01f;
    }

    std::printf ("%d of %d samples agree, after %lld blocks of the shared clock\n", agreeing, compared,
                 (long long)blocks);
    EXPECT_GT (compared, (int)(2.0 * rate));
    EXPECT_GE (agreeing, (int)(0.98 * compared)) << agreeing << " of " << compared << " samples agree";
}

namespace
{
    struct TrackLevels
    {
        float outputRmsDb = 0.0f, meanGrDb = 0.0f;
    };

    // Renders the six tracks with the session host on the bridge the killed host used, and measures
    // every written track.
    std::vector<TrackLevels> renderSixTracks (const std::vector<juce::File>& inputs, const juce::File& out)
    {
        juce::StringArray args{"--shared-bridge", "-q", "--no-plot", "--sum-param", "unison=100"};
        args.addArray ({"-o", out.getFullPathName()});
        for (auto& f : inputs)
            args.add (f.getFullPathName());
        const auto r = run (args);
        EXPECT_EQ (r.exitCode, 0) << r.output;

        std::vector<TrackLevels> levels;
        for (size_t t = 0; t < inputs.size(); ++t)
        {
            const auto name =
                juce::String (t + 1).paddedLeft ('0', 2) + "-" + inputs[t].getFileNameWithoutExtension() + ".wav";
            const auto report = session::measureTrack (name, readWav (inputs[t]), readWav (out.getChildFile (name)), 0);
            levels.push_back ({report.outputRmsDb, report.meanGrDb});
        }
        return levels;
    }

    int claimedSlots()
    {
        int n = 0;
        for (uint32_t i = 0; i < (uint32_t)bridge::kNumSlots; ++i)
            n += bridge::slotAt (i)->ownerToken.load() != 0 ? 1 : 0;
        return n;
    }

    // Every claimed slot's writer has published this far.
    bool everyClaimedSlotPlaying()
    {
        for (uint32_t i = 0; i < (uint32_t)bridge::kGlobalSlot; ++i)
            if (bridge::slotAt (i)->ownerToken.load() != 0 && bridge::slotAt (i)->writeHead.load() < 48000)
                return false;
        return true;
    }
} // namespace

// A host with a Sum and 12 or 13 Duvas is killed with SIGKILL in the middle of playback; a
// 6-track session started afterwards must render exactly as on a clean machine.
TEST (Crash, ASessionAfterAHostWasKilledMidPlaybackRendersAsOnACleanMachine)
{
    TempFolder temp;
    const double rate = 48000.0;
    std::vector<juce::File> six;
    for (int t = 0; t < 6; ++t)
    {
        auto audio = silence (rate, 2.0);
        addTone (audio, rate, 90.0 + 40.0 * t, t < 2 ? 0.15f : 0.08f, 0.1, 2.0);
        addTone (audio, rate, 700.0 + 150.0 * t, 0.05f, 0.6 + 0.1 * t, 1.4);
        six.push_back (writeWav (temp.folder, "track" + juce::String (t + 1) + ".wav", audio, rate));
    }
    const auto longTrack = writeWav (temp.folder, "long.wav", tone (rate, 20.0, 150.0, 0.3f), rate);

    ASSERT_TRUE (bridge::isMapped());
    const auto clean = renderSixTracks (six, temp.folder.getChildFile ("clean"));
    ASSERT_EQ (claimedSlots(), 0);

    const std::string objectPath = std::string ("/dev/shm") + bridge::kObjectName;
    for (int duvas : {12, 13})
    {
        SCOPED_TRACE (std::to_string (duvas) + " Duvas and a Sum killed");
        const auto never = temp.folder.getChildFile ("never").getFullPathName().toStdString();
        std::vector<std::string> args{"--shared-bridge", "--realtime", "-q", "--no-plot", "-o", never};
        for (int t = 0; t < duvas; ++t)
            args.push_back (longTrack.getFullPathName().toStdString());
        loader(); // the host inherits the test's temporary HOME
        test::PeerProcess host (ZQK_SESSION_EXE, args);
        ASSERT_TRUE (host.started());

        // Killed in the middle of playback: every instance has its slot and has published a second.
        const auto start = std::chrono::steady_clock::now();
        while (!(claimedSlots() == duvas + 2 && everyClaimedSlotPlaying()) &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds (60))
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        ASSERT_EQ (claimedSlots(), duvas + 2);
        std::vector<int> slots;
        for (int i = 0; i < bridge::kNumSlots; ++i)
            if (bridge::slotAt ((uint32_t)i)->ownerToken.load() != 0)
                slots.push_back (i);
        host.kill (SIGKILL);
        ASSERT_TRUE (test::PeerProcess::waitForLocksToDrop (objectPath, slots));
        EXPECT_EQ (claimedSlots(), duvas + 2) << "nothing frees them before a new instance comes";

        const auto after = renderSixTracks (six, temp.folder.getChildFile ("after" + juce::String (duvas)));
        ASSERT_EQ (after.size(), clean.size());
        for (size_t t = 0; t < clean.size(); ++t)
        {
            std::printf (
                "track %d: clean %.2f dBFS %.2f dB GR | after %d Duvas and a Sum killed %.2f dBFS %.2f dB GR\n",
                (int)t + 1, clean[t].outputRmsDb, clean[t].meanGrDb, duvas, after[t].outputRmsDb, after[t].meanGrDb);
            EXPECT_NEAR (after[t].outputRmsDb, clean[t].outputRmsDb, 0.01f) << "track " << t + 1;
            EXPECT_NEAR (after[t].meanGrDb, clean[t].meanGrDb, 0.01f) << "track " << t + 1;
        }
        EXPECT_GT (clean[0].meanGrDb, 1.0f);
        // The new session released its own slots; the dead ones were freed on the way.
        EXPECT_EQ (claimedSlots(), 0);
    }
}
} // namespace zqk::e2e

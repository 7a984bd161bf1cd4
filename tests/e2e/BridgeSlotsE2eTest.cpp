// Sessions larger than the bridge, and a machine where another user's plug-ins opened the bridge
// first: every track stays aligned at the latency its Duva reports, a Duva without a slot joins
// the bus once one is freed, and each user ends with a bridge of their own.
#include "E2eSupport.h"

#include "bridge/Bridge.h"
#include "bridge/Records.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zqk::e2e
{
namespace
{
    using session::Session;
    using session::SessionSettings;

    constexpr int clickPositions[] = {24000, 57600};

    juce::AudioBuffer<float> clicks (double rate, double seconds)
    {
        auto b = silence (rate, seconds);
        for (const int p : clickPositions)
            for (int ch = 0; ch < 2; ++ch)
                b.setSample (ch, p, 0.9f);
        return b;
    }

    // Where the loudest sample of each click's neighbourhood (a block either side of where
    // it was placed, and more) landed in a track's aligned output.
    std::vector<int> clickPositionsIn (const juce::AudioBuffer<float>& aligned)
    {
        std::vector<int> found;
        for (const int p : clickPositions)
        {
            int best = -1;
            float loudest = 0.0f;
            for (int i = std::max (0, p - 8192); i < std::min (aligned.getNumSamples(), p + 8192); ++i)
                if (std::abs (aligned.getSample (0, i)) > loudest)
                {
                    loudest = std::abs (aligned.getSample (0, i));
                    best = i;
                }
            found.push_back (best);
        }
        return found;
    }

    int mismatches (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int from, int to)
    {
        int count = 0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = from; i < to; ++i)
                count += a.getSample (ch, i) != b.getSample (ch, i);
        return count;
    }

    // Runs the bridge peer (tests/bridge) as another user; returns its exit code and what it printed.
    int runPeerAs (uid_t uid, juce::String* printed = nullptr)
    {
        juce::ChildProcess peer;
        if (!peer.start (juce::StringArray{BRIDGE_PEER_PATH, "as-user", juce::String ((int)uid)}))
            return -1;
        const auto output = peer.readAllProcessOutput();
        if (printed != nullptr)
            *printed = output.trim();
        return peer.waitForProcessToFinish (20000) ? (int)peer.getExitCode() : -1;
    }

    bool ownedBy (const juce::String& objectName, uid_t uid)
    {
        struct stat info
        {
        };
        return ::stat (("/dev/shm" + objectName).toRawUTF8(), &info) == 0 && info.st_uid == uid &&
               (info.st_mode & 0777) == 0600 && (size_t)info.st_size == bridge::kObjectSize;
    }

    juce::String ownObjectName (uid_t uid)
    {
        char name[bridge::kUserObjectNameSize];
        bridge::userObjectName ((uint32_t)uid, name, sizeof (name));
        return name;
    }

    constexpr uid_t otherUser = 65534;
} // namespace

// 16 tracks with a Duva each and one Sum: 17 plug-ins for 15 general slots. Whichever get no slot
// still delay their track by the latency they report, so a click comes out where it was placed.
TEST (BeyondTheSlots, EveryTrackOfASixteenTrackSessionStaysAligned)
{
    struct Case
    {
        const char* what;
        bool sumFirst; // the Sum loaded before the tracks' Duvas, so it has a slot and 15th and 16th have none
    };

    for (const auto c : {Case{"Sum loaded last", false}, Case{"Sum loaded first", true}})
    {
        SCOPED_TRACE (c.what);
        SessionSettings settings;
        Session session (settings);
        const double seconds = 1.5;

        std::unique_ptr<juce::AudioPluginInstance> sum;
        if (c.sumFirst)
            sum = loadSum (settings);

        for (int t = 0; t < 16; ++t)
        {
            auto input = t == 15 ? clicks (settings.sampleRate, seconds) : silence (settings.sampleRate, seconds);
            if (t < 15)
                addTone (input, settings.sampleRate, 100.0 + 20.0 * t, 0.05f, 0.1, seconds);
            session.addTrack ("track " + juce::String (t + 1), input);
            session.addPlugin (t, loadDuva (settings));
        }

        if (!c.sumFirst)
            sum = loadSum (settings);
        session.addSumTrack (std::move (sum));
        session.start();
        session.render();

        // The click track and every other track: the aligned output is the input, sample for sample
        // (every level here is far below the Sum's threshold).
        const auto last = session.getAlignedOutput (15);
        const auto found = clickPositionsIn (last);
        EXPECT_EQ (found, std::vector<int> (std::begin (clickPositions), std::end (clickPositions)));
        for (int t = 0; t < 16; ++t)
        {
            EXPECT_EQ (session.getTrackLatency (t), 4 * settings.blockSize) << "track " << t + 1;
            EXPECT_EQ (mismatches (session.getAlignedOutput (t), session.getInput (t), 0,
                                   session.getInput (t).getNumSamples()),
                       0)
                << "track " << t + 1;
        }
    }
}

// Every general slot is held when a Duva is loaded; another instance goes away while the session
// plays, and within about a second the Duva holds the freed slot and follows its bus's Sum.
TEST (BeyondTheSlots, ADuvaWithoutASlotJoinsTheBusWhenASlotIsFreed)
{
    SessionSettings settings;
    Session session (settings);
    const double seconds = 2.0;
    constexpr double leadIn = 0.1;

    // Sum A on bus 0 (slots 0 and 15), its loud track (slot 1), twelve silent tracks on bus 1
    // (slots 2 to 13), Sum B on bus 2 (slot 14), then the quiet track on bus 0: no slot left.
    auto sumA = loadSum (settings);
    set (*sumA, "bus", "0");
    set (*sumA, "unison", "100");
    session.addSumTrack (std::move (sumA));

    auto loud = silence (settings.sampleRate, seconds);
    addTone (loud, settings.sampleRate, 110.0, 0.6f, leadIn, seconds);
    session.addTrack ("loud", loud);
    session.addPlugin (0, loadDuva (settings));

    for (int t = 1; t <= 12; ++t)
    {
        session.addTrack ("filler", silence (settings.sampleRate, seconds));
        auto duva = loadDuva (settings);
        set (*duva, "bus", "1");
        session.addPlugin (t, std::move (duva));
    }

    auto sumB = loadSum (settings);
    set (*sumB, "bus", "2");
    session.addSumTrack (std::move (sumB));

    auto quiet = silence (settings.sampleRate, seconds);
    addTone (quiet, settings.sampleRate, 330.0, 0.05f, leadIn, seconds);
    const int quietTrack = session.addTrack ("quiet", quiet);
    session.addPlugin (quietTrack, loadDuva (settings));

    // Every general slot is held, slot 14 by Sum B.
    for (uint32_t slot = 0; slot < (uint32_t)bridge::kNumGeneralSlots; ++slot)
        ASSERT_TRUE (bridge::readMeta (slot, nullptr, nullptr, 0)) << slot;
    session.start();
    while (session.getPosition() < 24064)
        session.processBlock();

    // Sum B goes; the quiet track's Duva claims slot 14 from its own message thread.
    session.removeSumTrack (1);
    const auto giveUpAt = juce::Time::getMillisecondCounter() + 5000;
    while (!bridge::readMeta (14, nullptr, nullptr, 0) && juce::Time::getMillisecondCounter() < giveUpAt)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    EXPECT_TRUE (bridge::readMeta (14, nullptr, nullptr, 0)) << "no plug-in claimed the freed slot";

    // The claim runs on the plug-in's own message thread, and its audio thread takes the slot at
    // its first block after the claim has finished (the slot's rings silenced): it has joined at
    // the block that first moves the slot's head. Each block waits a little for that thread.
    int joinedAt = -1;
    for (int64_t head = 0; head <= 0 && session.getPosition() < 48000;)
    {
        joinedAt = (int)session.getPosition();
        session.processBlock();
        bridge::readHead (14, &head);
        if (head <= 0)
            juce::Thread::sleep (5);
    }
    int64_t headAfterJoin = 0;
    ASSERT_TRUE (bridge::readHead (14, &headAfterJoin) && headAfterJoin > 0) << "the Duva never published on its slot";
    session.render();

    // Until it joined: its delayed input, aligned with every other track. The Sum's settings
    // travel with the Duva's delayed audio, so in aligned time the join shows at the position
    // of its first block with a slot, and is complete one 10 ms connection ramp later.
    const auto quietOut = session.getAlignedOutput (quietTrack);
    EXPECT_EQ (mismatches (quietOut, quiet, 0, joinedAt), 0);
    const int following = joinedAt + (int)(0.01 * settings.sampleRate);

    // Then the shared decision: the quiet track is far below the threshold, so what it shows
    // comes from the loud one, sample for sample as the loud track shows it.
    const auto quietGr = session::measureGainReduction (quiet, quietOut);
    const auto loudGr = session::measureGainReduction (loud, session.getAlignedOutput (0));
    EXPECT_LE (largest (quietGr, 0, joinedAt), 1.0e-4f);
    EXPECT_GT (largest (quietGr, following), 6.0f);
    int compared = 0;
    EXPECT_LE (largestDifference (quietGr, loudGr, following, &compared), 0.01f);
    EXPECT_GT (compared, (int)settings.sampleRate);
}

// Another user's plug-ins created the shared bridge object first. This user's session gets an
// object of its own: the click comes out aligned, the bus compresses as one, and the other
// user's bridge goes on working, untouched.
TEST (SecondUser, ASessionOfASecondUserWorksOnItsOwnBridge)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run plug-ins of another user";

    juce::String printed;
    ASSERT_EQ (runPeerAs (otherUser, &printed), 0);
    EXPECT_EQ (printed, "0");
    ASSERT_TRUE (ownedBy (bridge::kObjectName, otherUser));

    SessionSettings settings;
    const double seconds = 1.5;
    auto loud = clicks (settings.sampleRate, seconds);
    addTone (loud, settings.sampleRate, 110.0, 0.5f, 0.1, seconds);
    auto quiet = silence (settings.sampleRate, seconds);
    addTone (quiet, settings.sampleRate, 330.0, 0.05f, 0.1, seconds);

    Session session (settings);
    session.addTrack ("clicks", loud);
    session.addPlugin (0, loadDuva (settings));
    session.addTrack ("quiet", quiet);
    session.addPlugin (1, loadDuva (settings));
    auto sum = loadSum (settings);
    set (*sum, "unison", "100");
    session.addSumTrack (std::move (sum));
    session.start();
    session.render();

    const auto found = clickPositionsIn (session.getAlignedOutput (0));
    EXPECT_EQ (found, std::vector<int> (std::begin (clickPositions), std::end (clickPositions)));
    EXPECT_GT (largest (session::measureGainReduction (quiet, session.getAlignedOutput (1)), 4800), 3.0f);

    // Two working bridges, one per user: this user's own object holds the session's records ...
    ASSERT_TRUE (ownedBy (ownObjectName (::geteuid()), ::geteuid()));
    ASSERT_TRUE (bridge::isMapped());
    int sums = 0, duvas = 0;
    for (uint32_t slot = 0; slot < (uint32_t)bridge::kNumSlots; ++slot)
    {
        const auto role = records::decodeRole (bridge::slotAt (slot)->meta[records::index::role]);
        sums += role == records::Role::sum;
        duvas += role == records::Role::duva;
    }
    EXPECT_EQ (sums, 1);
    EXPECT_EQ (duvas, 2);

    // ... and the other user's plug-ins still meet on theirs, which nobody else wrote into.
    ASSERT_EQ (runPeerAs (otherUser, &printed), 0);
    EXPECT_EQ (printed, "1");
    EXPECT_FALSE (juce::File ("/dev/shm" + ownObjectName (otherUser)).exists());
}
} // namespace zqk::e2e

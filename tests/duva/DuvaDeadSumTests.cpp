// Sums of hosts that crashed: their slots come back, a new Sum does not move off their bus, a
// live Sum stops seeing them as a second Sum, and Duvas follow the live Sum. The crashed host
// is a real process (the bridge peer) killed with SIGKILL.
#include "DuvaHarness.h"
#include "PeerProcess.h"

#include <juce_events/juce_events.h>

#include <sstream>

namespace zqk::test
{
namespace
{
    constexpr double fs = 48000.0;
    constexpr int block = 256;

    Signal constant (float value)
    {
        return [value] (int, int64_t) { return value; };
    }

    std::string objectPath()
    {
        return std::string ("/dev/shm") + bridge::kObjectName;
    }

    struct Host
    {
        std::unique_ptr<PeerProcess> process;
        std::vector<int> slots;
    };

    // A host with `count` Sums on `bus`, plus the global slot when asked, playing.
    Host startHostWithSums (int count, int bus, bool global)
    {
        Host host;
        host.process = std::make_unique<PeerProcess> (
            BRIDGE_PEER_PATH, std::vector<std::string>{"own", std::to_string (count), global ? "1" : "0", "playing",
                                                       "sum", std::to_string (bus)});
        EXPECT_TRUE (host.process->started());
        // "ready slot:token ..."
        std::istringstream ready (host.process->readLine());
        std::string word;
        ready >> word;
        EXPECT_EQ (word, "ready");
        while (ready >> word)
            host.slots.push_back (std::stoi (word));
        EXPECT_EQ ((int)host.slots.size(), count + (global ? 1 : 0));
        return host;
    }

    void crash (Host& host)
    {
        host.process->kill (SIGKILL);
        EXPECT_TRUE (PeerProcess::waitForLocksToDrop (objectPath(), host.slots));
    }

    int busOf (ZQKSumProcessor& sum)
    {
        return (int)sum.apvts.getRawParameterValue ("bus")->load();
    }

    void configure (ZQKSumProcessor& sum)
    {
        setParameter (sum, "unison", 100.0f);
        setParameter (sum, "threshold", -30.0f);
    }
} // namespace

TEST (DeadSums, ANewSessionAfterACrashGetsTheSlotsAndTheBusAndFollowsItsOwnSum)
{
    // A host may create the Sum's track or the Duva's first; each must clear up for itself.
    for (const bool sumFirst : {false, true})
    {
        SCOPED_TRACE (sumFirst ? "Sum created first" : "Duva created first");
        for (uint32_t i = 0; i < (uint32_t)bridge::kNumSlots; ++i)
            bridge::releaseSlot (i);

        // Three Sums on bus 0 and the global slot, all left behind by a crash.
        auto host = startHostWithSums (3, 0, true);
        crash (host);

        Session session (fs, block);
        if (sumFirst)
            session.addSum();
        auto& track = session.addDuva (constant (0.5f));
        if (!sumFirst)
            session.addSum();
        auto& theSum = *session.sum;
        configure (theSum);
        EXPECT_EQ (track.duva->getOwnSlot(), sumFirst ? 1 : 0);
        EXPECT_EQ (theSum.getOwnSlot(), sumFirst ? 0 : 1);
        EXPECT_TRUE (theSum.isHoldingGlobalSlot());
        EXPECT_EQ (busOf (theSum), 0) << "moved off the bus of a Sum that is gone";

        session.prepare();
        session.runSeconds (1.0);
        EXPECT_FALSE (theSum.anotherSumOnMyBus.load());
        EXPECT_TRUE (theSum.inControl.load());
        EXPECT_TRUE (track.duva->haveSumGr.load());
        EXPECT_GT (track.duva->appliedGrLeftDb.load(), 6.0f);
    }
}

TEST (DeadSums, ASumWhoseHostCrashesWhileTheSessionRunsStopsCountingWithinSeconds)
{
    Session session (fs, block);
    auto& track = session.addDuva (constant (0.5f));
    auto& sum = session.addSum();
    configure (sum);
    session.prepare();
    session.runSeconds (0.5);
    ASSERT_FALSE (sum.anotherSumOnMyBus.load());

    // Another host opens two Sums on the same bus (in higher slots) and crashes.
    auto host = startHostWithSums (2, 0, false);
    session.runSeconds (0.2);
    EXPECT_TRUE (sum.anotherSumOnMyBus.load());
    crash (host);

    // Nothing here calls the bridge but the processors' own message-thread timers.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (2500);
    for (int slot : host.slots)
        EXPECT_EQ (bridge::slotAt ((uint32_t)slot)->ownerToken.load(), 0u) << "slot " << slot;

    session.runSeconds (1.0);
    EXPECT_FALSE (sum.anotherSumOnMyBus.load());
    EXPECT_TRUE (sum.inControl.load());
    EXPECT_TRUE (track.duva->haveSumGr.load());
    EXPECT_GT (track.duva->appliedGrLeftDb.load(), 6.0f);
}
} // namespace zqk::test

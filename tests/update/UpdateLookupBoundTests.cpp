// Sums created and destroyed one after another while the name server is slow or
// silent (a scanner validating plug-ins, a session rebuilt on a dead network): the
// process keeps one lookup of the update host out at most, and the checks started
// meanwhile wait on it instead of asking again. Everything here runs in a network
// namespace of its own.
#include "LocalHttpServer.h"
#include "PrivateNetwork.h"
#include "ProcessResources.h"
#include "SilentNameServers.h"
#include "TemporaryHome.h"

#include "engine/sum/ZQKSumProcessor.h"
#include "ui/kit/prefs/ZQKUpdateWorker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

using namespace zqk::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace
{
// What a Sum's destructor may take, whatever the network does.
constexpr Clock::duration stopBound = 3500ms;

class UpdateLookupBound : public ::testing::Test
{
protected:
    void SetUp() override
    {
        home.write ({{"checkForUpdates", "1"}}); // ticked, and no check stored: one is due
        const auto problem = enterPrivateNetwork();
        ASSERT_TRUE (problem.isEmpty()) << problem;
    }

    void TearDown() override
    {
        setVersionFileUrl ({});
        // The name servers have refused what they kept as they went: the lookup ends now.
        for (int waited = 0; waited < 10000 && isUpdateLookupOut(); waited += 5)
            std::this_thread::sleep_for (5ms);
    }

    // A Sum's life in a validator's load loop: created, prepared, played a few blocks,
    // destroyed. Gives how long the destruction took. With name servers given, the Sum lives
    // until they saw its check's first query, however slowly the machine runs the worker.
    static Clock::duration liveOneSum (const SilentNameServers* untilQueried = nullptr)
    {
        auto sum = std::make_unique<ZQKSumProcessor>();
        sum->prepareToPlay (48000.0, 512);
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        for (int i = 0; i < 4; ++i)
        {
            buffer.clear();
            sum->processBlock (buffer, midi);
            std::this_thread::sleep_for (5ms); // time for the worker to reach its lookup
        }
        if (untilQueried != nullptr)
            untilQueried->waitForQueries (1, 30000);
        const auto start = Clock::now();
        sum.reset();
        return Clock::now() - start;
    }

    TemporaryHome home;
};
} // namespace

TEST_F (UpdateLookupBound, SumsComingAndGoingBesideASilentNameServerHoldOneLookup)
{
    // A lookup waits 30 s on the one server: longer than all the cycles take.
    SilentNameServers nameServers (1, "timeout:30 attempts:1");
    if (nameServers.lacksPrivilege())
        GTEST_SKIP() << nameServers.setUpProblem();
    ASSERT_TRUE (nameServers.setUpProblem().isEmpty()) << nameServers.setUpProblem();
    setVersionFileUrl ("http://updates.zqk.test/version.txt");

    constexpr int cycles = 200;
    // A worker on its way out when counted, and the lookup that follows one the resolver ended.
    constexpr int allowance = 4;

    ProcessResources resources;
    Clock::duration longestStop{};
    for (int cycle = 0; cycle < cycles; ++cycle)
    {
        longestStop = std::max (longestStop, liveOneSum (cycle == 0 ? &nameServers : nullptr));
        if (cycle == 0)
        {
            ASSERT_TRUE (nameServers.waitForQueries (1)) << "the check never looked the update host up";
            resources.startHere();
        }
        else
        {
            resources.look();
        }
    }

    std::cout << "after " << cycles << " Sums: at most " << resources.mostThreadsAbove() << " threads and "
              << resources.mostDescriptorsAbove() << " descriptors above the first; " << nameServers.queriesSeen()
              << " queries; longest destruction "
              << std::chrono::duration_cast<std::chrono::milliseconds> (longestStop).count() << " ms\n";
    EXPECT_LE (resources.mostThreadsAbove(), allowance);
    EXPECT_LE (resources.mostDescriptorsAbove(), allowance);
    EXPECT_LT (longestStop, stopBound);
}

TEST_F (UpdateLookupBound, ASumPreparedWhileALookupIsOutWaitsOnItAndChecksWhenItAnswers)
{
    // Keeps every query until told to answer (every name is 127.0.0.1).
    SilentNameServers nameServers (1, "timeout:30 attempts:1");
    if (nameServers.lacksPrivilege())
        GTEST_SKIP() << nameServers.setUpProblem();
    ASSERT_TRUE (nameServers.setUpProblem().isEmpty()) << nameServers.setUpProblem();
    LocalHttpServer server;
    ASSERT_TRUE (server.isListening());
    server.answer ("/version.txt", {200, "ZQK: 1.4.0\n"});
    setVersionFileUrl (server.url ("/version.txt").replace ("127.0.0.1", "updates.zqk.test"));

    auto first = std::make_unique<ZQKSumProcessor>();
    first->prepareToPlay (48000.0, 512);
    ASSERT_TRUE (nameServers.waitForQueries (1)) << "the check never looked the update host up";
    std::this_thread::sleep_for (100ms); // both of the lookup's queries are out
    first.reset();
    const auto queriesOfTheFirst = nameServers.queriesSeen();

    ZQKSumProcessor second;
    second.prepareToPlay (48000.0, 512);
    std::this_thread::sleep_for (300ms);
    EXPECT_EQ (nameServers.queriesSeen(), queriesOfTheFirst) << "the second check looked the host up again";

    nameServers.answerFromNowOn();
    for (int waited = 0; waited < 15000 && isUpdateCheckRunning(); waited += 5)
        std::this_thread::sleep_for (5ms);
    EXPECT_FALSE (isUpdateCheckRunning());
    EXPECT_EQ (server.requests().size(), 1);
    EXPECT_EQ (home.stored ("latestKnownVersion"), "1.4.0");
    EXPECT_EQ (home.stored ("lastVersionCheckDate"), juce::Time::getCurrentTime().formatted ("%Y-%m-%d"));
}

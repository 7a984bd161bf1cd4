// The built Sum, hosted as a VST3 host loads it, created, prepared, played and
// destroyed again and again (a plug-in scanner, a validator's load loop) while the
// name server never answers: the process holds one lookup of the update host, not
// one per Sum. Everything here runs in a network namespace of its own, so the
// shipped address the bundle carries is only ever asked of the test's name server.
#include "HostedBundle.h"
#include "PrivateNetwork.h"
#include "ProcessResources.h"
#include "SilentNameServers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#ifndef ZQK_SUM_BUNDLE
#error "ZQK_SUM_BUNDLE must name the built plug-in bundle"
#endif

using namespace zqk::test;
using Clock = std::chrono::steady_clock;

namespace
{
class HostedSumsComingAndGoing : public HostedBundle
{
protected:
    void SetUp() override
    {
        home.write ({{"checkForUpdates", "1"}}); // ticked, and no check stored: one is due
        const auto problem = enterPrivateNetwork();
        ASSERT_TRUE (problem.isEmpty()) << problem;
    }
};
} // namespace

TEST_F (HostedSumsComingAndGoing, TwoHundredSumsBesideASilentNameServerHoldOneLookup)
{
    // A lookup waits 30 s on the one server: longer than all the cycles take.
    SilentNameServers nameServers (1, "timeout:30 attempts:1");
    if (nameServers.lacksPrivilege())
        GTEST_SKIP() << nameServers.setUpProblem();
    ASSERT_TRUE (nameServers.setUpProblem().isEmpty()) << nameServers.setUpProblem();
    loadDescription (ZQK_SUM_BUNDLE);

    constexpr int cycles = 200;
    // A worker on its way out when counted, and the lookup that follows one the resolver ended.
    constexpr int allowance = 4;

    ProcessResources resources;
    Clock::duration longestStop{};
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    for (int cycle = 0; cycle < cycles; ++cycle)
    {
        auto sum = createInstance();
        ASSERT_NE (sum, nullptr);
        sum->prepareToPlay (rate, block);
        for (int i = 0; i < 4; ++i)
        {
            buffer.clear();
            sum->processBlock (buffer, midi);
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5); // and the worker reaches its lookup
        }
        // The first Sum lives until its check asked, however slowly the machine runs the worker.
        for (int waited = 0; cycle == 0 && waited < 30000 && nameServers.queriesSeen() == 0; waited += 5)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        const auto start = Clock::now();
        sum.reset();
        longestStop = std::max (longestStop, Clock::now() - start);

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

    std::cout << "after " << cycles << " hosted Sums: at most " << resources.mostThreadsAbove() << " threads and "
              << resources.mostDescriptorsAbove() << " descriptors above the first; " << nameServers.queriesSeen()
              << " queries; longest destruction "
              << std::chrono::duration_cast<std::chrono::milliseconds> (longestStop).count() << " ms\n";
    EXPECT_LE (resources.mostThreadsAbove(), allowance);
    EXPECT_LE (resources.mostDescriptorsAbove(), allowance);
    EXPECT_LT (longestStop, std::chrono::milliseconds (3500));
}

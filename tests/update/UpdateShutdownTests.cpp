// However the network misbehaves, destroying a Sum returns within a bound and
// never holds up another Sum's start; left alone, the worker ends by itself
// within its own bound; a check cut short stores nothing and stays due.
#include "LocalHttpServer.h"
#include "SilentNameServers.h"
#include "TemporaryHome.h"

#include "engine/sum/ZQKSumProcessor.h"
#include "ui/kit/prefs/ZQKUpdateWorker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <thread>

using namespace zqk::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace
{
enum class Network
{
    silentResolver,       // one configured name server, silent
    threeSilentResolvers, // each is waited for in turn
    resolverFallsSilent,  // answers the worker's first lookup, then nothing (libcurl asks again)
    silentServer,         // accepts the request, never answers
    drippingBody          // 200 bytes a second, fast enough for the transfer never to count as stalled
};

enum class Then
{
    destroySum,                  // once the worker is stuck
    startSecondSumDuringTheStop, // another Sum's first prepareToPlay while the first Sum's destructor runs
    leaveWorkerAlone,            // until it ends by itself, then destroy the Sum
    closeThreeSums               // a session closing: three Sums destroyed one after another
};

struct Row
{
    const char* name;
    Network network;
    Then then;
    Clock::duration stopWithin;
    bool workerOutlivesStop; // it cannot be torn from libcurl's lookup in time, and ends by itself
};

void PrintTo (const Row& row, std::ostream* out)
{
    *out << row.name;
}

// What a Sum's destructor may take, whatever the network does.
constexpr Clock::duration stopBound = 3500ms;
// A request that only waits on its socket is dropped at once.
constexpr Clock::duration cancelBound = 2000ms;
constexpr Clock::duration workerLifeBound = 15s;
// A start only looks at the state and starts a thread, or not.
constexpr Clock::duration startBound = 500ms;
// A stop after one that gave up on the same check only looks at the state.
constexpr Clock::duration laterStopBound = 100ms;

const Row rows[] = {
    {"SilentResolver", Network::silentResolver, Then::destroySum, stopBound, false},
    {"SecondSumStartsDuringTheStop", Network::silentResolver, Then::startSecondSumDuringTheStop, stopBound, false},
    {"SecondSumStartsWhileAStopWaits", Network::resolverFallsSilent, Then::startSecondSumDuringTheStop, stopBound,
     true},
    {"ServerNeverAnswers", Network::silentServer, Then::destroySum, cancelBound, false},
    {"DrippingBody", Network::drippingBody, Then::destroySum, cancelBound, false},
    {"DrippingBodyLeftAlone", Network::drippingBody, Then::leaveWorkerAlone, stopBound, false},
    {"ThreeSilentResolversLeftAlone", Network::threeSilentResolvers, Then::leaveWorkerAlone, stopBound, false},
    {"ThreeSumsCloseWhileTheResolverFallsSilent", Network::resolverFallsSilent, Then::closeThreeSums, stopBound, true},
};

long long ms (Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (d).count();
}

bool waitUntil (const std::function<bool()>& condition, Clock::duration timeout)
{
    const auto until = Clock::now() + timeout;
    while (!condition() && Clock::now() < until)
        std::this_thread::sleep_for (5ms);
    return condition();
}

class UpdateShutdown : public ::testing::TestWithParam<Row>
{
protected:
    void TearDown() override
    {
        setVersionFileUrl ({});
        // A lookup the worker left to the silent name servers ends as they go (they refuse
        // what they kept), before the next test's check could find it still out.
        waitUntil ([] { return !isUpdateLookupOut(); }, 10s);
    }
};
} // namespace

TEST_P (UpdateShutdown, StopIsBoundedAndNothingIsStored)
{
    const auto& row = GetParam();
    TemporaryHome home; // a fresh home: the check is due
    LocalHttpServer server;
    ASSERT_TRUE (server.isListening());

    auto url = server.url ("/version.txt");
    std::optional<SilentNameServers> nameServers;
    switch (row.network)
    {
    case Network::silentResolver:
    case Network::threeSilentResolvers:
    case Network::resolverFallsSilent:
        if (row.network == Network::resolverFallsSilent)
        {
            // The lookup libcurl then starts (and, dropped, waits for) takes 5 s: longer than a stop may.
            nameServers.emplace (1, "timeout:5 attempts:1", 2);
            server.answer ("/version.txt", {200, {}, {}, true});
        }
        else
        {
            nameServers.emplace (row.network == Network::threeSilentResolvers ? 3 : 1);
        }
        if (nameServers->lacksPrivilege())
            GTEST_SKIP() << nameServers->setUpProblem();
        ASSERT_TRUE (nameServers->setUpProblem().isEmpty()) << nameServers->setUpProblem();
        // A name only the silent name servers could tell; the server behind it is never reached.
        url = url.replace ("127.0.0.1", "updates.zqk.test");
        break;
    case Network::silentServer:
        server.answer ("/version.txt", {200, {}, {}, true});
        break;
    case Network::drippingBody:
        server.answer ("/version.txt", {200, "ZQK: 9.0\n" + juce::String::repeatedString ("#", 60000), {}, false, 200});
        break;
    }
    setVersionFileUrl (url);

    auto first = std::make_unique<ZQKSumProcessor>();
    auto second = std::make_unique<ZQKSumProcessor>();
    auto third = std::make_unique<ZQKSumProcessor>();
    const auto workerStarted = Clock::now();
    first->prepareToPlay (48000.0, 512);
    if (row.then == Then::closeThreeSums)
    {
        second->prepareToPlay (48000.0, 512);
        third->prepareToPlay (48000.0, 512);
    }

    switch (row.network)
    {
    case Network::silentResolver:
    case Network::threeSilentResolvers:
        ASSERT_TRUE (nameServers->waitForQueries (1)) << "the worker never asked for the update host";
        break;
    case Network::resolverFallsSilent:
        // Two answered (addresses of both families), then libcurl's own.
        ASSERT_TRUE (nameServers->waitForQueries (3)) << "libcurl never asked for the update host";
        break;
    case Network::silentServer:
        ASSERT_TRUE (server.waitForRequests (1));
        break;
    case Network::drippingBody:
        ASSERT_TRUE (waitUntil ([&] { return server.bytesDripped() > 0; }, 5s));
        break;
    }
    std::this_thread::sleep_for (100ms); // let the worker settle into its wait

    Clock::duration stopTook{};
    bool runningAfterStop = false;
    const auto destroyFirst = [&]
    {
        const auto start = Clock::now();
        first.reset();
        stopTook = Clock::now() - start;
        runningAfterStop = isUpdateCheckRunning();
    };

    switch (row.then)
    {
    case Then::destroySum:
        destroyFirst();
        break;
    case Then::startSecondSumDuringTheStop:
    {
        std::thread stopping (destroyFirst);
        std::this_thread::sleep_for (200ms); // the stop is under way
        const auto start = Clock::now();
        second->prepareToPlay (48000.0, 512);
        const auto startTook = Clock::now() - start;
        stopping.join();
        EXPECT_LT (startTook, startBound) << "the second start took " << ms (startTook) << " ms";
        break;
    }
    case Then::leaveWorkerAlone:
        EXPECT_TRUE (waitUntil ([] { return !isUpdateCheckRunning(); }, workerLifeBound + 5s));
        destroyFirst();
        break;
    case Then::closeThreeSums:
        destroyFirst();
        for (auto* later : {&second, &third})
        {
            const auto start = Clock::now();
            later->reset();
            const auto took = Clock::now() - start;
            EXPECT_LT (took, laterStopBound) << "a later Sum's destruction took " << ms (took) << " ms";
        }
        break;
    }

    EXPECT_LT (stopTook, row.stopWithin) << "the stop took " << ms (stopTook) << " ms";
    EXPECT_EQ (runningAfterStop, row.workerOutlivesStop);
    second.reset(); // its own worker, if the first stop had ended before it started, goes too

    // However it ends, the worker ends within its bound, and what it leaves is a check still due.
    EXPECT_TRUE (waitUntil ([] { return !isUpdateCheckRunning(); }, workerLifeBound + 5s));
    const auto life = Clock::now() - workerStarted;
    EXPECT_LT (life, workerLifeBound) << "the worker lived " << ms (life) << " ms";

    EXPECT_EQ (home.stored ("lastVersionCheckDate"), "<absent>");
    EXPECT_EQ (home.stored ("lastVersionCheckBuild"), "<absent>");
    EXPECT_EQ (home.stored ("latestKnownVersion"), "<absent>");

    if (row.then == Then::closeThreeSums)
    {
        // Giving up holds for that check only: a check started later is waited for.
        const auto startedBefore = updateWorkersStarted();
        ZQKSumProcessor next;
        next.prepareToPlay (48000.0, 512);
        ASSERT_EQ (updateWorkersStarted(), startedBefore + 1);
        std::this_thread::sleep_for (100ms);
        ASSERT_TRUE (isUpdateCheckRunning());
        stopUpdateCheck();
        EXPECT_FALSE (isUpdateCheckRunning()) << "the stop did not wait for the new check";
    }
}

INSTANTIATE_TEST_SUITE_P (Networks, UpdateShutdown, ::testing::ValuesIn (rows),
                          [] (const ::testing::TestParamInfo<Row>& info) { return std::string (info.param.name); });

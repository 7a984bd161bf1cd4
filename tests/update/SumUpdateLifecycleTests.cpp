// The Sum processor, in this process, starts and stops the update worker.
#include "HeldSettingsLock.h"
#include "LocalHttpServer.h"
#include "TemporaryHome.h"

#include "engine/sum/ZQKSumProcessor.h"
#include "ui/kit/prefs/ZQKUpdateCheck.h"
#include "ui/kit/prefs/ZQKUpdateWorker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace zqk::test;

namespace
{
class SumUpdateLifecycle : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (server.isListening());
        setVersionFileUrl (server.url ("/version.txt"));
    }

    void TearDown() override
    {
        stopUpdateCheck();
        setVersionFileUrl ({});
    }

    static void waitForWorkerEnd()
    {
        for (int waited = 0; waited < 10000 && isUpdateCheckRunning(); waited += 5)
            juce::Thread::sleep (5);
    }

    TemporaryHome home;
    LocalHttpServer server;
};
} // namespace

TEST_F (SumUpdateLifecycle, FirstPrepareStartsOneWorkerAndLaterOnesDoNot)
{
    server.answer ("/version.txt", {200, "ZQK: 1.4.0\n"});
    const auto startedBefore = updateWorkersStarted();
    {
        ZQKSumProcessor sum;
        EXPECT_EQ (updateWorkersStarted(), startedBefore); // construction alone starts nothing

        sum.prepareToPlay (48000.0, 512);
        EXPECT_EQ (updateWorkersStarted(), startedBefore + 1);
        waitForWorkerEnd();

        // A new day would make the check due again; a later prepare still starts nothing.
        home.write ({{"lastVersionCheckDate", "2000-01-01"}});
        sum.prepareToPlay (44100.0, 256);
        sum.prepareToPlay (48000.0, 1024);
        EXPECT_EQ (updateWorkersStarted(), startedBefore + 1);
    }
    EXPECT_EQ (server.requests().size(), 1);
    EXPECT_EQ (home.stored ("latestKnownVersion"), "1.4.0");
    EXPECT_TRUE (isUpdateAvailable());
}

TEST_F (SumUpdateLifecycle, DestructorCancelsAHangingFetchPromptlyAndASecondSumStartsNone)
{
    server.answer ("/version.txt", {200, {}, {}, true});
    const auto startedBefore = updateWorkersStarted();

    auto first = std::make_unique<ZQKSumProcessor>();
    auto second = std::make_unique<ZQKSumProcessor>();
    first->prepareToPlay (48000.0, 512);
    ASSERT_TRUE (server.waitForRequests (1));
    second->prepareToPlay (48000.0, 512); // the worker of the first is still waiting
    EXPECT_EQ (updateWorkersStarted(), startedBefore + 1);
    EXPECT_TRUE (isUpdateCheckRunning());

    const auto start = std::chrono::steady_clock::now();
    first.reset();
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_LT (took, std::chrono::milliseconds (2000));
    EXPECT_FALSE (isUpdateCheckRunning());
    second.reset(); // nothing left to stop
    EXPECT_EQ (server.requests().size(), 1);
    EXPECT_EQ (home.stored ("lastVersionCheckDate"), "<absent>");
    EXPECT_EQ (home.stored ("latestKnownVersion"), "<absent>");
}

TEST_F (SumUpdateLifecycle, TwoSumsPreparedAtOnceGiveOneWorker)
{
    // The answer waits until both prepares have returned: on a busy machine a worker could
    // otherwise end before the second Sum's prepare starts, which then rightly starts another.
    std::atomic<bool> answerNow{false};
    LocalHttpServer::Answer versionFile{200, "ZQK: 1.3.1\n"};
    versionFile.gate = &answerNow;
    server.answer ("/version.txt", versionFile);
    const auto startedBefore = updateWorkersStarted();

    for (int round = 0; round < 5; ++round)
    {
        TemporaryHome fresh; // each round's check is due
        answerNow = false;
        ZQKSumProcessor a, b;
        std::atomic<bool> go{false};
        std::thread ta (
            [&]
            {
                while (!go)
                {
                }
                a.prepareToPlay (48000.0, 512);
            });
        std::thread tb (
            [&]
            {
                while (!go)
                {
                }
                b.prepareToPlay (48000.0, 512);
            });
        go = true;
        ta.join();
        tb.join();
        EXPECT_EQ (updateWorkersStarted(), startedBefore + round + 1);
        answerNow = true;
        waitForWorkerEnd();
        EXPECT_EQ (fresh.stored ("lastVersionCheckDate"), juce::Time::getCurrentTime().formatted ("%Y-%m-%d"));
    }
    EXPECT_EQ (server.requests().size(), 5);
}

TEST_F (SumUpdateLifecycle, VersionFoundWhileAnotherProcessHoldsTheLockIsStoredOnceItIsFree)
{
    // Another process takes the settings lock just before the version file comes in and
    // keeps it this long; then the lock is free for a while before the Sum is destroyed,
    // with no other call in between.
    const struct
    {
        const char* name;
        int holdMs;
    } rows[] = {{"held 100 ms", 100}, {"held 350 ms", 350}, {"held 2 s", 2000}};

    for (const auto& row : rows)
    {
        TemporaryHome fresh; // the check is due
        std::atomic<bool> answer{false};
        LocalHttpServer::Answer versionFile (200, "ZQK: 1.4.0\ndownload-ZQK: https://example.org/zqk\n");
        versionFile.gate = &answer;
        server.answer ("/version.txt", versionFile);
        const auto requestsBefore = server.requests().size();

        auto sum = std::make_unique<ZQKSumProcessor>();
        sum->prepareToPlay (48000.0, 512);
        ASSERT_TRUE (server.waitForRequests (requestsBefore + 1)) << row.name; // the worker has read the file

        HeldSettingsLock lock (row.holdMs);
        ASSERT_TRUE (lock.stillHeld()) << row.name;
        answer = true;

        juce::Thread::sleep (row.holdMs + 1000);
        EXPECT_FALSE (isUpdateCheckRunning()) << row.name;
        EXPECT_EQ (fresh.stored ("latestKnownVersion"), "1.4.0") << row.name << ", while the Sum lives";
        sum.reset();

        EXPECT_EQ (fresh.stored ("latestKnownVersion"), "1.4.0") << row.name;
        EXPECT_EQ (fresh.stored ("latestKnownDownloadUrl"), "https://example.org/zqk") << row.name;
        EXPECT_EQ (fresh.stored ("lastVersionCheckDate"), juce::Time::getCurrentTime().formatted ("%Y-%m-%d"))
            << row.name;
    }
    setUpdateAvailable (false);
}

/*
 * Runs the update worker against a local HTTP server, each case in a fresh TemporaryHome so the
 * stored settings start empty or hold only what the case writes. The fixture points the worker at
 * the server's version file before each test, then stops any check and clears the address after
 * it. runOneCheck starts one check, waits for the worker to finish and stops it; the tests then
 * read back what the worker stored and how many requests the server saw. The cases cover when a
 * check is due, how the answer's lines are read, which download links and redirects are accepted,
 * and what a check that was cut short or had no address leaves behind.
 */
#include "LocalHttpServer.h"
#include "TemporaryHome.h"

#include "ui/kit/prefs/ZQKUpdateCheck.h"
#include "ui/kit/prefs/ZQKUpdateWorker.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace zqk::test;

namespace
{
juce::String today()
{
    // Uses the same format as the stored check date, so a case "checked today" compares equal to
    // what the worker writes.
    return juce::Time::getCurrentTime().formatted ("%Y-%m-%d");
}

// Runs one check to its end, as a Sum's first prepareToPlay and a later destructor would.
void runOneCheck()
{
    startUpdateCheck();
    // Polls every 5 ms until the summed sleeps reach 10000 ms, which is 2000 polls; the real time
    // can run longer because only the sleeps are counted.
    for (int waited = 0; waited < 10000 && isUpdateCheckRunning(); waited += 5)
        juce::Thread::sleep (5);
    // A worker still running here outlived the poll; the failure is reported, but the stop below
    // still runs, so the next case starts with no check out.
    EXPECT_FALSE (isUpdateCheckRunning());
    // Stands in for a Sum's destructor; here it always follows a worker that was polled to its
    // end.
    stopUpdateCheck();
}

class UpdateWorker : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The server has to be listening before its URL is handed to the worker. Clearing the flag
        // keeps an update found by one test from showing up in the next test's isUpdateAvailable
        // check.
        ASSERT_TRUE (server.isListening());
        setVersionFileUrl (server.url ("/version.txt"));
        setUpdateAvailable (false);
    }

    void TearDown() override
    {
        // Stops any check still out before the address is cleared and the server member is
        // destroyed along with the fixture.
        stopUpdateCheck();
        setVersionFileUrl ({});
    }

    LocalHttpServer server;
};

// The four settings a finished check can write, each read back as a string.
struct Stored
{
    juce::String date, build, version, link;
};

Stored storedIn (const TemporaryHome& home)
{
    return {home.stored ("lastVersionCheckDate"), home.stored ("lastVersionCheckBuild"),
            home.stored ("latestKnownVersion"), home.stored ("latestKnownDownloadUrl")};
}

// The value TemporaryHome::stored gives for a key that is not in the settings.
constexpr const char* absent = "<absent>";
} // namespace

TEST_F (UpdateWorker, DueByDateBuildAndSwitches)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<const char*, juce::String>> stored;
        bool fetches;
    };
    // The worker's build shows up as 1.3.1. A check is not due when the stored date is today and
    // the stored build is that build; another day or another build makes it due. checkForUpdates
    // overrides sum_checkForUpdates whichever way each is set, and duva_checkForUpdates plays no
    // part.
    const Case cases[] = {
        {"fresh machine", {}, true},
        {"checked today by this build", {{"lastVersionCheckDate", today()}, {"lastVersionCheckBuild", "1.3.1"}}, false},
        {"checked yesterday",
         {{"lastVersionCheckDate",
           (juce::Time::getCurrentTime() - juce::RelativeTime::days (1)).formatted ("%Y-%m-%d")},
          {"lastVersionCheckBuild", "1.3.1"}},
         true},
        {"checked today by another build",
         {{"lastVersionCheckDate", today()}, {"lastVersionCheckBuild", "1.3.0"}},
         true},
        {"switched off", {{"checkForUpdates", "0"}}, false},
        {"Sum editor's switch off", {{"sum_checkForUpdates", "0"}}, false},
        {"process-wide switch wins", {{"checkForUpdates", "1"}, {"sum_checkForUpdates", "0"}}, true},
        {"process-wide switch wins off", {{"checkForUpdates", "0"}, {"sum_checkForUpdates", "1"}}, false},
        {"Duva editor's switch is not consulted", {{"duva_checkForUpdates", "0"}}, true},
    };

    server.answer ("/version.txt", {200, "ZQK: 1.4.0\n"});
    for (const auto& c : cases)
    {
        TemporaryHome home;
        if (!c.stored.empty())
        {
            for (const auto& [key, value] : c.stored)
                home.write ({{key, value}});
        }
        // A snapshot of the settings file, so a case that must not fetch can also show that
        // nothing was rewritten.
        const auto before = home.settingsFile().loadFileAsString();
        // Requests are counted from this point, because one server serves every case.
        const auto requestsBefore = server.requests().size();

        runOneCheck();

        EXPECT_EQ (server.requests().size() - requestsBefore, c.fetches ? 1 : 0) << c.name;
        if (c.fetches)
        {
            EXPECT_EQ (home.stored ("lastVersionCheckDate"), today()) << c.name;
            EXPECT_EQ (home.stored ("lastVersionCheckBuild"), "1.3.1") << c.name;
            EXPECT_EQ (home.stored ("latestKnownVersion"), "1.4.0") << c.name;
        }
        else
        {
            EXPECT_EQ (home.settingsFile().loadFileAsString(), before) << c.name << ": nothing stored changes";
        }
    }

    // A second start on the same day fetches nothing more.
    TemporaryHome home;
    runOneCheck();
    runOneCheck();
    // Five cases fetch (fresh, yesterday, another build, process-wide on, Duva switch). The first
    // of these two runs adds one more request; the second finds today's date and build stored and
    // fetches nothing.
    EXPECT_EQ (server.requests().size(), 5 + 1);
}

TEST_F (UpdateWorker, WhatEachAnswerStores)
{
    // 9 bytes of version line plus 65536 fill bytes, which is over the limit; the answer is
    // treated like a failed fetch and nothing is stored.
    const juce::String big = "ZQK: 9.0\n" + juce::String::repeatedString ("#", 64 * 1024);
    // 9 bytes of version line plus 65527 fill bytes comes to exactly 65536, which is still
    // accepted.
    const juce::String exactly64k = "ZQK: 1.5\n" + juce::String::repeatedString ("#", 64 * 1024 - 9);
    struct Case
    {
        const char* name;
        LocalHttpServer::Answer answer;
        Stored expected; // absent date: a failed connection, nothing stored at all
        bool available;
    };
    // A Linux line wins over the generic line even when it comes later, and an empty Linux value
    // falls back to the generic one. A macOS line is ignored. An older version stores the running
    // 1.3.1 as the latest, a file with no version line stores no version, and a fourth version
    // field counts as newer. Only an https link is kept, whatever its case. Answers of 404, 500 or
    // 204, and oversized ones, store nothing at all.
    const Case cases[] = {
        {"newer version and link",
         {200, "ZQK: 1.4.0\ndownload-ZQK: https://x.org/get\n"},
         {today(), "1.3.1", "1.4.0", "https://x.org/get"},
         true},
        {"CR-LF, OS line after the generic one",
         {200, "ZQK: 1.3.5\r\nZQK-Linux: 1.4.2\r\ndownload-ZQK: https://x.org/l\r\n"},
         {today(), "1.3.1", "1.4.2", "https://x.org/l"},
         true},
        {"empty OS value", {200, "ZQK-Linux:\nZQK: 1.4.0\n"}, {today(), "1.3.1", "1.4.0", absent}, true},
        {"macOS line is not ours", {200, "ZQK-macOS: 2.0\nZQK: 1.3.0\n"}, {today(), "1.3.1", "1.3.1", absent}, false},
        {"older version", {200, "ZQK: 1.3.0\n"}, {today(), "1.3.1", "1.3.1", absent}, false},
        {"one more field", {200, "ZQK: 1.3.1.1\n"}, {today(), "1.3.1", "1.3.1.1", absent}, true},
        {"useless file", {200, "<html>maintenance</html>"}, {today(), "1.3.1", absent, absent}, false},
        {"FTP link", {200, "download-ZQK: ftp://x.org/z\n"}, {today(), "1.3.1", absent, absent}, false},
        {"capital HTTPS link",
         {200, "download-ZQK: HTTPS://X.ORG/Z\n"},
         {today(), "1.3.1", absent, "HTTPS://X.ORG/Z"},
         false},
        {"exactly 64 KiB", {200, exactly64k}, {today(), "1.3.1", "1.5", absent}, true},
        {"over 64 KiB", {200, big}, {absent, absent, absent, absent}, false},
        {"not found", {404, "ZQK: 9.0\n"}, {absent, absent, absent, absent}, false},
        {"server error", {500, "ZQK: 9.0\n"}, {absent, absent, absent, absent}, false},
        {"no content", {204, ""}, {absent, absent, absent, absent}, false},
    };

    for (const auto& c : cases)
    {
        TemporaryHome home;
        // Reset for each case, because a case that finds an update leaves the flag set.
        setUpdateAvailable (false);
        server.answer ("/version.txt", c.answer);

        runOneCheck();

        const auto stored = storedIn (home);
        EXPECT_EQ (stored.date, c.expected.date) << c.name;
        EXPECT_EQ (stored.build, c.expected.build) << c.name;
        EXPECT_EQ (stored.version, c.expected.version) << c.name;
        EXPECT_EQ (stored.link, c.expected.link) << c.name;
        EXPECT_EQ (isUpdateAvailable(), c.available) << c.name;
    }
}

TEST_F (UpdateWorker, HostileDownloadLinksAreNeverStored)
{
    // Each link contains a quote, a space, shell substitution, a backslash or a non-https scheme,
    // or runs past 2 KiB. None of them may replace the stored link, while the version from the
    // same answer is still stored.
    const juce::String hostile[] = {
        "https://x.org/\"; touch /tmp/zqk-pwned; \"",
        "https://x.org/a b",
        "https://x.org/$(touch /tmp/zqk-pwned)",
        "https://x.org/'q'",
        "file:///etc/passwd",
        "https://x.org/a\\b",
        "https://x.org/" + juce::String::repeatedString ("a", 2048),
    };

    for (const auto& link : hostile)
    {
        TemporaryHome home;
        // A known earlier link shows that a rejected link leaves the stored one in place rather
        // than clearing it.
        home.write ({{"latestKnownDownloadUrl", "https://x.org/earlier"}});
        server.answer ("/version.txt", {200, "ZQK: 1.4.0\ndownload-ZQK: " + link + "\n"});

        runOneCheck();

        EXPECT_EQ (home.stored ("latestKnownVersion"), "1.4.0") << link;
        EXPECT_EQ (home.stored ("latestKnownDownloadUrl"), "https://x.org/earlier") << link;
        EXPECT_EQ (getDownloadUrl(), "https://x.org/earlier") << link;
    }
}

TEST_F (UpdateWorker, RedirectsOnlyToHttps)
{
    struct Case
    {
        const char* name;
        juce::String location;
    };
    // The targets are plain http (absolute or relative), a file, ftp or nothing. For each of the
    // four redirect statuses the worker must make only the one request and store nothing, not even
    // the check date.
    const Case cases[] = {
        {"to plain http", server.url ("/moved.txt")},
        {"relative, so plain http again", "/moved.txt"},
        {"to a file", "file:///etc/passwd"},
        {"to ftp", "ftp://127.0.0.1/version.txt"},
        {"nowhere", ""},
    };
    // This path would answer with a newer version, so a redirect that was wrongly followed would
    // show up as a second request.
    server.answer ("/moved.txt", {200, "ZQK: 9.0\n"});

    for (const auto& c : cases)
    {
        for (const int status : {301, 302, 307, 308})
        {
            TemporaryHome home;
            server.answer ("/version.txt", {status, {}, c.location});
            const auto before = server.requests().size();

            runOneCheck();

            const auto requests = server.requests();
            EXPECT_EQ (requests.size() - before, 1) << c.name << " " << status;
            EXPECT_EQ (requests[requests.size() - 1], "/version.txt") << c.name << " " << status;
            EXPECT_EQ (home.stored ("lastVersionCheckDate"), absent) << c.name << " " << status;
            EXPECT_EQ (home.stored ("latestKnownVersion"), absent) << c.name << " " << status;
        }
    }

    // An https target is followed: the handshake reaches this (plain) server and
    // fails there, so nothing is stored either.
    TemporaryHome home;
    // Same host and port under https. Following it makes the plain server receive a TLS handshake,
    // which it logs as "<tls>", and the fetch fails.
    const auto httpsHere = server.url ("/secure.txt").replace ("http://", "https://");
    server.answer ("/version.txt", {302, {}, httpsHere});
    const auto before = server.requests().size();
    runOneCheck();
    const auto requests = server.requests();
    // One request for the redirect and one for the handshake attempt.
    ASSERT_EQ (requests.size() - before, 2);
    EXPECT_EQ (requests[requests.size() - 1], "<tls>");
    EXPECT_EQ (home.stored ("lastVersionCheckDate"), absent);
}

TEST_F (UpdateWorker, StopCancelsARequestTheServerNeverAnswers)
{
    TemporaryHome home;
    server.answer ("/version.txt", {200, {}, {}, true});

    startUpdateCheck();
    ASSERT_TRUE (server.waitForRequests (1));
    // The pause makes the stop land while the worker waits for the answer, not while it connects.
    juce::Thread::sleep (100); // let the worker settle into waiting for the answer

    const auto start = std::chrono::steady_clock::now();
    stopUpdateCheck();
    const auto took = std::chrono::steady_clock::now() - start;

    // Taking under 2 s shows the waiting request was dropped rather than left to time out.
    EXPECT_LT (took, std::chrono::milliseconds (2000));
    EXPECT_FALSE (isUpdateCheckRunning());
    EXPECT_EQ (home.stored ("lastVersionCheckDate"), absent);
    EXPECT_EQ (home.stored ("latestKnownVersion"), absent);
}

// Left alone, the worker gives up on a silent server after the connection
// timeout, and a connection that never got an answer stores nothing.
TEST_F (UpdateWorker, SilentServerTimesOutAndStoresNothing)
{
    TemporaryHome home;
    server.answer ("/version.txt", {200, {}, {}, true});

    const auto start = std::chrono::steady_clock::now();
    startUpdateCheck();
    // Polls for up to 8 s; the worker has to end by itself within the 6 s asserted below.
    for (int waited = 0; waited < 8000 && isUpdateCheckRunning(); waited += 10)
        juce::Thread::sleep (10);
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_FALSE (isUpdateCheckRunning());
    EXPECT_LT (took, std::chrono::milliseconds (6000));
    // The worker has already ended, so this only tidies up before the checks.
    stopUpdateCheck();
    EXPECT_EQ (home.stored ("lastVersionCheckDate"), absent);
    EXPECT_EQ (home.stored ("latestKnownVersion"), absent);
}

TEST_F (UpdateWorker, NoAddressNoFetchNothingStored)
{
    TemporaryHome home;
    setVersionFileUrl ({});
    // With no address the worker must neither fetch nor create a settings file.
    runOneCheck();
    EXPECT_FALSE (home.settingsFile().exists());
    EXPECT_TRUE (server.requests().isEmpty());
}

#include "TemporaryHome.h"

#include "ui/kit/prefs/ZQKUpdateCheck.h"

#include <gtest/gtest.h>

using zqk::test::TemporaryHome;

TEST (UpdateRules, IsNewerVersionTable)
{
    struct Case
    {
        const char* a;
        const char* b;
        bool newer;
    };
    const Case cases[] = {
        {"1.3.10", "1.3.9", true},
        {"1.3.9", "1.3.10", false},
        {"1.3.1.0", "1.3.1", true},
        {"1.3", "1.3.0", false},
        {"1.3.0", "1.3", true},
        {"1.3.1", "1.3.1", false},
        {"1.3.1.1", "1.3.1", true},
        {"1.3.0", "1.3.1", false},
        {"1.4.0", "1.3.1", true},
        {"2", "1.99.99", true},
        {"", "1.3.1", false},
        {"1.3.1", "", true},
        {"", "", false},
        {"1..3", "1.0.2", true},
        {"1..3", "1.0.4", false},
        {" 2.0", "1.9", true},
        {"1.3.1b", "1.3.1", false},
        {"1.3.x", "1.3.0", false},
        {"1.3.x", "1.3", true},
        {"-1.0", "0.9", false},
        {"1.3.2rc1", "1.3.1", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ (isNewerVersion (c.a, c.b), c.newer) << '"' << c.a << "\" vs \"" << c.b << '"';
}

TEST (UpdateRules, VersionFileTable)
{
    struct Case
    {
        const char* name;
        const char* text;
        const char* os;
        const char* generic;
        const char* link;
        const char* inForce;
    };
    const Case cases[] = {
        {"generic only", "ZQK: 1.4.0\n", "", "1.4.0", "", "1.4.0"},
        {"OS line after generic wins", "ZQK: 1.4.0\nZQK-Linux: 1.4.2\n", "1.4.2", "1.4.0", "", "1.4.2"},
        {"OS line before generic wins", "ZQK-Linux:1.5\nZQK:1.4", "1.5", "1.4", "", "1.5"},
        {"empty OS value falls back", "ZQK-Linux:   \nZQK: 1.4.0\n", "", "1.4.0", "", "1.4.0"},
        {"other OS ignored", "ZQK-macOS: 9.9\nZQK: 1.3.0\n", "", "1.3.0", "", "1.3.0"},
        {"CR-LF lines", "ZQK: 1.4.0\r\nZQK-Linux: 1.4.1\r\ndownload-ZQK: https://x.org/d\r\n", "1.4.1", "1.4.0",
         "https://x.org/d", "1.4.1"},
        {"CR only lines", "ZQK: 1.4.0\rdownload-ZQK: https://x.org/d", "", "1.4.0", "https://x.org/d", "1.4.0"},
        {"later line replaces, even empty", "ZQK: 1.4.0\nZQK:\n", "", "", "", ""},
        {"prefix must start the line", " ZQK: 1.4.0\nzqk: 1.5\nxZQK-Linux: 2\n", "", "", "", ""},
        {"value keeps later colons", "download-ZQK:  https://x.org:8443/d \n", "", "", "https://x.org:8443/d", ""},
        {"no version lines", "hello\n\n", "", "", "", ""},
    };
    for (const auto& c : cases)
    {
        const auto parsed = parseVersionFile (c.text, "Linux");
        EXPECT_EQ (parsed.osVersion, c.os) << c.name;
        EXPECT_EQ (parsed.genericVersion, c.generic) << c.name;
        EXPECT_EQ (parsed.downloadLink, c.link) << c.name;
        EXPECT_EQ (parsed.versionInForce(), c.inForce) << c.name;
    }

    EXPECT_EQ (versionFileOsName(), "Linux");
    EXPECT_EQ (parseVersionFile ("ZQK-macOS: 2.0\nZQK-Linux: 1.0", "macOS").versionInForce(), "2.0");
}

TEST (UpdateRules, DownloadLinkAcceptance)
{
    const juce::String accepted[] = {"http://x.org", "https://x.org/zqk?v=1.4&os=linux", "HTTPS://X.ORG/Z",
                                     "hTTp://x.org/%20a", "https://x.org/" + juce::String::repeatedString ("a", 2034)};
    for (const auto& link : accepted)
        EXPECT_TRUE (isAcceptableDownloadLink (link)) << link;

    const juce::String refused[] = {
        "",
        "ftp://x.org/z",
        "file:///etc/passwd",
        "httpx://x.org",
        "http:/x.org",
        "https://x.org/" + juce::String::repeatedString ("a", 2035),
        "https://x.org/a b",
        "https://x.org/\"$(touch /tmp/p)\"",
        "https://x.org/'a'",
        "https://x.org/`id`",
        "https://x.org/a\\b",
        "https://x.org/a\tb",
        "https://x.org/a\nb",
        "https://x.org/a" + juce::String::charToString (0x7f),
        "https://x.org/a" + juce::String::charToString (0x85),
        "https://x.org/a" + juce::String::charToString (0x2028),
        "https://x.org/a" + juce::String::charToString (0x00a0),
    };
    for (const auto& link : refused)
        EXPECT_FALSE (isAcceptableDownloadLink (link)) << link;
}

TEST (UpdateRules, StoredResultsAsTheEditorsReadThem)
{
    TemporaryHome home;

    // Fresh machine: the build's own version, the built-in page.
    setUpdateAvailable (true);
    EXPECT_FALSE (refreshUpdateAvailable());
    EXPECT_FALSE (isUpdateAvailable());
    EXPECT_EQ (getDownloadUrl(), builtInDownloadsPage());
    EXPECT_TRUE (builtInDownloadsPage().startsWith ("https://"));

    home.write ({{"latestKnownVersion", "1.3.1.1"}, {"latestKnownDownloadUrl", "HTTPS://x.org/zqk"}});
    EXPECT_TRUE (refreshUpdateAvailable());
    EXPECT_TRUE (isUpdateAvailable());
    EXPECT_EQ (getDownloadUrl(), "HTTPS://x.org/zqk");

    // The update flags don't matter to what the editors show.
    home.write ({{"checkForUpdates", "0"}, {"sum_checkForUpdates", "0"}});
    EXPECT_TRUE (refreshUpdateAvailable());

    home.write ({{"latestKnownVersion", "1.3.1"}});
    EXPECT_FALSE (refreshUpdateAvailable());
    EXPECT_FALSE (isUpdateAvailable());

    // A hand-edited link is checked on the way out as well.
    for (const char* edited : {"https://x.org/\"; rm -rf ~; \"", "file:///bin/sh", "ftp://x.org", "https://a b"})
    {
        home.write ({{"latestKnownDownloadUrl", edited}});
        EXPECT_EQ (getDownloadUrl(), builtInDownloadsPage()) << edited;
    }
}

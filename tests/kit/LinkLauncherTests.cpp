/*
 * Checks the link opener: a link that passes reaches the launcher as the program name followed by
 * the link as one argument, and anything that is not a plain web or mail link is refused without
 * any launch. Refused input includes empty text, other schemes, leading dashes, spaces, quotes,
 * backslashes, control characters, a bare mailto and overlong text. The last test swaps only the
 * program name for a script that records its arguments. It shows that the link reaches a real
 * child process unchanged and that no shell evaluates it.
 */
#include "RecordedLaunches.h"
#include "TemporaryHome.h"

#include "ui/kit/prefs/ZQKUpdateCheck.h"
#include "ui/kit/ZQKLinkLauncher.h"

#include <gtest/gtest.h>

using zqk::test::RecordedLaunches;

TEST (LinkLauncher, DownloadAndMailLinksReachTheOpenerAsOneArgument)
{
    // While recorded lives, launches are collected in order instead of starting programs.
    RecordedLaunches recorded;
    const juce::String links[] = {"https://example.org/zqk/1.4.0?from=app&x=1;y=2", "HTTP://EXAMPLE.ORG/a",
                                  "mailto:support@example.org", "https://example.org/$(id)|${x};rm&&y>z<w*"};

    for (const auto& link : links)
        EXPECT_TRUE (openLink (link)) << link;

    // Scheme case does not matter, and query separators and shell characters are passed on as they
    // are.
    ASSERT_EQ (recorded.launches.size(), std::size (links));
    for (size_t i = 0; i < std::size (links); ++i)
        EXPECT_EQ (recorded.launches[i], juce::StringArray ("xdg-open", links[i]));
}

TEST (LinkLauncher, RefusesWhatIsNoPlainWebOrMailLink)
{
    RecordedLaunches recorded;
    const juce::String refused[] = {"",
                                    "file:///etc/passwd",
                                    "ftp://example.org/x",
                                    "javascript:alert(1)",
                                    "-h",
                                    "--version https://example.org",
                                    "https://example.org/a b",
                                    "https://example.org/\"quoted\"",
                                    "https://example.org/'q'",
                                    "https://example.org/a\\b",
                                    "https://example.org/\nsecond",
                                    "https://example.org/\ttab",
                                    "mailto:",
                                    "mailto:a b@example.org",
                                    "https://example.org/" + juce::String::repeatedString ("a", 2048)};

    for (const auto& link : refused)
        EXPECT_FALSE (openLink (link)) << link;
    EXPECT_TRUE (recorded.launches.empty());
}

// The default launcher starts the program itself: a link full of shell syntax
// arrives as a single, untouched argument and runs nothing.
TEST (LinkLauncher, RealChildGetsTheLinkVerbatimWithoutAShell)
{
    const juce::TemporaryFile folder;
    ASSERT_TRUE (folder.getFile().createDirectory());
    const auto recorder = folder.getFile().getChildFile ("recorder");
    const auto output = folder.getFile().getChildFile ("arguments");
    const auto marker = folder.getFile().getChildFile ("pwned");
    // The script writes its argument count and first argument under a temporary name and then
    // renames the file, so the polling loop below never reads a half-written file.
    ASSERT_TRUE (recorder.replaceWithText ("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"" + output.getFullPathName() +
                                               ".tmp\"\nmv \"" + output.getFullPathName() + ".tmp\" \"" +
                                               output.getFullPathName() + "\"\n",
                                           false, false, "\n"));
    ASSERT_TRUE (recorder.setExecutePermission (true));

    // Spaces are refused, so the link spells them ${IFS}; a shell that evaluated it would run
    // touch and create marker.
    const juce::String link = "https://example.org/$(touch${IFS}" + marker.getFullPathName() + ");touch${IFS}" +
                              marker.getFullPathName() + "&x=1|y>z";
    // The replacement keeps every argument but swaps the program for the script; setLinkLauncher
    // returns the launcher it replaced.
    const auto previous = setLinkLauncher (
        [&] (const juce::StringArray& arguments)
        {
            auto replaced = arguments;
            replaced.set (0, recorder.getFullPathName());
            return startDetachedProcess (replaced);
        });

    const bool started = openLink (link);
    // Restored before the assertion, so a failed start cannot leave the replacement installed for
    // later tests.
    setLinkLauncher (previous);
    ASSERT_TRUE (started);

    // The child is detached, so the test polls in 10 ms steps for up to 5 s.
    for (int waited = 0; waited < 5000 && !output.existsAsFile(); waited += 10)
        juce::Thread::sleep (10);

    juce::StringArray lines;
    lines.addLines (output.loadFileAsString());
    ASSERT_GE (lines.size(), 2);
    // Exactly one argument, equal to the link, and no marker file: nothing was split or expanded.
    EXPECT_EQ (lines[0], "1");
    EXPECT_EQ (lines[1], link);
    EXPECT_FALSE (marker.exists());
}

#pragma once

// What both editors need of the update check, and the rules the Sum's worker
// (ui/kit/prefs/ZQKUpdateWorker.h) stores its results by.
//
// How an editor uses it:
//   constructor:           refreshUpdateAvailable();
//   every timer tick:      updateButton.setVisible (isUpdateAvailable());
//   update button onClick: openLink (getDownloadUrl());   // ui/kit/ZQKLinkLauncher.h
//
// All functions may be called from any thread. The stored keys live in the
// shared preferences file (ui/kit/prefs/ZQKPreferences.h), so a Duva sees what a Sum in
// any process found.

#include "ZQKBuildSettings.h"

#include <juce_core/juce_core.h>

// The version of this build; the right-hand side of every comparison here.
inline constexpr const char* kZQKBuildVersion = ZQK_BUILD_VERSION;

// True when version a is newer than version b (dotted decimal fields compared
// as integers; with equal shared fields the one with more fields is newer).
bool isNewerVersion (const juce::String& a, const juce::String& b);

// The lines of a version file that concern this build.
struct VersionFile
{
    juce::String osVersion;      // "ZQK-<os>:" line
    juce::String genericVersion; // "ZQK:" line
    juce::String downloadLink;   // "download-ZQK:" line

    // The OS line wins over the generic one unless its value is empty.
    juce::String versionInForce() const { return osVersion.isNotEmpty() ? osVersion : genericVersion; }
};

// The OS name the version file uses for this platform ("Linux" here, "macOS" in a Mac build).
juce::String versionFileOsName();
VersionFile parseVersionFile (const juce::String& text, const juce::String& osName = versionFileOsName());

// A link from the version file or the preferences file may be stored or opened
// only when it is a plain http(s) address: scheme "http://" or "https://" in any
// letter case, at most 2048 characters, no white space, quotes, backslash or
// control characters.
bool isAcceptableDownloadLink (const juce::String& link);

// Reads "latestKnownVersion" and sets the flag isUpdateAvailable() returns.
// Returns false (and leaves the flag) when the preferences file can't be had.
bool refreshUpdateAvailable();
bool isUpdateAvailable() noexcept;

// The stored download link when it passes isAcceptableDownloadLink, otherwise
// the built-in downloads page.
juce::String getDownloadUrl();

// Build settings (CMake cache variables ZQK_DOWNLOADS_URL, ZQK_SUPPORT_EMAIL).
juce::String builtInDownloadsPage();
juce::String supportEmailAddress();

// For the worker: the process-wide flag isUpdateAvailable() reads.
void setUpdateAvailable (bool available) noexcept;

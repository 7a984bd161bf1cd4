#pragma once

// Opens a web or mail link in the user's default program.
//
// How an editor uses it:
//   updateButton.onClick = [] { openLink (getDownloadUrl()); };
//   (the settings menu opens its "mailto:" link the same way)
//
// On Linux the desktop's opener is started directly with the link as one
// argument ({ "xdg-open", link }), never through a shell, so nothing in a link
// (which may come from the version file or the user-writable preferences file)
// can run as a command. Only http(s) and mailto links without white space,
// quotes, backslashes or control characters are opened at all.

#include <juce_core/juce_core.h>

#include <functional>

// Returns whether a launch was started (not whether a program showed the link).
bool openLink (const juce::String& link);

// http(s) links as isAcceptableDownloadLink says, or "mailto:" followed by the same characters.
bool isOpenableLink (const juce::String& link);

// The step that starts the opener, given the full argument list (program first).
// Tests replace it; passing nullptr restores the default. Returns the previous one.
using LinkLauncher = std::function<bool (const juce::StringArray& arguments)>;
LinkLauncher setLinkLauncher (LinkLauncher launcher);

// The default launcher: starts the program with these arguments, without
// waiting for it and without a shell. Finished children are reaped later.
bool startDetachedProcess (const juce::StringArray& arguments);

#pragma once

// The background update check the Sum plug-in runs. One worker at most per
// process and plug-in file, shared by every Sum instance in it:
//
//   ZQKSumProcessor::prepareToPlay, first call of each instance: startUpdateCheck();
//   ~ZQKSumProcessor, always:                                    stopUpdateCheck();
//
// startUpdateCheck only starts a thread (never in a Steinberg host) and returns;
// the thread does all file and network work. stopUpdateCheck cancels a request in
// flight and returns once the worker has ended: within the 3 s connection
// timeout plus the cancellation, even while a server hangs. The worker fetches
// the version file at most once a day per build, only when update checks are
// on, and stores what it found for the editors (ui/kit/prefs/ZQKUpdateCheck.h).
//
// The Duva plug-in does not compile this: it never fetches.

#include <juce_core/juce_core.h>

void startUpdateCheck();
void stopUpdateCheck();

// Whether a worker has been started and has not finished yet.
bool isUpdateCheckRunning() noexcept;

// How many workers this process has started so far.
int updateWorkersStarted() noexcept;

// The version file's address. The plug-in is built with its update host's
// address; the library tests and tools link has none (the worker then stores
// nothing, as after a failed connection) until a test sets one here.
void setVersionFileUrl (const juce::String& url);
juce::String getVersionFileUrl();

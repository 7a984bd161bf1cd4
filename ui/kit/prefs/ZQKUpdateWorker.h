#pragma once

// The background update check the Sum plug-in runs. One worker at most per
// process and plug-in file, shared by every Sum instance in it:
//
//   ZQKSumProcessor::prepareToPlay, first call of each instance: startUpdateCheck();
//   ~ZQKSumProcessor, always:                                    stopUpdateCheck();
//
// startUpdateCheck only starts a thread (never in a Steinberg host, nor while a
// stop runs) and returns; the thread does all file and network work.
// stopUpdateCheck has the request in flight cancelled and returns once the
// worker has ended, or after 3 s whatever the network does (a silent name
// server, a server that never answers, a body that drips in). It cancels
// nothing on the caller's thread and holds no lock another Sum's start or stop
// takes while it waits; a worker still busy then ends by itself, and later stops
// return at once for that worker (a session closing many Sums waits once). A worker gives
// up 12 s after its start (so it ends within 15 s, unless libcurl's own lookup
// hangs); one that ends early stores nothing, so the check stays due.
// The worker asks the resolver for the host on a thread of its own, which a stop
// leaves behind until the resolver answers or gives up. One such lookup at most is
// out per process: a worker started while one is out makes none of its own but
// waits on that one (at most 3 s, as for its own), goes on if it finds the host and
// gives up if not; one for another name waits for it to end first.
// The worker fetches the version file at most once a day per build, only when
// update checks are on, and stores what it found for the editors
// (ui/kit/prefs/ZQKUpdateCheck.h).
//
// The Duva plug-in does not compile this: it never fetches.

#include <juce_core/juce_core.h>

#include <functional>

void startUpdateCheck();
void stopUpdateCheck();

// Whether a worker has been started and has not finished yet.
bool isUpdateCheckRunning() noexcept;

// Whether a host name lookup of the check is still waiting on the resolver, with or
// without a worker waiting on it (one at most per process).
bool isUpdateLookupOut();

// The host names libcurl looks up for a request to `address`, in its order: behind a
// proxy the environment gives it for the address's scheme (https_proxy, http_proxy,
// all_proxy; no_proxy honoured as libcurl reads it), the proxy's host; otherwise the
// address's own. The worker asks the resolver for these first, on a thread it can
// leave behind, since libcurl's own lookup cannot be interrupted.
using EnvironmentReader = std::function<juce::String (const char*)>;
juce::String readEnvironment (const char* name);
juce::StringArray hostsToLookUp (const juce::String& address, const EnvironmentReader& environment = readEnvironment);

// How many workers this process has started so far.
int updateWorkersStarted() noexcept;

// The version file's address. The plug-in is built with its update host's
// address; the library tests and tools link has none (the worker then stores
// nothing, as after a failed connection) until a test sets one here.
void setVersionFileUrl (const juce::String& url);
juce::String getVersionFileUrl();

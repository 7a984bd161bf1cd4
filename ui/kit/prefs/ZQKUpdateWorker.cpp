#include "ui/kit/prefs/ZQKUpdateWorker.h"

#include "ui/kit/prefs/ZQKPreferences.h"
#include "ui/kit/prefs/ZQKUpdateCheck.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <link.h>
#include <netdb.h>
#include <sys/socket.h>

// The plug-in gets the shipped address; the shared library for tests and tools
// is built with ZQK_VERSION_FILE_URL="" so nothing there ever leaves the machine.
#ifndef ZQK_VERSION_FILE_URL
#define ZQK_VERSION_FILE_URL ZQK_SHIPPED_UPDATE_URL
#endif

namespace
{
using Clock = std::chrono::steady_clock;

constexpr int connectionTimeoutMs = 3000;
constexpr int maxVersionFileBytes = 64 * 1024;
constexpr int maxRedirects = 5;

// The longest a Sum's destructor waits for the worker. One still busy then (its
// request can only be dropped once libcurl's resolver gives up) is left to end by
// itself: see keepThisModuleLoaded and UpdateCheckState.
constexpr auto stopWait = std::chrono::milliseconds (3000);
// From the worker's start: past this the request in flight is cancelled and no
// new one is made, so a body dripping in just fast enough for libcurl, or a chain
// of slow redirects, cannot keep the worker going. What follows (the stores) only
// waits on the settings lock, so a worker ends well within 15 s.
constexpr auto fetchTime = std::chrono::seconds (12);
// From the worker's start: its stores may wait this long for another process to let
// go of the settings lock, tried again this often, and it still ends within 15 s.
constexpr auto storeTime = std::chrono::seconds (14);
constexpr auto storeRetryInterval = std::chrono::milliseconds (150);
// The longest the worker waits for one host name lookup (which may go on
// without it: see hostAnswers).
constexpr auto lookupWait = std::chrono::milliseconds (3000);

// One lookup, shared by the workers waiting on it and the thread that asks the
// resolver, so that whichever lets go of it last frees it. Guarded by signalMutex.
struct Lookup
{
    std::string host;
    bool answered = false;
    bool found = false;
};

// One per process and plug-in file; created on first use and never destroyed,
// so a worker left running by a stop, and the threads it leaves behind, never
// outlive what they touch: nothing else of theirs lives outside their own stack
// and the shared lookup blocks.
struct UpdateCheckState
{
    std::atomic<bool> running{false};
    std::atomic<bool> cancelRequested{false};
    std::atomic<int> workersStarted{0};

    std::mutex lifecycleMutex; // start and stop; held only for a moment, never while waiting
    int stopsInProgress = 0;   // no start while any stop runs

    // Every wait in here (stop for the worker's end, the worker for a lookup,
    // the watch for a stop or the deadline) sleeps on `signal`; every change
    // they wait for is made under signalMutex and then announced on it.
    std::mutex signalMutex;
    std::condition_variable signal;
    bool fetchOver = false; // the worker's fetch has ended: its watch may go
    // Which check a stop waits for, and the last one a stop gave up on: that one is left
    // to end by itself, and the next stops (a session closing many Sums) don't wait for
    // it again.
    int checkNumber = 0;
    int givenUpOn = 0;
    // The lookup still waiting on the resolver, if any. Only one is ever out: a check
    // started meanwhile waits on it (or on its end, for another name) and asks
    // nothing itself, so Sums created and destroyed in a row on a silent network hold
    // one thread and one socket for it, not one each.
    std::shared_ptr<Lookup> outstandingLookup;

    std::mutex streamMutex; // guards inFlightStream and requestsRefused
    juce::WebInputStream* inFlightStream = nullptr;
    bool requestsRefused = false; // the watch has cancelled: no new request

    std::mutex urlMutex;
    juce::String versionFileUrl{ZQK_VERSION_FILE_URL};
};

UpdateCheckState& state()
{
    static auto* const instance = new UpdateCheckState();
    return *instance;
}

template <typename Change> void announce (UpdateCheckState& s, Change&& change)
{
    {
        const std::lock_guard<std::mutex> lock (s.signalMutex);
        change();
    }
    s.signal.notify_all();
}

// A worker left to end by itself may still be running (or one of its lookups
// may still be waiting on the resolver) after the last Sum is gone and the host
// has unloaded the plug-in. A handle on this file that is never closed, opened
// with RTLD_NODELETE, keeps its code mapped until the process ends. Linked into
// a program instead (tests, tools), it is never unloaded anyway.
bool keepThisModuleLoaded()
{
    Dl_info info{};
    link_map* ownMap = nullptr;
    if (::dladdr1 (reinterpret_cast<const void*> (&keepThisModuleLoaded), &info, reinterpret_cast<void**> (&ownMap),
                   RTLD_DL_LINKMAP) == 0 ||
        ownMap == nullptr)
        return false;

    if (void* program = ::dlopen (nullptr, RTLD_LAZY))
    {
        link_map* programMap = nullptr;
        const bool isProgram = ::dlinfo (program, RTLD_DI_LINKMAP, &programMap) == 0 && programMap == ownMap;
        ::dlclose (program);
        if (isProgram)
            return true;
    }

    return info.dli_fname != nullptr && ::dlopen (info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

juce::String todaysDate()
{
    return juce::Time::getCurrentTime().formatted ("%Y-%m-%d");
}

// Clears `running` however the worker ends, and tells a waiting stop.
struct RunningFlagClearer
{
    UpdateCheckState& s;
    ~RunningFlagClearer()
    {
        announce (s, [this] { s.running.store (false); });
    }
};

// Cancels the request in flight once a stop asks for it or the fetch's time is
// up. Cancelling waits for whatever libcurl waits on (a lookup it cannot
// interrupt among them), so it happens on this thread, never on a host thread.
void watchFetch (UpdateCheckState& s, Clock::time_point deadline)
{
    {
        std::unique_lock<std::mutex> lock (s.signalMutex);
        s.signal.wait_until (lock, deadline, [&s] { return s.fetchOver || s.cancelRequested.load(); });
        if (s.fetchOver)
            return;
    }
    const std::lock_guard<std::mutex> lock (s.streamMutex);
    s.requestsRefused = true;
    if (s.inFlightStream != nullptr)
        s.inFlightStream->cancel();
}

// The watch lives as long as the fetch. The worker waits for it at the end:
// that is at once, unless it is cancelling, and then the worker's own request
// is being dropped anyway.
class WatchedFetch
{
public:
    WatchedFetch (UpdateCheckState& s, Clock::time_point deadline) : state (s)
    {
        announce (s, [&s] { s.fetchOver = false; });
        {
            const std::lock_guard<std::mutex> lock (s.streamMutex);
            s.requestsRefused = false;
        }
        try
        {
            watch = std::thread ([&s, deadline] { watchFetch (s, deadline); });
        }
        catch (const std::system_error&)
        {
            // No watch, no fetch: nothing could stop it in time.
        }
    }

    ~WatchedFetch()
    {
        announce (state, [this] { state.fetchOver = true; });
        if (watch.joinable())
            watch.join();
    }

    bool isWatched() const noexcept { return watch.joinable(); }

private:
    UpdateCheckState& state;
    std::thread watch;
};

// Registers a request so the watch can cancel it; refuses once it has.
class RegisteredRequest
{
public:
    RegisteredRequest (UpdateCheckState& s, juce::WebInputStream& stream) : state (s), request (stream)
    {
        const std::lock_guard<std::mutex> lock (state.streamMutex);
        if (state.requestsRefused || state.cancelRequested.load())
            return;
        state.inFlightStream = &request;
        registered = true;
    }

    ~RegisteredRequest()
    {
        const std::lock_guard<std::mutex> lock (state.streamMutex);
        if (state.inFlightStream == &request)
            state.inFlightStream = nullptr;
    }

    bool isRegistered() const noexcept { return registered; }

private:
    UpdateCheckState& state;
    juce::WebInputStream& request;
    bool registered = false;
};

// The host part of an address: no scheme, user, port or path.
juce::String hostOf (const juce::String& address)
{
    const auto authority = address.fromFirstOccurrenceOf ("://", false, false).initialSectionNotContaining ("/?#");
    const auto hostAndPort = authority.fromLastOccurrenceOf ("@", false, false);
    if (hostAndPort.startsWithChar ('['))
        return hostAndPort.fromFirstOccurrenceOf ("[", false, false).upToFirstOccurrenceOf ("]", false, false);
    return hostAndPort.upToFirstOccurrenceOf (":", false, false);
}

// The proxy libcurl takes from the environment for a scheme: "<scheme>_proxy" (in upper
// case too, except HTTP_PROXY, which a CGI program's caller can set), else all_proxy or
// ALL_PROXY. An empty value counts as none, as libcurl reads it.
juce::String proxyFromEnvironment (const juce::String& scheme, const EnvironmentReader& environment)
{
    const auto name = scheme.toLowerCase() + "_proxy";
    auto proxy = environment (name.toRawUTF8());
    if (proxy.isEmpty() && name != "http_proxy")
        proxy = environment (name.toUpperCase().toRawUTF8());
    if (proxy.isEmpty())
        proxy = environment ("all_proxy");
    if (proxy.isEmpty())
        proxy = environment ("ALL_PROXY");
    return proxy.trim();
}

// libcurl's no_proxy rule: "*" alone exempts every host; otherwise a list separated by
// commas or spaces, each entry exempting that host and every name ending in "." and
// the entry (a leading dot is dropped), letter case ignored.
bool noProxyExempts (const juce::String& host, const juce::String& list)
{
    if (list.trim() == "*")
        return true;

    auto name = host.toLowerCase();
    if (name.endsWithChar ('.'))
        name = name.dropLastCharacters (1);

    juce::StringArray entries;
    entries.addTokens (list, ", \t", {});
    for (auto entry : entries)
    {
        entry = entry.trim().toLowerCase();
        if (entry.startsWithChar ('[') && entry.endsWithChar (']'))
            entry = entry.substring (1, entry.length() - 1);
        if (entry.startsWithChar ('.'))
            entry = entry.substring (1);
        if (entry.endsWithChar ('.'))
            entry = entry.dropLastCharacters (1);
        if (entry.isNotEmpty() && (name == entry || name.endsWith ("." + entry)))
            return true;
    }
    return false;
}

// libcurl's resolver cannot be interrupted: whoever drops a transfer whose
// lookup hangs waits as long as the system resolver does (its timeout, times
// its attempts, per name server). So the worker asks first, on a thread it can
// walk away from, and hands libcurl only a name the resolver has just answered.
// A lookup an earlier worker walked away from is still out until the resolver
// gives up: this worker then waits on that one's answer rather than ask again.
bool hostAnswers (UpdateCheckState& s, const juce::String& host, Clock::time_point deadline)
{
    const auto name = host.toStdString();
    const auto until = std::min (deadline, Clock::now() + lookupWait);

    std::unique_lock<std::mutex> lock (s.signalMutex);
    s.signal.wait_until (lock, until,
                         [&] {
                             return s.outstandingLookup == nullptr || s.outstandingLookup->host == name ||
                                    s.cancelRequested.load();
                         });
    if (s.cancelRequested.load())
        return false;

    auto lookup = s.outstandingLookup;
    if (lookup == nullptr)
    {
        lookup = std::make_shared<Lookup>();
        lookup->host = name;
        try
        {
            std::thread (
                [&s, lookup]
                {
                    addrinfo hints{};
                    hints.ai_family = AF_UNSPEC;
                    hints.ai_socktype = SOCK_STREAM;
                    addrinfo* addresses = nullptr;
                    const bool found = ::getaddrinfo (lookup->host.c_str(), nullptr, &hints, &addresses) == 0;
                    if (addresses != nullptr)
                        ::freeaddrinfo (addresses);
                    announce (s,
                              [&]
                              {
                                  lookup->answered = true;
                                  lookup->found = found;
                                  if (s.outstandingLookup == lookup)
                                      s.outstandingLookup.reset();
                              });
                })
                .detach();
        }
        catch (const std::system_error&)
        {
            return false;
        }
        s.outstandingLookup = lookup;
    }
    else if (lookup->host != name)
    {
        return false; // another name's lookup outlasted this worker's wait
    }

    s.signal.wait_until (lock, until, [&] { return lookup->answered || s.cancelRequested.load(); });
    return lookup->found && !s.cancelRequested.load();
}

bool allHostsAnswer (UpdateCheckState& s, const juce::String& address, Clock::time_point deadline)
{
    const auto hosts = hostsToLookUp (address);
    if (hosts.isEmpty())
        return false;
    for (const auto& host : hosts)
        if (!hostAnswers (s, host, deadline))
            return false;
    return true;
}

bool isRedirect (int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect points, resolved against the address it came from.
juce::String redirectTarget (const juce::String& from, const juce::String& location)
{
    if (location.startsWith ("//"))
        return from.upToFirstOccurrenceOf ("//", false, false) + location;
    if (location.startsWith ("/"))
    {
        const auto afterScheme = from.fromFirstOccurrenceOf ("//", false, false);
        return from.upToFirstOccurrenceOf ("//", true, false) + afterScheme.upToFirstOccurrenceOf ("/", false, false) +
               location;
    }
    return location;
}

// Reads at most one byte more than a version file may have.
void readBody (juce::WebInputStream& stream, juce::MemoryBlock& body)
{
    char chunk[4096];
    while (body.getSize() <= (size_t)maxVersionFileBytes)
    {
        const auto wanted = (int)juce::jmin ((size_t)sizeof (chunk), maxVersionFileBytes + 1 - body.getSize());
        const auto got = stream.read (chunk, wanted);
        if (got <= 0)
            return;
        body.append (chunk, (size_t)got);
    }
}

// The version file's text, or nothing when the fetch did not fully succeed:
// only a 200 answer with a body of at most 64 KiB counts, redirects are
// followed only to https addresses, and all of it must be done by the deadline.
std::optional<juce::String> fetchVersionFile (UpdateCheckState& s, juce::String address, Clock::time_point deadline)
{
    for (int hop = 0; hop <= maxRedirects; ++hop)
    {
        if (address.isEmpty() || s.cancelRequested.load() || !allHostsAnswer (s, address, deadline))
            return std::nullopt;

        juce::WebInputStream stream (juce::URL (address), false);
        stream.withConnectionTimeout (connectionTimeoutMs).withNumRedirectsToFollow (0);

        int status = 0;
        juce::String location;
        juce::MemoryBlock body;
        {
            const RegisteredRequest registration (s, stream);
            if (!registration.isRegistered() || !stream.connect (nullptr))
                return std::nullopt;

            status = stream.getStatusCode();
            if (isRedirect (status))
                location = stream.getResponseHeaders()["Location"].trim();
            else if (status == 200)
                readBody (stream, body);
        }
        // Asked only once the request is out of the watch's reach: until then a
        // cancel may be tearing it down at this very moment.
        if (stream.isError() || s.cancelRequested.load())
            return std::nullopt;

        if (isRedirect (status))
        {
            address = redirectTarget (address, location);
            if (!address.startsWithIgnoreCase ("https://"))
                return std::nullopt;
            continue;
        }
        if (status != 200 || body.getSize() > (size_t)maxVersionFileBytes)
            return std::nullopt;

        return body.toString();
    }
    return std::nullopt;
}

void writeSetting (const juce::String& key, const juce::String& value)
{
    withUserSettings (
        [&] (juce::PropertiesFile& settings)
        {
            settings.setValue (key, value);
            settings.saveIfNeeded();
        });
}

// What the worker stored while another process held the settings lock is kept in
// memory: it tries again until that is saved, it is stopped, or its time is up (a
// Sum's destructor then makes the last try).
void saveKeptStores (UpdateCheckState& s, Clock::time_point until)
{
    while (!savePendingSettings (PendingSave::tryOnce))
    {
        std::unique_lock<std::mutex> lock (s.signalMutex);
        const auto next = std::min (until, Clock::now() + storeRetryInterval);
        if (s.signal.wait_until (lock, next, [&s] { return s.cancelRequested.load(); }) || Clock::now() >= until)
            return;
    }
}

void runUpdateCheck (UpdateCheckState& s)
{
    const RunningFlagClearer clearRunningAtExit{s};
    const auto started = Clock::now();
    const auto deadline = started + fetchTime;
    const auto storeUntil = started + storeTime;

    bool opened = false, enabled = true;
    juce::String lastDate, lastBuild;
    withUserSettings (
        [&] (juce::PropertiesFile& settings)
        {
            opened = true;
            // The process-wide switch, else the Sum editor's own, else on.
            if (settings.containsKey ("checkForUpdates"))
                enabled = settings.getBoolValue ("checkForUpdates", true);
            else if (settings.containsKey ("sum_checkForUpdates"))
                enabled = settings.getBoolValue ("sum_checkForUpdates", true);
            lastDate = settings.getValue ("lastVersionCheckDate", {});
            lastBuild = settings.getValue ("lastVersionCheckBuild", {});
        },
        SettingsAccess::read);

    const auto today = todaysDate();
    const bool due = enabled && (lastDate != today || lastBuild != kZQKBuildVersion);
    if (!opened || !due || s.cancelRequested.load())
        return;

    std::optional<juce::String> text;
    {
        const WatchedFetch watched (s, deadline);
        if (watched.isWatched())
            text = fetchVersionFile (s, getVersionFileUrl(), deadline);
    }
    if (!text.has_value())
        return; // stays due for the next start

    // A reachable server counts as today's check even if its file is useless.
    withUserSettings (
        [&] (juce::PropertiesFile& settings)
        {
            settings.setValue ("lastVersionCheckDate", today);
            settings.setValue ("lastVersionCheckBuild", kZQKBuildVersion);
            settings.saveIfNeeded();
        });

    const auto found = parseVersionFile (*text);

    if (isAcceptableDownloadLink (found.downloadLink))
        writeSetting ("latestKnownDownloadUrl", found.downloadLink);

    if (const auto version = found.versionInForce(); version.isNotEmpty())
    {
        const auto newer = isNewerVersion (version, kZQKBuildVersion);
        writeSetting ("latestKnownVersion", newer ? version : juce::String (kZQKBuildVersion));
        setUpdateAvailable (newer);
    }

    saveKeptStores (s, storeUntil);
}
} // namespace

void startUpdateCheck()
{
    // Every Cubase, Nuendo and WaveLab version the framework knows, and Steinberg's VST3 test host.
    if (juce::PluginHostType().isSteinberg())
        return;

    auto& s = state();
    const std::lock_guard<std::mutex> lock (s.lifecycleMutex);

    if (s.stopsInProgress > 0 || s.running.load())
        return;

    // Before any worker exists: a stop may leave one running past the host's hold on this file.
    static const bool moduleKept = keepThisModuleLoaded();
    if (!moduleKept)
        return;

    s.cancelRequested.store (false);
    announce (s, [&s] { ++s.checkNumber; });
    s.running.store (true);

    try
    {
        std::thread ([&s] { runUpdateCheck (s); }).detach();
        s.workersStarted.fetch_add (1);
    }
    catch (const std::system_error&)
    {
        // No thread: `running` stays set, so this process does not try again.
    }
}

// Holds no lock while it waits, and cancels nothing itself (the worker's watch
// does), so neither the network nor libcurl can hold up this thread, or another
// Sum's start, for longer than stopWait; and that only once per check.
void stopUpdateCheck()
{
    auto& s = state();
    {
        const std::lock_guard<std::mutex> lock (s.lifecycleMutex);
        ++s.stopsInProgress;
    }

    announce (s, [&s] { s.cancelRequested.store (true); });
    {
        std::unique_lock<std::mutex> lock (s.signalMutex);
        const auto check = s.checkNumber;
        if (!s.signal.wait_for (lock, stopWait, [&s, check] { return !s.running.load() || s.givenUpOn == check; }))
        {
            s.givenUpOn = check;
            lock.unlock();
            s.signal.notify_all(); // stops waiting beside this one give up with it
        }
    }

    const std::lock_guard<std::mutex> lock (s.lifecycleMutex);
    --s.stopsInProgress;
}

bool isUpdateCheckRunning() noexcept
{
    return state().running.load();
}

bool isUpdateLookupOut()
{
    auto& s = state();
    const std::lock_guard<std::mutex> lock (s.signalMutex);
    return s.outstandingLookup != nullptr;
}

int updateWorkersStarted() noexcept
{
    return state().workersStarted.load();
}

juce::StringArray hostsToLookUp (const juce::String& address, const EnvironmentReader& environment)
{
    const auto host = hostOf (address);
    const auto scheme = address.upToFirstOccurrenceOf ("://", false, false);
    auto noProxy = environment ("no_proxy");
    if (noProxy.isEmpty())
        noProxy = environment ("NO_PROXY");

    const auto proxy = proxyFromEnvironment (scheme, environment);
    if (proxy.isEmpty() || host.isEmpty() || noProxyExempts (host, noProxy))
        return host.isEmpty() ? juce::StringArray() : juce::StringArray (host);

    const auto proxyAddress = proxy.contains ("://") ? proxy : "http://" + proxy;
    const auto proxyScheme = proxyAddress.upToFirstOccurrenceOf ("://", false, false).toLowerCase();
    juce::StringArray hosts (hostOf (proxyAddress));
    // Through socks4:// and socks5:// libcurl looks the host up itself and hands the proxy
    // an address; socks4a:// and socks5h:// leave the name to the proxy, as HTTP proxies do.
    if (proxyScheme == "socks4" || proxyScheme == "socks5")
        hosts.add (host);
    hosts.removeEmptyStrings();
    return hosts;
}

juce::String readEnvironment (const char* name)
{
    const char* value = std::getenv (name);
    return value != nullptr ? juce::String (juce::CharPointer_UTF8 (value)) : juce::String();
}

void setVersionFileUrl (const juce::String& url)
{
    auto& s = state();
    const std::lock_guard<std::mutex> lock (s.urlMutex);
    s.versionFileUrl = url;
}

juce::String getVersionFileUrl()
{
    auto& s = state();
    const std::lock_guard<std::mutex> lock (s.urlMutex);
    return s.versionFileUrl;
}

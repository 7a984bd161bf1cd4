#include "ui/kit/prefs/ZQKUpdateWorker.h"

#include "ui/kit/prefs/ZQKPreferences.h"
#include "ui/kit/prefs/ZQKUpdateCheck.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

// The plug-in gets the shipped address; the shared library for tests and tools
// is built with ZQK_VERSION_FILE_URL="" so nothing there ever leaves the machine.
#ifndef ZQK_VERSION_FILE_URL
#define ZQK_VERSION_FILE_URL ZQK_SHIPPED_UPDATE_URL
#endif

namespace
{
constexpr int connectionTimeoutMs = 3000;
constexpr int maxVersionFileBytes = 64 * 1024;
constexpr int maxRedirects = 5;

// One per process and plug-in file; created on first use and never destroyed,
// so a worker can never outlive it. The flags are read and written across
// threads without a lock.
struct UpdateCheckState
{
    std::atomic<bool> running{false};
    std::atomic<bool> cancelRequested{false};
    std::atomic<bool> shuttingDown{false};
    std::atomic<int> workersStarted{0};

    std::mutex lifecycleMutex; // start/stop; guards workerThread
    std::mutex streamMutex;    // guards inFlightStream
    juce::WebInputStream* inFlightStream = nullptr;
    std::thread workerThread;

    std::mutex urlMutex;
    juce::String versionFileUrl{ZQK_VERSION_FILE_URL};
};

UpdateCheckState& state()
{
    static auto* const instance = new UpdateCheckState();
    return *instance;
}

juce::String todaysDate()
{
    return juce::Time::getCurrentTime().formatted ("%Y-%m-%d");
}

// Clears `running` however the worker ends.
struct RunningFlagClearer
{
    UpdateCheckState& s;
    ~RunningFlagClearer() { s.running.store (false); }
};

// Registers a request so stopUpdateCheck can cancel it; refuses once a stop began.
class RegisteredRequest
{
public:
    RegisteredRequest (UpdateCheckState& s, juce::WebInputStream& stream) : state (s), request (stream)
    {
        const std::lock_guard<std::mutex> lock (state.streamMutex);
        if (state.cancelRequested.load())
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

// The version file's text, or nothing when the fetch did not fully succeed:
// only a 200 answer with a body of at most 64 KiB counts, and redirects are
// followed only to https addresses.
std::optional<juce::String> fetchVersionFile (UpdateCheckState& s, juce::String address)
{
    for (int hop = 0; hop <= maxRedirects; ++hop)
    {
        if (address.isEmpty() || s.cancelRequested.load())
            return std::nullopt;

        juce::WebInputStream stream (juce::URL (address), false);
        stream.withConnectionTimeout (connectionTimeoutMs).withNumRedirectsToFollow (0);

        const RegisteredRequest registration (s, stream);
        if (!registration.isRegistered())
            return std::nullopt;

        if (!stream.connect (nullptr))
            return std::nullopt;

        const auto status = stream.getStatusCode();
        if (isRedirect (status))
        {
            const auto next = redirectTarget (address, stream.getResponseHeaders()["Location"].trim());
            if (!next.startsWithIgnoreCase ("https://"))
                return std::nullopt;
            address = next;
            continue;
        }
        if (status != 200)
            return std::nullopt;

        juce::MemoryBlock body;
        char chunk[4096];
        while (body.getSize() <= (size_t)maxVersionFileBytes)
        {
            const auto wanted = (int)juce::jmin ((size_t)sizeof (chunk), maxVersionFileBytes + 1 - body.getSize());
            const auto got = stream.read (chunk, wanted);
            if (got <= 0)
                break;
            body.append (chunk, (size_t)got);
        }

        if (body.getSize() > (size_t)maxVersionFileBytes || stream.isError() || s.cancelRequested.load())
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

void runUpdateCheck (UpdateCheckState& s)
{
    const RunningFlagClearer clearRunningAtExit{s};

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
        });

    const auto today = todaysDate();
    const bool due = enabled && (lastDate != today || lastBuild != kZQKBuildVersion);
    if (!opened || !due || s.cancelRequested.load())
        return;

    const auto text = fetchVersionFile (s, getVersionFileUrl());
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
}
} // namespace

void startUpdateCheck()
{
    // Every Cubase, Nuendo and WaveLab version the framework knows, and Steinberg's VST3 test host.
    if (juce::PluginHostType().isSteinberg())
        return;

    auto& s = state();
    const std::lock_guard<std::mutex> lock (s.lifecycleMutex);

    if (s.shuttingDown.load() || s.running.load())
        return;

    if (s.workerThread.joinable())
        s.workerThread.join(); // a finished worker

    s.cancelRequested.store (false);
    s.running.store (true);

    try
    {
        s.workerThread = std::thread ([&s] { runUpdateCheck (s); });
        s.workersStarted.fetch_add (1);
    }
    catch (const std::system_error&)
    {
        // No thread: `running` stays set, so this process does not try again.
    }
}

void stopUpdateCheck()
{
    auto& s = state();
    std::thread worker;
    {
        const std::lock_guard<std::mutex> lock (s.lifecycleMutex);
        s.shuttingDown.store (true);
        s.cancelRequested.store (true);
        {
            const std::lock_guard<std::mutex> streamLock (s.streamMutex);
            if (s.inFlightStream != nullptr)
                s.inFlightStream->cancel();
        }
        worker = std::move (s.workerThread);
    }

    if (worker.joinable())
        worker.join();

    const std::lock_guard<std::mutex> lock (s.lifecycleMutex);
    s.shuttingDown.store (false);
}

bool isUpdateCheckRunning() noexcept
{
    return state().running.load();
}

int updateWorkersStarted() noexcept
{
    return state().workersStarted.load();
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

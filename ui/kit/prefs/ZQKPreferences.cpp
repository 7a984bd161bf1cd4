#include "ui/kit/prefs/ZQKPreferences.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace
{
using Clock = std::chrono::steady_clock;

// Calls run on host threads (the message thread, a processor's destructor) and on
// the update worker, which a Sum's destructor waits for up to a bound of its own:
// none may wait longer than this for another holder.
constexpr auto lockWait = std::chrono::milliseconds (200);

// After a wait ran out with nobody saving meanwhile (a holder that is stuck, not one
// of several busy ones), reads and last tries do not wait for the file lock for a
// while, or until one gets it: an editor's constructor makes several reads, and a
// session closing runs many destructors; together they may wait once, not once each.
// Writes still wait: a change the user just made is worth the bound.
constexpr auto noWaitAfterStuckHolder = std::chrono::milliseconds (1000);

// How often the message thread tries again while changes are kept: soon after the
// holder lets go, and rarely enough that a tick (a lock tried without waiting) costs
// the editors nothing.
constexpr int retryIntervalMs = 150;

// Waiting is polling (no wait on a file lock has a timeout). A process that takes the
// lock again right after letting go would win every time against pollers, so one
// that saves many times in a row could starve the others past the bound: after
// letting go, a process gives the pollers a turn before it tries again.
constexpr auto pollInterval = std::chrono::microseconds (500);
constexpr auto turnForOthers = std::chrono::microseconds (1000);

// Orders the threads of this process; the file lock orders the processes of the user
// (and, on a local disk, threads too, but not on every network file system). A flag
// under a plain mutex rather than std::timed_mutex: libstdc++ waits on that one with
// pthread_mutex_clocklock, which ThreadSanitizer does not see, so every unlock after a
// timed wait would be reported as one of an unlocked mutex.
class ThreadTurn
{
public:
    bool takeBefore (Clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock (mutex);
        if (!released.wait_until (lock, deadline, [this] { return !taken; }))
            return false;
        taken = true;
        return true;
    }

    void giveBack()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            taken = false;
        }
        released.notify_one();
    }

private:
    std::mutex mutex;
    std::condition_variable released;
    bool taken = false;
};

// Gives the turn back however the holder leaves, unless it already did.
class HeldTurn
{
public:
    explicit HeldTurn (ThreadTurn& t) : turn (t) {}
    ~HeldTurn() { release(); }

    bool takeBefore (Clock::time_point deadline) { return held = turn.takeBefore (deadline); }

    void release()
    {
        if (held)
            turn.giveBack();
        held = false;
    }

private:
    ThreadTurn& turn;
    bool held = false;
};

ThreadTurn& settingsThreadTurn()
{
    static auto* turn = new ThreadTurn();
    return *turn;
}

// Changes made while another holder kept the lock, with the value each one replaced
// in the file as this process last read it (none: the key was absent).
struct KeptChanges
{
    juce::StringPairArray values{false}; // keys are case-sensitive, as in the file
    std::map<juce::String, std::optional<juce::String>> replaced;

    bool isEmpty() const { return values.size() == 0; }
};

// What this process knows beside the file: the values it last read there and the
// changes it made while another holder kept the lock, which the next call that gets
// the lock saves. Held for copies only, never while waiting.
class SettingsMemory
{
public:
    bool pausingWaits (const juce::File& file)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        forFile (file);
        return Clock::now() < noWaitUntil;
    }

    void noteLockOutcome (const juce::File& file, bool gotIt)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        forFile (file);
        noWaitUntil = gotIt ? Clock::time_point() : Clock::now() + noWaitAfterStuckHolder;
    }

    bool hasKept (const juce::File& file)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        forFile (file);
        return !kept.isEmpty();
    }

    KeptChanges takeKept (const juce::File& file)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        forFile (file);
        return std::exchange (kept, {});
    }

    void rememberRead (const juce::File& file, const juce::StringPairArray& values)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        forFile (file);
        lastRead = values;
        haveRead = true;
    }

    // The values last read with this process's kept changes over them; false when
    // this process has not read the file yet.
    bool known (const juce::File& file, juce::StringPairArray& values)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        forFile (file);
        values = lastRead;
        values.addArray (kept.values);
        return haveRead;
    }

    // Removed keys are not carried over: no caller removes any.
    void keep (const juce::File& file, const juce::StringPairArray& before, const juce::StringPairArray& after)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        forFile (file);
        for (int i = 0; i < after.size(); ++i)
        {
            const auto& key = after.getAllKeys()[i];
            const auto& value = after.getAllValues()[i];
            if (before.containsKey (key) && before[key] == value)
                continue;

            // A key changed twice replaces what the file held before the first change.
            if (kept.replaced.count (key) == 0)
                kept.replaced[key] =
                    lastRead.containsKey (key) ? std::optional<juce::String> (lastRead[key]) : std::nullopt;
            kept.values.set (key, value);
        }
    }

private:
    // The settings file follows HOME; what is known of one file says nothing of another.
    void forFile (const juce::File& file)
    {
        if (file == knownFile)
            return;
        knownFile = file;
        lastRead.clear();
        kept = {};
        haveRead = false;
        noWaitUntil = {};
    }

    std::mutex mutex;
    juce::File knownFile;
    juce::StringPairArray lastRead{false};
    KeptChanges kept;
    bool haveRead = false;
    Clock::time_point noWaitUntil;
};

SettingsMemory& settingsMemory()
{
    static auto* memory = new SettingsMemory();
    return *memory;
}

// The lock between processes: an flock on "ZQK.settings.lock" beside the settings
// file, in the user's own folder (0700, the lock file 0600), never in a folder other
// users can write to, where anyone could take it first or create it unopenable.
class SettingsFileLock
{
public:
    enum class Outcome
    {
        held,
        busy,        // another holder kept it past the deadline
        notOurs,     // the folder or the lock file belongs to another user: leave both alone
        unavailable, // no lock to be had here (no folder, no locking): go on without
    };

    SettingsFileLock (const juce::File& settingsFile, Clock::time_point deadline)
    {
        fd = openLockFile (settingsFile, outcome);
        if (fd >= 0)
            outcome = lockBefore (deadline);
    }

    ~SettingsFileLock()
    {
        if (fd >= 0)
        {
            ::close (fd); // releases the lock
            if (outcome == Outcome::held)
                lastRelease().store (Clock::now().time_since_epoch().count());
        }
    }

    SettingsFileLock (const SettingsFileLock&) = delete;
    SettingsFileLock& operator= (const SettingsFileLock&) = delete;

    Outcome outcome = Outcome::unavailable;

private:
    // The lock file's descriptor, or -1 with the reason in `failure`. Someone else's
    // folder is not used even by root, who could: what the plug-ins would read there is
    // another user's, and a file they wrote there would be left unreadable to its owner.
    static int openLockFile (const juce::File& settingsFile, Outcome& failure)
    {
        failure = Outcome::unavailable;
        const auto folder = settingsFile.getParentDirectory();
        folder.getParentDirectory().createDirectory();

        const auto folderPath = folder.getFullPathName();
        ::mkdir (folderPath.toRawUTF8(), 0700);

        struct stat info;
        if (::stat (folderPath.toRawUTF8(), &info) != 0 || !S_ISDIR (info.st_mode))
            return -1;
        if (info.st_uid != ::geteuid())
        {
            failure = Outcome::notOurs;
            return -1;
        }
        // An older build made the folder with the process's umask.
        if ((info.st_mode & 0777) != 0700 && ::chmod (folderPath.toRawUTF8(), 0700) != 0)
            return -1;

        const auto lockPath = settingsFile.getSiblingFile (settingsFile.getFileName() + ".lock").getFullPathName();
        const int lockFd = ::open (lockPath.toRawUTF8(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lockFd < 0)
        {
            // Another user's lock file we may not open, or a link put in its place.
            if (errno == EACCES || errno == EPERM || errno == ELOOP)
                failure = Outcome::notOurs;
            return -1;
        }

        const bool opened = ::fstat (lockFd, &info) == 0;
        if (opened && S_ISREG (info.st_mode) && info.st_uid != ::geteuid())
            failure = Outcome::notOurs;
        if (!opened || !S_ISREG (info.st_mode) || info.st_uid != ::geteuid() ||
            ((info.st_mode & 0777) != 0600 && ::fchmod (lockFd, 0600) != 0))
        {
            ::close (lockFd);
            return -1;
        }
        return lockFd;
    }

    static std::atomic<Clock::rep>& lastRelease()
    {
        static std::atomic<Clock::rep> time{0};
        return time;
    }

    Outcome lockBefore (Clock::time_point deadline) const
    {
        const auto othersTurnEnds = Clock::time_point (Clock::duration (lastRelease().load())) + turnForOthers;
        if (const auto now = Clock::now(); now < othersTurnEnds)
            std::this_thread::sleep_until (std::min (othersTurnEnds, deadline));

        for (;;)
        {
            if (::flock (fd, LOCK_EX | LOCK_NB) == 0)
                return Outcome::held;
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK)
                return Outcome::unavailable;

            const auto now = Clock::now();
            if (now >= deadline)
                return Outcome::busy;
            std::this_thread::sleep_for (std::min<Clock::duration> (pollInterval, deadline - now));
        }
    }

    int fd = -1;
};

// Every save replaces the settings file, so a changed stamp means someone saved.
struct SaveStamp
{
    static SaveStamp of (const juce::File& file)
    {
        SaveStamp stamp;
        struct stat info;
        if (::stat (file.getFullPathName().toRawUTF8(), &info) == 0)
        {
#if JUCE_MAC
            const auto modified = info.st_mtimespec;
#else
            const auto modified = info.st_mtim;
#endif
            stamp = {(juce::int64)info.st_ino, (juce::int64)info.st_size, (juce::int64)modified.tv_sec,
                     (juce::int64)modified.tv_nsec};
        }
        return stamp;
    }

    bool operator== (const SaveStamp& other) const
    {
        return inode == other.inode && size == other.size && seconds == other.seconds &&
               nanoseconds == other.nanoseconds;
    }

    juce::int64 inode = 0, size = 0, seconds = 0, nanoseconds = 0;
};

using SettingsOperation = std::function<void (juce::PropertiesFile&)>;

// A kept change goes in only where the file still holds the value it replaced: a value
// another process saved meanwhile is newer, and stands.
bool applyKept (juce::StringPairArray& fileValues, const KeptChanges& kept)
{
    bool applied = false;
    for (int i = 0; i < kept.values.size(); ++i)
    {
        const auto& key = kept.values.getAllKeys()[i];
        const auto& replaced = kept.replaced.at (key);
        const bool unchanged = replaced.has_value() ? fileValues.containsKey (key) && fileValues[key] == *replaced
                                                    : !fileValues.containsKey (key);
        if (unchanged)
        {
            fileValues.set (key, kept.values.getAllValues()[i]);
            applied = true;
        }
    }
    return applied;
}

juce::PropertiesFile::Options inMemoryOptions (juce::PropertiesFile::Options options)
{
    options.doNotSave = true;
    options.millisecondsBeforeSaving = -1;
    return options;
}

// A file that is there but does not read as settings holds the user's data all the
// same: it is only moved aside, and only by a call that has something to write.
// Reads meanwhile see no stored values.
void runOnUnreadableFile (const juce::PropertiesFile::Options& options, const juce::File& file,
                          const SettingsOperation& operation, const KeptChanges& kept)
{
    juce::PropertiesFile view (juce::File(), inMemoryOptions (options));
    for (int i = 0; i < kept.values.size(); ++i) // what the file held is unknown: the user's change stands
        view.getAllProperties().set (kept.values.getAllKeys()[i], kept.values.getAllValues()[i]);

    operation (view);

    auto& memory = settingsMemory();
    const auto& values = view.getAllProperties();
    if (values.size() == 0)
    {
        memory.rememberRead (file, values);
        return;
    }

    const auto aside = file.getSiblingFile (file.getFileName() + ".unreadable");
    if (::rename (file.getFullPathName().toRawUTF8(), aside.getFullPathName().toRawUTF8()) != 0)
        return; // never written over

    juce::PropertiesFile fresh (file, options);
    fresh.getAllProperties().addArray (values);
    fresh.setNeedsToBeSaved (true);
    fresh.saveIfNeeded();
    memory.rememberRead (file, values);
}

void runOnFile (const juce::PropertiesFile::Options& options, const juce::File& file,
                const SettingsOperation& operation)
{
    juce::ApplicationProperties properties;
    properties.setStorageParameters (options);

    auto* settings = properties.getUserSettings();
    if (settings == nullptr)
        return;

    auto& memory = settingsMemory();
    const auto kept = memory.takeKept (file);

    if (!settings->isValidFile())
    {
        runOnUnreadableFile (options, file, operation, kept);
        return;
    }

    // Kept changes go in first, so the operation's own win where both set a key.
    if (applyKept (settings->getAllProperties(), kept))
        settings->setNeedsToBeSaved (true);

    operation (*settings);
    settings->saveIfNeeded();
    memory.rememberRead (file, settings->getAllProperties());
}

// While another holder keeps the lock, or the folder is not ours: the operation sees
// what this process knows of the file, and what it changes is kept in memory.
void runOnMemory (const juce::PropertiesFile::Options& options, const juce::File& file,
                  const SettingsOperation& operation, bool evenBeforeFirstRead)
{
    auto& memory = settingsMemory();
    juce::StringPairArray before (false);
    if (!memory.known (file, before) && !evenBeforeFirstRead)
        return;

    juce::PropertiesFile view (juce::File(), inMemoryOptions (options));
    view.getAllProperties().addArray (before);

    operation (view);
    memory.keep (file, before, view.getAllProperties());
}

void scheduleRetry();

enum class Waiting
{
    upToTheBound,        // writes
    unlessHolderIsStuck, // reads and last tries
    none,                // the message thread's retries
};

// How a call went: on the file, or on memory because of a holder or a folder not ours.
using Outcome = SettingsFileLock::Outcome;

// evenBeforeFirstRead: while the lock is held elsewhere, run the operation even if this
// process has never read the file (it then sees only its own kept changes).
Outcome accessUserSettings (const SettingsOperation& operation, Waiting waiting, bool evenBeforeFirstRead = true)
{
    const auto options = makeSettingsOptions();
    const auto file = options.getDefaultFile();
    auto& memory = settingsMemory();
    const auto now = Clock::now();
    const auto deadline = waiting == Waiting::none ? now : now + lockWait;
    auto outcome = Outcome::busy;

    // A thread of this process holds this one only while it works on the file or waits
    // for the file lock, so waiting for it stays within the same bound.
    HeldTurn threadTurn (settingsThreadTurn());
    if (threadTurn.takeBefore (deadline))
    {
        const bool waits = waiting == Waiting::upToTheBound ||
                           (waiting == Waiting::unlessHolderIsStuck && !memory.pausingWaits (file));
        const auto savedBefore = SaveStamp::of (file);
        const SettingsFileLock fileLock (file, waits ? deadline : Clock::now());

        // Unavailable is a file-system failure, not a holder: the file fails the same way.
        if (fileLock.outcome == Outcome::held || fileLock.outcome == Outcome::unavailable)
        {
            memory.noteLockOutcome (file, true);
            runOnFile (options, file, operation); // saves while both locks are held
            return fileLock.outcome;
        }

        if (fileLock.outcome == Outcome::busy && waits && SaveStamp::of (file) == savedBefore)
            memory.noteLockOutcome (file, false);
        outcome = fileLock.outcome;
        threadTurn.release();
    }

    runOnMemory (options, file, operation, evenBeforeFirstRead);
    if (outcome == Outcome::busy && memory.hasKept (file))
        scheduleRetry();
    return outcome;
}

Outcome saveKept (Waiting waiting)
{
    if (!settingsMemory().hasKept (makeSettingsOptions().getDefaultFile()))
        return Outcome::held;
    return accessUserSettings ([] (juce::PropertiesFile&) {}, waiting);
}

// Tries again on the message thread while changes are kept because of a holder, and
// once more when the framework shuts down (the host closing). One per plug-in file,
// living on the message thread only.
class KeptChangesRetry : private juce::Timer, private juce::DeletedAtShutdown
{
public:
    static void start()
    {
        if (closing)
            return; // the last try below is under way
        if (instance == nullptr)
            instance = new KeptChangesRetry();
        if (!instance->isTimerRunning())
            instance->startTimer (retryIntervalMs);
    }

    ~KeptChangesRetry() override
    {
        stopTimer();
        closing = true;
        saveKept (Waiting::unlessHolderIsStuck);
        closing = false;
        instance = nullptr; // the framework may start again, and this with it
    }

private:
    void timerCallback() override
    {
        if (saveKept (Waiting::none) != Outcome::busy)
            stopTimer();
    }

    static inline KeptChangesRetry* instance = nullptr;
    static inline bool closing = false;
};

// Only the message thread runs the timer; the update worker tries again by itself for
// what it stores, and a processor's destructor makes the last try.
void scheduleRetry()
{
    if (auto* messages = juce::MessageManager::getInstanceWithoutCreating();
        messages != nullptr && messages->isThisTheMessageThread())
        KeptChangesRetry::start();
}
} // namespace

juce::PropertiesFile::Options makeSettingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "ZQK";
    options.filenameSuffix = "settings";
#if JUCE_LINUX || JUCE_BSD
    // On Linux the folder is taken from the home folder, so this lands in ~/.config/ZQK.
    options.folderName = ".config/ZQK";
#else
    options.folderName = "ZQK";
#endif
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    // The framework's own lock lives in a shared folder and waits without limit:
    // withUserSettings locks the file itself.
    options.processLock = nullptr;
    return options;
}

void withUserSettings (const std::function<void (juce::PropertiesFile&)>& operation, SettingsAccess access)
{
    // Without an earlier read, nothing: the update worker must not take defaults for
    // what the user chose (it would fetch with update checks turned off).
    accessUserSettings (operation,
                        access == SettingsAccess::write ? Waiting::upToTheBound : Waiting::unlessHolderIsStuck, false);
}

bool savePendingSettings (PendingSave how)
{
    return saveKept (how == PendingSave::tryOnce ? Waiting::none : Waiting::unlessHolderIsStuck) != Outcome::busy;
}

UiSettings loadUiSettings (const juce::String& prefix, int defaultRefreshHz, bool defaultCheckForUpdates,
                           float defaultScale)
{
    UiSettings result{defaultScale, defaultRefreshHz, defaultCheckForUpdates};

    accessUserSettings (
        [&] (juce::PropertiesFile& settings)
        {
            result.uiScale = (float)settings.getDoubleValue (prefix + "_uiScale", (double)defaultScale);
            result.refreshHz = settings.getIntValue (prefix + "_refreshHz", defaultRefreshHz);
            result.checkForUpdates = settings.getBoolValue (prefix + "_checkForUpdates", defaultCheckForUpdates);
        },
        Waiting::unlessHolderIsStuck);

    return result;
}

UiSettings usableUiSettings (UiSettings stored, const UiSettings& defaults)
{
    if (!std::isfinite (stored.uiScale))
        stored.uiScale = defaults.uiScale;

    stored.uiScale = juce::jlimit (0.3f, 1.0f, stored.uiScale);
    stored.refreshHz = juce::jlimit (15, 60, stored.refreshHz);
    return stored;
}

namespace
{
void setUiSettings (juce::PropertiesFile& settings, const juce::String& prefix, const UiSettings& ui)
{
    settings.setValue (prefix + "_uiScale", (double)ui.uiScale);
    settings.setValue (prefix + "_refreshHz", ui.refreshHz);
    settings.setValue (prefix + "_checkForUpdates", ui.checkForUpdates);
}
} // namespace

void saveUiSettings (const juce::String& prefix, const UiSettings& ui)
{
    accessUserSettings (
        [&] (juce::PropertiesFile& settings)
        {
            setUiSettings (settings, prefix, ui);
            settings.saveIfNeeded();
        },
        Waiting::upToTheBound);
}

void saveUiSettingsAndCheckForUpdates (const juce::String& prefix, const UiSettings& ui)
{
    accessUserSettings (
        [&] (juce::PropertiesFile& settings)
        {
            setUiSettings (settings, prefix, ui);
            settings.setValue ("checkForUpdates", ui.checkForUpdates);
            settings.saveIfNeeded();
        },
        Waiting::upToTheBound);
}

bool isTutorialSeen (const juce::String& prefix)
{
    bool seen = false;
    accessUserSettings ([&] (juce::PropertiesFile& settings)
                        { seen = settings.getBoolValue (prefix + "_tutorialSeen", false); },
                        Waiting::unlessHolderIsStuck);
    return seen;
}

void markTutorialSeen (const juce::String& prefix, bool seen)
{
    accessUserSettings (
        [&] (juce::PropertiesFile& settings)
        {
            settings.setValue (prefix + "_tutorialSeen", seen);
            settings.saveIfNeeded();
        },
        Waiting::upToTheBound);
}

bool loadCheckForUpdates (bool fallback)
{
    bool enabled = fallback;

    accessUserSettings (
        [&] (juce::PropertiesFile& settings)
        {
            const auto sumChoice = settings.getBoolValue ("sum_checkForUpdates", fallback);
            enabled = settings.getBoolValue ("checkForUpdates", sumChoice);
        },
        Waiting::unlessHolderIsStuck);

    return enabled;
}

void saveCheckForUpdates (bool enabled)
{
    accessUserSettings (
        [&] (juce::PropertiesFile& settings)
        {
            settings.setValue ("checkForUpdates", enabled);
            settings.saveIfNeeded();
        },
        Waiting::upToTheBound);
}

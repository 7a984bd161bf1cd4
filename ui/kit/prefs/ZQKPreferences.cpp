#include "ui/kit/prefs/ZQKPreferences.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;

// Every call runs on a host thread (the message thread, the update worker that a
// Sum's destructor joins): none may wait longer than this for another holder.
constexpr auto lockWait = std::chrono::milliseconds (200);

// After a wait ran out with nobody saving meanwhile (a holder that is stuck, not one
// of several busy ones), calls do not wait for the file lock for a while, or until
// one gets it: an editor's constructor or a menu choice makes several calls, and
// together they may wait once, not once each.
constexpr auto noWaitAfterStuckHolder = std::chrono::milliseconds (1000);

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

    juce::StringPairArray takeUnsaved (const juce::File& file)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        forFile (file);
        auto taken = unsaved;
        unsaved.clear();
        return taken;
    }

    void rememberRead (const juce::File& file, const juce::StringPairArray& values)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        forFile (file);
        lastRead = values;
        haveRead = true;
    }

    // The values last read with this process's unsaved changes over them; false when
    // this process has not read the file yet.
    bool known (const juce::File& file, juce::StringPairArray& values)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        forFile (file);
        values = lastRead;
        values.addArray (unsaved);
        return haveRead;
    }

    // Removed keys are not carried over: no caller removes any.
    void keepUnsaved (const juce::File& file, const juce::StringPairArray& before, const juce::StringPairArray& after)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        forFile (file);
        for (int i = 0; i < after.size(); ++i)
        {
            const auto& key = after.getAllKeys()[i];
            const auto& value = after.getAllValues()[i];
            if (!before.containsKey (key) || before[key] != value)
                unsaved.set (key, value);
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
        unsaved.clear();
        haveRead = false;
        noWaitUntil = {};
    }

    std::mutex mutex;
    juce::File knownFile;
    juce::StringPairArray lastRead{false}, unsaved{false}; // keys are case-sensitive, as in the file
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
        unavailable, // no lock to be had here (no folder, not ours, no locking): go on without
    };

    SettingsFileLock (const juce::File& settingsFile, Clock::time_point deadline)
    {
        fd = openLockFile (settingsFile);
        outcome = fd < 0 ? Outcome::unavailable : lockBefore (deadline);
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
    static int openLockFile (const juce::File& settingsFile)
    {
        const auto folder = settingsFile.getParentDirectory();
        folder.getParentDirectory().createDirectory();

        const auto folderPath = folder.getFullPathName();
        ::mkdir (folderPath.toRawUTF8(), 0700);

        struct stat info;
        if (::stat (folderPath.toRawUTF8(), &info) != 0 || !S_ISDIR (info.st_mode) || info.st_uid != ::geteuid())
            return -1;
        // An older build made the folder with the process's umask.
        if ((info.st_mode & 0777) != 0700 && ::chmod (folderPath.toRawUTF8(), 0700) != 0)
            return -1;

        const auto lockPath = settingsFile.getSiblingFile (settingsFile.getFileName() + ".lock").getFullPathName();
        const int lockFd = ::open (lockPath.toRawUTF8(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lockFd < 0)
            return -1;

        if (::fstat (lockFd, &info) != 0 || !S_ISREG (info.st_mode) || info.st_uid != ::geteuid() ||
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

void runOnFile (const juce::PropertiesFile::Options& options, const juce::File& file,
                const SettingsOperation& operation)
{
    juce::ApplicationProperties properties;
    properties.setStorageParameters (options);

    auto* settings = properties.getUserSettings();
    if (settings == nullptr)
        return;

    // Changes kept while the lock was held elsewhere go in first, so the operation's own
    // win where both set a key.
    auto& memory = settingsMemory();
    if (const auto unsaved = memory.takeUnsaved (file); unsaved.size() > 0)
    {
        settings->getAllProperties().addArray (unsaved);
        settings->setNeedsToBeSaved (true);
    }

    operation (*settings);
    settings->saveIfNeeded();
    memory.rememberRead (file, settings->getAllProperties());
}

// While another holder keeps the lock: the operation sees what this process knows of
// the file, and what it changes waits in memory for the next call that gets the lock.
void runOnMemory (const juce::PropertiesFile::Options& options, const juce::File& file,
                  const SettingsOperation& operation, bool evenBeforeFirstRead)
{
    auto& memory = settingsMemory();
    juce::StringPairArray before (false);
    if (!memory.known (file, before) && !evenBeforeFirstRead)
        return;

    auto memoryOptions = options;
    memoryOptions.doNotSave = true;
    memoryOptions.millisecondsBeforeSaving = -1;
    juce::PropertiesFile view (juce::File(), memoryOptions);
    view.getAllProperties().addArray (before);

    operation (view);
    memory.keepUnsaved (file, before, view.getAllProperties());
}

// evenBeforeFirstRead: while the lock is held elsewhere, run the operation even if this
// process has never read the file (it then sees only its own unsaved changes).
void accessUserSettings (const SettingsOperation& operation, bool evenBeforeFirstRead = true)
{
    const auto options = makeSettingsOptions();
    const auto file = options.getDefaultFile();
    auto& memory = settingsMemory();
    const auto deadline = Clock::now() + lockWait;

    // A thread of this process holds this one only while it works on the file or waits
    // for the file lock, so waiting for it stays within the same bound.
    HeldTurn threadTurn (settingsThreadTurn());
    if (threadTurn.takeBefore (deadline))
    {
        const bool waits = !memory.pausingWaits (file);
        const auto savedBefore = SaveStamp::of (file);
        const SettingsFileLock fileLock (file, waits ? deadline : Clock::now());

        // Unavailable is a file-system failure, not a holder: the file fails the same way.
        if (fileLock.outcome != SettingsFileLock::Outcome::busy)
        {
            memory.noteLockOutcome (file, true);
            runOnFile (options, file, operation); // saves while both locks are held
            return;
        }

        if (waits && SaveStamp::of (file) == savedBefore)
            memory.noteLockOutcome (file, false);
        threadTurn.release();
    }

    runOnMemory (options, file, operation, evenBeforeFirstRead);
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

void withUserSettings (const std::function<void (juce::PropertiesFile&)>& operation)
{
    // Without an earlier read, nothing: the update worker must not take defaults for
    // what the user chose (it would fetch with update checks turned off).
    accessUserSettings (operation, false);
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
        });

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

void saveUiSettings (const juce::String& prefix, const UiSettings& ui)
{
    accessUserSettings (
        [&] (juce::PropertiesFile& settings)
        {
            settings.setValue (prefix + "_uiScale", (double)ui.uiScale);
            settings.setValue (prefix + "_refreshHz", ui.refreshHz);
            settings.setValue (prefix + "_checkForUpdates", ui.checkForUpdates);
            settings.saveIfNeeded();
        });
}

bool isTutorialSeen (const juce::String& prefix)
{
    bool seen = false;
    accessUserSettings ([&] (juce::PropertiesFile& settings)
                        { seen = settings.getBoolValue (prefix + "_tutorialSeen", false); });
    return seen;
}

void markTutorialSeen (const juce::String& prefix, bool seen)
{
    accessUserSettings (
        [&] (juce::PropertiesFile& settings)
        {
            settings.setValue (prefix + "_tutorialSeen", seen);
            settings.saveIfNeeded();
        });
}

bool loadCheckForUpdates (bool fallback)
{
    bool enabled = fallback;

    accessUserSettings (
        [&] (juce::PropertiesFile& settings)
        {
            const auto sumChoice = settings.getBoolValue ("sum_checkForUpdates", fallback);
            enabled = settings.getBoolValue ("checkForUpdates", sumChoice);
        });

    return enabled;
}

void saveCheckForUpdates (bool enabled)
{
    accessUserSettings (
        [&] (juce::PropertiesFile& settings)
        {
            settings.setValue ("checkForUpdates", enabled);
            settings.saveIfNeeded();
        });
}

#include "ui/kit/prefs/ZQKPreferences.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <limits>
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

// When the user made a change: microseconds since 1970 (UTC) by the wall clock, the one
// clock every process of the user shares. 0 stands for unknown: a value saved by an
// earlier build or typed in by hand.
using ChangeTime = juce::int64;

// A stamp beyond this is taken for text typed in by hand rather than a time; it also keeps
// every sum below from overflowing.
constexpr ChangeTime latestUsableTime = std::numeric_limits<ChangeTime>::max() / 4;

ChangeTime wallClockNow()
{
    using namespace std::chrono;
    return (ChangeTime)duration_cast<microseconds> (system_clock::now().time_since_epoch()).count();
}

// A change is later than every value the file held when the user made it, whatever the
// clocks said: the one noted then may carry a time ahead of this clock (set back since).
ChangeTime laterThanNoted (ChangeTime time, ChangeTime noted)
{
    return noted > 0 ? std::min (latestUsableTime, std::max (time, noted + 1)) : time;
}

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

// What the file holds: its values and, beside each, when the user made the change that
// put it there (keys without a time have no entry).
struct StoredSettings
{
    juce::StringPairArray values{false}; // keys are case-sensitive, as in the file
    std::map<juce::String, ChangeTime> times;

    ChangeTime timeOf (const juce::String& key) const
    {
        const auto found = times.find (key);
        return found != times.end() ? found->second : 0;
    }

    ChangeTime latest() const
    {
        ChangeTime latestTime = 0;
        for (const auto& [key, time] : times)
            latestTime = std::max (latestTime, time);
        return latestTime;
    }

    void set (const juce::String& key, const juce::String& value, ChangeTime time)
    {
        values.set (key, value);
        if (time > 0)
            times[key] = time;
        else
            times.erase (key);
    }
};

// Changes made while the file could not be had (another holder kept the lock, or it
// could not be opened or read): each with the time the user made it and what the file
// held for its key then (none inside: the key was absent). A key without an entry in
// fileHeld had no known value then (the file could not be read).
struct KeptChanges
{
    juce::StringPairArray values{false};
    std::map<juce::String, ChangeTime> times;
    std::map<juce::String, std::optional<juce::String>> fileHeld;

    bool isEmpty() const { return values.size() == 0; }
};

// The file as it stands, read without the lock: every save replaces the file whole, so a
// read sees one save or the next, never half of one. None when the file is there but
// could not be opened, read or parsed.
using FileValues = std::optional<StoredSettings>;

// What this process knows beside the file: the values it last read there and the
// changes it made while the file could not be had, which the next call that gets it
// saves. Held for copies only, never while waiting.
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

    // The keys the operation changed against what it was shown; removed keys are not
    // carried over: no caller removes any.
    static juce::StringArray changedKeys (const juce::StringPairArray& before, const juce::StringPairArray& after)
    {
        juce::StringArray keys;
        for (int i = 0; i < after.size(); ++i)
        {
            const auto& key = after.getAllKeys()[i];
            if (!before.containsKey (key) || before[key] != after.getAllValues()[i])
                keys.add (key);
        }
        return keys;
    }

    // fileNow: what the file held when the user made these changes, at `time`. A key
    // changed twice takes the latest change, its time and the file as it was then.
    void keep (const juce::File& file, const juce::StringArray& keys, const juce::StringPairArray& after,
               const FileValues& fileNow, ChangeTime time)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        forFile (file);
        for (const auto& key : keys)
        {
            kept.values.set (key, after[key]);
            kept.times[key] = fileNow.has_value() ? laterThanNoted (time, fileNow->timeOf (key)) : time;
            if (!fileNow.has_value())
                kept.fileHeld.erase (key);
            else if (fileNow->values.containsKey (key))
                kept.fileHeld[key] = fileNow->values.getValue (key, {});
            else
                kept.fileHeld[key] = std::nullopt;
        }
    }

    // The time of a change made now: the wall clock's, but later than every change this
    // process made or found in the file, so that a clock set back (by hand, by a time
    // server) cannot put the user's new choice behind one already known to be older.
    ChangeTime newChangeTime (const juce::File& file)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        forFile (file);
        lastIssued = std::min (latestUsableTime, std::max ({wallClockNow(), lastIssued + 1, latestSeen + 1}));
        return lastIssued;
    }

    void noteTimesIn (const juce::File& file, const StoredSettings& stored)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        forFile (file);
        latestSeen = std::max (latestSeen, stored.latest());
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
        lastIssued = latestSeen = 0;
    }

    std::mutex mutex;
    juce::File knownFile;
    juce::StringPairArray lastRead{false};
    KeptChanges kept;
    bool haveRead = false;
    Clock::time_point noWaitUntil;
    ChangeTime lastIssued = 0, latestSeen = 0;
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
        busy,         // another holder kept it past the deadline
        notOurs,      // the folder or the lock file belongs to another user: leave both alone
        unavailable,  // no lock to be had here (no folder, no locking): go on without
        failedForNow, // descriptors used up, an I/O error: kept and tried again, as for a busy lock
    };

    // whenRefused runs once, when the lock is found held and before waiting for it.
    SettingsFileLock (const juce::File& settingsFile, Clock::time_point deadline,
                      const std::function<void()>& whenRefused = {})
    {
        fd = openLockFile (settingsFile, outcome);
        if (fd >= 0)
            outcome = lockBefore (deadline, whenRefused);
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
            // Going on without the lock would fail on the file the same way, and may
            // find it readable again a moment later.
            else if (isPassingFailure (errno))
                failure = Outcome::failedForNow;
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

    static bool isPassingFailure (int error)
    {
        return error == EMFILE || error == ENFILE || error == ENOMEM || error == EIO || error == EINTR ||
               error == EAGAIN;
    }

    static std::atomic<Clock::rep>& lastRelease()
    {
        static std::atomic<Clock::rep> time{0};
        return time;
    }

    Outcome lockBefore (Clock::time_point deadline, const std::function<void()>& whenRefused) const
    {
        bool refused = false;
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
            if (!std::exchange (refused, true) && whenRefused)
                whenRefused();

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

// Whether a change replaces what the file holds for its key: the change the user made last
// stands. A value with a time gives way only to a change made later; of two made in the
// same microsecond (in two processes, since one process never gives two changes one time)
// the greater text stands, so that the file ends the same whichever saves first. A value
// without a time (saved by an earlier build or typed in by hand, or no value at all) is
// older than any change, unless the change was kept and the file has held another value
// since then (heldThen, nullptr when that is unknown): that one was saved after the user
// made the change, by a build that writes no times.
bool replaces (const StoredSettings& file, const juce::String& key, const juce::String& value, ChangeTime time,
               const std::optional<juce::String>* heldThen)
{
    if (const auto fileTime = file.timeOf (key); fileTime > 0)
        return time > fileTime || (time == fileTime && value.compare (file.values[key]) > 0);
    if (heldThen == nullptr)
        return true;
    return heldThen->has_value() ? file.values.containsKey (key) && file.values[key] == **heldThen
                                 : !file.values.containsKey (key);
}

bool applyKept (StoredSettings& file, const KeptChanges& kept)
{
    bool applied = false;
    for (int i = 0; i < kept.values.size(); ++i)
    {
        const auto& key = kept.values.getAllKeys()[i];
        const auto& value = kept.values.getAllValues()[i];
        const auto timeFound = kept.times.find (key);
        const auto time = timeFound != kept.times.end() ? timeFound->second : ChangeTime (0);
        const auto then = kept.fileHeld.find (key);
        if (replaces (file, key, value, time, then != kept.fileHeld.end() ? &then->second : nullptr))
        {
            file.set (key, value, time);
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

// The framework takes a file it cannot stat for an absent one, and would write a new
// file over it with only the keys of one call.
bool cannotTellIfThere (const juce::File& file)
{
    struct stat info;
    return ::stat (file.getFullPathName().toRawUTF8(), &info) != 0 && errno != ENOENT && errno != ENOTDIR;
}

enum class ReadFailure
{
    none,
    absent,
    failed, // could not be opened or read to its end
};

// The file's bytes, or none with the reason.
std::optional<juce::MemoryBlock> readBytes (const juce::File& file, ReadFailure& failure)
{
    failure = ReadFailure::failed;
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        if (errno == ENOENT || errno == ENOTDIR)
            failure = ReadFailure::absent;
        return std::nullopt;
    }

    juce::MemoryBlock bytes;
    char chunk[4096];
    for (;;)
    {
        const auto got = ::read (fd, chunk, sizeof (chunk));
        if (got > 0)
        {
            bytes.append (chunk, (size_t)got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        ::close (fd);
        if (got < 0)
            return std::nullopt;
        failure = ReadFailure::none;
        return bytes;
    }
}

// The attribute beside a value that says when the user made the change. The framework's
// reader, and so every earlier build, reads only the name and the value and passes over
// it; such a build's save leaves it out, and its values are then taken for older than any
// change.
const char* const changeTimeAttribute = "at";

// The framework's XML format, read as the framework reads it (the value is the "val"
// attribute, or the element inside for a value that is XML itself), with the times.
std::optional<StoredSettings> parseSettings (const juce::MemoryBlock& bytes)
{
    const auto text = juce::String::createStringFromData (bytes.getData(), (int)bytes.getSize());
    const auto xml = juce::parseXMLIfTagMatches (text, "PROPERTIES");
    if (xml == nullptr)
        return std::nullopt;

    StoredSettings stored;
    for (auto* element : xml->getChildWithTagNameIterator ("VALUE"))
    {
        const auto name = element->getStringAttribute ("name");
        if (name.isEmpty())
            continue;
        const auto* inner = element->getFirstChildElement();
        const auto value = inner != nullptr
                               ? inner->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader())
                               : element->getStringAttribute ("val");
        const auto timeText = element->getStringAttribute (changeTimeAttribute);
        const auto time = timeText.containsOnly ("0123456789") ? timeText.getLargeIntValue() : ChangeTime (0);
        stored.set (name, value, time <= latestUsableTime ? time : 0);
    }
    return stored;
}

// As the framework writes the file, with each value's time beside it. Replaces the file
// whole, as the framework does.
bool writeSettings (const juce::File& file, const StoredSettings& stored)
{
    juce::XmlElement document ("PROPERTIES");
    for (int i = 0; i < stored.values.size(); ++i)
    {
        const auto& key = stored.values.getAllKeys()[i];
        const auto& value = stored.values.getAllValues()[i];
        auto* element = document.createNewChildElement ("VALUE");
        element->setAttribute ("name", key);
        if (auto inner = juce::parseXML (value))
            element->addChildElement (inner.release());
        else
            element->setAttribute ("val", value);
        if (const auto time = stored.timeOf (key); time > 0)
            element->setAttribute (changeTimeAttribute, juce::String (time));
    }
    return document.writeTo (file, {});
}

struct FileRead
{
    enum class Result
    {
        read, // absent counts as read, with nothing in it
        cannotRead,
        unparsable, // bytes were read and do not read as settings
    };
    Result result = Result::cannotRead;
    StoredSettings stored;
};

FileRead readSettingsFile (const juce::PropertiesFile::Options& options, const juce::File& file)
{
    FileRead read;
    if (cannotTellIfThere (file))
        return read;

    auto failure = ReadFailure::failed;
    const auto bytes = readBytes (file, failure);
    if (!bytes.has_value())
    {
        if (failure == ReadFailure::absent)
            read.result = FileRead::Result::read;
        return read;
    }

    if (auto parsed = parseSettings (*bytes))
    {
        read.result = FileRead::Result::read;
        read.stored = std::move (*parsed);
        return read;
    }

    // The framework also reads its binary format, which no build writes.
    juce::PropertiesFile framework (file, inMemoryOptions (options));
    if (framework.isValidFile())
    {
        read.result = FileRead::Result::read;
        read.stored.values.addArray (framework.getAllProperties());
        return read;
    }
    read.result = FileRead::Result::unparsable;
    return read;
}

FileValues readValuesNow (const juce::PropertiesFile::Options& options, const juce::File& file)
{
    auto read = readSettingsFile (options, file);
    if (read.result != FileRead::Result::read)
        return std::nullopt;
    settingsMemory().noteTimesIn (file, read.stored);
    return std::move (read.stored);
}

// The keys an operation wrote: those it changed, and those the user chose even where the
// choice equals the value known (a choice made later than another process's value).
juce::StringArray writtenKeys (const juce::StringPairArray& before, const juce::StringPairArray& after,
                               const juce::StringArray& chosenKeys)
{
    auto keys = SettingsMemory::changedKeys (before, after);
    for (const auto& key : chosenKeys)
        if (after.containsKey (key))
            keys.addIfNotAlreadyThere (key);
    return keys;
}

// What the file held for a key when it was noted: none inside when the key was absent; a
// null pointer when it is unknown (not noted, or the file could not be read then).
struct NotedValue
{
    NotedValue (const std::optional<StoredSettings>& fileThen, const juce::String& key)
    {
        if (!fileThen.has_value())
            return;
        if (fileThen->values.containsKey (key))
            held = fileThen->values.getValue (key, {});
        known = true;
    }

    const std::optional<juce::String>* get() const { return known ? &held : nullptr; }

    std::optional<juce::String> held;
    bool known = false;
};

// How the file stood when a change was made: as read now (the lock was had at once, so
// nothing was saved since), as noted before waiting for the lock, or unknown (the wait was
// not noted, or the file could not be read then).
struct FileWhenChanged
{
    bool waited = false;
    std::optional<FileValues> noted;

    const StoredSettings* get (const StoredSettings& now) const
    {
        if (!waited)
            return &now;
        return noted.has_value() && noted->has_value() ? &**noted : nullptr;
    }
};

// Runs the operation on the stored values, and takes in what it wrote as changes made at
// `time`, each where it replaces the stored value. The user settings fall back on the
// all-users file for keys they do not hold, as with the framework's ApplicationProperties;
// nothing writes that file. True when something changed.
bool runOperation (const juce::PropertiesFile::Options& options, StoredSettings& stored,
                   const SettingsOperation& operation, const juce::StringArray& chosenKeys, ChangeTime time,
                   const FileWhenChanged& fileThen = {})
{
    auto commonOptions = options;
    commonOptions.commonToAllUsers = true;
    juce::PropertiesFile common (commonOptions.getDefaultFile(), inMemoryOptions (commonOptions));

    juce::PropertiesFile view (juce::File(), inMemoryOptions (options));
    view.setFallbackPropertySet (&common);
    view.getAllProperties().addArray (stored.values);

    operation (view);

    // Copied: `stored` changes below.
    const auto* thenPointer = fileThen.get (stored);
    const auto then = thenPointer != nullptr ? std::optional<StoredSettings> (*thenPointer) : std::nullopt;

    bool changed = false;
    const auto& after = view.getAllProperties();
    for (const auto& key : writtenKeys (stored.values, after, chosenKeys))
    {
        const auto keyTime = then.has_value() ? laterThanNoted (time, then->timeOf (key)) : time;
        const NotedValue heldThen (then, key);
        if (replaces (stored, key, after[key], keyTime, heldThen.get()))
        {
            stored.set (key, after[key], keyTime);
            changed = true;
        }
    }
    return changed;
}

// A file that is there but does not read as settings holds the user's data all the
// same: it is only moved aside, and only by a call that has something to write.
// Reads meanwhile see no stored values.
void runOnUnreadableFile (const juce::PropertiesFile::Options& options, const juce::File& file,
                          const SettingsOperation& operation, const KeptChanges& kept,
                          const juce::StringArray& chosenKeys, ChangeTime time)
{
    StoredSettings stored;
    KeptChanges keptStanding = kept;
    keptStanding.fileHeld.clear(); // what the file held is unknown: the user's change stands
    applyKept (stored, keptStanding);
    runOperation (options, stored, operation, chosenKeys, time);

    auto& memory = settingsMemory();
    if (stored.values.size() == 0)
    {
        memory.rememberRead (file, stored.values);
        return;
    }

    const auto aside = file.getSiblingFile (file.getFileName() + ".unreadable");
    if (::rename (file.getFullPathName().toRawUTF8(), aside.getFullPathName().toRawUTF8()) != 0)
        return; // never written over

    writeSettings (file, stored);
    memory.rememberRead (file, stored.values);
}

// False when the file is there but could not be opened or read: nothing was run, and
// the caller keeps the operation's changes as for a busy lock.
bool runOnFile (const juce::PropertiesFile::Options& options, const juce::File& file,
                const SettingsOperation& operation, const juce::StringArray& chosenKeys, ChangeTime time,
                const FileWhenChanged& fileThen)
{
    auto read = readSettingsFile (options, file);
    if (read.result == FileRead::Result::cannotRead)
        return false;

    auto& memory = settingsMemory();
    if (read.result == FileRead::Result::unparsable)
    {
        runOnUnreadableFile (options, file, operation, memory.takeKept (file), chosenKeys, time);
        return true;
    }

    auto& stored = read.stored;
    memory.noteTimesIn (file, stored);

    // Kept changes go in first: the operation's own were made later.
    bool changed = applyKept (stored, memory.takeKept (file));
    changed = runOperation (options, stored, operation, chosenKeys, time, fileThen) || changed;

    // A failed save (folder not writable, disk full) leaves the old file; this process
    // goes on with its values.
    if (changed)
        writeSettings (file, stored);
    memory.rememberRead (file, stored.values);
    return true;
}

// While the file cannot be had (another holder keeps the lock, it cannot be opened or
// read) or the folder is not ours: the operation sees what this process knows of the
// file, and what it changes is kept in memory with the file's values as they stood
// when the change was made (fileThen, else read now; never read in a folder not ours).
void runOnMemory (const juce::PropertiesFile::Options& options, const juce::File& file,
                  const SettingsOperation& operation, bool evenBeforeFirstRead, bool mayReadFile,
                  const std::optional<FileValues>& fileThen, const juce::StringArray& chosenKeys, ChangeTime time)
{
    auto& memory = settingsMemory();
    juce::StringPairArray before (false);
    if (!memory.known (file, before) && !evenBeforeFirstRead)
        return;

    juce::PropertiesFile view (juce::File(), inMemoryOptions (options));
    view.getAllProperties().addArray (before);

    operation (view);
    const auto changed = writtenKeys (before, view.getAllProperties(), chosenKeys);
    if (changed.isEmpty())
        return;

    const auto fileNow = fileThen.has_value() ? *fileThen : mayReadFile ? readValuesNow (options, file) : FileValues();
    memory.keep (file, changed, view.getAllProperties(), fileNow, time);
}

void scheduleRetry();

enum class Waiting
{
    upToTheBound,        // writes
    unlessHolderIsStuck, // reads and last tries
    none,                // the message thread's retries
};

// How a call went: on the file, or on memory because of a holder, a file that could
// not be read or a folder not ours.
using Outcome = SettingsFileLock::Outcome;

bool worthTryingAgain (Outcome outcome)
{
    return outcome == Outcome::busy || outcome == Outcome::failedForNow;
}

// evenBeforeFirstRead: while the file cannot be had, run the operation even if this
// process has never read the file (it then sees only its own kept changes). chosenKeys:
// the keys the user chose a value for, each a change even where it equals what is known.
Outcome accessUserSettings (const SettingsOperation& operation, Waiting waiting, bool evenBeforeFirstRead = true,
                            const juce::StringArray& chosenKeys = {})
{
    const auto options = makeSettingsOptions();
    const auto file = options.getDefaultFile();
    auto& memory = settingsMemory();
    const auto changeTime = memory.newChangeTime (file);
    const auto now = Clock::now();
    const auto deadline = waiting == Waiting::none ? now : now + lockWait;
    auto outcome = Outcome::busy;

    // A thread of this process holds this one only while it works on the file or waits
    // for the file lock, so waiting for it stays within the same bound.
    HeldTurn threadTurn (settingsThreadTurn());
    FileWhenChanged fileThen;
    if (threadTurn.takeBefore (deadline))
    {
        const bool waits = waiting == Waiting::upToTheBound ||
                           (waiting == Waiting::unlessHolderIsStuck && !memory.pausingWaits (file));
        const auto savedBefore = SaveStamp::of (file);

        // A call that finds the lock held may wait; a write then notes the file as it
        // stands before waiting: a save made while it waits came after the user's change.
        const auto noteFile = [&]
        {
            fileThen.waited = true;
            if (waiting == Waiting::upToTheBound)
                fileThen.noted = readValuesNow (options, file);
        };
        const SettingsFileLock fileLock (file, waits ? deadline : Clock::now(), noteFile);

        // Unavailable is a file-system failure, not a holder: the file fails the same way.
        if (fileLock.outcome == Outcome::held || fileLock.outcome == Outcome::unavailable)
        {
            memory.noteLockOutcome (file, true);
            // Saves while both locks are held.
            if (runOnFile (options, file, operation, chosenKeys, changeTime, fileThen))
                return fileLock.outcome;
            outcome = Outcome::failedForNow;
        }
        else
        {
            if (fileLock.outcome == Outcome::busy && waits && SaveStamp::of (file) == savedBefore)
                memory.noteLockOutcome (file, false);
            outcome = fileLock.outcome;
        }
        threadTurn.release(); // the file lock goes with this scope
    }

    runOnMemory (options, file, operation, evenBeforeFirstRead, outcome != Outcome::notOurs, fileThen.noted, chosenKeys,
                 changeTime);
    if (worthTryingAgain (outcome) && memory.hasKept (file))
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
        if (!worthTryingAgain (saveKept (Waiting::none)))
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
    return !worthTryingAgain (saveKept (how == PendingSave::tryOnce ? Waiting::none : Waiting::unlessHolderIsStuck));
}

namespace
{
juce::String uiScaleKey (const juce::String& prefix)
{
    return prefix + "_uiScale";
}

juce::String refreshHzKey (const juce::String& prefix)
{
    return prefix + "_refreshHz";
}

juce::String checkForUpdatesKey (const juce::String& prefix)
{
    return prefix + "_checkForUpdates";
}

// A write of the user's: waits the bound, every key it names is a change made now, even
// one equal to what is known, and what it does not name stays as the file has it.
void saveNow (const juce::StringArray& keys, const std::function<void (juce::PropertiesFile&)>& change)
{
    accessUserSettings (
        [&] (juce::PropertiesFile& settings)
        {
            change (settings);
            settings.saveIfNeeded();
        },
        Waiting::upToTheBound, true, keys);
}
} // namespace

UiSettings loadUiSettings (const juce::String& prefix, int defaultRefreshHz, bool defaultCheckForUpdates,
                           float defaultScale)
{
    UiSettings result{defaultScale, defaultRefreshHz, defaultCheckForUpdates};

    accessUserSettings (
        [&] (juce::PropertiesFile& settings)
        {
            result.uiScale = (float)settings.getDoubleValue (uiScaleKey (prefix), (double)defaultScale);
            result.refreshHz = settings.getIntValue (refreshHzKey (prefix), defaultRefreshHz);
            result.checkForUpdates = settings.getBoolValue (checkForUpdatesKey (prefix), defaultCheckForUpdates);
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

void saveUiSettings (const juce::String& prefix, const UiSettings& ui)
{
    saveNow ({uiScaleKey (prefix), refreshHzKey (prefix), checkForUpdatesKey (prefix)},
             [&] (juce::PropertiesFile& settings)
             {
                 settings.setValue (uiScaleKey (prefix), (double)ui.uiScale);
                 settings.setValue (refreshHzKey (prefix), ui.refreshHz);
                 settings.setValue (checkForUpdatesKey (prefix), ui.checkForUpdates);
             });
}

void saveUiScale (const juce::String& prefix, float scale)
{
    saveNow ({uiScaleKey (prefix)},
             [&] (juce::PropertiesFile& settings) { settings.setValue (uiScaleKey (prefix), (double)scale); });
}

void saveRefreshHz (const juce::String& prefix, int hz)
{
    saveNow ({refreshHzKey (prefix)},
             [&] (juce::PropertiesFile& settings) { settings.setValue (refreshHzKey (prefix), hz); });
}

void saveUpdateCheckChoice (const juce::String& prefix, bool enabled)
{
    saveNow ({checkForUpdatesKey (prefix), "checkForUpdates"},
             [&] (juce::PropertiesFile& settings)
             {
                 settings.setValue (checkForUpdatesKey (prefix), enabled);
                 settings.setValue ("checkForUpdates", enabled);
             });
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
    saveNow ({prefix + "_tutorialSeen"},
             [&] (juce::PropertiesFile& settings) { settings.setValue (prefix + "_tutorialSeen", seen); });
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
    saveNow ({"checkForUpdates"},
             [&] (juce::PropertiesFile& settings) { settings.setValue ("checkForUpdates", enabled); });
}

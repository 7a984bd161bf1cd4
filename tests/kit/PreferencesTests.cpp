#include "HeldSettingsLock.h"
#include "KitTestSupport.h"

#include "ui/kit/ZQKPreferences.h"
#include "ui/kit/ZQKSettingsMenu.h"
#include "ui/kit/prefs/ZQKUpdateCheck.h"
#include "ui/kit/prefs/ZQKUpdateWorker.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace zqk::test;

namespace
{
// Every test gets its own home folder, so the user's real settings are never touched.
class Preferences : public ::testing::Test
{
protected:
    void SetUp() override
    {
        oldHome = juce::SystemStats::getEnvironmentVariable ("HOME", {});
        home = testHome = juce::File::createTempFile ("zqk-home");
        ASSERT_TRUE (home.createDirectory());
        ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    }

    void TearDown() override
    {
        ::setenv ("HOME", oldHome.toRawUTF8(), 1);
        testHome.deleteRecursively();
    }

    // A home of its own for one case of a table, inherited by the processes it starts.
    void useHomeOfItsOwn (const juce::String& name)
    {
        home = testHome.getChildFile (name);
        ASSERT_TRUE (home.createDirectory());
        ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    }

    juce::File settingsFile() const { return home.getChildFile (".config/ZQK/ZQK.settings"); }

    // The stored text of a key, or "<absent>".
    juce::String stored (const juce::String& key) const
    {
        const auto xml = juce::parseXML (settingsFile());

        if (xml == nullptr)
            return "<absent>";

        for (auto* value : xml->getChildWithTagNameIterator ("VALUE"))
            if (value->getStringAttribute ("name") == key)
                return value->getStringAttribute ("val");

        return "<absent>";
    }

    void writeRaw (const juce::String& key, const juce::String& text)
    {
        juce::PropertiesFile file (makeSettingsOptions());
        file.setValue (key, text);
        ASSERT_TRUE (file.save());
    }

    juce::File lockFile() const { return settingsFile().getSiblingFile ("ZQK.settings.lock"); }

    juce::String oldHome;
    juce::File home, testHome;
};

int permissionsOf (const juce::File& file)
{
    struct stat info;
    return ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 ? (int)(info.st_mode & 07777) : -1;
}

// What a child process says, one word of known length at a time; empty once it ended.
juce::String nextWord (juce::ChildProcess& child, int length)
{
    char said[16] = {};
    return child.readProcessOutput (said, length) == length ? juce::String (said, (size_t)length) : juce::String();
}

// Polls until the condition holds or the child has ended; the child's own lifetime is
// the bound.
template <typename Condition> bool holdsBeforeTheChildEnds (juce::ChildProcess& child, Condition&& condition)
{
    while (!condition())
    {
        if (!child.isRunning())
            return condition();
        juce::Thread::sleep (10);
    }
    return true;
}

// A port on 127.0.0.1 where nothing listens: a connection there is refused at once.
int closedLocalPort()
{
    juce::StreamingSocket socket;
    if (!socket.createListener (0, "127.0.0.1"))
        return 9;
    const auto port = socket.getBoundPort();
    socket.close();
    return port;
}
} // namespace

TEST_F (Preferences, FreshMachineGivesDefaults)
{
    const auto ui = loadUiSettings ("sum", 15, true, 0.5f);
    EXPECT_FLOAT_EQ (ui.uiScale, 0.5f);
    EXPECT_EQ (ui.refreshHz, 15);
    EXPECT_TRUE (ui.checkForUpdates);
    EXPECT_FALSE (isTutorialSeen ("sum"));
    EXPECT_TRUE (loadCheckForUpdates (true));
    EXPECT_FALSE (loadCheckForUpdates (false));
    EXPECT_FALSE (settingsFile().exists()); // reading alone writes nothing
}

TEST_F (Preferences, OptionsAndFileLocation)
{
    const auto options = makeSettingsOptions();
    EXPECT_EQ (options.applicationName, "ZQK");
    EXPECT_EQ (options.filenameSuffix, "settings");
    EXPECT_FALSE (options.commonToAllUsers);
    EXPECT_FALSE (options.ignoreCaseOfKeyNames);
    EXPECT_FALSE (options.doNotSave);
    EXPECT_EQ (options.millisecondsBeforeSaving, 3000);
    EXPECT_EQ (options.storageFormat, juce::PropertiesFile::storeAsXML);
    EXPECT_EQ (options.processLock, nullptr); // the calls below lock the file themselves
    EXPECT_EQ (options.getDefaultFile(), settingsFile());

    saveCheckForUpdates (true);
    EXPECT_TRUE (settingsFile().existsAsFile());
    EXPECT_NE (juce::parseXML (settingsFile()), nullptr);
}

TEST_F (Preferences, KeysAndPrecedenceTable)
{
    // Each row: what the file holds before, then what the readers return.
    const struct
    {
        const char* name;
        std::vector<std::pair<juce::String, juce::String>> file;
        bool fallback;
        bool expectedCheck;
    } rows[] = {
        {"nothing stored: the caller's value", {}, true, true},
        {"nothing stored, caller says off", {}, false, false},
        {"process-wide off beats prefixed on", {{"checkForUpdates", "0"}, {"sum_checkForUpdates", "1"}}, true, false},
        {"process-wide on beats prefixed off", {{"checkForUpdates", "1"}, {"sum_checkForUpdates", "0"}}, false, true},
        {"Sum key off reaches a Duva whose own key is on",
         {{"sum_checkForUpdates", "0"}, {"duva_checkForUpdates", "1"}},
         true,
         false},
        {"Sum key on, caller off", {{"sum_checkForUpdates", "1"}}, false, true},
        {"text that is not a number reads as false", {{"checkForUpdates", "true"}}, true, false},
        {"the Duva's own key is not consulted", {{"duva_checkForUpdates", "0"}}, true, true},
    };

    for (const auto& row : rows)
    {
        settingsFile().deleteFile();

        for (const auto& [key, text] : row.file)
            writeRaw (key, text);

        EXPECT_EQ (loadCheckForUpdates (row.fallback), row.expectedCheck) << row.name;
    }
}

TEST_F (Preferences, UpdateSwitchTurnedOffInADuvaAppliesToEveryEditor)
{
    saveUiSettings ("sum", {0.5f, 15, true});
    saveUiSettings ("duva", {0.5f, 15, true});

    // The Duva's settings menu: its own key and the process-wide one.
    saveUiSettings ("duva", {0.5f, 15, false});
    saveCheckForUpdates (false);
    EXPECT_EQ (stored ("checkForUpdates"), "0");

    for (const auto* prefix : {"sum", "duva"})
    {
        auto ui = loadUiSettings (prefix, 15, true, 0.5f);
        ui.checkForUpdates = loadCheckForUpdates (ui.checkForUpdates);
        EXPECT_FALSE (ui.checkForUpdates) << prefix;
    }
}

TEST_F (Preferences, UiSettingsRoundTripAndStoredTexts)
{
    const struct
    {
        UiSettings saved;
    } rows[] = {{{0.3f, 30, false}}, {{0.6f, 60, true}}, {{0.75f, 15, true}}, {{1.0f, 60, false}}};

    for (const auto& row : rows)
    {
        saveUiSettings ("sum", row.saved);
        const auto loaded = loadUiSettings ("sum", 15, true, 0.5f);
        EXPECT_NEAR (loaded.uiScale, row.saved.uiScale, 0.01f);
        EXPECT_EQ (loaded.refreshHz, row.saved.refreshHz);
        EXPECT_EQ (loaded.checkForUpdates, row.saved.checkForUpdates);
        EXPECT_EQ (stored ("sum_refreshHz"), juce::String (row.saved.refreshHz));
        EXPECT_EQ (stored ("sum_checkForUpdates"), row.saved.checkForUpdates ? "1" : "0");
        EXPECT_NEAR (stored ("sum_uiScale").getDoubleValue(), row.saved.uiScale, 0.01);
    }

    EXPECT_EQ (stored ("duva_uiScale"), "<absent>");
}

TEST_F (Preferences, TutorialFlagPerPrefix)
{
    markTutorialSeen ("sum", true);
    EXPECT_EQ (stored ("sum_tutorialSeen"), "1");
    EXPECT_EQ (stored ("duva_tutorialSeen"), "<absent>");
    EXPECT_TRUE (isTutorialSeen ("sum"));
    EXPECT_FALSE (isTutorialSeen ("duva"));

    markTutorialSeen ("sum", false);
    EXPECT_EQ (stored ("sum_tutorialSeen"), "0");
    EXPECT_FALSE (isTutorialSeen ("sum"));
}

TEST_F (Preferences, TwoWritersOneAfterTheOtherKeepBothKeys)
{
    saveUiSettings ("sum", {0.75f, 30, true});
    saveUiSettings ("duva", {1.0f, 60, false});
    markTutorialSeen ("duva", true);
    saveCheckForUpdates (true);

    const auto sum = loadUiSettings ("sum", 15, false, 0.5f);
    const auto duva = loadUiSettings ("duva", 15, true, 0.5f);
    EXPECT_NEAR (sum.uiScale, 0.75f, 0.01f);
    EXPECT_EQ (sum.refreshHz, 30);
    EXPECT_TRUE (sum.checkForUpdates);
    EXPECT_NEAR (duva.uiScale, 1.0f, 0.01f);
    EXPECT_EQ (duva.refreshHz, 60);
    EXPECT_FALSE (duva.checkForUpdates);
    EXPECT_TRUE (isTutorialSeen ("duva"));
    EXPECT_EQ (stored ("checkForUpdates"), "1");
}

TEST_F (Preferences, MissingOrMalformedFileReadsAsDefaults)
{
    ASSERT_TRUE (settingsFile().getParentDirectory().createDirectory());
    ASSERT_TRUE (settingsFile().replaceWithText ("<PROPERTIES><VALUE name=\"sum_refreshHz\" val="));

    const auto ui = loadUiSettings ("sum", 15, true, 0.5f);
    EXPECT_EQ (ui.refreshHz, 15);
    EXPECT_FLOAT_EQ (ui.uiScale, 0.5f);
    EXPECT_FALSE (isTutorialSeen ("sum"));
}

TEST_F (Preferences, UnwritableFolderIsIgnored)
{
    // A plain file where the folder should be: saving fails quietly, reading gives defaults.
    ASSERT_TRUE (home.getChildFile (".config").create());
    saveUiSettings ("sum", {1.0f, 60, false});
    markTutorialSeen ("sum", true);

    const auto ui = loadUiSettings ("sum", 15, true, 0.5f);
    EXPECT_EQ (ui.refreshHz, 15);
    EXPECT_FALSE (isTutorialSeen ("sum"));
}

TEST_F (Preferences, ConcurrentWritersInSeveralProcessesLoseNothing)
{
    // Each writer process saves its own keys many times over; without the shared
    // lock their read-modify-write cycles overlap and drop each other's keys.
    constexpr int writers = 4, keysPerWriter = 25;
    juce::OwnedArray<juce::ChildProcess> children;

    for (int w = 0; w < writers; ++w)
    {
        auto* child = children.add (new juce::ChildProcess());
        ASSERT_TRUE (child->start (
            juce::StringArray{ZQK_PREFS_WRITER, "w" + juce::String (w), juce::String (keysPerWriter)}, 0));
    }

    for (auto* child : children)
    {
        ASSERT_TRUE (child->waitForProcessToFinish (60000));
        EXPECT_EQ (child->getExitCode(), 0u);
    }

    int missing = 0;

    for (int w = 0; w < writers; ++w)
        for (int k = 0; k < keysPerWriter; ++k)
            if (stored ("w" + juce::String (w) + "k" + juce::String (k) + "_refreshHz") != juce::String (k))
                ++missing;

    EXPECT_EQ (missing, 0);
}

TEST_F (Preferences, ConcurrentWritersInOneProcessLoseNothing)
{
    constexpr int writers = 4, keysPerWriter = 25;
    std::vector<std::thread> threads;

    for (int w = 0; w < writers; ++w)
        threads.emplace_back (
            [w]
            {
                for (int k = 0; k < keysPerWriter; ++k)
                    saveUiSettings ("t" + juce::String (w) + "k" + juce::String (k), {0.5f, k, true});
            });

    for (auto& t : threads)
        t.join();

    int missing = 0;

    for (int w = 0; w < writers; ++w)
        for (int k = 0; k < keysPerWriter; ++k)
            if (stored ("t" + juce::String (w) + "k" + juce::String (k) + "_refreshHz") != juce::String (k))
                ++missing;

    EXPECT_EQ (missing, 0);
}

TEST_F (Preferences, LockFileIsPrivateAndBesideTheSettings)
{
    // What an older build or the user may have left behind: 0 means absent.
    const struct
    {
        const char* name;
        int folderMode, lockMode;
    } rows[] = {
        {"fresh machine", 0, 0},
        {"folder open to others", 0755, 0},
        {"lock file open to others", 0755, 0666},
    };

    const auto folder = settingsFile().getParentDirectory();

    for (const auto& row : rows)
    {
        home.getChildFile (".config").deleteRecursively();

        if (row.folderMode != 0)
        {
            ASSERT_TRUE (folder.createDirectory());
            ASSERT_EQ (::chmod (folder.getFullPathName().toRawUTF8(), (mode_t)row.folderMode), 0);
        }
        if (row.lockMode != 0)
        {
            ASSERT_TRUE (lockFile().create());
            ASSERT_EQ (::chmod (lockFile().getFullPathName().toRawUTF8(), (mode_t)row.lockMode), 0);
        }

        EXPECT_TRUE (loadCheckForUpdates (true)); // a read takes the lock too
        EXPECT_EQ (permissionsOf (folder), 0700) << row.name;
        EXPECT_EQ (permissionsOf (lockFile()), 0600) << row.name;
        EXPECT_FALSE (settingsFile().exists()) << row.name; // and still writes no settings
    }
}

TEST_F (Preferences, HeldLockBoundsEveryCallAndReadsGiveTheValuesLastRead)
{
    // Stored and read by this process before another one takes the lock and keeps it.
    saveUiSettings ("sum", {0.75f, 30, false});
    markTutorialSeen ("sum", true);
    withUserSettings (
        [] (juce::PropertiesFile& settings)
        {
            settings.setValue ("latestKnownVersion", "9.0.0");
            settings.setValue ("latestKnownDownloadUrl", "https://example.org/zqk/get");
        });

    HeldSettingsLock lock;
    ASSERT_TRUE (lock.stillHeld());

    // The file beside the settings is the lock the other process holds.
    const auto lockFd = ::open (lockFile().getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE (lockFd, 0);
    EXPECT_NE (::flock (lockFd, LOCK_EX | LOCK_NB), 0);
    if (lockFd >= 0)
        ::close (lockFd);

    const struct
    {
        const char* name;
        bool writes;
        std::function<void()> call;
    } rows[] = {
        {"loadUiSettings", false,
         []
         {
             const auto ui = loadUiSettings ("sum", 15, true, 0.5f);
             EXPECT_FLOAT_EQ (ui.uiScale, 0.75f);
             EXPECT_EQ (ui.refreshHz, 30);
             EXPECT_FALSE (ui.checkForUpdates);
         }},
        {"isTutorialSeen", false, [] { EXPECT_TRUE (isTutorialSeen ("sum")); }},
        {"loadCheckForUpdates", false, [] { EXPECT_FALSE (loadCheckForUpdates (true)); }},
        {"refreshUpdateAvailable", false, [] { EXPECT_TRUE (refreshUpdateAvailable()); }},
        {"getDownloadUrl", false, [] { EXPECT_EQ (getDownloadUrl(), "https://example.org/zqk/get"); }},
        {"saveUiSettings", true,
         [] {
             saveUiSettings ("duva", {1.0f, 60, true});
         }},
        {"markTutorialSeen", true, [] { markTutorialSeen ("duva", true); }},
        {"saveCheckForUpdates", true, [] { saveCheckForUpdates (false); }},
        {"saveUiScale", true, [] { saveUiScale ("duva", 0.75f); }},
        {"saveRefreshHz", true, [] { saveRefreshHz ("duva", 30); }},
        {"saveUpdateCheckChoice", true, [] { saveUpdateCheckChoice ("sum", false); }},
        {"withUserSettings writing", true,
         [] {
             withUserSettings ([] (juce::PropertiesFile& settings)
                               { settings.setValue ("latestKnownVersion", "9.1.0"); });
         }},
    };

    // An editor's constructor makes several reads in a row: together they wait once, not
    // once each. A write is a change the user just made: each one waits the bound in
    // the hope of saving it at once, and no longer.
    double readsMs = 0.0;
    for (const auto& row : rows)
    {
        const auto ms = millisecondsTaken (row.call);
        EXPECT_LT (ms, settingsWaitLimitMs) << row.name << " took " << ms << " ms";
        if (row.writes)
        {
            EXPECT_GE (ms, 190.0) << row.name << " gave up on the lock after " << ms << " ms";
        }
        else
        {
            readsMs += ms;
        }
    }
    EXPECT_LT (readsMs, settingsWaitLimitMs) << "the reads together took " << readsMs << " ms";

    ASSERT_TRUE (lock.stillHeld()) << "the holder let go early: the figures above prove nothing";
    setUpdateAvailable (false);
}

TEST_F (Preferences, WritesSkippedWhileHeldAreSavedWithTheNextChange)
{
    saveUiSettings ("sum", {0.75f, 30, true});
    const auto storedBefore = settingsFile().loadFileAsString();

    {
        HeldSettingsLock lock;
        ASSERT_TRUE (lock.stillHeld());

        saveUiSettings ("duva", {1.0f, 60, false});
        markTutorialSeen ("duva", true);

        EXPECT_EQ (settingsFile().loadFileAsString(), storedBefore);       // skipped, and nothing stored is touched
        EXPECT_EQ (loadUiSettings ("duva", 15, true, 0.5f).refreshHz, 60); // this process sees its change at once
        ASSERT_TRUE (lock.stillHeld());
    }

    saveCheckForUpdates (false); // the next change, with the lock free again

    EXPECT_EQ (stored ("duva_refreshHz"), "60");
    EXPECT_EQ (stored ("duva_checkForUpdates"), "0");
    EXPECT_EQ (stored ("duva_tutorialSeen"), "1");
    EXPECT_EQ (stored ("checkForUpdates"), "0");
    EXPECT_EQ (stored ("sum_refreshHz"), "30");
}

TEST_F (Preferences, HeldLockBoundsTheUpdateCheckStartAndStop)
{
    // A Sum's prepareToPlay and destructor, while its worker reads and writes the file.
    const auto previousUrl = getVersionFileUrl();
    setVersionFileUrl ("http://127.0.0.1:" + juce::String (closedLocalPort()) + "/version.txt");

    const struct
    {
        const char* name;
        const char* checkForUpdates;
    } rows[] = {
        {"update checks off", "0"},
        {"update checks on, version file on 127.0.0.1", "1"},
    };

    for (const auto& row : rows)
    {
        settingsFile().deleteFile();
        writeRaw ("checkForUpdates", row.checkForUpdates);
        loadCheckForUpdates (true); // this process has read the file: the worker goes on with what it read

        HeldSettingsLock lock;
        ASSERT_TRUE (lock.stillHeld()) << row.name;

        const auto startMs = millisecondsTaken (startUpdateCheck);
        juce::Thread::sleep (20); // the worker is at the lock
        const auto stopMs = millisecondsTaken (stopUpdateCheck);

        EXPECT_LT (startMs, settingsWaitLimitMs) << row.name << ": start took " << startMs << " ms";
        EXPECT_LT (stopMs, settingsWaitLimitMs) << row.name << ": stop took " << stopMs << " ms";
        EXPECT_FALSE (isUpdateCheckRunning()) << row.name;
        EXPECT_TRUE (lock.stillHeld()) << row.name << ": the holder let go early";
        EXPECT_EQ (stored ("lastVersionCheckDate"), "<absent>") << row.name;
    }

    setVersionFileUrl (previousUrl);
}

TEST_F (Preferences, ChangeMadeWhileHeldIsSavedOnceTheLockIsFreeWithNoFurtherCall)
{
    // Another process takes the lock and holds it this long; a writer saves once, at
    // once, then lives on (its message loop running, as in a host) until the lock has
    // been free for a while, and ends without another call.
    const struct
    {
        const char* name;
        int holdMs;
    } rows[] = {{"held 100 ms", 100}, {"held 350 ms", 350}, {"held 2 s", 2000}};

    for (const auto& row : rows)
    {
        settingsFile().getParentDirectory().deleteRecursively();
        juce::ChildProcess writer;
        ASSERT_TRUE (writer.start (
            juce::StringArray{ZQK_PREFS_WRITER, "--save-when-held-then-live", "late", juce::String (row.holdMs + 1000)},
            0));
        for (int waited = 0; waited < 5000 && !lockFile().exists(); waited += 5)
            juce::Thread::sleep (5); // the writer has read the settings
        const HeldSettingsLock lock (row.holdMs);

        ASSERT_TRUE (writer.waitForProcessToFinish (30000)) << row.name;
        EXPECT_EQ (writer.getExitCode(), 0u) << row.name << " (3: the writer never saw the lock held)";
        EXPECT_EQ (stored ("late_refreshHz"), "30") << row.name;
    }
}

TEST_F (Preferences, KeptChangeYieldsToANewerValueAnotherProcessSaved)
{
    const struct
    {
        const char* name;
        const char* otherProcessSaves; // nullptr: nobody else writes
        const char* expected;
    } rows[] = {
        {"another process saved 1 after this one's 0 was kept", "1", "1"},
        {"nobody else wrote: the kept 0 is saved", nullptr, "0"},
    };

    for (const auto& row : rows)
    {
        settingsFile().getParentDirectory().deleteRecursively();
        saveUiSettings ("sum", {0.5f, 15, true});
        EXPECT_TRUE (loadCheckForUpdates (true)); // read here with the switch absent

        {
            HeldSettingsLock lock;
            ASSERT_TRUE (lock.stillHeld()) << row.name;
            saveCheckForUpdates (false); // kept
            EXPECT_EQ (stored ("checkForUpdates"), "<absent>") << row.name;
        }

        if (row.otherProcessSaves != nullptr)
            writeRaw ("checkForUpdates", row.otherProcessSaves);

        // This process's next call is a plain read.
        EXPECT_EQ (loadCheckForUpdates (true), juce::String (row.expected) == "1") << row.name;
        EXPECT_EQ (stored ("checkForUpdates"), row.expected) << row.name;
        EXPECT_EQ (stored ("sum_refreshHz"), "15") << row.name;
    }
}

TEST_F (Preferences, UnreadableFileIsMovedAsideBeforeTheFirstWrite)
{
    // Three keys and one syntax error (the second element is never closed).
    const juce::String broken = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                                "  <VALUE name=\"sum_uiScale\" val=\"0.75\"/>\n"
                                "  <VALUE name=\"sum_refreshHz\" val=\"30\"\n"
                                "  <VALUE name=\"duva_tutorialSeen\" val=\"1\"/>\n</PROPERTIES>\n";
    const auto aside = settingsFile().getSiblingFile ("ZQK.settings.unreadable");

    const struct
    {
        const char* name;
        bool olderCopyAside;
    } rows[] = {{"first unreadable file", false}, {"an older one already set aside", true}};

    for (const auto& row : rows)
    {
        settingsFile().getParentDirectory().deleteRecursively();
        ASSERT_TRUE (settingsFile().getParentDirectory().createDirectory());
        ASSERT_TRUE (settingsFile().replaceWithText (broken, false, false, "\n"));
        if (row.olderCopyAside)
        {
            ASSERT_TRUE (aside.replaceWithText ("an older unreadable file"));
        }

        // Reading alone moves nothing.
        EXPECT_EQ (loadUiSettings ("sum", 15, true, 0.5f).refreshHz, 15) << row.name;
        EXPECT_EQ (settingsFile().loadFileAsString(), broken) << row.name;

        saveCheckForUpdates (false);

        EXPECT_EQ (aside.loadFileAsString(), broken) << row.name; // byte for byte
        EXPECT_EQ (stored ("checkForUpdates"), "0") << row.name;
        const auto ui = loadUiSettings ("sum", 15, true, 0.5f);
        EXPECT_FLOAT_EQ (ui.uiScale, 0.5f) << row.name;
        EXPECT_EQ (ui.refreshHz, 15) << row.name;
        EXPECT_FALSE (isTutorialSeen ("duva")) << row.name;
        EXPECT_FALSE (loadCheckForUpdates (true)) << row.name;
    }
}

TEST_F (Preferences, SettingsFolderOfAnotherUserCountsAsAbsent)
{
    const uid_t otherUser = 4321;
    const auto folder = settingsFile().getParentDirectory();

    // Each row stores under its own prefixes: this process remembers what it read before.
    const struct
    {
        const char* name;
        bool folderIsTheirs; // else only the lock file is
        const char* stored;
        const char* saved;
    } rows[] = {
        {"the folder belongs to another user", true, "a", "b"},
        {"the lock file belongs to another user", false, "c", "d"},
    };

    for (const auto& row : rows)
    {
        const juce::String storedPrefix (row.stored), savedPrefix (row.saved);
        folder.deleteRecursively();
        writeRaw (storedPrefix + "_refreshHz", "30");
        ASSERT_EQ (::chmod (folder.getFullPathName().toRawUTF8(), 0700), 0);
        ASSERT_TRUE (lockFile().create());
        ASSERT_EQ (::chmod (lockFile().getFullPathName().toRawUTF8(), 0600), 0);
        const auto& theirs = row.folderIsTheirs ? folder : lockFile();
        if (::chown (theirs.getFullPathName().toRawUTF8(), otherUser, otherUser) != 0)
            GTEST_SKIP() << "changing an owner takes root: " << std::strerror (errno);
        const auto before = settingsFile().loadFileAsString();

        int readHz = 0;
        const auto readMs =
            millisecondsTaken ([&] { readHz = loadUiSettings (storedPrefix, 15, true, 0.5f).refreshHz; });
        const auto writeMs = millisecondsTaken ([&] { saveUiSettings (savedPrefix, {1.0f, 60, true}); });

        EXPECT_EQ (readHz, 15) << row.name; // nothing read there
        EXPECT_LT (readMs, settingsWaitLimitMs) << row.name;
        EXPECT_LT (writeMs, settingsWaitLimitMs) << row.name;
        EXPECT_EQ (settingsFile().loadFileAsString(), before) << row.name;                  // nothing written there
        EXPECT_EQ (loadUiSettings (savedPrefix, 15, true, 0.5f).refreshHz, 60) << row.name; // kept in memory

        // Given back to this user, the folder is used again, and what was kept is saved.
        ASSERT_EQ (::chown (theirs.getFullPathName().toRawUTF8(), ::geteuid(), ::getegid()), 0);
        EXPECT_EQ (loadUiSettings (storedPrefix, 15, true, 0.5f).refreshHz, 30) << row.name;
        EXPECT_EQ (stored (savedPrefix + "_refreshHz"), "60") << row.name;
    }
}

TEST_F (Preferences, LastTryAfterTheLockIsFreedSavesWhatWasKept)
{
    // What every processor's and editor's destructor calls.
    saveUiSettings ("sum", {0.5f, 15, true});
    {
        HeldSettingsLock lock;
        ASSERT_TRUE (lock.stillHeld());
        markTutorialSeen ("duva", true);
        const auto whileHeldMs = millisecondsTaken ([] { EXPECT_FALSE (savePendingSettings()); });
        EXPECT_LT (whileHeldMs, settingsWaitLimitMs);
        EXPECT_EQ (stored ("duva_tutorialSeen"), "<absent>");
    }

    EXPECT_TRUE (savePendingSettings());
    EXPECT_EQ (stored ("duva_tutorialSeen"), "1");
    EXPECT_TRUE (savePendingSettings()); // nothing left: nothing to do
}

TEST_F (Preferences, ChangeKeptWhileHeldYieldsOnlyToASaveMadeAfterIt)
{
    // An editor in another process, with 15 in the file; this process then saves 60 and
    // another one takes the lock before the user there picks 30. The 60 came before the
    // user's choice: once the lock is free, the file holds 30.
    const struct
    {
        const char* name;
        bool editorReadFirst;
    } rows[] = {{"the editor read 15 before the other save", true}, {"the editor never read the file", false}};

    for (const auto& row : rows)
    {
        useHomeOfItsOwn (row.editorReadFirst ? "read-first" : "never-read");
        saveUiSettings ("sum", {0.5f, 15, true});

        juce::ChildProcess editor;
        ASSERT_TRUE (editor.start (
            juce::StringArray{ZQK_PREFS_WRITER, "--pick-when-told", "sum", row.editorReadFirst ? "read" : "no-read"},
            juce::ChildProcess::wantStdOut))
            << row.name;
        ASSERT_EQ (nextWord (editor, 5), "ready") << row.name;

        saveUiSettings ("sum", {0.5f, 60, true});
        {
            HeldSettingsLock lock;
            ASSERT_TRUE (lock.stillHeld()) << row.name;
            ASSERT_TRUE (home.getChildFile ("pick-now").create()) << row.name;
            ASSERT_EQ (nextWord (editor, 5), "saved") << row.name << " (exit code " << editor.getExitCode() << ")";
            EXPECT_EQ (stored ("sum_refreshHz"), "60") << row.name; // kept, not yet saved
            ASSERT_TRUE (lock.stillHeld()) << row.name << ": the holder let go early";
        }

        // The editor's process tries again by itself every 150 ms.
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + 10000.0;
        holdsBeforeTheChildEnds (
            editor,
            [&] { return stored ("sum_refreshHz") == "30" || juce::Time::getMillisecondCounterHiRes() > deadline; });
        EXPECT_EQ (stored ("sum_refreshHz"), "30") << row.name;
        editor.kill();
    }
}

TEST_F (Preferences, AGearMenuChoiceInOneHostLeavesAnotherHostsChoiceOfAnotherKey)
{
    // Two hosts of one user, each with a Sum editor open on 50 % and 30 Hz: host 2 picks
    // 60 Hz and host 1 picks 75 %, one after the other, the second choice made after the
    // first is in the file. A third process may hold the lock over either choice, which
    // is then kept and saved by that host's retry; the second host may have read the file
    // again before its choice (another editor opening there).
    enum class Held
    {
        never,
        overTheFirst,
        overTheSecond,
    };
    const struct
    {
        const char* name;
        bool rateFirst;
        Held held;
        bool secondReadsAgain;
    } rows[] = {
        {"60 Hz, then 75 %", true, Held::never, false},
        {"75 %, then 60 Hz", false, Held::never, false},
        {"60 Hz, then 75 % kept over a held lock", true, Held::overTheSecond, false},
        {"75 %, then 60 Hz kept over a held lock", false, Held::overTheSecond, false},
        {"60 Hz, then 75 % kept over a held lock after host 1 read the file again", true, Held::overTheSecond, true},
        {"75 %, then 60 Hz kept over a held lock after host 2 read the file again", false, Held::overTheSecond, true},
        {"60 Hz kept over a held lock, then 75 %", true, Held::overTheFirst, false},
        {"75 % kept over a held lock, then 60 Hz", false, Held::overTheFirst, false},
    };

    const auto storedScale = [this] { return juce::String (stored ("sum_uiScale").getDoubleValue(), 2); };

    int rowNumber = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        useHomeOfItsOwn ("row-" + juce::String (rowNumber++));
        saveUiSettings ("sum", {0.5f, 30, true});

        struct Host
        {
            const char* name;
            int menuId;
            std::function<bool()> landed; // the file holds this host's choice
            juce::ChildProcess process;
        };
        Host scaleHost{"host1", SettingsMenuId::uiSize75, [&] { return storedScale() == "0.75"; }, {}};
        Host rateHost{"host2", SettingsMenuId::refresh60, [&] { return stored ("sum_refreshHz") == "60"; }, {}};
        auto& first = row.rateFirst ? rateHost : scaleHost;
        auto& second = row.rateFirst ? scaleHost : rateHost;

        for (auto* host : {&first, &second})
        {
            const bool overHeld = (host == &first && row.held == Held::overTheFirst) ||
                                  (host == &second && row.held == Held::overTheSecond);
            const bool readsAgain = host == &second && row.secondReadsAgain;
            ASSERT_TRUE (host->process.start (
                juce::StringArray{ZQK_PREFS_WRITER, "--menu-host", host->name, juce::String (host->menuId),
                                  overHeld ? "when-held" : "now", readsAgain ? "read-again" : "no-read"},
                juce::ChildProcess::wantStdOut));
            ASSERT_EQ (nextWord (host->process, 5), "ready") << host->name;
        }

        const auto choose = [&] (Host& host, bool overHeld, bool readsAgain)
        {
            ASSERT_TRUE (home.getChildFile (juce::String (host.name) + "-go").create());
            if (readsAgain)
            {
                ASSERT_EQ (nextWord (host.process, 5), "again") << host.name;
            }

            if (!overHeld)
            {
                ASSERT_EQ (nextWord (host.process, 5), "chose")
                    << host.name << " (exit code " << host.process.getExitCode() << ")";
                EXPECT_TRUE (host.landed()) << host.name << " did not save its choice at once";
                return;
            }

            {
                HeldSettingsLock lock;
                ASSERT_TRUE (lock.stillHeld());
                ASSERT_EQ (nextWord (host.process, 5), "chose")
                    << host.name << " (exit code " << host.process.getExitCode() << ")";
                EXPECT_FALSE (host.landed()) << host.name << " wrote while the lock was held";
                ASSERT_TRUE (lock.stillHeld()) << "the holder let go early";
            }

            // The host tries again by itself every 150 ms.
            const auto deadline = juce::Time::getMillisecondCounterHiRes() + 10000.0;
            holdsBeforeTheChildEnds (host.process, [&]
                                     { return host.landed() || juce::Time::getMillisecondCounterHiRes() > deadline; });
            ASSERT_TRUE (host.landed()) << host.name << " never saved its kept choice";
        };

        choose (first, row.held == Held::overTheFirst, false);
        if (!HasFatalFailure())
            choose (second, row.held == Held::overTheSecond, row.secondReadsAgain);

        EXPECT_EQ (storedScale(), "0.75");
        EXPECT_EQ (stored ("sum_refreshHz"), "60");
        EXPECT_EQ (stored ("sum_checkForUpdates"), "1");

        first.process.kill();
        second.process.kill();
        if (HasFatalFailure())
            return;
    }
}

TEST_F (Preferences, FileThatCannotBeOpenedKeepsEveryKeyAndGetsTheChangeLater)
{
    // With no descriptor left the lock cannot be opened; with one left the lock opens
    // but the settings file does not. Neither may be taken for a file that does not read.
    const struct
    {
        const char* name;
        int spareDescriptors;
    } rows[] = {{"every descriptor in use", 0}, {"one descriptor left, for the lock", 1}};

    for (const auto& row : rows)
    {
        useHomeOfItsOwn ("spare-" + juce::String (row.spareDescriptors));
        saveUiSettings ("sum", {0.5f, 15, true});
        saveUiSettings ("duva", {1.0f, 60, false});
        markTutorialSeen ("duva", true);
        saveCheckForUpdates (false);
        withUserSettings ([] (juce::PropertiesFile& settings) { settings.setValue ("latestKnownVersion", "9.0.0"); });
        const auto aside = settingsFile().getSiblingFile ("ZQK.settings.unreadable");

        juce::ChildProcess editor;
        ASSERT_TRUE (editor.start (
            juce::StringArray{ZQK_PREFS_WRITER, "--change-without-descriptors", juce::String (row.spareDescriptors)},
            juce::ChildProcess::wantStdOut))
            << row.name;
        ASSERT_EQ (nextWord (editor, 5), "ready") << row.name << " (exit code " << editor.getExitCode() << ")";
        const auto before = settingsFile().loadFileAsString();
        ASSERT_EQ (nextWord (editor, 7), "changed") << row.name << " (exit code " << editor.getExitCode() << ")";

        // Tried again meanwhile, every 150 ms, and the file is left as it was.
        juce::Thread::sleep (400);
        EXPECT_EQ (settingsFile().loadFileAsString(), before) << row.name;
        EXPECT_FALSE (aside.exists()) << row.name;

        ASSERT_TRUE (home.getChildFile ("descriptors-free").create()) << row.name;
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + 10000.0;
        holdsBeforeTheChildEnds (
            editor,
            [&] { return stored ("sum_refreshHz") == "30" || juce::Time::getMillisecondCounterHiRes() > deadline; });
        editor.kill();

        EXPECT_EQ (stored ("sum_refreshHz"), "30") << row.name;
        EXPECT_NEAR (stored ("sum_uiScale").getDoubleValue(), 0.75, 0.01) << row.name;
        EXPECT_EQ (stored ("sum_checkForUpdates"), "0") << row.name;
        EXPECT_EQ (stored ("duva_refreshHz"), "60") << row.name;
        EXPECT_EQ (stored ("duva_checkForUpdates"), "0") << row.name;
        EXPECT_EQ (stored ("duva_tutorialSeen"), "1") << row.name;
        EXPECT_EQ (stored ("sum_tutorialSeen"), "1") << row.name;
        EXPECT_EQ (stored ("checkForUpdates"), "0") << row.name;
        EXPECT_EQ (stored ("latestKnownVersion"), "9.0.0") << row.name;
        EXPECT_FALSE (aside.exists()) << row.name;
    }
}

namespace
{
// A host process of the user with Sum editors open, answering the gear menu step by step
// (kit_prefs_writer --menu-steps). Started with the home folder HOME names at the time.
class SteppedMenuHost
{
public:
    SteppedMenuHost (const juce::File& homeFolder, const juce::String& hostName, int editors)
        : home (homeFolder), name (hostName)
    {
        started = process.start (juce::StringArray{ZQK_PREFS_WRITER, "--menu-steps", name, juce::String (editors)},
                                 juce::ChildProcess::wantStdOut);
    }

    // Hosts start together: each is waited for once all are under way.
    bool ready() { return started && nextWord (process, 5) == "ready"; }

    ~SteppedMenuHost()
    {
        send ("end");
        if (!process.waitForProcessToFinish (5000))
            process.kill();
    }

    SteppedMenuHost (const SteppedMenuHost&) = delete;
    SteppedMenuHost& operator= (const SteppedMenuHost&) = delete;

    // Written whole and then renamed, so the host never reads half a step.
    void send (const juce::String& step)
    {
        const auto target = home.getChildFile (name + "-" + juce::String (++steps));
        const auto part = target.withFileExtension ("part");
        part.replaceWithText (step);
        part.moveFileTo (target);
    }

    juce::String reply (int length) { return nextWord (process, length); }

    bool started = false;

private:
    juce::File home;
    juce::String name;
    int steps = 0;
    juce::ChildProcess process;
};
} // namespace

TEST_F (Preferences, TheUsersLatestGearMenuChoiceStandsWhicheverHostSavesFirst)
{
    // Hosts of one user, each with Sum editors open at 50 %; a third process holds the
    // settings lock (a frozen or slow host) over some of the user's choices, which are then
    // kept and saved by each host's own retry once the lock is free, in whatever order the
    // hosts get it. The file must end with the choice the user made last, and the next
    // editor of every host must open with it. Several runs of a row go at once, each in a
    // home of its own, so that the retries meet in many orders.
    enum class Kind
    {
        holdLock,
        pick,             // the lock is free: saved at once
        pickOverHeldLock, // kept
        pause,
        freeLock,
    };
    struct Step
    {
        Kind kind;
        int host = 0, menuId = 0, editor = 0;
        const char* fileAfter = nullptr; // the stored scale right after the step, if checked
        int ms = 0;
    };
    const auto pause = [] (int ms) { return Step{Kind::pause, 0, 0, 0, nullptr, ms}; };

    const struct
    {
        const char* name;
        int runs;
        std::vector<int> editorsPerHost;
        std::vector<Step> steps;
        const char* expected;
    } rows[] = {
        {"75 % in host 1, then 0.4 s later 100 % in host 2, both over a held lock",
         20,
         {1, 1},
         {{Kind::holdLock},
          {Kind::pickOverHeldLock, 0, SettingsMenuId::uiSize75, 0, "0.50"},
          pause (400),
          {Kind::pickOverHeldLock, 1, SettingsMenuId::uiSize100, 0, "0.50"},
          {Kind::freeLock}},
         "1.00"},
        {"host 1 saved 75 %, host 2 then 100 %; 75 % again in another editor of host 1, over a held lock",
         3,
         {2, 1},
         {{Kind::pick, 0, SettingsMenuId::uiSize75, 0, "0.75"},
          {Kind::pick, 1, SettingsMenuId::uiSize100, 0, "1.00"},
          {Kind::holdLock},
          {Kind::pickOverHeldLock, 0, SettingsMenuId::uiSize75, 1, "1.00"},
          {Kind::freeLock}},
         "0.75"},
    };
    constexpr int runsAtOnce = 10, retryPeriodMs = 150;

    int rowNumber = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        ++rowNumber;
        std::map<juce::String, int> endings, openings; // how many runs ended with each scale
        for (int firstRun = 0; firstRun < row.runs; firstRun += runsAtOnce)
        {
            struct Run
            {
                juce::File home;
                std::vector<std::unique_ptr<SteppedMenuHost>> hosts;
                std::unique_ptr<HeldSettingsLock> lock;
                juce::String stored (const juce::String& key) const
                {
                    auto options = makeSettingsOptions();
                    options.doNotSave = true;
                    const juce::PropertiesFile file (home.getChildFile (".config/ZQK/ZQK.settings"), options);
                    return file.getValue (key, "<absent>");
                }
                juce::String storedScale() const { return juce::String (stored ("sum_uiScale").getDoubleValue(), 2); }
            };
            std::vector<Run> runs ((size_t)std::min (runsAtOnce, row.runs - firstRun));

            int runNumber = firstRun;
            for (auto& run : runs)
            {
                useHomeOfItsOwn ("row-" + juce::String (rowNumber) + "-run-" + juce::String (runNumber++));
                run.home = home;
                saveUiSettings ("sum", {0.5f, 30, true});
                for (size_t h = 0; h < row.editorsPerHost.size(); ++h)
                {
                    run.hosts.push_back (std::make_unique<SteppedMenuHost> (home, "host" + juce::String ((int)h + 1),
                                                                            row.editorsPerHost[h]));
                }
            }
            for (auto& run : runs)
                for (auto& host : run.hosts)
                    ASSERT_TRUE (host->ready());

            for (const auto& step : row.steps)
            {
                switch (step.kind)
                {
                case Kind::holdLock:
                    for (auto& run : runs)
                    {
                        ::setenv ("HOME", run.home.getFullPathName().toRawUTF8(), 1); // the holder's
                        run.lock = std::make_unique<HeldSettingsLock> (60000);
                        ASSERT_TRUE (run.lock->stillHeld());
                    }
                    break;
                case Kind::pause:
                    juce::Thread::sleep (step.ms);
                    break;
                case Kind::freeLock:
                    for (auto& run : runs)
                    {
                        ASSERT_TRUE (run.lock->stillHeld()) << "the holder let go early";
                        run.lock.reset();
                    }
                    break;
                case Kind::pick:
                case Kind::pickOverHeldLock:
                    // Spread over one retry period: the hosts' retries then meet in the
                    // other order from run to run.
                    for (auto& run : runs)
                    {
                        run.hosts[(size_t)step.host]->send (
                            juce::String (step.kind == Kind::pick ? "pick " : "pick-held ") +
                            juce::String (step.menuId) + " " + juce::String (step.editor));
                        juce::Thread::sleep (retryPeriodMs / runsAtOnce);
                    }
                    for (auto& run : runs)
                    {
                        ASSERT_EQ (run.hosts[(size_t)step.host]->reply (5), "chose") << "host " << step.host + 1;
                        if (step.fileAfter != nullptr)
                        {
                            EXPECT_EQ (run.storedScale(), step.fileAfter) << "host " << step.host + 1;
                        }
                    }
                    break;
                }
            }

            // Each host has tried every 150 ms since; whatever it still keeps is saved now.
            juce::Thread::sleep (500);
            for (auto& run : runs)
                for (auto& host : run.hosts)
                    host->send ("settle");
            for (auto& run : runs)
                for (auto& host : run.hosts)
                    EXPECT_EQ (host->reply (5), "quiet");

            for (auto& run : runs)
            {
                ++endings[run.storedScale()];
                EXPECT_EQ (run.stored ("sum_refreshHz"), "30"); // no choice of its own: left alone
                for (auto& host : run.hosts)
                {
                    host->send ("open");
                    ++openings[host->reply (5)];
                }
            }
        }

        juce::String endingFigures, openingFigures;
        for (const auto& [scale, count] : endings)
            endingFigures << scale << " in " << count << " runs; ";
        for (const auto& [said, count] : openings)
            openingFigures << said << " in " << count << " editors; ";
        EXPECT_EQ (endings[row.expected], row.runs) << "the file ended at " << endingFigures;
        const auto expectedOpening =
            juce::String::formatted ("o:%03d", juce::roundToInt (juce::String (row.expected).getDoubleValue() * 100.0));
        EXPECT_EQ (openings[expectedOpening], row.runs * (int)row.editorsPerHost.size())
            << "the next editors opened at " << openingFigures;
    }
}

namespace
{
// Microseconds since 1970 by the wall clock, as the times beside stored values count.
juce::int64 wallClockMicroseconds()
{
    using namespace std::chrono;
    return (juce::int64)duration_cast<microseconds> (system_clock::now().time_since_epoch()).count();
}

struct StoredEntry
{
    juce::String key, value;
    std::optional<juce::int64> at; // none: written without a time, as an earlier build writes
};

// The settings file as a save writes it, set down as text by the test.
juce::String settingsText (const std::vector<StoredEntry>& entries)
{
    juce::String text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n";
    for (const auto& entry : entries)
    {
        text << "  <VALUE name=\"" << entry.key << "\" val=\"" << entry.value << "\"";
        if (entry.at.has_value())
            text << " at=\"" << juce::String (*entry.at) << "\"";
        text << "/>\n";
    }
    return text + "</PROPERTIES>\n";
}
} // namespace

TEST_F (Preferences, AKeptChoiceMeetsWhatAnotherProcessSavedMeanwhile)
{
    // This process picks 75 % while another holds the lock (the choice is kept); before the
    // lock is free, another process saves 100 %, chosen before or after that choice, or
    // nobody does. Once the lock is free, the choice made last is in the file.
    constexpr juce::int64 second = 1000000;
    const struct
    {
        const char* name;
        bool fileBeforeStampedAhead; // the 50 % the process read carries a time a day ahead of this clock
        std::optional<std::optional<juce::int64>> savedMeanwhile; // 100 % stamped this much after the choice
        const char* expected;
    } rows[] = {
        {"100 % chosen 1 s before the kept choice, saved after it", false, std::optional<juce::int64> (-second),
         "0.75"},
        {"100 % chosen 1 s after the kept choice", false, std::optional<juce::int64> (second), "1.00"},
        {"100 % saved meanwhile by an earlier build (no time)", false, std::optional<juce::int64>(), "1.00"},
        {"nobody saved meanwhile", false, std::nullopt, "0.75"},
        {"nobody saved meanwhile; the 50 % read here is stamped a day ahead (the clock set back since)", true,
         std::nullopt, "0.75"},
    };

    int rowNumber = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        useHomeOfItsOwn ("kept-" + juce::String (rowNumber++));
        ASSERT_TRUE (settingsFile().getParentDirectory().createDirectory());
        const auto opened = wallClockMicroseconds();
        ASSERT_TRUE (settingsFile().replaceWithText (
            settingsText ({{"sum_uiScale", "0.5", opened - (row.fileBeforeStampedAhead ? -86400 * second : second)},
                           {"sum_refreshHz", "30", opened - second}})));
        EXPECT_FLOAT_EQ (loadUiSettings ("sum", 15, true, 0.5f).uiScale, 0.5f); // the editor opens

        {
            HeldSettingsLock lock;
            ASSERT_TRUE (lock.stillHeld());
            const auto chosen = wallClockMicroseconds();
            saveUiScale ("sum", 0.75f);
            EXPECT_EQ (stored ("sum_uiScale"), "0.5"); // kept

            if (row.savedMeanwhile.has_value())
            {
                std::optional<juce::int64> at;
                if (row.savedMeanwhile->has_value())
                    at = chosen + **row.savedMeanwhile;
                ASSERT_TRUE (settingsFile().replaceWithText (
                    settingsText ({{"sum_uiScale", "1", at}, {"sum_refreshHz", "30", opened - second}})));
            }
            ASSERT_TRUE (lock.stillHeld()) << "the holder let go early";
        }

        EXPECT_TRUE (savePendingSettings());
        EXPECT_EQ (juce::String (stored ("sum_uiScale").getDoubleValue(), 2), row.expected);
        EXPECT_EQ (stored ("sum_refreshHz"), "30");
        EXPECT_NEAR (loadUiSettings ("sum", 15, true, 0.5f).uiScale, juce::String (row.expected).getFloatValue(),
                     0.001f);
    }
}

TEST_F (Preferences, FilesOfEarlierBuildsAndOfThisOneReadEachOther)
{
    // A file as an earlier build left it: values only.
    ASSERT_TRUE (settingsFile().getParentDirectory().createDirectory());
    ASSERT_TRUE (settingsFile().replaceWithText (settingsText ({
        {"sum_uiScale", "0.75", std::nullopt},
        {"sum_refreshHz", "30", std::nullopt},
        {"sum_checkForUpdates", "0", std::nullopt},
        {"duva_tutorialSeen", "1", std::nullopt},
        {"checkForUpdates", "0", std::nullopt},
        {"latestKnownVersion", "1.3.1", std::nullopt},
    })));

    const auto ui = loadUiSettings ("sum", 15, true, 0.5f);
    EXPECT_FLOAT_EQ (ui.uiScale, 0.75f);
    EXPECT_EQ (ui.refreshHz, 30);
    EXPECT_FALSE (ui.checkForUpdates);
    EXPECT_TRUE (isTutorialSeen ("duva"));
    EXPECT_FALSE (loadCheckForUpdates (true));

    // A choice here stamps its own value only.
    const auto before = wallClockMicroseconds();
    saveRefreshHz ("sum", 60);
    markTutorialSeen ("sum", true);
    const auto after = wallClockMicroseconds();

    const auto xml = juce::parseXML (settingsFile());
    ASSERT_NE (xml, nullptr);
    std::map<juce::String, juce::String> times;
    for (auto* value : xml->getChildWithTagNameIterator ("VALUE"))
        times[value->getStringAttribute ("name")] = value->getStringAttribute ("at");
    for (const auto* key : {"sum_refreshHz", "sum_tutorialSeen"})
    {
        const auto at = times[key].getLargeIntValue();
        EXPECT_TRUE (at >= before && at <= after) << key << " stamped " << times[key];
    }
    for (const auto* key : {"sum_uiScale", "sum_checkForUpdates", "duva_tutorialSeen", "checkForUpdates"})
        EXPECT_EQ (times[key], "") << key;

    // The framework's reader, which is an earlier build's, reads the new file's values.
    auto plainOptions = makeSettingsOptions();
    plainOptions.doNotSave = true;
    juce::PropertiesFile earlierBuild (settingsFile(), plainOptions);
    ASSERT_TRUE (earlierBuild.isValidFile());
    const std::pair<const char*, const char*> expected[] = {
        {"sum_uiScale", "0.75"},         {"sum_refreshHz", "60"},   {"sum_checkForUpdates", "0"},
        {"duva_tutorialSeen", "1"},      {"sum_tutorialSeen", "1"}, {"checkForUpdates", "0"},
        {"latestKnownVersion", "1.3.1"},
    };
    EXPECT_EQ (earlierBuild.getAllProperties().size(), (int)std::size (expected));
    for (const auto& [key, value] : expected)
        EXPECT_EQ (earlierBuild.getValue (key, "<absent>"), value) << key;

    // An earlier build's save of it (its times dropped) reads here with its change.
    juce::PropertiesFile earlierSave (makeSettingsOptions());
    earlierSave.setValue ("sum_uiScale", 1.0);
    ASSERT_TRUE (earlierSave.save());
    const auto afterEarlierSave = loadUiSettings ("sum", 15, true, 0.5f);
    EXPECT_FLOAT_EQ (afterEarlierSave.uiScale, 1.0f);
    EXPECT_EQ (afterEarlierSave.refreshHz, 60);
    EXPECT_TRUE (isTutorialSeen ("sum"));
}

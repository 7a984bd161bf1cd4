#include "KitTestSupport.h"

#include "ui/kit/ZQKPreferences.h"

#include <cstdlib>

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
        home = juce::File::createTempFile ("zqk-home");
        ASSERT_TRUE (home.createDirectory());
        ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    }

    void TearDown() override
    {
        ::setenv ("HOME", oldHome.toRawUTF8(), 1);
        home.deleteRecursively();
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

    juce::String oldHome;
    juce::File home;
};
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
    EXPECT_NE (options.processLock, nullptr);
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

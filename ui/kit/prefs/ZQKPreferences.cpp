#include "ui/kit/prefs/ZQKPreferences.h"

#include <cmath>

namespace
{
// Within the process the critical section orders threads (the file lock counts
// re-entries per object, not per thread); across processes the file lock does.
// Both live for the whole process: an editor may save while another closes.
juce::CriticalSection& settingsThreadLock()
{
    static auto* lock = new juce::CriticalSection();
    return *lock;
}

juce::InterProcessLock& settingsProcessLock()
{
    static auto* lock = new juce::InterProcessLock ("ZQK.settings." + juce::SystemStats::getLogonName());
    return *lock;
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
    options.processLock = &settingsProcessLock();
    return options;
}

void withUserSettings (const std::function<void (juce::PropertiesFile&)>& operation)
{
    const juce::ScopedLock threadLock (settingsThreadLock());
    const juce::InterProcessLock::ScopedLockType processLock (settingsProcessLock());

    // Declared after the locks so it is destroyed (and flushes) while they are held.
    juce::ApplicationProperties properties;
    properties.setStorageParameters (makeSettingsOptions());

    if (auto* settings = properties.getUserSettings())
        operation (*settings);
}

UiSettings loadUiSettings (const juce::String& prefix, int defaultRefreshHz, bool defaultCheckForUpdates,
                           float defaultScale)
{
    UiSettings result{defaultScale, defaultRefreshHz, defaultCheckForUpdates};

    withUserSettings (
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
    withUserSettings (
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
    withUserSettings ([&] (juce::PropertiesFile& settings)
                      { seen = settings.getBoolValue (prefix + "_tutorialSeen", false); });
    return seen;
}

void markTutorialSeen (const juce::String& prefix, bool seen)
{
    withUserSettings (
        [&] (juce::PropertiesFile& settings)
        {
            settings.setValue (prefix + "_tutorialSeen", seen);
            settings.saveIfNeeded();
        });
}

bool loadCheckForUpdates (bool fallback)
{
    bool enabled = fallback;

    withUserSettings (
        [&] (juce::PropertiesFile& settings)
        {
            const auto sumChoice = settings.getBoolValue ("sum_checkForUpdates", fallback);
            enabled = settings.getBoolValue ("checkForUpdates", sumChoice);
        });

    return enabled;
}

void saveCheckForUpdates (bool enabled)
{
    withUserSettings (
        [&] (juce::PropertiesFile& settings)
        {
            settings.setValue ("checkForUpdates", enabled);
            settings.saveIfNeeded();
        });
}

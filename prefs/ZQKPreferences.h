#pragma once

#include <juce_data_structures/juce_data_structures.h>

// What an editor remembers from one opening to the next. Stored per editor under
// its prefix ("sum" or "duva").
struct UiSettings
{
    float uiScale = 0.5f;
    int refreshHz = 15;
    bool checkForUpdates = true;
};

// Every function below opens the shared file, reads or writes, saves and closes
// it again, so each read sees whatever any instance of either plug-in saved last.
// The whole read-modify-write runs under one lock shared by all threads of the
// process and, through the file lock, by all processes of the user, so two
// instances saving at once cannot drop each other's keys.
juce::PropertiesFile::Options makeSettingsOptions();

UiSettings loadUiSettings (const juce::String& prefix, int defaultRefreshHz, bool defaultCheckForUpdates,
                           float defaultScale);
void saveUiSettings (const juce::String& prefix, const UiSettings& settings);

bool isTutorialSeen (const juce::String& prefix);
void markTutorialSeen (const juce::String& prefix, bool seen);

// The update-check switch in effect: the Sum editor's own key first (spelled out,
// so the Duva falls back on it too), then the process-wide key over that.
bool loadCheckForUpdates (bool fallback);
void saveCheckForUpdates (bool enabled);

// Runs one operation on the user settings while holding the settings lock; the
// update check uses it for its own keys. Does nothing when the file can't be had.
void withUserSettings (const std::function<void (juce::PropertiesFile&)>& operation);

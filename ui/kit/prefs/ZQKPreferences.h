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
// process and, through the lock file "ZQK.settings.lock" beside the settings (in
// the user's own folder, 0700), by all processes of the user, so two instances
// saving at once cannot drop each other's keys.
//
// No call waits more than 200 ms for that lock, since they run on the message
// thread, on a host thread in a processor's destructor and on the update worker
// that destructor waits for. A write always waits that long if it must. After a
// holder kept the lock that long without anyone saving, reads don't wait at all
// for a second, so a constructor's several reads wait once. While another holder
// keeps the lock longer (a frozen host), or the file cannot be opened or read
// (descriptors used up, an I/O error, no permission), a read gives the values this
// process last read, or the defaults, and a write is kept in memory; the file is not
// touched meanwhile. What is kept is saved as soon as the file can be had: the
// message thread tries again every 150 ms while a change made there is kept (and
// once more when the framework shuts down), the update worker does for what it
// stores, and every processor's and editor's destructor makes one last bounded try
// (savePendingSettings).
//
// Whatever order the processes get the lock in, each key ends with the change the user
// made last. Beside each value the file holds when that change was made (the wall clock,
// the one clock all processes share, in microseconds since 1970, as the attribute "at",
// which the framework's reader, and so every earlier build, passes over). A change, saved
// at once or kept, yields only to a value made later. It counts as later than every value
// the file held when it was made, so a clock set back since cannot put it behind them, and
// every key a save names is a change, even one equal to what this process knows (the user
// may be choosing again what another process changed meanwhile). A value without a time
// (an earlier build's, or typed in by hand) is older than any change, unless it is not
// what the file held when the change was kept (the file is noted then, before waiting for
// the lock): it was saved after the user made the change, and stands. Of two changes made
// in the same microsecond in two processes, the greater text stands, so the file ends the
// same whichever saves first.
//
// A file whose bytes were read and do not read as settings (a typo, half written by
// another program) is moved aside to "ZQK.settings.unreadable", replacing an older
// one, before the first write makes a new one; until then reads give the defaults.
// A file that could not be opened or read is never moved. A settings folder or lock
// file that belongs to another user counts as absent: nothing is read from or
// written to it, reads give the values last read or the defaults and writes are
// kept in memory.
juce::PropertiesFile::Options makeSettingsOptions();

UiSettings loadUiSettings (const juce::String& prefix, int defaultRefreshHz, bool defaultCheckForUpdates,
                           float defaultScale);
// Writes all three of the editor's keys at once, each a change made now. Not for a menu
// choice: what an editor holds of the other two may be older than what another process
// saved since.
void saveUiSettings (const juce::String& prefix, const UiSettings& settings);

// One choice of the settings menu writes its own key only; every other key stays as
// the file has it, whoever saved it.
void saveUiScale (const juce::String& prefix, float scale);
void saveRefreshHz (const juce::String& prefix, int hz);

// The stored values an editor can open with. The file is the user's to edit: a
// scale outside 30..100 % (or not a number) would open an unusable window (0 x 0,
// or many screens high) and a rate of 0 Hz would freeze the display, so such
// values are brought into range; every value the menus write is left as it is,
// and so is an in-range scale the menu does not offer (0.55 stays 0.55).
UiSettings usableUiSettings (UiSettings stored, const UiSettings& defaults);

bool isTutorialSeen (const juce::String& prefix);
void markTutorialSeen (const juce::String& prefix, bool seen);

// The settings menu's update item: the editor's own switch and the process-wide one
// (saveCheckForUpdates) in one save, so that one choice waits for a held lock once.
void saveUpdateCheckChoice (const juce::String& prefix, bool enabled);

// The update-check switch in effect: the Sum editor's own key first (spelled out,
// so the Duva falls back on it too), then the process-wide key over that.
bool loadCheckForUpdates (bool fallback);
void saveCheckForUpdates (bool enabled);

enum class SettingsAccess
{
    read,  // may skip the wait for a second after a holder kept the lock past the bound
    write, // always waits up to the bound
};

// Runs one operation on the user settings while holding the settings lock; the
// update check uses it for its own keys. Does nothing when the file can't be had.
// While another holder keeps the lock, it runs on what this process last read (its
// changes are kept, as above), and does nothing if this process has not read the
// file yet. The operation must not call back into these functions.
void withUserSettings (const std::function<void (juce::PropertiesFile&)>& operation,
                       SettingsAccess access = SettingsAccess::write);

enum class PendingSave
{
    tryOnce,         // take the lock only if it is free right now
    waitWithinBound, // wait up to the bound, unless a holder was just found stuck
};

// Saves the changes kept while the file could not be had, if there are any. Never
// from the audio thread. Returns false while some are still kept because the lock
// is held elsewhere or the file could not be opened or read (trying again later may
// help), true otherwise.
bool savePendingSettings (PendingSave how = PendingSave::waitWithinBound);

// A processor's destructor makes one last, bounded try at the preferences another
// process's lock kept from the file, so a change is not lost when a host closes a
// plug-in right after the lock comes free.
#include "HeldSettingsLock.h"
#include "TemporaryHome.h"

#include "engine/duva/ZQKDuvaProcessor.h"
#include "engine/sum/ZQKSumProcessor.h"
#include "ui/kit/prefs/ZQKPreferences.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace zqk::test;

TEST (ClosingProcessor, SavesWhatAnotherProcessesLockKeptFromTheFile)
{
    const struct
    {
        const char* name;
        std::function<std::unique_ptr<juce::AudioProcessor>()> create;
    } rows[] = {
        {"Sum", [] { return std::make_unique<ZQKSumProcessor>(); }},
        {"Duva", [] { return std::make_unique<zqk::ZQKDuvaProcessor>(); }},
    };

    for (const auto& row : rows)
    {
        TemporaryHome home;
        home.writeUpdateChecksOff();
        EXPECT_FALSE (loadCheckForUpdates (true)); // read here before
        auto processor = row.create();
        {
            HeldSettingsLock lock;
            ASSERT_TRUE (lock.stillHeld()) << row.name;
            markTutorialSeen ("duva", true); // kept: the lock is held
            EXPECT_EQ (home.stored ("duva_tutorialSeen"), "<absent>") << row.name;
        }

        // The lock is free, and no other call comes before the processor goes.
        processor.reset();
        EXPECT_EQ (home.stored ("duva_tutorialSeen"), "1") << row.name;
    }
}

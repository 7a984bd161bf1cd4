// The settings button opens the shared menu for the Duva ("duva" keys, 560 x 1744
// design); the update button appears when a Sum stored a newer version.
#include "DuvaEditorFixture.h"
#include "HeldSettingsLock.h"
#include "RecordedLaunches.h"

#include "ui/kit/ZQKLinkLauncher.h"
#include "ui/kit/prefs/ZQKUpdateCheck.h"

namespace zqk::test
{
namespace
{
    void storeLatestKnown (const juce::String& version, const juce::String& link = {})
    {
        withUserSettings (
            [&] (juce::PropertiesFile& file)
            {
                file.setValue ("latestKnownVersion", version);
                file.setValue ("latestKnownDownloadUrl", link);
            });
    }

    // Holds the menu instead of showing it; `choose` answers it.
    struct HeldMenu
    {
        HeldMenu()
        {
            previous = setSettingsMenuPresenter (
                [this] (const juce::PopupMenu& shown, const juce::PopupMenu::Options& options,
                        std::function<void (int)> onResult)
                {
                    ++opened;
                    target = options.getTargetComponent();
                    juce::ignoreUnused (shown);
                    pending = std::move (onResult);
                });
        }
        ~HeldMenu() { setSettingsMenuPresenter (previous); }

        void choose (int id)
        {
            auto callback = std::exchange (pending, nullptr);
            ASSERT_TRUE (callback);
            callback (id);
        }

        int opened = 0;
        juce::Component* target = nullptr;
        std::function<void (int)> pending;
        SettingsMenuPresenter previous;
    };
} // namespace

TEST_F (DuvaEditorTest, SettingsMenuResizesRestartsAndSavesUnderTheDuvaPrefix)
{
    HeldMenu menu;
    auto& e = open();
    settingsButton().triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    ASSERT_EQ (menu.opened, 1);
    EXPECT_EQ (menu.target, &settingsButton());

    menu.choose (SettingsMenuId::uiSize100);
    EXPECT_EQ (e.getWidth(), 560);
    EXPECT_EQ (e.getHeight(), 1744);
    EXPECT_EQ (e.getLayout().busChip, juce::Rectangle<int> (80, 168, 400, 140)); // laid out again
    EXPECT_EQ (loadUiSettings ("duva", 15, true, 0.5f).uiScale, 1.0f);

    settingsButton().triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    menu.choose (SettingsMenuId::refresh60);
    EXPECT_EQ (e.getUiSettings().refreshHz, 60);
    EXPECT_EQ (loadUiSettings ("duva", 15, true, 0.5f).refreshHz, 60);

    // The next editor opens as this one was left.
    editor.reset();
    open();
    EXPECT_EQ (editor->getWidth(), 560);
    EXPECT_EQ (editor->getUiSettings().refreshHz, 60);

    // A menu answered after its editor closed touches nothing.
    settingsButton().triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    editor.reset();
    menu.choose (SettingsMenuId::uiSize30);
    EXPECT_EQ (loadUiSettings ("duva", 15, true, 0.5f).uiScale, 1.0f);
}

TEST_F (DuvaEditorTest, UpdateButtonShowsWhatASumStoredAndOpensItWithoutAShell)
{
    storeLatestKnown (kZQKBuildVersion);
    open();
    EXPECT_FALSE (button ("Update Available").isVisible());
    editor->tickNow();
    EXPECT_FALSE (button ("Update Available").isVisible());
    editor.reset();

    storeLatestKnown ("9.0.0", "https://downloads.example/zqk?a=1&b=$(x)");
    open();
    EXPECT_TRUE (button ("Update Available").isVisible()); // from the first frame
    editor->tickNow();
    EXPECT_TRUE (button ("Update Available").isVisible());

    RecordedLaunches launched;
    button ("Update Available").triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    // "$(x)" has no white space or quotes, so the link is acceptable, and it reaches the opener as one argument.
    ASSERT_EQ (launched.launches.size(), 1u);
    EXPECT_EQ (launched.launches[0], juce::StringArray ({"xdg-open", "https://downloads.example/zqk?a=1&b=$(x)"}));
}

TEST_F (DuvaEditorTest, OpensAndSavesWithinTheBoundWhileAnotherProcessHoldsThePreferencesLock)
{
    storeScale (1.0f); // stored and read by this process before
    open();
    editor.reset();
    const auto freeOpenMs = millisecondsTaken ([this] { open(); });
    editor.reset();

    HeldMenu menu;
    {
        HeldSettingsLock lock;
        ASSERT_TRUE (lock.stillHeld());

        const auto openMs = millisecondsTaken ([this] { open(); });
        EXPECT_LT (openMs - freeOpenMs, openingWithHeldLockLimitMs)
            << "opening took " << openMs << " ms, " << freeOpenMs << " ms with the lock free";
        EXPECT_EQ (editor->getWidth(), 560); // the scale last read, not the default

        settingsButton().triggerClick();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        const auto saveMs = millisecondsTaken ([&menu] { menu.choose (SettingsMenuId::checkForUpdates); });
        EXPECT_LT (saveMs, settingsWaitLimitMs) << "the menu's save took " << saveMs << " ms";
        EXPECT_FALSE (editor->getUiSettings().checkForUpdates);
        ASSERT_TRUE (lock.stillHeld()) << "the holder let go early: the figures above prove nothing";
    }

    // The skipped save is made with the next change.
    settingsButton().triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    menu.choose (SettingsMenuId::refresh30);
    EXPECT_FALSE (loadCheckForUpdates (true)); // the process-wide switch the skipped save carried
    EXPECT_EQ (loadUiSettings ("duva", 15, true, 0.5f).refreshHz, 30);
    saveCheckForUpdates (true);
}

TEST_F (DuvaEditorTest, ClosingSavesAChoiceKeptWhileAnotherProcessHeldTheLock)
{
    HeldMenu menu;
    open();
    {
        HeldSettingsLock lock;
        ASSERT_TRUE (lock.stillHeld());
        settingsButton().triggerClick();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        menu.choose (SettingsMenuId::refresh30); // kept: the lock is held
        ASSERT_TRUE (lock.stillHeld());
    }

    // The lock is free, and nothing runs the message loop before the editor closes.
    editor.reset();
    EXPECT_EQ (juce::PropertiesFile (makeSettingsOptions()).getValue ("duva_refreshHz"), "30");
}
} // namespace zqk::test

// The built `ZQK Sum.vst3` with its editor opened the way a VST3 host opens it,
// in a real window (run under Xvfb: `xvfb-run -a`).
#include "HeldSettingsLock.h"
#include "HostedEditor.h"
#include "TemporaryHome.h"

#include "ui/kit/prefs/ZQKPreferences.h"

#ifndef ZQK_SUM_BUNDLE
#error "ZQK_SUM_BUNDLE must name the built plug-in bundle"
#endif

namespace
{
class HostedSumEditor : public zqk::test::HostedEditor
{
protected:
    HostedSumEditor() : HostedEditor (ZQK_SUM_BUNDLE) {}

    static void storeScale (float scale)
    {
        UiSettings settings;
        settings.uiScale = scale;
        saveUiSettings ("sum", settings);
        markTutorialSeen ("sum", false); // the card shows: the editor is complete
    }
};

struct Row
{
    float storedScale; // 0: nothing stored
    int width, height;
};

const Row rows[] = {{0.0f, 840, 755}, {1.0f, 1680, 1510}};
} // namespace

TEST_F (HostedSumEditor, OpensAtTheStoredScaleIsNotResizableAndSurvivesTwentyOpeningsWhilePlaying)
{
    for (const auto& row : rows)
    {
        SCOPED_TRACE ("stored scale " + juce::String (row.storedScale).toStdString());
        zqk::test::TemporaryHome home;
        home.writeUpdateChecksOff(); // the hosted Sum carries the real version-file address
        if (row.storedScale > 0.0f)
            storeScale (row.storedScale);

        auto instance = createInstance();
        ASSERT_NE (instance, nullptr);
        ASSERT_TRUE (instance->hasEditor());
        instance->prepareToPlay (rate, block);

        {
            Playing playing (*instance, Input::silence);

            for (int opening = 0; opening < 20; ++opening)
            {
                auto editor = openInWindow (*instance, opening == 0 ? 300 : 40);
                ASSERT_NE (editor, nullptr);

                // The generic editor would be resizable and sized by its parameter list.
                EXPECT_EQ (editor->getWidth(), row.width) << "opening " << opening;
                EXPECT_EQ (editor->getHeight(), row.height) << "opening " << opening;
                EXPECT_FALSE (editor->isResizable()) << "opening " << opening;

                if (opening == 0)
                {
                    // The host asks the view for another size: the plug-in's view keeps its own.
                    ASSERT_EQ (editor->getNumChildComponents(), 1);
                    auto* view = editor->getChildComponent (0);
                    EXPECT_EQ (view->getWidth(), row.width);
                    editor->setSize (row.width + 160, row.height - 100);
                    dispatchFor (100);
                    EXPECT_EQ (view->getWidth(), row.width);
                    EXPECT_EQ (view->getHeight(), row.height);
                }

                editor.reset();
                dispatchFor (10);
            }

            const auto before = playing.blocks.load();
            dispatchFor (50);
            EXPECT_GT (playing.blocks.load(), before) << "the host kept processing";
        }

        instance->releaseResources();
    }
}

TEST_F (HostedSumEditor, PreparesOpensAndClosesWithinTheBoundWhileAnotherProcessHoldsThePreferencesLock)
{
    using zqk::test::millisecondsTaken;
    zqk::test::TemporaryHome home;
    home.writeUpdateChecksOff();
    storeScale (1.0f);

    const auto [first, freeOpenMs] = openedBefore(); // with the lock free
    ASSERT_NE (first, nullptr);
    std::unique_ptr<juce::AudioProcessorEditor> editor;

    {
        zqk::test::HeldSettingsLock lock;
        ASSERT_TRUE (lock.stillHeld());

        auto second = createInstance();
        ASSERT_NE (second, nullptr);
        const auto prepareMs = millisecondsTaken ([&] { second->prepareToPlay (rate, block); }); // starts the check
        const auto openMs = millisecondsTaken ([&] { editor = openInWindow (*second, 0); });
        ASSERT_NE (editor, nullptr);
        dispatchFor (50);
        EXPECT_EQ (editor->getWidth(), 1680); // the scale last read, not the default
        editor.reset();
        second->releaseResources();
        const auto closeMs = millisecondsTaken ([&] { second.reset(); }); // stops it

        EXPECT_LT (prepareMs, zqk::test::settingsWaitLimitMs) << "prepareToPlay took " << prepareMs << " ms";
        EXPECT_LT (openMs - freeOpenMs, zqk::test::openingWithHeldLockLimitMs)
            << "opening took " << openMs << " ms, " << freeOpenMs << " ms with the lock free";
        EXPECT_LT (closeMs, zqk::test::settingsWaitLimitMs) << "deleting the instance took " << closeMs << " ms";
        ASSERT_TRUE (lock.stillHeld()) << "the holder let go early: the figures above prove nothing";
    }

    first->releaseResources();
}

// The built `ZQK Duva.vst3` with its editor opened the way a VST3 host opens it,
// in a real window (run under Xvfb: `xvfb-run -a`).
#include "HeldSettingsLock.h"
#include "HostedEditor.h"
#include "TemporaryHome.h"

#include "ui/kit/prefs/ZQKPreferences.h"

#include <algorithm>

#ifndef ZQK_DUVA_BUNDLE
#error "ZQK_DUVA_BUNDLE must name the built plug-in bundle"
#endif

namespace
{
class HostedDuvaEditor : public zqk::test::HostedEditor
{
protected:
    HostedDuvaEditor() : HostedEditor (ZQK_DUVA_BUNDLE) {}
};
} // namespace

TEST_F (HostedDuvaEditor, OpensAtTheStoredScaleIsNotResizableAndSurvivesTwentyOpeningsWhilePlaying)
{
    struct Row
    {
        float storedScale; // 0: nothing stored
        int width, height;
    };

    for (const auto& row : {Row{0.0f, 280, 872}, Row{1.0f, 560, 1744}})
    {
        zqk::test::TemporaryHome home;
        if (row.storedScale > 0.0f)
        {
            UiSettings settings;
            settings.uiScale = row.storedScale;
            saveUiSettings ("duva", settings);
        }

        auto instance = createInstance();
        ASSERT_NE (instance, nullptr);
        ASSERT_TRUE (instance->hasEditor());
        instance->prepareToPlay (rate, block);

        {
            Playing playing (*instance, Input::sine);

            for (int opening = 0; opening < 20; ++opening)
            {
                auto editor = openInWindow (*instance, opening == 0 ? 300 : 40);
                ASSERT_NE (editor, nullptr);

                // Not the framework's generic editor: that one is resizable and sized by its parameter list.
                EXPECT_EQ (editor->getWidth(), row.width) << "opening " << opening;
                EXPECT_EQ (editor->getHeight(), row.height) << "opening " << opening;
                EXPECT_FALSE (editor->isResizable()) << "opening " << opening;

                editor.reset();
                dispatchFor (10);
            }

            // The host kept processing all along.
            const auto before = playing.blocks.load();
            dispatchFor (50);
            EXPECT_GT (playing.blocks.load(), before);
        }

        instance->releaseResources();
    }
}

TEST_F (HostedDuvaEditor, OpensWithinTheBoundWhileAnotherProcessHoldsThePreferencesLock)
{
    using zqk::test::millisecondsTaken;
    zqk::test::TemporaryHome home;
    UiSettings settings;
    settings.uiScale = 1.0f;
    saveUiSettings ("duva", settings);

    const auto [instance, freeOpenMs] = openedBefore(); // with the lock free
    ASSERT_NE (instance, nullptr);
    std::unique_ptr<juce::AudioProcessorEditor> editor;

    {
        zqk::test::HeldSettingsLock lock;
        ASSERT_TRUE (lock.stillHeld());

        const auto openMs = millisecondsTaken ([&] { editor = openInWindow (*instance, 0); });
        ASSERT_NE (editor, nullptr);
        dispatchFor (50);
        EXPECT_EQ (editor->getWidth(), 560); // the scale last read, not the default
        editor.reset();

        EXPECT_LT (openMs - freeOpenMs, zqk::test::openingWithHeldLockLimitMs)
            << "opening took " << openMs << " ms, " << freeOpenMs << " ms with the lock free";
        ASSERT_TRUE (lock.stillHeld()) << "the holder let go early: the figures above prove nothing";
    }

    instance->releaseResources();
}

// The Duva file carries its own backplate and not the Sum's: a run of bytes from
// the middle of each image is searched for in the built shared object.
TEST (DuvaBundleImages, CarriesOnlyItsOwnBackplate)
{
    const auto library = juce::File (ZQK_DUVA_BUNDLE).getChildFile ("Contents/x86_64-linux/ZQK Duva.so");
    juce::MemoryBlock binary;
    ASSERT_TRUE (library.loadFileAsData (binary)) << library.getFullPathName();

    const auto contains = [&binary] (const char* imageName)
    {
        juce::MemoryBlock image;
        EXPECT_TRUE (
            juce::File (ZQK_SOURCE_DIR).getChildFile ("resources").getChildFile (imageName).loadFileAsData (image));
        const auto* probe = static_cast<const char*> (image.getData()) + image.getSize() / 2;
        const auto* begin = static_cast<const char*> (binary.getData());
        return std::search (begin, begin + binary.getSize(), probe, probe + 64) != begin + binary.getSize();
    };

    EXPECT_TRUE (contains ("backplate_duva.png"));
    EXPECT_FALSE (contains ("backplate_sum.png"));
}

// The built `ZQK Duva.vst3` with its editor opened the way a VST3 host opens it,
// in a real window (run under Xvfb: `xvfb-run -a`).
#include "HostedBundle.h"
#include "TemporaryHome.h"
#include "TolerantXErrors.h"

#include "ui/kit/prefs/ZQKPreferences.h"

#include <atomic>
#include <thread>

#ifndef ZQK_DUVA_BUNDLE
#error "ZQK_DUVA_BUNDLE must name the built plug-in bundle"
#endif

namespace
{
class HostedDuvaEditor : public zqk::test::HostedBundle
{
protected:
    void SetUp() override
    {
        if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
            GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";

        zqk::test::installTolerantXErrorHandler();
        loadDescription (ZQK_DUVA_BUNDLE);
    }

    static void dispatchFor (int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); }

    // A host audio thread that keeps processing until stopped.
    struct Playing
    {
        explicit Playing (juce::AudioPluginInstance& p) : plugin (p)
        {
            thread = std::thread (
                [this]
                {
                    juce::AudioBuffer<float> buffer (2, block);
                    juce::MidiBuffer midi;
                    int64_t position = 0;
                    while (!stop.load())
                    {
                        for (int c = 0; c < 2; ++c)
                            for (int k = 0; k < block; ++k)
                                buffer.setSample (c, k, 0.3f * (float)std::sin (0.01 * (double)(position + k)));
                        plugin.processBlock (buffer, midi);
                        position += block;
                        ++blocks;
                        std::this_thread::sleep_for (std::chrono::milliseconds (2));
                    }
                });
        }

        ~Playing()
        {
            stop = true;
            thread.join();
        }

        juce::AudioPluginInstance& plugin;
        std::atomic<bool> stop{false};
        std::atomic<int> blocks{0};
        std::thread thread;
    };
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
            Playing playing (*instance);

            for (int opening = 0; opening < 20; ++opening)
            {
                std::unique_ptr<juce::AudioProcessorEditor> editor (instance->createEditorIfNeeded());
                ASSERT_NE (editor, nullptr);
                // Not the framework's generic editor: that one is resizable and sized by its parameter list.
                editor->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
                editor->setVisible (true);
                dispatchFor (opening == 0 ? 300 : 40);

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

// A built VST3 bundle whose editor a test opens the way a VST3 host opens it, in a
// real window (run under Xvfb: `xvfb-run -a`), while a host audio thread plays.
#pragma once

#include "HostedBundle.h"
#include "TolerantXErrors.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>

namespace zqk::test
{
class HostedEditor : public HostedBundle
{
protected:
    explicit HostedEditor (const char* bundlePath) : bundle (bundlePath) {}

    void SetUp() override
    {
        if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
            GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";

        installTolerantXErrorHandler();
        loadDescription (bundle);
    }

    static void dispatchFor (int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); }

    // The plug-in's editor in a desktop window of its own, as a host shows it, after
    // `settleMs` of message loop; null when the plug-in gives no editor.
    static std::unique_ptr<juce::AudioProcessorEditor> openInWindow (juce::AudioPluginInstance& instance, int settleMs)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (instance.createEditorIfNeeded());
        if (editor != nullptr)
        {
            editor->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
            editor->setVisible (true);
            dispatchFor (settleMs);
        }
        return editor;
    }

    // A prepared instance whose editor was open once already (so the plug-in has read
    // its preferences, as at any earlier opening), and how long opening it again took;
    // the instance is null when the bundle gives none.
    struct OpenedBefore
    {
        std::unique_ptr<juce::AudioPluginInstance> instance;
        double reopenMs = 0.0;
    };

    OpenedBefore openedBefore()
    {
        OpenedBefore opened{createInstance()};
        if (opened.instance != nullptr)
        {
            opened.instance->prepareToPlay (rate, block);
            openInWindow (*opened.instance, 100).reset();
            const auto start = juce::Time::getMillisecondCounterHiRes();
            openInWindow (*opened.instance, 0).reset();
            opened.reopenMs = juce::Time::getMillisecondCounterHiRes() - start;
        }
        return opened;
    }

    // What the host feeds the plug-in while it plays.
    enum class Input
    {
        silence,
        sine
    };

    // A host audio thread that keeps processing until stopped.
    struct Playing
    {
        Playing (juce::AudioPluginInstance& p, Input in) : plugin (p), input (in)
        {
            thread = std::thread (
                [this]
                {
                    juce::AudioBuffer<float> buffer (2, block);
                    juce::MidiBuffer midi;
                    int64_t position = 0;
                    while (!stop.load())
                    {
                        if (input == Input::sine)
                        {
                            for (int c = 0; c < 2; ++c)
                                for (int k = 0; k < block; ++k)
                                    buffer.setSample (c, k, 0.3f * (float)std::sin (0.01 * (double)(position + k)));
                        }
                        else
                        {
                            buffer.clear();
                        }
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
        const Input input;
        std::atomic<bool> stop{false};
        std::atomic<int> blocks{0};
        std::thread thread;
    };

private:
    const char* bundle;
};
} // namespace zqk::test

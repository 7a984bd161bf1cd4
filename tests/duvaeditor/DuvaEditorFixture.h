// An open Duva editor on a real ZQKDuvaProcessor, rendered offscreen (no
// display), with the editor's clock and alerts replaced so a test can move the
// millisecond counter, see what an alert would show and press its buttons.
#pragma once

#include "KitTestSupport.h"
#include "ui/duva/ZQKDuvaAudioProcessorEditor.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zqk::test
{
// Stands in for the window's peer: records every area the editor (or a child,
// in editor coordinates) asks to repaint. While it is installed the editor
// paints nothing, so remove it before rendering.
class RepaintRecorder : public juce::CachedComponentImage
{
public:
    void paint (juce::Graphics&) override {}
    bool invalidateAll() override
    {
        ++wholeRepaints;
        return true;
    }
    bool invalidate (const juce::Rectangle<int>& area) override
    {
        areas.push_back (area);
        return true;
    }
    void releaseResources() override {}

    void clear()
    {
        wholeRepaints = 0;
        areas.clear();
    }

    int wholeRepaints = 0;
    std::vector<juce::Rectangle<int>> areas;
};

struct ShownAlert
{
    juce::MessageBoxOptions options;
    std::function<void (int)> onResult;

    void press (int result) const { onResult (result); }
};

class DuvaEditorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        markTutorialSeen ("duva", true);
        storeScale (0.5f);
        processor = std::make_unique<ZQKDuvaProcessor>();
        processor->setRateAndBufferSizeDetails (48000.0, 512);
        processor->prepareToPlay (48000.0, 512);
    }

    void TearDown() override
    {
        editor.reset();
        processor.reset();
    }

    static void storeScale (float scale)
    {
        UiSettings settings;
        settings.uiScale = scale;
        saveUiSettings ("duva", settings);
    }

    ZQKDuvaAudioProcessorEditor& open()
    {
        editor = std::make_unique<ZQKDuvaAudioProcessorEditor> (*processor);
        // Visible, as in a host window, so that repaints are reported.
        editor->setVisible (true);
        editor->millisecondCounter = [this] { return nowMs; };
        editor->showAlert = [this] (const juce::MessageBoxOptions& options, std::function<void (int)> onResult)
        { alerts.push_back ({options, std::move (onResult)}); };
        return *editor;
    }

    RepaintRecorder& recordRepaints()
    {
        auto* recorder = new RepaintRecorder();
        editor->setCachedComponentImage (recorder);
        recorder->clear(); // installing it repaints everything once
        return *recorder;
    }

    void stopRecordingRepaints() { editor->setCachedComponentImage (nullptr); }

    juce::Image renderEditor() { return render (*editor); }

    juce::RangedAudioParameter& parameter (const char* id) { return *processor->apvts.getParameter (id); }

    float plainValue (const char* id)
    {
        auto& p = parameter (id);
        return p.convertFrom0to1 (p.getValue());
    }

    void setPlain (const char* id, float value)
    {
        auto& p = parameter (id);
        p.setValueNotifyingHost (p.convertTo0to1 (value));
    }

    // Publishes what the audio thread would, without running audio.
    void publish (juce::uint16 sumBusMask, bool haveSumGr = false)
    {
        processor->sumBusMask.store (sumBusMask);
        processor->haveSumGr.store (haveSumGr);
    }

    template <typename Child>
    Child& child (std::function<bool (Child&)> matches = {})
    {
        for (auto* c : editor->getChildren())
            if (auto* typed = dynamic_cast<Child*> (c))
                if (!matches || matches (*typed))
                    return *typed;

        throw std::runtime_error ("no such child");
    }

    juce::Slider& knob (const char* id) { return *dynamic_cast<juce::Slider*> (editor->findChildWithID (id)); }

    juce::TextButton& button (const juce::String& name)
    {
        return child<juce::TextButton> ([name] (juce::TextButton& b) { return b.getName() == name; });
    }

    juce::TextButton& settingsButton()
    {
        return child<juce::TextButton> ([] (juce::TextButton& b)
                                        { return b.getButtonText() == juce::String::charToString (0x2699); });
    }

    std::unique_ptr<ZQKDuvaProcessor> processor;
    std::unique_ptr<ZQKDuvaAudioProcessorEditor> editor;
    juce::uint32 nowMs = 1000;
    std::vector<ShownAlert> alerts;
};
} // namespace zqk::test

// An open Duva editor on a real ZQKDuvaProcessor, rendered offscreen (no
// display), with the editor's clock and alerts replaced so a test can move the
// millisecond counter, see what an alert would show and press its buttons.
// Widget probes (colourNear, countNear, GestureRecorder) come from the kit tests.
#pragma once

#include "KitTestSupport.h"
#include "ui/duva/ZQKDuvaAudioProcessorEditor.h"
#include "ui/kit/ZQKOffscreen.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zqk::test
{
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
        editor->clock = manualClock.clock();
        editor->alertPresenter = &alerts;
        return *editor;
    }

    juce::Image renderEditor() { return offscreen::render (*editor); }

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

    template <typename Child> Child& child (std::function<bool (Child&)> matches = {})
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
    ZQKManualClock manualClock{1000.0};
    ZQKAlertRecorder alerts;
};
} // namespace zqk::test

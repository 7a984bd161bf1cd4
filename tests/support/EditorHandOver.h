// What a processor does with its editor when a host deletes it first: a processor type's
// editorLeftOpen hook gets the editor still open, and nothing when the editor closed first.
#pragma once

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace zqk::test
{
template <typename Processor>
void expectOnlyAnEditorLeftOpenIsHandedOver()
{
    struct Bare : juce::AudioProcessorEditor
    {
        explicit Bare (juce::AudioProcessor& p) : juce::AudioProcessorEditor (p) {}
    };
    struct Hooks
    {
        ~Hooks()
        {
            Processor::editorFactory = factory;
            Processor::editorLeftOpen = leftOpen;
        }
        typename Processor::EditorFactory factory = Processor::editorFactory;
        typename Processor::EditorLeftOpen leftOpen = Processor::editorLeftOpen;
    };
    static juce::AudioProcessorEditor* handed = nullptr;
    const Hooks restore;
    Processor::editorFactory = [] (Processor& p) -> juce::AudioProcessorEditor* { return new Bare (p); };
    Processor::editorLeftOpen = [] (juce::AudioProcessorEditor& e) { handed = &e; };

    for (const bool editorClosedFirst : {true, false})
    {
        SCOPED_TRACE (editorClosedFirst ? "editor closed first" : "editor left open");
        handed = nullptr;
        auto processor = std::make_unique<Processor>();
        std::unique_ptr<juce::AudioProcessorEditor> bare (processor->createEditorIfNeeded());
        auto* const shown = bare.get();
        if (editorClosedFirst)
        {
            processor->editorBeingDeleted (shown);
            bare.reset();
        }
        processor.reset();
        EXPECT_EQ (handed, editorClosedFirst ? nullptr : shown);
    }
}
} // namespace zqk::test

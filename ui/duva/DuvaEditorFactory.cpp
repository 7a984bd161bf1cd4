/*
 * Installs the two hooks ZQKDuvaProcessor calls: one builds the Duva's own editor, the other tells
 * such an editor, left open, that its processor is gone.
 */
#include "ui/duva/DuvaEditorFactory.h"

#include "ui/duva/ZQKDuvaAudioProcessorEditor.h"

namespace zqk::duvaui
{
void installDuvaEditor()
{
    ZQKDuvaProcessor::editorFactory = [] (ZQKDuvaProcessor& processor) -> juce::AudioProcessorEditor*
    { return new ZQKDuvaAudioProcessorEditor (processor); };
    ZQKDuvaProcessor::editorLeftOpen = [] (juce::AudioProcessorEditor& editor)
    {
        if (auto* own = dynamic_cast<ZQKDuvaAudioProcessorEditor*> (&editor))
            own->processorGone();
    };
}
} // namespace zqk::duvaui

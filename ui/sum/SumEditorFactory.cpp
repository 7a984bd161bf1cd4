/*
 * Installs the Sum's two editor hooks: one builds its editor, the other tells an editor left open
 * that its processor is gone.
 */
#include "ui/sum/SumEditorFactory.h"

#include "ui/sum/ZQKSumAudioProcessorEditor.h"

namespace zqk::sumui
{
void installSumEditor()
{
    ZQKSumProcessor::editorFactory = [] (ZQKSumProcessor& processor) -> juce::AudioProcessorEditor*
    { return new ZQKSumAudioProcessorEditor (processor); };
    ZQKSumProcessor::editorLeftOpen = [] (juce::AudioProcessorEditor& editor)
    {
        // Editors of any other type are ignored.
        if (auto* own = dynamic_cast<ZQKSumAudioProcessorEditor*> (&editor))
            own->processorGone();
    };
}
} // namespace zqk::sumui

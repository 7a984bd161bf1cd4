#include "ui/sum/SumEditorFactory.h"

#include "ui/sum/ZQKSumAudioProcessorEditor.h"

namespace zqk::sumui
{
void installSumEditor()
{
    ZQKSumProcessor::editorFactory = [] (ZQKSumProcessor& processor) -> juce::AudioProcessorEditor*
    { return new ZQKSumAudioProcessorEditor (processor); };
}
} // namespace zqk::sumui

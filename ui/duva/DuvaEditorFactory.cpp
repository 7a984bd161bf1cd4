#include "ui/duva/DuvaEditorFactory.h"

#include "ui/duva/ZQKDuvaAudioProcessorEditor.h"

namespace zqk::duvaui
{
void installDuvaEditor()
{
    ZQKDuvaProcessor::editorFactory = [] (ZQKDuvaProcessor& processor) -> juce::AudioProcessorEditor*
    { return new ZQKDuvaAudioProcessorEditor (processor); };
}
} // namespace zqk::duvaui

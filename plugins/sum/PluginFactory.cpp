/*
 * Creates each new Sum instance, installing the Sum's own editor first.
 */
#include "engine/sum/ZQKSumProcessor.h"
#include "ui/sum/SumEditorFactory.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    // Without this, createEditor falls back on the generic parameter editor.
    zqk::sumui::installSumEditor();
    return new ZQKSumProcessor();
}

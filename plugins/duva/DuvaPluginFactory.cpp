#include "engine/duva/ZQKDuvaProcessor.h"
#include "ui/duva/DuvaEditorFactory.h"

// Called by the framework's VST3 wrapper for every new instance.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    zqk::duvaui::installDuvaEditor();
    return new zqk::ZQKDuvaProcessor();
}

#include "engine/duva/ZQKDuvaProcessor.h"

// Called by the framework's VST3 wrapper for every new instance.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new zqk::ZQKDuvaProcessor();
}

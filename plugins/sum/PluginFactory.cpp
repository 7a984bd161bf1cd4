#include "engine/sum/ZQKSumProcessor.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new ZQKSumProcessor();
}

// The plug-in's editor. Compiled into the plug-in only; the engine library
// that tests link carries the generic editor instead (engine/duva/GenericEditor.cpp).
#include "ui/duva/ZQKDuvaAudioProcessorEditor.h"

namespace zqk
{
juce::AudioProcessorEditor* ZQKDuvaProcessor::createEditor()
{
    return new ZQKDuvaAudioProcessorEditor (*this);
}
} // namespace zqk

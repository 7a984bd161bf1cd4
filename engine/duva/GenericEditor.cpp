// The editor of the engine library that tests and benchmarks link: the
// framework's generic one, so the engine never depends on the editor above it.
// The plug-in compiles ui/duva/DuvaEditorFactory.cpp in its place.
#include "engine/duva/ZQKDuvaProcessor.h"

namespace zqk
{
juce::AudioProcessorEditor* ZQKDuvaProcessor::createEditor()
{
    return new juce::GenericAudioProcessorEditor (*this);
}
} // namespace zqk

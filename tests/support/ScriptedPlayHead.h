// A host transport that a test or benchmark moves by hand, block by block.
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <optional>

namespace zqk::test
{
class ScriptedPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! hasPosition)
            return {};

        PositionInfo info;
        if (hasTime)
            info.setTimeInSamples (position);
        info.setIsPlaying (playing);
        if (bpm.has_value())
            info.setBpm (*bpm);
        return info;
    }

    int64_t position = 0;
    bool playing = true;
    bool hasTime = true;     // false: a position without a time in samples
    bool hasPosition = true; // false: the host gives no position at all
    std::optional<double> bpm;
};
} // namespace zqk::test

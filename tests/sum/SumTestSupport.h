// Test rig for the Sum processor: a scripted play head, Sends simulated by
// claiming bridge slots and writing Duva records and audio straight into the
// bridge, and a driver that runs Sends and Sum block by block as a host would.
#pragma once

#include "bridge/Bridge.h"
#include "bridge/Records.h"
#include "engine/sum/ZQKSumProcessor.h"
#include "ScriptedPlayHead.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zqk::sumtest
{
using zqk::test::ScriptedPlayHead;

// Owns a bridge slot for as long as it lives, like a Duva instance would.
class ClaimedSlot
{
public:
    explicit ClaimedSlot (int slotIndex) : slot (slotIndex) {}
    static ClaimedSlot any() { return ClaimedSlot (bridge::claimAnySlot (bridge::kNumGeneralSlots)); }
    static ClaimedSlot exactly (int slotIndex)
    {
        return ClaimedSlot (bridge::claimSlot ((uint32_t)slotIndex) ? slotIndex : -1);
    }

    ClaimedSlot (ClaimedSlot&& other) noexcept : slot (std::exchange (other.slot, -1)) {}
    ClaimedSlot& operator= (ClaimedSlot&& other) noexcept
    {
        release();
        slot = std::exchange (other.slot, -1);
        return *this;
    }
    ~ClaimedSlot() { release(); }

    void release()
    {
        if (slot >= 0)
            bridge::releaseSlot ((uint32_t)slot);
        slot = -1;
    }

    int index() const noexcept { return slot; }
    bool valid() const noexcept { return slot >= 0; }

    void writeRecord (const float* meta) const { bridge::writeMeta ((uint32_t)slot, meta, records::kCount); }

private:
    int slot = -1;
};

// Writes a Sum record naming a bus, as another Sum would.
inline void writeOtherSumRecord (const ClaimedSlot& slot, int bus)
{
    records::SumRecordFields fields;
    fields.bus = bus;
    float meta[records::kCount] = {};
    records::encodeSumRecord (fields, meta);
    slot.writeRecord (meta);
}

// A Duva as the Sum sees it: a record and a signal published at host positions.
struct SimulatedSend
{
    using Signal = std::function<float (int channel, int64_t position)>;

    SimulatedSend (ClaimedSlot claimed, int busIndex, Signal signalFn)
        : slot (std::move (claimed)), bus (busIndex), signal (std::move (signalFn))
    {
    }

    void publish (int64_t position, int count, double sampleRate)
    {
        left.resize ((size_t)count);
        right.resize ((size_t)count);
        for (int k = 0; k < count; ++k)
        {
            left[(size_t)k] = signal (0, position + k);
            right[(size_t)k] = signal (1, position + k);
        }
        if (writesAudio)
            bridge::writeAudio ((uint32_t)slot.index(), (uint32_t)bus, left.data(), right.data(), count, position,
                                sampleRate);
        writeRecord();
    }

    void writeRecord() const
    {
        records::DuvaRecordFields fields;
        fields.bus = bus;
        fields.grLeftDb = grLeftDb;
        fields.grRightDb = grRightDb;
        fields.engaged = engaged;
        fields.duvaToSumComplement = records::duvaToSumComplement (sendToSumPercent, true);
        fields.feedIdentity = identity;
        float meta[records::kCount] = {};
        records::encodeDuvaRecord (fields, meta);
        if (protocolCodeOverride.has_value())
            meta[records::index::protocolCode] = *protocolCodeOverride;
        slot.writeRecord (meta);
    }

    ClaimedSlot slot;
    int bus = 0;
    Signal signal;
    float sendToSumPercent = 100.0f;
    float grLeftDb = 0.0f;
    float grRightDb = 0.0f;
    bool engaged = false;
    int identity = 1;
    bool writesAudio = true;
    std::optional<float> protocolCodeOverride;
    std::vector<float> left, right;
};

inline float sineSignal (double frequencyHz, float amplitude, int64_t position, double sampleRate)
{
    return amplitude *
           (float)std::sin (2.0 * juce::MathConstants<double>::pi * frequencyHz * (double)position / sampleRate);
}

// Bursts that switch on and off, so the detectors attack and release.
inline float burstSignal (double frequencyHz, float amplitude, int64_t periodSamples, int64_t position,
                          double sampleRate)
{
    const bool on = (position / periodSamples) % 2 == 0;
    const float level = on ? amplitude : amplitude * 0.05f;
    return sineSignal (frequencyHz, level, position, sampleRate);
}

inline void setParam (ZQKSumProcessor& sum, const char* id, float realValue)
{
    auto* param = sum.apvts.getParameter (id);
    param->setValueNotifyingHost (param->convertTo0to1 (realValue));
}

inline float readParam (ZQKSumProcessor& sum, const char* id)
{
    return sum.apvts.getRawParameterValue (id)->load();
}

inline std::vector<float> readRecord (int slot)
{
    std::vector<float> meta ((size_t)records::kCount, 0.0f);
    bridge::readMeta ((uint32_t)slot, nullptr, meta.data(), records::kCount);
    return meta;
}

// Runs Sends and a Sum as one host would: every block the Sends publish at T,
// then the Sum processes the block at T.
class SumRig
{
public:
    SumRig (double rate = 48000.0, int block = 256) : sampleRate (rate), blockSize (block)
    {
        sum = std::make_unique<ZQKSumProcessor>();
        sum->setPlayHead (&playHead);
        hostBuffer.setSize (2, blockSize);
    }

    ~SumRig()
    {
        if (sum != nullptr)
            sum->setPlayHead (nullptr);
    }

    void prepare() { sum->prepareToPlay (sampleRate, blockSize); }

    SimulatedSend& addSend (int bus, SimulatedSend::Signal signal)
    {
        sends.push_back (std::make_unique<SimulatedSend> (ClaimedSlot::any(), bus, std::move (signal)));
        sends.back()->identity = 1000 + (int)sends.size(); // distinct, as real Sends' are
        return *sends.back();
    }

    // One host block at the current position; advances the position when playing.
    void runBlock (int count = -1)
    {
        if (count < 0)
            count = blockSize;
        const int64_t position = playHead.hasTime ? playHead.position : 0;
        for (auto& send : sends)
            if (playHead.playing)
                send->publish (position, count, sampleRate);
            else
                send->writeRecord();

        hostBuffer.setSize (2, count, false, false, true);
        if (hostInput)
            for (int channel = 0; channel < 2; ++channel)
                for (int k = 0; k < count; ++k)
                    hostBuffer.setSample (channel, k, hostInput (position + k));
        else
            hostBuffer.clear();

        juce::MidiBuffer midi;
        sum->processBlock (hostBuffer, midi);

        if (playHead.playing && playHead.hasTime)
            playHead.position = position + count;
    }

    void runBlocks (int numBlocks)
    {
        for (int b = 0; b < numBlocks; ++b)
            runBlock();
    }

    int64_t position() const { return playHead.hasTime ? playHead.position : 0; }

    double sampleRate;
    int blockSize;
    ScriptedPlayHead playHead;
    std::unique_ptr<ZQKSumProcessor> sum;
    std::vector<std::unique_ptr<SimulatedSend>> sends;
    juce::AudioBuffer<float> hostBuffer;
    std::function<float (int64_t)> hostInput;
};
} // namespace zqk::sumtest

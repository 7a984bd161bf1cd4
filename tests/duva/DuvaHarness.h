// A tiny host for engine tests: one scripted transport, any number of Duvas
// and optionally a real Sum, processed block by block in host order, with
// every input and output recorded by timeline position.
#pragma once

#include "ScriptedPlayHead.h"
#include "bridge/Bridge.h"
#include "bridge/Records.h"
#include "engine/duva/ZQKDuvaProcessor.h"
#include "engine/sum/ZQKSumProcessor.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace zqk::test
{
// Sets a parameter by its ID in plain units: the value is mapped into that parameter's 0..1 range
// and sent through setValueNotifyingHost, so the same path runs as for host automation. An ID that
// matches no ranged parameter only records a non-fatal test failure and changes nothing.
inline void setParameter (juce::AudioProcessor& processor, const juce::String& id, float value)
{
    for (auto* parameter : processor.getParameters())
    {
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
        {
            if (ranged->getParameterID() == id)
            {
                ranged->setValueNotifyingHost (ranged->convertTo0to1 (value));
                return;
            }
        }
    }

    ADD_FAILURE() << "no parameter " << id;
}

// Inverse of 20 * log10: -10 dB gives about 0.316, +6 dB about 1.995.
inline float dbToGain (float db)
{
    return std::pow (10.0f, db / 20.0f);
}

// Input of a track: sample value for a channel at a timeline position.
using Signal = std::function<float (int channel, int64_t position)>;

// The Track sits behind a unique_ptr in Session, so the reference addDuva returns stays valid when
// later tracks grow the vector.
struct Track
{
    std::unique_ptr<ZQKDuvaProcessor> duva;
    int channels = 2;
    Signal input;
    // Only the first `channels` entries are filled; positions never stored read as NaN because
    // store pads with NaN.
    std::vector<float> in[2];  // host input by timeline position
    std::vector<float> out[2]; // host output by timeline position
};

// Records a Sum wrote, by timeline position (NaN where none was read back).
struct Curve
{
    std::vector<float> channel[2];

    // Out-of-range positions give NaN, the same value store leaves in gaps, so "nothing read back"
    // looks the same wherever it happens.
    float at (int c, int64_t position) const
    {
        const auto& v = channel[c];
        return position >= 0 && position < (int64_t)v.size() ? v[(size_t)position] : NAN;
    }
};

// Owns the transport, the tracks and the Sums. Add processors, call prepare once, then runBlock
// repeatedly; beforeBlock runs first in each block, so whatever a test writes into the bridge
// there is already in place when the Duvas read it.
class Session
{
public:
    Session (double sampleRateToUse, int maxBlockToUse) : sampleRate (sampleRateToUse), maxBlock (maxBlockToUse) {}

    ~Session()
    {
        // Sends first, then the Sums, as a host tearing down a session might.
        tracks.clear();
        otherSums.clear();
        sum.reset();
    }

    // The processor is only created here, not prepared; prepare must follow. A mono layout is
    // requested before prepare; any other channel count keeps the processor's default layout.
    Track& addDuva (Signal input, int channels = 2)
    {
        auto& track = tracks.emplace_back (std::make_unique<Track>());
        track->duva = std::make_unique<ZQKDuvaProcessor>();
        track->channels = channels;
        track->input = std::move (input);

        if (channels == 1)
        {
            juce::AudioProcessor::BusesLayout mono;
            mono.inputBuses.add (juce::AudioChannelSet::mono());
            mono.outputBuses.add (juce::AudioChannelSet::mono());
            EXPECT_TRUE (track->duva->setBusesLayout (mono));
        }

        track->duva->setPlayHead (&playHead);
        return *track;
    }

    // Replaces any earlier Sum: only one Sum has its curve recorded.
    ZQKSumProcessor& addSum()
    {
        sum = std::make_unique<ZQKSumProcessor>();
        sum->setPlayHead (&playHead);
        return *sum;
    }

    // Prepares only what exists now: tracks added later and the entries of otherSums are not
    // prepared here.
    void prepare()
    {
        for (auto& track : tracks)
        {
            track->duva->setRateAndBufferSizeDetails (sampleRate, maxBlock);
            track->duva->prepareToPlay (sampleRate, maxBlock);
        }

        if (sum != nullptr)
        {
            sum->setRateAndBufferSizeDetails (sampleRate, maxBlock);
            sum->prepareToPlay (sampleRate, maxBlock);
        }
    }

    // One host block: every Duva, then the Sum, then the transport moves on when playing.
    void runBlock (int n)
    {
        // Taken before beforeBlock and before the transport moves, so the hook, every processor
        // and all recorded positions in this block share one start.
        const auto start = playHead.position;

        if (beforeBlock)
            beforeBlock (start, n);

        for (auto& track : tracks)
            runTrack (*track, start, n);

        for (auto& other : otherSums)
            runOtherSum (*other, n);

        if (sum != nullptr && sumRuns)
            runSum (start, n);

        // While stopped the position stays put, so the next block records over the same positions.
        if (playHead.playing)
            playHead.position += n;
    }

    void runBlocks (int count, int n)
    {
        for (int i = 0; i < count; ++i)
            runBlock (n);
    }

    // Rounds up to whole blocks of maxBlock: 0.25 s at 48 kHz with 256-sample blocks is
    // ceil(46.875), 47 blocks.
    void runSeconds (double seconds) { runBlocks ((int)std::ceil (seconds * sampleRate / maxBlock), maxBlock); }

    // The delay the tests assume between a track's input and output: four max blocks, 1024 samples
    // for a max block of 256.
    int64_t delay() const { return 4 * (int64_t)maxBlock; }

    double sampleRate;
    int maxBlock;
    // Starts at 120 bpm; position and playing keep the ScriptedPlayHead defaults.
    ScriptedPlayHead playHead = []
    {
        ScriptedPlayHead head;
        head.bpm = 120.0;
        return head;
    }();
    std::vector<std::unique_ptr<Track>> tracks;
    std::unique_ptr<ZQKSumProcessor> sum;
    // Further Sums, each block before `sum`; their curves are not recorded.
    std::vector<std::unique_ptr<ZQKSumProcessor>> otherSums;
    bool sumRuns = true;
    Curve sumCurve;
    std::function<void (int64_t start, int n)> beforeBlock;

private:
    // Negative positions are dropped; a gap is padded with NaN, so storing at 5 into an empty
    // vector leaves size 6 with indices 0..4 NaN.
    static void store (std::vector<float>& v, int64_t position, float value)
    {
        if (position < 0)
            return;
        if ((int64_t)v.size() <= position)
            v.resize ((size_t)position + 1, NAN);
        v[(size_t)position] = value;
    }

    void runTrack (Track& track, int64_t start, int n)
    {
        // Sized to exactly n, which can be longer than maxBlock when a test asks for it.
        juce::AudioBuffer<float> buffer (track.channels, n);
        juce::MidiBuffer midi;

        for (int c = 0; c < track.channels; ++c)
            for (int k = 0; k < n; ++k)
            {
                const float x = track.input (c, start + k);
                buffer.setSample (c, k, x);
                store (track.in[c], start + k, x);
            }

        // Processes in place: the output is read back from the same buffer.
        track.duva->processBlock (buffer, midi);

        for (int c = 0; c < track.channels; ++c)
            for (int k = 0; k < n; ++k)
                store (track.out[c], start + k, buffer.getSample (c, k));
    }

    // Fed silence; its output is discarded.
    static void runOtherSum (ZQKSumProcessor& other, int n)
    {
        juce::AudioBuffer<float> buffer (2, n);
        buffer.clear();
        juce::MidiBuffer midi;
        other.processBlock (buffer, midi);
    }

    void runSum (int64_t start, int n)
    {
        juce::AudioBuffer<float> buffer (2, n);
        buffer.clear();
        juce::MidiBuffer midi;
        sum->processBlock (buffer, midi);

        // Maps the block back to where the Sum's curve was written: with start 1024 and a read
        // offset of 1024 the curve is read from position 0. Nothing is stored while stopped,
        // before position 0, or when readRange fails.
        const auto curveStart = start - sum->getReadOffsetSamples();
        std::vector<float> left ((size_t)n), right ((size_t)n);
        if (playHead.playing && curveStart >= 0 &&
            bridge::readRange ((uint32_t)sum->getOwnSlot(), left.data(), right.data(), n, curveStart))
        {
            for (int k = 0; k < n; ++k)
            {
                store (sumCurve.channel[0], curveStart + k, left[(size_t)k]);
                store (sumCurve.channel[1], curveStart + k, right[(size_t)k]);
            }
        }
    }
};

// A Sum written straight into the bridge: a record and a curve that the test chooses.
class FakeSum
{
public:
    // Claims a free general slot; slot is -1 when none is left, which tests check before use.
    // release may be called more than once.
    FakeSum() : slot (bridge::claimAnySlot (bridge::kNumGeneralSlots)) {}
    ~FakeSum() { release(); }

    void release()
    {
        if (slot >= 0)
            bridge::releaseSlot ((uint32_t)slot);
        slot = -1;
    }

    void publishRecord (const records::SumRecordFields& fields) const
    {
        // Starts from a zeroed record, so fields the encoder does not set read as zero.
        float meta[records::kCount] = {};
        records::encodeSumRecord (fields, meta);
        publishRaw (meta);
    }

    void publishRaw (const float* meta) const { bridge::writeMeta ((uint32_t)slot, meta, records::kCount); }

    // Evaluates the curve at start..start+n-1 for each channel and writes it as audio on the given
    // bus, always tagged 48 kHz whatever the session rate.
    void publishCurve (int64_t start, int n, const std::function<float (int channel, int64_t position)>& curve,
                       int bus = 0) const
    {
        std::vector<float> left ((size_t)n), right ((size_t)n);
        for (int k = 0; k < n; ++k)
        {
            left[(size_t)k] = curve (0, start + k);
            right[(size_t)k] = curve (1, start + k);
        }
        bridge::writeAudio ((uint32_t)slot, (uint32_t)bus, left.data(), right.data(), n, start, 48000.0);
    }

    int slot;
};

inline records::SumRecordFields sumFields (float cohesionPercent, int bus = 0)
{
    records::SumRecordFields fields;
    fields.bus = bus;
    fields.mixAndNull = 1.0f;
    // Cohesion is the only setting that varies; the other packed values are always 100, 20 and
    // 20000.
    fields.packedSettings = records::packSettings (cohesionPercent, 100.0f, 20.0f, 20000.0f);
    return fields;
}

// A Sum that keeps its curve exactly where the Duva reads it.
struct FollowedSum
{
    // Overwrites session.beforeBlock and captures this, so it must outlive every block the session
    // runs and should be built after any other hook is set. With behind > 0 the curve lags the
    // read position and nothing is published until start reaches behind.
    FollowedSum (Session& session, records::SumRecordFields fieldsToUse, std::function<float (int, int64_t)> curveToUse,
                 int64_t behind = 0)
        : fields (fieldsToUse), curve (std::move (curveToUse))
    {
        session.beforeBlock = [this, behind] (int64_t start, int n)
        {
            sum.publishRecord (fields);
            if (start - behind >= 0)
                sum.publishCurve (start - behind, n, curve, fields.bus);
        };
    }

    FakeSum sum;
    records::SumRecordFields fields;
    std::function<float (int, int64_t)> curve;
};

// Stays between 2 and 10, repeats about every 942 samples (2π · 150), and the right channel is one
// radian ahead of the left.
inline float wavyCurve (int channel, int64_t position)
{
    return 6.0f + 4.0f * (float)std::sin ((double)position / 150.0 + channel);
}

// Other Sends of the bus, present only as records.
struct RecordOnlySends
{
    // Each record carries only a feed identity, firstIdentity + i, with every other field zero;
    // the destructor releases the slots.
    explicit RecordOnlySends (int count, int firstIdentity = 1000)
    {
        for (int i = 0; i < count; ++i)
        {
            const int slot = bridge::claimAnySlot (bridge::kNumGeneralSlots);
            records::DuvaRecordFields fields;
            fields.feedIdentity = firstIdentity + i;
            float meta[records::kCount] = {};
            records::encodeDuvaRecord (fields, meta);
            bridge::writeMeta ((uint32_t)slot, meta, records::kCount);
            slots.push_back (slot);
        }
    }

    ~RecordOnlySends()
    {
        for (const int slot : slots)
            bridge::releaseSlot ((uint32_t)slot);
    }

    std::vector<int> slots;
};
} // namespace zqk::test

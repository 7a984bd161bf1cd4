// Cost of the Sum's audio callback with 14 Sends on its bus (the most the 15
// general slots allow beside the Sum), at 48 kHz with 256-sample blocks.
// Only processBlock is timed; the Sends' writes happen outside the clock.
#include "PrivateBridge.h"
#include "ScriptedPlayHead.h"

#include "bridge/Bridge.h"
#include "bridge/Records.h"
#include "engine/sum/ZQKSumProcessor.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;
constexpr int numSends = 14;

// One writer's claimed slot, the audio it loops and the meta record it publishes each block.
struct Send
{
    int slot = -1;
    std::vector<float> left, right; // one second of audio, looped
    float meta[zqk::records::kCount]{};
};

std::vector<Send> makeSends()
{
    std::vector<Send> sends;
    for (int i = 0; i < numSends; ++i)
    {
        Send send;
        // Each Send takes the first free slot below kNumGeneralSlots; slot stays -1 when none is
        // free.
        send.slot = zqk::bridge::claimAnySlot (zqk::bridge::kNumGeneralSlots);
        send.left.resize ((size_t)sampleRate);
        send.right.resize ((size_t)sampleRate);
        for (size_t k = 0; k < send.left.size(); ++k)
        {
            const double t = (double)k / sampleRate;
            // The level changes every 6000 samples (125 ms at 48 kHz): samples 0–5999 at 0.3,
            // 6000–11999 at 0.02, and so on, so the Sum sees both loud and quiet passages.
            const float envelope = (k / 6000) % 2 == 0 ? 0.3f : 0.02f;
            // Each Send gets its own pitches: Send 2 plays 184 Hz on the left and 326 Hz on the
            // right.
            send.left[k] = envelope * (float)std::sin (2.0 * M_PI * (110.0 + 37.0 * i) * t);
            send.right[k] = envelope * (float)std::sin (2.0 * M_PI * (220.0 + 53.0 * i) * t);
        }
        zqk::records::DuvaRecordFields fields;
        fields.bus = 0;
        fields.engaged = true;
        fields.duvaToSumComplement = zqk::records::duvaToSumComplement (80.0f, true);
        // Identities 100 to 113 keep the 14 records distinct.
        fields.feedIdentity = 100 + i;
        zqk::records::encodeDuvaRecord (fields, send.meta);
        sends.push_back (std::move (send));
    }
    return sends;
}

// Summed over every run of the benchmark and read by main once all runs are done.
double processSeconds = 0.0;
int64_t processedBlocks = 0;

void sumProcessBlock14 (benchmark::State& state)
{
    auto sum = std::make_unique<ZQKSumProcessor>();
    auto sends = makeSends();
    zqk::test::ScriptedPlayHead playHead;
    playHead.bpm = 120.0;
    sum->setPlayHead (&playHead);
    sum->apvts.getParameter ("autorelease")->setValueNotifyingHost (1.0f);
    sum->apvts.getParameter ("stereolink")->setValueNotifyingHost (0.5f);
    sum->prepareToPlay (sampleRate, blockSize);

    juce::AudioBuffer<float> hostBuffer (2, blockSize);
    hostBuffer.clear();
    juce::MidiBuffer midi;

    for (auto _ : state)
    {
        // The block's place in the looped second. At position 47872, 47872 + 256 exceeds 48000, so
        // that block is taken from sample 0 instead.
        const auto offset = (size_t)(playHead.position % (int64_t)sampleRate);
        const bool fits = offset + blockSize <= (size_t)sampleRate;
        for (auto& send : sends)
        {
            const size_t start = fits ? offset : 0;
            // Written at the play head's position, so each write head is at position + 256 before
            // the Sum reads the block.
            zqk::bridge::writeAudio ((uint32_t)send.slot, 0, send.left.data() + start, send.right.data() + start,
                                     blockSize, playHead.position, sampleRate);
            zqk::bridge::writeMeta ((uint32_t)send.slot, send.meta, zqk::records::kCount);
        }

        // UseManualTime makes this interval, not the whole loop body, the iteration's time.
        const auto begin = std::chrono::steady_clock::now();
        sum->processBlock (hostBuffer, midi);
        const auto end = std::chrono::steady_clock::now();

        const double seconds = std::chrono::duration<double> (end - begin).count();
        state.SetIterationTime (seconds);
        processSeconds += seconds;
        ++processedBlocks;
        playHead.position += blockSize;
    }

    // Checked once after the loop, so it reflects the Sum's state after the last block.
    if (sum->duvaCount.load() != numSends)
        state.SkipWithError ("the Sum does not see all 14 Sends");

    sum->setPlayHead (nullptr);
    sum.reset();
    // The benchmark function can run more than once, and each call claims 14 fresh slots, so each
    // call must hand them back.
    for (auto& send : sends)
        zqk::bridge::releaseSlot ((uint32_t)send.slot);
}

BENCHMARK (sumProcessBlock14)->UseManualTime()->Unit (benchmark::kMicrosecond)->MinTime (2.0);
} // namespace

int main (int argc, char** argv)
{
    zqk::tools::enterPrivateBridgeOrExit ("bench_sum");
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // With no block timed there is no average to divide out.
    if (processedBlocks == 0)
        return 1;
    const double perBlock = processSeconds / (double)processedBlocks;
    // 256 / 48000 s is about 5333 µs, so 53.33 µs per block prints as 1.000 percent.
    const double realTime = blockSize / sampleRate;
    std::printf ("sum14 processBlock: %.2f us per %d-sample block (%.2f us of audio)\n", perBlock * 1.0e6, blockSize,
                 realTime * 1.0e6);
    std::printf ("RESULT sum14_core_percent=%.3f\n", 100.0 * perBlock / realTime);
    return 0;
}

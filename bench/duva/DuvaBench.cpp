// Cost of one Duva's audio callback while it follows a live Sum (stereo, 48 kHz,
// 256-sample blocks), against a stereo juce::dsp::Compressor<float> on the same
// audio in the same run. Only the two processing calls are timed; the Sum and
// the refill of the host buffer happen outside the clock. The frozen per-sample
// Duva runs the same script in the same run, for the speed-up of the engine.
#include "FrozenDuvaProcessor.h"
#include "PrivateBridge.h"
#include "ScriptedPlayHead.h"

#include "engine/duva/ZQKDuvaProcessor.h"
#include "engine/sum/ZQKSumProcessor.h"

#include <benchmark/benchmark.h>
#include <juce_dsp/juce_dsp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;

// One second of programme-like audio: a tone that alternates between loud and quiet phrases.
juce::AudioBuffer<float> makeAudio()
{
    // Two channels of 48000 samples, one second at the benchmark's rate.
    juce::AudioBuffer<float> audio (2, (int)sampleRate);
    for (int k = 0; k < audio.getNumSamples(); ++k)
    {
        const double t = k / sampleRate;
        // The level flips every 6000 samples (125 ms) between 0.5 and 0.05, which are 20 dB apart.
        const float level = (k / 6000) % 2 == 0 ? 0.5f : 0.05f;
        audio.setSample (0, k, level * (float)std::sin (2.0 * juce::MathConstants<double>::pi * 110.0 * t));
        audio.setSample (1, k, level * (float)std::sin (2.0 * juce::MathConstants<double>::pi * 165.0 * t));
    }
    return audio;
}

void fillBlock (juce::AudioBuffer<float>& block, const juce::AudioBuffer<float>& audio, int64_t position)
{
    // Wraps within the first numSamples - blockSize samples so a block never runs off the end:
    // position 47872 starts at 47872 % 47744 = 128.
    const int start = (int)(position % (audio.getNumSamples() - blockSize));
    for (int c = 0; c < 2; ++c)
        block.copyFrom (c, 0, audio, c, start, blockSize);
}

struct Timing
{
    double seconds = 0.0;
    int64_t blocks = 0;

    // Returns zero when nothing was timed, instead of dividing by zero.
    double perBlock() const { return blocks > 0 ? seconds / (double)blocks : 0.0; }
};

// Filled by the benchmarks as they run, and read by main once all of them have finished.
Timing duvaTiming, frozenDuvaTiming, compressorTiming;

template <typename Fn> double timed (Fn&& fn)
{
    const auto begin = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - begin).count();
}

template <typename Duva> void followSum (benchmark::State& state, Timing& timing)
{
    const auto audio = makeAudio();
    zqk::test::ScriptedPlayHead playHead;
    // The Duva and the Sum share one play head, so both see the same position in each block.
    auto duva = std::make_unique<Duva>();
    auto sum = std::make_unique<ZQKSumProcessor>();
    sum->apvts.getParameter ("unison")->setValueNotifyingHost (0.7f);
    for (juce::AudioProcessor* p : {(juce::AudioProcessor*)duva.get(), (juce::AudioProcessor*)sum.get()})
    {
        p->setPlayHead (&playHead);
        p->setRateAndBufferSizeDetails (sampleRate, blockSize);
        p->prepareToPlay (sampleRate, blockSize);
    }

    juce::AudioBuffer<float> duvaBlock (2, blockSize), sumBlock (2, blockSize);
    juce::MidiBuffer midi;
    const auto hostBlock = [&] (bool timeIt)
    {
        // The Duva gets fresh audio each block and the Sum a cleared buffer; only the Duva's call
        // is inside the clock.
        fillBlock (duvaBlock, audio, playHead.position);
        const double seconds = timed ([&] { duva->processBlock (duvaBlock, midi); });
        sumBlock.clear();
        sum->processBlock (sumBlock, midi);
        // Advanced once per host block, after both processors have run.
        playHead.position += blockSize;
        if (timeIt)
        {
            timing.seconds += seconds;
            ++timing.blocks;
        }
        return seconds;
    };

    // 200 untimed blocks, 51200 samples, which is about 1.07 s of audio at 48 kHz.
    for (int i = 0; i < 200; ++i) // past the first connection
        hostBlock (false);

    for (auto _ : state)
        state.SetIterationTime (hostBlock (true));

    // If haveSumGr is still false after the run, the benchmark reports an error instead of a time.
    if (!duva->haveSumGr.load())
        state.SkipWithError ("the Duva does not follow the Sum");
}

void duvaFollowingSum (benchmark::State& state)
{
    followSum<zqk::ZQKDuvaProcessor> (state, duvaTiming);
}

void frozenDuvaFollowingSum (benchmark::State& state)
{
    followSum<zqk::frozen::FrozenDuvaProcessor> (state, frozenDuvaTiming);
}

void juceCompressor (benchmark::State& state)
{
    const auto audio = makeAudio();
    juce::dsp::Compressor<float> compressor;
    compressor.setThreshold (-18.0f);
    compressor.setRatio (4.0f);
    compressor.setAttack (10.0f);
    compressor.setRelease (200.0f);
    // Two channels and blockSize samples, the shape of every block passed to process.
    compressor.prepare ({sampleRate, (juce::uint32)blockSize, 2});

    juce::AudioBuffer<float> block (2, blockSize);
    int64_t position = 0;

    for (auto _ : state)
    {
        fillBlock (block, audio, position);
        // Wraps the buffer, and the replacing context makes the compressor work on it in place.
        juce::dsp::AudioBlock<float> samples (block);
        const double seconds =
            timed ([&] { compressor.process (juce::dsp::ProcessContextReplacing<float> (samples)); });
        state.SetIterationTime (seconds);
        compressorTiming.seconds += seconds;
        ++compressorTiming.blocks;
        position += blockSize;
    }
}

BENCHMARK (duvaFollowingSum)->UseManualTime()->Unit (benchmark::kMicrosecond)->MinTime (2.0);
BENCHMARK (juceCompressor)->UseManualTime()->Unit (benchmark::kMicrosecond)->MinTime (2.0);
BENCHMARK (frozenDuvaFollowingSum)->UseManualTime()->Unit (benchmark::kMicrosecond)->MinTime (2.0);
} // namespace

int main (int argc, char** argv)
{
    zqk::tools::enterPrivateBridgeOrExit ("bench_duva");
    juce::ScopedJuceInitialiser_GUI juceInit;
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // A benchmark left out, for example by a filter, leaves zero blocks; the program then returns
    // 1 instead of printing ratios built on zeros.
    if (duvaTiming.blocks == 0 || compressorTiming.blocks == 0 || frozenDuvaTiming.blocks == 0)
        return 1;

    // The audio time of one block is 256 / 48000, about 5.33 ms, so 53.3 us per block prints as 1
    // %.
    const double realTime = blockSize / sampleRate;
    std::printf ("duva processBlock: %.2f us per %d-sample block (%.2f %% of real time)\n",
                 duvaTiming.perBlock() * 1.0e6, blockSize, 100.0 * duvaTiming.perBlock() / realTime);
    std::printf ("juce::dsp::Compressor<float>: %.2f us per block\n", compressorTiming.perBlock() * 1.0e6);
    std::printf ("frozen per-sample duva processBlock: %.2f us per block\n", frozenDuvaTiming.perBlock() * 1.0e6);
    // A value above 1 means the live Duva takes less time per block than the frozen one.
    std::printf ("RESULT duva_speedup_vs_per_sample=%.3f\n", frozenDuvaTiming.perBlock() / duvaTiming.perBlock());
    std::printf ("RESULT duva_vs_juce_compressor=%.3f\n", duvaTiming.perBlock() / compressorTiming.perBlock());
    return 0;
}

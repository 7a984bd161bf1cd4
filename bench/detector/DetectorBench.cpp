// Cost of one DetectorUnit::process call in each configuration, against one
// per-sample step of JUCE's own compressor on the same signal.
#include "engine/detector/DetectorUnit.h"

#include <juce_dsp/juce_dsp.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int signalLength = 1 << 14;

// A programme-like signal: two tones under a slow swell with a little noise,
// crossing a -18 dB threshold in both directions.
const std::vector<float>& testSignal()
{
    static const std::vector<float> signal = []
    {
        std::vector<float> s ((size_t) signalLength);
        std::mt19937 random (1234);
        std::uniform_real_distribution<float> noise (-0.05f, 0.05f);
        const double twoPi = 6.283185307179586;

        for (int n = 0; n < signalLength; ++n)
        {
            const double t = n / sampleRate;
            const double swell = 0.55 + 0.45 * std::sin (twoPi * 3.0 * t);
            const double tones = 0.6 * std::sin (twoPi * 110.0 * t) + 0.3 * std::sin (twoPi * 1375.0 * t);
            s[(size_t) n] = (float) (swell * tones) + noise (random);
        }

        return s;
    }();

    return signal;
}

zqk::DetectorParams benchParams()
{
    zqk::DetectorParams p;
    p.thresholdDb = -18.0f;
    p.ratioValue = 4.0f;
    p.kneeDb = 6.0f;
    p.attackMs = 10.0f;
    p.releaseMs = 200.0f;
    return p;
}

void runDetector (benchmark::State& state, const zqk::DetectorParams& params)
{
    zqk::DetectorUnit unit;
    unit.setParams (params);
    unit.reset (sampleRate);
    const auto& signal = testSignal();
    float sum = 0.0f;

    for (auto _ : state)
    {
        for (float x : signal)
            sum += unit.process (x, x);

        benchmark::DoNotOptimize (sum);
    }

    state.SetItemsProcessed (state.iterations() * signalLength);
}

void detectorPeak (benchmark::State& state)
{
    runDetector (state, benchParams());
}

void detectorRms (benchmark::State& state)
{
    auto p = benchParams();
    p.detectorMode = 1;
    runDetector (state, p);
}

void detectorAdaptive (benchmark::State& state)
{
    auto p = benchParams();
    p.adaptive = 1;
    p.thresholdDb = -30.0f;
    p.kneeDb = 0.0f;
    runDetector (state, p);
}

void detectorFilters (benchmark::State& state)
{
    auto p = benchParams();
    p.hpfHz = 120.0f;
    p.lpfHz = 9000.0f;
    runDetector (state, p);
}

void detectorEverything (benchmark::State& state)
{
    auto p = benchParams();
    p.detectorMode = 1;
    p.adaptive = 1;
    p.autoRelease = 1;
    p.collapseAmount = 0.5f;
    p.hpfHz = 120.0f;
    p.lpfHz = 9000.0f;
    runDetector (state, p);
}

void juceCompressor (benchmark::State& state)
{
    juce::dsp::Compressor<float> compressor;
    compressor.setThreshold (-18.0f);
    compressor.setRatio (4.0f);
    compressor.setAttack (10.0f);
    compressor.setRelease (200.0f);
    compressor.prepare ({ sampleRate, (juce::uint32) signalLength, 1 });
    const auto& signal = testSignal();
    float sum = 0.0f;

    for (auto _ : state)
    {
        for (float x : signal)
            sum += compressor.processSample (0, x);

        benchmark::DoNotOptimize (sum);
    }

    state.SetItemsProcessed (state.iterations() * signalLength);
}

// Keeps each benchmark's best time per sample over its repetitions, so that a
// burst of load from elsewhere on the machine does not decide the comparison.
class RecordingReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);

        for (const auto& run : runs)
        {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;

            const double ns = run.GetAdjustedRealTime() * 1.0e9 / benchmark::GetTimeUnitMultiplier (run.time_unit)
                              / (double) signalLength;
            const auto [entry, isNew] = nsPerSample.try_emplace (run.run_name.function_name, ns);

            if (! isNew)
                entry->second = std::min (entry->second, ns);
        }
    }

    std::map<std::string, double> nsPerSample;
};
} // namespace

BENCHMARK (detectorPeak)->Repetitions (7)->MinTime (0.2);
BENCHMARK (juceCompressor)->Repetitions (7)->MinTime (0.2);
BENCHMARK (detectorRms)->Repetitions (3)->MinTime (0.2);
BENCHMARK (detectorAdaptive)->Repetitions (3)->MinTime (0.2);
BENCHMARK (detectorFilters)->Repetitions (3)->MinTime (0.2);
BENCHMARK (detectorEverything)->Repetitions (3)->MinTime (0.2);

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);

    for (const auto& [name, ns] : reporter.nsPerSample)
        std::printf ("%-22s %7.2f ns per call (best of its repetitions)\n", name.c_str(), ns);

    const auto ours = reporter.nsPerSample.find ("detectorPeak");
    const auto reference = reporter.nsPerSample.find ("juceCompressor");

    if (ours != reporter.nsPerSample.end() && reference != reporter.nsPerSample.end() && reference->second > 0.0)
        std::printf ("RESULT detector_vs_juce_compressor=%.3f\n", ours->second / reference->second);

    benchmark::Shutdown();
    return 0;
}

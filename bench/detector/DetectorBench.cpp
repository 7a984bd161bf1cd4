// Cost per sample of the detector unit in each configuration, run the way the
// processors run it (host-sized runs through processRun), against one
// per-sample step of JUCE's own compressor on the same signal; the per-sample
// entry and the frozen per-sample unit for comparison. Before timing, checks
// that the scalar, SSE2 and AVX2 logarithms agree on every positive normal float.
#include "FrozenDetectorUnit.h"
#include "engine/detector/DetectorUnit.h"
#include "engine/detector/Transcendental.h"

#include <juce_dsp/juce_dsp.h>

#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
// 16384 samples make 64 whole 256-sample host runs, so runDetector's loop never reads past the
// end.
constexpr int signalLength = 1 << 14;

// A programme-like signal: two tones under a slow swell with a little noise,
// crossing a -18 dB threshold in both directions.
const std::vector<float>& testSignal()
{
    // Built once, on first use, with a fixed seed, so every benchmark sees the same samples.
    static const std::vector<float> signal = []
    {
        std::vector<float> s ((size_t)signalLength);
        std::mt19937 random (1234);
        std::uniform_real_distribution<float> noise (-0.05f, 0.05f);
        const double twoPi = 6.283185307179586;

        for (int n = 0; n < signalLength; ++n)
        {
            const double t = n / sampleRate;
            // Swings between 0.1 and 1.0 three times a second.
            const double swell = 0.55 + 0.45 * std::sin (twoPi * 3.0 * t);
            const double tones = 0.6 * std::sin (twoPi * 110.0 * t) + 0.3 * std::sin (twoPi * 1375.0 * t);
            s[(size_t)n] = (float)(swell * tones) + noise (random);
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

constexpr int hostBlock = 256;

void runDetector (benchmark::State& state, const zqk::DetectorParams& params)
{
    zqk::DetectorUnit unit;
    unit.setParams (params);
    unit.reset (sampleRate);
    const auto& signal = testSignal();
    std::vector<float> gr ((size_t)hostBlock);
    float sum = 0.0f;

    // The unit is not reset between iterations, so each pass continues from the state the previous
    // pass left.
    for (auto _ : state)
    {
        for (int start = 0; start < signalLength; start += hostBlock)
        {
            zqk::RunSummary summary;
            // Passes the same samples for both input arguments.
            unit.processRun (signal.data() + start, signal.data() + start, gr.data(), hostBlock, summary);
            // Accumulating the last gain value of each run keeps the runs' results in use, so the
            // compiler cannot drop the work.
            sum += gr[hostBlock - 1];
        }

        benchmark::DoNotOptimize (sum);
    }

    // Items are samples, so the reported rate is samples per second.
    state.SetItemsProcessed (state.iterations() * signalLength);
}

// Shared by the live and frozen units, which need setParams, reset and a two-argument process
// whose result can be added to a float.
template <typename Unit> void runPerSample (benchmark::State& state, const zqk::DetectorParams& params)
{
    Unit unit;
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

void detectorPeakPerSample (benchmark::State& state)
{
    runPerSample<zqk::DetectorUnit> (state, benchParams());
}

void frozenPeakPerSample (benchmark::State& state)
{
    runPerSample<zqk::frozen::DetectorUnit> (state, benchParams());
}

// The three units of a stereo pair, per stereo sample.
void detectorStereoTriple (benchmark::State& state)
{
    // Three units for a stereo pair; the middle one is passed by pointer.
    zqk::DetectorUnit units[3];
    for (auto& unit : units)
    {
        unit.setParams (benchParams());
        unit.reset (sampleRate);
    }
    const auto& signal = testSignal();
    // The right channel is the signal reversed: the same level statistics, but different samples
    // at each instant.
    std::vector<float> right (signal.rbegin(), signal.rend());
    float gr[3][hostBlock];
    float sum = 0.0f;

    for (auto _ : state)
    {
        for (int start = 0; start < signalLength; start += hostBlock)
        {
            zqk::RunSummary summaries[3];
            zqk::DetectorUnit::processStereoRun (units[0], &units[1], units[2], signal.data() + start,
                                                 right.data() + start, gr[0], gr[1], gr[2], hostBlock, summaries);
            sum += gr[2][hostBlock - 1];
        }

        benchmark::DoNotOptimize (sum);
    }

    state.SetItemsProcessed (state.iterations() * signalLength);
}

// Every positive normal float through every path the processor has.
void checkEveryPositiveNormalFloat()
{
    using zqk::math::Path;
    const auto begin = std::chrono::steady_clock::now();
    // Saved and restored afterwards, so the benchmarks that follow run on the same path as before
    // the check.
    const Path saved = zqk::math::activePath();
    constexpr uint32_t chunk = 1u << 20;
    std::vector<float> in (chunk), scalar (chunk), vector (chunk);
    uint64_t checked = 0, differing = 0, fromLibrary = 0;

    // Bit patterns run from the smallest positive normal (0x00800000) up to, but not including,
    // infinity (0x7F800000): 0x7F000000 values, exactly 2032 chunks of 2^20.
    for (uint64_t first = 0x00800000u; first < 0x7F800000u; first += chunk)
    {
        // The min only guards a short last chunk; the range divides into whole chunks.
        const int n = (int)std::min<uint64_t> (chunk, 0x7F800000u - first);
        for (int i = 0; i < n; ++i)
            in[(size_t)i] = std::bit_cast<float> ((uint32_t)(first + (uint64_t)i));

        // The scalar output of each chunk is the reference that the vector paths are compared
        // against.
        zqk::math::usePath (Path::scalar);
        zqk::math::log10Array (in.data(), scalar.data(), n);

        for (const auto path : {Path::sse2, Path::avx2})
        {
            // usePath returns false for a path this machine lacks, and that path is skipped; the
            // printed line names AVX2 only when isSupported reports it.
            if (!zqk::math::usePath (path))
                continue;
            zqk::math::log10Array (in.data(), vector.data(), n);
            // Counts chunks that differ, per path, not individual differing floats; a single
            // mismatched bit is enough to print DIFFER.
            differing += std::memcmp (scalar.data(), vector.data(), (size_t)n * sizeof (float)) != 0 ? 1 : 0;
        }

        // Compares every 61st input against std::log10; this only feeds the printed percentage,
        // never the identical-bits verdict.
        for (int i = 0; i < n; i += 61)
            fromLibrary += std::log10 (in[(size_t)i]) != scalar[(size_t)i] ? 1 : 0;
        checked += (uint64_t)n;
    }

    zqk::math::usePath (saved);
    const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - begin).count();
    // The percentage's denominator, checked / 61, approximates how many inputs were sampled:
    // 2130706432 / 61 is about 34929614.
    std::printf ("log10 over %llu positive normal floats: scalar, SSE2%s %s (%.1f s); "
                 "differs from the maths library on %.2f %% of a 1-in-61 sample\n",
                 (unsigned long long)checked, zqk::math::isSupported (Path::avx2) ? " and AVX2" : "",
                 differing == 0 ? "give identical bits" : "DIFFER", seconds,
                 100.0 * (double)fromLibrary / ((double)checked / 61.0));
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
    // Measured one sample at a time, the same way runPerSample drives the units.
    juce::dsp::Compressor<float> compressor;
    compressor.setThreshold (-18.0f);
    compressor.setRatio (4.0f);
    compressor.setAttack (10.0f);
    compressor.setRelease (200.0f);
    // Prepared for one channel, matching processSample on channel 0 only.
    compressor.prepare ({sampleRate, (juce::uint32)signalLength, 1});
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
            // Skips the aggregate rows that repetitions add, and any run without iterations.
            if (run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;

            // GetAdjustedRealTime is per iteration, in the run's time unit; multiplying by 1e9 and
            // dividing by the unit's multiplier gives nanoseconds. For example, 50 us becomes 50 *
            // 1e9 / 1e6 = 50000 ns, which over 16384 samples is about 3.05 ns each.
            const double ns = run.GetAdjustedRealTime() * 1.0e9 / benchmark::GetTimeUnitMultiplier (run.time_unit) /
                              (double)signalLength;
            // function_name carries no repetition suffix, so every repetition of one benchmark
            // shares a key: the first run inserts, and later runs keep the minimum.
            const auto [entry, isNew] = nsPerSample.try_emplace (run.run_name.function_name, ns);

            if (!isNew)
                entry->second = std::min (entry->second, ns);
        }
    }

    std::map<std::string, double> nsPerSample;
};
} // namespace

// Seven repetitions for the two benchmarks that the RESULT line compares, three for the rest.
BENCHMARK (detectorPeak)->Repetitions (7)->MinTime (0.2);
BENCHMARK (juceCompressor)->Repetitions (7)->MinTime (0.2);
BENCHMARK (detectorPeakPerSample)->Repetitions (3)->MinTime (0.2);
BENCHMARK (frozenPeakPerSample)->Repetitions (3)->MinTime (0.2);
BENCHMARK (detectorStereoTriple)->Repetitions (3)->MinTime (0.2);
BENCHMARK (detectorRms)->Repetitions (3)->MinTime (0.2);
BENCHMARK (detectorAdaptive)->Repetitions (3)->MinTime (0.2);
BENCHMARK (detectorFilters)->Repetitions (3)->MinTime (0.2);
BENCHMARK (detectorEverything)->Repetitions (3)->MinTime (0.2);

int main (int argc, char** argv)
{
    // ZQK_BENCH_QUICK=1 skips the exhaustive check (e.g. while profiling).
    if (const char* quick = std::getenv ("ZQK_BENCH_QUICK"); quick == nullptr || quick[0] != '1')
        checkEveryPositiveNormalFloat();
    benchmark::Initialize (&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);

    // Printed in name order, since the map sorts by key.
    for (const auto& [name, ns] : reporter.nsPerSample)
        std::printf ("%-22s %7.2f ns per sample (best of its repetitions)\n", name.c_str(), ns);

    const auto ours = reporter.nsPerSample.find ("detectorPeak");
    const auto reference = reporter.nsPerSample.find ("juceCompressor");

    // A value below 1 means detectorPeak costs less per sample than the JUCE compressor.
    if (ours != reporter.nsPerSample.end() && reference != reporter.nsPerSample.end() && reference->second > 0.0)
        std::printf ("RESULT detector_vs_juce_compressor=%.3f\n", ours->second / reference->second);

    benchmark::Shutdown();
    return 0;
}

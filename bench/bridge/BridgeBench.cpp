// writeAudio + readRange of one stereo block against a plain memcpy of the
// same bytes (both channels written and read back).
#include "PrivateBridge.h"
#include "bridge/Bridge.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

using namespace zqk::bridge;

namespace
{
// Collector fills these with each run's adjusted real time, keyed by block size; main reads them
// with operator[], so a size that never ran reads as 0 and its ratio is skipped.
std::map<int, double> bridgeNs, memcpyNs;

struct Buffers
{
    // The constant inputs of 0.5 and -0.5 keep the contents of the two channels distinct.
    explicit Buffers (int n) : inL ((size_t) n, 0.5f), inR ((size_t) n, -0.5f), outL ((size_t) n), outR ((size_t) n) {}
    std::vector<float> inL, inR, outL, outR;
};

void bridgeRoundTrip (benchmark::State& state)
{
    const int n = (int) state.range (0);
    Buffers b (n);
    // Static, so the slot is claimed on the first call and reused for every later block size.
    static const int slot = claimAnySlot (15);
    // Moves on by n after each round trip, so every write and read uses a new position.
    int64_t pos = 0;
    for (auto _ : state)
    {
        writeAudio ((uint32_t) slot, 0, b.inL.data(), b.inR.data(), n, pos, 48000.0);
        const bool ok = readRange ((uint32_t) slot, b.outL.data(), b.outR.data(), n, pos);
        benchmark::DoNotOptimize (ok);
        benchmark::DoNotOptimize (b.outL.data());
        pos += n;
    }
    // Each iteration makes four transfers of n floats, two written and two read; at n = 512 that
    // is 512 * 4 * 4 = 8192 bytes.
    state.SetBytesProcessed ((int64_t) state.iterations() * n * 4 * (int64_t) sizeof (float));
}

void memcpyRoundTrip (benchmark::State& state)
{
    const int n = (int) state.range (0);
    Buffers b (n);
    std::vector<float> ringL ((size_t) kRingLength), ringR ((size_t) kRingLength);
    size_t offset = 0;
    for (auto _ : state)
    {
        std::memcpy (ringL.data() + offset, b.inL.data(), (size_t) n * sizeof (float));
        std::memcpy (ringR.data() + offset, b.inR.data(), (size_t) n * sizeof (float));
        // Makes the compiler treat the ring's stores as observable, so it cannot forward the
        // inputs straight to the outputs and skip the ring.
        benchmark::ClobberMemory();
        std::memcpy (b.outL.data(), ringL.data() + offset, (size_t) n * sizeof (float));
        std::memcpy (b.outR.data(), ringR.data() + offset, (size_t) n * sizeof (float));
        benchmark::DoNotOptimize (b.outL.data());
        // Wrapping below kRingLength - 4096 keeps offset + n inside the ring for every registered
        // size up to 4096.
        offset = (offset + (size_t) n) % (size_t) (kRingLength - 4096);
    }
    state.SetBytesProcessed ((int64_t) state.iterations() * n * 4 * (int64_t) sizeof (float));
}

BENCHMARK (bridgeRoundTrip)->Arg (64)->Arg (512)->Arg (4096);
BENCHMARK (memcpyRoundTrip)->Arg (64)->Arg (512)->Arg (4096);

class Collector : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        for (const auto& r : runs)
        {
            const auto name = r.benchmark_name();
            // Names look like "bridgeRoundTrip/512": the text after the slash gives the size, and
            // the name's prefix picks the map.
            const int n = std::stoi (name.substr (name.find ('/') + 1));
            (name.rfind ("bridge", 0) == 0 ? bridgeNs : memcpyNs)[n] = r.GetAdjustedRealTime();
        }
    }
};
} // namespace

int main (int argc, char** argv)
{
    zqk::tools::enterPrivateBridgeOrExit ("bench_bridge");
    benchmark::Initialize (&argc, argv);
    Collector reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();

    for (int n : { 64, 512, 4096 })
        if (bridgeNs[n] > 0.0)
            std::printf ("bridge_vs_memcpy_%d: %.3f\n", n, memcpyNs[n] / bridgeNs[n]);
    if (bridgeNs[512] > 0.0)
        std::printf ("RESULT bridge_vs_memcpy_512=%.3f\n", memcpyNs[512] / bridgeNs[512]);
    return 0;
}

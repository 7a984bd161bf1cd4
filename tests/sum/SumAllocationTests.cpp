// Counts heap allocations made by the Sum's audio callback (see
// CountingAllocator.h). Counting is armed only on the calling thread and only
// around processBlock.
#include "CountingAllocator.h"
#include "SumTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace zqk;
using namespace zqk::sumtest;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 256;

// Runs one block with counting armed around the Sum's callback only.
long countedBlock (SumRig& rig, int count = block)
{
    const int64_t position = rig.position();
    for (auto& send : rig.sends)
        send->publish (position, count, rate);
    rig.hostBuffer.setSize (2, count, false, false, true);
    for (int k = 0; k < count; ++k)
        rig.hostBuffer.setSample (0, k, 0.02f * (float)std::sin (0.01 * (double)(position + k)));

    juce::MidiBuffer midi;
    test::allocations::reset();
    test::allocations::arm (true);
    rig.sum->processBlock (rig.hostBuffer, midi);
    test::allocations::arm (false);
    rig.playHead.position = position + count;
    return test::allocations::count();
}
} // namespace

TEST (SumAllocations, HookSeesAllocationsWhenArmed)
{
    test::allocations::reset();
    test::allocations::arm (true);
    // Through a volatile pointer, or the compiler may drop each pair of allocation and release.
    int* volatile p = new int (3);
    void* volatile q = std::malloc (16);
    test::allocations::arm (false);
    delete p;
    std::free (q);
    EXPECT_EQ (test::allocations::count(), 2);
}

TEST (SumAllocations, NoneInTheSteadyStateWhateverTheBridgeHolds)
{
    SumRig rig (rate, block);
    rig.playHead.bpm = 128.0;
    for (int i = 0; i < 5; ++i)
    {
        auto& send =
            rig.addSend (i < 4 ? 0 : 2, [i] (int ch, int64_t p)
                         { return burstSignal (100.0 + 50.0 * i, ch == 0 ? 0.5f : 0.3f, 3000 + 500 * i, p, rate); });
        send.identity = i < 2 ? 42 : 100 + i; // a duplicated identity
        send.sendToSumPercent = 60.0f;
        send.engaged = i % 2 == 0;
    }
    auto otherSum = ClaimedSlot::any();
    writeOtherSumRecord (otherSum, 0);
    setParam (*rig.sum, "autorelease", 1.0f);
    setParam (*rig.sum, "collapse", 50.0f);
    setParam (*rig.sum, "dist", 1.0f);
    setParam (*rig.sum, "globaldethpf", 80.0f);
    rig.prepare();

    countedBlock (rig); // the first block may set things up

    long total = 0;
    for (int b = 0; b < 400; ++b)
    {
        // Parameter changes on the way: a link ramp, Release Sync, bypass, RMS.
        if (b == 50)
            setParam (*rig.sum, "stereolink", 20.0f);
        if (b == 100)
            setParam (*rig.sum, "releasesync", 4.0f);
        if (b == 150)
            setParam (*rig.sum, "bypass", 1.0f);
        if (b == 200)
            setParam (*rig.sum, "detector", 1.0f);
        if (b == 250)
            rig.playHead.playing = false;
        if (b == 300)
            rig.playHead.playing = true;
        total += countedBlock (rig, b % 7 == 0 ? block / 2 : block);
    }
    EXPECT_EQ (total, 0);
}

TEST (SumAllocations, NoneAfterALongBlockHasGrownTheScratchSpace)
{
    SumRig rig (rate, block);
    rig.addSend (0, [] (int, int64_t p) { return sineSignal (220.0, 0.5f, p, rate); });
    rig.prepare();
    countedBlock (rig);
    countedBlock (rig, 5000); // longer than announced: may allocate once

    long total = 0;
    for (int b = 0; b < 50; ++b)
        total += countedBlock (rig, b % 2 == 0 ? 5000 : block);
    EXPECT_EQ (total, 0);
}

// Counts heap allocations made by the Sum's audio callback. Global operator
// new/delete are replaced, and malloc and friends are interposed (forwarding to
// glibc's own entry points), so an allocation made anywhere below processBlock
// (JUCE, the standard library, the bridge) is seen. Counting is armed only on
// the calling thread and only around processBlock.
#include "SumTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

extern "C"
{
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);
    void __libc_free (void*);
}

namespace
{
thread_local bool armed = false;
std::atomic<long> allocations{0};

void noteAllocation() noexcept
{
    if (armed)
        allocations.fetch_add (1, std::memory_order_relaxed);
}

void* allocate (std::size_t size)
{
    noteAllocation();
    if (void* p = __libc_malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned (std::size_t size, std::align_val_t alignment)
{
    noteAllocation();
    if (void* p = __libc_memalign ((size_t)alignment, size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
} // namespace

extern "C"
{
    void* malloc (size_t size)
    {
        noteAllocation();
        return __libc_malloc (size);
    }
    void* calloc (size_t count, size_t size)
    {
        noteAllocation();
        return __libc_calloc (count, size);
    }
    void* realloc (void* p, size_t size)
    {
        noteAllocation();
        return __libc_realloc (p, size);
    }
    void* memalign (size_t alignment, size_t size)
    {
        noteAllocation();
        return __libc_memalign (alignment, size);
    }
    void* aligned_alloc (size_t alignment, size_t size)
    {
        noteAllocation();
        return __libc_memalign (alignment, size);
    }
    int posix_memalign (void** out, size_t alignment, size_t size)
    {
        noteAllocation();
        void* p = __libc_memalign (alignment, size);
        if (p == nullptr)
            return ENOMEM;
        *out = p;
        return 0;
    }
    void free (void* p)
    {
        __libc_free (p);
    }
}

void* operator new (std::size_t size)
{
    return allocate (size);
}
void* operator new[] (std::size_t size)
{
    return allocate (size);
}
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return __libc_malloc (size == 0 ? 1 : size);
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return __libc_malloc (size == 0 ? 1 : size);
}
void* operator new (std::size_t size, std::align_val_t a)
{
    return allocateAligned (size, a);
}
void* operator new[] (std::size_t size, std::align_val_t a)
{
    return allocateAligned (size, a);
}
void operator delete (void* p) noexcept
{
    __libc_free (p);
}
void operator delete[] (void* p) noexcept
{
    __libc_free (p);
}
void operator delete (void* p, std::size_t) noexcept
{
    __libc_free (p);
}
void operator delete[] (void* p, std::size_t) noexcept
{
    __libc_free (p);
}
void operator delete (void* p, std::align_val_t) noexcept
{
    __libc_free (p);
}
void operator delete[] (void* p, std::align_val_t) noexcept
{
    __libc_free (p);
}
void operator delete (void* p, std::size_t, std::align_val_t) noexcept
{
    __libc_free (p);
}
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept
{
    __libc_free (p);
}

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
    allocations.store (0);
    armed = true;
    rig.sum->processBlock (rig.hostBuffer, midi);
    armed = false;
    rig.playHead.position = position + count;
    return allocations.load();
}
} // namespace

TEST (SumAllocations, HookSeesAllocationsWhenArmed)
{
    allocations.store (0);
    armed = true;
    auto* p = new int (3);
    void* q = std::malloc (16);
    armed = false;
    delete p;
    std::free (q);
    EXPECT_EQ (allocations.load(), 2);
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

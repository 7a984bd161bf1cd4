// The Duva's audio callback must not allocate once running: every operator new
// of this process is counted while the counting thread is inside the window.
#include "DuvaHarness.h"

#include <cstdlib>
#include <new>

namespace
{
thread_local bool countingHere = false;
std::atomic<int> allocations{0};

void* allocate (std::size_t size)
{
    if (countingHere)
        allocations.fetch_add (1, std::memory_order_relaxed);
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned (std::size_t size, std::align_val_t alignment)
{
    if (countingHere)
        allocations.fetch_add (1, std::memory_order_relaxed);
    const auto a = std::max ((std::size_t)alignment, sizeof (void*));
    if (void* p = std::aligned_alloc (a, (size + a - 1) / a * a))
        return p;
    throw std::bad_alloc();
}
} // namespace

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
    try
    {
        return allocate (size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return allocate (size);
    }
    catch (...)
    {
        return nullptr;
    }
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
    std::free (p);
}
void operator delete[] (void* p) noexcept
{
    std::free (p);
}
void operator delete (void* p, std::size_t) noexcept
{
    std::free (p);
}
void operator delete[] (void* p, std::size_t) noexcept
{
    std::free (p);
}
void operator delete (void* p, std::align_val_t) noexcept
{
    std::free (p);
}
void operator delete[] (void* p, std::align_val_t) noexcept
{
    std::free (p);
}
void operator delete (void* p, std::size_t, std::align_val_t) noexcept
{
    std::free (p);
}
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept
{
    std::free (p);
}

namespace zqk::test
{
namespace
{
    // Runs blocks of every Duva with counting on, and of the Sum with counting off.
    int countDuvaAllocations (Session& session, int blocks, int n)
    {
        std::vector<juce::AudioBuffer<float>> buffers;
        for (auto& track : session.tracks)
            buffers.emplace_back (track->channels, n);
        juce::AudioBuffer<float> sumBuffer (2, n);
        juce::MidiBuffer midi;

        allocations = 0;
        for (int b = 0; b < blocks; ++b)
        {
            for (size_t i = 0; i < session.tracks.size(); ++i)
            {
                auto& buffer = buffers[i];
                for (int c = 0; c < buffer.getNumChannels(); ++c)
                    for (int k = 0; k < n; ++k)
                        buffer.setSample (c, k, session.tracks[i]->input (c, session.playHead.position + k));

                countingHere = true;
                session.tracks[i]->duva->processBlock (buffer, midi);
                countingHere = false;
            }

            sumBuffer.clear();
            if (session.sum != nullptr)
                session.sum->processBlock (sumBuffer, midi);
            session.playHead.position += n;
        }
        return allocations.load();
    }

    Signal swell()
    {
        return [] (int channel, int64_t position)
        { return 0.4f * (float)std::sin ((double)position * (0.002 + 0.001 * channel)) + 0.05f; };
    }
} // namespace

TEST (DuvaAllocations, CountingSeesAnAllocation)
{
    countingHere = true;
    auto* probe = new int (3);
    countingHere = false;
    delete probe;
    EXPECT_EQ (allocations.load(), 1);
}

TEST (DuvaAllocations, NoneInTheSteadyState)
{
    Session session (48000.0, 256);
    session.addDuva (swell());
    session.addDuva (swell(), 1);
    auto& third = session.addDuva (swell());
    setParameter (*third.duva, "advanced", 1.0f);
    auto& sum = session.addSum();
    setParameter (sum, "unison", 60.0f);
    setParameter (sum, "lag", 40.0f);
    setParameter (sum, "dist", 3.0f);
    session.prepare();
    session.runSeconds (0.5);

    EXPECT_EQ (countDuvaAllocations (session, 400, 256), 0);
    EXPECT_TRUE (session.tracks[0]->duva->haveSumGr.load());

    // Shorter blocks, a stopped transport and a lost Sum are steady states too.
    EXPECT_EQ (countDuvaAllocations (session, 50, 100), 0);
    session.playHead.playing = false;
    EXPECT_EQ (countDuvaAllocations (session, 50, 256), 0);
    session.playHead.playing = true;
    session.sum.reset();
    EXPECT_EQ (countDuvaAllocations (session, 100, 256), 0);
}
} // namespace zqk::test

// The Duva's audio callback must not allocate once running: every allocation of
// the calling thread (operator new and the malloc family, see CountingAllocator.h)
// is counted while it is inside processBlock.
#include "CountingAllocator.h"
#include "DuvaHarness.h"

#include <cstdlib>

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

        allocations::reset();
        for (int b = 0; b < blocks; ++b)
        {
            for (size_t i = 0; i < session.tracks.size(); ++i)
            {
                auto& buffer = buffers[i];
                for (int c = 0; c < buffer.getNumChannels(); ++c)
                    for (int k = 0; k < n; ++k)
                        buffer.setSample (c, k, session.tracks[i]->input (c, session.playHead.position + k));

                allocations::arm (true);
                session.tracks[i]->duva->processBlock (buffer, midi);
                allocations::arm (false);
            }

            sumBuffer.clear();
            if (session.sum != nullptr)
                session.sum->processBlock (sumBuffer, midi);
            session.playHead.position += n;
        }
        return allocations::count();
    }

    Signal swell()
    {
        return [] (int channel, int64_t position)
        { return 0.4f * (float)std::sin ((double)position * (0.002 + 0.001 * channel)) + 0.05f; };
    }
} // namespace

TEST (DuvaAllocations, CountingSeesNewAndTheMallocFamily)
{
    allocations::reset();
    allocations::arm (true);
    // Through volatile pointers, or the compiler may drop each pair of allocation and release.
    int* volatile probe = new int (3);
    void* volatile raw = std::malloc (16);
    void* volatile zeroed = std::calloc (4, 4);
    allocations::arm (false);
    delete probe;
    std::free (raw);
    std::free (zeroed);
    EXPECT_EQ (allocations::count(), 3);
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

TEST (DuvaAllocations, NoneAfterOneOversizedBlockHasGrownTheScratchSpace)
{
    Session session (48000.0, 256);
    session.addDuva (swell());
    session.addDuva (swell(), 1);
    session.addSum();
    session.prepare();
    session.runSeconds (0.5);

    countDuvaAllocations (session, 1, 3000); // longer than announced: may allocate once
    EXPECT_EQ (countDuvaAllocations (session, 100, 256), 0);
    EXPECT_EQ (countDuvaAllocations (session, 20, 3000), 0);
    EXPECT_EQ (countDuvaAllocations (session, 50, 1000), 0);
    EXPECT_TRUE (session.tracks[0]->duva->haveSumGr.load());
}
} // namespace zqk::test

// A host that forks without exec (a script host's render worker, a host that daemonises) leaves
// copies of its Sum and Duvas in the child, with the slot numbers their originals hold. Those
// slots stay the parent's: a copy publishes and reads nothing until it has claimed one of its own,
// however the child goes on (creating instances of its own maps the bridge there again).
#include "DuvaHarness.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zqk::test
{
namespace
{
    constexpr double fs = 48000.0;
    constexpr int block = 256;

    // Strictly positive, so output / input is the applied gain at every sample; about -45 dBFS.
    float quietInput (int channel, int64_t position)
    {
        const double t = (double)position / fs;
        return 0.005f * (1.0f + 0.2f * (float)std::sin (2.0 * juce::MathConstants<double>::pi * 90.0 * t + channel));
    }

    // -6 dBFS: far above the Sum's threshold, so a bus that sums it is pulled down hard.
    void fillLoud (juce::AudioBuffer<float>& buffer, int64_t position)
    {
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int k = 0; k < buffer.getNumSamples(); ++k)
                buffer.setSample (c, k,
                                  0.5f * (float)std::sin (2.0 * juce::MathConstants<double>::pi * 110.0 *
                                                          (double)(position + k) / fs));
    }

    // Waits at most timeoutMs for the whole value; false at the end of the pipe or the time.
    bool readWithin (int fd, void* data, size_t size, int timeoutMs)
    {
        auto* bytes = static_cast<char*> (data);
        while (size > 0)
        {
            pollfd ready{fd, POLLIN, 0};
            if (::poll (&ready, 1, timeoutMs) <= 0)
                return false;
            const auto got = ::read (fd, bytes, size);
            if (got <= 0)
                return got < 0 && errno == EINTR;
            bytes += got;
            size -= (size_t)got;
        }
        return true;
    }

    bool writeWhole (int fd, const void* data, size_t size)
    {
        return ::write (fd, data, size) == (ssize_t)size;
    }

    // The child has no timer thread of its parent's: the test runs a copy's periodic tending as the
    // child's own message thread would. The timer is a private base of the processor.
    void tendAsTheMessageThreadWould (ZQKDuvaProcessor& duva)
    {
        ((juce::Timer&)duva).timerCallback();
    }

    void setUpHardSum (ZQKSumProcessor& sum)
    {
        setParameter (sum, "bus", 0.0f);
        setParameter (sum, "unison", 100.0f);
        setParameter (sum, "threshold", -30.0f);
        setParameter (sum, "release", 50.0f);
    }
} // namespace

// The parent plays a quiet track into its Sum; a forked worker renders loud material through its
// copy of another of the parent's Duvas, at the parent's positions, block for block. The parent's
// quiet track must pass untouched whether the worker only renders or first creates a Duva of its
// own (which maps the bridge in the child again).
TEST (DuvaInAForkedHost, AWorkersCopyOfADuvaNeverPumpsItsParentsBus)
{
    for (const bool workerCreatesADuva : {false, true})
    {
        const char* name = workerCreatesADuva ? "the worker created a Duva of its own" : "the worker only renders";
        Session session (fs, block);
        auto& quiet = session.addDuva (quietInput);
        setUpHardSum (session.addSum());
        session.addDuva ([] (int, int64_t) { return 0.0f; });
        session.prepare();
        // The worker's track: the parent holds its slot but does not play it.
        auto rendered = std::move (session.tracks.back()->duva);
        session.tracks.pop_back();
        ASSERT_GE (rendered->getOwnSlot(), 0) << name;
        session.runSeconds (0.5);
        const auto forkedAt = session.playHead.position;

        int toWorker[2], fromWorker[2];
        ASSERT_EQ (::pipe (toWorker), 0);
        ASSERT_EQ (::pipe (fromWorker), 0);
        const pid_t worker = ::fork();
        ASSERT_GE (worker, 0);
        if (worker == 0)
        {
            ::alarm (120);
            ::close (toWorker[1]);
            ::close (fromWorker[0]);
            // Never destroyed: the child ends with _exit, as a worker does.
            auto* own = workerCreatesADuva ? new ZQKDuvaProcessor() : nullptr;
            (void)own;
            ScriptedPlayHead head;
            rendered->setPlayHead (&head);
            juce::AudioBuffer<float> buffer (2, block);
            juce::MidiBuffer midi;
            int64_t position = 0;
            while (readWithin (toWorker[0], &position, sizeof (position), 60000) && position >= 0)
            {
                head.position = position;
                fillLoud (buffer, position);
                rendered->processBlock (buffer, midi);
                const char done = 1;
                if (!writeWhole (fromWorker[1], &done, 1))
                    break;
            }
            ::_exit (0);
        }
        ::close (toWorker[0]);
        ::close (fromWorker[1]);

        // Each block the worker renders first, then the parent plays: the Sum reads its Duvas two
        // blocks back, so whatever the worker wrote at a position is there when the Sum reads it.
        bool inStep = true;
        for (int i = 0; i < (int)(1.0 * fs / block) && inStep; ++i)
        {
            const int64_t position = session.playHead.position;
            char done = 0;
            inStep = writeWhole (toWorker[1], &position, sizeof (position)) &&
                     readWithin (fromWorker[0], &done, 1, 60000);
            session.runBlock (block);
        }
        const int64_t stop = -1;
        (void)writeWhole (toWorker[1], &stop, sizeof (stop));
        ::close (toWorker[1]);
        int status = 0;
        ASSERT_EQ (::waitpid (worker, &status, 0), worker);
        ::close (fromWorker[0]);
        ASSERT_TRUE (inStep) << name << ": the worker stopped answering";
        ASSERT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << name;

        const auto delay = session.delay();
        double largest = 0.0;
        for (auto p = forkedAt; p < session.playHead.position; ++p)
            for (int c = 0; c < 2; ++c)
                largest = std::max (largest, std::abs (20.0 * std::log10 (quiet.out[c][(size_t)p] /
                                                                           quiet.in[c][(size_t)(p - delay)])));
        EXPECT_LT (largest, 0.1) << name << ": the quiet track's gain moved by " << largest << " dB";
    }
}

// A host that daemonises: it forks and the parent exits at once, the child plays on with copies of
// the parent's instances. A Duva the child creates gets a slot the dead parent held; a copy never
// writes into it, never says it holds a slot before it has one, and claims one of its own on its
// next tending, so the daemon compresses again.
TEST (DuvaInAForkedHost, ADaemonisedHostsCopiesClaimSlotsOfTheirOwnAndNeverShareOne)
{
    int report[2];
    ASSERT_EQ (::pipe (report), 0);
    const pid_t host = ::fork();
    ASSERT_GE (host, 0);
    if (host == 0)
    {
        ::close (report[0]);
        auto* copy = new ZQKDuvaProcessor();
        copy->setRateAndBufferSizeDetails (fs, block);
        copy->prepareToPlay (fs, block);
        const int parentsSlot = copy->getOwnSlot();
        if (parentsSlot < 0)
            ::_exit (1);
        const pid_t daemon = ::fork();
        if (daemon != 0)
            ::_exit (daemon > 0 ? 0 : 2);

        // The daemon: once the host has ended, its slots are dead ones.
        ::alarm (120);
        const auto result = [&]() -> char
        {
            for (int i = 0; i < 6000 && ::getppid() == host; ++i)
                ::usleep (10000);
            if (::getppid() == host)
                return 10;
            if (copy->getOwnSlot() >= 0 || copy->getSlotStatus() == bridge::SlotStatus::held)
                return 11; // a copy that says it holds its parent's slot
            // The kernel drops an ended process's locks a moment after it is reported ended; only
            // then is the host's slot free for the Duva the daemon creates.
            for (int i = 0; i < 1000 && bridge::sweepDeadSlots() == 0; ++i)
                ::usleep (10000);

            auto* own = new ZQKDuvaProcessor();
            const int ownSlot = own->getOwnSlot();
            int64_t headBefore = -1, headAfter = -1;
            if (ownSlot < 0 || !bridge::readHead ((uint32_t)ownSlot, &headBefore))
                return 12;
            if (ownSlot != parentsSlot)
                return 16; // the dead host's slot was not freed for the new Duva
            ScriptedPlayHead head;
            head.position = 96000;
            copy->setPlayHead (&head);
            juce::AudioBuffer<float> buffer (2, block);
            juce::MidiBuffer midi;
            fillLoud (buffer, head.position);
            copy->processBlock (buffer, midi);
            if (!bridge::readHead ((uint32_t)ownSlot, &headAfter) || headAfter != headBefore)
                return 13; // the copy wrote into the slot the new Duva holds

            tendAsTheMessageThreadWould (*copy);
            const int copysSlot = copy->getOwnSlot();
            if (copysSlot < 0 || copysSlot == ownSlot || copy->getSlotStatus() != bridge::SlotStatus::held)
                return 14;
            head.position += block;
            fillLoud (buffer, head.position);
            copy->processBlock (buffer, midi);
            int64_t copysHead = -1;
            if (!bridge::readHead ((uint32_t)copysSlot, &copysHead) || copysHead != head.position + block)
                return 15; // the copy does not publish on its own slot
            return 0;
        }();
        (void)writeWhole (report[1], &result, 1);
        ::_exit (0);
    }
    ::close (report[1]);
    int status = 0;
    ASSERT_EQ (::waitpid (host, &status, 0), host);
    ASSERT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "the host ended with " << status;
    char result = -1;
    ASSERT_TRUE (readWithin (report[0], &result, 1, 120000)) << "the daemon never answered";
    ::close (report[0]);
    EXPECT_EQ ((int)result, 0) << "the daemon's check " << (int)result << " failed";
}
} // namespace zqk::test

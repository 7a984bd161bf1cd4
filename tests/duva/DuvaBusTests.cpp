// A real Sum and several Duvas in one process, driven block by block in host
// order with one transport: the bus compressor end to end without editors.
#include "DuvaHarness.h"

#include <cmath>

namespace zqk::test
{
namespace
{
    constexpr double fs = 48000.0;
    constexpr int block = 256;

    // Strictly positive, so output / input is the applied gain at every sample.
    Signal swellingWave (float low, float high, float swellHz, float toneHz)
    {
        return [=] (int channel, int64_t position)
        {
            const double t = (double)position / fs;
            const float swell = 0.5f + 0.5f * (float)std::sin (2.0 * juce::MathConstants<double>::pi * swellHz * t);
            const float tone =
                1.0f + 0.2f * (float)std::sin (2.0 * juce::MathConstants<double>::pi * toneHz * t + channel);
            return (low + (high - low) * swell) * tone;
        };
    }

    Signal constant (float value)
    {
        return [value] (int, int64_t) { return value; };
    }

    struct Worst
    {
        double error = 0.0;
        int64_t position = -1;
    };

    // Largest |out(p) - in(p - delay) * 10^(-gr(p)/20)| over [from, to).
    Worst worstGainError (const Track& track, int channel, int64_t delay, int64_t from, int64_t to,
                          const std::function<double (int64_t)>& reductionDb)
    {
        Worst worst;
        for (auto p = from; p < to; ++p)
        {
            const double expected = track.in[channel][(size_t)(p - delay)] * std::pow (10.0, -reductionDb (p) / 20.0);
            const double error = std::abs (track.out[channel][(size_t)p] - expected);
            if (!(error <= worst.error))
                worst = {std::isnan (error) ? 1.0e9 : error, p};
        }
        return worst;
    }

    double largestReduction (const Track& track, int64_t delay, int64_t from, int64_t to)
    {
        double largest = 0.0;
        for (auto p = from; p < to; ++p)
            largest =
                std::max (largest, -20.0 * std::log10 (track.out[0][(size_t)p] / track.in[0][(size_t)(p - delay)]));
        return largest;
    }
} // namespace

TEST (DuvaWithSum, EverySendAppliesTheSumsCurveSampleBySample)
{
    Session session (fs, block);
    auto& loud = session.addDuva (swellingWave (0.05f, 0.6f, 1.5f, 40.0f));
    auto& quiet = session.addDuva (swellingWave (0.015f, 0.02f, 0.7f, 90.0f));
    auto& monoShared = session.addDuva (swellingWave (0.01f, 0.02f, 0.3f, 60.0f), 1);
    setParameter (*monoShared.duva, "advanced", 1.0f);
    setParameter (*monoShared.duva, "sendtosum", 60.0f);
    auto& sum = session.addSum();
    setParameter (sum, "unison", 100.0f);
    setParameter (sum, "attack", 2.0f);
    setParameter (sum, "release", 60.0f);

    session.prepare();
    session.runSeconds (2.0);

    const auto delay = session.delay();
    const auto from = delay + (int64_t)fs / 2; // past the first connection's ramps
    const auto to = session.playHead.position;
    const auto curve = [&] (int channel, double share)
    { return [&, channel, share] (int64_t p) { return session.sumCurve.at (channel, p - delay) * share; }; };

    for (auto* track : {&loud, &quiet})
    {
        for (int ch = 0; ch < 2; ++ch)
        {
            const auto worst = worstGainError (*track, ch, delay, from, to, curve (ch, 1.0));
            EXPECT_LT (worst.error, 2.0e-6) << "channel " << ch << " at " << worst.position;
        }
        EXPECT_TRUE (track->duva->haveSumGr.load());
    }

    const auto worst = worstGainError (monoShared, 0, delay, from, to, curve (0, 0.6));
    EXPECT_LT (worst.error, 2.0e-6) << "mono at " << worst.position;

    // The quiet tracks never reach the threshold themselves, yet they are pulled down with the loud one.
    EXPECT_GT (largestReduction (quiet, delay, from, to), 6.0);
    EXPECT_GT (largestReduction (monoShared, delay, from, to), 3.0);

    // What a Send reports for its last block is the largest reduction it applied there: the
    // Sum's curve at the delayed positions, scaled by the Send's share.
    const auto lastBlockMax = [&] (int channel, double share)
    {
        double largest = 0.0;
        for (auto p = to - block; p < to; ++p)
            largest = std::max (largest, curve (channel, share) (p));
        return largest;
    };
    ASSERT_GT (lastBlockMax (0, 1.0), 1.0);
    EXPECT_NEAR (quiet.duva->appliedGrLeftDb.load(), lastBlockMax (0, 1.0), 1.0e-4);
    EXPECT_NEAR (quiet.duva->appliedGrRightDb.load(), lastBlockMax (1, 1.0), 1.0e-4);
    EXPECT_NEAR (loud.duva->appliedGrLeftDb.load(), lastBlockMax (0, 1.0), 1.0e-4);
    EXPECT_NEAR (monoShared.duva->appliedGrLeftDb.load(), lastBlockMax (0, 0.6), 1.0e-4);
    EXPECT_EQ (monoShared.duva->appliedGrRightDb.load(), monoShared.duva->appliedGrLeftDb.load());

    // The mono Send published the same samples into both rings.
    std::vector<float> left (block), right (block);
    ASSERT_TRUE (
        bridge::readRange ((uint32_t)monoShared.duva->getOwnSlot(), left.data(), right.data(), block, to - block));
    EXPECT_EQ (left, right);
}

TEST (DuvaWithSum, CohesionZeroLeavesEachSendToItsOwnDetector)
{
    Session session (fs, block);
    auto& loud = session.addDuva (swellingWave (0.05f, 0.6f, 1.5f, 40.0f));
    auto& quiet = session.addDuva (swellingWave (0.015f, 0.02f, 0.7f, 90.0f));
    auto& sum = session.addSum();
    setParameter (sum, "unison", 0.0f);
    session.prepare();
    session.runSeconds (2.0);

    const auto delay = session.delay();
    const auto from = delay + (int64_t)fs / 2;
    const auto to = session.playHead.position;

    // The quiet one stays far below the threshold and its knee: untouched.
    const auto worst = worstGainError (quiet, 0, delay, from, to, [] (int64_t) { return 0.0; });
    EXPECT_LT (worst.error, 1.0e-7) << worst.position;
    EXPECT_GT (largestReduction (loud, delay, from, to), 3.0);
}

TEST (DuvaWithSum, LagOfTheSumDelaysTheAppliedReductionBy200Ms)
{
    Session session (fs, block);
    auto& track = session.addDuva (swellingWave (0.05f, 0.6f, 1.5f, 40.0f));
    auto& sum = session.addSum();
    ASSERT_TRUE (sum.isHoldingGlobalSlot());
    setParameter (sum, "unison", 100.0f);
    setParameter (sum, "lag", 100.0f);
    session.prepare();
    session.runSeconds (2.0);

    const auto delay = session.delay();
    const int64_t lag = 9600;
    const auto worst = worstGainError (track, 0, delay, delay + lag + (int64_t)fs / 2, session.playHead.position,
                                       [&] (int64_t p) { return session.sumCurve.at (0, p - delay - lag); });
    EXPECT_LT (worst.error, 2.0e-6) << worst.position;
}

TEST (DuvaWithSum, LosingTheSumWhilePlayingFadesToTheDelayedInput)
{
    enum class Loss
    {
        deleted,
        stalled
    };

    for (const auto loss : {Loss::deleted, Loss::stalled})
    {
        const char* name = loss == Loss::deleted ? "deleted" : "stalled";
        constexpr float level = 0.5f;
        Session session (fs, block);
        auto& track = session.addDuva (constant (level));
        auto& sum = session.addSum();
        setParameter (sum, "unison", 100.0f);
        setParameter (sum, "threshold", -30.0f);
        session.prepare();
        session.runSeconds (1.0);

        const auto lostAt = session.playHead.position;
        ASSERT_TRUE (track.duva->haveSumGr.load()) << name;
        ASSERT_GT (track.duva->appliedGrLeftDb.load(), 6.0f) << name;

        if (loss == Loss::deleted)
            session.sum.reset();
        else
            session.sumRuns = false;

        // A stalled Sum is judged dead after 32 blocks of playing without progress.
        session.runBlocks (48, block);
        const auto end = session.playHead.position;

        EXPECT_FALSE (track.duva->haveSumGr.load()) << name;
        for (auto p = end - 2 * block; p < end; ++p)
            ASSERT_NEAR (track.out[0][(size_t)p], level, 1.0e-6) << name << " at " << p;

        // Every change goes through 10 ms ramps: no step larger than a full swing spread over 480 samples.
        double largestStep = 0.0;
        int64_t where = -1;
        for (auto p = lostAt - block; p < end; ++p)
        {
            const double step = std::abs (track.out[0][(size_t)p] - track.out[0][(size_t)p - 1]);
            if (step > largestStep)
                largestStep = step, where = p;
        }
        EXPECT_LT (largestStep, level / 480.0 * 1.05) << name << " at " << where;
    }
}

// Four short blocks of delay last less than the 10 ms connection ramp, so the delayed settings
// report the Sum gone while the output is still fading towards the dry signal.
TEST (DuvaWithSum, LosingTheSumWithBlocksShorterThanTheRampStillFades)
{
    struct Case
    {
        double rate;
        int block;
    };

    for (const auto format : {Case{48000.0, 64}, Case{96000.0, 128}})
    {
        const auto name = std::to_string ((int)format.rate) + " Hz, " + std::to_string (format.block);
        constexpr float level = 0.5f;
        constexpr float trimDb = -6.0f;
        Session session (format.rate, format.block);
        auto& track = session.addDuva (constant (level));
        setParameter (*track.duva, "inputtrim", trimDb);
        auto& sum = session.addSum();
        setParameter (sum, "unison", 100.0f);
        setParameter (sum, "threshold", -30.0f);
        session.prepare();
        session.runBlocks ((int)(format.rate / format.block), format.block);

        const auto lostAt = session.playHead.position;
        ASSERT_GT (track.duva->appliedGrLeftDb.load(), 6.0f) << name;
        session.sum.reset();
        session.runBlocks ((int)(0.1 * format.rate / format.block), format.block);
        const auto end = session.playHead.position;

        const auto rampSteps = (int64_t)std::floor (0.01 * format.rate);
        const float trimmed = level * dbToGain (trimDb);
        for (int ch = 0; ch < 2; ++ch)
        {
            // Once the ramp has run out: the delayed trimmed input, bit for bit.
            int mismatches = 0;
            for (auto p = lostAt + rampSteps + 1; p < end; ++p)
                mismatches +=
                    track.out[ch][(size_t)p] != track.in[ch][(size_t)(p - session.delay())] * dbToGain (trimDb);
            EXPECT_EQ (mismatches, 0) << name << ", channel " << ch;

            double largestStep = 0.0;
            int64_t where = -1;
            for (auto p = lostAt - format.block; p < end; ++p)
            {
                const double step = std::abs (track.out[ch][(size_t)p] - track.out[ch][(size_t)p - 1]);
                if (step > largestStep)
                    largestStep = step, where = p;
            }
            EXPECT_LT (largestStep / trimmed, 1.05 / (double)rampSteps)
                << name << ", channel " << ch << " at " << where << " (" << where - lostAt << " after the loss)";
        }
    }
}

// A slot is handed on with nothing of its previous owner in it. Whoever joins while the song
// plays on the slot a loud track just left (a silent Duva inserted, or a second Sum put on the bus)
// publishes from its own first block on; the positions before that block, which a Sum reads two
// blocks back and a Duva reads of a Sum's curve four blocks back, must hold silence. The old
// track's audio there would make the Sum pull the whole bus down, or be taken for a curve.
TEST (DuvaWithSum, WhoeverJoinsMidPlayOnALoudTracksSlotBringsNothingOfIt)
{
    enum class Joins
    {
        silentDuva,
        relaxedSecondSum
    };

    for (const auto joins : {Joins::silentDuva, Joins::relaxedSecondSum})
    {
        const bool duvaJoins = joins == Joins::silentDuva;
        const char* name = duvaJoins ? "a silent Duva joins" : "a relaxed Sum joins";
        const auto setUpSum = [] (ZQKSumProcessor& sum, float thresholdDb)
        {
            setParameter (sum, "bus", 0.0f);
            setParameter (sum, "unison", 100.0f);
            setParameter (sum, "threshold", thresholdDb);
            setParameter (sum, "release", 50.0f);
        };

        // The Sum compresses the loud track hard, or (for a Sum to join) not at all; either way the
        // quiet track lies far below its threshold, and the joining Sum's slot above the first one's.
        Session session (fs, block);
        auto& quiet = session.addDuva (swellingWave (0.005f, 0.005f, 1.0f, 90.0f)); // about -45 dB
        setUpSum (session.addSum(), duvaJoins ? -30.0f : 0.0f);
        session.addDuva (swellingWave (0.5f, 0.5f, 1.0f, 110.0f)); // about -5 dB
        session.prepare();
        // Longer than the rings: every position of the loud track's rings holds its audio.
        session.runSeconds (2.0);

        const auto delay = session.delay();
        const auto quietGainDb = [&] (int64_t p)
        { return 20.0 * std::log10 (quiet.out[0][(size_t)p] / quiet.in[0][(size_t)(p - delay)]); };
        const auto largestCurve = [&] (int64_t from, int64_t to)
        {
            float largest = 0.0f;
            for (auto p = from; p < to; ++p)
                for (int c = 0; c < 2; ++c)
                    if (const float db = session.sumCurve.at (c, p); !(db <= largest))
                        largest = std::isnan (db) ? INFINITY : db; // a position the Sum never wrote
            return largest;
        };
        const auto now = [&] { return session.playHead.position; };
        if (duvaJoins)
        {
            ASSERT_GT (largestCurve (now() - 3 * block, now() - 2 * block), 10.0f) << name;
        }

        // The loud track leaves; the bus settles without it, well within one ring length.
        const int freedSlot = session.tracks[1]->duva->getOwnSlot();
        session.tracks.erase (session.tracks.begin() + 1);
        session.runSeconds (0.6);

        const auto joinedAt = now();
        if (duvaJoins)
        {
            auto& silent = session.addDuva (swellingWave (0.0f, 0.0f, 1.0f, 1.0f));
            ASSERT_EQ (silent.duva->getOwnSlot(), freedSlot) << name;
            silent.duva->setRateAndBufferSizeDetails (fs, block);
            silent.duva->prepareToPlay (fs, block);
        }
        else
        {
            session.otherSums.push_back (std::move (session.sum));
            auto& second = session.addSum();
            ASSERT_EQ (second.getOwnSlot(), freedSlot) << name;
            setUpSum (second, 0.0f);
            second.setRateAndBufferSizeDetails (fs, block);
            second.prepareToPlay (fs, block);
        }

        // Before the join the quiet track passes unchanged, and so must it after.
        double before = 0.0;
        for (auto p = joinedAt - block; p < joinedAt; ++p)
            before = std::max (before, std::abs (quietGainDb (p)));
        ASSERT_LT (before, 0.01) << name;

        session.runSeconds (0.5);
        const auto end = now();

        EXPECT_LT (largestCurve (joinedAt - 2 * block, end - 2 * block), 0.01f) << name;
        double deepest = 0.0;
        int64_t where = -1;
        for (auto p = joinedAt; p < end; ++p)
            if (const auto gainDb = quietGainDb (p); !(gainDb >= deepest))
                deepest = gainDb, where = p;
        EXPECT_GT (deepest, -0.1) << name << ", " << where - joinedAt << " samples after the join";
    }
}

TEST (DuvaWithSum, TwoSendsFromOneSavedStateCountOnce)
{
    Session session (fs, block);
    auto& original = session.addDuva (constant (0.1f));
    auto& copy = session.addDuva (constant (0.1f));
    auto& other = session.addDuva (constant (0.1f));
    juce::MemoryBlock state;
    original.duva->getStateInformation (state);
    copy.duva->setStateInformation (state.getData(), (int)state.getSize());
    auto& sum = session.addSum();
    session.prepare();
    session.runSeconds (0.5);

    EXPECT_EQ (original.duva->duvaNumber.load(), 1);
    EXPECT_EQ (copy.duva->duvaNumber.load(), 1);
    EXPECT_EQ (other.duva->duvaNumber.load(), 2);
    EXPECT_EQ (sum.duvaCount.load(), 2); // the duplicate counts once during its first 1.5 s
}
} // namespace zqk::test

// The bus compressor as a DAW meets it: both plug-ins loaded from their bundles
// on disk, played block by block with one transport, and judged only by the
// audio that comes out of the tracks.
#include "E2eSupport.h"

#include <cmath>

namespace zqk::e2e
{
namespace
{
    using session::Session;
    using session::SessionSettings;

    // Every signal starts after this much silence, so the plug-ins' 10 ms connection ramps
    // run while nothing is audible and the rest of the render can be compared exactly.
    constexpr double leadIn = 0.1;

    struct TrackSetup
    {
        juce::AudioBuffer<float> audio;
        int bus = 0;
    };

    // One Duva per track; with `sums` > 0, Sums with cohesion 100 % so every Duva applies the shared decision.
    std::unique_ptr<Session> makeSession (const SessionSettings& settings, const std::vector<TrackSetup>& tracks,
                                          int sums)
    {
        auto session = std::make_unique<Session> (settings);

        for (size_t t = 0; t < tracks.size(); ++t)
        {
            const int index = session->addTrack ("track " + juce::String (t + 1), tracks[t].audio);
            auto duva = loadDuva (settings);
            set (*duva, "bus", juce::String (tracks[t].bus));
            session->addPlugin (index, std::move (duva));
        }

        for (int k = 0; k < sums; ++k)
        {
            auto sum = loadSum (settings);
            set (*sum, "bus", juce::String (k));
            set (*sum, "unison", "100");
            session->addSumTrack (std::move (sum));
        }

        return session;
    }

    std::vector<float> measuredReduction (const Session& session, int track)
    {
        return session::measureGainReduction (session.getInput (track), session.getAlignedOutput (track));
    }

    int samplesOf (const SessionSettings& s, double seconds)
    {
        return (int)std::lround (seconds * s.sampleRate);
    }

    // A loud track with a burst in the middle and a quiet track below the threshold.
    std::vector<TrackSetup> loudAndQuiet (double rate, double seconds)
    {
        auto loud = silence (rate, seconds);
        addTone (loud, rate, 110.0, 0.3f, leadIn, seconds);
        addTone (loud, rate, 180.0, 0.5f, seconds * 0.5, seconds * 0.7);
        auto quiet = silence (rate, seconds);
        addTone (quiet, rate, 330.0, 0.05f, leadIn, seconds);
        return {{loud, 0}, {quiet, 0}};
    }
} // namespace

TEST (SharedDecision, BothTracksApplyTheReductionComputedFromTheirSum)
{
    SessionSettings settings;
    auto tracks = loudAndQuiet (settings.sampleRate, 1.5);
    auto session = makeSession (settings, tracks, 1);
    session->start();
    session->render();

    const auto loud = measuredReduction (*session, 0);
    const auto quiet = measuredReduction (*session, 1);
    const auto reference = referenceGainReduction (sumOf (tracks[0].audio, tracks[1].audio), settings.sampleRate, {});
    const int from = samplesOf (settings, leadIn);

    // The quiet track alone never reaches the threshold: everything it shows comes from the loud one.
    EXPECT_GT (largest (quiet, from), 6.0f);

    int compared = 0;
    EXPECT_LE (largestDifference (loud, quiet, from, &compared), 0.01f);
    EXPECT_GT (compared, samplesOf (settings, 1.0));
    EXPECT_LE (largestDifference (loud, reference, from), 0.01f);
    EXPECT_LE (largestDifference (quiet, reference, from), 0.01f);
}

TEST (DelayCompensation, WithoutASumEveryTrackIsItsTrimmedInputTimeAligned)
{
    for (int block : {32, 512, 4096})
    {
        SCOPED_TRACE ("block " + std::to_string (block));
        SessionSettings settings;
        settings.blockSize = block;

        auto music = silence (settings.sampleRate, 1.0);
        addTone (music, settings.sampleRate, 220.0, 0.7f, 0.0, 1.0);
        addTone (music, settings.sampleRate, 3520.0, 0.2f, 0.3, 0.6);

        // A Duva at unity trim, a Duva at -6 dB trim, and a track without plug-ins (latency 0).
        auto session = makeSession (settings, {{music, 0}, {music, 0}}, 0);
        set (*session->getPlugin (1, 0), "inputtrim", "-6");
        session->addTrack ("plain", music);
        session->start();
        session->render();

        EXPECT_EQ (session->getTrackLatency (0), 4 * block);
        EXPECT_EQ (session->getTrackLatency (2), 0);

        const auto unity = session->getAlignedOutput (0);
        const auto trimmed = session->getAlignedOutput (1);
        const auto plain = session->getAlignedOutput (2);
        const float trim = std::pow (10.0f, -6.0f / 20.0f);
        const int settled =
            samplesOf (settings, 0.02); // the trim reaches the Duva with the first block and ramps 10 ms
        int unityMismatches = 0, plainMismatches = 0;
        float trimError = 0.0f;

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < music.getNumSamples(); ++i)
            {
                unityMismatches += unity.getSample (ch, i) != music.getSample (ch, i);
                plainMismatches += plain.getSample (ch, i) != music.getSample (ch, i);
                if (i >= settled)
                    trimError =
                        std::max (trimError, std::abs (trimmed.getSample (ch, i) - trim * music.getSample (ch, i)));
            }

        EXPECT_EQ (unityMismatches, 0);
        EXPECT_EQ (plainMismatches, 0);
        EXPECT_LT (trimError, 1.0e-6f);
    }
}

TEST (DelayCompensation, ATransientOnOneTrackStartsTheReductionOnEveryTrackAtThatSample)
{
    SessionSettings settings;
    const double hit = 0.5037; // deliberately not on a block boundary
    auto steady = silence (settings.sampleRate, 1.2);
    addTone (steady, settings.sampleRate, 150.0, 0.05f, leadIn, 1.2);
    auto transient = silence (settings.sampleRate, 1.2);
    addTone (transient, settings.sampleRate, 90.0, 0.9f, hit, hit + 0.08);

    auto session = makeSession (settings, {{steady, 0}, {transient, 0}}, 1);
    session->start();
    session->render();

    const int hitSample = samplesOf (settings, hit);
    const auto steadyGr = measuredReduction (*session, 0);
    const auto transientGr = measuredReduction (*session, 1);

    // Before the hit nothing is over the threshold; the first reduced sample is the hit itself.
    EXPECT_LE (largest (steadyGr, samplesOf (settings, leadIn), hitSample), 1.0e-4f);
    EXPECT_EQ (firstReductionAbove (steadyGr, 0.005f), hitSample);
    EXPECT_EQ (firstReductionAbove (transientGr, 0.005f), hitSample);

    // ... and the whole pumping shape is the same on both tracks, not just its start.
    EXPECT_GT (largest (steadyGr), 6.0f);
    EXPECT_LE (largestDifference (steadyGr, transientGr, hitSample), 0.01f);
}

TEST (Buses, TwoBusesWithOneSumEachDoNotAffectEachOther)
{
    SessionSettings settings;
    const double seconds = 1.6;
    auto quiet = [&] (double hz)
    {
        auto b = silence (settings.sampleRate, seconds);
        addTone (b, settings.sampleRate, hz, 0.05f, leadIn, seconds);
        return b;
    };
    auto burstAt = [&] (double at)
    {
        auto b = silence (settings.sampleRate, seconds);
        addTone (b, settings.sampleRate, 100.0, 0.9f, at, at + 0.1);
        return b;
    };

    // Bus 0: a burst at 0.3 s and a quiet track; bus 1: a burst at 1.0 s and a quiet track.
    auto session =
        makeSession (settings, {{burstAt (0.3), 0}, {quiet (200.0), 0}, {burstAt (1.0), 1}, {quiet (260.0), 1}}, 2);
    session->start();
    session->render();

    const auto bus0Quiet = measuredReduction (*session, 1);
    const auto bus1Quiet = measuredReduction (*session, 3);
    const int firstBurst = samplesOf (settings, 0.3), secondBurst = samplesOf (settings, 1.0);

    EXPECT_EQ (firstReductionAbove (bus0Quiet, 0.005f), firstBurst);
    EXPECT_EQ (firstReductionAbove (bus1Quiet, 0.005f), secondBurst);
    EXPECT_GT (largest (bus0Quiet), 6.0f);
    EXPECT_GT (largest (bus1Quiet), 6.0f);
}

TEST (Buses, ANewSumMovesOffTheBusAnotherSumUses)
{
    struct Case
    {
        int firstSumBus, expectedSecondBus;
    };

    for (auto c : {Case{0, 1}, Case{3, 0}, Case{1, 0}})
    {
        SCOPED_TRACE ("first Sum on bus " + std::to_string (c.firstSumBus));
        SessionSettings settings;
        Session session (settings);
        auto first = loadSum (settings);
        set (*first, "bus", juce::String (c.firstSumBus));
        session.addSumTrack (std::move (first));
        session.start();
        session.processBlock(); // the first Sum publishes its record while playing

        auto second = loadSum (settings);
        EXPECT_EQ (text (*second, "bus"), juce::String (c.expectedSecondBus));

        // A third Sum avoids both.
        session.addSumTrack (std::move (second));
        session.processBlock();
        auto third = loadSum (settings);
        const int taken[] = {c.firstSumBus, c.expectedSecondBus};
        int expectedThird = 0;
        while (expectedThird == taken[0] || expectedThird == taken[1])
            ++expectedThird;
        EXPECT_EQ (text (*third, "bus"), juce::String (expectedThird));
    }
}

// Removes the Sum while the bus is compressed, at about 0.5 s, and checks the hand-over to dry audio.
static void checkSumRemoval (int block)
{
    SessionSettings settings;
    settings.blockSize = block;
    const double seconds = 2.0;
    auto loud = silence (settings.sampleRate, seconds);
    addTone (loud, settings.sampleRate, 100.0, 0.6f, leadIn, seconds);
    auto quiet = silence (settings.sampleRate, seconds);
    addTone (quiet, settings.sampleRate, 100.0, 0.1f, leadIn, seconds);

    auto session = makeSession (settings, {{loud, 0}, {quiet, 0}}, 1);
    session->start();

    const juce::int64 removeAt = (24000 / block) * block; // about 0.5 s, while the bus is compressed
    while (session->getPosition() < removeAt)
        session->processBlock();
    session->removeSumTrack (0);
    session->render();

    // The Duvas learn of the removal with the block at removeAt; their output is 4 blocks late,
    // so in aligned time the hand-over starts 4 blocks earlier and lasts one 10 ms ramp.
    const int handOver = (int)removeAt - 4 * settings.blockSize;
    const int settled = std::max (handOver + samplesOf (settings, 0.01), (int)removeAt) + 1;

    for (int t = 0; t < 2; ++t)
    {
        SCOPED_TRACE ("track " + std::to_string (t + 1));
        const auto& in = session->getInput (t);
        const auto out = session->getAlignedOutput (t);
        const auto gr = measuredReduction (*session, t);

        EXPECT_GT (largest (gr, handOver - samplesOf (settings, 0.05), handOver), 3.0f); // it was compressing

        int mismatches = 0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = settled; i < in.getNumSamples(); ++i)
                mismatches += out.getSample (ch, i) != in.getSample (ch, i);
        EXPECT_EQ (mismatches, 0);

        // No click: the applied gain glides; it never steps by more than a ramp's share per sample.
        float largestStep = 0.0f;
        for (int i = handOver - 200; i < settled + 200; ++i)
        {
            const float x0 = in.getSample (0, i - 1), x1 = in.getSample (0, i);
            if (std::abs (x0) < 0.02f || std::abs (x1) < 0.02f)
                continue;
            largestStep = std::max (largestStep, std::abs (out.getSample (0, i) / x1 - out.getSample (0, i - 1) / x0));
        }
        EXPECT_LT (largestStep, 0.005f);
    }
}

TEST (SumRemoval, TracksReturnToTheirDelayedAudioWithoutAClick)
{
    for (int block : {512, 256})
    {
        SCOPED_TRACE ("block " + std::to_string (block));
        checkSumRemoval (block);
    }
}

// With blocks so short that four of them last less than the 10 ms connection ramp (under 120
// samples at 48 kHz), the delayed settings say "no Sum" before the ramp has finished; the Duva
// must go on fading from the processed signal instead of stepping to the dry one.
TEST (SumRemoval, NoClickWithBlocksShorterThanAQuarterOfTheRamp)
{
    checkSumRemoval (64);
}

TEST (State, ASessionRestoredIntoNewInstancesRendersBitIdentically)
{
    SessionSettings settings;
    auto tracks = loudAndQuiet (settings.sampleRate, 1.2);

    auto configure = [&] (Session& s)
    {
        auto& sum = *s.getSum (0);
        set (sum, "threshold", "-24");
        set (sum, "ratio", "6");
        set (sum, "attack", "3");
        set (sum, "unison", "60");
        set (sum, "makeup", "2");
        set (*s.getPlugin (0, 0), "inputtrim", "-3");
        set (*s.getPlugin (1, 0), "stereolink", "40");
    };

    auto first = makeSession (settings, tracks, 1);
    configure (*first);
    first->start();
    first->render();

    std::vector<juce::MemoryBlock> duvaStates (2);
    juce::MemoryBlock sumState;
    first->getPlugin (0, 0)->getStateInformation (duvaStates[0]);
    first->getPlugin (1, 0)->getStateInformation (duvaStates[1]);
    first->getSum (0)->getStateInformation (sumState);
    const std::vector<juce::AudioBuffer<float>> firstOutputs{first->getAlignedOutput (0), first->getAlignedOutput (1)};
    first.reset();

    // New instances with default parameters, then the saved states, as a DAW reopening the project.
    Session second (settings);
    for (int t = 0; t < 2; ++t)
    {
        second.addTrack ("track", tracks[(size_t)t].audio);
        auto duva = loadDuva (settings);
        duva->setStateInformation (duvaStates[(size_t)t].getData(), (int)duvaStates[(size_t)t].getSize());
        second.addPlugin (t, std::move (duva));
    }
    auto sum = loadSum (settings);
    sum->setStateInformation (sumState.getData(), (int)sumState.getSize());
    EXPECT_EQ (text (*sum, "threshold"), "-24.0 dB");
    EXPECT_EQ (text (*second.getPlugin (0, 0), "inputtrim"), "-3.0 dB");
    second.addSumTrack (std::move (sum));
    second.start();
    second.render();

    for (int t = 0; t < 2; ++t)
    {
        const auto out = second.getAlignedOutput (t);
        int mismatches = 0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < out.getNumSamples(); ++i)
                mismatches += out.getSample (ch, i) != firstOutputs[(size_t)t].getSample (ch, i);
        EXPECT_EQ (mismatches, 0) << "track " << t + 1;
    }
}

struct FormatCase
{
    double rate;
    int block;
};

class Formats : public ::testing::TestWithParam<FormatCase>
{
};

TEST_P (Formats, EveryBlockSizeAndRateGivesTheSameDecision)
{
    SessionSettings settings;
    settings.sampleRate = GetParam().rate;
    settings.blockSize = GetParam().block;
    auto tracks = loudAndQuiet (settings.sampleRate, 1.2);
    auto session = makeSession (settings, tracks, 1);
    session->start();
    session->render();

    const auto reference = referenceGainReduction (sumOf (tracks[0].audio, tracks[1].audio), settings.sampleRate, {});
    const int from = samplesOf (settings, leadIn);

    for (int t = 0; t < 2; ++t)
    {
        SCOPED_TRACE ("track " + std::to_string (t + 1));
        EXPECT_FALSE (hasNonFinite (session->getAlignedOutput (t)));
        const auto gr = measuredReduction (*session, t);
        EXPECT_GT (largest (gr, from), 6.0f);
        EXPECT_LE (largestDifference (gr, reference, from), 0.01f);
    }
}

INSTANTIATE_TEST_SUITE_P (E2e, Formats,
                          ::testing::Values (FormatCase{48000.0, 32}, FormatCase{48000.0, 64}, FormatCase{48000.0, 256},
                                             FormatCase{48000.0, 1024}, FormatCase{48000.0, 4096},
                                             FormatCase{44100.0, 512}, FormatCase{96000.0, 512},
                                             FormatCase{96000.0, 4096}, FormatCase{44100.0, 32}),
                          [] (const auto& info) {
                              return std::to_string ((int)info.param.rate) + "Hz_" + std::to_string (info.param.block);
                          });
} // namespace zqk::e2e

// The Duva against what a broken host or a foreign peer can hand it: samples at
// and beyond the float range, and write heads anywhere in the 64-bit range.
#include "DuvaHarness.h"

#include "engine/duva/DuvaDistribution.h"

#include <cmath>
#include <limits>
#include <random>

namespace zqk::test
{
namespace
{
    constexpr double fs48 = 48000.0;
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();

    bool allFinite (std::initializer_list<float> values)
    {
        for (const float v : values)
            if (!std::isfinite (v))
                return false;
        return true;
    }

    // Every value the Duva publishes for its editor and for the bus.
    void expectPublishedValuesFinite (const ZQKDuvaProcessor& duva, const char* name, int64_t position)
    {
        EXPECT_TRUE (allFinite ({duva.inputLevelDb.load(), duva.outputLevelDb.load(), duva.appliedGrLeftDb.load(),
                                 duva.appliedGrRightDb.load(), duva.maxEffectiveRatio.load()}))
            << name << " at " << position;

        float meta[records::kCount] = {};
        ASSERT_TRUE (bridge::readMeta ((uint32_t)duva.getOwnSlot(), nullptr, meta, records::kCount));
        for (int i = 0; i < records::kCount; ++i)
            EXPECT_TRUE (std::isfinite (meta[i])) << name << " record field " << i << " at " << position;
    }
} // namespace

// A host sample at the edge of the float range times a positive trim is infinite. It must count
// as silence like any other non-finite sample, or the level envelopes turn NaN and the track stops
// taking part in the Peer distribution until the next prepareToPlay.
TEST (DuvaHostileInput, OneBlockBeyondTheFloatRangeLeavesEveryLevelFinite)
{
    struct Case
    {
        const char* name;
        float samples[4];
    };
    const Case table[] = {
        {"finite samples that the trim makes infinite", {3.0e38f, -3.0e38f, 3.4e38f, -3.4e38f}},
        {"infinities", {inf, -inf, inf, -inf}},
        {"NaN", {nan, -nan, nan, nan}},
        {"all of them mixed with normal samples", {3.0e38f, -inf, nan, 0.3f}},
    };

    constexpr float level = 0.31622777f; // -10 dB, +6 dB of trim makes -4 dB
    constexpr int block = 256;

    for (const auto& c : table)
    {
        for (const int channels : {1, 2})
        {
            Session session (fs48, block);
            auto& track = session.addDuva ([&c] (int channel, int64_t position)
                                           { return position < block ? c.samples[(position + channel) % 4] : level; },
                                           channels);
            setParameter (*track.duva, "inputtrim", 6.0f);

            // A Sum in Peer mode whose bus sits 10 dB below this track: the track's own level
            // envelope decides its ratio.
            RecordOnlySends others (4);
            auto fields = sumFields (0.0f);
            fields.distribution = duva::peer;
            fields.meanActiveLevelDb = -14.0f;
            FollowedSum followed (session, fields, wavyCurve);

            session.prepare();
            for (int b = 0; b < (int)(1.0 * fs48) / block; ++b)
            {
                session.runBlock (block);
                expectPublishedValuesFinite (*track.duva, c.name, session.playHead.position);
            }

            for (int ch = 0; ch < channels; ++ch)
                for (const float y : track.out[ch])
                    ASSERT_TRUE (std::isfinite (y)) << c.name;

            EXPECT_NEAR (track.duva->inputLevelDb.load(), -4.0f, 0.05f) << c.name << ", " << channels << " ch";
            EXPECT_NEAR (track.duva->maxEffectiveRatio.load(), 6.322f, 0.005f) << c.name << ", " << channels << " ch";
        }
    }
}

// A write head from a foreign or broken Sum can be any 64-bit value. None of them may be taken
// for a readable curve, and none may make the distance to the wanted range overflow.
TEST (DuvaHostileBridge, SumWriteHeadsAtTheEndsOfTheRange)
{
    constexpr auto lowest = std::numeric_limits<int64_t>::min();
    constexpr auto highest = std::numeric_limits<int64_t>::max();
    const int64_t heads[] = {lowest, lowest + 1, lowest + 65536, -1, highest - 65536, highest - 1, highest};

    constexpr int block = 256;
    constexpr float level = 0.01f; // far below the Sum's threshold: the Duva passes it delayed

    for (const auto head : heads)
    {
        Session session (fs48, block);
        auto& track = session.addDuva ([] (int channel, int64_t position)
                                       { return level * (float)((position + channel) % 7 - 3); });

        FakeSum sum;
        ASSERT_GE (sum.slot, 0);
        session.beforeBlock = [&] (int64_t start, int n)
        {
            sum.publishRecord (sumFields (100.0f));
            if (start >= 0)
                sum.publishCurve (start, n, wavyCurve);
            bridge::slotAt ((uint32_t)sum.slot)->writeHead.store (head);
        };

        session.prepare();
        session.runSeconds (0.25);

        EXPECT_FALSE (track.duva->haveSumGr.load()) << head;
        const auto delay = session.delay();
        for (int ch = 0; ch < 2; ++ch)
            for (int64_t p = delay; p < session.playHead.position; ++p)
                ASSERT_EQ (track.out[ch][(size_t)p], track.in[ch][(size_t)(p - delay)]) << head << " at " << p;
    }
}

// A broken host may report a timeline position anywhere up to the end of the 64-bit range, and a
// block far longer than announced. Neither a Duva nor the Sum after it may overflow a position.
TEST (DuvaHostileInput, TimelinePositionsAtTheEndOfTheRange)
{
    constexpr auto highest = std::numeric_limits<int64_t>::max();
    const int64_t positions[] = {highest - 70000, highest - 100, highest};

    for (const auto position : positions)
    {
        for (const int n : {256, 70000})
        {
            ScriptedPlayHead playHead;
            playHead.position = position;
            ZQKDuvaProcessor duva;
            ZQKSumProcessor sum;
            for (juce::AudioProcessor* processor : {(juce::AudioProcessor*)&duva, (juce::AudioProcessor*)&sum})
            {
                processor->setPlayHead (&playHead);
                processor->setRateAndBufferSizeDetails (fs48, 256);
                processor->prepareToPlay (fs48, 256);
            }

            juce::AudioBuffer<float> audio (2, n), sumTrack (2, n);
            juce::MidiBuffer midi;
            for (int round = 0; round < 2; ++round)
            {
                for (int c = 0; c < 2; ++c)
                    for (int k = 0; k < n; ++k)
                        audio.setSample (c, k, 0.1f * (float)std::sin (0.01 * k + c));
                sumTrack.clear();
                duva.processBlock (audio, midi);
                sum.processBlock (sumTrack, midi);

                for (int c = 0; c < 2; ++c)
                    for (int k = 0; k < n; ++k)
                        ASSERT_TRUE (std::isfinite (audio.getSample (c, k))) << position << ", " << n;
                expectPublishedValuesFinite (duva, "extreme position", position);
            }
        }
    }
}

// Whatever another process leaves in the bridge (records, ring samples, write heads of every slot,
// this Duva's own included) and whatever block lengths the host asks for: the output stays finite
// and bounded, and so does every value the Duva publishes.
TEST (DuvaHostileBridge, GarbageInEverySlotKeepsOutputAndPublishedValuesFiniteAndBounded)
{
    constexpr auto lowest = std::numeric_limits<int64_t>::min();
    constexpr auto highest = std::numeric_limits<int64_t>::max();
    constexpr int maxBlock = 512;

    Session session (fs48, maxBlock);
    std::mt19937 rng (2024);
    const auto uniform = [&rng] (float low, float high)
    { return std::uniform_real_distribution<float> (low, high) (rng); };
    auto& stereo = session.addDuva ([&] (int, int64_t) { return uniform (-1.0f, 1.0f); });
    auto& mono = session.addDuva ([&] (int, int64_t) { return uniform (-1.0f, 1.0f); }, 1);
    setParameter (*stereo.duva, "advanced", 1.0f);
    setParameter (*stereo.duva, "sendtosum", 30.0f);

    std::vector<uint32_t> slots;
    while (true)
    {
        const int slot = bridge::claimAnySlot (bridge::kNumGeneralSlots);
        if (slot < 0)
            break;
        slots.push_back ((uint32_t)slot);
    }
    ASSERT_EQ (slots.size(), 13u);
    ASSERT_TRUE (bridge::claimSlot (bridge::kGlobalSlot));
    slots.push_back (bridge::kGlobalSlot);
    slots.push_back ((uint32_t)stereo.duva->getOwnSlot());
    slots.push_back ((uint32_t)mono.duva->getOwnSlot());

    const float specials[] = {nan,  inf,  -inf, 3.0e38f, -3.0e38f, 1.0e9f, -1.0e9f, 0.0f,  -0.0f, 0.5f, 1.0f,
                              1.5f, 2.0f, 2.5f, 3.0f,    4.0f,     5.0f,   5.5f,    15.0f, 16.0f, -1.0f};
    const auto pick = [&]
    { return rng() % 3 == 0 ? uniform (-200.0f, 200.0f) : specials[rng() % std::size (specials)]; };
    const int64_t specialHeads[] = {lowest, lowest + 1, -65536, -1, 0, 1, highest - 65536, highest - 1, highest};

    std::vector<float> left (3000), right (3000);
    session.beforeBlock = [&] (int64_t start, int n)
    {
        const auto wanted = start - session.delay(); // where the Duvas read a Sum's curve
        for (const auto slot : slots)
        {
            float meta[records::kCount];
            for (auto& v : meta)
                v = pick();
            if (rng() % 2 == 0)
                meta[records::index::role] = 2.0f; // mostly Sums, so that their fields are used
            if (rng() % 2 == 0)
                meta[records::index::recordBus] = 0.0f; // on the Duvas' bus
            if (rng() % 3 == 0)
                meta[records::index::protocolCode] = uniform (3.0f, 6.0f);
            bridge::writeMeta (slot, meta, records::kCount);

            const int count = 1 + (int)(rng() % 3000);
            for (int k = 0; k < count; ++k)
            {
                left[(size_t)k] = rng() % 20 == 0 ? pick() : uniform (-10.0f, 130.0f);
                right[(size_t)k] = rng() % 20 == 0 ? pick() : uniform (-10.0f, 130.0f);
            }
            const auto from = std::max<int64_t> (0, wanted + (int64_t)(rng() % 6001) - 3000);
            bridge::writeAudio (slot, rng() % 17, left.data(), right.data(), count, from, fs48);

            auto& head = bridge::slotAt (slot)->writeHead;
            switch (rng() % 4)
            {
            case 0:
                head.store (specialHeads[rng() % std::size (specialHeads)]);
                break;
            case 1:
                head.store (wanted + n + (int64_t)(rng() % 64) - 32);
                break;
            case 2:
                head.store ((int64_t)(((uint64_t)rng() << 32) | rng()));
                break;
            default:
                break; // the head writeAudio left
            }
        }
    };

    session.prepare();
    int blocksWithCurve = 0;
    for (int b = 0; b < 600; ++b)
    {
        const int n = b % 50 == 0 ? 1 + (int)(rng() % 3000) : 1 + (int)(rng() % maxBlock);
        const auto start = session.playHead.position;
        session.runBlock (n);
        if (b % 97 == 0)
            session.playHead.playing = !session.playHead.playing;

        for (auto* track : {&stereo, &mono})
        {
            const auto& duva = *track->duva;
            for (int c = 0; c < track->channels; ++c)
                for (int64_t p = start; p < start + n; ++p)
                    ASSERT_TRUE (std::abs (track->out[c][(size_t)p]) <= 20.0f)
                        << track->channels << " ch, block " << b << " at " << p << ": " << track->out[c][(size_t)p];

            // A bounded output means a bounded input meter too: trimmed samples are at most 1.
            const auto inRange = [] (float v, float low, float high) { return v >= low && v <= high; };
            ASSERT_TRUE (inRange (duva.inputLevelDb.load(), -100.0f, 0.1f)) << b;
            ASSERT_TRUE (inRange (duva.outputLevelDb.load(), -100.0f, 26.1f)) << b;
            ASSERT_TRUE (inRange (duva.appliedGrLeftDb.load(), 0.0f, 120.0f)) << b;
            ASSERT_TRUE (inRange (duva.appliedGrRightDb.load(), 0.0f, 120.0f)) << b;
            // The adaptive curve adds (2o / r + r / o) / 3 for an overshoot o: about 120 at most.
            ASSERT_TRUE (inRange (duva.maxEffectiveRatio.load(), 1.0f, 200.0f)) << b;
            ASSERT_TRUE (duva.sumDistribution.load() >= 0 && duva.sumDistribution.load() <= 3) << b;
            ASSERT_TRUE (duva.duvaNumber.load() >= 1 && duva.duvaNumber.load() <= 16) << b;
            blocksWithCurve += duva.haveSumGr.load() ? 1 : 0;
        }
    }
    // The garbage must reach the curve paths, not only the record decoding.
    EXPECT_GT (blocksWithCurve, 50);

    for (const auto slot : slots)
        if (slot != (uint32_t)stereo.duva->getOwnSlot() && slot != (uint32_t)mono.duva->getOwnSlot())
            bridge::releaseSlot (slot);
}
} // namespace zqk::test

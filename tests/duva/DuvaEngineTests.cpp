// The Duva on its own and against Sums written straight into the bridge:
// layout, state, delay, following a Sum's record and curve, fallback, lag,
// distribution modes.
#include "DuvaHarness.h"

#include "engine/duva/DuvaDistribution.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

namespace zqk::test
{
namespace
{
    // Sample rate of most sessions here, and the rate positiveWave's phase is reckoned at, even in
    // a session run at another rate.
    constexpr double fs48 = 48000.0;

    Signal noise (float amplitude, uint32_t seed)
    {
        // Deterministic per position, so any misalignment shows as a large error.
        return [amplitude, seed] (int channel, int64_t position)
        {
            // A fresh generator per call, seeded from position, channel and seed, so a sample's
            // value depends only on those three and never on the order or number of earlier calls;
            // a test can recompute any input sample exactly. Position times two plus channel keeps
            // the two channels of one position on different seeds before the multiplier spreads
            // them.
            std::minstd_rand rng ((uint32_t)(position * 2 + channel) * 2654435761u + seed);
            // minstd_rand yields values from 1 to max, so the result lies in (-amplitude,
            // amplitude]: for amplitude 0.5, from just above -0.5 up to 0.5.
            return amplitude * (2.0f * (float)rng() / (float)std::minstd_rand::max() - 1.0f);
        };
    }

    // Strictly positive, so output / input is the applied gain at every sample.
    Signal positiveWave (float level, float hz)
    {
        // The 1.2 offset keeps the wave between 0.2 and 2.2 times level, e.g. 0.02 to 0.22 for
        // level 0.1, so it never reaches zero; each channel's phase is shifted by one radian so
        // left and right differ.
        return [level, hz] (int channel, int64_t position)
        {
            const auto phase = 2.0 * juce::MathConstants<double>::pi * hz * (double)position / fs48;
            return level * (1.2f + (float)std::sin (phase + channel));
        };
    }

    // Flat input, so once the delay has passed the output is this value times whatever gain the
    // Duva applied.
    Signal constant (float value)
    {
        return [value] (int, int64_t) { return value; };
    }

    // Largest error found and where; the initial 0 and -1 mean no sample had an error above zero.
    struct Worst
    {
        double error = 0.0;
        int64_t position = -1;
    };

    // Largest |out - expected| of one channel over [from, to).
    Worst worstError (const Track& track, int channel, int64_t from, int64_t to,
                      const std::function<double (int64_t)>& expected)
    {
        Worst worst;
        for (auto p = from; p < to; ++p)
        {
            // The output sample is widened to double before the subtraction, so the comparison
            // runs in double precision.
            const double error = std::abs ((double)track.out[channel][(size_t)p] - expected (p));
            // Written as a negated <= so a NaN error also counts as a new worst; it is stored as
            // 1e9, which fails every threshold these tests use instead of slipping past a <
            // comparison.
            if (!(error <= worst.error))
                worst = {std::isnan (error) ? 1.0e9 : error, p};
        }
        return worst;
    }

    // Reads the record this Duva has published in its own slot; the array starts zeroed, so the
    // expectation reports a failed read and any unread entry returns 0.
    float metaOf (const ZQKDuvaProcessor& duva, int index)
    {
        float meta[records::kCount] = {};
        EXPECT_TRUE (bridge::readMeta ((uint32_t)duva.getOwnSlot(), nullptr, meta, records::kCount));
        return meta[index];
    }

    // A real saved state with the bus moved to 3, under the given tag, with or without an identity.
    juce::MemoryBlock stateWithIdentity (const juce::String& tag, const juce::var& identity)
    {
        // Starts from a fresh processor's real parameter state, so everything but the tag and the
        // identity is what a Duva would save itself.
        ZQKDuvaProcessor source;
        // Bus 3 differs from the default 0, so after a restore the bus shows whether the state was
        // applied at all.
        setParameter (source, "bus", 3.0f);
        auto xml = source.apvts.copyState().createXml();
        xml->setTagName (tag);
        // Any identity already in the tree is removed first, so the result carries exactly the
        // given one or, for a void var, none.
        xml->removeAttribute ("feedIdentity");
        if (!identity.isVoid())
            xml->setAttribute ("feedIdentity", identity.toString());

        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (*xml, block);
        return block;
    }

    // Round-trips through getStateInformation and reads the attribute back; -1 comes back when it
    // is missing, which the expectation above also flags.
    int savedIdentity (ZQKDuvaProcessor& duva)
    {
        juce::MemoryBlock block;
        duva.getStateInformation (block);
        const auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int)block.getSize());
        EXPECT_NE (xml, nullptr);
        EXPECT_TRUE (xml->hasAttribute ("feedIdentity"));
        return xml->getIntAttribute ("feedIdentity", -1);
    }
} // namespace

// ---- parameters, identity, state ------------------------------------------

TEST (DuvaLayout, NineParametersInOrderWithNamesAndDefaults)
{
    struct Expected
    {
        const char* id;
        const char* name;
        float defaultValue;
    };
    // Rows must follow the order of getParameters, since the loop pairs row i with parameter i.
    const Expected table[] = {
        {"inputtrim", "Input Trim", 0.0f},
        {"dethpf", "Detector HPF", 20.0f},
        {"detlpf", "Detector LPF", 20000.0f},
        {"stereolink", "LR Link", 100.0f},
        {"drywet", "Dry/Wet", 100.0f},
        {"sendtosum", "Duva to Sum", 100.0f},
        {"bus", "Bus", 0.0f},
        {"bypass", "Bypass", 0.0f},
        {"advanced", "Advanced Duva Controls", 0.0f},
    };

    ZQKDuvaProcessor duva;
    const auto& parameters = duva.getParameters();
    // Exactly nine, so an added parameter fails here instead of going unnoticed.
    ASSERT_EQ (parameters.size(), 9);

    for (int i = 0; i < 9; ++i)
    {
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (parameters[i]);
        ASSERT_NE (parameter, nullptr);
        EXPECT_EQ (parameter->getParameterID(), table[i].id);
        EXPECT_EQ (parameter->getName (100), table[i].name);
        // getDefaultValue is normalised to 0..1; converting back gives the default in the
        // parameter's own units, e.g. 20 Hz for the detector high-pass.
        EXPECT_FLOAT_EQ (parameter->convertFrom0to1 (parameter->getDefaultValue()), table[i].defaultValue)
            << table[i].id;
    }
}

TEST (DuvaLayout, ValueTexts)
{
    struct Case
    {
        const char* id;
        float value;
        const char* text;
    };
    // The detector filters read Off at their outer ends, 20 Hz for the high-pass and 19900 Hz for
    // the low-pass, while 19899 Hz still reads 19.90 kHz. From 1000 Hz frequencies switch to kHz
    // with two decimals; percentages show no decimals, with 12.5 shown as 12 and 13.5 as 14.
    const Case table[] = {
        {"inputtrim", -18.0f, "-18.0 dB"}, {"inputtrim", 24.0f, "24.0 dB"}, {"dethpf", 20.0f, "Off"},
        {"dethpf", 21.0f, "21 Hz"},        {"dethpf", 999.0f, "999 Hz"},    {"dethpf", 1000.0f, "1.00 kHz"},
        {"detlpf", 800.0f, "800 Hz"},      {"detlpf", 8500.0f, "8.50 kHz"}, {"detlpf", 19899.0f, "19.90 kHz"},
        {"detlpf", 19900.0f, "Off"},       {"stereolink", 100.0f, "100 %"}, {"drywet", 12.5f, "12 %"},
        {"sendtosum", 13.5f, "14 %"},
    };

    ZQKDuvaProcessor duva;
    for (const auto& c : table)
    {
        auto* parameter = duva.apvts.getParameter (c.id);
        ASSERT_NE (parameter, nullptr);
        // Values go in through convertTo0to1 because getText takes a normalised value; 100 is the
        // longest text allowed.
        EXPECT_EQ (parameter->getText (parameter->convertTo0to1 (c.value), 100), c.text) << c.id << " " << c.value;
    }
}

TEST (DuvaLayout, InputMustMatchOutputAndBeMonoOrStereo)
{
    using Set = juce::AudioChannelSet;
    struct Case
    {
        Set in, out;
        bool supported;
    };
    // Input and output must be the same set, and only mono or stereo; a disabled pair is refused
    // too.
    const Case table[] = {
        {Set::stereo(), Set::stereo(), true},
        {Set::mono(), Set::mono(), true},
        {Set::stereo(), Set::mono(), false},
        {Set::mono(), Set::stereo(), false},
        {Set::create5point1(), Set::create5point1(), false},
        {Set::disabled(), Set::disabled(), false},
    };

    ZQKDuvaProcessor duva;
    for (const auto& c : table)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (duva.checkBusesLayoutSupported (layout), c.supported)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

TEST (DuvaState, IdentityIsDrawnAndSaved)
{
    ZQKDuvaProcessor a, b;
    // A fresh instance has drawn its identity by construction, within 1 to 65535, and saves it as
    // drawn.
    EXPECT_GE (a.getFeedIdentity(), 1);
    EXPECT_LE (a.getFeedIdentity(), 65535);
    EXPECT_EQ (savedIdentity (a), a.getFeedIdentity());
    EXPECT_EQ (savedIdentity (b), b.getFeedIdentity());
}

TEST (DuvaState, RestoredIdentity)
{
    struct Case
    {
        const char* name;
        const char* tag;
        juce::var saved; // void: the state carries none
        int expected;    // -1: the drawn identity stays
        bool applied;
    };
    // Saved values are clamped into 1..65535 rather than wrapped: 0 and -7 give 1, 70000 gives
    // 65535, and 4294967296, which would be 0 if cut to 32 bits, also gives 65535. A missing
    // identity keeps the drawn one while the rest of the state still applies; a state under
    // another tag is refused whole, bus and identity alike.
    const Case table[] = {
        {"kept", "ZQKDuva", 4321, 4321, true},
        {"zero gives one", "ZQKDuva", 0, 1, true},
        {"too large", "ZQKDuva", 70000, 65535, true},
        {"missing", "ZQKDuva", juce::var(), -1, true},
        {"beyond 32 bits", "ZQKDuva", (juce::int64)4294967296LL, 65535, true},
        {"negative", "ZQKDuva", -7, 1, true},
        {"other tag", "ZQKSum", 4321, -1, false},
    };

    for (const auto& c : table)
    {
        ZQKDuvaProcessor duva;
        const int drawn = duva.getFeedIdentity();
        const auto state = stateWithIdentity (c.tag, c.saved);
        duva.setStateInformation (state.getData(), (int)state.getSize());

        // Rows with -1 expect the identity this instance drew, read before the restore.
        const int expected = c.expected < 0 ? drawn : c.expected;
        EXPECT_EQ (duva.getFeedIdentity(), expected) << c.name;
        // The state tree holds an identity afterwards in every row, the refused and the missing
        // ones included.
        EXPECT_EQ (duva.apvts.state.hasProperty ("feedIdentity"), true) << c.name;
        // Bus 3 from stateWithIdentity marks whether the restore took effect.
        EXPECT_EQ (duva.apvts.getRawParameterValue ("bus")->load() == 3.0f, c.applied) << c.name;
        // The saved identity is checked for the kept value and for the rows that keep the drawn
        // one.
        if (c.expected == 4321 || c.expected < 0)
        {
            EXPECT_EQ (savedIdentity (duva), expected) << c.name;
        }
    }
}

TEST (DuvaState, SavedIdentitySurvivesSaveAndRestore)
{
    ZQKDuvaProcessor original;
    setParameter (original, "inputtrim", -4.5f);
    juce::MemoryBlock saved;
    original.getStateInformation (saved);

    ZQKDuvaProcessor restored;
    restored.setStateInformation (saved.getData(), (int)saved.getSize());
    EXPECT_EQ (restored.getFeedIdentity(), original.getFeedIdentity());
    EXPECT_FLOAT_EQ (restored.apvts.getRawParameterValue ("inputtrim")->load(), -4.5f);

    // And once more, from the restored one.
    juce::MemoryBlock again;
    // A restored identity is saved again unchanged, so it survives a second round of save and
    // restore along with the parameters.
    restored.getStateInformation (again);
    ZQKDuvaProcessor third;
    third.setStateInformation (again.getData(), (int)again.getSize());
    EXPECT_EQ (third.getFeedIdentity(), original.getFeedIdentity());
}

// ---- distribution -----------------------------------------------------------

TEST (DuvaDistribution, RatiosOfTheModes)
{
    struct Case
    {
        const char* name;
        int distribution;
        float ratio;
        int engaged, sends;
        float ownDb, meanDb;
        float expected;
    };
    // At ratio 4 over five Sends, density gives 2, 5 and 8 for one, three and five engaged, and 2
    // for a single Send even with three engaged; at 1.5:1 one engaged is held at 1. Peer raises
    // the ratio when the own level is above the mean: 10 dB over gives 4 + (20/3 + 0.3)/3, about
    // 6.322, 3 dB over gives 5, and 2 dB over leaves 4. Standard and adaptive return the ratio
    // unchanged.
    const Case table[] = {
        {"density 3 of 5", duva::density, 4.0f, 3, 5, 0, 0, 5.0f},
        {"density 1 of 5", duva::density, 4.0f, 1, 5, 0, 0, 2.0f},
        {"density floor", duva::density, 1.5f, 1, 5, 0, 0, 1.0f},
        {"density all", duva::density, 4.0f, 5, 5, 0, 0, 8.0f},
        {"density one send", duva::density, 4.0f, 3, 1, 0, 0, 2.0f},
        {"peer 10 dB over", duva::peer, 4.0f, 0, 0, -10.0f, -20.0f, 4.0f + (20.0f / 3.0f + 0.3f) / 3.0f},
        {"peer 3 dB over", duva::peer, 4.0f, 0, 0, -17.0f, -20.0f, 5.0f},
        {"peer 2 dB over", duva::peer, 4.0f, 0, 0, -10.0f, -12.0f, 4.0f},
        {"standard", duva::standard, 4.0f, 3, 5, -10.0f, -20.0f, 4.0f},
        {"adaptive", duva::adaptive, 4.0f, 3, 5, -10.0f, -20.0f, 4.0f},
    };

    for (const auto& c : table)
        EXPECT_NEAR (duva::distributionRatio (c.distribution, c.ratio, c.engaged, c.sends, c.ownDb, c.meanDb),
                     c.expected, 1.0e-5f)
            << c.name;

    // Called directly, peerRatio gives the same 6.322 as the table's 10 dB row.
    EXPECT_NEAR (duva::peerRatio (4.0f, -10.0f, -20.0f), 6.322f, 0.001f);
    // unitRatio maps NaN to 1 and 500 to 100.
    EXPECT_EQ (duva::unitRatio (NAN), 1.0f);
    EXPECT_EQ (duva::unitRatio (500.0f), 100.0f);
}

// ---- alone on the bus ---------------------------------------------------------

TEST (DuvaLifecycle, LatencyIsFourMaximumBlocks)
{
    ZQKDuvaProcessor duva;
    // Before any prepare the reported latency is 2048 samples.
    EXPECT_EQ (duva.getLatencySamples(), 2048);

    // A smaller size follows a larger one, so the latency tracks the last prepare rather than only
    // ever growing.
    for (const int block : {512, 64, 1000})
    {
        duva.setRateAndBufferSizeDetails (fs48, block);
        duva.prepareToPlay (fs48, block);
        // Four announced blocks: 512 gives 2048, 64 gives 256, 1000 gives 4000; delaySamples holds
        // the same value the host is told.
        EXPECT_EQ (duva.getLatencySamples(), 4 * block);
        EXPECT_EQ (duva.delaySamples.load(), 4 * block);
    }
}

namespace
{
    // Runs the message loop, as a host does between blocks, until `done` or 5 s have passed.
    bool pumpMessagesUntil (const std::function<bool()>& done)
    {
        // Each pass runs the dispatch loop for up to 20 ms, so the processors' message-thread
        // timers get to fire; five seconds of the millisecond counter is the limit.
        const auto giveUpAt = juce::Time::getMillisecondCounter() + 5000;
        while (!done() && juce::Time::getMillisecondCounter() < giveUpAt)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        // Checked once more after the loop, so a condition met during the last pass still counts.
        return done();
    }
} // namespace

// A Duva that finds every general slot taken does what a Duva that finds no Sum does: its
// track keeps the latency it reports. It publishes nothing, and it claims the first slot
// another instance frees, lending that slot the audio a Sum reads two blocks back.
TEST (DuvaLifecycle, WithoutSlotTheTrackStaysAlignedAndJoinsWhenASlotIsFreed)
{
    // The test itself claims every free general slot, leaving none for the Duva created next.
    std::vector<int> taken;
    for (int slot; (slot = bridge::claimAnySlot (bridge::kNumGeneralSlots)) >= 0;)
        taken.push_back (slot);
    // The test expects 15 general slots to be free when it starts.
    ASSERT_EQ (taken.size(), 15u);

    Session session (fs48, 128);
    auto& track = session.addDuva (noise (0.5f, 7));
    setParameter (*track.duva, "inputtrim", -6.0f);
    // With no slot the Duva reports -1 and allSlotsInUse, yet it is added and prepared like any
    // other.
    EXPECT_EQ (track.duva->getOwnSlot(), -1);
    EXPECT_EQ (track.duva->getSlotStatus(), bridge::SlotStatus::allSlotsInUse);
    session.prepare();
    session.runBlocks (10, 128);

    const auto trim = dbToGain (-6.0f);
    const auto delayedTrimmedInput = [&] (int64_t from, int64_t to)
    {
        int mismatches = 0;
        for (int c = 0; c < 2; ++c)
            for (int64_t p = from; p < to; ++p)
            {
                // Zero during the first delay samples, then the input from delay samples earlier
                // times the -6 dB trim; more than 1e-7 off counts as a mismatch, on either
                // channel.
                const float expected = p < session.delay() ? 0.0f : track.in[c][(size_t)(p - session.delay())] * trim;
                mismatches += std::abs (track.out[c][(size_t)p] - expected) > 1.0e-7f;
            }
        return mismatches;
    };
    // Ten blocks of 128: all 1280 samples so far.
    EXPECT_EQ (delayedTrimmedInput (0, 1280), 0);

    // Nothing published: the taken slots still hold the zeroed records of their claims.
    for (const int slot : taken)
    {
        float meta[records::kCount];
        int64_t head = -1;
        // Each slot the test holds was claimed but never written: its head stays 0 and no record
        // value rises above zero, so a Duva without a slot writes into none of them.
        ASSERT_TRUE (bridge::readMeta ((uint32_t)slot, nullptr, meta, records::kCount));
        ASSERT_TRUE (bridge::readHead ((uint32_t)slot, &head));
        EXPECT_EQ (head, 0) << slot;
        EXPECT_EQ (*std::max_element (std::begin (meta), std::end (meta)), 0.0f) << slot;
    }

    // Another instance goes away: within about a second the Duva holds its slot.
    bridge::releaseSlot (7);
    // The Duva claims the slot from its message-thread timer, so messages must be pumped; up to
    // five seconds are allowed.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return track.duva->getOwnSlot() == 7; }));
    EXPECT_EQ (track.duva->getSlotStatus(), bridge::SlotStatus::held);

    const int64_t joinedAt = session.playHead.position;
    session.runBlocks (10, 128);
    // Joining does not shift the track: from 0 to ten blocks past the join the output is still the
    // delayed, trimmed input.
    EXPECT_EQ (delayedTrimmedInput (0, joinedAt + 1280), 0);

    // From its first block the slot holds this Duva's trimmed input for the four blocks before
    // it too, so a Sum reading two blocks back already finds it there.
    std::vector<float> left (512 + 1280), right (512 + 1280);
    // 512 samples are the four 128-sample blocks before the join, then 1280 after; the ring holds
    // the trimmed input at its own timeline positions, with no delay.
    ASSERT_TRUE (bridge::readRange (7, left.data(), right.data(), (int)left.size(), joinedAt - 512));
    int ringMismatches = 0;
    for (size_t k = 0; k < left.size(); ++k)
    {
        // Ring index k is timeline position joinedAt - 512 + k.
        const auto p = (size_t)(joinedAt - 512) + k;
        ringMismatches += std::abs (left[k] - track.in[0][p] * trim) > 1.0e-7f;
        ringMismatches += std::abs (right[k] - track.in[1][p] * trim) > 1.0e-7f;
    }
    EXPECT_EQ (ringMismatches, 0);

    // Tracks go first so the Duva gives slot 7 back itself; the test then frees the slots it still
    // holds, skipping 7.
    session.tracks.clear();
    for (const int slot : taken)
        if (slot != 7)
            bridge::releaseSlot ((uint32_t)slot);
}

TEST (DuvaAlone, OutputIsInputDelayedByFourBlocks)
{
    struct Case
    {
        const char* name;
        int channels;
        bool bypass;
        float trimDb;
        bool hasPosition;
        std::vector<int> blockSizes; // cycled
    };
    // Bypass passes the input untrimmed but keeps the delay; the odd-block row cycles sizes up to
    // the announced 256, a single sample among them; the last row has the play head report no
    // position.
    const Case table[] = {
        {"stereo trimmed", 2, false, -6.0f, true, {256}},
        {"stereo bypassed, untrimmed", 2, true, -6.0f, true, {256}},
        {"mono trimmed", 1, false, 3.0f, true, {256}},
        {"short and odd blocks", 2, false, -1.5f, true, {100, 256, 37, 1, 200}},
        {"no host position", 2, false, -6.0f, false, {256}},
    };

    for (const auto& c : table)
    {
        Session session (fs48, 256);
        auto& track = session.addDuva (noise (0.5f, 11), c.channels);
        setParameter (*track.duva, "inputtrim", c.trimDb);
        setParameter (*track.duva, "bypass", c.bypass ? 1.0f : 0.0f);
        session.playHead.hasPosition = c.hasPosition;
        session.prepare();

        // Runs until at least 20000 samples; the last block may overrun, and only the first 20000
        // are checked.
        for (size_t i = 0; session.playHead.position < 20000; ++i)
            session.runBlock (c.blockSizes[i % c.blockSizes.size()]);

        const auto delay = session.delay();
        // Bypass ignores the trim, so its expected gain is 1.
        const auto gain = c.bypass ? 1.0f : dbToGain (c.trimDb);
        for (int ch = 0; ch < c.channels; ++ch)
        {
            const auto worst = worstError (
                track, ch, 0, 20000,
                [&] (int64_t p) { return p < delay ? 0.0 : (double)track.in[ch][(size_t)(p - delay)] * gain; });
            EXPECT_LT (worst.error, 1.0e-6) << c.name << " channel " << ch << " at " << worst.position;
        }
    }
}

TEST (DuvaAlone, OversizedHostBlockIsDelayedAsAWhole)
{
    // Prepared for 512, so the delay is 2048; the 100000-sample block below is far beyond what was
    // announced.
    Session session (fs48, 512);
    auto& track = session.addDuva (noise (0.5f, 3));
    setParameter (*track.duva, "inputtrim", -6.0f);
    session.prepare();

    session.runBlocks (3, 512);
    session.runBlock (100000);
    session.runBlocks (3, 512);

    const auto end = session.playHead.position;
    const auto gain = dbToGain (-6.0f);
    for (int ch = 0; ch < 2; ++ch)
    {
        // The delay stays 2048 during the oversized block and after it, not four times the block
        // length just seen.
        const auto worst =
            worstError (track, ch, 0, end,
                        [&] (int64_t p) { return p < 2048 ? 0.0 : (double)track.in[ch][(size_t)(p - 2048)] * gain; });
        EXPECT_LT (worst.error, 1.0e-6) << "channel " << ch << " at " << worst.position;
    }

    // Every piece was published at its own timeline position.
    std::vector<float> left (100), right (100);
    // Positions 99000 to 99099 lie inside the oversized block, which covers 1536 to 101535;
    // left[50] is position 99050, trimmed but not delayed.
    ASSERT_TRUE (bridge::readRange ((uint32_t)track.duva->getOwnSlot(), left.data(), right.data(), 100, 99000));
    EXPECT_NEAR (left[50], track.in[0][99050] * gain, 1.0e-7);
}

TEST (DuvaAlone, PublishesTrimmedAudioAndRecord)
{
    Session session (fs48, 128);
    auto& stereo = session.addDuva (noise (0.3f, 5));
    auto& mono = session.addDuva (noise (0.3f, 6), 1);
    setParameter (*stereo.duva, "inputtrim", 6.0f);
    setParameter (*stereo.duva, "sendtosum", 20.0f); // below the 50 % floor without the advanced controls
    setParameter (*mono.duva, "advanced", 1.0f);
    setParameter (*mono.duva, "sendtosum", 20.0f);
    setParameter (*mono.duva, "bus", 7.0f);
    session.prepare();
    // Four blocks of 128: reading 128 samples from position 256 covers the third block, where
    // index 3 is position 259.
    session.runBlocks (4, 128);

    std::vector<float> left (128), right (128);
    ASSERT_TRUE (bridge::readRange ((uint32_t)stereo.duva->getOwnSlot(), left.data(), right.data(), 128, 256));
    EXPECT_NEAR (left[3], stereo.in[0][259] * dbToGain (6.0f), 1.0e-6);
    EXPECT_NEAR (right[3], stereo.in[1][259] * dbToGain (6.0f), 1.0e-6);

    ASSERT_TRUE (bridge::readRange ((uint32_t)mono.duva->getOwnSlot(), left.data(), right.data(), 128, 256));
    // The mono Duva writes its single channel into both rings.
    EXPECT_EQ (left, right);

    // A Duva's record carries role 1.
    EXPECT_EQ (metaOf (*stereo.duva, records::index::role), 1.0f);
    // The record stores one minus the share: the stereo Duva's 20 % is held at the 50 % floor,
    // giving 0.5, while the mono one with advanced controls keeps 20 %, giving 0.8.
    EXPECT_FLOAT_EQ (metaOf (*stereo.duva, records::index::duvaToSumComplement), 0.5f);
    EXPECT_FLOAT_EQ (metaOf (*mono.duva, records::index::duvaToSumComplement), 0.8f);
    EXPECT_EQ (metaOf (*mono.duva, records::index::recordBus), 7.0f);
    // The protocol code carries the Duva's feed identity, recovered by decodeIdentity.
    EXPECT_EQ (records::decodeIdentity (metaOf (*mono.duva, records::index::protocolCode)),
               mono.duva->getFeedIdentity());
}

// ---- following a Sum written into the bridge ----------------------------------

TEST (DuvaFollowing, AppliesTheSumsDecision)
{
    struct Case
    {
        const char* name;
        float makeupDb, mixPercent;
        bool nullTest, advanced;
        float sendToSum, expectedShare;
        bool bypass = false;
    };
    // expectedShare is the part of the Sum's curve applied: the send amount as set when advanced
    // controls are on, but no less than half without them. The last row is bypassed with makeup
    // and null test set.
    const Case table[] = {
        {"plain", 0.0f, 100.0f, false, false, 100.0f, 1.0f},
        {"makeup", 3.0f, 100.0f, false, false, 100.0f, 1.0f},
        {"mix 0", 0.0f, 0.0f, false, false, 100.0f, 1.0f},
        {"mix half", 2.0f, 50.0f, false, false, 100.0f, 1.0f},
        {"null test", 0.0f, 100.0f, true, false, 100.0f, 1.0f},
        {"null test at mix 0", 0.0f, 0.0f, true, false, 100.0f, 1.0f},
        {"advanced share 60 %", 0.0f, 100.0f, false, true, 60.0f, 0.6f},
        {"share floor 50 %", 0.0f, 100.0f, false, false, 20.0f, 0.5f},
        {"bypassed with makeup and null test", 3.0f, 100.0f, true, false, 100.0f, 1.0f, true},
    };

    for (const auto& c : table)
    {
        Session session (fs48, 256);
        auto& track = session.addDuva (positiveWave (0.1f, 3.0f));
        setParameter (*track.duva, "inputtrim", -2.0f);
        setParameter (*track.duva, "advanced", c.advanced ? 1.0f : 0.0f);
        setParameter (*track.duva, "sendtosum", c.sendToSum);
        setParameter (*track.duva, "bypass", c.bypass ? 1.0f : 0.0f);

        auto fields = sumFields (100.0f);
        fields.makeupDb = c.makeupDb;
        // Mix and null test reach the Duva packed into one record field.
        fields.mixAndNull = records::encodeMixAndNull (false, c.mixPercent, c.nullTest);
        FollowedSum followed (session, fields, wavyCurve);

        session.prepare();
        session.runSeconds (0.5);

        EXPECT_TRUE (track.duva->haveSumGr.load()) << c.name;
        // A null test set by the Sum is reported active unless the Duva is bypassed.
        EXPECT_EQ (track.duva->nullActive.load(), c.nullTest && !c.bypass) << c.name;
        const auto delay = session.delay();
        const auto mix = c.mixPercent / 100.0;
        for (int ch = 0; ch < 2; ++ch)
        {
            // From 2000 samples past the delay, once the first connection's ramps are over.
            const auto worst =
                worstError (track, ch, delay + 2000, session.playHead.position,
                            [&] (int64_t p)
                            {
                                if (c.bypass)
                                    return (double)track.in[ch][(size_t)(p - delay)]; // untrimmed, still delayed
                                // t is the delayed trimmed input. The wet part applies makeup
                                // minus the shared curve: mix 50 % with makeup 2 dB gives half of
                                // t plus half of t times 10^((2 - curve)/20). The null test then
                                // subtracts t, leaving only what the processing changed, and at
                                // mix 0 nothing at all.
                                const double t = track.in[ch][(size_t)(p - delay)] * dbToGain (-2.0f);
                                const double gain =
                                    std::pow (10.0, (c.makeupDb - wavyCurve (ch, p - delay) * c.expectedShare) / 20.0);
                                return t * (1.0 - mix) + t * gain * mix - (c.nullTest ? t : 0.0);
                            });
            EXPECT_LT (worst.error, 2.0e-6) << c.name << " channel " << ch << " at " << worst.position;
        }
    }
}

TEST (DuvaFollowing, OlderSumCarriesCohesionAndOneCurveInItsRings)
{
    Session session (fs48, 256);
    auto& track = session.addDuva (positiveWave (0.1f, 3.0f));

    auto fields = sumFields (0.0f);
    // The left ring holds 1.0 throughout, the right the wavy curve of channel 1.
    FollowedSum followed (session, fields,
                          [] (int channel, int64_t p) { return channel == 0 ? 1.0f : wavyCurve (1, p); });
    // The record itself says cohesion 0 and carries no packed settings.
    followed.fields.packedSettings = 0;
    session.beforeBlock = [&] (int64_t start, int n)
    {
        float meta[records::kCount] = {};
        records::encodeSumRecord (followed.fields, meta);
        meta[records::index::protocolCode] = 4.0f; // generation 4: no payload
        followed.sum.publishRaw (meta);
        followed.sum.publishCurve (start, n, followed.curve);
    };

    session.prepare();
    session.runSeconds (0.5);

    const auto delay = session.delay();
    for (int ch = 0; ch < 2; ++ch)
    {
        // Both channels follow the right ring's curve at full strength, though the record says
        // cohesion 0: with this older Sum the left ring's 1.0 is taken as cohesion and only one
        // curve is applied.
        const auto worst = worstError (
            track, ch, delay + 2000, session.playHead.position,
            [&] (int64_t p)
            { return track.in[ch][(size_t)(p - delay)] * std::pow (10.0, -wavyCurve (1, p - delay) / 20.0); });
        EXPECT_LT (worst.error, 2.0e-6) << "channel " << ch << " at " << worst.position;
    }
}

TEST (DuvaFollowing, StaleCurveWithinEightBlocksIsUsed)
{
    struct Case
    {
        int blocksBehind;
        bool used;
    };
    // Curves up to eight blocks behind are followed; nine blocks behind, none is taken.
    const Case table[] = {{0, true}, {3, true}, {8, true}, {9, false}};

    for (const auto& c : table)
    {
        constexpr int block = 256;
        Session session (fs48, block);
        auto& track = session.addDuva (positiveWave (0.1f, 3.0f));
        FollowedSum followed (session, sumFields (100.0f), wavyCurve, session.delay() + c.blocksBehind * block);
        session.prepare();
        session.runSeconds (0.5);

        EXPECT_EQ (track.duva->haveSumGr.load(), c.used) << c.blocksBehind;
        if (!c.used)
            continue;

        // The newest samples of the curve stand in for the ones not yet written.
        const auto delay = session.delay();
        // The applied curve lags the delayed input by stale samples: three blocks behind reads the
        // curve 768 samples earlier.
        const auto stale = (int64_t)c.blocksBehind * block;
        const auto worst = worstError (
            track, 0, delay + 4000, session.playHead.position,
            [&] (int64_t p)
            { return track.in[0][(size_t)(p - delay)] * std::pow (10.0, -wavyCurve (0, p - delay - stale) / 20.0); });
        EXPECT_LT (worst.error, 2.0e-6) << c.blocksBehind << " at " << worst.position;
    }
}

TEST (DuvaFollowing, SumOfAnotherBusIsOnlyNoted)
{
    Session session (fs48, 256);
    auto& track = session.addDuva (noise (0.3f, 9));
    // The Sum sits on bus 3 while the Duva keeps bus 0; its distribution 2 and mix-and-null value
    // 2.5 must not reach the Duva.
    auto fields = sumFields (100.0f, 3);
    fields.distribution = 2;
    fields.mixAndNull = 2.5f;
    FollowedSum followed (session, fields, wavyCurve);
    session.prepare();
    session.runSeconds (0.2);

    // Only the bus mask records the Sum, as bit 3.
    EXPECT_EQ (track.duva->sumBusMask.load(), 1u << 3);
    EXPECT_EQ (track.duva->sumDistribution.load(), 0);
    EXPECT_FALSE (track.duva->nullActive.load());
    EXPECT_FALSE (track.duva->haveSumGr.load());

    const auto delay = session.delay();
    // Output is the plain delayed input, trim being at its 0 dB default.
    const auto worst =
        worstError (track, 0, 0, session.playHead.position,
                    [&] (int64_t p) { return p < delay ? 0.0 : (double)track.in[0][(size_t)(p - delay)]; });
    EXPECT_LT (worst.error, 1.0e-6) << worst.position;
}

TEST (DuvaFollowing, WhichSumIsFollowed)
{
    // Two Sums written into the bridge, above the Duva's slot; the lower one may be absent.
    // The followed one shows through its distribution; curves are flat so any one may be read.
    struct Case
    {
        const char* name;
        float upperCode, lowerCode; // protocolCode of each; 0: that Sum is not there
        int upperBus, lowerBus;
        bool followed;
        int expectedDistribution;
        bool expectedCurve;
    };
    // Code of a Sum that carries a settings payload, used in the rows meant to be followed.
    const float payload = records::encodeProtocolCode (records::packSettings (100.0f, 100.0f, 20.0f, 20000.0f), 20);
    // The upper Sum publishes distribution 2 and the lower 3, so sumDistribution shows which one
    // was followed, and 0 when neither was. A code of 2.9 or NaN leaves that Sum unfollowed though
    // its curve is still applied; an infinite code is followed. With the upper Sum on bus 5, the
    // lower one on the Duva's bus is followed instead.
    const Case table[] = {
        {"higher slot wins", payload, payload, 0, 0, true, 2, true},
        {"generation 2 above is passed over", 2.9f, payload, 0, 0, true, 3, true},
        {"generation 2 alone lends only its curve", 2.9f, 0.0f, 0, 0, false, 0, true},
        {"NaN code lends only its curve", NAN, 0.0f, 0, 0, false, 0, true},
        {"infinite code is generation 3", INFINITY, 0.0f, 0, 0, true, 2, true},
        {"generation 4 is followed", 4.0f, 0.0f, 0, 0, true, 2, true},
        {"other bus above is only noted", payload, payload, 5, 0, true, 3, true},
    };

    for (const auto& c : table)
    {
        Session session (fs48, 256);
        auto& track = session.addDuva (positiveWave (0.1f, 3.0f));
        FakeSum lower, upper;
        // Both fake Sums hold slots above the Duva's, upper above lower.
        ASSERT_LT (track.duva->getOwnSlot(), lower.slot);
        ASSERT_LT (lower.slot, upper.slot);

        const auto publish = [] (FakeSum& sum, float code, int bus, int distribution, int64_t start, int n)
        {
            auto fields = sumFields (100.0f, bus);
            fields.distribution = distribution;
            float meta[records::kCount] = {};
            records::encodeSumRecord (fields, meta);
            meta[records::index::protocolCode] = code;
            sum.publishRaw (meta);
            // A flat 0 dB curve on the Sum's bus.
            sum.publishCurve (
                start, n, [] (int, int64_t) { return 0.0f; }, bus);
        };
        session.beforeBlock = [&] (int64_t start, int n)
        {
            publish (upper, c.upperCode, c.upperBus, 2, start, n);
            if (c.lowerCode != 0.0f)
                publish (lower, c.lowerCode, c.lowerBus, 3, start, n);
        };
        // An absent lower Sum gives its slot back before playing starts.
        if (c.lowerCode == 0.0f)
            lower.release();

        session.prepare();
        session.runSeconds (0.2);

        EXPECT_EQ (track.duva->sumDistribution.load(), c.followed ? c.expectedDistribution : 0) << c.name;
        EXPECT_EQ (track.duva->haveSumGr.load(), c.expectedCurve) << c.name;
        // Every published Sum sets the bit of its bus in the mask, followed or not.
        EXPECT_EQ (track.duva->sumBusMask.load(), (1u << c.upperBus) | (c.lowerCode != 0.0f ? 1u << c.lowerBus : 0u))
            << c.name;
    }
}

TEST (DuvaFollowing, SumThatStopsAdvancingIsDeadAfter32Blocks)
{
    // No shared or local reduction; only the Sum's makeup tells connected from not.
    constexpr int block = 256;
    Session session (fs48, block);
    auto& track = session.addDuva (constant (0.1f));
    auto fields = sumFields (100.0f);
    // At a 0 dB threshold the -20 dB input draws no reduction, so only the 6 dB makeup tells
    // connected from dropped.
    fields.thresholdDb = 0.0f;
    fields.makeupDb = 6.0f;

    FakeSum sum;
    bool advancing = true;
    int64_t stoppedAt = -1;
    // The record keeps being published; only the curve's head stops, and stoppedAt is the first
    // block to find no progress.
    session.beforeBlock = [&] (int64_t start, int n)
    {
        sum.publishRecord (fields);
        if (advancing)
            sum.publishCurve (start, n, [] (int, int64_t) { return 0.0f; });
        else if (stoppedAt < 0)
            stoppedAt = start;
    };

    session.prepare();
    session.runSeconds (0.5);
    advancing = false;
    session.runBlocks (40, block);

    // The block at stoppedAt is the first to find the Sum's head where it was; through the
    // 32nd such block the Sum counts as alive, from the 33rd on it is dropped.
    const float connected = 0.1f * dbToGain (6.0f);
    // 32 blocks after stoppedAt: 8192 samples.
    const auto firstDead = stoppedAt + 32 * block;
    // The ten blocks before firstDead still carry the makeup, 0.1 raised by 6 dB, about 0.1995.
    for (auto p = firstDead - 10 * block; p < firstDead; ++p)
        ASSERT_NEAR (track.out[0][(size_t)p], connected, 1.0e-6) << "alive at " << p - stoppedAt;
    // Ten samples into the first dead block the output has already begun to fall.
    EXPECT_LT (track.out[0][(size_t)(firstDead + 10)], connected - 1.0e-4f);
    // After 480 samples, 10 ms at 48 kHz, the fade is over and the input passes at 0.1.
    for (auto p = firstDead + 480; p < session.playHead.position; ++p)
        ASSERT_NEAR (track.out[0][(size_t)p], 0.1f, 1.0e-6) << "dead at " << p - stoppedAt;
    EXPECT_FALSE (track.duva->haveSumGr.load());
}

TEST (DuvaFollowing, SessionLagDelaysTheAppliedReduction)
{
    struct Case
    {
        double sampleRate;
        float lagPercent;
        int64_t lagSamples;
    };
    // Full lag is 200 ms: 9600 samples at 48 kHz, 8820 at 44.1 kHz, and half of 9600 at 50 %.
    const Case table[] = {{48000.0, 100.0f, 9600}, {44100.0, 100.0f, 8820}, {48000.0, 50.0f, 4800}};

    for (const auto& c : table)
    {
        // The test writes the global record itself, so the global slot must be free.
        ASSERT_TRUE (bridge::claimSlot (bridge::kGlobalSlot));
        float global[records::kCount] = {};
        records::encodeGlobalRecord (c.lagPercent, global);
        bridge::writeMeta (bridge::kGlobalSlot, global, records::kCount);

        {
            // Scoped, so the session's processors are gone before the global slot is released for
            // the next row.
            Session session (c.sampleRate, 256);
            auto& track = session.addDuva (positiveWave (0.1f, 3.0f));
            FollowedSum followed (session, sumFields (100.0f), wavyCurve);
            session.prepare();
            session.runSeconds (0.6);

            const auto delay = session.delay();
            const auto worst = worstError (track, 0, delay + c.lagSamples + 2000, session.playHead.position,
                                           [&] (int64_t p) {
                                               return track.in[0][(size_t)(p - delay)] *
                                                      std::pow (10.0, -wavyCurve (0, p - delay - c.lagSamples) / 20.0);
                                           });
            EXPECT_LT (worst.error, 2.0e-6) << c.sampleRate << " " << c.lagPercent << " at " << worst.position;
        }

        bridge::releaseSlot (bridge::kGlobalSlot);
    }
}

TEST (DuvaDistributionModes, ChangeTheLocalRatio)
{
    struct Case
    {
        const char* name;
        int distribution;
        float ratio;
        int engaged;
        float meanDb;
        float expected;
    };
    // The Duva itself and four record-only Sends: five on the bus. Its own level is -10 dB.
    const Case table[] = {
        {"density 3 of 5", duva::density, 4.0f, 3, 0.0f, 5.0f},
        {"density 1 of 5", duva::density, 4.0f, 1, 0.0f, 2.0f},
        {"density 1 of 5 at 1.5:1", duva::density, 1.5f, 1, 0.0f, 1.0f},
        {"peer 10 dB above the mean", duva::peer, 4.0f, 0, -20.0f, 6.322f},
        {"peer 2 dB above the mean", duva::peer, 4.0f, 0, -12.0f, 4.0f},
        {"standard", duva::standard, 4.0f, 3, -20.0f, 4.0f},
    };

    for (const auto& c : table)
    {
        Session session (fs48, 256);
        // 0.31622777 is the -10 dB own level the table's peer rows are measured against.
        auto& track = session.addDuva (constant (0.31622777f));
        // Four more Sends that publish only records make five on the bus for the density rows.
        RecordOnlySends others (4);

        // Cohesion 0, so what the distribution changes is the Duva's local ratio.
        auto fields = sumFields (0.0f);
        fields.distribution = c.distribution;
        fields.ratioValue = c.ratio;
        fields.engagedCount = c.engaged;
        fields.meanActiveLevelDb = c.meanDb;
        FollowedSum followed (session, fields, wavyCurve);

        session.prepare();
        session.runSeconds (1.0);

        // maxEffectiveRatio shows the ratio the distribution chose; peer 10 dB above the mean
        // gives 6.322, as peerRatio computes.
        EXPECT_NEAR (track.duva->maxEffectiveRatio.load(), c.expected, 0.005f) << c.name;
        EXPECT_EQ (track.duva->sumDistribution.load(), c.distribution) << c.name;
    }
}

TEST (DuvaDistributionModes, CohesionZeroAppliesTheLocalReductionOnly)
{
    Session session (fs48, 256);
    auto& track = session.addDuva (positiveWave (0.25f, 2.0f));
    auto fields = sumFields (0.0f);
    fields.thresholdDb = -24.0f;
    fields.attackMs = 3.0f;
    fields.releaseMs = 80.0f;
    FollowedSum followed (session, fields, wavyCurve);
    session.prepare();
    session.runSeconds (0.5);

    // The same settings on a unit of our own, fed with the delayed audio from its first sample.
    DetectorUnit reference;
    reference.reset (fs48);
    DetectorParams params;
    params.thresholdDb = -24.0f;
    params.attackMs = 3.0f;
    params.releaseMs = 80.0f;
    // Only threshold, attack and release are set, matching the Sum's fields; everything else keeps
    // DetectorParams' defaults.
    reference.setParams (params);

    const auto delay = session.delay();
    double worst = 0.0, largestReduction = 0.0;
    for (int64_t p = delay; p < session.playHead.position; ++p)
    {
        const float l = track.in[0][(size_t)(p - delay)], r = track.in[1][(size_t)(p - delay)];
        // The reference runs on every sample from the delay on, including those skipped below, so
        // its state matches the Duva's once checking starts.
        const float gr = reference.process (l, r);
        largestReduction = std::max (largestReduction, (double)gr);
        if (p < delay + 1000)
            continue; // ramps of the first connection
        // Both channels get the one reduction the detector derives from left and right together.
        worst = std::max (worst, std::abs (track.out[0][(size_t)p] - l * std::pow (10.0, -gr / 20.0)));
        worst = std::max (worst, std::abs (track.out[1][(size_t)p] - r * std::pow (10.0, -gr / 20.0)));
    }
    // More than 3 dB of reduction, so the match is not just two untouched signals agreeing.
    EXPECT_GT (largestReduction, 3.0);
    EXPECT_LT (worst, 2.0e-6);
}

TEST (DuvaIdentity, TwoSendsFromOneSavedStateCountOnce)
{
    Session session (fs48, 256);
    auto& original = session.addDuva (constant (0.1f));
    auto& copy = session.addDuva (constant (0.1f));
    auto& other = session.addDuva (constant (0.1f));

    juce::MemoryBlock state;
    original.duva->getStateInformation (state);
    copy.duva->setStateInformation (state.getData(), (int)state.getSize());
    // The copy takes the original's identity while the third keeps its own; slots follow creation
    // order.
    ASSERT_EQ (copy.duva->getFeedIdentity(), original.duva->getFeedIdentity());
    ASSERT_NE (other.duva->getFeedIdentity(), original.duva->getFeedIdentity());
    ASSERT_LT (original.duva->getOwnSlot(), copy.duva->getOwnSlot());
    ASSERT_LT (copy.duva->getOwnSlot(), other.duva->getOwnSlot());

    // Density with two engaged: twice the ratio when the bus has two Sends, not three.
    auto fields = sumFields (0.0f);
    fields.distribution = duva::density;
    fields.engagedCount = 2;
    FollowedSum followed (session, fields, wavyCurve);

    session.prepare();
    session.runSeconds (0.2);

    // The original and its copy share number 1; the third becomes 2.
    EXPECT_EQ (original.duva->duvaNumber.load(), 1);
    EXPECT_EQ (copy.duva->duvaNumber.load(), 1);
    EXPECT_EQ (other.duva->duvaNumber.load(), 2);
    // All three, the copy included, get 8, twice the ratio, as the two identities make two Sends
    // with both engaged.
    for (auto* track : {&original, &copy, &other})
        EXPECT_FLOAT_EQ (track->duva->maxEffectiveRatio.load(), 8.0f);
}
} // namespace zqk::test

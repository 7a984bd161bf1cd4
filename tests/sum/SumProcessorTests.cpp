// Lifecycle and block behaviour of the Sum processor, with Sends and other
// Sums simulated straight in the bridge.
#include "SumTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

using namespace zqk;
using namespace zqk::sumtest;

namespace
{
// Shared by every test and helper here: 48 kHz and blocks of 512, so one block is about 10.7 ms.
constexpr double rate = 48000.0;
constexpr int block = 512;

int busOf (ZQKSumProcessor& sum)
{
    // The bus parameter, read in its own units and truncated to an int.
    return (int)readParam (sum, "bus");
}

SimulatedSend::Signal steadySine (float amplitude)
{
    // Same signal on every channel: the channel argument is ignored, and p is the timeline
    // position in samples.
    return [amplitude] (int, int64_t p) { return sineSignal (440.0, amplitude, p, rate); };
}

// One silent host block with the lag at 50 % and the transport at `position`: what a
// Sum holding the global slot writes there then is its lag.
void playOneBlockAtHalfLag (ZQKSumProcessor& sum, int64_t position)
{
    // The play head is a local, so it is attached only for this block and set back to null before
    // it goes out of scope. The lag is set before prepareToPlay and the block, and 50 % appears as
    // 0.5 in the global record.
    ScriptedPlayHead playHead;
    playHead.position = position;
    sum.setPlayHead (&playHead);
    setParam (sum, "lag", 50.0f);
    sum.prepareToPlay (rate, block);
    juce::AudioBuffer<float> buffer (2, block);
    buffer.clear();
    juce::MidiBuffer midi;
    sum.processBlock (buffer, midi);
    sum.setPlayHead (nullptr);
}
} // namespace

//==============================================================================
// Construction: slots and automatic bus choice
//==============================================================================
TEST (SumLifecycle, FirstSumClaimsAGeneralSlotAndTheGlobalSlotAndKeepsItsBus)
{
    ZQKSumProcessor sum;
    // A lone Sum takes general slot 0, also holds slot 15 and keeps bus 0. Its latency already
    // reads 2048, four blocks of 512, before any prepareToPlay.
    EXPECT_EQ (sum.getOwnSlot(), 0);
    EXPECT_TRUE (sum.isHoldingGlobalSlot());
    EXPECT_EQ (busOf (sum), 0);
    EXPECT_EQ (sum.getLatencySamples(), 2048);
    EXPECT_EQ (sum.getName(), "ZQK Sum");
}

// name becomes the test's suffix. otherSumBuses lists the bus of each other Sum's record, and
// duplicates are allowed.
struct BusChoiceCase
{
    const char* name;
    std::vector<int> otherSumBuses;
    int expectedBus;
};

class SumBusChoice : public ::testing::TestWithParam<BusChoiceCase>
{
};

TEST_P (SumBusChoice, NewSumLandsOnTheLowestBusNoOtherSumUses)
{
    std::vector<ClaimedSlot> others;
    // Each other Sum gets its own claimed slot and record, and the vector keeps every claim for
    // the whole test body.
    for (int bus : GetParam().otherSumBuses)
    {
        others.push_back (ClaimedSlot::any());
        ASSERT_TRUE (others.back().valid());
        writeOtherSumRecord (others.back(), bus);
    }
    // A Duva record never counts as a Sum.
    auto duva = ClaimedSlot::any();
    // Zeroed first, so every field encodeDuvaRecord leaves unset is 0. The Duva sits on bus 1, yet
    // in the OtherOnZero case bus 1 is still chosen.
    float duvaMeta[records::kCount] = {};
    records::encodeDuvaRecord ({.bus = 1}, duvaMeta);
    duva.writeRecord (duvaMeta);

    ZQKSumProcessor sum;
    EXPECT_EQ (busOf (sum), GetParam().expectedBus);
}

// The new Sum takes the lowest bus no other Sum uses: {0} gives 1, {3} gives 0, {0, 1, 3} gives 2,
// and two Sums sharing 0 with one on 2 give 1.
INSTANTIATE_TEST_SUITE_P (Cases, SumBusChoice,
                          ::testing::Values (BusChoiceCase{"NoOtherSum", {}, 0}, BusChoiceCase{"OtherOnZero", {0}, 1},
                                             BusChoiceCase{"OtherOnThree", {3}, 0},
                                             BusChoiceCase{"OthersOnZeroOneThree", {0, 1, 3}, 2},
                                             BusChoiceCase{"TwoOthersShareBusZero", {0, 0, 2}, 1}),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (SumLifecycle, WithFifteenGeneralSlotsTakenTheSumHasNoSlotLeavesTheGlobalSlotButStillChoosesAFreeBus)
{
    std::vector<ClaimedSlot> others;
    // Fifteen other Sums on buses 0 to 14 fill every general slot.
    for (int bus = 0; bus < 15; ++bus)
    {
        others.push_back (ClaimedSlot::any());
        writeOtherSumRecord (others.back(), bus);
    }
    ZQKSumProcessor sum;
    EXPECT_EQ (sum.getOwnSlot(), -1);
    // It could never write the lag, so holding slot 15 would keep it from a Sum that can.
    EXPECT_FALSE (sum.isHoldingGlobalSlot());
    // No slot, but the bus choice still runs, and 15 is the only bus left.
    EXPECT_EQ (busOf (sum), 15);

    // Without a slot the callback does nothing at all.
    ScriptedPlayHead playHead;
    playHead.position = 100000;
    sum.setPlayHead (&playHead);
    sum.prepareToPlay (rate, block);
    juce::AudioBuffer<float> buffer (2, block);
    for (int k = 0; k < block; ++k)
        buffer.setSample (0, k, 0.5f);
    juce::MidiBuffer midi;
    // 100 blocks of 0.5 on the left channel are 51,200 samples, well past the half second the
    // watchdog needs, yet it stays off.
    for (int b = 0; b < 100; ++b)
        sum.processBlock (buffer, midi);
    EXPECT_FALSE (sum.receivingAudio.load());
    EXPECT_FLOAT_EQ (sum.busLevelDb.load(), -100.0f);
    EXPECT_EQ (sum.firstFreeBus.load(), -1);
    int64_t head = 0;
    // Slot 15 was never claimed, so its head cannot be read.
    EXPECT_FALSE (bridge::readHead (15, &head));

    // The next Sum with a general slot takes slot 15 and publishes the session's lag.
    others.back().release();
    ZQKSumProcessor working;
    ASSERT_GE (working.getOwnSlot(), 0);
    EXPECT_TRUE (working.isHoldingGlobalSlot());
    working.setPlayHead (&playHead);
    setParam (working, "lag", 50.0f);
    working.prepareToPlay (rate, block);
    working.processBlock (buffer, midi);
    EXPECT_FLOAT_EQ (readRecord (15)[records::index::lagAmount], 0.5f);
    working.setPlayHead (nullptr);
    // Both processors drop the play head before the local one is destroyed.
    sum.setPlayHead (nullptr);
}

// A Sum without a slot keeps trying from its message thread, about once a second, and once it
// has one it runs: it publishes its record and, with slot 15 free, the session's lag.
TEST (SumLifecycle, WithoutASlotTheSumKeepsTryingAndRunsOnceASlotIsFreed)
{
    // Set up first, so the processor's retries have a message loop to run on.
    const juce::ScopedJuceInitialiser_GUI messageLoop;
    std::vector<ClaimedSlot> others;
    // Fifteen bare claims with no records fill every general slot.
    for (int i = 0; i < 15; ++i)
        others.push_back (ClaimedSlot::any());

    ZQKSumProcessor sum;
    EXPECT_EQ (sum.getOwnSlot(), -1);
    // The reported status tells a full bridge apart from a held slot.
    EXPECT_EQ (sum.getSlotStatus(), bridge::SlotStatus::allSlotsInUse);

    // The index is read before release, since it is the slot the Sum should end up in.
    const int freed = others[6].index();
    others[6].release();
    const auto giveUpAt = juce::Time::getMillisecondCounter() + 5000;
    // Dispatches messages 20 ms at a time until the Sum has a slot or 5 s have passed.
    while (sum.getOwnSlot() < 0 && juce::Time::getMillisecondCounter() < giveUpAt)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    ASSERT_EQ (sum.getOwnSlot(), freed);
    EXPECT_EQ (sum.getSlotStatus(), bridge::SlotStatus::held);
    EXPECT_TRUE (sum.isHoldingGlobalSlot());

    playOneBlockAtHalfLag (sum, 100000);
    // Its record in the freed slot now carries the Sum role.
    EXPECT_EQ (records::decodeRole (readRecord (freed)[records::index::role]), records::Role::sum);
    EXPECT_FLOAT_EQ (readRecord (15)[records::index::lagAmount], 0.5f);
}

TEST (SumLifecycle, SixteenSumsPresentLeaveTheBusUnchanged)
{
    std::vector<ClaimedSlot> others;
    for (int bus = 0; bus < 15; ++bus)
    {
        others.push_back (ClaimedSlot::any());
        writeOtherSumRecord (others.back(), bus + 1);
    }
    // Sixteen other Sums cover every bus from 0 to 15, the last one in slot 15, leaving no slot
    // and no free bus.
    others.push_back (ClaimedSlot::exactly (15));
    writeOtherSumRecord (others.back(), 0);

    ZQKSumProcessor sum;
    EXPECT_EQ (sum.getOwnSlot(), -1);
    EXPECT_FALSE (sum.isHoldingGlobalSlot());
    // With no free bus the Sum keeps its default of 0, even though another Sum uses it.
    EXPECT_EQ (busOf (sum), 0);
}

TEST (SumLifecycle, ASumThatMissedTheGlobalSlotNeverWritesTheLag)
{
    // first is built first and takes slot 15, and second is built while first still holds it.
    auto first = std::make_unique<ZQKSumProcessor>();
    ZQKSumProcessor second;
    EXPECT_TRUE (first->isHoldingGlobalSlot());
    EXPECT_FALSE (second.isHoldingGlobalSlot());

    first.reset();
    // Slot 15 is free again; someone else's fresh claim shows whether the second Sum writes into it.
    auto watcher = ClaimedSlot::exactly (15);
    // A fresh claim starts with a zero record, so any nonzero lag afterwards could only come from
    // second.
    ASSERT_TRUE (watcher.valid());

    playOneBlockAtHalfLag (second, 0);
    // 0 rather than 0.5: second plays with half lag but never took slot 15 after first left.
    EXPECT_FLOAT_EQ (readRecord (15)[records::index::lagAmount], 0.0f);
}

TEST (SumLifecycle, DestructorReleasesBothSlots)
{
    int own = -1;
    {
        ZQKSumProcessor sum;
        own = sum.getOwnSlot();
        ASSERT_GE (own, 0);
    }
    int64_t head = 0;
    // readHead fails on an unclaimed slot, which is how the release of both the own slot and slot
    // 15 shows.
    EXPECT_FALSE (bridge::readHead ((uint32_t)own, &head));
    EXPECT_FALSE (bridge::readHead (15, &head));
}

//==============================================================================
// prepareToPlay
//==============================================================================
TEST (SumPrepare, LatencyIsFourBlocksAndTheReadOffsetTwo)
{
    // The sample rate does not enter: 64 gives 256 and 128, and 4096 gives 16384 and 8192.
    for (int maxBlock : {64, 256, 512, 1024, 4096})
    {
        ZQKSumProcessor sum;
        sum.prepareToPlay (44100.0, maxBlock);
        EXPECT_EQ (sum.getLatencySamples(), 4 * maxBlock);
        EXPECT_EQ (sum.getReadOffsetSamples(), 2 * maxBlock);
    }
}

TEST (SumPrepare, CurveIsPublishedExactlyTwoBlocksBehindTheHost)
{
    SumRig rig (rate, block);
    rig.addSend (0, steadySine (0.5f));
    rig.prepare();
    const auto slot = (uint32_t)rig.sum->getOwnSlot();

    int64_t head = -1;
    rig.runBlock(); // T = 0: nothing to read yet
    rig.runBlock(); // T = B
    ASSERT_TRUE (bridge::readHead (slot, &head));
    // At T = B the read start B - 2B lies before the timeline, so the head is still 0 and the
    // transport does not count as running.
    EXPECT_EQ (head, 0);
    EXPECT_FALSE (rig.sum->transportRunning.load());

    rig.runBlock(); // T = 2B reads [0, B)
    ASSERT_TRUE (bridge::readHead (slot, &head));
    EXPECT_EQ (head, block);
    EXPECT_TRUE (rig.sum->transportRunning.load());

    // A later start on the timeline reads at T - 2B from the first block on.
    rig.playHead.position = 1000000;
    rig.runBlock();
    ASSERT_TRUE (bridge::readHead (slot, &head));
    // The first block at 1,000,000 reads from 998,976 and leaves the head one block later, at
    // 999,488.
    EXPECT_EQ (head, 1000000 - 2 * block + block);
}

TEST (SumPrepare, ZeroSampleRateIsTakenAs48k)
{
    // The rig is built with a rate of 0. The constant input of 0.1 is -20 dB, well above the
    // watchdog's -50 dB.
    SumRig rig (0.0, block);
    rig.prepare();
    rig.hostInput = [] (int64_t) { return 0.1f; };
    // 0.5 s at 48 kHz is 24,000 samples: 46 blocks of 512 do not pass it, 47 do.
    rig.runBlocks (46);
    EXPECT_FALSE (rig.sum->receivingAudio.load());
    rig.runBlock();
    EXPECT_TRUE (rig.sum->receivingAudio.load());
}

TEST (SumPrepare, KeepsEnvelopesCountersAndWatchdogButJumpsTheLink)
{
    SumRig rig (rate, block);
    // Left loud, right silent: unlinked, the right curve is exactly 0; any share of the link shows.
    const SimulatedSend::Signal leftOnly = [] (int ch, int64_t p)
    { return ch == 0 ? sineSignal (300.0, 0.8f, p, rate) : 0.0f; };
    auto& send = rig.addSend (0, leftOnly);
    // Two sends share identity 4321, the second in slot 14, so one of them is held back as a
    // duplicate and duvaCount reads 1.
    send.identity = 4321;
    auto copy = std::make_unique<SimulatedSend> (ClaimedSlot::exactly (14), 0, leftOnly);
    copy->identity = 4321;
    rig.sends.push_back (std::move (copy));
    setParam (*rig.sum, "threshold", -30.0f);
    rig.hostInput = [] (int64_t) { return 0.1f; };
    rig.prepare();

    // 0.5 s of own input and of the duplicate, less 10 blocks.
    const int before = (int)(0.5 * rate) / block - 10;
    // before is 24,000 / 512 = 46, less 10, so 36 blocks: 18,432 samples, short of the watchdog's
    // half second.
    rig.runBlocks (before);
    ASSERT_FALSE (rig.sum->receivingAudio.load());
    ASSERT_EQ (rig.sum->duvaCount.load(), 1);
    const float levelBefore = rig.sum->duvaLevelDb[(size_t)rig.sends[1]->slot.index()].load();

    // stereolink is changed before the second prepare, and that is what lets the jump show in the
    // curve.
    setParam (*rig.sum, "stereolink", 0.0f);
    rig.prepare();
    rig.runBlock();
    // Levels carry over instead of rising again from the floor.
    EXPECT_NEAR (rig.sum->duvaLevelDb[(size_t)rig.sends[1]->slot.index()].load(), levelBefore, 0.1f);
    // 36 + 1 + 11 = 48 blocks, or 24,576 samples, pass 24,000 only if the watchdog's count
    // survived the prepare.
    rig.runBlocks (11);
    EXPECT_TRUE (rig.sum->receivingAudio.load());
    // The duplicate's 1.5 s started before the second prepare and goes on counting.
    rig.runBlocks ((int)(1.5 * rate) / block - before - 12 + 1);
    EXPECT_EQ (rig.sum->duvaCount.load(), 2);

    // The link jumped to 0 at prepare: no ramp from 1 in the right channel of the curve.
    const int published = (int)rig.position() - before * block;
    std::vector<float> left ((size_t)published), right ((size_t)published);
    ASSERT_TRUE (bridge::readRange ((uint32_t)rig.sum->getOwnSlot(), left.data(), right.data(), published,
                                    (int64_t)before * block - 2 * block));
    EXPECT_GT (*std::max_element (left.begin(), left.end()), 3.0f);
    EXPECT_TRUE (std::all_of (right.begin(), right.end(), [] (float x) { return x == 0.0f; }));
}

//==============================================================================
// Slot scan: levels, counts, records
//==============================================================================
TEST (SumScan, CountsSendsPerBusAndReadsOnlyItsOwnBus)
{
    // The Sum is on its default bus 0. Two sends are on bus 0, two on bus 2 and one on bus 7, and
    // b sends only half its signal.
    SumRig rig (rate, block);
    auto& a = rig.addSend (0, steadySine (0.5f));
    auto& b = rig.addSend (0, steadySine (0.25f));
    b.sendToSumPercent = 50.0f;
    rig.addSend (2, steadySine (0.9f));
    rig.addSend (2, steadySine (0.9f));
    rig.addSend (7, steadySine (0.9f));
    rig.prepare();
    rig.runBlocks (40);

    auto& sum = *rig.sum;
    // duvaCount and duvaSlotMask cover only the Sum's own bus, while sendsPerBus counts every bus.
    EXPECT_EQ (sum.duvaCount.load(), 2);
    EXPECT_EQ (sum.duvaSlotMask.load(), (1u << a.slot.index()) | (1u << b.slot.index()));
    EXPECT_EQ (sum.sendsPerBus[0].load(), 2);
    EXPECT_EQ (sum.sendsPerBus[2].load(), 2);
    EXPECT_EQ (sum.sendsPerBus[7].load(), 1);
    EXPECT_TRUE (sum.transportRunning.load());

    // Levels are the unweighted peaks: the 50 % share does not lower b's level.
    EXPECT_NEAR (sum.duvaLevelDb[(size_t)a.slot.index()].load(), 20.0f * std::log10 (0.5f), 0.1f);
    EXPECT_NEAR (sum.duvaLevelDb[(size_t)b.slot.index()].load(), 20.0f * std::log10 (0.25f), 0.1f);
    // The bus level matches the louder send, -6.02 dB, rather than a combination of both.
    EXPECT_NEAR (sum.busLevelDb.load(), 20.0f * std::log10 (0.5f), 0.1f);
    // Sends of other buses are never measured.
    EXPECT_FLOAT_EQ (sum.duvaLevelDb[(size_t)rig.sends[2]->slot.index()].load(), -100.0f);
}

TEST (SumScan, RecordCarriesSettingsEngagedCountAndMeanActiveLevel)
{
    SumRig rig (rate, block);
    // Every setting that reaches the record is moved away from its default, so a field copied from
    // the wrong parameter would show.
    setParam (*rig.sum, "threshold", -20.0f);
    setParam (*rig.sum, "ratio", 8.0f);
    setParam (*rig.sum, "knee", 3.0f);
    setParam (*rig.sum, "attack", 2.5f);
    setParam (*rig.sum, "release", 300.0f);
    setParam (*rig.sum, "autorelease", 1.0f);
    setParam (*rig.sum, "makeup", 4.5f);
    setParam (*rig.sum, "collapse", 40.0f);
    setParam (*rig.sum, "detector", 1.0f);
    setParam (*rig.sum, "dist", 3.0f);
    setParam (*rig.sum, "mix", 50.0f);
    setParam (*rig.sum, "null", 1.0f);
    setParam (*rig.sum, "unison", 100.0f);
    setParam (*rig.sum, "stereolink", 0.0f);
    setParam (*rig.sum, "bus", 4.0f);

    auto& engagedByFlag = rig.addSend (4, steadySine (0.5f)); // -6 dB
    engagedByFlag.engaged = true;
    engagedByFlag.grLeftDb = 3.0f;
    engagedByFlag.grRightDb = 7.0f;
    auto& notEngaged = rig.addSend (4, steadySine (0.5f)); // loud, but its flag says no
    notEngaged.grLeftDb = 5.0f;
    notEngaged.grRightDb = -2.0f;
    auto& olderLoud = rig.addSend (4, steadySine (0.25f)); // -12 dB: judged by level against -20 dB
    olderLoud.protocolCodeOverride = 2.0f;
    auto& olderQuiet = rig.addSend (4, steadySine (0.05f)); // -26 dB: below the threshold
    olderQuiet.protocolCodeOverride = std::numeric_limits<float>::quiet_NaN();
    // Flagged engaged but carrying no signal, it stays out of the mean level.
    auto& silent = rig.addSend (4, [] (int, int64_t) { return 0.0f; }); // not active
    silent.engaged = true;
    rig.prepare();
    rig.runBlocks (60);

    const auto r = readRecord (rig.sum->getOwnSlot());
    EXPECT_FLOAT_EQ (r[records::index::role], 2.0f);
    EXPECT_FLOAT_EQ (r[records::index::recordBus], 4.0f);
    EXPECT_FLOAT_EQ (r[records::index::engagedCount], 3.0f);
    // mixAndNull is 2.5 here, with mix at 50 % and null on; the bypass test below sees 0.7 with
    // mix at 70 % and null off.
    EXPECT_NEAR (r[records::index::mixAndNull], 2.5f, 1.0e-6f);
    EXPECT_NEAR (r[records::index::thresholdDb], -20.0f, 1.0e-4f);
    EXPECT_NEAR (r[records::index::ratioValue], 8.0f, 1.0e-4f);
    EXPECT_NEAR (r[records::index::kneeDb], 3.0f, 1.0e-4f);
    EXPECT_NEAR (r[records::index::attackMs], 2.5f, 1.0e-4f);
    EXPECT_NEAR (r[records::index::releaseMs], 300.0f, 1.0e-3f);
    EXPECT_FLOAT_EQ (r[records::index::autoRelease], 1.0f);
    EXPECT_NEAR (r[records::index::makeupDb], 4.5f, 1.0e-4f);
    EXPECT_NEAR (r[records::index::collapseAmount], 0.4f, 1.0e-6f);
    // Mean over the four sends with signal, leaving out the silent one: (2 × -6.02 - 12.04 -
    // 26.02) / 4 ≈ -12.53 dB.
    const float meanActive =
        (2.0f * 20.0f * std::log10 (0.5f) + 20.0f * std::log10 (0.25f) + 20.0f * std::log10 (0.05f)) / 4.0f;
    EXPECT_NEAR (r[records::index::meanActiveLevelDb], meanActive, 0.1f);
    EXPECT_FLOAT_EQ (r[records::index::detectorMode], 1.0f);
    EXPECT_FLOAT_EQ (r[records::index::distribution], 3.0f);
    const auto decoded = records::decodeSumRecord (r.data());
    EXPECT_TRUE (decoded.hasPackedSettings);
    // In order: cohesion 100, link 0, and the detector filters at their defaults of 20 and 20000.
    EXPECT_EQ (decoded.packedSettings, records::packSettings (100.0f, 0.0f, 20.0f, 20000.0f));
    EXPECT_FLOAT_EQ (decoded.cohesion, 1.0f);

    // The maxima run over every send on the bus, engaged or not. Left 5 comes from notEngaged over
    // 3, and right 7 from engagedByFlag over -2.
    EXPECT_FLOAT_EQ (rig.sum->maxDuvaGrLeftDb.load(), 5.0f);
    EXPECT_FLOAT_EQ (rig.sum->maxDuvaGrRightDb.load(), 7.0f);
    // notEngaged's own value is 5, the larger of its 5 and -2.
    EXPECT_FLOAT_EQ (rig.sum->duvaGrDb[(size_t)notEngaged.slot.index()].load(), 5.0f);
    EXPECT_TRUE (rig.sum->overThreshold.load());

    // The global slot carries the lag.
    setParam (*rig.sum, "lag", 30.0f);
    rig.runBlock();
    EXPECT_NEAR (readRecord (15)[records::index::lagAmount], 0.3f, 1.0e-6f);
}

TEST (SumScan, BypassPublishesAZeroCurveAndMixZeroWhileIndicatorsFollowTheLinkedUnit)
{
    SumRig rig (rate, block);
    setParam (*rig.sum, "threshold", -30.0f);
    setParam (*rig.sum, "bypass", 1.0f);
    setParam (*rig.sum, "mix", 70.0f);
    // A bursting send on bus 0, so the detector both attacks and releases within the 80 blocks.
    rig.addSend (0, [] (int, int64_t p) { return burstSignal (200.0, 0.8f, 4800, p, rate); });
    rig.prepare();

    bool sawAttack = false, sawRelease = false;
    for (int b = 0; b < 80; ++b)
    {
        rig.runBlock();
        sawAttack = sawAttack || rig.sum->attacking.load();
        sawRelease = sawRelease || rig.sum->releasing.load();
    }
    EXPECT_TRUE (sawAttack);
    EXPECT_TRUE (sawRelease);

    // 80 blocks were played and the curve trails by two, so 78 blocks have been published from
    // position 0.
    const int published = 78 * block;
    std::vector<float> left ((size_t)published), right ((size_t)published);
    ASSERT_TRUE (bridge::readRange ((uint32_t)rig.sum->getOwnSlot(), left.data(), right.data(), published, 0));
    EXPECT_TRUE (std::all_of (left.begin(), left.end(), [] (float x) { return x == 0.0f; }));
    EXPECT_TRUE (std::all_of (right.begin(), right.end(), [] (float x) { return x == 0.0f; }));
    EXPECT_FLOAT_EQ (readRecord (rig.sum->getOwnSlot())[records::index::mixAndNull], 0.0f);

    // Off again: the units kept running, so the curve resumes without a restart.
    setParam (*rig.sum, "bypass", 0.0f);
    rig.runBlock();
    std::vector<float> lastLeft (block), lastRight (block);
    // The last published block spans [position - 3B, position - 2B), which is the range read by
    // the block just played.
    ASSERT_TRUE (bridge::readRange ((uint32_t)rig.sum->getOwnSlot(), lastLeft.data(), lastRight.data(), block,
                                    rig.position() - 3 * block));
    EXPECT_GT (*std::max_element (lastLeft.begin(), lastLeft.end()), 1.0f);
    // Mix is back in the record once bypass is off: 70 % appears as 0.7.
    EXPECT_NEAR (readRecord (rig.sum->getOwnSlot())[records::index::mixAndNull], 0.7f, 1.0e-6f);
}

//==============================================================================
// Transport
//==============================================================================
TEST (SumTransport, StoppedWritesRecordsButNoCurveAndLevelsDecayWithFourHundredMilliseconds)
{
    SumRig rig (rate, block);
    setParam (*rig.sum, "lag", 20.0f);
    // Three engaged sends give an engagedCount of 3 while playing.
    for (int i = 0; i < 3; ++i)
        rig.addSend (0, steadySine (0.5f)).engaged = true;
    rig.prepare();
    rig.runBlocks (50);
    const auto slot = rig.sum->getOwnSlot();
    const int probe = rig.sends[0]->slot.index();
    EXPECT_FLOAT_EQ (readRecord (slot)[records::index::engagedCount], 3.0f);
    const float levelBefore = rig.sum->duvaLevelDb[(size_t)probe].load();

    int64_t headBefore = 0;
    ASSERT_TRUE (bridge::readHead ((uint32_t)slot, &headBefore));

    rig.playHead.playing = false;
    // Clear the records so the next writes are visible.
    float zeros[records::kCount] = {};
    bridge::writeMeta ((uint32_t)slot, zeros, records::kCount);
    bridge::writeMeta (15, zeros, records::kCount);

    // lround (37.5) is 38, so the decay runs 19,456 samples, a little over 19,200. The expectation
    // below uses that exact count.
    const int decayBlocks = (int)std::lround (0.4 * rate / block); // one time constant
    rig.runBlocks (decayBlocks);

    int64_t headAfter = 0;
    ASSERT_TRUE (bridge::readHead ((uint32_t)slot, &headAfter));
    // Stopped, the head does not move, yet the sends are still counted.
    EXPECT_EQ (headAfter, headBefore);
    EXPECT_EQ (rig.sum->duvaCount.load(), 3);
    EXPECT_FALSE (rig.sum->transportRunning.load());

    const auto r = readRecord (slot);
    // The record is rewritten while stopped: the role returns, the engaged count and mean level
    // are 0, and slot 15 shows the lag of 0.2 again.
    EXPECT_FLOAT_EQ (r[records::index::role], 2.0f);
    EXPECT_FLOAT_EQ (r[records::index::engagedCount], 0.0f);
    EXPECT_FLOAT_EQ (r[records::index::meanActiveLevelDb], 0.0f);
    EXPECT_NEAR (readRecord (15)[records::index::lagAmount], 0.2f, 1.0e-6f);

    // One time constant takes a linear envelope to 1/e: 8.69 dB down.
    const float expectedDb =
        levelBefore + 20.0f * std::log10 (std::exp (-(float)(decayBlocks * block) / (0.4f * 48000.0f)));
    EXPECT_NEAR (rig.sum->duvaLevelDb[(size_t)probe].load(), expectedDb, 0.05f);

    // Long enough stopped, every level sinks to the floor.
    rig.runBlocks (2000);
    // 2000 blocks, over 21 s, bring the level to the -100 dB floor.
    EXPECT_FLOAT_EQ (rig.sum->duvaLevelDb[(size_t)probe].load(), -100.0f);
    EXPECT_FLOAT_EQ (rig.sum->busLevelDb.load(), -100.0f);
}

TEST (SumTransport, DecayTakesFourHundredMillisecondsWhateverTheHostBlockLength)
{
    // Prepared for one size, the host then sends shorter, odd and longer blocks.
    for (int hostBlock : {64, 320, 1200})
    {
        SumRig rig (rate, block);
        auto& send = rig.addSend (0, steadySine (0.5f));
        // Gives the send a gain reduction that decays alongside its level.
        send.grLeftDb = 6.0f;
        rig.prepare();
        rig.runBlocks (40);
        const auto slot = (size_t)send.slot.index();
        const float levelBefore = rig.sum->duvaLevelDb[slot].load();
        ASSERT_FLOAT_EQ (rig.sum->duvaGrDb[slot].load(), 6.0f);

        rig.playHead.playing = false;
        // 19,200 samples divide evenly into blocks of 64, 320 and 1200: 300, 60 and 16 blocks.
        const int total = (int)(0.4 * rate); // one time constant
        ASSERT_EQ (total % hostBlock, 0);
        for (int done = 0; done < total; done += hostBlock)
            rig.runBlock (hostBlock);

        // After one time constant the level drops by about 8.69 dB, the gain reduction falls from
        // 6 to about 2.21 dB, and the bus level follows the level, whatever the block split.
        EXPECT_NEAR (rig.sum->duvaLevelDb[slot].load(), levelBefore + 20.0f * std::log10 (std::exp (-1.0f)), 0.01f)
            << hostBlock;
        EXPECT_NEAR (rig.sum->duvaGrDb[slot].load(), 6.0f * std::exp (-1.0f), 1.0e-3f) << hostBlock;
        EXPECT_NEAR (rig.sum->busLevelDb.load(), levelBefore + 20.0f * std::log10 (std::exp (-1.0f)), 0.01f)
            << hostBlock;
    }
}

TEST (SumTransport, NoPlayHeadOrNoTimeMeansNoReadPosition)
{
    SumRig rig (rate, block);
    rig.addSend (0, steadySine (0.5f));
    rig.prepare();
    rig.runBlocks (10);
    ASSERT_TRUE (rig.sum->transportRunning.load());

    // Three losses each end the transport in turn: no time info, a position flagged as missing
    // (the 20-block position set with it is ignored), and no play head at all.
    rig.playHead.hasTime = false;
    rig.runBlock();
    EXPECT_FALSE (rig.sum->transportRunning.load());

    rig.playHead.position = 20 * block;
    rig.playHead.hasPosition = false;
    rig.runBlock();
    EXPECT_FALSE (rig.sum->transportRunning.load());

    rig.sum->setPlayHead (nullptr);
    rig.runBlock();
    EXPECT_FALSE (rig.sum->transportRunning.load());
    // The slot scan still runs without a transport, so the send stays counted.
    EXPECT_EQ (rig.sum->duvaCount.load(), 1);
}

TEST (SumTransport, ASendThatFallsBehindIsLeftOutAndDecays)
{
    SumRig rig (rate, block);
    auto& steady = rig.addSend (0, steadySine (0.5f));
    auto& stalled = rig.addSend (0, steadySine (0.5f));
    rig.prepare();
    rig.runBlocks (20);
    stalled.writesAudio = false; // record still fresh, audio no longer advancing
    rig.runBlocks (3);
    // Still counted, but the stalled send's level, no longer fed, falls below the steady one's.
    EXPECT_EQ (rig.sum->duvaCount.load(), 2);
    EXPECT_LT (rig.sum->duvaLevelDb[(size_t)stalled.slot.index()].load(),
               rig.sum->duvaLevelDb[(size_t)steady.slot.index()].load());
}

//==============================================================================
// Duplicate identities
//==============================================================================
TEST (SumDuplicates, AnIdentityInTwoSlotsCountsOnceForItsFirstSecondAndAHalf)
{
    SumRig rig (rate, block);
    // The transport is stopped: duplicate handling does not need playback.
    rig.playHead.playing = false;
    rig.prepare();

    auto makeSend = [] (int slot, int bus, int identity)
    {
        auto send = std::make_unique<SimulatedSend> (ClaimedSlot::exactly (slot), bus, steadySine (0.1f));
        send->identity = identity;
        return send;
    };
    // Slots 3 and 9 share identity 777, and slot 5 holds a different one.
    rig.sends.push_back (makeSend (3, 0, 777));
    rig.sends.push_back (makeSend (9, 0, 777));
    rig.sends.push_back (makeSend (5, 0, 778));
    // Both exact claims must succeed, or the masks below would name the wrong slots.
    ASSERT_TRUE (rig.sends[0]->slot.valid() && rig.sends[1]->slot.valid());

    const uint32_t withoutThree = (1u << 9) | (1u << 5);
    const uint32_t all = withoutThree | (1u << 3);
    // 72,000 samples at 48 kHz: hidden while the count is below, i.e. for 140 blocks of 512.
    for (int b = 0; b < 140; ++b)
    {
        rig.runBlock();
        // The lower copy, slot 3, is the one hidden, and the bus counts two sends meanwhile.
        ASSERT_EQ (rig.sum->duvaSlotMask.load(), withoutThree) << "block " << b;
        ASSERT_EQ (rig.sum->sendsPerBus[0].load(), 2);
    }
    // Block 141 reaches 72,192 samples, past 72,000, so slot 3 shows.
    rig.runBlock();
    EXPECT_EQ (rig.sum->duvaSlotMask.load(), all);
    EXPECT_EQ (rig.sum->duvaCount.load(), 3);

    // The higher copy goes away: the counter restarts at the next block...
    rig.sends[1]->slot.release();
    rig.sends.erase (rig.sends.begin() + 1);
    rig.runBlock();
    EXPECT_EQ (rig.sum->duvaSlotMask.load(), (1u << 3) | (1u << 5));

    // ...so a copy appearing again (on any bus) hides slot 3 for a full 1.5 s once more.
    rig.sends.push_back (makeSend (12, 6, 777));
    // The new copy on bus 6 lies outside this Sum's mask, yet it still hides slot 3 and is counted
    // on bus 6.
    rig.runBlock();
    EXPECT_EQ (rig.sum->duvaSlotMask.load(), 1u << 5);
    EXPECT_EQ (rig.sum->sendsPerBus[6].load(), 1);
}

TEST (SumDuplicates, RecordsWithoutIdentityAreNeverDuplicates)
{
    SumRig rig (rate, block);
    rig.playHead.playing = false;
    rig.prepare();
    for (int i = 0; i < 3; ++i)
    {
        auto& send = rig.addSend (0, steadySine (0.1f));
        // Codes 5 and 2 carry no identity, so three equal records are all counted.
        send.protocolCodeOverride = i == 0 ? 5.0f : 2.0f; // no identity payload
    }
    rig.runBlock();
    EXPECT_EQ (rig.sum->duvaCount.load(), 3);
}

//==============================================================================
// Other Sums on the bridge
//==============================================================================
struct OtherSumsCase
{
    const char* name;
    // The slot the Sum under test must land in, with fillers taking every slot below it.
    int ownSlot;
    int ownBus;
    std::vector<std::pair<int, int>> others; // slot, bus
    // Whether another Sum's record uses ownBus.
    bool anotherOnMyBus;
    // Expected control. In the cases below, it goes to the Sum in the highest slot on a shared
    // bus.
    bool inControl;
    // The lowest bus that no Sum uses, this one included, or -1 if there is none.
    int firstFreeBus;
};

class SumOthers : public ::testing::TestWithParam<OtherSumsCase>
{
};

TEST_P (SumOthers, PublishesWhoControlsTheBusAndTheFirstFreeBus)
{
    const auto& c = GetParam();
    // The other Sums' slots are claimed first (their records still empty), then
    // fillers put this Sum into the wanted slot.
    std::vector<ClaimedSlot> others;
    for (auto [slot, bus] : c.others)
    {
        others.push_back (ClaimedSlot::exactly (slot));
        ASSERT_TRUE (others.back().valid());
    }
    std::vector<ClaimedSlot> fillers;
    // Fillers take every slot below ownSlot so the Sum lands exactly there, and they are freed
    // once it is built.
    for (int slot = 0; slot < c.ownSlot; ++slot)
        fillers.push_back (ClaimedSlot::exactly (slot));

    SumRig rig (rate, block);
    ASSERT_EQ (rig.sum->getOwnSlot(), c.ownSlot);
    fillers.clear();
    setParam (*rig.sum, "bus", (float)c.ownBus);
    // Records are written after construction, so they do not steer the Sum's own bus choice; the
    // bus parameter sets it instead.
    for (size_t i = 0; i < others.size(); ++i)
        writeOtherSumRecord (others[i], c.others[i].second);
    rig.prepare();
    rig.runBlock();

    EXPECT_EQ (rig.sum->anotherSumOnMyBus.load(), c.anotherOnMyBus);
    EXPECT_EQ (rig.sum->inControl.load(), c.inControl);
    EXPECT_EQ (rig.sum->firstFreeBus.load(), c.firstFreeBus);
}

// Slot 7 above slot 3 takes control, slot 9 above 7 keeps it, and a Sum in slot 15 counts like any
// other. For free buses, alone on 0 leaves 1, and buses 0, 1, 2 and 3 in use leave 4.
INSTANTIATE_TEST_SUITE_P (
    Cases, SumOthers,
    ::testing::Values (OtherSumsCase{"Alone", 0, 0, {}, false, true, 1},
                       OtherSumsCase{"HigherOtherOnMyBus", 3, 0, {{7, 0}}, true, false, 1},
                       OtherSumsCase{"LowerOtherOnMyBus", 9, 0, {{7, 0}}, true, true, 1},
                       OtherSumsCase{"HigherAndLowerOnMyBus", 5, 2, {{1, 2}, {8, 2}}, true, false, 0},
                       OtherSumsCase{"OthersOnZeroOneThree", 4, 2, {{0, 0}, {1, 1}, {7, 3}}, false, true, 4},
                       OtherSumsCase{"OtherInGlobalSlotCounts", 0, 5, {{15, 5}}, true, false, 0}),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (SumOthers, AllBusesTakenGivesNoFreeBus)
{
    // Slot 15 is claimed before the rig, so the Sum gets only a general slot.
    auto global = ClaimedSlot::exactly (15);
    SumRig rig (rate, block);
    ASSERT_FALSE (rig.sum->isHoldingGlobalSlot());
    setParam (*rig.sum, "bus", 15.0f);
    std::vector<ClaimedSlot> others;
    for (int bus = 0; bus < 14; ++bus)
    {
        others.push_back (ClaimedSlot::any());
        writeOtherSumRecord (others.back(), bus);
    }
    rig.prepare();
    rig.runBlock();
    // Buses 0 to 13 and the Sum's own 15 are in use, so 14 is the first free.
    EXPECT_EQ (rig.sum->firstFreeBus.load(), 14);

    // The record in slot 15 counts too: with bus 14 taken, no bus is left.
    writeOtherSumRecord (global, 14);
    rig.runBlock();
    EXPECT_EQ (rig.sum->firstFreeBus.load(), -1);
}

//==============================================================================
// Own-input watchdog
//==============================================================================
TEST (SumWatchdog, ReceivingAudioAfterHalfASecondAboveMinusFifty)
{
    SumRig rig (rate, block);
    rig.playHead.playing = false; // works whether or not the host plays
    rig.prepare();

    // 0.01 is -40 dB, above the -50 dB line.
    rig.hostInput = [] (int64_t p) { return sineSignal (300.0, 0.01f, p, rate); }; // -40 dB
    // 37 blocks, 18,944 samples, fall short of 24,000. The 18 blocks after them bring the total to
    // 28,160, and the alert comes on.
    rig.runBlocks ((int)(0.4 * rate / block));
    EXPECT_FALSE (rig.sum->receivingAudio.load());
    rig.runBlocks ((int)(0.2 * rate / block));
    EXPECT_TRUE (rig.sum->receivingAudio.load());

    // The envelope falls below -50 dB within a few hundred ms; the count restarts.
    rig.hostInput = nullptr;
    // 56 blocks of silence clear it.
    rig.runBlocks ((int)(0.6 * rate / block));
    EXPECT_FALSE (rig.sum->receivingAudio.load());

    rig.hostInput = [] (int64_t p) { return sineSignal (300.0, 0.01f, p, rate); };
    // The count starts again from zero, so another 37 blocks are not enough.
    rig.runBlocks ((int)(0.4 * rate / block));
    EXPECT_FALSE (rig.sum->receivingAudio.load());
}

TEST (SumWatchdog, SteadyMinusFiftyFiveNeverAlerts)
{
    SumRig rig (rate, block);
    rig.prepare();
    // 0.00178 is about -54.99 dB; over 200 blocks, more than 2 s, the alert never comes.
    rig.hostInput = [] (int64_t p) { return sineSignal (300.0, 0.00178f, p, rate); }; // -55 dB
    for (int b = 0; b < 200; ++b)
    {
        rig.runBlock();
        ASSERT_FALSE (rig.sum->receivingAudio.load());
    }
}

TEST (SumWatchdog, NonFiniteInputCountsAsSilence)
{
    SumRig rig (rate, block);
    rig.prepare();
    // NaN and infinity alternate. If infinity were counted as loud, it would set the alert.
    rig.hostInput = [] (int64_t p)
    { return p % 2 == 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity(); };
    rig.runBlocks (100);
    EXPECT_FALSE (rig.sum->receivingAudio.load());
}

//==============================================================================
// A host block longer than announced
//==============================================================================
TEST (SumLongBlock, GrowsToTheRingLengthAndWatchesTheWholeBuffer)
{
    SumRig rig (rate, block);
    rig.addSend (0, steadySine (0.5f));
    rig.prepare();
    rig.runBlocks (4);

    // Host input silent over the first 65,536 samples, loud after: only the watchdog sees it.
    rig.hostInput = [] (int64_t p) { return p >= 4 * block + 65536 ? 0.5f : 0.0f; };
    const int64_t start = rig.position();
    // One host block of 100,000 samples against a prepared size of 512.
    rig.runBlock (100000);

    int64_t head = 0;
    ASSERT_TRUE (bridge::readHead ((uint32_t)rig.sum->getOwnSlot(), &head));
    // The curve advances by 65,536 samples only, while the watchdog sees the last 34,464 loud
    // samples, more than the 24,000 it needs.
    EXPECT_EQ (head, start - 2 * block + 65536);
    EXPECT_TRUE (rig.sum->receivingAudio.load());

    // Back to normal blocks afterwards.
    rig.hostInput = nullptr;
    rig.playHead.position = start + 100000;
    rig.runBlocks (3);
    ASSERT_TRUE (bridge::readHead ((uint32_t)rig.sum->getOwnSlot(), &head));
    // After three normal blocks from start + 100,000, the head sits at the end of the third
    // block's read range: start + 100,000 + 2B - 2B + B.
    EXPECT_EQ (head, start + 100000 + 2 * block - 2 * block + block);
}

TEST (SumLongBlock, BlocksBeforePrepareAreHandled)
{
    ZQKSumProcessor sum;
    ScriptedPlayHead playHead;
    sum.setPlayHead (&playHead);
    // One channel of 333 samples, then a buffer with no samples, both before any prepareToPlay.
    juce::AudioBuffer<float> buffer (1, 333);
    buffer.clear();
    juce::MidiBuffer midi;
    sum.processBlock (buffer, midi);
    juce::AudioBuffer<float> empty (2, 0);
    sum.processBlock (empty, midi);
    // The block still writes the record, with role 2 for a Sum.
    EXPECT_EQ (readRecord (sum.getOwnSlot())[records::index::role], 2.0f);
    sum.setPlayHead (nullptr);
}

//==============================================================================
// Garbage from other slots
//==============================================================================
TEST (SumGarbage, ForeignRecordsAndAudioNeverProduceNonFiniteOrOutOfRangeValues)
{
    SumRig rig (rate, block);
    rig.prepare();
    std::vector<ClaimedSlot> claimed;
    std::vector<uint32_t> slots;
    // Fourteen claims plus slot 15 below mean every slot but the Sum's own general slot gets
    // garbage.
    for (int i = 0; i < 14; ++i)
    {
        claimed.push_back (ClaimedSlot::any());
        ASSERT_TRUE (claimed.back().valid());
        slots.push_back ((uint32_t)claimed.back().index());
    }
    // Slot 15 is this Sum's, but anything may scribble into it between two of its blocks.
    slots.push_back (15);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {nan,   inf,  -inf, 1.0e30f, -1.0e30f, 0.0f,  0.5f,  1.0f,  1.49f,  1.5f,
                              1.51f, 2.0f, 3.0f, 5.0f,    5.99f,    15.5f, -0.7f, 16.0f, 1.0e9f, -1.0f};
    // A fixed seed gives the same garbage on every run, so a failure can be replayed.
    std::mt19937 rng (1234);
    // One value in three is uniform in [-200, 200], and the rest are drawn from the specials.
    auto pick = [&]
    {
        if (rng() % 3 == 0)
            return std::uniform_real_distribution<float> (-200.0f, 200.0f) (rng);
        return specials[rng() % std::size (specials)];
    };

    constexpr auto lowest = std::numeric_limits<int64_t>::min();
    constexpr auto highest = std::numeric_limits<int64_t>::max();
    const int64_t specialHeads[] = {lowest, lowest + 1, -1, 0, highest - 65536, highest - 1, highest};

    std::vector<float> audioLeft (block), audioRight (block);
    const auto sumSlot = (uint32_t)rig.sum->getOwnSlot();
    for (int b = 0; b < 400; ++b)
    {
        const int64_t position = rig.position();
        for (const uint32_t s : slots)
        {
            float meta[records::kCount];
            for (auto& v : meta)
                v = pick();
            if (rng() % 2 == 0)
                meta[records::index::role] = 1.0f; // mostly Duvas, so their fields are used
            if (rng() % 3 == 0)
                meta[records::index::recordBus] = 0.0f; // and often on this Sum's bus
            bridge::writeMeta (s, meta, records::kCount);
            for (int k = 0; k < block; ++k)
            {
                // Audio is mostly uniform in [-2, 2], with one sample in fifty drawn from pick.
                audioLeft[(size_t)k] =
                    rng() % 50 == 0 ? pick() : std::uniform_real_distribution<float> (-2.0f, 2.0f) (rng);
                audioRight[(size_t)k] =
                    rng() % 50 == 0 ? pick() : std::uniform_real_distribution<float> (-2.0f, 2.0f) (rng);
            }
            bridge::writeAudio (s, rng() % 16, audioLeft.data(), audioRight.data(), block, position, rate);
            // And any write head, up to the ends of the 64-bit range.
            if (rng() % 3 == 0)
                bridge::slotAt (s)->writeHead.store (specialHeads[rng() % std::size (specialHeads)]);
        }
        rig.runBlock();

        auto& sum = *rig.sum;
        // Checked after every block: counts within 16 slots, gain reductions finite and not
        // negative, levels finite and not below -100, and firstFreeBus in [-1, 15].
        ASSERT_LE (sum.duvaCount.load(), 16);
        ASSERT_TRUE (std::isfinite (sum.maxDuvaGrLeftDb.load()) && sum.maxDuvaGrLeftDb.load() >= 0.0f);
        ASSERT_TRUE (std::isfinite (sum.maxDuvaGrRightDb.load()) && sum.maxDuvaGrRightDb.load() >= 0.0f);
        ASSERT_TRUE (std::isfinite (sum.busLevelDb.load()) && sum.busLevelDb.load() >= -100.0f);
        ASSERT_TRUE (sum.firstFreeBus.load() >= -1 && sum.firstFreeBus.load() < 16);
        ASSERT_TRUE (std::isfinite (sum.maxCollapseExtraDb.load()));
        int total = 0;
        for (int i = 0; i < 16; ++i)
        {
            ASSERT_TRUE (std::isfinite (sum.duvaLevelDb[(size_t)i].load()));
            ASSERT_GE (sum.duvaLevelDb[(size_t)i].load(), -100.0f);
            ASSERT_TRUE (std::isfinite (sum.duvaGrDb[(size_t)i].load()));
            ASSERT_GE (sum.duvaGrDb[(size_t)i].load(), 0.0f);
            total += sum.sendsPerBus[(size_t)i].load();
        }
        ASSERT_LE (total, 16);

        const auto r = readRecord ((int)sumSlot);
        for (float v : r)
            ASSERT_TRUE (std::isfinite (v));
        // The mean active level in the Sum's own record never drops below -60.
        ASSERT_GE (r[records::index::meanActiveLevelDb], -60.0f);

        // Only once two blocks have been played is there a published block at position - 2B to
        // check.
        if (position >= 2 * block)
        {
            std::vector<float> left (block), right (block);
            ASSERT_TRUE (bridge::readRange (sumSlot, left.data(), right.data(), block, position - 2 * block));
            for (int k = 0; k < block; ++k)
            {
                // The left curve must stay within 0 to 120, while the right only has to be finite
                // and not negative.
                ASSERT_TRUE (std::isfinite (left[(size_t)k]) && left[(size_t)k] >= 0.0f && left[(size_t)k] <= 120.0f);
                ASSERT_TRUE (std::isfinite (right[(size_t)k]) && right[(size_t)k] >= 0.0f);
            }
        }
    }
}

//==============================================================================
// State
//==============================================================================
TEST (SumState, RoundTripRestoresEveryParameterAndOverridesTheChosenBus)
{
    juce::MemoryBlock saved;
    const std::vector<std::pair<const char*, float>> values{
        {"threshold", -33.3f},
        {"ratio", 7.5f},
        {"knee", 12.0f},
        {"attack", 0.5f},
        {"release", 1500.0f},
        {"autorelease", 1.0f},
        {"collapse", 12.5f},
        {"makeup", -3.0f},
        {"detector", 1.0f},
        {"dist", 2.0f},
        {"releasesync", 5.0f},
        {"mix", 40.0f},
        {"bus", 9.0f},
        {"bypass", 1.0f},
        {"null", 1.0f},
        {"unison", 66.0f},
        {"stereolink", 25.0f},
        {"globaldethpf", 120.0f},
        {"globaldetlpf", 9000.0f},
        {"lag", 80.0f},
    };
    std::vector<float> expected;
    {
        ZQKSumProcessor source;
        for (auto [id, v] : values)
            setParam (source, id, v);
        // Read back after setting, so each expectation is the value the Sum actually holds after
        // its own step rounding, e.g. threshold -33.3 on steps of 0.1.
        for (auto [id, v] : values)
            expected.push_back (readParam (source, id));
        source.getStateInformation (saved);
    }

    auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int)saved.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("ZQKSum"));

    // A Sum already on bus 0 makes the new one pick bus 1; the saved state wins.
    auto other = ClaimedSlot::any();
    writeOtherSumRecord (other, 0);
    ZQKSumProcessor restored;
    // With another Sum on bus 0 the new one picks bus 1, and setStateInformation then replaces it
    // with the saved 9.
    ASSERT_EQ (busOf (restored), 1);
    restored.setStateInformation (saved.getData(), (int)saved.getSize());
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_FLOAT_EQ (readParam (restored, values[i].first), expected[i]) << values[i].first;
}

TEST (SumState, ADuvaStateOrGarbageChangesNothing)
{
    ZQKSumProcessor sum;
    setParam (sum, "threshold", -25.0f);
    setParam (sum, "bus", 3.0f);

    // Shaped like a Sum's state but tagged ZQKDuva, with its own threshold, bus and a feedIdentity
    // attribute.
    juce::XmlElement duvaState ("ZQKDuva");
    for (auto [id, v] : {std::pair{"threshold", -50.0f}, std::pair{"bus", 7.0f}})
    {
        auto* param = duvaState.createNewChildElement ("PARAM");
        param->setAttribute ("id", id);
        param->setAttribute ("value", v);
    }
    duvaState.setAttribute ("feedIdentity", 1234);
    juce::MemoryBlock duvaBlock;
    juce::AudioProcessor::copyXmlToBinary (duvaState, duvaBlock);
    sum.setStateInformation (duvaBlock.getData(), (int)duvaBlock.getSize());

    // A buffer that holds no XML state, followed by null with size 0.
    const char garbage[] = "not a state at all";
    sum.setStateInformation (garbage, (int)sizeof (garbage));
    sum.setStateInformation (nullptr, 0);

    // None of the three calls changed the threshold or the bus.
    EXPECT_NEAR (readParam (sum, "threshold"), -25.0f, 1.0e-4f);
    EXPECT_EQ (busOf (sum), 3);
}

//==============================================================================
// Bus layouts
//==============================================================================
TEST (SumLayouts, AcceptsOnlyEqualMonoOrStereo)
{
    using Set = juce::AudioChannelSet;
    struct Case
    {
        Set in, out;
        bool accepted;
    };
    // Only equal mono or equal stereo pass; mismatched, 5.1 and disabled buses are refused.
    const Case cases[] = {{Set::mono(), Set::mono(), true},
                          {Set::stereo(), Set::stereo(), true},
                          {Set::mono(), Set::stereo(), false},
                          {Set::stereo(), Set::mono(), false},
                          {Set::create5point1(), Set::create5point1(), false},
                          {Set::disabled(), Set::disabled(), false}};
    ZQKSumProcessor sum;
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (sum.checkBusesLayoutSupported (layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

TEST (SumLayouts, HostAudioPassesThroughUntouched)
{
    SumRig rig (rate, block);
    rig.addSend (0, steadySine (0.9f));
    rig.prepare();
    rig.hostInput = [] (int64_t p) { return sineSignal (123.0, 0.3f, p, rate); };
    rig.runBlocks (5);
    // The last block starts one block before the rig's current position.
    const int64_t last = rig.position() - block;
    // Channel 1 is compared, with exact equality, against the signal recomputed at each position.
    for (int k = 0; k < block; ++k)
        ASSERT_EQ (rig.hostBuffer.getSample (1, k), sineSignal (123.0, 0.3f, last + k, rate));
}

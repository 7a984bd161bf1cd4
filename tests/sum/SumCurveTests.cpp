// The curve the Sum publishes, checked against a computation made here from
// the Sends' own signals: their weighted sum, fed to reference detector units
// set up from the values the test chose.
#include "SumTestSupport.h"

#include "engine/detector/DetectorUnit.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace zqk;
using namespace zqk::sumtest;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 256;
// Largest difference, in dB of reduction, allowed between the published curve and the reference at
// any position of a run; the ramp test uses 1e-3 dB while the link is still moving.
constexpr float curveToleranceDb = 1.0e-4f;

// One parameterised case: the values applyCase writes into the Sum, the playhead tempo (none when
// the optional is empty), and expectedReleaseMs, the release worked out by hand from releaseSync
// and tempo, which both the reference units and the Sum's record must show.
struct CurveCase
{
    const char* name;
    float linkPercent;
    int dist;     // 0 Standard, 1 Adaptive
    int detector; // 0 Peak, 1 RMS
    float hpfHz;
    float lpfHz;
    int releaseSync; // 0 Off, 1..6
    std::optional<double> bpm;
    bool autoRelease;
    float collapsePercent;
    // For example, releaseSync 4 at 120 BPM gives 250 ms, half the 500 ms quarter note;
    // releaseSync 0, or no tempo, keeps the 120 ms release that applyCase sets.
    float expectedReleaseMs; // what the units must run with
};

// One Send for the rig: its bus, the percentage that computeReference turns into a weight, and its
// signal as a function of channel and absolute sample position.
struct SendSetup
{
    int bus;
    float sendToSumPercent;
    SimulatedSend::Signal signal;
};

// Weights 1, 0.5 and 0.25 on bus 0; the bursts differ between left and right, so the linked unit
// and the per-channel units see different inputs.
std::vector<SendSetup> busSends()
{
    return {
        {0, 100.0f, [] (int ch, int64_t p) { return burstSignal (220.0, ch == 0 ? 0.6f : 0.3f, 2400, p, rate); }},
        {0, 50.0f, [] (int ch, int64_t p) { return burstSignal (330.0, ch == 0 ? 0.5f : 0.7f, 3700, p, rate); }},
        {0, 25.0f, [] (int, int64_t p) { return sineSignal (1000.0, 0.4f, p, rate); }},
        // On another bus: must not reach this Sum at all.
        {3, 100.0f, [] (int, int64_t p) { return sineSignal (80.0, 0.95f, p, rate); }},
    };
}

// One reduction value per published position, for each channel.
struct ReferenceCurve
{
    std::vector<float> left, right;
};

// Independent model of the Sum's chain for a constant link amount.
ReferenceCurve computeReference (const std::vector<SendSetup>& sends, const DetectorParams& params, float link,
                                 int silentLead, int count)
{
    // leftUnit and rightUnit are each fed one channel on both of their inputs, while linkedUnit is
    // fed both channels; the output then moves each channel's own result toward the linked one by
    // link.
    DetectorUnit leftUnit, rightUnit, linkedUnit;
    for (auto* unit : {&leftUnit, &rightUnit, &linkedUnit})
    {
        unit->reset (rate);
        unit->setParams (params);
    }

    ReferenceCurve curve;
    // Positions from -silentLead to -1 feed silence and store nothing, so index 0 of the stored
    // curve lines up with index 0 of the Sum's published curve.
    for (int k = -silentLead; k < count; ++k)
    {
        float sumLeft = 0.0f, sumRight = 0.0f;
        // Only bus 0 Sends are summed, so the bus 3 Send must leave no trace; 50 % means half of
        // that Send's sample.
        if (k >= 0)
            for (const auto& send : sends)
                if (send.bus == 0)
                {
                    const float weight = send.sendToSumPercent / 100.0f;
                    sumLeft += weight * send.signal (0, k);
                    sumRight += weight * send.signal (1, k);
                }

        const float grLeft = leftUnit.process (sumLeft, sumLeft);
        const float grRight = rightUnit.process (sumRight, sumRight);
        const float grLinked = linkedUnit.process (sumLeft, sumRight);
        if (k >= 0)
        {
            // Example: link 0.37, grLeft 2 dB and grLinked 4 dB give 2 + 0.37 × 2 = 2.74 dB. Only
            // the left side is clamped to 0..120 dB, and the ramp test's expectation does the
            // same.
            curve.left.push_back (std::clamp (grLeft + link * (grLinked - grLeft), 0.0f, 120.0f));
            curve.right.push_back (grRight + link * (grLinked - grRight));
        }
    }
    return curve;
}

// Threshold, ratio, knee, attack and release are fixed here and must agree with referenceParams,
// or every case fails.
void applyCase (ZQKSumProcessor& sum, const CurveCase& c)
{
    setParam (sum, "threshold", -30.0f);
    setParam (sum, "ratio", 4.0f);
    setParam (sum, "knee", 6.0f);
    setParam (sum, "attack", 5.0f);
    setParam (sum, "release", 120.0f);
    setParam (sum, "autorelease", c.autoRelease ? 1.0f : 0.0f);
    setParam (sum, "collapse", c.collapsePercent);
    setParam (sum, "detector", (float)c.detector);
    setParam (sum, "dist", (float)c.dist);
    setParam (sum, "releasesync", (float)c.releaseSync);
    setParam (sum, "stereolink", c.linkPercent);
    setParam (sum, "globaldethpf", c.hpfHz);
    setParam (sum, "globaldetlpf", c.lpfHz);
}

// The same settings as detector parameters, except that release comes from expectedReleaseMs, so
// the units run with the synced value, and collapse is scaled from percent (60 becomes 0.6).
DetectorParams referenceParams (const CurveCase& c)
{
    DetectorParams p;
    p.thresholdDb = -30.0f;
    p.ratioValue = 4.0f;
    p.kneeDb = 6.0f;
    p.attackMs = 5.0f;
    p.releaseMs = c.expectedReleaseMs;
    p.autoRelease = c.autoRelease ? 1 : 0;
    p.collapseAmount = c.collapsePercent / 100.0f;
    p.adaptive = c.dist == 1 ? 1 : 0;
    p.detectorMode = (uint32_t)c.detector;
    p.hpfHz = c.hpfHz;
    p.lpfHz = c.lpfHz;
    return p;
}

void addSends (SumRig& rig, const std::vector<SendSetup>& setups)
{
    // Identities count up from 100, so no two Sends share one.
    int identity = 100;
    for (const auto& setup : setups)
    {
        auto& send = rig.addSend (setup.bus, setup.signal);
        send.sendToSumPercent = setup.sendToSumPercent;
        send.identity = identity++;
    }
}
} // namespace

class SumCurve : public ::testing::TestWithParam<CurveCase>
{
};

TEST_P (SumCurve, PublishedTwoBlocksBackMatchesIndependentComputation)
{
    const auto& c = GetParam();
    const auto setups = busSends();

    SumRig rig (rate, block);
    rig.playHead.bpm = c.bpm;
    applyCase (*rig.sum, c);
    addSends (rig, setups);
    rig.prepare();

    constexpr int numBlocks = 120;
    rig.runBlocks (numBlocks);

    // After 120 blocks of 256 the Sum has published 120 × 256 − 2 × 256 = 30208 positions, two
    // blocks behind what it was fed, and the head must say the same.
    const int published = numBlocks * block - 2 * block;
    int64_t head = 0;
    ASSERT_TRUE (bridge::readHead ((uint32_t)rig.sum->getOwnSlot(), &head));
    EXPECT_EQ (head, published);

    std::vector<float> left ((size_t)published), right ((size_t)published);
    ASSERT_TRUE (bridge::readRange ((uint32_t)rig.sum->getOwnSlot(), left.data(), right.data(), published, 0));

    const auto expected = computeReference (setups, referenceParams (c), c.linkPercent / 100.0f, 2 * block, published);
    float worst = 0.0f;
    for (int k = 0; k < published; ++k)
    {
        worst = std::max (worst, std::abs (left[(size_t)k] - expected.left[(size_t)k]));
        worst = std::max (worst, std::abs (right[(size_t)k] - expected.right[(size_t)k]));
    }
    EXPECT_LE (worst, curveToleranceDb);

    // The comparison is only meaningful when the bus is actually compressed.
    EXPECT_GT (*std::max_element (expected.left.begin(), expected.left.end()), 3.0f);

    const auto record = readRecord (rig.sum->getOwnSlot());
    // The recorded release must match the hand-worked value, for example 250 ms in
    // SyncEighthAt120.
    EXPECT_NEAR (record[records::index::releaseMs], c.expectedReleaseMs, 1.0e-3f);
}

// The case name becomes the suffix of each test's name.
INSTANTIATE_TEST_SUITE_P (
    Cases, SumCurve,
    ::testing::Values (
        CurveCase{"LinkFull", 100.0f, 0, 0, 20.0f, 20000.0f, 0, std::nullopt, false, 0.0f, 120.0f},
        CurveCase{"LinkOff", 0.0f, 0, 0, 20.0f, 20000.0f, 0, std::nullopt, false, 0.0f, 120.0f},
        CurveCase{"LinkPartAdaptiveRms", 37.0f, 1, 1, 20.0f, 20000.0f, 0, std::nullopt, false, 0.0f, 120.0f},
        CurveCase{"FiltersAutoReleaseCollapse", 100.0f, 0, 0, 150.0f, 4000.0f, 0, std::nullopt, true, 60.0f, 120.0f},
        CurveCase{"SyncEighthAt120", 100.0f, 0, 0, 20.0f, 20000.0f, 4, 120.0, false, 0.0f, 250.0f},
        CurveCase{"SyncQuarterTripletAt90", 50.0f, 0, 0, 20.0f, 20000.0f, 5, 90.0, false, 0.0f,
                  (float)(60000.0 / 90.0 * 2.0 / 3.0)},
        CurveCase{"SyncWithoutTempoKeepsRelease", 100.0f, 0, 0, 20.0f, 20000.0f, 2, std::nullopt, false, 0.0f, 120.0f},
        CurveCase{"SyncOffIgnoresTempo", 100.0f, 0, 0, 20.0f, 20000.0f, 0, 140.0, false, 0.0f, 120.0f}),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (SumCurveRecords, ReleaseSyncFactorsForEveryDivision)
{
    // One quarter note at 120 BPM is 500 ms.
    const float expected[] = {200.0f, 62.5f, 125.0f, 500.0f / 3.0f, 250.0f, 1000.0f / 3.0f, 500.0f};
    SumRig rig (rate, block);
    rig.playHead.bpm = 120.0;
    setParam (*rig.sum, "release", 200.0f);
    rig.prepare();
    // One block per releaseSync value: 0 keeps the 200 ms release, and the others are fractions of
    // the 500 ms quarter note, for example 4 gives 250 ms and 5 gives 1000 / 3 ms.
    for (int sync = 0; sync <= 6; ++sync)
    {
        setParam (*rig.sum, "releasesync", (float)sync);
        rig.runBlock();
        EXPECT_NEAR (readRecord (rig.sum->getOwnSlot())[records::index::releaseMs], expected[sync], 1.0e-3f)
            << "sync " << sync;
    }

    rig.playHead.bpm = 1.0; // not above 1 BPM: no usable tempo
    rig.runBlock();
    EXPECT_FLOAT_EQ (readRecord (rig.sum->getOwnSlot())[records::index::releaseMs], 200.0f);
}

TEST (SumCurveLink, ChangeRampsOverTenMillisecondsThenFollowsTheUnlinkedUnits)
{
    const auto setups = busSends();
    SumRig rig (rate, block);
    CurveCase c{"ramp", 100.0f, 0, 0, 20.0f, 20000.0f, 0, std::nullopt, false, 0.0f, 120.0f};
    applyCase (*rig.sum, c);
    addSends (rig, setups);
    rig.prepare();

    constexpr int changeBlock = 40;
    constexpr int numBlocks = 100;
    rig.runBlocks (changeBlock);
    // The link drops from 100 % to 0 after 40 blocks, with no other parameter changed.
    setParam (*rig.sum, "stereolink", 0.0f);
    rig.runBlocks (numBlocks - changeBlock);

    const int published = numBlocks * block - 2 * block;
    std::vector<float> left ((size_t)published), right ((size_t)published);
    ASSERT_TRUE (bridge::readRange ((uint32_t)rig.sum->getOwnSlot(), left.data(), right.data(), published, 0));

    // Mixing these two references per sample with the ramped link gives the same result as a
    // reference whose link moves, because the units' outputs never depend on link; only the final
    // mix does.
    const auto linked = computeReference (setups, referenceParams (c), 1.0f, 2 * block, published);
    const auto unlinked = computeReference (setups, referenceParams (c), 0.0f, 2 * block, published);

    // The Sum works two blocks behind; the change reaches the curve at this position.
    const int changeAt = changeBlock * block - 2 * block;
    // rampSamples = floor(0.01 × 48000) = 480, starting at changeAt = 40 × 256 − 512 = 9728.
    const int rampSamples = (int)std::floor (0.01 * rate);
    float link = 1.0f;
    const float step = (0.0f - 1.0f) / (float)rampSamples;
    for (int k = 0; k < published; ++k)
    {
        // From changeAt the link falls by 1/480 per sample and is set to exactly 0 at changeAt +
        // 479, rather than reaching 0 through the last accumulated step.
        if (k >= changeAt)
            link = k - changeAt + 1 < rampSamples ? link + step : 0.0f;
        const float expectedLeft =
            unlinked.left[(size_t)k] + link * (linked.left[(size_t)k] - unlinked.left[(size_t)k]);
        const float expectedRight =
            unlinked.right[(size_t)k] + link * (linked.right[(size_t)k] - unlinked.right[(size_t)k]);
        // ASSERT stops at the first bad position, so the message names where the curve left the
        // ramp.
        ASSERT_NEAR (left[(size_t)k], std::clamp (expectedLeft, 0.0f, 120.0f), 1.0e-3f) << "position " << k;
        ASSERT_NEAR (right[(size_t)k], expectedRight, 1.0e-3f) << "position " << k;
    }
    // After the ramp each channel is its own unit's alone.
    for (int k = changeAt + rampSamples; k < published; ++k)
    {
        // Once the ramp is over, the tight tolerance applies again, as in the parameterised cases.
        ASSERT_NEAR (left[(size_t)k], unlinked.left[(size_t)k], curveToleranceDb);
        ASSERT_NEAR (right[(size_t)k], unlinked.right[(size_t)k], curveToleranceDb);
    }
}

/*
 * Tests the zqk::records codecs, which pack mixer state into 16-float records: each decoder is
 * checked against worked values, and each encoder by a round trip through its decoder. Slot 0
 * holds a role code: 2 and up for a sum record, near 1 for a duva record, 0 for the global record.
 * Slot 15 holds a generation code whose integer part marks which later fields can be read. Codes
 * from 5 up to just under 6 also carry a payload in their fraction. The last test feeds random and
 * torn arrays to every decoder and requires finite, bounded output.
 */
#include "bridge/Records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace zqk::records;

namespace
{
// Any NaN passed in must decode to a fallback, never propagate into a field.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
} // namespace

// Only the open band around 1 (0.51 to 1.49) means duva, and the bounds 0.5 and 1.5 fall outside
// it. 2 and above, infinity included, means sum. Zero, negatives, NaN and minus infinity mean
// none.
TEST (RecordDecoding, RoleByRanges)
{
    const struct
    {
        float role;
        Role expected;
    } cases[] = {
        { 1.0f, Role::duva }, { 0.51f, Role::duva }, { 1.49f, Role::duva }, { 0.5f, Role::none },
        { 1.5f, Role::none }, { 2.0f, Role::sum },   { 1e30f, Role::sum },  { kInf, Role::sum },
        { 0.0f, Role::none }, { -1.0f, Role::none }, { kNaN, Role::none },  { -kInf, Role::none },
    };
    for (const auto& c : cases)
        EXPECT_EQ (decodeRole (c.role), c.expected) << c.role;
}

// Halves round away from zero, so 2.5 gives 3 and 15.5 would give 16 before the clamp to 15. NaN
// and both infinities give lo, while a finite 1e30 clamps to hi.
TEST (RecordDecoding, IntegersAreRoundedAndClamped)
{
    const struct
    {
        float x;
        int lo, hi, expected;
    } cases[] = {
        { 15.49f, 0, 15, 15 }, { 15.5f, 0, 15, 15 }, { -0.7f, 0, 15, 0 },  { kNaN, 0, 15, 0 },
        { 2.5f, 0, 15, 3 },    { 2.49f, 0, 15, 2 },  { 1e30f, 0, 15, 15 }, { -1e30f, 0, 15, 0 },
        { kInf, 0, 3, 0 },     { -kInf, 0, 3, 0 },   { 3.6f, 0, 3, 3 },    { 1e30f, 0, 1 << 29, 1 << 29 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (decodeInteger (c.x, c.lo, c.hi), c.expected) << c.x;
}

TEST (RecordDecoding, IdentityRoundTripsThroughProtocolCode)
{
    // The ids run from 1 to 65535, the largest value that fits in the duva payload bits.
    for (int id : { 1, 2, 255, 1000, 32768, 65534, 65535 })
    {
        const float code = encodeProtocolCode ((uint32_t) id, kDuvaPayloadBits);
        // Every encoded code must stay in [5, 6) so that the generation read from the same slot
        // stays 5.
        EXPECT_LT (code, 6.0f);
        EXPECT_GE (code, 5.0f);
        EXPECT_EQ (decodeIdentity (code), id);
    }
    // Worked value: a payload of 1 in 16 bits lands 0.999/65536 above 5.
    EXPECT_FLOAT_EQ (encodeProtocolCode (1, 16), 5.0f + 0.999f / 65536.0f);

    const struct
    {
        float code;
        int identity;
    } cases[] = { { 5.0f, 0 }, { 4.99f, 0 }, { kNaN, 0 }, { kInf, 0 }, { -kInf, 0 }, { 1e30f, 0 }, { 3.0f, 0 }, { 6.5f, 0 } };
    for (const auto& c : cases)
        EXPECT_EQ (decodeIdentity (c.code), c.identity) << c.code;
}

TEST (RecordDecoding, PackedSettings)
{
    // With every argument at the top of its range, all 20 payload bits are set.
    EXPECT_EQ (packSettings (100, 100, 2000, 20000), 1048575u);
    // Here only the fourth argument is at its top, so 31 shows up starting at bit 15 and the low
    // five bits stay 0.
    EXPECT_EQ (packSettings (0, 0, 20, 20000), 31u * 32768u);
    EXPECT_EQ (packSettings (50, 0, 20, 200), 16u); // 15.5 rounds away from zero
    // NaN in the first argument gives 31 in the low bits. The out-of-range others clamp, so the
    // fourth again gives 31 at bit 15.
    EXPECT_EQ (packSettings (kNaN, -50, 1.0f, 1e9f), 31u + 31u * 32768u);

    for (uint32_t packed : { 0u, 1u, 31u, 1015808u, 1048575u, 524287u })
    {
        const float code = encodeProtocolCode (packed, kSumPayloadBits);
        EXPECT_LT (code, 6.0f);
        EXPECT_EQ (decodePackedSettings (code), packed);
    }
    // Cohesion reads the low five bits as 0 to 1: 31 gives 1.0, and 31 << 15 alone gives 0.
    EXPECT_FLOAT_EQ (cohesionFromPacked (1048575u), 1.0f);
    EXPECT_FLOAT_EQ (cohesionFromPacked (1015808u), 0.0f);
    // A finite code far above the payload range clamps to the largest packed value, but infinity
    // falls back to 0.
    EXPECT_EQ (decodePackedSettings (1e30f), kMaxPackedSettings);
    EXPECT_EQ (decodePackedSettings (kInf), 0u);
}

TEST (RecordDecoding, SumRecordMixNullAndReplacements)
{
    const struct
    {
        float m;
        bool null;
        float mix;
    } cases[] = { { 2.5f, true, 0.5f }, { 1.7f, false, 1.0f }, { -3.0f, false, 0.0f },
                  { kNaN, false, 0.0f }, { kInf, false, 0.0f }, { 2.0f, true, 0.0f }, { 9.0f, true, 1.0f } };
    for (const auto& c : cases)
    {
        float meta[16] = {};
        // The role is set to sum so that decodeSumRecord reads the record as a sum record.
        meta[0] = 2.0f;
        meta[index::mixAndNull] = c.m;
        const auto r = decodeSumRecord (meta);
        EXPECT_EQ (r.nullTest, c.null) << c.m;
        EXPECT_FLOAT_EQ (r.mix, c.mix) << c.m;
    }

    float meta[16];
    // A record of all NaN must fall back to fixed defaults for every compressor field, with no
    // generation.
    std::fill (std::begin (meta), std::end (meta), kNaN);
    const auto r = decodeSumRecord (meta);
    EXPECT_EQ (r.thresholdDb, -18.0f);
    EXPECT_EQ (r.ratioValue, 4.0f);
    EXPECT_EQ (r.kneeDb, 6.0f);
    EXPECT_EQ (r.attackMs, 10.0f);
    EXPECT_EQ (r.releaseMs, 200.0f);
    EXPECT_EQ (r.makeupDb, 0.0f);
    EXPECT_EQ (r.collapseAmount, 0.0f);
    EXPECT_EQ (r.meanActiveLevelDb, 0.0f);
    EXPECT_FALSE (r.followable);
    EXPECT_FALSE (r.hasPackedSettings);
}

TEST (RecordDecoding, SumRecordGenerations)
{
    const struct
    {
        float code;
        bool followable, payload;
        int generation;
    } cases[] = {
        { 2.99f, false, false, 0 }, { 3.0f, true, false, 3 },     { 4.7f, true, false, 4 }, { 5.0f, true, true, 5 },
        { kInf, true, false, 3 },   { -kInf, false, false, 0 },  { kNaN, false, false, 0 }, { 5.9f, true, true, 5 },
    };
    for (const auto& c : cases)
    {
        // Only slot 0 is 2; the other slots are zero-initialised.
        float meta[16] = { 2.0f };
        // The generation is the floor of the code: 4.7 gives 4. From 3 up the record is
        // followable, and from 5 up it has packed settings. Positive infinity counts as generation
        // 3 without a payload.
        meta[15] = c.code;
        const auto r = decodeSumRecord (meta);
        EXPECT_EQ (r.followable, c.followable) << c.code;
        EXPECT_EQ (r.hasPackedSettings, c.payload) << c.code;
        EXPECT_EQ (r.generation, c.generation) << c.code;
    }
}

TEST (RecordDecoding, SumRecordRoundTrip)
{
    SumRecordFields f;
    f.bus = 9;
    f.engagedCount = 3;
    f.mixAndNull = encodeMixAndNull (false, 75.0f, true);
    f.thresholdDb = -24.0f;
    f.ratioValue = 6.0f;
    f.kneeDb = 3.0f;
    f.attackMs = 0.3f;
    f.releaseMs = 120.0f;
    f.autoRelease = true;
    // Makeup is clamped to 24 dB on decode, as checked below.
    f.makeupDb = 30.0f; // beyond the readers' clamp
    f.collapseAmount = 0.4f;
    f.meanActiveLevelDb = -12.5f;
    f.detectorMode = 1;
    f.distribution = 2;
    f.packedSettings = packSettings (0, 100, 20, 20000);
    float meta[16];
    encodeSumRecord (f, meta);
    EXPECT_EQ (decodeRole (meta[0]), Role::sum);

    const auto r = decodeSumRecord (meta);
    EXPECT_EQ (r.bus, 9);
    EXPECT_EQ (r.engagedCount, 3);
    EXPECT_TRUE (r.nullTest);
    EXPECT_FLOAT_EQ (r.mix, 0.75f);
    EXPECT_EQ (r.thresholdDb, -24.0f);
    EXPECT_EQ (r.attackMs, 0.3f);
    EXPECT_TRUE (r.autoRelease);
    EXPECT_EQ (r.makeupDb, 24.0f);
    EXPECT_EQ (r.detectorMode, 1);
    EXPECT_EQ (r.distribution, 2);
    // Because packed settings are present, the encoder writes generation 5.
    EXPECT_EQ (r.generation, 5);
    EXPECT_EQ (r.packedSettings, f.packedSettings);
    // The first argument of packSettings was 0, so the low five bits, and with them cohesion, are
    // 0.
    EXPECT_EQ (r.cohesion, 0.0f);

    // With the first argument true the code is 0 even though the null flag is set. With it false,
    // 150 percent clamps to a mix of 1.0.
    EXPECT_EQ (encodeMixAndNull (true, 75.0f, true), 0.0f);
    EXPECT_EQ (encodeMixAndNull (false, 150.0f, false), 1.0f);
}

TEST (RecordDecoding, DuvaRecordFields)
{
    const struct
    {
        float complement;
        float weight;
    } weights[] = { { -0.2f, 1.0f }, { 0.3f, 0.7f }, { 1.4f, 0.0f }, { kNaN, 1.0f }, { kInf, 1.0f }, { 0.0f, 1.0f } };
    for (const auto& w : weights)
    {
        float meta[16] = { 1.0f };
        meta[index::duvaToSumComplement] = w.complement;
        EXPECT_FLOAT_EQ (decodeDuvaRecord (meta).sumWeight, w.weight) << w.complement;
    }

    const struct
    {
        float send;
        bool advanced;
        float complement;
    } sends[] = { { 100, false, 0.0f }, { 20, false, 0.5f }, { 20, true, 0.8f }, { kNaN, true, 0.0f }, { -5, true, 1.0f } };
    for (const auto& s : sends)
        EXPECT_FLOAT_EQ (duvaToSumComplement (s.send, s.advanced), s.complement) << s.send;

    DuvaRecordFields f;
    f.bus = 4;
    f.grLeftDb = 3.5f;
    f.engaged = true;
    f.grRightDb = 1.25f;
    f.duvaToSumComplement = 0.25f;
    f.feedIdentity = 4242;
    float meta[16];
    encodeDuvaRecord (f, meta);
    const auto r = decodeDuvaRecord (meta);
    EXPECT_EQ (decodeRole (meta[0]), Role::duva);
    EXPECT_EQ (r.bus, 4);
    EXPECT_EQ (r.grLeftDb, 3.5f);
    EXPECT_EQ (r.grRightDb, 1.25f);
    EXPECT_TRUE (r.engagedValid);
    EXPECT_TRUE (r.engaged);
    // The complement of 0.25 was written, so the decoded weight is 1 - 0.25.
    EXPECT_FLOAT_EQ (r.sumWeight, 0.75f);
    EXPECT_EQ (r.identity, 4242);

    // Before generation 3 the engaged flag is not to be trusted.
    meta[15] = 2.0f;
    EXPECT_FALSE (decodeDuvaRecord (meta).engagedValid);
    meta[15] = kNaN;
    // A NaN generation also clears the engaged flag itself, not only its validity.
    EXPECT_FALSE (decodeDuvaRecord (meta).engaged);
}

TEST (RecordDecoding, GlobalRecordLag)
{
    float meta[16];
    encodeGlobalRecord (40.0f, meta);
    // The global record uses role 0, and slot 1 holds the lag as a percentage: 40 decodes to 0.4.
    EXPECT_EQ (meta[0], 0.0f);
    EXPECT_FLOAT_EQ (decodeLagAmount (meta[1]), 0.4f);
    for (float bad : { kNaN, kInf, -kInf, -2.0f, 7.0f })
    {
        const float lag = decodeLagAmount (bad);
        EXPECT_GE (lag, 0.0f);
        EXPECT_LE (lag, 1.0f);
    }
    EXPECT_EQ (decodeLagAmount (kNaN), 0.0f);
}

// Garbage of every kind, and records torn half old and half new, always
// decode to bounded, finite values.
TEST (RecordDecoding, GarbageAlwaysDecodesBounded)
{
    const float specials[] = { kNaN, kInf, -kInf, 1e30f, -1e30f, -1.0f, 0.0f, 5.0f, 6.0f, 3.0f, 1.5f, 2.0f, 1e-40f };
    // A fixed seed keeps every failing trial reproducible.
    std::mt19937 rng (1234);
    // The range is inclusive, so drawing std::size (specials) selects a uniform random value
    // instead of a special.
    std::uniform_int_distribution<int> pick (0, (int) std::size (specials));
    std::uniform_real_distribution<float> any (-100.0f, 100.0f);

    float oldRecord[16], newRecord[16];
    SumRecordFields sf;
    // The old record is a sum record with every packed bit set, and the new one is a duva record
    // with identity 77, so a torn mix hands each decoder the other role's fields.
    sf.packedSettings = 1048575u;
    encodeSumRecord (sf, oldRecord);
    DuvaRecordFields df;
    df.feedIdentity = 77;
    encodeDuvaRecord (df, newRecord);

    for (int trial = 0; trial < 20000; ++trial)
    {
        float meta[16];
        if (trial < 16)
        {
            // Trial n takes its first n slots from the new record and the rest from the old; trial
            // 0 is the whole old record.
            for (int i = 0; i < 16; ++i)
                meta[i] = i < trial ? newRecord[i] : oldRecord[i];
        }
        else
        {
            for (float& m : meta)
            {
                const int p = pick (rng);
                m = p == (int) std::size (specials) ? any (rng) : specials[p];
            }
        }

        const auto s = decodeSumRecord (meta);
        for (float v : { s.mix, s.thresholdDb, s.ratioValue, s.kneeDb, s.attackMs, s.releaseMs, s.makeupDb,
                         s.collapseAmount, s.meanActiveLevelDb, s.cohesion })
            ASSERT_TRUE (std::isfinite (v));
        ASSERT_TRUE (s.bus >= 0 && s.bus <= 15);
        ASSERT_TRUE (s.distribution >= 0 && s.distribution <= 3);
        ASSERT_TRUE (s.detectorMode == 0 || s.detectorMode == 1);
        ASSERT_GE (s.engagedCount, 0);
        ASSERT_TRUE (s.mix >= 0.0f && s.mix <= 1.0f);
        ASSERT_TRUE (s.makeupDb >= -12.0f && s.makeupDb <= 24.0f);
        ASSERT_TRUE (s.cohesion >= 0.0f && s.cohesion <= 1.0f);
        ASSERT_LE (s.packedSettings, kMaxPackedSettings);

        const auto d = decodeDuvaRecord (meta);
        ASSERT_TRUE (d.bus >= 0 && d.bus <= 15);
        ASSERT_TRUE (std::isfinite (d.grLeftDb) && d.grLeftDb >= 0.0f);
        ASSERT_TRUE (std::isfinite (d.grRightDb) && d.grRightDb >= 0.0f);
        ASSERT_TRUE (d.sumWeight >= 0.0f && d.sumWeight <= 1.0f);
        ASSERT_TRUE (d.identity >= 0 && d.identity <= 65535);

        const float lag = decodeLagAmount (meta[1]);
        ASSERT_TRUE (lag >= 0.0f && lag <= 1.0f);
    }
}

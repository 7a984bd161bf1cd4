/*
 * Writes and reads the three 16-float records that share a slot's meta array: the Duva record
 * (role 1), the Sum record (role 2) and the global record (role 0). Encoders put each field at a
 * fixed index. Decoders re-round, clamp and threshold every value and replace non-finite ones, so
 * any bit pattern decodes to something usable. Index 15 holds a protocol code: its integer part
 * marks the generation, and from 5 upward its fraction carries a payload. encodeProtocolCode
 * writes that payload and roundedPayload reads it back.
 */
#include "bridge/Records.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zqk::records
{
namespace
{
    float finiteOr (float x, float fallback) noexcept { return std::isfinite (x) ? x : fallback; }

    float clampf (float x, float lo, float hi) noexcept { return std::min (std::max (x, lo), hi); }

    // The one place that turns a wire float into an integer code. The value
    // is bounded while still a float, so NaN, infinities and huge values
    // never reach a float-to-integer conversion.
    int64_t roundedPayload (float protocolCode, float scale, int64_t hi) noexcept
    {
        // This undoes encodeProtocolCode. For payload 1000 with 16 bits, the code is 5 +
        // 1000·0.999/65536 ≈ 5.01524, and (0.01524)·65536/0.999 comes back to about 1000 before
        // rounding.
        const float scaled = (protocolCode - 5.0f) * scale / 0.999f;
        return roundHalfAway (scaled, 0, hi);
    }
} // namespace

Role decodeRole (float role) noexcept
{
    // A NaN fails every comparison, as do 0 (a global record), negative values and exactly 1.5, so
    // all of these give none.
    if (role > 0.5f && role < 1.5f)
        return Role::duva;
    if (role > 1.5f)
        return Role::sum;
    return Role::none;
}

int decodeInteger (float x, int lo, int hi) noexcept
{
    if (! std::isfinite (x))
        x = 0.0f;
    // Adding 0.5 and truncating rounds halves up for values at or above zero, so 2.5 gives 3 and
    // 14.4 gives 14. The value is clamped while still a float so the cast to int stays in range.
    const float y = clampf (x + 0.5f, (float) lo, (float) hi);
    return std::clamp ((int) std::trunc (y), lo, hi);
}

bool decodeFlag (float x) noexcept { return x > 0.5f; }

int64_t roundHalfAway (float x, int64_t lo, int64_t hi) noexcept
{
    if (std::isnan (x))
        return lo;
    // The bounds lie one step past each end, so an out-of-range value rounds outside [lo, hi] and
    // the final clamp brings it back.
    const float bounded = clampf (x, (float) lo - 1.0f, (float) hi + 1.0f);
    return std::clamp ((int64_t) std::round (bounded), lo, hi);
}

float encodeProtocolCode (uint32_t payload, int bits) noexcept
{
    float value = (float) payload;
    // The factor 0.999 keeps the fraction below 1 even at the largest payload, so the integer part
    // stays 5. For example, 65535 with 16 bits gives about 5.99898.
    value *= 0.999f;
    value *= std::ldexp (1.0f, -bits);
    return value + 5.0f;
}

// Codes of 3 or more but below 5 are still followable; they just carry no payload.
bool hasPayload (float protocolCode) noexcept { return std::isfinite (protocolCode) && protocolCode >= 5.0f; }

// ---- DuvaRecord -------------------------------------------------------------

float duvaToSumComplement (float sendToSumPercent, bool advanced) noexcept
{
    // For example, 30% outside advanced mode is raised to 50 and gives 0.5, while 100% gives 0.
    const float s = clampf (finiteOr (sendToSumPercent, 100.0f), advanced ? 0.0f : 50.0f, 100.0f);
    return s * (-0.01f) + 1.0f;
}

void encodeDuvaRecord (const DuvaRecordFields& fields, float* out) noexcept
{
    // Only indices 0–5 and 15 are written below, so zeroing first makes every other slot read as
    // 0.
    std::fill (out, out + kCount, 0.0f);
    out[index::role] = 1.0f;
    out[index::recordBus] = (float) std::clamp (fields.bus, 0, 15);
    out[index::grLeftDb] = fields.grLeftDb;
    out[index::engaged] = fields.engaged ? 1.0f : 0.0f;
    out[index::grRightDb] = fields.grRightDb;
    out[index::duvaToSumComplement] = fields.duvaToSumComplement;
    out[index::protocolCode] =
        encodeProtocolCode ((uint32_t) std::clamp (fields.feedIdentity, 1, 65535), kDuvaPayloadBits);
}

int decodeIdentity (float protocolCode) noexcept
{
    if (! hasPayload (protocolCode))
        return 0;
    // The limit of 65536 lets one value past the valid range through, so the next line rejects it
    // as 0 instead of clamping it to 65535.
    const auto k = roundedPayload (protocolCode, 65536.0f, 65536);
    return (k >= 1 && k <= 65535) ? (int) k : 0;
}

DecodedDuvaRecord decodeDuvaRecord (const float* meta) noexcept
{
    DecodedDuvaRecord r;
    r.bus = decodeInteger (meta[index::recordBus], 0, 15);
    r.grLeftDb = std::max (0.0f, finiteOr (meta[index::grLeftDb], 0.0f));
    r.grRightDb = std::max (0.0f, finiteOr (meta[index::grRightDb], 0.0f));

    const float code = meta[index::protocolCode];
    r.engagedValid = code >= 3.0f; // false for NaN
    r.engaged = r.engagedValid && decodeFlag (meta[index::engaged]);

    const float complement = finiteOr (meta[index::duvaToSumComplement], 0.0f);
    // The result is the send-to-sum fraction: a complement of 0.3 gives a weight of 0.7, a
    // negative complement gives 1, and anything above 1 gives 0.
    r.sumWeight = complement < 0.0f ? 1.0f : 1.0f - std::min (1.0f, complement);
    r.identity = decodeIdentity (code);
    return r;
}

// ---- SumRecord --------------------------------------------------------------

float encodeMixAndNull (bool bypass, float mixPercent, bool nullTest) noexcept
{
    if (bypass)
        return 0.0f;
    // With mix 75% and the null test on, the result is 2.75. The decoder separates the two parts
    // at 2.
    return clampf (finiteOr (mixPercent, 100.0f) / 100.0f, 0.0f, 1.0f) + (nullTest ? 2.0f : 0.0f);
}

uint32_t packSettings (float unisonPercent, float stereoLinkPercent, float hpfHz, float lpfHz) noexcept
{
    const float c = clampf (finiteOr (unisonPercent, 100.0f) / 100.0f, 0.0f, 1.0f);
    const float l = clampf (finiteOr (stereoLinkPercent, 100.0f) / 100.0f, 0.0f, 1.0f);
    const float h = clampf (finiteOr (hpfHz, 20.0f), 20.0f, 2000.0f);
    const float p = clampf (finiteOr (lpfHz, 20000.0f), 200.0f, 20000.0f);
    // Each setting takes five bits. Unison sits in bits 0–4, stereo link in 5–9, and the two
    // corners in 10–14 and 15–19, each placed logarithmically over two decades. For example, a 200
    // Hz high-pass gives 31·0.5 = 15.5, which rounds to 16. The largest possible result is
    // 1048575, which equals kMaxPackedSettings.
    const float twoDecades = std::log (100.0f);

    const auto b0 = (uint32_t) roundHalfAway (31.0f * c, 0, 31);
    const auto b1 = (uint32_t) roundHalfAway (31.0f * l, 0, 31);
    const auto b2 = (uint32_t) roundHalfAway (31.0f * std::log (h / 20.0f) / twoDecades, 0, 31);
    const auto b3 = (uint32_t) roundHalfAway (31.0f * std::log (p / 200.0f) / twoDecades, 0, 31);
    return b0 + 32u * b1 + 1024u * b2 + 32768u * b3;
}

void encodeSumRecord (const SumRecordFields& f, float* out) noexcept
{
    // No fill is needed here, because every one of indices 0 to 15 is written below.
    out[index::role] = 2.0f;
    out[index::recordBus] = (float) std::clamp (f.bus, 0, 15);
    out[index::engagedCount] = (float) std::max (0, f.engagedCount);
    out[index::mixAndNull] = f.mixAndNull;
    out[index::thresholdDb] = f.thresholdDb;
    out[index::ratioValue] = f.ratioValue;
    out[index::kneeDb] = f.kneeDb;
    out[index::attackMs] = f.attackMs;
    out[index::releaseMs] = f.releaseMs;
    out[index::autoRelease] = f.autoRelease ? 1.0f : 0.0f;
    out[index::makeupDb] = f.makeupDb;
    out[index::collapseAmount] = f.collapseAmount;
    out[index::meanActiveLevelDb] = f.meanActiveLevelDb;
    out[index::detectorMode] = f.detectorMode > 0 ? 1.0f : 0.0f;
    out[index::distribution] = (float) std::clamp (f.distribution, 0, 3);
    out[index::protocolCode] =
        encodeProtocolCode (std::min (f.packedSettings, kMaxPackedSettings), kSumPayloadBits);
}

uint32_t decodePackedSettings (float protocolCode) noexcept
{
    if (! hasPayload (protocolCode))
        return 0;
    // The scale is 2^20, matching kSumPayloadBits.
    return (uint32_t) roundedPayload (protocolCode, 1048576.0f, kMaxPackedSettings);
}

// The low five bits are the unison field: 0..31 maps to 0..1.
float cohesionFromPacked (uint32_t packed) noexcept { return (float) (packed & 31u) / 31.0f; }

DecodedSumRecord decodeSumRecord (const float* meta) noexcept
{
    DecodedSumRecord r;
    r.bus = decodeInteger (meta[index::recordBus], 0, 15);
    r.engagedCount = decodeInteger (meta[index::engagedCount], 0, std::numeric_limits<int>::max() / 2);

    const float m = finiteOr (meta[index::mixAndNull], 0.0f);
    r.nullTest = m >= 2.0f;
    // Codes from 2 to 3 have 2 removed. Values between 1 and 2 have no null test and clamp to a
    // mix of 1.
    r.mix = clampf (r.nullTest ? m - 2.0f : m, 0.0f, 1.0f);

    r.thresholdDb = finiteOr (meta[index::thresholdDb], -18.0f);
    r.ratioValue = finiteOr (meta[index::ratioValue], 4.0f);
    r.kneeDb = finiteOr (meta[index::kneeDb], 6.0f);
    r.attackMs = finiteOr (meta[index::attackMs], 10.0f);
    r.releaseMs = finiteOr (meta[index::releaseMs], 200.0f);
    r.autoRelease = decodeFlag (meta[index::autoRelease]);
    r.makeupDb = clampf (finiteOr (meta[index::makeupDb], 0.0f), -12.0f, 24.0f);
    r.collapseAmount = clampf (finiteOr (meta[index::collapseAmount], 0.0f), 0.0f, 1.0f);
    r.meanActiveLevelDb = finiteOr (meta[index::meanActiveLevelDb], 0.0f);
    // The lower bound is negative, so negative inputs stay negative and map to 0. The result is
    // only ever 0 or 1.
    r.detectorMode = decodeInteger (meta[index::detectorMode], std::numeric_limits<int>::min() / 2, 3) > 0 ? 1 : 0;
    r.distribution = decodeInteger (meta[index::distribution], 0, 3);

    const float code = meta[index::protocolCode];
    r.followable = code >= 3.0f; // false for NaN
    if (r.followable)
        r.generation = std::isfinite (code) ? (int) std::min (std::floor (code), 1.0e6f) : 3;
    // A code from 3 up to just below 5 can be followed but has no packed settings, so cohesion
    // stays at 1.
    r.hasPackedSettings = hasPayload (code);
    if (r.hasPackedSettings)
    {
        r.packedSettings = decodePackedSettings (code);
        r.cohesion = cohesionFromPacked (r.packedSettings);
    }
    return r;
}

// ---- GlobalRecord -------------------------------------------------------------

void encodeGlobalRecord (float lagPercent, float* out) noexcept
{
    std::fill (out, out + kCount, 0.0f);
    out[index::role] = 0.0f;
    // The lag is stored as a fraction, so 25% is stored as 0.25.
    out[index::lagAmount] = clampf (finiteOr (lagPercent, 0.0f) / 100.0f, 0.0f, 1.0f);
}

float decodeLagAmount (float value) noexcept { return clampf (finiteOr (value, 0.0f), 0.0f, 1.0f); }
} // namespace zqk::records

// The three 16-float records carried in a slot's meta field, and the decoding
// rules every reader applies. Records are copied without synchronisation and
// may come from older builds, so nothing read here is trusted: integers are
// rounded and clamped, flags thresholded, non-finite values replaced.
#pragma once

#include <cstdint>

namespace zqk::records
{
inline constexpr int kCount = 16;
inline constexpr int kGeneration = 5;
inline constexpr int kDuvaPayloadBits = 16;
inline constexpr int kSumPayloadBits = 20;
inline constexpr uint32_t kMaxPackedSettings = (1u << 20) - 1u;

namespace index
{
    inline constexpr int role = 0;
    inline constexpr int recordBus = 1;
    inline constexpr int protocolCode = 15;

    // DuvaRecord
    inline constexpr int grLeftDb = 2;
    inline constexpr int engaged = 3;
    inline constexpr int grRightDb = 4;
    inline constexpr int duvaToSumComplement = 5;

    // SumRecord
    inline constexpr int engagedCount = 2;
    inline constexpr int mixAndNull = 3;
    inline constexpr int thresholdDb = 4;
    inline constexpr int ratioValue = 5;
    inline constexpr int kneeDb = 6;
    inline constexpr int attackMs = 7;
    inline constexpr int releaseMs = 8;
    inline constexpr int autoRelease = 9;
    inline constexpr int makeupDb = 10;
    inline constexpr int collapseAmount = 11;
    inline constexpr int meanActiveLevelDb = 12;
    inline constexpr int detectorMode = 13;
    inline constexpr int distribution = 14;

    // GlobalRecord (slot 15)
    inline constexpr int lagAmount = 1;
} // namespace index

enum class Role
{
    none,
    duva,
    sum
};

// ---- shared decoding rules ------------------------------------------------
Role decodeRole (float role) noexcept;
// Non-finite counts as 0; otherwise trunc(x + 0.5), clamped to [lo, hi].
int decodeInteger (float x, int lo, int hi) noexcept;
bool decodeFlag (float x) noexcept;
// Round half away from zero of a float, bounded while still a float.
int64_t roundHalfAway (float x, int64_t lo, int64_t hi) noexcept;

// protocolCode = 5 + payload * 0.999 / 2^bits, in single precision.
float encodeProtocolCode (uint32_t payload, int bits) noexcept;
// A payload is present when the code is finite and at least 5.
bool hasPayload (float protocolCode) noexcept;

// ---- DuvaRecord -----------------------------------------------------------
struct DuvaRecordFields
{
    int bus = 0;
    float grLeftDb = 0.0f;
    bool engaged = false;
    float grRightDb = 0.0f;
    float duvaToSumComplement = 0.0f;
    int feedIdentity = 1;
};

void encodeDuvaRecord (const DuvaRecordFields& fields, float* out16) noexcept;

// 1 - s/100 with s the send-to-sum percentage; s missing/non-finite is 100,
// clamped to 0..100 in advanced mode and 50..100 otherwise.
float duvaToSumComplement (float sendToSumPercent, bool advanced) noexcept;

struct DecodedDuvaRecord
{
    int bus = 0;
    float grLeftDb = 0.0f;
    float grRightDb = 0.0f;
    bool engagedValid = false; // generation 3 or later
    bool engaged = false;
    float sumWeight = 1.0f; // weight of this Duva's audio in the Sum
    int identity = 0;       // 0 = no identity
};

DecodedDuvaRecord decodeDuvaRecord (const float* meta16) noexcept;
// Identity payload: 0 when absent or out of 1..65535.
int decodeIdentity (float protocolCode) noexcept;

// ---- SumRecord ------------------------------------------------------------
struct SumRecordFields
{
    int bus = 0;
    int engagedCount = 0;
    float mixAndNull = 1.0f;
    float thresholdDb = -18.0f;
    float ratioValue = 4.0f;
    float kneeDb = 6.0f;
    float attackMs = 10.0f;
    float releaseMs = 200.0f;
    bool autoRelease = false;
    float makeupDb = 0.0f;
    float collapseAmount = 0.0f;
    float meanActiveLevelDb = 0.0f;
    int detectorMode = 0;
    int distribution = 0;
    uint32_t packedSettings = 0;
};

void encodeSumRecord (const SumRecordFields& fields, float* out16) noexcept;

// 0 when bypassed, else clamp(mix/100, 0, 1) plus 2 when the null test is on.
float encodeMixAndNull (bool bypass, float mixPercent, bool nullTest) noexcept;

uint32_t packSettings (float unisonPercent, float stereoLinkPercent, float hpfHz, float lpfHz) noexcept;

struct DecodedSumRecord
{
    int bus = 0;
    int engagedCount = 0;
    bool nullTest = false;
    float mix = 0.0f;
    float thresholdDb = -18.0f;
    float ratioValue = 4.0f;
    float kneeDb = 6.0f;
    float attackMs = 10.0f;
    float releaseMs = 200.0f;
    bool autoRelease = false;
    float makeupDb = 0.0f;
    float collapseAmount = 0.0f;
    float meanActiveLevelDb = 0.0f;
    int detectorMode = 0; // 0 Peak, 1 RMS
    int distribution = 0;
    int generation = 0;       // 0 when the code is NaN or below 3 (not to be followed)
    bool followable = false;  // protocolCode >= 3 (an infinite code counts as generation 3)
    bool hasPackedSettings = false;
    uint32_t packedSettings = 0;
    float cohesion = 1.0f; // from packedSettings when present
};

DecodedSumRecord decodeSumRecord (const float* meta16) noexcept;
uint32_t decodePackedSettings (float protocolCode) noexcept;
float cohesionFromPacked (uint32_t packed) noexcept;

// ---- GlobalRecord (slot 15) -----------------------------------------------
void encodeGlobalRecord (float lagPercent, float* out16) noexcept;
float decodeLagAmount (float value) noexcept;
} // namespace zqk::records

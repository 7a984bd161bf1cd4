// The detector unit: settings, levels, ballistics, filters, automatic release,
// Collapse and its behaviour on non-finite values.
#include "engine/detector/DetectorUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace
{
// The quiet NaN and the infinity feed the cases that check which settings and inputs get replaced
// or read as silence.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr double pi = 3.14159265358979323846;

// Starts from the DetectorParams defaults and changes only threshold, ratio and knee, so attack
// stays at 10 ms and release at 200 ms, as FreshUnitHoldsDefaults checks. A zero knee gives the
// plain corner that the worked reductions below assume, for example 0 dB over a -40 dB threshold
// at 4:1 giving 30 dB.
zqk::DetectorParams hardKnee (float thresholdDb, float ratio)
{
    zqk::DetectorParams p;
    p.thresholdDb = thresholdDb;
    p.ratioValue = ratio;
    p.kneeDb = 0.0f;
    return p;
}

// Applies the settings first and then resets at the given rate, so each test starts from the
// cleared state that the reset test describes: envelope at 0 dB and level at the -180 dB floor.
zqk::DetectorUnit makeUnit (const zqk::DetectorParams& p, double sampleRate = 48000.0)
{
    zqk::DetectorUnit unit;
    unit.setParams (p);
    unit.reset (sampleRate);
    return unit;
}

// Converts an amplitude ratio to decibels. For example, 0.5 gives about -6.02 dB. A gain of zero
// or less yields -inf or NaN from log10.
float dbFromGain (double gain)
{
    return (float) (20.0 * std::log10 (gain));
}

// The argument n counts samples, so a 1 kHz sine at 48 kHz repeats every 48 samples and starts at
// zero when n is 0.
float sineSample (double amplitude, double hz, double sampleRate, long n)
{
    return (float) (amplitude * std::sin (2.0 * pi * hz * (double) n / sampleRate));
}

// Feeds a constant input pair `count` times and returns the last output.
float feed (zqk::DetectorUnit& unit, float x0, float x1, long count)
{
    // Returns 0 if count is zero or negative, because the loop then never runs.
    float out = 0.0f;

    for (long i = 0; i < count; ++i)
        out = unit.process (x0, x1);

    return out;
}

// Feeds a constant input until the output reaches `level` (from below when
// rising, from above when falling); returns the number of calls it took.
long callsUntil (zqk::DetectorUnit& unit, float x, float level, bool rising, long limit)
{
    // Counting starts at 1, so the result is the number of samples fed, including the one that
    // crossed the level. A result of -1 means the level was not reached within the limit.
    for (long n = 1; n <= limit; ++n)
    {
        const float out = unit.process (x, x);

        if (rising ? out >= level : out <= level)
            return n;
    }

    return -1;
}

//==============================================================================
TEST (DetectorUnit, FreshUnitHoldsDefaults)
{
    // The unit is default-constructed, with no setParams or reset call. This checks the built-in
    // starting values: effectiveRatio already equals the default ratio of 4, and the level starts
    // at the -180 dB floor.
    const zqk::DetectorUnit unit;
    EXPECT_EQ (unit.params.thresholdDb, -18.0f);
    EXPECT_EQ (unit.params.ratioValue, 4.0f);
    EXPECT_EQ (unit.params.kneeDb, 6.0f);
    EXPECT_EQ (unit.params.attackMs, 10.0f);
    EXPECT_EQ (unit.params.releaseMs, 200.0f);
    EXPECT_EQ (unit.params.autoRelease, 0);
    EXPECT_EQ (unit.params.collapseAmount, 0.0f);
    EXPECT_EQ (unit.params.adaptive, 0);
    EXPECT_EQ (unit.params.detectorMode, 0u);
    EXPECT_EQ (unit.params.hpfHz, 20.0f);
    EXPECT_EQ (unit.params.lpfHz, 20000.0f);
    EXPECT_EQ (unit.sampleRate, 48000.0);
    EXPECT_EQ (unit.effectiveRatio, 4.0f);
    EXPECT_EQ (unit.levelDb, -180.0f);
    EXPECT_FALSE (unit.hpfOn);
    EXPECT_FALSE (unit.lpfOn);
}

// The pointer to member lets one loop write any float setting and read it back after setParams.
// The field given is written, and becomes is the value expected afterwards.
struct FloatSetting
{
    const char* name;
    float zqk::DetectorParams::*field;
    float given;
    float becomes;
};

TEST (DetectorUnit, SetParamsSanitisesEverySetting)
{
    using P = zqk::DetectorParams;
    // Each row gives one setting one input. Non-finite values fall back to that setting's default.
    // Out-of-range values land on the bounds: threshold -160..60 dB, ratio 1..100, knee 0..120 dB,
    // attack 0.03..60000 ms, release 1..60000 ms, collapse 0..1, high-pass 20..2000 Hz and
    // low-pass 200..20000 Hz. In-range values such as -31.5 and 2.5 pass unchanged.
    const FloatSetting cases[] = {
        { "thresholdDb", &P::thresholdDb, nan, -18.0f },
        { "thresholdDb", &P::thresholdDb, inf, -18.0f },
        { "thresholdDb", &P::thresholdDb, -inf, -18.0f },
        { "thresholdDb", &P::thresholdDb, -200.0f, -160.0f },
        { "thresholdDb", &P::thresholdDb, 75.0f, 60.0f },
        { "thresholdDb", &P::thresholdDb, -31.5f, -31.5f },
        { "ratioValue", &P::ratioValue, nan, 4.0f },
        { "ratioValue", &P::ratioValue, inf, 4.0f },
        { "ratioValue", &P::ratioValue, 0.5f, 1.0f },
        { "ratioValue", &P::ratioValue, 250.0f, 100.0f },
        { "ratioValue", &P::ratioValue, 2.5f, 2.5f },
        { "kneeDb", &P::kneeDb, nan, 6.0f },
        { "kneeDb", &P::kneeDb, -3.0f, 0.0f },
        { "kneeDb", &P::kneeDb, 500.0f, 120.0f },
        { "attackMs", &P::attackMs, nan, 10.0f },
        { "attackMs", &P::attackMs, 0.01f, 0.03f },
        { "attackMs", &P::attackMs, 1.0e6f, 60000.0f },
        { "releaseMs", &P::releaseMs, nan, 200.0f },
        { "releaseMs", &P::releaseMs, inf, 200.0f },
        { "releaseMs", &P::releaseMs, -inf, 200.0f },
        { "releaseMs", &P::releaseMs, 0.5f, 1.0f },
        { "releaseMs", &P::releaseMs, 100000.0f, 60000.0f },
        { "collapseAmount", &P::collapseAmount, nan, 0.0f },
        { "collapseAmount", &P::collapseAmount, -0.5f, 0.0f },
        { "collapseAmount", &P::collapseAmount, 3.0f, 1.0f },
        { "hpfHz", &P::hpfHz, nan, 20.0f },
        { "hpfHz", &P::hpfHz, 5.0f, 20.0f },
        { "hpfHz", &P::hpfHz, 9000.0f, 2000.0f },
        { "lpfHz", &P::lpfHz, nan, 20000.0f },
        { "lpfHz", &P::lpfHz, 50.0f, 200.0f },
        { "lpfHz", &P::lpfHz, 30000.0f, 20000.0f },
    };

    for (const auto& c : cases)
    {
        // A fresh DetectorParams per case means only the field under test differs from the
        // defaults.
        zqk::DetectorParams p;
        p.*c.field = c.given;
        zqk::DetectorUnit unit;
        unit.setParams (p);
        EXPECT_EQ (unit.params.*c.field, c.becomes) << c.name << " given " << c.given;
    }

    // Only modes 0 and 1 survive. Any other value, including the largest uint32_t, becomes 0,
    // which LevelOfSteadySine shows measures Peak.
    const std::pair<uint32_t, uint32_t> modes[] = { { 0, 0 }, { 1, 1 }, { 2, 0 }, { 7, 0 }, { 0xffffffffu, 0 } };

    for (auto [given, becomes] : modes)
    {
        zqk::DetectorParams p;
        p.detectorMode = given;
        zqk::DetectorUnit unit;
        unit.setParams (p);
        EXPECT_EQ (unit.params.detectorMode, becomes) << "detectorMode given " << given;
    }

    // The two switches are copied as they are.
    zqk::DetectorParams p;
    p.autoRelease = 1;
    p.adaptive = 1;
    zqk::DetectorUnit unit;
    unit.setParams (p);
    EXPECT_EQ (unit.params.autoRelease, 1);
    EXPECT_EQ (unit.params.adaptive, 1);
}

TEST (DetectorUnit, SettingsChangeAndResetKeepOrClearTheRightState)
{
    // A 0 dB input over a -40 dB threshold at 4:1 asks for 30 dB. With the default 10 ms attack,
    // 480 samples form one time constant, so 2000 samples pass 20 dB.
    auto unit = makeUnit (hardKnee (-40.0f, 4.0f));
    feed (unit, 1.0f, 1.0f, 2000);
    const float envelope = unit.envelopeDb;
    ASSERT_GT (envelope, 20.0f);

    // New settings take effect without touching the running envelope.
    auto p = hardKnee (-10.0f, 2.0f);
    // The release is changed as well, so the later check can show that reset keeps every setting,
    // not just the threshold.
    p.releaseMs = 1000.0f;
    unit.setParams (p);
    EXPECT_EQ (unit.envelopeDb, envelope);

    // reset clears the running state but keeps the settings and the last direction and ratio.
    unit.process (1.0f, 1.0f);
    // These are read after one more process call under the new settings. Reset must leave the
    // direction flags and the effective ratio exactly as that call left them.
    const auto attacking = unit.isAttacking;
    const auto releasing = unit.isReleasing;
    const float ratio = unit.effectiveRatio;
    // A new rate clears the envelope to 0 dB, the level to the -180 dB floor and the collapse
    // average to 0 dB. The settings are left alone.
    unit.reset (96000.0);
    EXPECT_EQ (unit.sampleRate, 96000.0);
    EXPECT_EQ (unit.envelopeDb, 0.0f);
    EXPECT_EQ (unit.levelDb, -180.0f);
    EXPECT_EQ (unit.collapseAverageDb, 0.0f);
    EXPECT_EQ (unit.params.thresholdDb, -10.0f);
    EXPECT_EQ (unit.params.releaseMs, 1000.0f);
    EXPECT_EQ (unit.isAttacking, attacking);
    EXPECT_EQ (unit.isReleasing, releasing);
    EXPECT_EQ (unit.effectiveRatio, ratio);
}

//==============================================================================
struct LevelCase
{
    // The case has two input amplitudes because the unit takes two inputs, and each case states
    // which one the reading should follow.
    uint32_t mode;
    double amplitude0, amplitude1;
    float expectedDb;
    float toleranceDb;
    const char* why;
};

TEST (DetectorUnit, LevelOfSteadySine)
{
    // A Peak reading of a sine with amplitude A is 20·log10 A. RMS is 3.01 dB lower (A/√2), so 0.1
    // gives -20 - 3.01 = -23.01 dB. Either mode follows the louder input. Silence reads -180 dB in
    // Peak but -120 dB in RMS, hence the exact floors with zero tolerance.
    const LevelCase cases[] = {
        { 0, 1.0, 1.0, 0.0f, 0.01f, "Peak, full scale" },
        { 0, 0.5, 0.5, -6.0206f, 0.01f, "Peak, half scale" },
        { 0, 0.0, 0.25, -12.0412f, 0.01f, "Peak follows the louder input (second)" },
        { 0, 0.25, 0.0, -12.0412f, 0.01f, "Peak follows the louder input (first)" },
        { 7, 1.0, 1.0, 0.0f, 0.01f, "unknown mode measures Peak" },
        { 1, 1.0, 1.0, -3.0103f, 0.01f, "RMS, full scale" },
        { 1, 0.1, 0.1, -23.0103f, 0.01f, "RMS, -20 dB" },
        { 1, 0.25, 1.0, -3.0103f, 0.01f, "RMS follows the louder input" },
        { 0, 0.0, 0.0, -180.0f, 0.0f, "Peak floor" },
        { 1, 0.0, 0.0, -120.0f, 0.0f, "RMS floor" },
    };

    constexpr double fs = 48000.0;
    // At 48 kHz one cycle of 1 kHz is 48 samples. Ten periods are 480 samples.
    constexpr long period = 48; // 1 kHz

    for (const auto& c : cases)
    {
        zqk::DetectorParams p;
        p.detectorMode = c.mode;
        auto unit = makeUnit (p, fs);

        long n = 0;
        // The first 24000 samples (half a second) are fed only to let the reading settle. Then n
        // carries on, so the measured span continues the same waveform without a phase jump.
        for (; n < 24000; ++n)
            unit.process (sineSample (c.amplitude0, 1000.0, fs, n), sineSample (c.amplitude1, 1000.0, fs, n));

        // Peak: the highest reading of a period; RMS: the mean reading over ten periods.
        double highest = -1000.0, sum = 0.0;
        // A Peak reading rises and falls within a cycle, so its top over one period is compared.
        // An RMS reading is compared as its mean over ten periods.
        const long span = c.mode == 1 ? 10 * period : period;

        for (long end = n + span; n < end; ++n)
        {
            unit.process (sineSample (c.amplitude0, 1000.0, fs, n), sineSample (c.amplitude1, 1000.0, fs, n));
            highest = std::max (highest, (double) unit.levelDb);
            sum += unit.levelDb;
        }

        const double measured = c.mode == 1 ? sum / (double) span : highest;
        EXPECT_NEAR (measured, c.expectedDb, c.toleranceDb) << c.why;
    }
}

struct SettledCase
{
    // The case holds full settings, so one table can mix adaptive, soft-knee, RMS and hard-knee
    // units.
    zqk::DetectorParams params;
    double amplitude;
    bool sine;
    float expectedDb;
    float toleranceDb;
    const char* why;
};

TEST (DetectorUnit, SettledReductionIsLevelMinusCurve)
{
    auto adaptive = hardKnee (-20.0f, 4.0f);
    adaptive.adaptive = 1;
    auto softKnee = hardKnee (-20.0f, 4.0f);
    softKnee.kneeDb = 6.0f;
    auto rms = hardKnee (-20.0f, 2.0f);
    rms.detectorMode = 1;

    // Worked values: a hard knee at 20 dB over and 4:1 gives 20·(1 - 1/4) = 15. Amplitude 0.1 sits
    // exactly at the -20 dB threshold, and a 6 dB knee at 4:1 gives 0.75·3²/12 = 0.5625. Amplitude
    // 0.01 is -40 dB, below the threshold, so the result is exactly 0. An RMS full-scale sine
    // reads -3.01 dB, which is 16.99 dB over, and at 2:1 that halves to 8.495.
    const SettledCase cases[] = {
        { hardKnee (-20.0f, 4.0f), 1.0, false, 15.0f, 1.0e-3f, "20 dB over at 4:1" },
        { adaptive, 1.0, false, 16.356f, 1.0e-3f, "adaptive, 20 dB over at 4:1" },
        { softKnee, 0.1, false, 0.5625f, 1.0e-3f, "at the threshold inside a 6 dB knee" },
        { hardKnee (-20.0f, 4.0f), 0.01, false, 0.0f, 0.0f, "below the threshold" },
        { rms, 1.0, true, 8.4949f, 0.02f, "RMS of a full-scale sine, 16.99 dB over at 2:1" },
    };

    for (const auto& c : cases)
    {
        auto unit = makeUnit (c.params);
        float out = 0.0f;

        // One second at the default 48 kHz, far longer than the 10 ms attack, so the output has
        // settled.
        for (long n = 0; n < 48000; ++n)
        {
            const float x = c.sine ? sineSample (c.amplitude, 1000.0, 48000.0, n) : (float) c.amplitude;
            out = unit.process (x, x);
        }

        EXPECT_NEAR (out, c.expectedDb, c.toleranceDb) << c.why;
        // In every case, including below the threshold, the reduction is never negative.
        EXPECT_GE (out, 0.0f) << c.why;
    }
}

TEST (DetectorUnit, EffectiveRatioRisesWithOvershootWhenAdaptive)
{
    struct Case
    {
        bool adaptive;
        float ratio;
        float overshootDb;
        float expected;
    };

    // The adaptive rows fit ratio + (2·overshoot/ratio + ratio/overshoot)/3. At 4:1 and 20 dB
    // over, that is 4 + (10 + 0.2)/3 ≈ 7.4. At 1:1 it is 1 + (40 + 0.05)/3. The ratio stays as set
    // when adaptive is off, at 3 dB over, and below the threshold.
    const Case cases[] = {
        { false, 4.0f, 20.0f, 4.0f },
        { true, 4.0f, 20.0f, 4.0f + (10.0f + 0.2f) / 3.0f },
        { true, 4.0f, 5.0f, 4.0f + (2.5f + 0.8f) / 3.0f },
        { true, 4.0f, 3.0f, 4.0f },
        { true, 1.0f, 20.0f, 1.0f + (40.0f + 0.05f) / 3.0f },
        { true, 4.0f, -10.0f, 4.0f },
    };

    for (const auto& c : cases)
    {
        auto p = hardKnee (-30.0f, c.ratio);
        p.adaptive = c.adaptive ? 1 : 0;
        auto unit = makeUnit (p);
        // This input level is exactly overshootDb above the -30 dB threshold. A single call is
        // enough, because effectiveRatio is already set after the first sample.
        const auto x = (float) std::pow (10.0, (-30.0 + c.overshootDb) / 20.0);
        unit.process (x, x);
        EXPECT_NEAR (unit.effectiveRatio, c.expected, 1.0e-3) << "overshoot " << c.overshootDb;
    }
}

//==============================================================================
struct BallisticsCase
{
    // The rate is part of each case, so the time constants are shown to be in milliseconds and not
    // in samples.
    double sampleRate;
    float attackMs, releaseMs;
};

TEST (DetectorUnit, AttackAndReleaseAreOnePoleTimeConstants)
{
    const BallisticsCase cases[] = {
        { 48000.0, 1.0f, 50.0f },
        { 48000.0, 10.0f, 200.0f },
        { 44100.0, 30.0f, 1000.0f },
        { 96000.0, 100.0f, 100.0f },
    };

    // A 0 dB step over a -40 dB threshold at 4:1 asks for 30 dB of reduction.
    constexpr float target = 30.0f;
    // In one time constant, a one-pole smoother covers 1 - e⁻¹ ≈ 63.2% of a step. Of the 30 dB
    // target, that is about 18.96 dB.
    const float oneTimeConstant = (float) (1.0 - std::exp (-1.0));

    for (const auto& c : cases)
    {
        auto p = hardKnee (-40.0f, 4.0f);
        p.attackMs = c.attackMs;
        p.releaseMs = c.releaseMs;
        auto unit = makeUnit (p, c.sampleRate);
        const std::string where = "fs " + std::to_string (c.sampleRate) + " attack " + std::to_string (c.attackMs)
                                  + " release " + std::to_string (c.releaseMs);

        // Milliseconds are converted to samples, so 10 ms at 48 kHz is 480 samples, the count the
        // crossing should take.
        const double attackSamples = c.attackMs * 0.001 * c.sampleRate;
        const long attackCalls = callsUntil (unit, 1.0f, target * oneTimeConstant, true, 1000000);
        // The tolerance is 1% of the expected count, but never under 2 samples, which matters for
        // short attacks such as 1 ms (48 samples).
        EXPECT_NEAR ((double) attackCalls, attackSamples, std::max (2.0, 0.01 * attackSamples)) << where;
        EXPECT_TRUE (unit.isAttacking) << where;
        EXPECT_FALSE (unit.isReleasing) << where;

        // A single-precision one-pole stops moving once coefficient x distance falls
        // below half a float step of the envelope: within ulp / (2c) of the target.
        EXPECT_NEAR (feed (unit, 1.0f, 1.0f, (long) (20.0 * attackSamples) + 10), target, 0.02) << where;
        // Once settled, the unit reports neither attacking nor releasing.
        EXPECT_FALSE (unit.isAttacking) << where;
        EXPECT_FALSE (unit.isReleasing) << where;

        const double releaseSamples = c.releaseMs * 0.001 * c.sampleRate;
        // Silence removes the target, and release should take one time constant to fall from 30 dB
        // to 30·e⁻¹ ≈ 11.04 dB.
        const long releaseCalls = callsUntil (unit, 0.0f, target * (1.0f - oneTimeConstant), false, 1000000);
        EXPECT_NEAR ((double) releaseCalls, releaseSamples, std::max (2.0, 0.01 * releaseSamples)) << where;
        EXPECT_FALSE (unit.isAttacking) << where;
        EXPECT_TRUE (unit.isReleasing) << where;
    }
}

// Measures the release time constant (in samples) from the current envelope to silence.
long releaseTimeConstant (zqk::DetectorUnit& unit)
{
    // The measurement starts from wherever the envelope stands, so it holds for any starting
    // reduction. It feeds silence until the envelope reaches from·e⁻¹.
    const float from = unit.envelopeDb;
    return callsUntil (unit, 0.0f, from * (float) std::exp (-1.0), false, 10000000);
}

TEST (DetectorUnit, AutomaticReleaseSlowerOnSteadyFasterOnFluctuatingReduction)
{
    // A 1 ms attack lets each 100 ms burst below reach its target almost at once, so the followers
    // see clean steps.
    auto p = hardKnee (-40.0f, 4.0f);
    p.attackMs = 1.0f;
    p.releaseMs = 200.0f;
    p.autoRelease = 1;
    // The set release of 200 ms is 9600 samples at 48 kHz.
    const double releaseSamples = 0.2 * 48000.0;

    // Steady 30 dB for long enough that the transient index has died away. The
    // slow follower stops about 0.014 dB short of 30 dB (its single-precision
    // step stalls there), so the index keeps a small remainder and the release
    // comes out a few per cent faster than four times the set time.
    auto steady = makeUnit (p);
    // Eight seconds of a constant 30 dB target give the transient index time to die away, so it
    // falls below 0.03.
    feed (steady, 1.0f, 1.0f, 8 * 48000);
    EXPECT_LT (steady.transientIndex, 0.03f);
    const auto steadySamples = (double) releaseTimeConstant (steady);
    // With steady reduction, automatic release runs at about four times the set time: 38400
    // samples, within -10% to +1%.
    EXPECT_LE (steadySamples, 4.0 * releaseSamples * 1.01);
    EXPECT_GE (steadySamples, 4.0 * releaseSamples * 0.9);

    // Reduction alternating between 30 and 15 dB every 100 ms.
    auto fluctuating = makeUnit (p);
    // Inputs of 0 dB and 0.1 (-20 dB) ask for 30 and 15 dB at -40 dB and 4:1. Thirty bursts of
    // 4800 samples are 3 seconds of alternation.
    for (int burst = 0; burst < 30; ++burst)
        feed (fluctuating, burst % 2 == 0 ? 1.0f : 0.1f, burst % 2 == 0 ? 1.0f : 0.1f, 4800);
    EXPECT_GE (fluctuating.transientIndex, 3.0f);

    // While the target is silent the followers and the index hold.
    const float fast = fluctuating.fastFollowerDb;
    // The followers and the index are captured before the release, so the checks below can show
    // the release does not move them.
    const float slow = fluctuating.slowFollowerDb;
    const float index = fluctuating.transientIndex;
    // With fluctuating reduction, release runs at a quarter of the set time: 2400 samples, within
    // 1%.
    EXPECT_NEAR ((double) releaseTimeConstant (fluctuating), releaseSamples / 4.0, 0.01 * releaseSamples / 4.0);
    EXPECT_EQ (fluctuating.fastFollowerDb, fast);
    EXPECT_EQ (fluctuating.slowFollowerDb, slow);
    EXPECT_EQ (fluctuating.transientIndex, index);

    // Switched off, the same fluctuating programme releases at the set time.
    p.autoRelease = 0;
    // The same programme with automatic release off serves as the control for the measurement
    // below.
    auto fixed = makeUnit (p);
    for (int burst = 0; burst < 30; ++burst)
        feed (fixed, burst % 2 == 0 ? 1.0f : 0.1f, burst % 2 == 0 ? 1.0f : 0.1f, 4800);
    // This checks that the fixed release time is reached within 1%, at 9600 samples.
    EXPECT_NEAR ((double) releaseTimeConstant (fixed), releaseSamples, 0.01 * releaseSamples);
}

//==============================================================================
struct SwitchCase
{
    // Each case pairs two corner frequencies with whether each filter should end up switched in.
    float hpfHz, lpfHz;
    bool hpfOn, lpfOn;
};

TEST (DetectorUnit, FilterSwitchPoints)
{
    // The high-pass switches in only above 20.5 Hz and the low-pass only below 19900 Hz. NaN
    // corners fall back to their defaults of 20 and 20000, so both filters stay out.
    const SwitchCase cases[] = {
        { 20.0f, 20000.0f, false, false }, { 20.5f, 19900.0f, false, false }, { 20.6f, 19899.0f, true, true },
        { 2000.0f, 200.0f, true, true },   { 20.6f, 20000.0f, true, false }, { 20.0f, 19899.0f, false, true },
        { nan, nan, false, false },
    };

    for (const auto& c : cases)
    {
        zqk::DetectorParams p;
        p.hpfHz = c.hpfHz;
        p.lpfHz = c.lpfHz;
        auto unit = makeUnit (p);
        EXPECT_EQ ((bool) unit.hpfOn, c.hpfOn) << c.hpfHz;
        EXPECT_EQ ((bool) unit.lpfOn, c.lpfOn) << c.lpfHz;

        // With both filters out of circuit an impulse leaves no tail.
        unit.process (1.0f, 1.0f);
        // With no filter in circuit, a zero after the impulse reads at the -180 dB floor. Any
        // filter in circuit keeps memory of the impulse, so the level stays above the floor.
        unit.process (0.0f, 0.0f);
        EXPECT_EQ (unit.levelDb > -180.0f, c.hpfOn || c.lpfOn) << c.hpfHz << " " << c.lpfHz;
    }
}

// Gain in dB of two cascaded one-pole stages with coefficient c at `hz`: the
// low-pass stage is c / (1 - (1 - c) z^-1), the high-pass stage one minus that.
double twoStageGainDb (bool highPass, double cornerHz, double hz, double fs)
{
    // This is the one-pole coefficient for the corner. For example, 1 kHz at 48 kHz gives c ≈
    // 0.1224.
    const double c = 1.0 - std::exp (-2.0 * pi * cornerHz / fs);
    const double w = 2.0 * pi * hz / fs;
    const double re = 1.0 - (1.0 - c) * std::cos (w), im = (1.0 - c) * std::sin (w);
    const double lowRe = c * re / (re * re + im * im), lowIm = -c * im / (re * re + im * im);
    const double stage = highPass ? std::hypot (1.0 - lowRe, -lowIm) : std::hypot (lowRe, lowIm);
    // The single-stage gain is doubled in decibels because the two identical stages multiply.
    return 2.0 * 20.0 * std::log10 (stage);
}

TEST (DetectorUnit, FilterResponseOfSteadySine)
{
    struct Case
    {
        float hpfHz, lpfHz;
        double sineHz;
    };

    // Each case switches in only one filter, since the other corner sits at its off value. The
    // sine frequencies test the corners themselves, the stop band and the pass band.
    const Case cases[] = {
        { 20.6f, 20000.0f, 20.6 }, { 100.0f, 20000.0f, 100.0 }, { 100.0f, 20000.0f, 30.0 },
        { 20.6f, 20000.0f, 2000.0 }, { 20.0f, 200.0f, 200.0 },  { 20.0f, 1000.0f, 1000.0 },
        { 20.0f, 1000.0f, 4000.0 }, { 20.0f, 1000.0f, 50.0 },
    };

    constexpr double fs = 48000.0;

    for (const auto& c : cases)
    {
        zqk::DetectorParams p;
        p.hpfHz = c.hpfHz;
        p.lpfHz = c.lpfHz;
        auto unit = makeUnit (p, fs);
        // One second of settling is used. The period is rounded up so at least one whole cycle is
        // scanned for its highest reading.
        const auto settle = (long) fs;
        const auto period = (long) std::ceil (fs / c.sineHz);
        double highest = -1000.0;

        for (long n = 0; n < settle + period; ++n)
        {
            const float x = sineSample (1.0, c.sineHz, fs, n);
            unit.process (x, x);

            if (n >= settle)
                highest = std::max (highest, (double) unit.levelDb);
        }

        // The expected curve is chosen by whichever filter is in circuit. That works here only
        // because no case switches in both filters.
        const bool highPass = unit.hpfOn;
        const double corner = highPass ? c.hpfHz : c.lpfHz;
        const double expected = twoStageGainDb (highPass, corner, c.sineHz, fs);
        const std::string where = std::to_string (c.hpfHz) + " / " + std::to_string (c.lpfHz) + " at "
                                  + std::to_string (c.sineHz) + " Hz";
        EXPECT_NEAR (highest, expected, 0.02) << where;

        // At its corner the pair of stages is about 6 dB down.
        if (c.sineHz == corner)
        {
            // A second check is made against a fixed figure, so the helper's formula itself is
            // also tested at the corner.
            EXPECT_NEAR (highest, -6.02, 0.15) << where;
        }
    }
}

// Levels of a filtered impulse response: they depend only on the filter coefficients.
std::vector<float> impulseLevels (float lpfHz, double sampleRate)
{
    // Only the low-pass corner and the rate change here. The high-pass stays at 20 Hz, out of
    // circuit, so the levels reflect the low-pass coefficients alone.
    zqk::DetectorParams p;
    p.lpfHz = lpfHz;
    auto unit = makeUnit (p, sampleRate);
    std::vector<float> levels;

    // Sixteen samples are enough to tell apart two coefficients that differ, since the vectors are
    // compared whole.
    for (int n = 0; n < 16; ++n)
    {
        const float x = n == 0 ? 1.0f : 0.0f;
        unit.process (x, x);
        levels.push_back (unit.levelDb);
    }

    return levels;
}

TEST (DetectorUnit, FilterCornerLimitedToFortyFivePercentOfSampleRate)
{
    // The first sample of a two-stage low-pass impulse response is b², so its
    // level reveals the corner in use.
    const auto firstLevelFor = [] (double cornerHz, double fs)
    { return dbFromGain (std::pow (1.0 - std::exp (-2.0 * pi * cornerHz / fs), 2.0)); };

    // At 44.1 kHz the limit is 0.45·44100 = 19845 Hz. Corners of 19899 and 19870 both fall back to
    // it and give identical levels, while 19800 lies below the limit and differs.
    const auto limited = impulseLevels (19899.0f, 44100.0);
    EXPECT_NEAR (limited[0], firstLevelFor (0.45 * 44100.0, 44100.0), 0.01);
    EXPECT_EQ (limited, impulseLevels (19845.0f, 44100.0));
    EXPECT_EQ (limited, impulseLevels (19870.0f, 44100.0));
    EXPECT_NE (limited, impulseLevels (19800.0f, 44100.0));

    // At 48 kHz the limit (21,600 Hz) is above every low-pass corner.
    const auto free = impulseLevels (19899.0f, 48000.0);
    // The low-pass is still in circuit because 19899 is below 19900, and at 48 kHz it keeps its
    // own corner.
    EXPECT_NEAR (free[0], firstLevelFor (19899.0, 48000.0), 0.01);
    EXPECT_NE (free, impulseLevels (19845.0f, 48000.0));
}

//==============================================================================
TEST (DetectorUnit, CollapseRisesToAtMostFourDb)
{
    // At 100:1, a 0 dB step over a -40 dB threshold asks for 40·(1 - 1/100) = 39.6 dB. A 1 ms
    // attack makes the envelope run well ahead of the average.
    auto p = hardKnee (-40.0f, 100.0f);
    p.attackMs = 1.0f;
    p.collapseAmount = 1.0f;

    // A 0 dB step asks for 39.6 dB of reduction at once: far more than 3 dB above the average.
    auto unit = makeUnit (p);
    float highest = 0.0f;
    long riseCalls = -1;

    for (long n = 1; n <= 48000; ++n)
    {
        const float out = unit.process (1.0f, 1.0f);
        // On every sample the output is the envelope plus the collapse extra, floored at zero.
        EXPECT_EQ (out, std::max (unit.envelopeDb + unit.collapseExtraDb, 0.0f));
        highest = std::max (highest, unit.collapseExtraDb);

        // This time constant for the rise is the first sample at which the extra reaches 63.2% of
        // the 4 dB ceiling, about 2.53 dB. The expected count is about 96 samples, which is 2 ms.
        if (riseCalls < 0 && unit.collapseExtraDb >= 4.0f * (float) (1.0 - std::exp (-1.0)))
            riseCalls = n;
    }

    EXPECT_LE (highest, 4.0f);
    EXPECT_GT (highest, 3.9f);
    EXPECT_NEAR ((double) riseCalls, 0.002 * 48000.0, 3.0) << "rises in about 2 ms";
    EXPECT_LT (unit.collapseExtraDb, 0.05f) << "falls away once the average catches up";

    // A smaller amount scales the extra reduction below the 4 dB ceiling.
    p.collapseAmount = 0.1f;
    // The unit is rebuilt, so the second run starts with a zero average and no leftover extra from
    // the first.
    unit = makeUnit (p);
    highest = 0.0f;

    for (long n = 0; n < 48000; ++n)
    {
        unit.process (1.0f, 1.0f);
        highest = std::max (highest, unit.collapseExtraDb);
    }

    // The bounds fit an extra of amount × 0.6 × (jump - 3 dB): 0.1 × 0.6 × 36.6 ≈ 2.2 dB, which
    // must exceed 80% of itself, about 1.76 dB. At amount 1 the same rule would give about 22 dB,
    // which the 4 dB ceiling cuts.
    EXPECT_LE (highest, 0.1f * 0.6f * (39.6f - 3.0f));
    EXPECT_GT (highest, 0.8f * 0.1f * 0.6f * (39.6f - 3.0f));
}

TEST (DetectorUnit, CollapseNeedsAJumpAndAnAmount)
{
    auto p = hardKnee (-40.0f, 100.0f);
    p.collapseAmount = 1.0f;

    // A jump of less than 3 dB above the average adds nothing.
    auto small = makeUnit (p);
    // An input of -37.5 dB is 2.5 dB over the threshold. At 100:1 that asks for about 2.48 dB,
    // under the 3 dB jump that collapse needs.
    const float slightlyOver = (float) std::pow (10.0, -37.5 / 20.0);
    for (long n = 0; n < 48000; ++n)
    {
        small.process (slightlyOver, slightlyOver);
        ASSERT_EQ (small.collapseExtraDb, 0.0f);
    }

    // An amount of 0.001 or less clears the extra reduction in the same sample.
    auto unit = makeUnit (p);
    // Ten milliseconds of the 0 dB step push the extra above 3 dB before the amount is cut.
    feed (unit, 1.0f, 1.0f, 480);
    ASSERT_GT (unit.collapseExtraDb, 3.0f);
    // This amount sits exactly at the 0.001 limit, so it must count as off.
    p.collapseAmount = 0.001f;
    unit.setParams (p);
    unit.process (1.0f, 1.0f);
    EXPECT_EQ (unit.collapseExtraDb, 0.0f);
}

//==============================================================================
struct BadInputCase
{
    // Spoil and stands receive the same clean samples, and each turns them into the inputs for its
    // own unit.
    const char* name;
    std::function<void (float&, float&)> spoil;  // replaces the inputs of the bad burst
    std::function<void (float&, float&)> stands; // what a twin unit is fed instead
};

struct DetectorSetup
{
    const char* name;
    uint32_t mode;
    float hpfHz, lpfHz;
};

TEST (DetectorUnit, NonFiniteInputsReadAsSilence)
{
    // This helper is shared by the replacements, which show that a non-finite value counts as
    // silence on its own input only.
    const auto zero = [] (float& x) { x = 0.0f; };
    // NaN or infinity on an input matches a twin fed zero on that input. Huge finite inputs of
    // ±1e30 match a twin fed ±1e6, so input magnitude is limited at or below 1e6.
    const BadInputCase cases[] = {
        { "NaN on both", [] (float& a, float& b) { a = b = nan; }, [&] (float& a, float& b) { zero (a), zero (b); } },
        { "+inf on both", [] (float& a, float& b) { a = b = inf; }, [&] (float& a, float& b) { zero (a), zero (b); } },
        { "-inf on both", [] (float& a, float& b) { a = b = -inf; }, [&] (float& a, float& b) { zero (a), zero (b); } },
        { "NaN on the first", [] (float& a, float&) { a = nan; }, [&] (float& a, float&) { zero (a); } },
        { "inf on the second", [] (float&, float& b) { b = inf; }, [&] (float&, float& b) { zero (b); } },
        { "huge finite values are clamped", [] (float& a, float& b) { a = 1.0e30f, b = -1.0e30f; },
          [] (float& a, float& b) { a = 1.0e6f, b = -1.0e6f; } },
    };

    // Both detector modes are covered with the filters out and with both filters in, so bad values
    // are checked against filter memory too.
    const DetectorSetup setups[] = {
        { "Peak", 0, 20.0f, 20000.0f },
        { "RMS", 1, 20.0f, 20000.0f },
        { "Peak with filters", 0, 80.0f, 8000.0f },
        { "RMS with filters", 1, 80.0f, 8000.0f },
    };

    for (const auto& setup : setups)
    {
        for (const auto& c : cases)
        {
            auto p = hardKnee (-30.0f, 4.0f);
            p.detectorMode = setup.mode;
            p.hpfHz = setup.hpfHz;
            p.lpfHz = setup.lpfHz;
            // Automatic release and collapse are switched on, so their state also has to stay
            // identical through the bad burst.
            p.autoRelease = 1;
            p.collapseAmount = 0.5f;
            auto spoilt = makeUnit (p);
            auto twin = makeUnit (p);

            for (long n = 0; n < 24000; ++n)
            {
                // Different amplitudes and frequencies on the two inputs mean a bad value on one
                // input is not masked by an identical clean one.
                float a = sineSample (0.5, 440.0, 48000.0, n), b = sineSample (0.3, 660.0, 48000.0, n);
                float a2 = a, b2 = b;

                // A 200-sample burst starts 6000 samples in, once the state is running, and 17800
                // clean samples follow to show nothing lingers.
                if (n >= 6000 && n < 6200)
                {
                    c.spoil (a, b);
                    c.stands (a2, b2);
                }

                const float out = spoilt.process (a, b);
                // Exact equality on every sample, output and level alike, proves the bad burst
                // leaves no trace the substitute would not leave.
                ASSERT_EQ (out, twin.process (a2, b2)) << setup.name << ", " << c.name << ", sample " << n;
                ASSERT_EQ (spoilt.levelDb, twin.levelDb) << setup.name << ", " << c.name << ", sample " << n;
                ASSERT_TRUE (std::isfinite (out) && out >= 0.0f);
            }
        }
    }

    // With both filters off, Peak mode and silence reading as NaN: floor level, no reduction.
    auto unit = makeUnit (hardKnee (-30.0f, 4.0f));
    // NaN on one input and infinity on the other both read as zero. In Peak mode with no filters,
    // that gives the -180 dB floor and no reduction.
    EXPECT_EQ (unit.process (nan, inf), 0.0f);
    EXPECT_EQ (unit.levelDb, -180.0f);
}

TEST (DetectorUnit, NonFiniteOutputResetsStateAndReturnsZero)
{
    // Each fault is written straight into a running unit's state, so the guard on the output is
    // tested apart from the input guard.
    const std::pair<const char*, std::function<void (zqk::DetectorUnit&)>> faults[] = {
        { "NaN envelope", [] (zqk::DetectorUnit& u) { u.envelopeDb = nan; } },
        { "infinite envelope", [] (zqk::DetectorUnit& u) { u.envelopeDb = inf; } },
        { "negative infinite envelope", [] (zqk::DetectorUnit& u) { u.envelopeDb = -inf; } },
        { "infinite Collapse reduction", [] (zqk::DetectorUnit& u) { u.collapseExtraDb = inf; } },
    };

    auto p = hardKnee (-40.0f, 4.0f);
    p.autoRelease = 1;
    p.collapseAmount = 1.0f;

    for (const auto& [name, fault] : faults)
    {
        auto unit = makeUnit (p);
        // A hundred milliseconds of a 30 dB target fill the envelope, the followers and the
        // collapse state before the fault.
        feed (unit, 1.0f, 1.0f, 4800);
        fault (unit);

        // After a non-finite result, the next call returns 0 and clears every running value. It
        // does not carry the fault into the next sample.
        EXPECT_EQ (unit.process (1.0f, 1.0f), 0.0f) << name;
        EXPECT_EQ (unit.envelopeDb, 0.0f) << name;
        EXPECT_EQ (unit.collapseExtraDb, 0.0f) << name;
        EXPECT_EQ (unit.collapseAverageDb, 0.0f) << name;
        EXPECT_EQ (unit.transientIndex, 0.0f) << name;
        EXPECT_EQ (unit.fastFollowerDb, 0.0f) << name;
        EXPECT_EQ (unit.slowFollowerDb, 0.0f) << name;

        // It then starts again from nothing, exactly like a unit that has just been reset.
        auto fresh = makeUnit (p);
        // The repaired unit must then match a freshly reset twin bit for bit for 10 ms.
        for (int n = 0; n < 480; ++n)
            ASSERT_EQ (unit.process (1.0f, 1.0f), fresh.process (1.0f, 1.0f)) << name << ", sample " << n;
    }
}
} // namespace

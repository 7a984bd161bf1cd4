// One channel of detector and gain computer, compiled into both plug-ins.
// Single precision throughout (except the sample rate and the curve's
// progressive section), so that the Sum's curve and a Duva's local reduction
// agree with every other build.
#pragma once

#include "engine/detector/CurveShape.h"

#include <cstdint>

namespace zqk
{
namespace run
{
    struct Measured;
}

// The static transfer curve: output level (dB) for an input level (dB).
float computeCurve (bool adaptive, float inputDb, float thresholdDb, float ratio, float kneeDb) noexcept;

struct DetectorParams
{
    float thresholdDb = -18.0f;
    float ratioValue = 4.0f;
    float kneeDb = 6.0f;
    float attackMs = 10.0f;
    float releaseMs = 200.0f;
    uint8_t autoRelease = 0;
    float collapseAmount = 0.0f;
    uint8_t adaptive = 0;
    uint32_t detectorMode = 0; // 0 Peak, 1 RMS
    float hpfHz = 20.0f;
    float lpfHz = 20000.0f;
};

// What a run of samples showed, for meters and indicators. A run merges into
// it, so one summary can gather several runs.
struct RunSummary
{
    float maxLevelDb = -180.0f;
    float maxEffectiveRatio = 0.0f;
    float maxCollapseExtraDb = 0.0f;
    int lastDirection = 0; // of the last sample that attacked (1) or released (-1)
};

class DetectorUnit
{
public:
    void setParams (const DetectorParams& newParams) noexcept;
    void updateCoefficients() noexcept;
    void reset (double newSampleRate) noexcept;
    float process (float x0, float x1) noexcept;

    // n samples with the present settings at once: gr[k] and the unit's state
    // afterwards are exactly what n calls of process would have given.
    void processRun (const float* in0, const float* in1, float* gr, int n, RunSummary& summary) noexcept;

    // The three units of a stereo pair in one pass: left sees (l, l), right sees
    // (r, r) and linked sees (l, r); without a right unit (a mono host) linked
    // sees (l, l). Each result is exactly that of its own processRun.
    // summaries: left, right, linked.
    static void processStereoRun (DetectorUnit& left, DetectorUnit* right, DetectorUnit& linked, const float* l,
                                  const float* r, float* grLeft, float* grRight, float* grLinked, int n,
                                  RunSummary* summaries) noexcept;

    static constexpr int runChunk = 64;

    DetectorParams params;
    double sampleRate = 48000.0;
    float attackCoeff = 0.0f;
    float releaseCoeff = 0.0f;
    float rmsCoeff = 0.0f;
    float envelopeDb = 0.0f;
    float meanSquare[2] = {0.0f, 0.0f};
    float collapseAverageCoeff = 0.0f, collapseRiseCoeff = 0.0f, collapseFallCoeff = 0.0f;
    float collapseAverageDb = 0.0f;
    float collapseExtraDb = 0.0f;
    uint8_t isAttacking = 0, isReleasing = 0;
    float effectiveRatio = 4.0f;
    float fastReleaseCoeff = 0.0f, slowReleaseCoeff = 0.0f;
    float fastFollowerCoeff = 0.0f, slowFollowerCoeff = 0.0f;
    float transientRiseCoeff = 0.0f, transientFallCoeff = 0.0f;
    float fastFollowerDb = 0.0f, slowFollowerDb = 0.0f;
    float transientIndex = 0.0f;
    uint8_t hpfOn = 0, lpfOn = 0;
    float hpfCoeff = 0.0f, lpfCoeff = 0.0f;
    float highPassState[2][2] = {};
    float lowPassState[2][2] = {};
    float levelDb = -180.0f;

    DetectorUnit() noexcept;

private:
    // The part of the curve fixed by ratio and knee, rebuilt whenever either
    // differs (the owner may write the ratio directly between calls).
    // What the coefficients were last worked out from: a Duva applies the same
    // settings again with every block, which then costs no exponential.
    double coefficientRate = -1.0;
    float coefficientAttackMs = 0.0f, coefficientReleaseMs = 0.0f, coefficientHpfHz = 0.0f, coefficientLpfHz = 0.0f;

    float shapeRatio = 4.0f;
    float shapeKnee = 6.0f;
    curve::Shape curveShape;

    const curve::Shape& currentCurveShape() noexcept;
    float filteredInput (int input, float x) noexcept;
    float peakLevel (float in0, float in1) const noexcept;
    float rmsLevel (float in0, float in1) noexcept;
    float ratioInForce (float inputLevelDb) const noexcept;
    float targetReduction (float inputLevelDb) noexcept;
    float releaseCoefficient (float targetDb) noexcept;
    void followCollapse (float targetDb) noexcept;
    void followTarget (float targetDb, float releaseCoefficientNow) noexcept;
    void clearEnvelopeState() noexcept;

    void measure (const float* in0, const float* in1, int n, run::Measured& m) noexcept;
    void levelArguments (const float* in0, const float* in1, int n, float* argument) noexcept;
    bool channelsAgree() const noexcept;
    void copyChannelState() noexcept;
    static bool linkedAgrees (const DetectorUnit& p, const DetectorUnit& q, const DetectorUnit& linked) noexcept;
    void pickLinked (const DetectorUnit& p, const DetectorUnit& q, const run::Measured& a, const run::Measured& b,
                     int n, run::Measured& c) noexcept;
    static void follow (DetectorUnit* const* units, const run::Measured* const* measured, float* const* gr, int count,
                        int n, RunSummary* const* summaries) noexcept;
    void summarise (const run::Measured& m, int n, RunSummary& summary) noexcept;
};
} // namespace zqk

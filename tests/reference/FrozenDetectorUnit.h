// The detector unit exactly as it was computed one sample at a time before the
// run-based engine, kept only as the reference the engine is checked against
// (tests) and timed against (benchmarks). Do not improve it.
#pragma once

#include "FrozenCurveShape.h"
#include "engine/detector/DetectorUnit.h"

#include <cstdint>

namespace zqk::frozen
{
// Off: the maths library's log10 and exp, as before. On: the engine's own ones,
// so that every other difference can be checked to the bit.
void useOwnTranscendentals (bool on) noexcept;
float log10Of (float x) noexcept;
float expOf (float x) noexcept;

class DetectorUnit
{
public:
    void setParams (const DetectorParams& newParams) noexcept;
    void updateCoefficients() noexcept;
    void reset (double newSampleRate) noexcept;
    float process (float x0, float x1) noexcept;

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
};
} // namespace zqk::frozen

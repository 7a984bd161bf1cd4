// The kernels behind DetectorUnit::processRun and processStereoRun, inside the
// detector library only.
//
// A run splits each sample's work in two. What does not feed back (conditioning,
// level, logarithm, ratio and static curve) is computed for a chunk of samples
// at once, four at a time, with the same single operations as process so that
// every bit agrees (MeasureKernels.cpp); only the recursions (followers,
// collapse, envelope) remain per sample, and those of the units of a stereo pair
// run side by side so that one unit's latency hides behind the others' work
// (FollowKernels.cpp). The unit decides what runs and keeps its state
// (DetectorUnit.cpp); the kernels see arrays and copies of that state.
#pragma once

#include "engine/detector/CurveShape.h"
#include "engine/detector/DetectorUnit.h"
#include "engine/detector/AlwaysInline.h"
#include "engine/detector/FourWide.h"

#include <algorithm>
#include <cmath>


namespace zqk::run
{
constexpr int chunk = DetectorUnit::runChunk;

// Large enough for any real signal, small enough that its square stays finite.
constexpr float sampleLimit = 1.0e6f;

constexpr float silenceDb = -180.0f;

inline float conditioned (float x) noexcept
{
    if (!std::isfinite (x))
        return 0.0f;

    return std::clamp (x, -sampleLimit, sampleLimit);
}

struct Measured
{
    // Level argument (the value whose logarithm is the level), level, ratio in
    // force and target reduction of each sample of a chunk; a multiple of four
    // long, so that the last group of four needs no tail.
    alignas (16) float argument[chunk];
    alignas (16) float level[chunk];
    alignas (16) float ratio[chunk];
    alignas (16) float target[chunk];
};

// The recursions of one unit with the coefficients they use, held in locals
// while a chunk runs.
struct Follower
{
    DetectorUnit* unit;
    float envelope, collapseAverage, collapseExtra, fastFollower, slowFollower, transient;
    float attack, release, fastRelease, slowRelease, fastFollowerCoeff, slowFollowerCoeff, transientRise, transientFall,
        collapseAverageCoeff, collapseRise, collapseFall, collapseAmount;
    float lastDelta = 0.0f;
    float maxExtra = 0.0f;

    explicit Follower (DetectorUnit& u) noexcept
        : unit (&u), envelope (u.envelopeDb), collapseAverage (u.collapseAverageDb), collapseExtra (u.collapseExtraDb),
          fastFollower (u.fastFollowerDb), slowFollower (u.slowFollowerDb), transient (u.transientIndex),
          attack (u.attackCoeff), release (u.releaseCoeff), fastRelease (u.fastReleaseCoeff),
          slowRelease (u.slowReleaseCoeff), fastFollowerCoeff (u.fastFollowerCoeff),
          slowFollowerCoeff (u.slowFollowerCoeff), transientRise (u.transientRiseCoeff),
          transientFall (u.transientFallCoeff), collapseAverageCoeff (u.collapseAverageCoeff),
          collapseRise (u.collapseRiseCoeff), collapseFall (u.collapseFallCoeff),
          collapseAmount (u.params.collapseAmount)
    {
    }

    void store() const noexcept
    {
        unit->envelopeDb = envelope;
        unit->collapseAverageDb = collapseAverage;
        unit->collapseExtraDb = collapseExtra;
        unit->fastFollowerDb = fastFollower;
        unit->slowFollowerDb = slowFollower;
        unit->transientIndex = transient;
    }

    // One sample of process from step 5 on, in the same order.
    template <bool autoRelease, bool collapse> ZQK_ALWAYS_INLINE float step (float targetDb) noexcept;
};

// What fixes the static curve of a chunk.
struct CurveSettings
{
    const curve::Shape& shape;
    float levelScale; // 20 for Peak, 10 for RMS: the level is scale * log10 (argument)
    float thresholdDb;
    float baseRatio;
    bool adaptive;
};

#if ZQK_FOUR_WIDE
// Level arguments in Peak mode without filters: max (1e-9, |conditioned|) of
// the louder input.
void peakArguments (const float* in0, const float* in1, int n, float* argument) noexcept;

// From the logarithms of the arguments (in m.level) to level, target reduction
// and, on the adaptive curve, ratio in force, for `padded` samples. The
// progressive section of the adaptive curve is left to the caller.
void levelsAndTargets (const CurveSettings& settings, int padded, Measured& m) noexcept;
#endif

// The linked unit's chunk from its two sides': each sample from the side with
// the larger level argument.
void pickLouder (const Measured& p, const Measured& q, int n, Measured& linked) noexcept;

// The largest level and ratio of a chunk, merged into maxLevel and maxRatio.
void mergeMaxima (const Measured& m, int n, float& maxLevel, float& maxRatio) noexcept;

// The recursions of count (1 to 3) units of the same kind over n samples of
// their targets: gr[u] gets each unit's reduction, deltas[u] each sample's
// envelope delta.
void follow (bool autoRelease, bool collapse, Follower* followers, int count, const float* const* targets,
             float* const* gr, float (*deltas)[chunk], int n) noexcept;
} // namespace zqk::run

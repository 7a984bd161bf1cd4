// The Duva's per-sample part: the delayed audio and settings of a block, span by span,
// through the local detectors, the blend with the Sum's reduction, the lag line and the
// output stage. Each step keeps its eight-wide, four-wide and per-sample forms together;
// they compute the same bits, so whichever path a processor takes the output is the same.
#include "engine/duva/ZQKDuvaProcessor.h"

#include "engine/detector/AlwaysInline.h"
#include "engine/detector/FourWide.h"
#include "engine/detector/Transcendental.h"
#include "engine/duva/DuvaDistribution.h"

#include <algorithm>
#include <bit>
#include <cmath>


namespace zqk
{
namespace
{
    constexpr int spanLength = DetectorUnit::runChunk;
    constexpr float maxReductionDb = 120.0f;
    constexpr float lnTenOverTwenty = 0.115129254649702f; // 10^(x/20) == exp(x * ln(10) / 20)

#if ZQK_FOUR_WIDE
    using fourwide::clampTo;
    using fourwide::clampTo8;
    using fourwide::finiteMask;
    using fourwide::finiteMask8;
    using fourwide::finiteOrZero;
    using fourwide::finiteOrZero8;
    using fourwide::largestLane;
    using fourwide::largestLane8;
    using fourwide::maxOf;
    using fourwide::maxOf8;
#endif

    float finiteOrZero (float value) noexcept
    {
        return std::isfinite (value) ? value : 0.0f;
    }

    // A value per sample of a span, or one value for all of them (mask 0): the
    // four-wide loops then read the same four copies, and nothing is filled per sample.
    struct SpanValues
    {
        alignas (16) float v[spanLength];
        int mask = -1;

        float operator[] (int i) const noexcept { return v[i & mask]; }
        const float* at (int i) const noexcept { return v + (i & mask); }

        void setAll (float value) noexcept
        {
            std::fill_n (v, 8, value);
            mask = 0;
        }

        float* perSample() noexcept
        {
            mask = -1;
            return v;
        }
    };

    // A ramp's values for a span: a ramp at rest returns exactly its target.
    template <typename Ramp> void rampValues (Ramp& ramp, SpanValues& out, int n) noexcept
    {
        if (!ramp.isSmoothing())
        {
            out.setAll (ramp.getTargetValue());
            return;
        }

        float* values = out.perSample();
        for (int i = 0; i < n; ++i)
            values[i] = ramp.getNextValue();
    }

    float largestMagnitude (const float* samples, int n, float largest) noexcept;
} // namespace

// A stretch of the block whose delayed samples share one control record and
// lie contiguous in the delay lines (and at most one detector chunk long).
struct ZQKDuvaProcessor::Span
{
    int start = 0; // within the block
    int n = 0;
    int readIndex = 0, writeIndex = 0;
    int recordSlot = 0;
};

// What the steps of one span hand on to each other, per sample of the span.
struct ZQKDuvaProcessor::SpanState
{
    bool eightWide = false;
    int outputChannels = 1;

    // 1. The delayed audio, trimmed and untrimmed.
    float trimmed[2][spanLength], raw[2][spanLength];
    // 2. Reductions of the left, right and linked local units.
    float local[3][spanLength];
    // 3. The followed settings, the connection and bypass.
    SpanValues makeupDb, mix, nullAmount, connected, bypassWet;
    // 4. The Sum's reduction per channel, and cohesion.
    SpanValues joined[2], cohesion;
    // 5. Availability of the shared curve, local and shared scales, link and lag.
    SpanValues sumGr, dryWet, share, link;
    bool lagAtRest = true;
    int restingLag = 0;
    int lagSamples[spanLength];
    // 6. The blended reduction after the lag line.
    float lagged[2][spanLength];
};

// 7. Output gain per channel in dB and as a factor. An object of its own, apart from the
//    span's values it is computed from, so that the compiler sees the two never overlap.
struct ZQKDuvaProcessor::OutputGains
{
    float db[2][spanLength], factor[2][spanLength];
};

ZQKDuvaProcessor::LoopResult ZQKDuvaProcessor::runSampleLoop (juce::AudioBuffer<float>& buffer,
                                                              const BlockState& block) noexcept
{
    LoopResult result;
    settingsStale = block.filtersChanged;
    ratioCache = 0.0f;

    // 1. This block's record, stored once.
    const int recordSlot = nextRecordSlot;
    blockRecords[(size_t)recordSlot] = block.taken;
    nextRecordSlot = recordSlot + 1 < delayLength ? recordSlot + 1 : 0;

    // 2. Spans of the delayed audio that share one record.
    const int delay = delaySamples.load (std::memory_order_relaxed);
    for (int start = 0; start < block.n;)
    {
        Span span;
        span.start = start;
        span.writeIndex = writeIndex;
        span.readIndex = writeIndex >= delay ? writeIndex - delay : writeIndex - delay + delayLength;
        span.recordSlot = recordSlot;

        const int longest =
            std::min ({block.n - start, spanLength, delayLength - span.readIndex, delayLength - span.writeIndex});
        const auto* index = recordIndexRing.data() + span.readIndex;
        int n = 1;
        while (n < longest && index[n] == index[0])
            ++n;
        span.n = n;

        runSpan (buffer, block, span, result);
        start += n;
    }

    return result;
}

void ZQKDuvaProcessor::runSpan (juce::AudioBuffer<float>& buffer, const BlockState& block, const Span& span,
                                LoopResult& result) noexcept
{
    const int n = span.n;
    const ControlRecord& record = blockRecords[(size_t)recordIndexRing[(size_t)span.readIndex]];

    SpanState s;
#if ZQK_FOUR_WIDE
    // Follows the detector library's choice, so forcing a narrower path there covers this one too.
    s.eightWide = math::activePath() == math::Path::avx2;
#endif
    s.outputChannels = block.hostChannels > 1 ? 2 : 1;

    // 1. Delay lines and record index: read the delayed span, write this block's.
    exchangeDelayedAudio (span, s);
    for (int c = 0; c < s.outputChannels; ++c)
        result.blockPeak = largestMagnitude (s.trimmed[c], n, result.blockPeak);

    // 2. Local detectors.
    runLocalUnits (record, block, n, s, result);

    // 3. Ramps of the followed settings, the connection and bypass.
    rampFollowedSettings (record, block, n, s);

    // 4. The Sum's reduction and cohesion, held while the curve is missing.
    const float sumGrTarget = takeSumReduction (record, block, span, s);

    // 5. Availability of the shared curve, local and shared scales, link and lag.
    rampScalesAndLag (block, sumGrTarget, n, s);

    // 6. Blend of local and shared reduction per channel, then the lag line.
    for (int c = 0; c < s.outputChannels; ++c)
    {
        float blended[spanLength];
        blendReductions (s, c, n, blended, result.blockMax[c]);
        delayByLag (s, c, n, blended);
    }

    // 7. Makeup, mix, null test, connection and bypass per channel.
    OutputGains gains;
    for (int c = 0; c < s.outputChannels; ++c)
    {
        float* out = buffer.getWritePointer (c, block.offset + span.start);
        if (record.foundSum)
        {
            outputGains (s, c, n, gains);
            writeOutputFollowingSum (s, gains, c, n, out);
        }
        else
        {
            writeOutputWithoutSum (s, c, n, out);
        }
    }

    // 8. Advance the delay lines, record index and lag lines together.
    const int w = span.writeIndex;
    writeIndex = w + n < delayLength ? w + n : w + n - delayLength;
    lagIndex = (lagIndex + n) % lagLength;
}

// ---- 1. delay lines and record index ---------------------------------------

ZQK_ALWAYS_INLINE void ZQKDuvaProcessor::exchangeDelayedAudio (const Span& span, SpanState& s) noexcept
{
    const int n = span.n;
    const int r = span.readIndex, w = span.writeIndex;

    for (int c = 0; c < 2; ++c)
    {
        std::copy_n (trimmedDelay[c].data() + r, n, s.trimmed[c]);
        std::copy_n (rawDelay[c].data() + r, n, s.raw[c]);
        std::copy_n (trimmedInput.getReadPointer (c) + span.start, n, trimmedDelay[c].data() + w);
        std::copy_n (rawInput.getReadPointer (c) + span.start, n, rawDelay[c].data() + w);
    }
    std::fill_n (recordIndexRing.data() + w, n, (int32_t)span.recordSlot);
}

namespace
{
    // The largest of a running largest and the samples' magnitudes. Magnitudes are never NaN and
    // never -0, so the largest is the same in any order.
    float largestMagnitude (const float* samples, int n, float largest) noexcept
    {
        int i = 0;
#if ZQK_FOUR_WIDE
        __m128 peak = _mm_setzero_ps();
        const __m128 absMask = _mm_castsi128_ps (_mm_set1_epi32 (0x7FFFFFFF));
        for (; i + 4 <= n; i += 4)
            peak = _mm_max_ps (peak, _mm_and_ps (_mm_loadu_ps (samples + i), absMask));
        largest = largestLane (peak, largest);
#endif
        for (; i < n; ++i)
            largest = std::max (largest, std::abs (samples[i]));
        return largest;
    }
} // namespace

// ---- 2. local detectors ----------------------------------------------------

void ZQKDuvaProcessor::applyFollowedSettings (const ControlRecord& record, const BlockState& block) noexcept
{
    auto settings = record.settings;
    settings.adaptive = record.distribution == duva::adaptive ? 1 : 0;
    settings.hpfHz = block.hpf;
    settings.lpfHz = block.lpf;

    for (auto* unit : {&localLeft, &localRight, &localLinked})
        unit->setParams (settings);

    lastAppliedCounter = record.sumSeenCounter;
    lastAppliedHpfHz = block.hpf;
    lastAppliedLpfHz = block.lpf;

    makeupRamp.setTargetValue (record.makeupDb);
    mixRamp.setTargetValue (record.mix);
    nullRamp.setTargetValue (record.nullTest ? 1.0f : 0.0f);
    cohesionRamp.setTargetValue (record.cohesion);
}

ZQK_ALWAYS_INLINE void ZQKDuvaProcessor::renewUnitSettings (const ControlRecord& record,
                                                            const BlockState& block) noexcept
{
    // Settings travel with the audio: renewed when a new block's record arrives.
    bool justApplied = false;
    if (record.sumSeenCounter != lastAppliedCounter || settingsStale)
    {
        applyFollowedSettings (record, block);
        settingsStale = false;
        justApplied = true;
    }

    if (justApplied || !(ratioCache > 0.0f))
    {
        ratioCache = duva::distributionRatio (record.distribution, record.settings.ratioValue, record.engagedCount,
                                              record.sendsOnMyBus, block.ownLevelDb, record.meanActiveLevelDb);
        const float unitRatio = duva::unitRatio (ratioCache);
        for (auto* unit : {&localLeft, &localRight, &localLinked})
            unit->params.ratioValue = unitRatio;
    }
}

ZQK_ALWAYS_INLINE void ZQKDuvaProcessor::runLocalUnits (const ControlRecord& record, const BlockState& block, int n,
                                                        SpanState& s, LoopResult& result) noexcept
{
    if (!record.foundSum)
    {
        for (auto* reduction : s.local)
            std::fill_n (reduction, n, 0.0f);
        return;
    }

    renewUnitSettings (record, block);

    // Left (L, L), right (R, R) and linked (L, R); a mono host has no right unit,
    // its right reduction is the left one and the linked unit sees (L, L).
    const bool stereoHost = block.hostChannels > 1;
    RunSummary summaries[3];
    DetectorUnit::processStereoRun (localLeft, stereoHost ? &localRight : nullptr, localLinked, s.trimmed[0],
                                    s.trimmed[1], s.local[0], s.local[1], s.local[2], n, summaries);
    if (!stereoHost)
        std::copy (s.local[0], s.local[0] + n, s.local[1]);

    // Indicators: levels and ratios of every unit that ran, the left unit's direction.
    for (int u = 0; u < 3; ++u)
    {
        if (u == 1 && !stereoHost)
            continue;
        result.maxLevelDb = std::max (result.maxLevelDb, summaries[u].maxLevelDb);
        result.maxUnitRatio = std::max (result.maxUnitRatio, summaries[u].maxEffectiveRatio);
    }
    if (summaries[0].lastDirection != 0)
    {
        result.attacking = summaries[0].lastDirection > 0;
        result.releasing = summaries[0].lastDirection < 0;
    }
    result.unitsRan = true;
    result.engagedThresholdDb = record.settings.thresholdDb;
}

// ---- 3. followed settings, connection and bypass ---------------------------

ZQK_ALWAYS_INLINE void ZQKDuvaProcessor::rampFollowedSettings (const ControlRecord& record, const BlockState& block,
                                                               int n, SpanState& s) noexcept
{
    connectedRamp.setTargetValue (record.foundSum && block.connectedCondition ? 1.0f : 0.0f);
    rampValues (makeupRamp, s.makeupDb, n);
    rampValues (mixRamp, s.mix, n);
    rampValues (nullRamp, s.nullAmount, n);
    rampValues (connectedRamp, s.connected, n);
    rampValues (bypassWetRamp, s.bypassWet, n);
}

// ---- 4. the Sum's reduction and cohesion -----------------------------------

ZQK_ALWAYS_INLINE float ZQKDuvaProcessor::takeSumReduction (const ControlRecord& record, const BlockState& block,
                                                            const Span& span, SpanState& s) noexcept
{
    const int n = span.n;
    const bool currentSum = record.hasPayload && record.foundSum;

    if (!block.haveGR)
    {
        s.joined[0].setAll (heldSumGrLeft);
        s.joined[1].setAll (heldSumGrRight);
        if (currentSum)
            rampValues (cohesionRamp, s.cohesion, n);
        else
            s.cohesion.setAll (heldCohesion);
        return 0.0f;
    }

    const float* curve0 = sumGrBlock.getReadPointer (0) + span.start;
    const float* curve1 = sumGrBlock.getReadPointer (1) + span.start;
    float* left = s.joined[0].perSample();
    float* right = s.joined[1].perSample();
    float sumGrTarget = 0.0f;

    if (currentSum)
    {
        rampValues (cohesionRamp, s.cohesion, n);
        for (int i = 0; i < n; ++i)
        {
            left[i] = std::clamp (finiteOrZero (curve0[i]), 0.0f, maxReductionDb);
            right[i] = finiteOrZero (curve1[i]);
        }
        sumGrTarget = 1.0f;
    }
    else
    {
        // Older Sums carry cohesion in channel 0 and one reduction in channel 1.
        float* cohesionNow = s.cohesion.perSample();
        for (int i = 0; i < n; ++i)
        {
            cohesionNow[i] = std::clamp (finiteOrZero (curve0[i]), 0.0f, 1.0f);
            left[i] = right[i] = finiteOrZero (curve1[i]);
        }
        sumGrTarget = record.foundSum ? 1.0f : 0.0f;
    }

    heldCohesion = s.cohesion[n - 1];
    heldSumGrLeft = s.joined[0][n - 1];
    heldSumGrRight = s.joined[1][n - 1];
    return sumGrTarget;
}

// ---- 5. shared curve, scales, link and lag ---------------------------------

ZQK_ALWAYS_INLINE void ZQKDuvaProcessor::rampScalesAndLag (const BlockState& block, float sumGrTarget, int n,
                                                           SpanState& s) noexcept
{
    sumGrRamp.setTargetValue (sumGrTarget);
    rampValues (sumGrRamp, s.sumGr, n);
    rampValues (dryWetRamp, s.dryWet, n);
    rampValues (duvaToSumRamp, s.share, n);
    rampValues (lrLinkRamp, s.link, n);

    // A lag at rest is one number of samples for the whole span.
    s.lagAtRest = !lagRamp.isSmoothing(); // before the span moves it
    SpanValues lagAmount;
    rampValues (lagRamp, lagAmount, n);

    const float fs = (float)block.fs;
    const int lagMax = lagLength - 1;
    const auto lagOf = [&] (float amount)
    { return std::clamp (juce::roundToInt (amount * 200.0f * 0.001f * fs), 0, lagMax); };
    s.restingLag = lagOf (lagAmount[n - 1]);
    if (!s.lagAtRest)
        for (int i = 0; i < n; ++i)
            s.lagSamples[i] = lagOf (lagAmount[i]);
}

// ---- 6. blend of local and shared reduction, lag line ----------------------

namespace
{
    float reductionInRange (float db) noexcept
    {
        return std::isfinite (db) ? std::clamp (db, 0.0f, maxReductionDb) : 0.0f;
    }

#if ZQK_FOUR_WIDE
    __m128 reductionInRange4 (__m128 db) noexcept
    {
        return _mm_and_ps (finiteMask (db), clampTo (db, _mm_setzero_ps(), _mm_set1_ps (maxReductionDb)));
    }

    ZQK_AVX2_TARGET __m256 reductionInRange8 (__m256 db) noexcept
    {
        return _mm256_and_ps (finiteMask8 (db), clampTo8 (db, _mm256_setzero_ps(), _mm256_set1_ps (maxReductionDb)));
    }

    // The blend of the own, joined and Sum reductions eight samples at a time; returns how many
    // samples it wrote and raises blockMax to their largest (exact in any order: they are never
    // negative and the running value starts at +0).
    ZQK_AVX2_TARGET int blendEightWide (int n, const float* own, const float* grC, const SpanValues& link,
                                        const SpanValues& dryWet, const SpanValues& joined, const SpanValues& share,
                                        const SpanValues& cohesion, const SpanValues& sumGr, float* gr,
                                        float& blockMax) noexcept
    {
        const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps (1.0f);
        __m256 largest = _mm256_set1_ps (blockMax);
        int i = 0;
        for (; i + 8 <= n; i += 8)
        {
            const __m256 ownNow = _mm256_loadu_ps (own + i);
            const __m256 linkNow = clampTo8 (_mm256_loadu_ps (link.at (i)), zero, one);
            const __m256 l = reductionInRange8 (_mm256_mul_ps (
                _mm256_loadu_ps (dryWet.at (i)),
                _mm256_add_ps (ownNow, _mm256_mul_ps (linkNow, _mm256_sub_ps (_mm256_loadu_ps (grC + i), ownNow)))));
            const __m256 j =
                reductionInRange8 (_mm256_mul_ps (_mm256_loadu_ps (joined.at (i)), _mm256_loadu_ps (share.at (i))));
            const __m256 product = _mm256_mul_ps (_mm256_loadu_ps (cohesion.at (i)), _mm256_loadu_ps (sumGr.at (i)));
            const __m256 coh = clampTo8 (finiteOrZero8 (product), zero, one);
            const __m256 g = _mm256_add_ps (l, _mm256_mul_ps (coh, _mm256_sub_ps (j, l)));
            _mm256_storeu_ps (gr + i, g);
            largest = maxOf8 (largest, g);
        }
        blockMax = largestLane8 (largest, blockMax);
        return i;
    }
#endif
} // namespace

ZQK_ALWAYS_INLINE void ZQKDuvaProcessor::blendReductions (const SpanState& s, int c, int n, float* gr,
                                                          float& blockMax) noexcept
{
    const float* own = s.local[c];
    const float* grC = s.local[2];
    const auto blendOne = [&] (int i)
    {
        const float l =
            reductionInRange (s.dryWet[i] * (own[i] + std::clamp (s.link[i], 0.0f, 1.0f) * (grC[i] - own[i])));
        const float j = reductionInRange (s.joined[c][i] * s.share[i]);
        const float coh = std::clamp (finiteOrZero (s.cohesion[i] * s.sumGr[i]), 0.0f, 1.0f);
        gr[i] = l + coh * (j - l);
    };

    // Reductions are finite and never negative, so the largest is the same in any order.
    int i = 0;
#if ZQK_FOUR_WIDE
    if (s.eightWide)
        i = blendEightWide (n, own, grC, s.link, s.dryWet, s.joined[c], s.share, s.cohesion, s.sumGr, gr, blockMax);
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps (1.0f);
    __m128 largest = _mm_set1_ps (blockMax);
    for (; i + 4 <= n; i += 4)
    {
        const __m128 ownNow = _mm_loadu_ps (own + i);
        const __m128 linkNow = clampTo (_mm_loadu_ps (s.link.at (i)), zero, one);
        const __m128 l = reductionInRange4 (
            _mm_mul_ps (_mm_loadu_ps (s.dryWet.at (i)),
                        _mm_add_ps (ownNow, _mm_mul_ps (linkNow, _mm_sub_ps (_mm_loadu_ps (grC + i), ownNow)))));
        const __m128 j =
            reductionInRange4 (_mm_mul_ps (_mm_loadu_ps (s.joined[c].at (i)), _mm_loadu_ps (s.share.at (i))));
        const __m128 product = _mm_mul_ps (_mm_loadu_ps (s.cohesion.at (i)), _mm_loadu_ps (s.sumGr.at (i)));
        const __m128 coh = clampTo (finiteOrZero (product), zero, one);
        const __m128 g = _mm_add_ps (l, _mm_mul_ps (coh, _mm_sub_ps (j, l)));
        _mm_storeu_ps (gr + i, g);
        largest = maxOf (largest, g);
    }
    blockMax = largestLane (largest, blockMax);
#endif
    for (; i < n; ++i)
    {
        blendOne (i);
        blockMax = std::max (blockMax, gr[i]);
    }
}

ZQK_ALWAYS_INLINE void ZQKDuvaProcessor::delayByLag (SpanState& s, int c, int n, const float* gr) noexcept
{
    float* line = lagRing[c].data();
    float* lagged = s.lagged[c];

    if (s.lagAtRest && s.restingLag == 0)
    {
        // Written and read at once: the lag line only keeps what a later lag will need.
        const int first = std::min (n, lagLength - lagIndex);
        std::copy_n (gr, first, line + lagIndex);
        std::copy_n (gr + first, n - first, line);
        std::copy_n (gr, n, lagged);
        return;
    }

    int index = lagIndex;
    for (int k = 0; k < n; ++k)
    {
        const int lag = s.lagAtRest ? s.restingLag : s.lagSamples[k];
        line[index] = gr[k];
        const int read = index >= lag ? index - lag : index - lag + lagLength;
        lagged[k] = line[read];
        index = index + 1 < lagLength ? index + 1 : 0;
    }
}

// ---- 7. makeup, mix, null test, connection and bypass ----------------------

// Linked channels usually ask for the same gains: the exponentials of the first are reused.
ZQK_ALWAYS_INLINE void ZQKDuvaProcessor::outputGains (const SpanState& s, int c, int n, OutputGains& gains) noexcept
{
    float* gainDb = gains.db[c];
    float* gain = gains.factor[c];
    for (int i = 0; i < n; ++i)
        gainDb[i] = s.makeupDb[i] - s.lagged[c][i];

    const auto sameBits = [] (float a, float b) { return std::bit_cast<uint32_t> (a) == std::bit_cast<uint32_t> (b); };
    if (c == 1 && std::equal (gainDb, gainDb + n, gains.db[0], sameBits))
    {
        std::copy_n (gains.factor[0], n, gain);
        return;
    }

    for (int i = 0; i < n; ++i)
        gain[i] = gainDb[i] * lnTenOverTwenty;
    math::expArray (gain, gain, n);
}

#if ZQK_FOUR_WIDE
namespace
{
    // The output stage eight samples at a time where the processor has AVX2: per lane the same
    // operations in the same order as the four-wide and per-sample forms, with no fused
    // multiply-add, so the output is the same to the bit. Returns how many samples it wrote.
    ZQK_AVX2_TARGET int outputEightWide (int n, const float* t, const float* d, const float* gainDb, const float* gain,
                                         const SpanValues& mix, const SpanValues& nullAmount,
                                         const SpanValues& connected, const SpanValues& bypassWet, float* out) noexcept
    {
        const __m256 one = _mm256_set1_ps (1.0f), floorDb = _mm256_set1_ps (-100.0f);
        int i = 0;
        for (; i + 8 <= n; i += 8)
        {
            const __m256 ti = _mm256_loadu_ps (t + i), di = _mm256_loadu_ps (d + i),
                         mixNow = _mm256_loadu_ps (mix.at (i));
            const __m256 g = _mm256_and_ps (_mm256_cmp_ps (_mm256_loadu_ps (gainDb + i), floorDb, _CMP_GT_OQ),
                                            _mm256_loadu_ps (gain + i));
            const __m256 processed = _mm256_add_ps (_mm256_mul_ps (ti, _mm256_sub_ps (one, mixNow)),
                                                    _mm256_mul_ps (_mm256_mul_ps (ti, g), mixNow));
            const __m256 out1 = _mm256_sub_ps (processed, _mm256_mul_ps (_mm256_loadu_ps (nullAmount.at (i)), ti));
            const __m256 y =
                _mm256_add_ps (ti, _mm256_mul_ps (_mm256_loadu_ps (connected.at (i)), _mm256_sub_ps (out1, ti)));
            const __m256 o =
                _mm256_add_ps (di, _mm256_mul_ps (_mm256_loadu_ps (bypassWet.at (i)), _mm256_sub_ps (y, di)));
            _mm256_storeu_ps (out + i, finiteOrZero8 (o));
        }
        return i;
    }
} // namespace
#endif

ZQK_ALWAYS_INLINE void ZQKDuvaProcessor::writeOutputFollowingSum (const SpanState& s, const OutputGains& gains, int c,
                                                                  int n, float* out) noexcept
{
    const float* t = s.trimmed[c];
    const float* d = s.raw[c];
    const float* gainDb = gains.db[c];
    const float* gain = gains.factor[c];
    const auto outputOne = [&] (int i)
    {
        const float g = gainDb[i] > -100.0f ? gain[i] : 0.0f;
        const float processed = t[i] * (1.0f - s.mix[i]) + t[i] * g * s.mix[i];
        const float out1 = processed - s.nullAmount[i] * t[i];
        const float y = t[i] + s.connected[i] * (out1 - t[i]);
        out[i] = finiteOrZero (d[i] + s.bypassWet[i] * (y - d[i]));
    };

    int i = 0;
#if ZQK_FOUR_WIDE
    if (s.eightWide)
        i = outputEightWide (n, t, d, gainDb, gain, s.mix, s.nullAmount, s.connected, s.bypassWet, out);
    const __m128 one = _mm_set1_ps (1.0f), floorDb = _mm_set1_ps (-100.0f);
    for (; i + 4 <= n; i += 4)
    {
        const __m128 ti = _mm_loadu_ps (t + i), di = _mm_loadu_ps (d + i), mixNow = _mm_loadu_ps (s.mix.at (i));
        const __m128 g = _mm_and_ps (_mm_cmpgt_ps (_mm_loadu_ps (gainDb + i), floorDb), _mm_loadu_ps (gain + i));
        const __m128 processed =
            _mm_add_ps (_mm_mul_ps (ti, _mm_sub_ps (one, mixNow)), _mm_mul_ps (_mm_mul_ps (ti, g), mixNow));
        const __m128 out1 = _mm_sub_ps (processed, _mm_mul_ps (_mm_loadu_ps (s.nullAmount.at (i)), ti));
        const __m128 y = _mm_add_ps (ti, _mm_mul_ps (_mm_loadu_ps (s.connected.at (i)), _mm_sub_ps (out1, ti)));
        const __m128 o = _mm_add_ps (di, _mm_mul_ps (_mm_loadu_ps (s.bypassWet.at (i)), _mm_sub_ps (y, di)));
        _mm_storeu_ps (out + i, finiteOrZero (o));
    }
#endif
    for (; i < n; ++i)
        outputOne (i);

    // What a fade after losing the Sum goes on from.
    const int last = n - 1;
    const float lastGain = gainDb[last] > -100.0f ? gain[last] : 0.0f;
    heldOutputFactor[c] = (1.0f - s.mix[last]) + lastGain * s.mix[last] - s.nullAmount[last];
}

ZQK_ALWAYS_INLINE void ZQKDuvaProcessor::writeOutputWithoutSum (const SpanState& s, int c, int n,
                                                                float* out) const noexcept
{
    const float* t = s.trimmed[c];
    const float* d = s.raw[c];
    for (int i = 0; i < n; ++i)
    {
        const float out1 = s.connected[i] > 0.0f ? t[i] * heldOutputFactor[c] : t[i];
        const float y = t[i] + s.connected[i] * (out1 - t[i]);
        out[i] = finiteOrZero (d[i] + s.bypassWet[i] * (y - d[i]));
    }
}
} // namespace zqk

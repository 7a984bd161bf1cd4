#include "engine/sum/ZQKSumProcessor.h"

#include "bridge/Bridge.h"
#include "bridge/Records.h"
#include "engine/detector/FourWide.h"
#include "engine/params/ParameterTexts.h"
#include "ui/kit/prefs/ZQKPreferences.h"
#include "ui/kit/prefs/ZQKUpdateWorker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

namespace
{
namespace bridge = zqk::bridge;
namespace records = zqk::records;

constexpr auto relaxed = std::memory_order_relaxed;
constexpr int provisionalLatencySamples = 2048;
constexpr float levelFloorDb = -100.0f;
constexpr float activeLevelDb = -60.0f;
constexpr float ownInputAlertDb = -50.0f;
constexpr float maxCurveDb = 120.0f;
constexpr double duplicateGraceSeconds = 1.5;
constexpr double ownInputAlertSeconds = 0.5;
constexpr int bridgeTendingMs = 1000;

// Release Sync fractions of a quarter note for "1/32", "1/16", "1/8T", "1/8", "1/4T", "1/4".
constexpr double releaseSyncQuarterFractions[] = {1.0 / 8.0, 1.0 / 4.0, 1.0 / 3.0, 1.0 / 2.0, 2.0 / 3.0, 1.0};

juce::AudioProcessorValueTreeState::ParameterLayout makeSumLayout()
{
    using namespace zqk::texts;
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    layout.add (makeFloatParameter ("threshold", "Threshold", -60.0f, 0.0f, 0.1f, 1.0f, -18.0f, formatDecibels));
    layout.add (makeFloatParameter ("ratio", "Ratio", 1.0f, 20.0f, 0.1f, 0.5f, 4.0f, formatRatio));
    layout.add (makeFloatParameter ("knee", "Knee", 0.0f, 24.0f, 0.1f, 1.0f, 6.0f, formatDecibels));
    layout.add (makeFloatParameter ("attack", "Attack", 0.03f, 100.0f, 0.01f, 0.3f, 10.0f, formatAttackTime));
    layout.add (makeFloatParameter ("release", "Release", 10.0f, 2000.0f, 1.0f, 0.35f, 200.0f, formatReleaseTime));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID{"autorelease"}, "Auto Release", false));
    layout.add (makeFloatParameter ("collapse", "Collapse", 0.0f, 100.0f, 0.1f, 1.0f, 0.0f, formatPercentTenths));
    layout.add (makeFloatParameter ("makeup", "Makeup", -12.0f, 24.0f, 0.1f, 1.0f, 0.0f, formatDecibels));
    layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID{"detector"}, "Detector",
                                                              juce::StringArray{"Peak", "RMS"}, 0));
    layout.add (std::make_unique<juce::AudioParameterChoice> (
        juce::ParameterID{"dist"}, "Distribution", juce::StringArray{"Standard", "Adaptive", "Density", "Peer"}, 0));
    layout.add (std::make_unique<juce::AudioParameterChoice> (
        juce::ParameterID{"releasesync"}, "Release Sync",
        juce::StringArray{"Off", "1/32", "1/16", "1/8T", "1/8", "1/4T", "1/4"}, 0));
    layout.add (makeFloatParameter ("mix", "Mix", 0.0f, 100.0f, 0.1f, 1.0f, 100.0f, formatPercent));
    layout.add (std::make_unique<juce::AudioParameterInt> (juce::ParameterID{"bus"}, "Bus", 0, 15, 0));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID{"bypass"}, "Bypass", false));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID{"null"}, "Null Test", false));
    layout.add (makeFloatParameter ("unison", "Cohesion", 0.0f, 100.0f, 0.1f, 1.0f, 0.0f, formatPercent));
    layout.add (makeFloatParameter ("stereolink", "LR Link", 0.0f, 100.0f, 0.1f, 1.0f, 100.0f, formatPercent));
    layout.add (
        makeFloatParameter ("globaldethpf", "Global Detector HPF", 20.0f, 2000.0f, 1.0f, 0.3f, 20.0f, formatHighPass));
    layout.add (makeFloatParameter ("globaldetlpf", "Global Detector LPF", 200.0f, 20000.0f, 1.0f, 0.3f, 20000.0f,
                                    formatLowPass));
    layout.add (makeFloatParameter ("lag", "Lag", 0.0f, 100.0f, 0.1f, 1.0f, 0.0f, formatPercent));

    return layout;
}

// Integer parameters travel as floats: add 0.5 and truncate, non-finite as 0.
int roundedParam (float value, int lo, int hi) noexcept
{
    return records::decodeInteger (value, lo, hi);
}

float finiteOr (float value, float fallback) noexcept
{
    return std::isfinite (value) ? value : fallback;
}

// Magnitude for peak measurements; non-finite samples count as silence.
float safeMagnitude (float sample) noexcept
{
    const float magnitude = std::abs (sample);
    return magnitude <= std::numeric_limits<float>::max() ? magnitude : 0.0f;
}

float peakOf (const float* samples, int count) noexcept
{
    float peak = 0.0f;
    for (int k = 0; k < count; ++k)
        peak = std::max (peak, safeMagnitude (samples[k]));
    return peak;
}

// sum[k] += weight * audio[k] over one piece of a Send's ring, returning the piece's peak. Each
// sample is loaded once, so the peak describes exactly the audio that went into the sum even if
// the writer laps the read. The add and multiply are the same two roundings, in the same order,
// as a separate weighted add; the peak is a maximum, exact in any order.
float addWeightedTakingPeak (float* sum, const float* audio, float weight, int count) noexcept
{
    int k = 0;
    float peak = 0.0f;
#if ZQK_FOUR_WIDE
    const __m128 weights = _mm_set1_ps (weight);
    const __m128 magnitudeMask = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
    __m128 peaks = _mm_setzero_ps();
    for (; k + 4 <= count; k += 4)
    {
        const __m128 x = _mm_loadu_ps (audio + k);
        _mm_storeu_ps (sum + k, _mm_add_ps (_mm_loadu_ps (sum + k), _mm_mul_ps (x, weights)));
        // Non-finite samples count as silence. A magnitude is never NaN nor -0, so maxps
        // takes the same maximum as std::max.
        peaks = _mm_max_ps (peaks, _mm_and_ps (zqk::fourwide::finiteMask (x), _mm_and_ps (x, magnitudeMask)));
    }
    peak = zqk::fourwide::largestLane (peaks, peak);
#endif
    for (; k < count; ++k)
    {
        const float x = audio[k];
        sum[k] = sum[k] + x * weight;
        peak = std::max (peak, safeMagnitude (x));
    }
    return peak;
}

// One-pole step toward a target: fast while rising, slow while falling.
float followEnvelope (float envelope, float target, float fastCoeff, float slowCoeff) noexcept
{
    const float coeff = envelope < target ? fastCoeff : slowCoeff;
    return envelope + coeff * (target - envelope);
}

float levelDbOf (float envelope) noexcept
{
    if (envelope > 0.0f)
        return std::max (levelFloorDb, 20.0f * std::log10 (envelope));
    return levelFloorDb;
}

// Lowest bus whose bit is clear, -1 when all 16 are taken.
int lowestClearBus (uint32_t mask) noexcept
{
    for (int bus = 0; bus < ZQKSumProcessor::numBuses; ++bus)
        if ((mask & (1u << bus)) == 0)
            return bus;
    return -1;
}

// The Sums loaded in this process, so that an answer given in one editor sees a move
// just made in another before their records show it. Taken only on the message
// thread and by constructors and destructors, never by an audio callback.
std::mutex liveSumsLock;
std::vector<const ZQKSumProcessor*> liveSums;

// Per-block envelope coefficient for a time constant, independent of the block length.
float blockCoefficient (int hostSamples, double seconds, double sampleRate) noexcept
{
    const double exponent = -(double)hostSamples / (seconds * sampleRate);
    return 1.0f - std::exp ((float)exponent);
}
} // namespace

const std::array<const char*, ZQKSumProcessor::numParams> ZQKSumProcessor::paramIds{
    "threshold", "ratio",    "knee",       "attack",       "release",      "autorelease", "collapse",
    "makeup",    "detector", "dist",       "releasesync",  "mix",          "bus",         "bypass",
    "null",      "unison",   "stereolink", "globaldethpf", "globaldetlpf", "lag"};

//==============================================================================
ZQKSumProcessor::ZQKSumProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      apvts (*this, nullptr, "ZQKSum", makeSumLayout())
{
    for (auto& level : duvaLevelDb)
        level.store (levelFloorDb, relaxed);
    for (auto& gr : duvaGrDb)
        gr.store (0.0f, relaxed);
    for (auto& count : sendsPerBus)
        count.store (0, relaxed);

    for (int i = 0; i < numParams; ++i)
    {
        paramValues[(size_t)i] = apvts.getRawParameterValue (paramIds[(size_t)i]);
        jassert (paramValues[(size_t)i] != nullptr);
    }

    // Slots left by hosts that crashed are free again before this Sum claims one and looks
    // at the other Sums' buses.
    bridge::sweepDeadSlots();
    claimOwnSlots();
    pickFreeBusOnCreate();
    setLatencySamples (provisionalLatencySamples);
    startTimer (bridgeTendingMs);

    const std::lock_guard<std::mutex> lock (liveSumsLock);
    liveSums.push_back (this);
}

ZQKSumProcessor::~ZQKSumProcessor()
{
    if (auto* editor = getActiveEditor(); editor != nullptr && editorLeftOpen != nullptr)
        editorLeftOpen (*editor);

    // No claim may land after the releases below.
    stopTimer();
    {
        const std::lock_guard<std::mutex> lock (liveSumsLock);
        liveSums.erase (std::remove (liveSums.begin(), liveSums.end(), this), liveSums.end());
    }

    // Whichever Sum started the process-wide worker; returns within a few seconds
    // whatever the network does, leaving a worker still busy then to end by itself.
    stopUpdateCheck();
    // A change still kept because another process held the settings lock: one last,
    // bounded try (the worker's own stores among them).
    savePendingSettings();
    if (const int slot = ownSlot.slot(); slot >= 0)
        bridge::releaseSlot ((uint32_t)slot);
    if (globalSlot.slot() >= 0)
        bridge::releaseSlot (bridge::kGlobalSlot);
}

void ZQKSumProcessor::tendBridge()
{
    // Slots of hosts that ended are freed while the session runs: a dead Sum stops counting
    // as another Sum on this bus, and a Sum without a slot gets one within seconds.
    bridge::sweepDeadSlotsWhenDue();
    if (ownSlot.slot() < 0)
        claimOwnSlots();
}

void ZQKSumProcessor::claimOwnSlots()
{
    // A bridge that could not be opened is tried again too (at most once a second per process).
    const auto claim = bridge::claimGeneralSlot();

    if (claim.slot >= 0)
    {
        // Only a Sum that runs can write the session's lag: one without a general slot leaves
        // slot 15 to the next Sum that has one. Stored before the general slot, which the audio
        // thread reads first.
        globalSlot.hold (bridge::claimSlot (bridge::kGlobalSlot) ? (int)bridge::kGlobalSlot : -1);
        ownSlot.hold (claim.slot);
    }

    slotStatus.store ((int)claim.status, relaxed);
}

float ZQKSumProcessor::getParamValue (ParamIndex index) const noexcept
{
    return paramValues[(size_t)index]->load (relaxed);
}

int ZQKSumProcessor::getCurrentBus() const noexcept
{
    return roundedParam (getParamValue (pBus), 0, numBuses - 1);
}

bool ZQKSumProcessor::BusesNow::isFree (int bus) const noexcept
{
    return bus >= 0 && bus < numBuses && bus != ownBus && ((otherSums >> bus) & 1u) == 0;
}

int ZQKSumProcessor::BusesNow::lowestFree() const noexcept
{
    return lowestClearBus (otherSums | (1u << ownBus));
}

ZQKSumProcessor::BusesNow ZQKSumProcessor::busesNow() const
{
    BusesNow now;
    now.ownBus = getCurrentBus();

    const std::lock_guard<std::mutex> lock (liveSumsLock);

    for (int slot = 0; slot < numSlots; ++slot)
    {
        if (slot == ownSlot.slot())
            continue;
        float meta[records::kCount] = {};
        if (!bridge::readMetaWithoutSlot ((uint32_t)slot, nullptr, meta, records::kCount) ||
            records::decodeRole (meta[records::index::role]) != records::Role::sum)
            continue;

        int bus = records::decodeInteger (meta[records::index::recordBus], 0, numBuses - 1);
        for (const auto* sum : liveSums)
            if (sum != this && sum->ownSlot.slot() == slot)
                bus = sum->getCurrentBus();

        now.otherSums |= 1u << bus;
    }

    return now;
}

// A new Sum moves off the buses other Sums already use; with every bus taken it stays.
void ZQKSumProcessor::pickFreeBusOnCreate()
{
    uint32_t otherSums = 0;
    const int own = ownSlot.slot();
    for (int slot = 0; slot < numSlots; ++slot)
    {
        if (slot == own)
            continue;
        float meta[records::kCount] = {};
        if (!bridge::readMetaWithoutSlot ((uint32_t)slot, nullptr, meta, records::kCount))
            continue;
        if (records::decodeRole (meta[records::index::role]) == records::Role::sum)
            otherSums |= 1u << records::decodeInteger (meta[records::index::recordBus], 0, numBuses - 1);
    }

    if (otherSums == 0)
        return;
    const int bus = lowestClearBus (otherSums);
    if (bus < 0)
        return;

    auto* busParam = apvts.getParameter ("bus");
    busParam->beginChangeGesture();
    busParam->setValueNotifyingHost (busParam->convertTo0to1 ((float)bus));
    busParam->endChangeGesture();
}

void ZQKSumProcessor::beginUpdateCheckOnFirstPrepare() noexcept
{
    if (updateCheckStarted)
        return;
    updateCheckStarted = true;
    // Only starts a thread (or nothing, when one runs or the host is a Steinberg one).
    startUpdateCheck();
}

void ZQKSumProcessor::prepareToPlay (double sampleRate, int maximumBlockSize)
{
    beginUpdateCheckOnFirstPrepare();

    currentSampleRate = sampleRate > 0.0 ? sampleRate : 48000.0;

    linkSmoother.reset ((int)std::floor (0.01 * currentSampleRate));
    linkSmoother.setCurrentAndTargetValue (juce::jlimit (0.0f, 1.0f, getParamValue (pStereoLink) * 0.01f));

    const int blockSize = std::max (0, maximumBlockSize);
    readOffsetSamples = 2 * blockSize;
    setLatencySamples (4 * blockSize);

    duvaSumBuffer.setSize (2, blockSize);
    grOutBuffer.setSize (2, blockSize);

    linkedUnit.reset (currentSampleRate);
    leftUnit.reset (currentSampleRate);
    rightUnit.reset (currentSampleRate);
}

//==============================================================================
void ZQKSumProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // 1. Denormals off; a Sum without a slot does nothing at all (its own track is blank anyway).
    juce::ScopedNoDenormals noDenormals;
    const int hostSamples = buffer.getNumSamples();
    const int slot = ownSlot.slot();
    if (hostSamples == 0 || slot < 0)
        return;

    // 2. Scratch space for a block longer than announced.
    const int samples = ensureScratchCapacity (hostSamples);
    if (samples < 1)
        return;

    // 3.-5. Bus, distribution, read position and envelope coefficients.
    const BlockContext ctx = makeBlockContext (slot, hostSamples, samples);
    duvaSumBuffer.clear();

    // 6.-7. Sum the Duvas of this bus and see who else is on the bridge.
    const SlotScan scan = scanSlots (ctx);
    publishScan (scan, ctx);

    // 8.-9. Detector and block settings.
    const zqk::DetectorParams params = makeDetectorParams (ctx);
    linkedUnit.setParams (params);
    leftUnit.setParams (params);
    rightUnit.setParams (params);
    const bool bypass = getParamValue (pBypass) > 0.5f;
    updateLinkTarget();

    // 10.-11. The gain-reduction curve.
    const LoopIndicators indicators = runSampleLoop (ctx, bypass);
    publishIndicators (scan, indicators);

    // 12.-14. Records and curve into the bridge.
    writeSumRecord (ctx, scan, params, bypass);
    if (ctx.readPosition >= 0)
        writeCurve (ctx);
    if (ctx.holdsGlobal)
        writeGlobalRecord();

    // 15. Audio arriving on the Sum's own track means it sits on the wrong track.
    watchOwnInput (buffer, ctx);
}

int ZQKSumProcessor::ensureScratchCapacity (int hostSamples)
{
    if (hostSamples > duvaSumBuffer.getNumSamples() || hostSamples > grOutBuffer.getNumSamples())
    {
        const int length = std::min (hostSamples, bridge::kRingLength);
        duvaSumBuffer.setSize (2, length, true, true, true);
        grOutBuffer.setSize (2, length, true, true, true);
    }
    return std::min (hostSamples, std::min (duvaSumBuffer.getNumSamples(), grOutBuffer.getNumSamples()));
}

ZQKSumProcessor::BlockContext ZQKSumProcessor::makeBlockContext (int slot, int hostSamples, int samples) const noexcept
{
    BlockContext ctx;
    ctx.slot = slot;
    ctx.holdsGlobal = globalSlot.slot() >= 0;
    ctx.hostSamples = hostSamples;
    ctx.samples = samples;
    ctx.bus = roundedParam (getParamValue (pBus), 0, numBuses - 1);
    ctx.dist = roundedParam (getParamValue (pDist), 0, 3);

    int64_t timelinePosition = -1;
    bool playing = false;
    if (auto* playHead = getPlayHead())
    {
        if (const auto position = playHead->getPosition())
        {
            if (const auto timeInSamples = position->getTimeInSamples())
                timelinePosition = *timeInSamples;
            playing = position->getIsPlaying();
            if (const auto bpm = position->getBpm())
                ctx.bpm = *bpm;
        }
    }
    if (playing && timelinePosition >= 0)
        ctx.readPosition = std::max<int64_t> (-1, timelinePosition - readOffsetSamples);

    ctx.fastCoeff = blockCoefficient (hostSamples, 0.005, currentSampleRate);
    ctx.slowCoeff = blockCoefficient (hostSamples, 0.4, currentSampleRate);
    ctx.thresholdDb = finiteOr (getParamValue (pThreshold), -18.0f);
    return ctx;
}

//==============================================================================
void ZQKSumProcessor::readAllRecords (std::array<SlotRecord, numSlots>& slotRecords) const noexcept
{
    for (int slot = 0; slot < numSlots; ++slot)
        slotRecords[(size_t)slot].claimed =
            bridge::readMeta ((uint32_t)slot, nullptr, slotRecords[(size_t)slot].values, records::kCount);
}

ZQKSumProcessor::SlotScan ZQKSumProcessor::scanSlots (const BlockContext& ctx)
{
    std::array<SlotRecord, numSlots> slotRecords;
    readAllRecords (slotRecords);

    SlotScan scan;
    for (int slot = 0; slot < numSlots; ++slot)
    {
        const auto& record = slotRecords[(size_t)slot];
        if (!record.claimed)
            continue;

        const float* meta = record.values;
        const auto role = records::decodeRole (meta[records::index::role]);

        if (role == records::Role::duva)
        {
            const auto duva = records::decodeDuvaRecord (meta);
            if (isHiddenDuplicate (slot, duva.identity, slotRecords, ctx))
                continue;

            scan.sendsPerBus[(size_t)duva.bus]++;
            if (duva.bus != ctx.bus)
                continue;

            scan.slotMask |= 1u << slot;
            scan.duvaCount++;
            readDuvaOfMyBus (slot, meta, ctx, scan);
        }
        else if (role == records::Role::sum && slot != ctx.slot)
        {
            const int otherBus = records::decodeInteger (meta[records::index::recordBus], 0, numBuses - 1);
            scan.otherSumsMask |= 1u << otherBus;
            if (otherBus == ctx.bus)
            {
                scan.otherSumsOnMyBus++;
                scan.highestOtherSumSlot = slot;
            }
        }
    }
    return scan;
}

// A Duva whose identity also shows in a higher slot (a copied track, or a host
// that briefly runs two instances of one track) counts once: the lower slot is
// left out for its first 1.5 s, after which both are taken as genuine.
bool ZQKSumProcessor::isHiddenDuplicate (int slot, int identity, const std::array<SlotRecord, numSlots>& slotRecords,
                                         const BlockContext& ctx) noexcept
{
    bool duplicated = false;
    if (identity != 0 && slot < numSlots - 1)
    {
        for (int higher = slot + 1; higher < numSlots && !duplicated; ++higher)
        {
            const auto& other = slotRecords[(size_t)higher];
            duplicated = other.claimed &&
                         records::decodeRole (other.values[records::index::role]) == records::Role::duva &&
                         records::decodeIdentity (other.values[records::index::protocolCode]) == identity;
        }
    }

    auto& count = duplicateSamples[(size_t)slot];
    if (!duplicated)
    {
        count = 0;
        return false;
    }
    count += ctx.hostSamples;
    return count < (int64_t)(duplicateGraceSeconds * currentSampleRate);
}

void ZQKSumProcessor::readDuvaOfMyBus (int slot, const float* meta, const BlockContext& ctx, SlotScan& scan)
{
    bridge::RingPieces pieces;
    const bool available =
        ctx.readPosition >= 0 && bridge::viewRange ((uint32_t)slot, ctx.samples, ctx.readPosition, pieces);
    if (!available)
    {
        decayDuva (slot, ctx);
        return;
    }

    const auto duva = records::decodeDuvaRecord (meta);
    duvaGrDb[(size_t)slot].store (duva.grLeftDb, relaxed);
    scan.maxGrLeftDb = std::max (scan.maxGrLeftDb, duva.grLeftDb);
    scan.maxGrRightDb = std::max (scan.maxGrRightDb, duva.grRightDb);

    // The Send's audio is weighted into the bus sum straight from its ring. Levels use the
    // unweighted audio: the editor shows what the Duva sends, not its share.
    float* sumLeft = duvaSumBuffer.getWritePointer (0);
    float* sumRight = duvaSumBuffer.getWritePointer (1);
    float peak = 0.0f;
    for (int piece = 0, offset = 0; piece < pieces.count; offset += pieces.length[piece], ++piece)
    {
        peak = std::max (
            peak, addWeightedTakingPeak (sumLeft + offset, pieces.left[piece], duva.sumWeight, pieces.length[piece]));
        peak = std::max (
            peak, addWeightedTakingPeak (sumRight + offset, pieces.right[piece], duva.sumWeight, pieces.length[piece]));
    }
    scan.largestPeak = std::max (scan.largestPeak, peak);

    auto& envelope = duvaEnvelope[(size_t)slot];
    envelope = followEnvelope (envelope, peak, ctx.fastCoeff, ctx.slowCoeff);
    const float levelDb = levelDbOf (envelope);
    duvaLevelDb[(size_t)slot].store (levelDb, relaxed);

    if (levelDb > activeLevelDb)
    {
        scan.activeCount++;
        scan.activeLevelSumDb += levelDb;
    }

    // Older Sends carry no engaged flag; the Sum judges them by their level.
    const bool engaged = duva.engagedValid ? duva.engaged : levelDb > ctx.thresholdDb;
    if (engaged)
        scan.engagedCount++;
}

void ZQKSumProcessor::decayDuva (int slot, const BlockContext& ctx) noexcept
{
    auto& envelope = duvaEnvelope[(size_t)slot];
    envelope += ctx.slowCoeff * (0.0f - envelope);
    duvaLevelDb[(size_t)slot].store (levelDbOf (envelope), relaxed);

    auto& gr = duvaGrDb[(size_t)slot];
    const float current = gr.load (relaxed);
    gr.store (current + ctx.slowCoeff * (0.0f - current), relaxed);
}

void ZQKSumProcessor::publishScan (const SlotScan& scan, const BlockContext& ctx) noexcept
{
    duvaCount.store (scan.duvaCount, relaxed);
    duvaSlotMask.store (scan.slotMask, relaxed);
    transportRunning.store (ctx.readPosition >= 0, relaxed);
    for (int bus = 0; bus < numBuses; ++bus)
        sendsPerBus[(size_t)bus].store (scan.sendsPerBus[(size_t)bus], relaxed);

    anotherSumOnMyBus.store (scan.otherSumsOnMyBus > 0, relaxed);
    inControl.store (scan.otherSumsOnMyBus == 0 || ctx.slot > scan.highestOtherSumSlot, relaxed);
    firstFreeBus.store (lowestClearBus (scan.otherSumsMask | (1u << ctx.bus)), relaxed);

    busEnvelope = followEnvelope (busEnvelope, scan.largestPeak, ctx.fastCoeff, ctx.slowCoeff);
    busLevelDb.store (levelDbOf (busEnvelope), relaxed);
}

//==============================================================================
zqk::DetectorParams ZQKSumProcessor::makeDetectorParams (const BlockContext& ctx) const noexcept
{
    zqk::DetectorParams params;
    params.thresholdDb = getParamValue (pThreshold);
    params.ratioValue = getParamValue (pRatio);
    params.kneeDb = getParamValue (pKnee);
    params.attackMs = getParamValue (pAttack);
    params.releaseMs = getParamValue (pRelease);
    params.autoRelease = getParamValue (pAutoRelease) > 0.5f ? 1 : 0;
    params.collapseAmount = getParamValue (pCollapse) * 0.01f;
    params.adaptive = ctx.dist == 1 ? 1 : 0;
    const float detector = getParamValue (pDetector);
    params.detectorMode = std::isfinite (detector) && (int)detector > 0 ? 1u : 0u;
    params.hpfHz = getParamValue (pGlobalDetHpf);
    params.lpfHz = getParamValue (pGlobalDetLpf);

    const float syncValue = getParamValue (pReleaseSync);
    const int sync = std::isfinite (syncValue) ? (int)(syncValue + 0.5f) : 0;
    if (sync >= 1 && sync <= 6 && ctx.bpm > 1.0)
        params.releaseMs = (float)((60000.0 / ctx.bpm) * releaseSyncQuarterFractions[sync - 1]);

    return params;
}

void ZQKSumProcessor::updateLinkTarget() noexcept
{
    const float target = juce::jlimit (0.0f, 1.0f, getParamValue (pStereoLink) * 0.01f);
    const float current = linkSmoother.getTargetValue();
    if (std::abs (target - current) <= std::numeric_limits<float>::epsilon() * std::max (1.0f, std::abs (current)))
        return;
    linkSmoother.setTargetValue (target);
}

ZQKSumProcessor::LoopIndicators ZQKSumProcessor::runSampleLoop (const BlockContext& ctx, bool bypass) noexcept
{
    const float* sumLeft = duvaSumBuffer.getReadPointer (0);
    const float* sumRight = duvaSumBuffer.getReadPointer (1);
    float* curveLeft = grOutBuffer.getWritePointer (0);
    float* curveRight = grOutBuffer.getWritePointer (1);

    LoopIndicators indicators;
    constexpr int chunk = zqk::DetectorUnit::runChunk;
    float grLeftOnly[chunk], grRightOnly[chunk], grLinked[chunk];

    for (int start = 0; start < ctx.samples; start += chunk)
    {
        const int n = std::min (chunk, ctx.samples - start);

        // 1. The three units over the chunk: left (L, L), right (R, R), linked (L, R).
        zqk::RunSummary summaries[3];
        zqk::DetectorUnit::processStereoRun (leftUnit, &rightUnit, linkedUnit, sumLeft + start, sumRight + start,
                                             grLeftOnly, grRightOnly, grLinked, n, summaries);

        // 2. Indicators follow the linked unit.
        const auto& linked = summaries[2];
        if (linked.lastDirection != 0)
        {
            indicators.attacking = linked.lastDirection > 0;
            indicators.releasing = linked.lastDirection < 0;
        }
        if (linked.maxLevelDb > ctx.thresholdDb)
            indicators.overThreshold = true;
        indicators.maxCollapseExtraDb = std::max (indicators.maxCollapseExtraDb, linked.maxCollapseExtraDb);

        // 3. Stereo link and the published curve; a link at rest is read once.
        const bool linkAtRest = !linkSmoother.isSmoothing();
        const float restingLink = juce::jlimit (0.0f, 1.0f, linkSmoother.getTargetValue());
        for (int i = 0; i < n; ++i)
        {
            const float link = linkAtRest ? restingLink : juce::jlimit (0.0f, 1.0f, linkSmoother.getNextValue());
            float grLeft = grLeftOnly[i] + link * (grLinked[i] - grLeftOnly[i]);
            float grRight = grRightOnly[i] + link * (grLinked[i] - grRightOnly[i]);
            if (bypass)
                grLeft = grRight = 0.0f;

            curveLeft[start + i] = std::isfinite (grLeft) ? juce::jlimit (0.0f, maxCurveDb, grLeft) : 0.0f;
            curveRight[start + i] = grRight;
        }
    }
    return indicators;
}

void ZQKSumProcessor::publishIndicators (const SlotScan& scan, const LoopIndicators& indicators) noexcept
{
    maxDuvaGrLeftDb.store (scan.maxGrLeftDb, relaxed);
    maxDuvaGrRightDb.store (scan.maxGrRightDb, relaxed);
    attacking.store (indicators.attacking, relaxed);
    releasing.store (indicators.releasing, relaxed);
    overThreshold.store (indicators.overThreshold, relaxed);
    maxCollapseExtraDb.store (indicators.maxCollapseExtraDb, relaxed);
}

//==============================================================================
void ZQKSumProcessor::writeSumRecord (const BlockContext& ctx, const SlotScan& scan, const zqk::DetectorParams& params,
                                      bool bypass) const noexcept
{
    records::SumRecordFields fields;
    fields.bus = ctx.bus;
    fields.engagedCount = scan.engagedCount;
    fields.mixAndNull = records::encodeMixAndNull (bypass, getParamValue (pMix), getParamValue (pNull) > 0.5f);
    fields.thresholdDb = params.thresholdDb;
    fields.ratioValue = params.ratioValue;
    fields.kneeDb = params.kneeDb;
    fields.attackMs = params.attackMs;
    fields.releaseMs = params.releaseMs;
    fields.autoRelease = params.autoRelease != 0;
    fields.makeupDb = getParamValue (pMakeup);
    fields.collapseAmount = params.collapseAmount;
    fields.meanActiveLevelDb = scan.activeCount > 0 ? scan.activeLevelSumDb / (float)scan.activeCount : 0.0f;
    fields.detectorMode = (int)params.detectorMode;
    fields.distribution = ctx.dist;
    fields.packedSettings = records::packSettings (getParamValue (pUnison), getParamValue (pStereoLink),
                                                   getParamValue (pGlobalDetHpf), getParamValue (pGlobalDetLpf));

    float meta[records::kCount] = {};
    records::encodeSumRecord (fields, meta);
    bridge::writeMeta ((uint32_t)ctx.slot, meta, records::kCount);
}

// The curve lands at exactly the timeline positions of the Duva audio it was computed from.
void ZQKSumProcessor::writeCurve (const BlockContext& ctx) const noexcept
{
    bridge::writeAudio ((uint32_t)ctx.slot, (uint32_t)ctx.bus, grOutBuffer.getReadPointer (0),
                        grOutBuffer.getReadPointer (1), ctx.samples, ctx.readPosition, currentSampleRate);
}

void ZQKSumProcessor::writeGlobalRecord() const noexcept
{
    float meta[records::kCount] = {};
    records::encodeGlobalRecord (getParamValue (pLag), meta);
    bridge::writeMeta (bridge::kGlobalSlot, meta, records::kCount);
}

void ZQKSumProcessor::watchOwnInput (const juce::AudioBuffer<float>& buffer, const BlockContext& ctx) noexcept
{
    float peak = 0.0f;
    if (!buffer.hasBeenCleared())
        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            peak = std::max (peak, peakOf (buffer.getReadPointer (channel), ctx.hostSamples));

    ownInputEnvelope = followEnvelope (ownInputEnvelope, peak, ctx.fastCoeff, ctx.slowCoeff);
    if (ownInputEnvelope > 0.0f && 20.0f * std::log10 (ownInputEnvelope) > ownInputAlertDb)
        ownInputSamples += ctx.hostSamples;
    else
        ownInputSamples = 0;
    receivingAudio.store (ownInputSamples > (int64_t)(ownInputAlertSeconds * currentSampleRate), relaxed);
}

//==============================================================================
ZQKSumProcessor::EditorFactory ZQKSumProcessor::editorFactory = nullptr;
ZQKSumProcessor::EditorLeftOpen ZQKSumProcessor::editorLeftOpen = nullptr;

juce::AudioProcessorEditor* ZQKSumProcessor::createEditor()
{
    if (editorFactory != nullptr)
        return editorFactory (*this);

    return new juce::GenericAudioProcessorEditor (*this);
}

void ZQKSumProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const auto state = apvts.copyState();
    if (const auto xml = state.createXml())
        copyXmlToBinary (*xml, destData);
}

void ZQKSumProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto xml = getXmlFromBinary (data, sizeInBytes);
    if (xml != nullptr && xml->hasTagName (apvts.state.getType()))
        apvts.replaceState (juce::ValueTree::fromXml (*xml));
}

bool ZQKSumProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto input = layouts.getMainInputChannelSet();
    const auto output = layouts.getMainOutputChannelSet();
    return input == output && (output == juce::AudioChannelSet::mono() || output == juce::AudioChannelSet::stereo());
}

#include "engine/duva/ZQKDuvaProcessor.h"

#include "bridge/Bridge.h"
#include "bridge/Records.h"
#include "engine/detector/FourWide.h"
#include "engine/detector/Transcendental.h"
#include "engine/duva/DuvaDistribution.h"
#include "engine/params/ParameterTexts.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace zqk
{
namespace
{
    constexpr const char* stateType = "ZQKDuva";
    constexpr const char* feedIdentityKey = "feedIdentity";
    constexpr int minIdentity = 1;
    constexpr int maxIdentity = 65535;
    constexpr float maxReductionDb = 120.0f;
    constexpr int64_t maxTimelinePosition = int64_t{1} << 62; // millions of years at any rate
    constexpr float lnTenOverTwenty = 0.115129254649702f;     // 10^(x/20) == exp(x * ln(10) / 20)

    const char* const parameterIds[ZQKDuvaProcessor::numParameters] = {
        "inputtrim", "dethpf", "detlpf", "stereolink", "drywet", "sendtosum", "bus", "bypass", "advanced",
    };

    juce::AudioProcessorValueTreeState::ParameterLayout makeDuvaLayout()
    {
        using namespace zqk::texts;
        juce::AudioProcessorValueTreeState::ParameterLayout layout;
        layout.add (
            makeFloatParameter ("inputtrim", "Input Trim", -24.0f, 24.0f, 0.1f, 1.0f, 0.0f, formatDecibels),
            makeFloatParameter ("dethpf", "Detector HPF", 20.0f, 2000.0f, 1.0f, 0.3f, 20.0f, formatHighPass),
            makeFloatParameter ("detlpf", "Detector LPF", 200.0f, 20000.0f, 1.0f, 0.3f, 20000.0f, formatLowPass),
            makeFloatParameter ("stereolink", "LR Link", 0.0f, 100.0f, 0.1f, 1.0f, 100.0f, formatPercent),
            makeFloatParameter ("drywet", "Dry/Wet", 0.0f, 100.0f, 0.1f, 1.0f, 100.0f, formatPercent),
            makeFloatParameter ("sendtosum", "Duva to Sum", 0.0f, 100.0f, 0.1f, 1.0f, 100.0f, formatPercent),
            std::make_unique<juce::AudioParameterInt> (juce::ParameterID{"bus", 0}, "Bus", 0, 15, 0),
            std::make_unique<juce::AudioParameterBool> (juce::ParameterID{"bypass", 0}, "Bypass", false),
            std::make_unique<juce::AudioParameterBool> (juce::ParameterID{"advanced", 0}, "Advanced Duva Controls",
                                                        false));
        return layout;
    }

    float finiteOr (float value, float fallback) noexcept
    {
        return std::isfinite (value) ? value : fallback;
    }

    float levelDb (float envelope, float floorDb) noexcept
    {
        return envelope > 0.0f ? std::max (floorDb, 20.0f * std::log10 (envelope)) : floorDb;
    }

    // One-pole step used by every block-rate envelope: fast rise, slow fall.
    void followEnvelope (float& envelope, float target, float fastCoeff, float slowCoeff) noexcept
    {
        envelope += (target - envelope) * (target > envelope ? fastCoeff : slowCoeff);
    }

    float blockCoefficient (int n, double seconds, double fs) noexcept
    {
        return 1.0f - std::exp ((float)(-(double)n / (seconds * fs)));
    }

    float reductionInRange (float db) noexcept
    {
        return std::isfinite (db) ? std::clamp (db, 0.0f, maxReductionDb) : 0.0f;
    }
} // namespace

ZQKDuvaProcessor::ZQKDuvaProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      apvts (*this, nullptr, stateType, makeDuvaLayout())
{
    for (int i = 0; i < numParameters; ++i)
        paramValues[(size_t)i] = apvts.getRawParameterValue (parameterIds[i]);
    bypassParameter = apvts.getParameter ("bypass");

    feedIdentity.store (juce::Random::getSystemRandom().nextInt (juce::Range<int> (minIdentity, maxIdentity + 1)),
                        std::memory_order_relaxed);
    apvts.state.setProperty (feedIdentityKey, getFeedIdentity(), nullptr);

    ownSlot = bridge::claimAnySlot (bridge::kNumGeneralSlots);
    setLatencySamples (2048);
}

ZQKDuvaProcessor::~ZQKDuvaProcessor()
{
    if (ownSlot >= 0)
        bridge::releaseSlot ((uint32_t)ownSlot);
}

ZQKDuvaProcessor::EditorFactory ZQKDuvaProcessor::editorFactory = nullptr;

juce::AudioProcessorEditor* ZQKDuvaProcessor::createEditor()
{
    if (editorFactory != nullptr)
        return editorFactory (*this);

    return new juce::GenericAudioProcessorEditor (*this);
}

bool ZQKDuvaProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto input = layouts.getMainInputChannelSet();
    const auto output = layouts.getMainOutputChannelSet();

    return input == output && (output == juce::AudioChannelSet::stereo() || output == juce::AudioChannelSet::mono());
}

// ---- parameters -----------------------------------------------------------

float ZQKDuvaProcessor::param (int index, float fallback) const noexcept
{
    const auto* value = paramValues[(size_t)index];
    return value != nullptr ? finiteOr (value->load (std::memory_order_relaxed), fallback) : fallback;
}

bool ZQKDuvaProcessor::switchParam (int index) const noexcept
{
    return param (index, 0.0f) > 0.5f;
}

float ZQKDuvaProcessor::effectiveShare (bool advanced) const noexcept
{
    // Without the advanced controls a Duva always sends at least half its level to the Sum.
    return std::clamp (param (sendToSumParam, 100.0f), advanced ? 0.0f : 50.0f, 100.0f);
}

double ZQKDuvaProcessor::safeSampleRate() const noexcept
{
    return currentSampleRate > 0.0 ? currentSampleRate : 48000.0;
}

// ---- lifecycle ------------------------------------------------------------

void ZQKDuvaProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    const int maxBlock = std::max (1, maximumExpectedSamplesPerBlock);
    currentSampleRate = sampleRate > 0.0 ? sampleRate : 48000.0;
    const double fs = currentSampleRate;

    followedSumSlot = -1;
    followedSumHead = -1;
    stallSamples = 0;
    heldSumGrLeft = heldSumGrRight = 0.0f;
    heldCohesion = 0.0f;
    heldOutputFactor[0] = heldOutputFactor[1] = 1.0f;

    delaySamples.store (4 * maxBlock, std::memory_order_relaxed);
    delayLength = 5 * maxBlock + 8;
    for (int c = 0; c < 2; ++c)
    {
        trimmedDelay[c].assign ((size_t)delayLength, 0.0f);
        rawDelay[c].assign ((size_t)delayLength, 0.0f);
    }
    blockRecords.assign ((size_t)delayLength, ControlRecord{});
    recordIndexRing.assign ((size_t)delayLength, 0);
    nextRecordSlot = 1; // slot 0 stays the empty record the initial silence refers to
    writeIndex = 0;
    sumSeenCounter = 0;

    setLatencySamples (4 * maxBlock);

    // 200 ms of lag plus the sample being written.
    const int lagCapacity = (int)std::ceil (0.2 * fs);
    lagLength = (lagCapacity < 2 ? 1 : lagCapacity) + 1;
    for (auto& line : lagRing)
        line.assign ((size_t)lagLength, 0.0f);
    lagIndex = 0;

    for (auto* scratch : {&rawInput, &trimmedInput, &sumGrBlock})
        if (scratch->getNumChannels() != 2 || scratch->getNumSamples() != maxBlock)
            scratch->setSize (2, maxBlock);

    for (auto* unit : {&localLeft, &localRight, &localLinked})
        unit->reset (fs);

    const bool advanced = switchParam (advancedParam);
    const auto rampSteps = (int)std::floor (0.01 * fs);
    const auto startRamp = [rampSteps] (Ramp& ramp, float value)
    {
        ramp.reset (rampSteps);
        ramp.setCurrentAndTargetValue (value);
    };

    startRamp (trimGainRamp, std::pow (10.0f, param (inputTrimParam, 0.0f) / 20.0f));
    startRamp (lrLinkRamp, std::clamp (param (stereoLinkParam, 100.0f) / 100.0f, 0.0f, 1.0f));
    startRamp (dryWetRamp, advanced ? param (dryWetParam, 100.0f) / 100.0f : 1.0f);
    startRamp (duvaToSumRamp, effectiveShare (advanced) / 100.0f);
    startRamp (makeupRamp, 0.0f);
    startRamp (mixRamp, 1.0f);
    startRamp (cohesionRamp, 0.0f);
    startRamp (bypassWetRamp, switchParam (bypassParam) ? 0.0f : 1.0f);
    for (auto* ramp : {&nullRamp, &connectedRamp, &sumGrRamp, &lagRamp})
        startRamp (*ramp, 0.0f);

    ownLevelEnvelope = detectorLevelEnvelope = 0.0f;
    engagedLastBlock = false;
}

void ZQKDuvaProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    if (auto xml = apvts.copyState().createXml())
        copyXmlToBinary (*xml, destData);
}

void ZQKDuvaProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto xml = getXmlFromBinary (data, sizeInBytes);

    if (xml == nullptr || !xml->hasTagName (apvts.state.getType()))
        return;

    auto tree = juce::ValueTree::fromXml (*xml);

    if (!tree.hasProperty (feedIdentityKey))
        tree.setProperty (feedIdentityKey, getFeedIdentity(), nullptr);

    // A duplicated track keeps the identity of its original, so the bus counts it once.
    // Read wide before clamping: a foreign or edited state may hold a number beyond 32 bits.
    const auto saved = (juce::int64)tree.getProperty (feedIdentityKey);
    feedIdentity.store ((int)std::clamp<juce::int64> (saved, minIdentity, maxIdentity), std::memory_order_relaxed);
    apvts.replaceState (tree);
}

// ---- audio callback -------------------------------------------------------

void ZQKDuvaProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // 1. Denormals off for the whole call.
    juce::ScopedNoDenormals noDenormals;

    // 2. Without a slot, audio or preparation the host's audio passes untouched.
    if (!isReadyFor (buffer))
        return;

    // 3. A block above the announced size grows the scratch buffers (the only allocation here).
    const int numSamples = buffer.getNumSamples();
    ensureScratchFits (numSamples);

    // 4. A block longer than the scratch buffers is processed in pieces, each with its own
    //    timeline position, so the whole block is delayed and processed alike.
    const auto transport = readTransport();
    const int pieceLength = rawInput.getNumSamples();

    for (int offset = 0; offset < numSamples; offset += pieceLength)
    {
        auto piece = transport;
        piece.position = transport.position >= 0 ? transport.position + offset : -1;
        processPiece (buffer, offset, std::min (pieceLength, numSamples - offset), piece);
    }
}

bool ZQKDuvaProcessor::isReadyFor (const juce::AudioBuffer<float>& buffer) const noexcept
{
    return ownSlot >= 0 && buffer.getNumChannels() > 0 && buffer.getNumSamples() > 0 &&
           delayLength > delaySamples.load (std::memory_order_relaxed);
}

void ZQKDuvaProcessor::ensureScratchFits (int numSamples)
{
    if (numSamples <= rawInput.getNumSamples())
        return;

    const int size = std::min (numSamples, maxScratchSamples);
    for (auto* scratch : {&rawInput, &trimmedInput, &sumGrBlock})
        scratch->setSize (2, size, true, true, true);
}

ZQKDuvaProcessor::Transport ZQKDuvaProcessor::readTransport() const noexcept
{
    Transport transport;

    if (auto* playHead = getPlayHead())
    {
        if (const auto position = playHead->getPosition())
        {
            // A position so far out that a block past it would overflow is no timeline at all.
            if (const auto samples = position->getTimeInSamples(); samples && *samples <= maxTimelinePosition)
                transport.position = *samples;

            transport.playing = position->getIsPlaying();
        }
    }

    return transport;
}

void ZQKDuvaProcessor::processPiece (juce::AudioBuffer<float>& buffer, int offset, int n, Transport transport) noexcept
{
    // 1. The block's values: coefficients, parameters, positions.
    auto block = beginBlock (offset, n, buffer.getNumChannels(), transport);

    // 2. Sanitised and trimmed copy of the input, and the input meter.
    copyAndTrimInput (buffer, block);
    updateInputMeter (block);

    // 3. Publish this block's audio at its timeline position, and the record of the last block.
    bridge::writeAudio ((uint32_t)ownSlot, (uint32_t)block.bus, trimmedInput.getReadPointer (0),
                        trimmedInput.getReadPointer (1), n, block.position, block.fs);
    writeDuvaRecord (block, appliedGrLeftDb.load (std::memory_order_relaxed),
                     appliedGrRightDb.load (std::memory_order_relaxed), engagedLastBlock);

    // 4. Count the bus's Sends, find the Sum to follow and read its curve.
    scanSlots (block);

    // 5. Is the followed Sum still advancing?
    judgeSumLiveness (block);

    // 6. Lag of the session, published values, this Duva's own targets.
    setBlockTargets (block);
    publishScan (block);

    // 7. Per-sample processing, then meters and the block's final record.
    const auto result = runSampleLoop (buffer, block);
    endBlock (buffer, block, result);
}

ZQKDuvaProcessor::BlockState ZQKDuvaProcessor::beginBlock (int offset, int n, int hostChannels,
                                                           Transport transport) const noexcept
{
    BlockState block;
    block.offset = offset;
    block.n = n;
    block.hostChannels = hostChannels;
    block.fs = safeSampleRate();
    block.fastCoeff = blockCoefficient (n, 0.005, block.fs);
    block.slowCoeff = blockCoefficient (n, 0.4, block.fs);

    block.bus = records::decodeInteger (param (busParam, 0.0f), 0, 15);
    block.bypass = switchParam (bypassParam);
    block.advanced = switchParam (advancedParam);
    block.share = effectiveShare (block.advanced);

    block.position = transport.position;
    block.playing = transport.playing;

    const auto delay = (int64_t)delaySamples.load (std::memory_order_relaxed);
    if (block.position >= 0 && block.position - delay >= 0)
    {
        block.readPos = block.position - delay;
        block.readEnd = block.readPos + n;
    }

    block.maxLag = 8 * (int64_t)std::max (n, 1);
    return block;
}

void ZQKDuvaProcessor::copyAndTrimInput (const juce::AudioBuffer<float>& buffer, const BlockState& block) noexcept
{
    const auto trimDb = std::clamp (param (inputTrimParam, 0.0f), -24.0f, 24.0f);
    trimGainRamp.setTargetValue (trimDb > -100.0f ? std::pow (10.0f, trimDb / 20.0f) : 0.0f);
    bypassWetRamp.setTargetValue (block.bypass ? 0.0f : 1.0f);

    const float* hostLeft = buffer.getReadPointer (0, block.offset);
    const float* hostRight = buffer.getReadPointer (block.hostChannels > 1 ? 1 : 0, block.offset);
    float* rawLeft = rawInput.getWritePointer (0);
    float* rawRight = rawInput.getWritePointer (1);
    float* trimLeft = trimmedInput.getWritePointer (0);
    float* trimRight = trimmedInput.getWritePointer (1);

    int k = 0;
#if ZQK_FOUR_WIDE
    // A trim at rest is one gain for the block: four samples at a time.
    if (!trimGainRamp.isSmoothing())
    {
        const __m128 gain = _mm_set1_ps (trimGainRamp.getTargetValue());
        using fourwide::finiteOrZero;
        for (; k + 4 <= block.n; k += 4)
        {
            const __m128 left = finiteOrZero (_mm_loadu_ps (hostLeft + k));
            const __m128 right = finiteOrZero (_mm_loadu_ps (hostRight + k));
            _mm_storeu_ps (rawLeft + k, left);
            _mm_storeu_ps (rawRight + k, right);
            _mm_storeu_ps (trimLeft + k, finiteOrZero (_mm_mul_ps (left, gain)));
            _mm_storeu_ps (trimRight + k, finiteOrZero (_mm_mul_ps (right, gain)));
        }
    }
#endif
    for (; k < block.n; ++k)
    {
        const float gain = trimGainRamp.getNextValue();
        rawLeft[k] = finiteOr (hostLeft[k], 0.0f);
        rawRight[k] = finiteOr (hostRight[k], 0.0f);
        // A finite sample near the float limit times a positive trim overflows: it counts as
        // silence too, or the level envelopes would turn NaN and stay so.
        trimLeft[k] = finiteOr (rawLeft[k] * gain, 0.0f);
        trimRight[k] = finiteOr (rawRight[k] * gain, 0.0f);
    }
}

void ZQKDuvaProcessor::updateInputMeter (const BlockState& block) noexcept
{
    float peak = trimmedInput.getMagnitude (0, 0, block.n);
    if (block.hostChannels > 1)
        peak = std::max (peak, trimmedInput.getMagnitude (1, 0, block.n));

    followEnvelope (inputEnvelope, peak, block.fastCoeff, block.slowCoeff);
    inputLevelDb.store (levelDb (inputEnvelope, -100.0f), std::memory_order_relaxed);
}

void ZQKDuvaProcessor::writeDuvaRecord (const BlockState& block, float grLeftDb, float grRightDb,
                                        bool engaged) const noexcept
{
    records::DuvaRecordFields fields;
    fields.bus = block.bus;
    fields.grLeftDb = grLeftDb;
    fields.engaged = engaged;
    fields.grRightDb = grRightDb;
    fields.duvaToSumComplement = block.share * -0.01f + 1.0f;
    fields.feedIdentity = std::clamp (getFeedIdentity(), minIdentity, maxIdentity);

    float meta[records::kCount] = {};
    records::encodeDuvaRecord (fields, meta);
    bridge::writeMeta ((uint32_t)ownSlot, meta, records::kCount);
}

// ---- following the Sum ----------------------------------------------------

void ZQKDuvaProcessor::scanSlots (BlockState& block) noexcept
{
    int seenIdentities[bridge::kNumSlots] = {};
    int numSeen = 0;
    int fallbackSlot = -1;
    int64_t fallbackBehind = std::numeric_limits<int64_t>::max();

    // From the top, so that of two Sums on one bus the higher slot is followed,
    // and of two Sends with one identity the lower slot is the one skipped.
    for (int slot = bridge::kNumSlots - 1; slot >= 0; --slot)
    {
        float meta[records::kCount] = {};
        if (!bridge::readMeta ((uint32_t)slot, nullptr, meta, records::kCount))
            continue;

        const auto role = records::decodeRole (meta[records::index::role]);
        const int recordBus = records::decodeInteger (meta[records::index::recordBus], 0, 15);

        if (role == records::Role::duva)
        {
            if (recordBus != block.bus)
                continue;

            const int identity = records::decodeIdentity (meta[records::index::protocolCode]);
            if (identity != 0 &&
                std::find (seenIdentities, seenIdentities + numSeen, identity) != seenIdentities + numSeen)
                continue;

            ++block.sendsOnMyBus;
            if (slot < ownSlot)
                ++block.belowCount;
            if (identity != 0 && numSeen < bridge::kNumSlots)
                seenIdentities[numSeen++] = identity;
        }
        else if (role == records::Role::sum)
        {
            block.sumMask |= 1u << recordBus;
            if (recordBus != block.bus)
                continue;

            // Generations below 3 are never followed; an infinite code counts as generation 3.
            if (!block.foundSum && meta[records::index::protocolCode] >= 3.0f)
                takeSumSettings (block, slot, meta);

            readSumCurve (block, slot, fallbackSlot, fallbackBehind);
        }
    }

    if (!block.haveGR && fallbackSlot >= 0)
        useFallbackCurve (block, fallbackSlot);
}

void ZQKDuvaProcessor::takeSumSettings (BlockState& block, int slot, const float* meta) noexcept
{
    const auto sum = records::decodeSumRecord (meta);
    auto& taken = block.taken;

    taken.settings.thresholdDb = sum.thresholdDb;
    taken.settings.ratioValue = sum.ratioValue;
    taken.settings.kneeDb = sum.kneeDb;
    taken.settings.attackMs = sum.attackMs;
    taken.settings.releaseMs = sum.releaseMs;
    taken.settings.autoRelease = sum.autoRelease ? 1 : 0;
    taken.settings.collapseAmount = std::clamp (sum.collapseAmount, 0.0f, 1.0f);
    taken.settings.detectorMode = sum.detectorMode > 0 ? 1u : 0u;
    taken.makeupDb = std::clamp (sum.makeupDb, -12.0f, 24.0f);
    taken.mix = sum.mix;
    taken.nullTest = sum.nullTest ? 1 : 0;
    taken.distribution = sum.distribution;
    taken.engagedCount = sum.engagedCount;
    taken.meanActiveLevelDb = sum.meanActiveLevelDb;

    const float code = meta[records::index::protocolCode];
    taken.hasPayload = records::hasPayload (code) ? 1 : 0;
    taken.cohesion = taken.hasPayload ? records::cohesionFromPacked (records::decodePackedSettings (code)) : 0.0f;
    taken.foundSum = 1;

    block.foundSum = true;
    block.sumSlot = slot;
    taken.sumSeenCounter = ++sumSeenCounter;
}

void ZQKDuvaProcessor::readSumCurve (BlockState& block, int slot, int& fallbackSlot, int64_t& fallbackBehind) noexcept
{
    if (block.haveGR || block.readPos < 0)
        return;

    int64_t head = -1;
    bridge::readHead ((uint32_t)slot, &head);

    if (bridge::readRange ((uint32_t)slot, sumGrBlock.getWritePointer (0), sumGrBlock.getWritePointer (1), block.n,
                           block.readPos))
    {
        block.haveGR = true;
        return;
    }

    // A Sum slightly behind can still lend its newest curve; the least stale one wins,
    // the higher slot on a tie. The head comes from another process and may hold anything:
    // the distance is only formed once the head is known to lie in [n, readEnd).
    if (head < block.n || head >= block.readEnd)
        return;

    const auto behind = block.readEnd - head;
    if (behind <= block.maxLag && behind < fallbackBehind)
    {
        fallbackSlot = slot;
        fallbackBehind = behind;
    }
}

void ZQKDuvaProcessor::useFallbackCurve (BlockState& block, int fallbackSlot) noexcept
{
    float* left = sumGrBlock.getWritePointer (0);
    float* right = sumGrBlock.getWritePointer (1);
    int64_t head = -1;

    if (!bridge::readLatest ((uint32_t)fallbackSlot, left, right, block.n, &head))
        return;

    // The head may have moved since the scan; readLatest only vouches for head >= n, so it is
    // compared before any distance is formed.
    if (head < block.readEnd)
        block.haveGR = block.readEnd - head <= block.maxLag;
    else if (bridge::readRange ((uint32_t)fallbackSlot, left, right, block.n, block.readPos))
        block.haveGR = true;
    else
        block.haveGR = head == block.readEnd; // the newest samples are then exactly the wanted range
}

void ZQKDuvaProcessor::judgeSumLiveness (BlockState& block) noexcept
{
    const auto forget = [this]
    {
        followedSumSlot = -1;
        followedSumHead = -1;
        stallSamples = 0;
    };

    if (!block.foundSum)
    {
        forget();
        block.sumAlive = false;
        return;
    }

    int64_t head = -1;
    const bool claimed = bridge::readHead ((uint32_t)block.sumSlot, &head);

    if (!(block.playing && claimed))
    {
        // A stopped transport proves nothing: the claim alone keeps the Sum alive.
        forget();
        block.sumAlive = claimed;
        return;
    }

    if (block.sumSlot == followedSumSlot && head == followedSumHead)
    {
        stallSamples = std::min<int64_t> (stallSamples + block.n, std::numeric_limits<int32_t>::max());
    }
    else
    {
        followedSumSlot = block.sumSlot;
        followedSumHead = head;
        stallSamples = 0;
    }

    block.sumAlive = stallSamples <= 32 * (int64_t)std::max (rawInput.getNumSamples(), 1);
}

void ZQKDuvaProcessor::setBlockTargets (BlockState& block) noexcept
{
    float globalMeta[records::kCount] = {};
    const float lag = bridge::readMeta (bridge::kGlobalSlot, nullptr, globalMeta, records::kCount)
                          ? records::decodeLagAmount (globalMeta[records::index::lagAmount])
                          : 0.0f;
    lagRamp.setTargetValue (lag);

    block.ownLevelDb = levelDb (ownLevelEnvelope, -100.0f);

    block.hpf = std::clamp (param (detHpfParam, 20.0f), 20.0f, 2000.0f);
    block.lpf = std::clamp (param (detLpfParam, 20000.0f), 200.0f, 20000.0f);
    block.filtersChanged = block.hpf != lastAppliedHpfHz || block.lpf != lastAppliedLpfHz;

    lrLinkRamp.setTargetValue (std::clamp (param (stereoLinkParam, 100.0f) / 100.0f, 0.0f, 1.0f));
    dryWetRamp.setTargetValue (block.advanced ? std::clamp (param (dryWetParam, 100.0f) / 100.0f, 0.0f, 1.0f) : 1.0f);
    duvaToSumRamp.setTargetValue (block.share / 100.0f);

    block.connectedCondition =
        block.haveGR || (block.readPos >= 0 && block.playing && block.foundSum && block.sumAlive);

    if (!block.foundSum)
        block.taken = ControlRecord{};
    block.taken.sendsOnMyBus = block.sendsOnMyBus;
}

void ZQKDuvaProcessor::publishScan (const BlockState& block) noexcept
{
    constexpr auto relaxed = std::memory_order_relaxed;
    haveSumGr.store (block.haveGR, relaxed);
    sumDistribution.store (block.foundSum ? block.taken.distribution : 0, relaxed);
    nullActive.store (!block.bypass && block.foundSum && block.taken.nullTest != 0, relaxed);
    sumBusMask.store ((uint16_t)(block.sumMask & 0xFFFFu), relaxed);
    duvaNumber.store (block.belowCount + 1, relaxed);
}

// ---- per sample -----------------------------------------------------------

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

// A stretch of the block whose delayed samples share one control record and
// lie contiguous in the delay lines (and at most one detector chunk long).
struct ZQKDuvaProcessor::Span
{
    int start = 0; // within the block
    int n = 0;
    int readIndex = 0, writeIndex = 0;
    int recordSlot = 0;
};

namespace
{
    constexpr int spanLength = DetectorUnit::runChunk;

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

    __m128 reductionInRange4 (__m128 db) noexcept
    {
        return _mm_and_ps (finiteMask (db), clampTo (db, _mm_setzero_ps(), _mm_set1_ps (maxReductionDb)));
    }
#endif

    // A ramp's values for a span: a ramp at rest returns exactly its target.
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

#if ZQK_FOUR_WIDE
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

    // The output stage eight samples at a time where the processor has AVX2: per lane the same
    // operations in the same order as the four-wide and per-sample forms, with no fused
    // multiply-add, so the output is the same to the bit. Returns how many samples it wrote.
    ZQK_AVX2_TARGET int outputEightWide (int n, const float* t, const float* d, const float* gainDb, const float* gain,
                                       const SpanValues& mix, const SpanValues& nullAmount, const SpanValues& connected,
                                       const SpanValues& bypassWet, float* out) noexcept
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
#endif
} // namespace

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

void ZQKDuvaProcessor::runLocalUnits (const ControlRecord& record, const BlockState& block, const Span& span,
                                      float* const* trimmed, float* const* local, LoopResult& result) noexcept
{
    // 1. Settings travel with the audio: renewed when a new block's record arrives.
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

    // 2. Left (L, L), right (R, R) and linked (L, R); a mono host has no right unit,
    //    its right reduction is the left one and the linked unit sees (L, L).
    const bool stereoHost = block.hostChannels > 1;
    RunSummary summaries[3];
    DetectorUnit::processStereoRun (localLeft, stereoHost ? &localRight : nullptr, localLinked, trimmed[0], trimmed[1],
                                    local[0], local[1], local[2], span.n, summaries);
    if (!stereoHost)
        std::copy (local[0], local[0] + span.n, local[1]);

    // 3. Indicators: levels and ratios of every unit that ran, the left unit's direction.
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

void ZQKDuvaProcessor::runSpan (juce::AudioBuffer<float>& buffer, const BlockState& block, const Span& span,
                                LoopResult& result) noexcept
{
#if ZQK_FOUR_WIDE
    // Follows the detector library's choice, so forcing a narrower path there covers this one too.
    const bool eightWide = math::activePath() == math::Path::avx2;
#endif
    const int n = span.n;
    const int r = span.readIndex, w = span.writeIndex;
    const bool stereoHost = block.hostChannels > 1;
    const int outputChannels = stereoHost ? 2 : 1;
    const ControlRecord& record = blockRecords[(size_t)recordIndexRing[(size_t)r]];

    // 1. Delay lines and record index: read the delayed span, write this block's.
    float trimmedValues[2][spanLength], rawValues[2][spanLength];
    for (int c = 0; c < 2; ++c)
    {
        std::copy_n (trimmedDelay[c].data() + r, n, trimmedValues[c]);
        std::copy_n (rawDelay[c].data() + r, n, rawValues[c]);
        std::copy_n (trimmedInput.getReadPointer (c) + span.start, n, trimmedDelay[c].data() + w);
        std::copy_n (rawInput.getReadPointer (c) + span.start, n, rawDelay[c].data() + w);
    }
    std::fill_n (recordIndexRing.data() + w, n, (int32_t)span.recordSlot);

    // Magnitudes are never NaN and never -0, so the largest is the same in any order.
    for (int c = 0; c < outputChannels; ++c)
    {
        int i = 0;
#if ZQK_FOUR_WIDE
        __m128 peak = _mm_setzero_ps();
        const __m128 absMask = _mm_castsi128_ps (_mm_set1_epi32 (0x7FFFFFFF));
        for (; i + 4 <= n; i += 4)
            peak = _mm_max_ps (peak, _mm_and_ps (_mm_loadu_ps (trimmedValues[c] + i), absMask));
        result.blockPeak = largestLane (peak, result.blockPeak);
#endif
        for (; i < n; ++i)
            result.blockPeak = std::max (result.blockPeak, std::abs (trimmedValues[c][i]));
    }

    // 2. Local detectors.
    float grA[spanLength], grB[spanLength], grC[spanLength];
    if (!record.foundSum)
    {
        std::fill_n (grA, n, 0.0f);
        std::fill_n (grB, n, 0.0f);
        std::fill_n (grC, n, 0.0f);
    }
    else
    {
        float* trimmed[2] = {trimmedValues[0], trimmedValues[1]};
        float* local[3] = {grA, grB, grC};
        runLocalUnits (record, block, span, trimmed, local, result);
    }

    // 3. Ramps of the followed settings, the connection and bypass.
    connectedRamp.setTargetValue (record.foundSum && block.connectedCondition ? 1.0f : 0.0f);
    SpanValues makeupDb, mix, nullAmount, connected, bypassWet;
    rampValues (makeupRamp, makeupDb, n);
    rampValues (mixRamp, mix, n);
    rampValues (nullRamp, nullAmount, n);
    rampValues (connectedRamp, connected, n);
    rampValues (bypassWetRamp, bypassWet, n);

    // 4. The Sum's reduction and cohesion, held while the curve is missing.
    const bool currentSum = record.hasPayload && record.foundSum;
    SpanValues joined[2], cohesion;
    float sumGrTarget = 0.0f;
    if (block.haveGR)
    {
        const float* curve0 = sumGrBlock.getReadPointer (0) + span.start;
        const float* curve1 = sumGrBlock.getReadPointer (1) + span.start;

        if (currentSum)
        {
            rampValues (cohesionRamp, cohesion, n);
            float* left = joined[0].perSample();
            float* right = joined[1].perSample();
            for (int i = 0; i < n; ++i)
            {
                left[i] = std::clamp (finiteOr (curve0[i], 0.0f), 0.0f, maxReductionDb);
                right[i] = finiteOr (curve1[i], 0.0f);
            }
            sumGrTarget = 1.0f;
        }
        else
        {
            // Older Sums carry cohesion in channel 0 and one reduction in channel 1.
            float* cohesionNow = cohesion.perSample();
            float* left = joined[0].perSample();
            float* right = joined[1].perSample();
            for (int i = 0; i < n; ++i)
            {
                cohesionNow[i] = std::clamp (finiteOr (curve0[i], 0.0f), 0.0f, 1.0f);
                left[i] = right[i] = finiteOr (curve1[i], 0.0f);
            }
            sumGrTarget = record.foundSum ? 1.0f : 0.0f;
        }

        heldCohesion = cohesion[n - 1];
        heldSumGrLeft = joined[0][n - 1];
        heldSumGrRight = joined[1][n - 1];
    }
    else
    {
        joined[0].setAll (heldSumGrLeft);
        joined[1].setAll (heldSumGrRight);
        if (currentSum)
            rampValues (cohesionRamp, cohesion, n);
        else
            cohesion.setAll (heldCohesion);
    }

    // 5. Availability of the shared curve, local and shared scales, link and lag.
    sumGrRamp.setTargetValue (sumGrTarget);
    SpanValues sumGr, dryWet, share, link, lagAmount;
    rampValues (sumGrRamp, sumGr, n);
    rampValues (dryWetRamp, dryWet, n);
    rampValues (duvaToSumRamp, share, n);
    rampValues (lrLinkRamp, link, n);
    const bool lagAtRest = !lagRamp.isSmoothing(); // before the span moves it
    rampValues (lagRamp, lagAmount, n);

    // 6. Blend of local and shared reduction per channel, then the lag line. A lag
    //    at rest is one number of samples for the whole span.
    const float fs = (float)block.fs;
    const int lagMax = lagLength - 1;
    const auto lagOf = [&] (float amount)
    { return std::clamp (juce::roundToInt (amount * 200.0f * 0.001f * fs), 0, lagMax); };
    const int restingLag = lagOf (lagAmount[n - 1]);
    int lagSamples[spanLength];
    if (!lagAtRest)
        for (int i = 0; i < n; ++i)
            lagSamples[i] = lagOf (lagAmount[i]);

    float lagged[2][spanLength];
    const float* unitOwn[2] = {grA, grB};
    for (int c = 0; c < outputChannels; ++c)
    {
        float gr[spanLength];
        const auto blendOne = [&] (int i)
        {
            const float own = unitOwn[c][i];
            const float l = reductionInRange (dryWet[i] * (own + std::clamp (link[i], 0.0f, 1.0f) * (grC[i] - own)));
            const float j = reductionInRange (joined[c][i] * share[i]);
            const float coh = std::clamp (finiteOr (cohesion[i] * sumGr[i], 0.0f), 0.0f, 1.0f);
            gr[i] = l + coh * (j - l);
        };

        // Reductions are finite and never negative, so the largest is the same in any order.
        int i = 0;
        float blockMax = result.blockMax[c];
#if ZQK_FOUR_WIDE
        if (eightWide)
            i = blendEightWide (n, unitOwn[c], grC, link, dryWet, joined[c], share, cohesion, sumGr, gr, blockMax);
        const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps (1.0f);
        __m128 largest = _mm_set1_ps (blockMax);
        for (; i + 4 <= n; i += 4)
        {
            const __m128 own = _mm_loadu_ps (unitOwn[c] + i);
            const __m128 linkNow = clampTo (_mm_loadu_ps (link.at (i)), zero, one);
            const __m128 l = reductionInRange4 (
                _mm_mul_ps (_mm_loadu_ps (dryWet.at (i)),
                            _mm_add_ps (own, _mm_mul_ps (linkNow, _mm_sub_ps (_mm_loadu_ps (grC + i), own)))));
            const __m128 j =
                reductionInRange4 (_mm_mul_ps (_mm_loadu_ps (joined[c].at (i)), _mm_loadu_ps (share.at (i))));
            const __m128 product = _mm_mul_ps (_mm_loadu_ps (cohesion.at (i)), _mm_loadu_ps (sumGr.at (i)));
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
        result.blockMax[c] = blockMax;

        float* line = lagRing[c].data();
        if (lagAtRest && restingLag == 0)
        {
            // Written and read at once: the lag line only keeps what a later lag will need.
            const int first = std::min (n, lagLength - lagIndex);
            std::copy_n (gr, first, line + lagIndex);
            std::copy_n (gr + first, n - first, line);
            std::copy_n (gr, n, lagged[c]);
            continue;
        }

        int index = lagIndex;
        for (int k = 0; k < n; ++k)
        {
            const int lag = lagAtRest ? restingLag : lagSamples[k];
            line[index] = gr[k];
            const int read = index >= lag ? index - lag : index - lag + lagLength;
            lagged[c][k] = line[read];
            index = index + 1 < lagLength ? index + 1 : 0;
        }
    }

    // 7. Makeup, mix, null test, connection and bypass per channel. Linked channels
    //    usually ask for the same gains: the exponentials of the first are reused.
    float gainDbOf[2][spanLength], expOf[2][spanLength];
    for (int c = 0; c < outputChannels; ++c)
    {
        float* out = buffer.getWritePointer (c, block.offset + span.start);
        const float* t = trimmedValues[c];
        const float* d = rawValues[c];

        if (record.foundSum)
        {
            float* gainDb = gainDbOf[c];
            float* gain = expOf[c];
            for (int i = 0; i < n; ++i)
                gainDb[i] = makeupDb[i] - lagged[c][i];

            if (c == 1 && std::equal (gainDb, gainDb + n, gainDbOf[0],
                                      [] (float a, float b)
                                      { return std::bit_cast<uint32_t> (a) == std::bit_cast<uint32_t> (b); }))
            {
                std::copy_n (expOf[0], n, gain);
            }
            else
            {
                for (int i = 0; i < n; ++i)
                    gain[i] = gainDb[i] * lnTenOverTwenty;
                math::expArray (gain, gain, n);
            }

            const auto outputOne = [&] (int i)
            {
                const float g = gainDb[i] > -100.0f ? gain[i] : 0.0f;
                const float processed = t[i] * (1.0f - mix[i]) + t[i] * g * mix[i];
                const float out1 = processed - nullAmount[i] * t[i];
                const float y = t[i] + connected[i] * (out1 - t[i]);
                out[i] = finiteOr (d[i] + bypassWet[i] * (y - d[i]), 0.0f);
            };

            int i = 0;
#if ZQK_FOUR_WIDE
            if (eightWide)
                i = outputEightWide (n, t, d, gainDb, gain, mix, nullAmount, connected, bypassWet, out);
            const __m128 one = _mm_set1_ps (1.0f), floorDb = _mm_set1_ps (-100.0f);
            for (; i + 4 <= n; i += 4)
            {
                const __m128 ti = _mm_loadu_ps (t + i), di = _mm_loadu_ps (d + i), mixNow = _mm_loadu_ps (mix.at (i));
                const __m128 g =
                    _mm_and_ps (_mm_cmpgt_ps (_mm_loadu_ps (gainDb + i), floorDb), _mm_loadu_ps (gain + i));
                const __m128 processed =
                    _mm_add_ps (_mm_mul_ps (ti, _mm_sub_ps (one, mixNow)), _mm_mul_ps (_mm_mul_ps (ti, g), mixNow));
                const __m128 out1 = _mm_sub_ps (processed, _mm_mul_ps (_mm_loadu_ps (nullAmount.at (i)), ti));
                const __m128 y = _mm_add_ps (ti, _mm_mul_ps (_mm_loadu_ps (connected.at (i)), _mm_sub_ps (out1, ti)));
                const __m128 o = _mm_add_ps (di, _mm_mul_ps (_mm_loadu_ps (bypassWet.at (i)), _mm_sub_ps (y, di)));
                _mm_storeu_ps (out + i, finiteOrZero (o));
            }
#endif
            for (; i < n; ++i)
                outputOne (i);

            const int last = n - 1;
            const float lastGain = gainDb[last] > -100.0f ? gain[last] : 0.0f;
            heldOutputFactor[c] = (1.0f - mix[last]) + lastGain * mix[last] - nullAmount[last];
        }
        else
        {
            for (int i = 0; i < n; ++i)
            {
                const float out1 = connected[i] > 0.0f ? t[i] * heldOutputFactor[c] : t[i];
                const float y = t[i] + connected[i] * (out1 - t[i]);
                out[i] = finiteOr (d[i] + bypassWet[i] * (y - d[i]), 0.0f);
            }
        }
    }

    // 8. Advance the delay lines, record index and lag lines together.
    writeIndex = w + n < delayLength ? w + n : w + n - delayLength;
    lagIndex = (lagIndex + n) % lagLength;
}

void ZQKDuvaProcessor::endBlock (juce::AudioBuffer<float>& buffer, const BlockState& block,
                                 const LoopResult& result) noexcept
{
    constexpr auto relaxed = std::memory_order_relaxed;
    const bool stereoHost = block.hostChannels > 1;

    // 1. Reduction applied in this block (before the lag line).
    const float grLeft = result.blockMax[0];
    const float grRight = stereoHost ? result.blockMax[1] : result.blockMax[0];
    appliedGrLeftDb.store (grLeft, relaxed);
    appliedGrRightDb.store (grRight, relaxed);

    // 2. Own level for the Peer distribution.
    followEnvelope (ownLevelEnvelope, result.blockPeak, block.fastCoeff, block.slowCoeff);

    // 3. Engaged: the local detector's smoothed level above the followed Sum's threshold.
    const bool levelKnown = result.unitsRan && result.maxLevelDb > -180.0f;
    const float detectorLevel = levelKnown ? std::pow (10.0f, result.maxLevelDb / 20.0f) : 0.0f;
    followEnvelope (detectorLevelEnvelope, detectorLevel, block.fastCoeff, block.slowCoeff);
    const bool engaged = result.unitsRan && levelDb (detectorLevelEnvelope, -180.0f) > result.engagedThresholdDb;
    engagedLastBlock = engaged;

    // 4. The block's final record.
    writeDuvaRecord (block, grLeft, grRight, engaged);

    // 5. Detector indicators.
    if (result.maxUnitRatio > 0.0f)
        maxEffectiveRatio.store (result.maxUnitRatio, relaxed);
    attacking.store (result.attacking, relaxed);
    releasing.store (result.releasing, relaxed);

    // 6. Output meter.
    float peak = 0.0f;
    if (!buffer.hasBeenCleared())
        for (int c = 0; c < (stereoHost ? 2 : 1); ++c)
            peak = std::max (peak, buffer.getMagnitude (c, block.offset, block.n));

    followEnvelope (outputEnvelope, peak, block.fastCoeff, block.slowCoeff);
    outputLevelDb.store (levelDb (outputEnvelope, -100.0f), relaxed);
}
} // namespace zqk

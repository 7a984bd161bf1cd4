#include "engine/duva/ZQKDuvaProcessor.h"

#include "bridge/Bridge.h"
#include "bridge/Records.h"
#include "engine/detector/FourWide.h"
#include "engine/params/ParameterTexts.h"
#include "ui/kit/prefs/ZQKPreferences.h"

#include <algorithm>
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
    constexpr int64_t maxTimelinePosition = int64_t{1} << 62; // millions of years at any rate
    constexpr int bridgeTendingMs = 1000;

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

    // Slots left by hosts that crashed are free again before this Duva claims one.
    bridge::sweepDeadSlots();
    claimOwnSlot();
    setLatencySamples (2048);
    startTimer (bridgeTendingMs);
}

ZQKDuvaProcessor::~ZQKDuvaProcessor()
{
    if (auto* editor = getActiveEditor(); editor != nullptr && editorLeftOpen != nullptr)
        editorLeftOpen (*editor);

    // No claim may land after the release below.
    stopTimer();
    // A change its editor could not save because another process held the settings
    // lock: one last, bounded try.
    savePendingSettings();
    if (const int slot = ownSlot.slot(); slot >= 0)
        bridge::releaseSlot ((uint32_t)slot);
}

// ---- the bridge slot ------------------------------------------------------

void ZQKDuvaProcessor::tendBridge()
{
    // Slots of hosts that ended are freed while the session runs, so a Duva without one (this
    // one or another) gets one within seconds, and a dead Sum stops being followed.
    bridge::sweepDeadSlotsWhenDue();
    if (ownSlot.slot() < 0)
        claimOwnSlot();
}

void ZQKDuvaProcessor::claimOwnSlot()
{
    // A bridge that could not be opened is tried again too (at most once a second per process).
    const auto claim = bridge::claimGeneralSlot();

    if (claim.slot >= 0)
        ownSlot.hold (claim.slot);

    slotStatus.store ((int)claim.status, std::memory_order_relaxed);
}

ZQKDuvaProcessor::EditorFactory ZQKDuvaProcessor::editorFactory = nullptr;
ZQKDuvaProcessor::EditorLeftOpen ZQKDuvaProcessor::editorLeftOpen = nullptr;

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
    // The delay lines start empty again: nothing in them to lend a joining slot.
    nextPosition = -1;
    continuousSamples = 0;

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

    // 2. Without audio or preparation the host's audio passes untouched. Without a slot the Duva
    //    still delays and trims its audio as it reports, so its track stays aligned; it only
    //    publishes and reads nothing, like a Duva that finds no Sum.
    if (!isReadyFor (buffer))
        return;
    const int slot = ownSlot.slot();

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
        processPiece (buffer, slot, offset, std::min (pieceLength, numSamples - offset), piece);
    }
}

bool ZQKDuvaProcessor::isReadyFor (const juce::AudioBuffer<float>& buffer) const noexcept
{
    return buffer.getNumChannels() > 0 && buffer.getNumSamples() > 0 &&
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

void ZQKDuvaProcessor::processPiece (juce::AudioBuffer<float>& buffer, int slot, int offset, int n,
                                     Transport transport) noexcept
{
    // 1. The block's values: coefficients, parameters, positions.
    auto block = beginBlock (slot, offset, n, buffer.getNumChannels(), transport);

    // 2. Sanitised and trimmed copy of the input, and the input meter.
    copyAndTrimInput (buffer, block);
    updateInputMeter (block);

    if (block.slot >= 0)
    {
        // 3. Publish this block's audio at its timeline position, and the record of the last block.
        publishOnJoining (block);
        bridge::writeAudio ((uint32_t)block.slot, (uint32_t)block.bus, trimmedInput.getReadPointer (0),
                            trimmedInput.getReadPointer (1), n, block.position, block.fs);
        writeDuvaRecord (block, appliedGrLeftDb.load (std::memory_order_relaxed),
                         appliedGrRightDb.load (std::memory_order_relaxed), engagedLastBlock);

        // 4. Count the bus's Sends, find the Sum to follow and read its curve.
        scanSlots (block);
    }

    // 5. Is the followed Sum still advancing?
    judgeSumLiveness (block);

    // 6. Lag of the session, published values, this Duva's own targets.
    setBlockTargets (block);
    publishScan (block);

    // 7. Per-sample processing, then meters and the block's final record.
    const auto result = runSampleLoop (buffer, block);
    endBlock (buffer, block, result);
    followTimeline (block);
}

void ZQKDuvaProcessor::publishOnJoining (const BlockState& block) noexcept
{
    if (block.slot == publishedSlot)
        return;
    publishedSlot = block.slot;

    if (block.position < 0 || block.position != nextPosition)
        return;

    // The newest samples of the delay lines are the trimmed input of the positions just before
    // this block; at most the delay's worth, which is all a Sum reads behind the newest block.
    const auto held =
        std::min<int64_t> ({continuousSamples, (int64_t)delaySamples.load (std::memory_order_relaxed), block.position});
    int64_t position = block.position - held;
    int index = (int)(((int64_t)writeIndex - held + delayLength) % delayLength);

    for (int64_t left = held; left > 0;)
    {
        const int piece = (int)std::min<int64_t> (left, delayLength - index);
        bridge::writeAudio ((uint32_t)block.slot, (uint32_t)block.bus, trimmedDelay[0].data() + index,
                            trimmedDelay[1].data() + index, piece, position, block.fs);
        position += piece;
        left -= piece;
        index = (index + piece) % delayLength;
    }
}

void ZQKDuvaProcessor::followTimeline (const BlockState& block) noexcept
{
    if (block.position < 0)
    {
        nextPosition = -1;
        continuousSamples = 0;
        return;
    }

    continuousSamples = block.position == nextPosition ? continuousSamples + block.n : block.n;
    nextPosition = block.position + block.n;
}

ZQKDuvaProcessor::BlockState ZQKDuvaProcessor::beginBlock (int slot, int offset, int n, int hostChannels,
                                                           Transport transport) const noexcept
{
    BlockState block;
    block.slot = slot;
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
    bridge::writeMeta ((uint32_t)block.slot, meta, records::kCount);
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
            if (slot < block.slot)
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
    const float lag = block.slot >= 0 && bridge::readMeta (bridge::kGlobalSlot, nullptr, globalMeta, records::kCount)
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
    duvaNumber.store (block.slot >= 0 ? block.belowCount + 1 : 0, relaxed);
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
    if (block.slot >= 0)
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

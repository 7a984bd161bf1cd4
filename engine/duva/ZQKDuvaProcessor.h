// The Duva: one instance per source track. It publishes its trimmed audio and
// record into its bridge slot, follows the Sum of its bus and applies the
// shared reduction (blended with its own local detectors) to its own audio,
// delayed by four maximum block sizes so that every track of the bus lines up.
#pragma once

#include "bridge/Bridge.h"
#include "engine/detector/DetectorUnit.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace zqk
{
// The followed Sum's settings of one block. Stored once per block, and found
// again through an index kept per sample beside the delayed audio, so that
// they reach the local detectors together with the audio they were meant for.
struct ControlRecord
{
    DetectorParams settings;
    float makeupDb = 0.0f;
    float mix = 1.0f;
    int32_t distribution = 0;
    int32_t engagedCount = 0;
    int32_t sendsOnMyBus = 0;
    float meanActiveLevelDb = 0.0f;
    float cohesion = 0.0f;
    uint8_t hasPayload = 0;
    uint8_t nullTest = 0;
    uint8_t foundSum = 0;
    uint32_t sumSeenCounter = 0;
};

class ZQKDuvaProcessor : public juce::AudioProcessor, private juce::Timer
{
public:
    // Layout order; also the order of paramValues.
    enum ParameterIndex
    {
        inputTrimParam,
        detHpfParam,
        detLpfParam,
        stereoLinkParam,
        dryWetParam,
        sendToSumParam,
        busParam,
        bypassParam,
        advancedParam,
        numParameters
    };

    static constexpr int maxScratchSamples = 65536;

    ZQKDuvaProcessor();
    ~ZQKDuvaProcessor() override;

    const juce::String getName() const override { return "ZQK Duva"; }

    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using AudioProcessor::processBlock;

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    // What createEditor builds. The engine knows no editor: the plug-in installs
    // the Duva's own one (ui/duva); without it the generic parameter editor stands in.
    using EditorFactory = juce::AudioProcessorEditor* (*)(ZQKDuvaProcessor&);
    static EditorFactory editorFactory;
    // What the destructor does with an editor still open: hosts delete the editor first,
    // but one that does not must not leave it ticking or answering alerts for a processor
    // that is gone. Installed with the factory; message thread.
    using EditorLeftOpen = void (*) (juce::AudioProcessorEditor&);
    static EditorLeftOpen editorLeftOpen;

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    // The host's bypass switch is the Duva's own "bypass": it keeps the latency and ramps.
    juce::AudioProcessorParameter* getBypassParameter() const override { return bypassParameter; }

    int getOwnSlot() const noexcept { return ownSlot.slot(); }
    // Whether this Duva holds a bridge slot, and if not, why; for the editor. A copy made by a
    // fork has left its parent's bridge until it claims a slot of its own.
    bridge::SlotStatus getSlotStatus() const noexcept
    {
        return ownSlot.isParents() ? bridge::SlotStatus::noBridge
                                   : (bridge::SlotStatus)slotStatus.load (std::memory_order_relaxed);
    }
    int getFeedIdentity() const noexcept { return feedIdentity.load (std::memory_order_relaxed); }

    juce::AudioProcessorValueTreeState apvts;

    // ---- published for the editor: written on the audio thread, read anywhere (relaxed) ----
    std::atomic<float> appliedGrLeftDb{0.0f};
    std::atomic<float> appliedGrRightDb{0.0f};
    std::atomic<bool> haveSumGr{false};
    std::atomic<float> maxEffectiveRatio{4.0f};
    std::atomic<bool> attacking{false};
    std::atomic<bool> releasing{false};
    std::atomic<int> sumDistribution{0};
    std::atomic<bool> nullActive{false};
    std::atomic<uint16_t> sumBusMask{0};
    std::atomic<int> duvaNumber{0};
    std::atomic<int> delaySamples{0};
    std::atomic<float> inputLevelDb{-100.0f};
    std::atomic<float> outputLevelDb{-100.0f};

private:
    // Message thread, about once a second: frees the bridge slots of processes that have ended
    // (so that a Sum that died stops being followed while this session runs), and a Duva
    // without a slot tries again to claim one.
    void timerCallback() override { tendBridge(); }
    void tendBridge();
    void claimOwnSlot();

    struct Transport
    {
        int64_t position = -1;
        bool playing = false;
    };

    // Everything one block (or one piece of an oversized host block) decides
    // before its sample loop.
    struct BlockState
    {
        int slot = -1;  // this Duva's bridge slot for the block; -1: nothing is published or read
        int offset = 0; // first host sample of this piece
        int n = 0;
        int hostChannels = 0;
        double fs = 48000.0;
        float fastCoeff = 0.0f, slowCoeff = 0.0f;
        int bus = 0;
        bool bypass = false, advanced = false;
        float share = 100.0f;
        int64_t position = -1;
        bool playing = false;
        int64_t readPos = -1, readEnd = -1;
        int64_t maxLag = 8;
        bool foundSum = false;
        int sumSlot = -1;
        bool haveGR = false;
        bool sumAlive = false;
        ControlRecord taken;
        int sendsOnMyBus = 0, belowCount = 0;
        uint32_t sumMask = 0;
        float ownLevelDb = -100.0f;
        float hpf = 20.0f, lpf = 20000.0f;
        bool filtersChanged = false;
        bool connectedCondition = false;
    };

    // What the sample loop found out for the end of the block.
    struct LoopResult
    {
        float blockPeak = 0.0f;
        float blockMax[2] = {0.0f, 0.0f};
        bool unitsRan = false;
        float maxLevelDb = -180.0f;
        float maxUnitRatio = 0.0f;
        bool attacking = false, releasing = false;
        float engagedThresholdDb = 0.0f;
    };

    float param (int index, float fallback) const noexcept;
    bool switchParam (int index) const noexcept;
    float effectiveShare (bool advanced) const noexcept;
    double safeSampleRate() const noexcept;

    bool isReadyFor (const juce::AudioBuffer<float>& buffer) const noexcept;
    void ensureScratchFits (int numSamples);
    Transport readTransport() const noexcept;
    void processPiece (juce::AudioBuffer<float>& buffer, int slot, int offset, int n, Transport transport) noexcept;

    BlockState beginBlock (int slot, int offset, int n, int hostChannels, Transport transport) const noexcept;
    void publishOnJoining (const BlockState& block) noexcept;
    void followTimeline (const BlockState& block) noexcept;
    void copyAndTrimInput (const juce::AudioBuffer<float>& buffer, const BlockState& block) noexcept;
    void updateInputMeter (const BlockState& block) noexcept;
    void writeDuvaRecord (const BlockState& block, float grLeftDb, float grRightDb, bool engaged) const noexcept;
    void scanSlots (BlockState& block) noexcept;
    void takeSumSettings (BlockState& block, int slot, const float* meta) noexcept;
    void readSumCurve (BlockState& block, int slot, int& fallbackSlot, int64_t& fallbackBehind) noexcept;
    void useFallbackCurve (BlockState& block, int fallbackSlot) noexcept;
    void judgeSumLiveness (BlockState& block) noexcept;
    void publishScan (const BlockState& block) noexcept;
    void setBlockTargets (BlockState& block) noexcept;
    void endBlock (juce::AudioBuffer<float>& buffer, const BlockState& block, const LoopResult& result) noexcept;

    // The per-sample part (DuvaPerSample.cpp): the block's delayed audio in spans that share
    // one record, each span taken through the numbered steps of runSpan.
    struct Span;
    struct SpanState;
    struct OutputGains;
    LoopResult runSampleLoop (juce::AudioBuffer<float>& buffer, const BlockState& block) noexcept;
    void runSpan (juce::AudioBuffer<float>& buffer, const BlockState& block, const Span& span,
                  LoopResult& result) noexcept;
    void exchangeDelayedAudio (const Span& span, SpanState& s) noexcept;
    void applyFollowedSettings (const ControlRecord& record, const BlockState& block) noexcept;
    void renewUnitSettings (const ControlRecord& record, const BlockState& block) noexcept;
    void runLocalUnits (const ControlRecord& record, const BlockState& block, int n, SpanState& s,
                        LoopResult& result) noexcept;
    void rampFollowedSettings (const ControlRecord& record, const BlockState& block, int n, SpanState& s) noexcept;
    float takeSumReduction (const ControlRecord& record, const BlockState& block, const Span& span,
                            SpanState& s) noexcept;
    void rampScalesAndLag (const BlockState& block, float sumGrTarget, int n, SpanState& s) noexcept;
    static void blendReductions (const SpanState& s, int c, int n, float* gr, float& blockMax) noexcept;
    void delayByLag (SpanState& s, int c, int n, const float* gr) noexcept;
    static void outputGains (const SpanState& s, int c, int n, OutputGains& gains) noexcept;
    void writeOutputFollowingSum (const SpanState& s, const OutputGains& gains, int c, int n, float* out) noexcept;
    void writeOutputWithoutSum (const SpanState& s, int c, int n, float* out) const noexcept;

    std::array<std::atomic<float>*, numParameters> paramValues{};
    juce::AudioProcessorParameter* bypassParameter = nullptr;
    // Claimed on the message thread (constructor or tendBridge), read by the audio thread once per
    // block: a slot stored here is claimed and zeroed already, so the audio thread simply starts
    // publishing into it with its next block. A copy of this Duva in a forked child holds nothing.
    bridge::SlotHold ownSlot;
    std::atomic<int> slotStatus{(int)bridge::SlotStatus::noBridge};
    // Audio thread only: the slot the last block published into, and how many samples of trimmed
    // input the delay lines hold for consecutive timeline positions up to nextPosition. A Duva
    // that joins the bus fills its ring with those, so that the Sum, reading two blocks back,
    // finds this Duva's audio there at once rather than the silence a claim leaves in the rings.
    int publishedSlot = -1;
    int64_t nextPosition = -1;
    int64_t continuousSamples = 0;
    std::atomic<int> feedIdentity{1};
    double currentSampleRate = 48000.0;

    int followedSumSlot = -1;
    int64_t followedSumHead = -1;
    int64_t stallSamples = 0;

    std::vector<float> trimmedDelay[2], rawDelay[2];
    int delayLength = 0;
    int writeIndex = 0;

    std::vector<float> lagRing[2];
    int lagLength = 0;
    int lagIndex = 0;

    juce::AudioBuffer<float> rawInput, trimmedInput, sumGrBlock;

    DetectorUnit localLeft, localRight, localLinked;
    // One record per block written; recordIndexRing holds, per delayed sample, the
    // slot of its block's record. A slot is reused only after delayLength blocks,
    // long after the last sample that names it has been read.
    std::vector<ControlRecord> blockRecords;
    std::vector<int32_t> recordIndexRing;
    int nextRecordSlot = 0;
    // Per block while the sample loop runs: the applied settings may need to be
    // renewed, and the distribution ratio worked out.
    bool settingsStale = false;
    float ratioCache = 0.0f;

    uint32_t sumSeenCounter = 0;
    uint32_t lastAppliedCounter = 0;
    float lastAppliedHpfHz = -1.0f, lastAppliedLpfHz = -1.0f;

    using Ramp = juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>;
    Ramp trimGainRamp, lrLinkRamp, dryWetRamp, duvaToSumRamp, makeupRamp, mixRamp, cohesionRamp, bypassWetRamp,
        nullRamp, connectedRamp, sumGrRamp, lagRamp;

    float heldSumGrLeft = 0.0f, heldSumGrRight = 0.0f;
    float heldCohesion = 0.0f;
    // Output per trimmed input sample while a Sum was followed. When blocks are so short that the
    // delayed settings report a lost Sum before the connection ramp has finished, the fade must go
    // on from the processed signal; switching to the dry signal there would click.
    float heldOutputFactor[2] = {1.0f, 1.0f};
    float ownLevelEnvelope = 0.0f, detectorLevelEnvelope = 0.0f;
    bool engagedLastBlock = false;
    float inputEnvelope = 0.0f, outputEnvelope = 0.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZQKDuvaProcessor)
};
} // namespace zqk

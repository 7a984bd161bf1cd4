// The Sum plug-in's processor: the brain of one bus. Per block it sums the
// audio every Duva of its bus published two blocks back, runs the detector
// units over that sum and publishes the per-sample gain-reduction curve at the
// same timeline positions, with its settings record. Its own host audio passes
// through untouched and is only watched.
#pragma once

#include "bridge/Bridge.h"
#include "engine/detector/DetectorUnit.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>

class ZQKSumProcessor : public juce::AudioProcessor, private juce::Timer
{
public:
    static constexpr int numSlots = 16;
    static constexpr int numBuses = 16;

    // Layout order of the parameters; also the order of paramValues.
    enum ParamIndex
    {
        pThreshold,
        pRatio,
        pKnee,
        pAttack,
        pRelease,
        pAutoRelease,
        pCollapse,
        pMakeup,
        pDetector,
        pDist,
        pReleaseSync,
        pMix,
        pBus,
        pBypass,
        pNull,
        pUnison,
        pStereoLink,
        pGlobalDetHpf,
        pGlobalDetLpf,
        pLag,
        numParams
    };

    static const std::array<const char*, numParams> paramIds;

    ZQKSumProcessor();
    ~ZQKSumProcessor() override;

    const juce::String getName() const override { return "ZQK Sum"; }
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using AudioProcessor::processBlock;

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    // What createEditor builds. The engine knows no editor: the plug-in installs
    // the Sum's own one (ui/sum); without it the generic parameter editor stands in.
    using EditorFactory = juce::AudioProcessorEditor* (*)(ZQKSumProcessor&);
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

    int getOwnSlot() const noexcept { return ownSlot.slot(); }
    bool isHoldingGlobalSlot() const noexcept { return globalSlot.slot() >= 0; }
    // Whether this Sum holds a general bridge slot, and if not, why; for the editor. A copy made by
    // a fork has left its parent's bridge until it claims a slot of its own.
    zqk::bridge::SlotStatus getSlotStatus() const noexcept
    {
        return ownSlot.isParents() ? zqk::bridge::SlotStatus::noBridge
                                   : (zqk::bridge::SlotStatus)slotStatus.load (std::memory_order_relaxed);
    }
    int getReadOffsetSamples() const noexcept { return readOffsetSamples; }

    // Current value of a parameter as the audio callback reads it.
    float getParamValue (ParamIndex index) const noexcept;

    // The bus the "bus" parameter names now (0 to 15).
    int getCurrentBus() const noexcept;

    // The buses other Sums use at this moment, for an answer the user gives on the
    // message thread (the published flags are one block old, and a Sum of this
    // process that was just moved still shows its old bus in its record until its
    // next block). Read from the records in the bridge; a Sum loaded in this process
    // counts with the bus it is set to now.
    struct BusesNow
    {
        int ownBus = 0;
        uint32_t otherSums = 0; // bit b: another Sum is on bus b

        bool conflict() const noexcept { return ((otherSums >> ownBus) & 1u) != 0; }
        bool isFree (int bus) const noexcept;
        int lowestFree() const noexcept; // -1: none
    };
    BusesNow busesNow() const;

    juce::AudioProcessorValueTreeState apvts;

    // ---- Published for the editor (written by the audio callback, read with relaxed loads) ----
    std::atomic<float> maxDuvaGrLeftDb{0.0f};
    std::atomic<float> maxDuvaGrRightDb{0.0f};
    std::atomic<bool> attacking{false};
    std::atomic<bool> releasing{false};
    std::atomic<bool> overThreshold{false};
    std::atomic<float> maxCollapseExtraDb{0.0f};
    std::atomic<int> duvaCount{0};
    std::atomic<uint32_t> duvaSlotMask{0};
    std::array<std::atomic<float>, numSlots> duvaLevelDb;
    std::array<std::atomic<float>, numSlots> duvaGrDb;
    std::array<std::atomic<int>, numBuses> sendsPerBus;
    std::atomic<float> busLevelDb{-100.0f};
    std::atomic<bool> transportRunning{false};
    std::atomic<bool> anotherSumOnMyBus{false};
    std::atomic<bool> inControl{true};
    std::atomic<int> firstFreeBus{-1};
    std::atomic<bool> receivingAudio{false};

private:
    // What one block works with, fixed before the slot scan.
    struct BlockContext
    {
        int slot = -1; // the general slot, read once per block
        bool holdsGlobal = false;
        int hostSamples = 0; // N, the host buffer's length
        int samples = 0;     // n, what is read, computed and published
        int bus = 0;
        int dist = 0;
        int64_t readPosition = -1; // -1: nothing is read or published this block
        double bpm = 0.0;          // 0 when the host gives no tempo
        float fastCoeff = 0.0f;
        float slowCoeff = 0.0f;
        float thresholdDb = -18.0f;
    };

    // What the slot scan found in one block.
    struct SlotScan
    {
        uint32_t slotMask = 0;
        int duvaCount = 0;
        std::array<int, numBuses> sendsPerBus{};
        uint32_t otherSumsMask = 0;
        int otherSumsOnMyBus = 0;
        int highestOtherSumSlot = -1;
        float largestPeak = 0.0f;
        float maxGrLeftDb = 0.0f;
        float maxGrRightDb = 0.0f;
        int activeCount = 0;
        float activeLevelSumDb = 0.0f;
        int engagedCount = 0;
    };

    // What the sample loop saw of the linked unit.
    struct LoopIndicators
    {
        bool attacking = false;
        bool releasing = false;
        bool overThreshold = false;
        float maxCollapseExtraDb = 0.0f;
    };

    struct SlotRecord
    {
        bool claimed = false;
        float values[16]{};
    };

    // Message thread, about once a second: frees the bridge slots of processes that have ended
    // (so that their records stop counting while this session runs), and a Sum without a slot
    // tries again to claim one.
    void timerCallback() override { tendBridge(); }
    void tendBridge();
    void claimOwnSlots();

    void pickFreeBusOnCreate();
    void beginUpdateCheckOnFirstPrepare() noexcept;
    int ensureScratchCapacity (int hostSamples);
    BlockContext makeBlockContext (int slot, int hostSamples, int samples) const noexcept;
    void readAllRecords (std::array<SlotRecord, numSlots>& records) const noexcept;
    SlotScan scanSlots (const BlockContext& ctx);
    bool isHiddenDuplicate (int slot, int identity, const std::array<SlotRecord, numSlots>& records,
                            const BlockContext& ctx) noexcept;
    void readDuvaOfMyBus (int slot, const float* meta, const BlockContext& ctx, SlotScan& scan);
    void decayDuva (int slot, const BlockContext& ctx) noexcept;
    void publishScan (const SlotScan& scan, const BlockContext& ctx) noexcept;
    zqk::DetectorParams makeDetectorParams (const BlockContext& ctx) const noexcept;
    void updateLinkTarget() noexcept;
    LoopIndicators runSampleLoop (const BlockContext& ctx, bool bypass) noexcept;
    void publishIndicators (const SlotScan& scan, const LoopIndicators& indicators) noexcept;
    void writeSumRecord (const BlockContext& ctx, const SlotScan& scan, const zqk::DetectorParams& params,
                         bool bypass) const noexcept;
    void writeCurve (const BlockContext& ctx) const noexcept;
    void writeGlobalRecord() const noexcept;
    void watchOwnInput (const juce::AudioBuffer<float>& buffer, const BlockContext& ctx) noexcept;

    std::array<std::atomic<float>*, numParams> paramValues{};
    int readOffsetSamples = 0;
    // Claimed on the message thread (constructor or tendBridge) and read by the audio thread once
    // per block; a slot stored here is claimed and zeroed already. A copy of this Sum in a forked
    // child holds neither.
    zqk::bridge::SlotHold ownSlot;
    zqk::bridge::SlotHold globalSlot;
    std::atomic<int> slotStatus{(int)zqk::bridge::SlotStatus::noBridge};
    zqk::DetectorUnit linkedUnit, leftUnit, rightUnit;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> linkSmoother{0.0f};
    double currentSampleRate = 48000.0;
    juce::AudioBuffer<float> duvaSumBuffer, grOutBuffer;

    float ownInputEnvelope = 0.0f;
    int64_t ownInputSamples = 0;
    std::array<float, numSlots> duvaEnvelope{};
    float busEnvelope = 0.0f;
    std::array<int64_t, numSlots> duplicateSamples{};
    bool updateCheckStarted = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZQKSumProcessor)
};

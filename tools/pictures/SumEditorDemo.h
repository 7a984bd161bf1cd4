// The built-in demo session played in-process (four ZQK Duva engines and one
// ZQK Sum engine on bus 0, in a private bridge) with a Sum editor open on the
// Sum and, once opened, a Duva editor on every track, their timers driven by the
// session's own clock. The editor pictures of scripts/demo and the editor
// benchmarks start from here.
#pragma once

#include "ScriptedPlayHead.h"
#include "engine/duva/ZQKDuvaProcessor.h"
#include "engine/sum/ZQKSumProcessor.h"
#include "ui/duva/ZQKDuvaAudioProcessorEditor.h"
#include "ui/kit/ZQKClock.h"
#include "ui/sum/ZQKSumAudioProcessorEditor.h"

#include <memory>
#include <vector>

namespace zqk::sumeditordemo
{
class DemoSessionWithEditor
{
public:
    static constexpr double sampleRate = 48000.0;
    static constexpr int blockSize = 512;

    // Call with a ScopedJuceInitialiser_GUI alive, in a private bridge and a throw-away HOME.
    DemoSessionWithEditor();
    ~DemoSessionWithEditor();

    // Plays until the given fraction of the session (0..1), ticking the editor
    // at 60 Hz and its connection panel at 10 Hz of session time.
    void playUntil (double fraction);

    int64_t lengthSamples() const noexcept { return length; }
    int64_t positionSamples() const noexcept { return position; }

    ZQKSumProcessor& sum() { return *sumProcessor; }
    ZQKSumAudioProcessorEditor& editor() { return *sumEditor; }

    // Opens a Duva editor on every track (ticked at 60 Hz from then on, like the Sum's).
    void openDuvaEditors();

    int numTracks() const noexcept { return (int)duvas.size(); }
    const juce::String& trackName (int track) const { return names[(size_t)track]; }
    ZQKDuvaProcessor& duva (int track) { return *duvas[(size_t)track]; }
    ZQKDuvaAudioProcessorEditor& duvaEditor (int track) { return *duvaEditors[(size_t)track]; }

private:
    void runBlock();

    test::ScriptedPlayHead playHead;
    std::vector<juce::AudioBuffer<float>> tracks;
    std::vector<juce::String> names;
    std::vector<std::unique_ptr<zqk::ZQKDuvaProcessor>> duvas;
    std::unique_ptr<ZQKSumProcessor> sumProcessor;
    std::unique_ptr<ZQKSumAudioProcessorEditor> sumEditor;
    std::vector<std::unique_ptr<ZQKDuvaAudioProcessorEditor>> duvaEditors;
    ZQKManualClock clock{1000.0};
    juce::AudioBuffer<float> scratch;
    int64_t length = 0;
    int64_t position = 0;
    double nextEditorTickMs = 0.0, nextPanelTickMs = 0.0;
};
} // namespace zqk::sumeditordemo

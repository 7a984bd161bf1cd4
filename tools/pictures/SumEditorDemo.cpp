/*
 * Plays the built-in demo session offline and block by block, so the Sum editor and, once opened,
 * the Duva editors can be drawn and timed against a known session. The constructor loads the demo
 * tracks and gives each one a Duva processor. It prepares the Sum processor, sets its parameters
 * and opens its editor. runBlock pushes one block of every track through its Duva, then runs the
 * Sum on a cleared stereo buffer. playUntil repeats runBlock and advances a manual clock from the
 * play position, so the editors' timer callbacks fire on session time rather than wall time.
 */
#include "SumEditorDemo.h"

#include "DemoSession.h"

namespace zqk::sumeditordemo
{
DemoSessionWithEditor::DemoSessionWithEditor()
{
    for (auto& track : zqk::session::makeDemoTracks (sampleRate))
    {
        // The session length is the longest track's sample count; runBlock later reads every track
        // up to this length.
        length = juce::jmax (length, (int64_t)track.audio.getNumSamples());
        tracks.push_back (std::move (track.audio));
        names.push_back (track.name);
    }

    // Every Duva shares the one scripted play head and is prepared at 48000 Hz with 512-sample
    // blocks before any processing.
    for (size_t i = 0; i < tracks.size(); ++i)
    {
        auto duva = std::make_unique<zqk::ZQKDuvaProcessor>();
        duva->setPlayHead (&playHead);
        duva->setRateAndBufferSizeDetails (sampleRate, blockSize);
        duva->prepareToPlay (sampleRate, blockSize);
        duvas.push_back (std::move (duva));
    }

    sumProcessor = std::make_unique<ZQKSumProcessor>();
    sumProcessor->setPlayHead (&playHead);
    sumProcessor->setRateAndBufferSizeDetails (sampleRate, blockSize);
    sumProcessor->prepareToPlay (sampleRate, blockSize);

    // Settings of a glued drum-and-music bus, so the picture shows work being done.
    auto set = [this] (const char* id, float value)
    {
        auto* parameter = sumProcessor->apvts.getParameter (id);
        // The lambda takes plain values; convertTo0to1 maps them into the normalised range the
        // parameter expects, so -24 becomes whatever 0..1 position stands for -24 on the threshold
        // range.
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    };
    set ("threshold", -24.0f);
    set ("ratio", 4.0f);
    set ("knee", 6.0f);
    set ("collapse", 30.0f);

    sumEditor = std::make_unique<ZQKSumAudioProcessorEditor> (*sumProcessor);
    sumEditor->setClock (clock.clock());
    sumEditor->dismissTutorial (false);
    sumEditor->setVisible (true);
    // This sizes the buffer for a full block up front; runBlock shrinks it for a short last block
    // without reallocating.
    scratch.setSize (2, blockSize);
}

DemoSessionWithEditor::~DemoSessionWithEditor()
{
    // Editors are destroyed while their processors still exist. The play-head pointers are then
    // cleared so no processor keeps the address of this object's play head.
    duvaEditors.clear();
    sumEditor.reset();
    sumProcessor->setPlayHead (nullptr);
    for (auto& duva : duvas)
        duva->setPlayHead (nullptr);
}

void DemoSessionWithEditor::openDuvaEditors()
{
    // A second call does nothing, so each track never gets more than one editor.
    if (!duvaEditors.empty())
        return;

    for (auto& duva : duvas)
    {
        auto editor = std::make_unique<ZQKDuvaAudioProcessorEditor> (*duva);
        editor->clock = clock.clock();
        editor->dismissTutorial (false);
        editor->setVisible (true);
        duvaEditors.push_back (std::move (editor));
    }
}

void DemoSessionWithEditor::runBlock()
{
    // The last block may be short. For example, with length 1000 and position 512 it holds 488
    // samples; at the end it holds 0.
    const int count = (int)juce::jmin ((int64_t)blockSize, length - position);
    juce::MidiBuffer midi;
    // The play head is set before any processor runs, so the Duvas and the Sum all see the same
    // block start.
    playHead.position = position;
    playHead.playing = true;

    for (size_t i = 0; i < duvas.size(); ++i)
    {
        // Every Duva gets stereo. For a mono track, jmin (c, 0) makes channel 1 copy channel 0.
        juce::AudioBuffer<float> block (2, count);
        for (int c = 0; c < 2; ++c)
            block.copyFrom (c, 0, tracks[i], juce::jmin (c, tracks[i].getNumChannels() - 1), (int)position, count);
        duvas[i]->processBlock (block, midi);
    }

    // The arguments are no kept content and no cleared extra space, but with reallocation avoided;
    // the explicit clear afterwards is what zeroes the block.
    scratch.setSize (2, count, false, false, true);
    scratch.clear();
    sumProcessor->processBlock (scratch, midi);
    position += count;
}

void DemoSessionWithEditor::playUntil (double fraction)
{
    // The fraction is clamped to 0..1. Half of a 480000-sample session gives end 240000, and the
    // loop can overshoot it by up to one block, because blocks are never split.
    const auto end = (int64_t)(juce::jlimit (0.0, 1.0, fraction) * (double)length);

    while (position < end)
    {
        runBlock();
        // The clock starts at 1000 ms and follows session time, so position 48000 reads 2000 ms.
        clock.setMs (1000.0 + (double)position / sampleRate * 1000.0);

        // The panel ticks about every 100 ms, but only on block boundaries (about 10.7 ms apart).
        // The next deadline counts from the actual tick, so small lateness is not made up.
        if (clock.ms() >= nextPanelTickMs)
        {
            sumEditor->getConnectionPanel().timerCallback();
            nextPanelTickMs = clock.ms() + 100.0;
        }

        // The editor frame rate is 1000/60 ≈ 16.7 ms, so the Sum editor and every open Duva editor
        // tick roughly every second block.
        if (clock.ms() >= nextEditorTickMs)
        {
            sumEditor->timerCallback();
            for (auto& duvaEditor : duvaEditors)
                duvaEditor->tickNow();
            nextEditorTickMs = clock.ms() + 1000.0 / 60.0;
        }
    }
}
} // namespace zqk::sumeditordemo

// A minimal DAW: tracks with plug-in chains and blank tracks that carry a Sum,
// one transport, block-by-block playback in the order a DAW runs its graph
// (every source track's chain, then the Sum tracks), and delay compensation
// from the latencies the plug-ins report.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <vector>

namespace zqk::session
{
struct Transport
{
    juce::int64 positionSamples = 0;
    double bpm = 120.0;
    bool playing = true;
};

struct SessionSettings
{
    double sampleRate = 48000.0;
    int blockSize = 512;
    double bpm = 120.0;
};

class SessionPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override;

    Transport transport;
    double sampleRate = 48000.0;
};

class Session
{
public:
    explicit Session (SessionSettings settings);
    ~Session();

    const SessionSettings& getSettings() const noexcept { return settings; }

    // A stereo source track; a mono input is played on both channels.
    int addTrack (const juce::String& name, const juce::AudioBuffer<float>& input);
    // Appends a plug-in to a track's chain; prepared at once when the session has started.
    void addPlugin (int track, std::unique_ptr<juce::AudioPluginInstance> plugin);
    // A blank track holding only a Sum; returns its index among the Sum tracks.
    int addSumTrack (std::unique_ptr<juce::AudioPluginInstance> sum);
    // Deletes the Sum plug-in between two blocks, as when the user removes it while playing.
    void removeSumTrack (int sumIndex);

    int getNumTracks() const noexcept { return (int)tracks.size(); }
    int getNumSumTracks() const noexcept { return (int)sums.size(); }
    const juce::String& getTrackName (int track) const { return tracks[(size_t)track]->name; }
    int getChainLength (int track) const { return (int)tracks[(size_t)track]->chain.size(); }
    juce::AudioPluginInstance* getPlugin (int track, int chainIndex) const;
    juce::AudioPluginInstance* getSum (int sumIndex) const;

    // Prepares every plug-in (after their states and parameters are set, as a DAW loading a project does)
    // and puts the transport at 0, playing.
    void start();
    // Plays one block at the transport position and advances it.
    void processBlock();
    // Plays blocks until every track's delayed output has been captured; progress gets 0..1.
    void render (const std::function<void (double)>& progress = {});
    bool isFinished() const noexcept;

    Transport& getTransport() noexcept { return playHead.transport; }
    juce::int64 getPosition() const noexcept { return playHead.transport.positionSamples; }
    juce::int64 getLength() const noexcept { return length; }
    juce::int64 getRenderLength() const noexcept;

    int getTrackLatency (int track) const;
    int getMaxLatency() const;

    const juce::AudioBuffer<float>& getInput (int track) const { return tracks[(size_t)track]->input; }
    // The track's output as it reached the mix: shifted by the track's latency so it lines up with its input.
    juce::AudioBuffer<float> getAlignedOutput (int track) const;
    juce::AudioBuffer<float> getMix() const;

    // Wall-clock time spent inside each plug-in's audio callback, in seconds.
    double getPluginSeconds (int track, int chainIndex) const;
    double getSumSeconds (int sumIndex) const;

private:
    struct Slot
    {
        std::unique_ptr<juce::AudioPluginInstance> plugin;
        double seconds = 0.0;
    };

    struct Track
    {
        juce::String name;
        juce::AudioBuffer<float> input;
        juce::AudioBuffer<float> output; // as played, including the chain's latency
        juce::AudioBuffer<float> block;
        std::vector<Slot> chain;
    };

    void prepare (juce::AudioPluginInstance& plugin);
    void deliverHostMessages();
    void sizeBlockBuffer (juce::AudioBuffer<float>& block, const std::vector<Slot>& chain) const;
    void runChain (std::vector<Slot>& chain, juce::AudioBuffer<float>& block);
    void captureInput (const Track& track, juce::AudioBuffer<float>& block) const;
    void captureOutput (Track& track) const;

    SessionSettings settings;
    SessionPlayHead playHead;
    std::vector<std::unique_ptr<Track>> tracks;
    std::vector<std::unique_ptr<Track>> sums;
    juce::MidiBuffer midi;
    juce::int64 length = 0;
    bool started = false;
};
} // namespace zqk::session

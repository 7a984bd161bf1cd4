/*
 * Runs a small offline DAW. Source tracks play their input through a chain of plug-ins, Sum tracks
 * run one plug-in on silence, and every plug-in reads the same play head. Tracks, plug-ins and
 * Sums are added first. start then prepares them, waits for VST3 latency messages and sizes each
 * track's output; processBlock or render then steps the transport one block at a time. Each block
 * is processed in place in a per-track buffer and copied into the track's output at the transport
 * position. Afterwards getAlignedOutput shifts each output back by its chain's summed latency, and
 * getMix adds the aligned tracks.
 */
#include "Session.h"

#include <pluginterfaces/vst/ivstaudioprocessor.h>

#include <chrono>

namespace zqk::session
{
namespace
{
    // The latency a VST3 plug-in answers when asked directly, or -1 for a plug-in of another format.
    int latencyAnsweredByPlugin (juce::AudioPluginInstance& instance)
    {
        // Only visitVST3Client is overridden, so for any other format latency stays -1 and the
        // caller has nothing to wait for.
        struct Visitor : juce::ExtensionsVisitor
        {
            void visitVST3Client (const VST3Client& client) override
            {
                auto* component = client.getIComponentPtr();
                Steinberg::Vst::IAudioProcessor* processor = nullptr;

                // A successful queryInterface adds a reference, which the release below balances.
                if (component != nullptr &&
                    component->queryInterface (Steinberg::Vst::IAudioProcessor::iid, (void**)&processor) ==
                        Steinberg::kResultOk &&
                    processor != nullptr)
                {
                    latency = (int)processor->getLatencySamples();
                    processor->release();
                }
            }

            int latency = -1;
        } visitor;

        instance.getExtensions (visitor);
        return visitor.latency;
    }
} // namespace

// Built fresh from the transport on each call, with 4/4 fixed. PPQ is beats elapsed: 48000 samples
// at 48 kHz and 120 bpm is 1 s × 2 beats/s = 2.0.
juce::Optional<juce::AudioPlayHead::PositionInfo> SessionPlayHead::getPosition() const
{
    PositionInfo info;
    info.setTimeInSamples (transport.positionSamples);
    info.setTimeInSeconds ((double)transport.positionSamples / sampleRate);
    info.setBpm (transport.bpm);
    info.setTimeSignature (TimeSignature{4, 4});
    info.setPpqPosition ((double)transport.positionSamples / sampleRate * transport.bpm / 60.0);
    info.setIsPlaying (transport.playing);
    info.setIsRecording (false);
    info.setIsLooping (false);
    return info;
}

// The play head keeps its own copies of rate and tempo; later changes through getTransport reach
// the play head but not settings.
Session::Session (SessionSettings s) : settings (s)
{
    playHead.sampleRate = settings.sampleRate;
    playHead.transport.bpm = settings.bpm;
}

Session::~Session()
{
    // Plug-ins go first, in reverse order of creation, while the host objects they may call still exist.
    for (auto it = sums.rbegin(); it != sums.rend(); ++it)
        for (auto& slot : (*it)->chain)
            slot.plugin.reset();

    for (auto it = tracks.rbegin(); it != tracks.rend(); ++it)
        for (auto c = (*it)->chain.rbegin(); c != (*it)->chain.rend(); ++c)
            c->plugin.reset();
}

// Channel 1 copies from channel jmin (1, n - 1), so a mono input (n = 1) fills both channels from
// channel 0. The session length grows to the longest input.
int Session::addTrack (const juce::String& name, const juce::AudioBuffer<float>& input)
{
    auto track = std::make_unique<Track>();
    track->name = name;
    track->input.setSize (2, input.getNumSamples());

    for (int ch = 0; ch < 2; ++ch)
        track->input.copyFrom (ch, 0, input, juce::jmin (ch, input.getNumChannels() - 1), 0, input.getNumSamples());

    length = juce::jmax (length, (juce::int64)input.getNumSamples());
    tracks.push_back (std::move (track));
    return (int)tracks.size() - 1;
}

void Session::addPlugin (int track, std::unique_ptr<juce::AudioPluginInstance> plugin)
{
    auto& t = *tracks[(size_t)track];
    plugin->setPlayHead (&playHead);

    // Before start, preparing is left to start, which runs once states and parameters are set;
    // after it, the plug-in is prepared here and its latency message is delivered at once.
    if (started)
    {
        prepare (*plugin);
        deliverHostMessages();
    }

    t.chain.push_back ({std::move (plugin), 0.0});
    // The block buffer grows to the widest plug-in in the chain, so a plug-in with more than two
    // channels gets a buffer it can fill.
    sizeBlockBuffer (t.block, t.chain);
}

int Session::addSumTrack (std::unique_ptr<juce::AudioPluginInstance> sum)
{
    auto track = std::make_unique<Track>();
    // Sum names count from 1: the Sum track at index 0 is "Sum 1".
    track->name = "Sum " + juce::String (sums.size() + 1);
    sum->setPlayHead (&playHead);

    if (started)
    {
        prepare (*sum);
        deliverHostMessages();
    }

    track->chain.push_back ({std::move (sum), 0.0});
    sizeBlockBuffer (track->block, track->chain);
    sums.push_back (std::move (track));
    return (int)sums.size() - 1;
}

// The track stays in sums with a null plug-in, so later Sum indices don't shift; runChain, the
// latency sums and the message wait all skip null slots.
void Session::removeSumTrack (int sumIndex)
{
    for (auto& slot : sums[(size_t)sumIndex]->chain)
        slot.plugin.reset();
}

juce::AudioPluginInstance* Session::getPlugin (int track, int chainIndex) const
{
    return tracks[(size_t)track]->chain[(size_t)chainIndex].plugin.get();
}

juce::AudioPluginInstance* Session::getSum (int sumIndex) const
{
    return sums[(size_t)sumIndex]->chain.front().plugin.get();
}

// setNonRealtime (false) makes each plug-in run as in live playback rather than as an offline
// bounce.
void Session::prepare (juce::AudioPluginInstance& plugin)
{
    plugin.setNonRealtime (false);
    plugin.prepareToPlay (settings.sampleRate, settings.blockSize);
}

void Session::deliverHostMessages()
{
    // A JUCE VST3 plug-in announces a new latency from its own message thread to the host's, which
    // a DAW runs all the time; here it runs until every hosted VST3's copy of its latency matches
    // what the plug-in itself answers. Waiting a fixed time loses the message on a busy machine;
    // the time limit only guards against a plug-in that never tells.
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    // Without a message manager, or off its thread, there is no loop to run, and latency messages
    // are left as they are.
    if (mm == nullptr || !mm->isThisTheMessageThread())
        return;

    const auto allAnnounced = [this]
    {
        // Compares each VST3 plug-in's own answer with the copy kept on the instance; a plug-in
        // that answers -1 never holds up the wait.
        for (auto* group : {&tracks, &sums})
            for (auto& track : *group)
                for (auto& slot : track->chain)
                    if (slot.plugin != nullptr)
                        if (const auto own = latencyAnsweredByPlugin (*slot.plugin);
                            own >= 0 && own != slot.plugin->getLatencySamples())
                            return false;
        return true;
    };

    const auto giveUpAt = juce::Time::getMillisecondCounter() + 5000;
    // One short pass runs even when every latency already matches.
    mm->runDispatchLoopUntil (1);

    while (!allAnnounced() && juce::Time::getMillisecondCounter() < giveUpAt)
        mm->runDispatchLoopUntil (2);
}

void Session::sizeBlockBuffer (juce::AudioBuffer<float>& block, const std::vector<Slot>& chain) const
{
    // A block is never narrower than two channels, because captureInput and captureOutput copy
    // two.
    int channels = 2;

    for (auto& slot : chain)
        if (slot.plugin != nullptr)
            channels = juce::jmax (channels, slot.plugin->getTotalNumInputChannels(),
                                   slot.plugin->getTotalNumOutputChannels());

    block.setSize (channels, settings.blockSize);
}

void Session::start()
{
    for (auto* group : {&tracks, &sums})
        for (auto& track : *group)
        {
            for (auto& slot : track->chain)
                if (slot.plugin != nullptr)
                    prepare (*slot.plugin);

            sizeBlockBuffer (track->block, track->chain);
        }

    deliverHostMessages();
    started = true;
    playHead.transport.positionSamples = 0;
    playHead.transport.playing = true;

    for (auto& track : tracks)
    {
        // Outputs are sized only after deliverHostMessages, because the render length depends on
        // the latencies that call settles.
        track->output.setSize (2, (int)getRenderLength());
        track->output.clear();
    }
}

juce::int64 Session::getRenderLength() const noexcept
{
    // Rounds length plus the largest latency up to whole blocks. With length 1000, latency 100 and
    // block 512, needed is 1100, blocks is 3 and the result is 1536. An empty session still
    // renders one block.
    const auto needed = length + getMaxLatency();
    const auto blocks = (needed + settings.blockSize - 1) / settings.blockSize;
    return juce::jmax ((juce::int64)1, blocks) * settings.blockSize;
}

bool Session::isFinished() const noexcept
{
    return getPosition() >= getRenderLength();
}

// Latencies along a chain add up, because each plug-in delays what the next one receives.
int Session::getTrackLatency (int track) const
{
    int latency = 0;

    for (auto& slot : tracks[(size_t)track]->chain)
        if (slot.plugin != nullptr)
            latency += slot.plugin->getLatencySamples();

    return latency;
}

int Session::getMaxLatency() const
{
    int latency = 0;

    for (int t = 0; t < getNumTracks(); ++t)
        latency = juce::jmax (latency, getTrackLatency (t));

    // The Sum tracks count too: a host playing only the Sum of a two-process session
    // must keep it running for as long as the other host's tracks need its curve.
    for (auto& sum : sums)
        for (auto& slot : sum->chain)
            if (slot.plugin != nullptr)
                latency = juce::jmax (latency, slot.plugin->getLatencySamples());

    return latency;
}

void Session::captureInput (const Track& track, juce::AudioBuffer<float>& block) const
{
    block.clear();
    const auto position = getPosition();
    // Past the end of the input, available is 0 and the block stays silent. With input 1000,
    // position 512 and block 512, 488 samples are copied and the rest stay zero.
    const auto available = juce::jlimit ((juce::int64)0, (juce::int64)settings.blockSize,
                                         (juce::int64)track.input.getNumSamples() - position);

    for (int ch = 0; ch < 2 && available > 0; ++ch)
        block.copyFrom (ch, 0, track.input, ch, (int)position, (int)available);
}

void Session::captureOutput (Track& track) const
{
    const auto position = getPosition();
    // Clamped like the input, so no block writes past the end of the output.
    const auto room = juce::jlimit ((juce::int64)0, (juce::int64)settings.blockSize,
                                    (juce::int64)track.output.getNumSamples() - position);

    for (int ch = 0; ch < 2 && room > 0; ++ch)
        track.output.copyFrom (ch, (int)position, track.block, ch, 0, (int)room);
}

void Session::runChain (std::vector<Slot>& chain, juce::AudioBuffer<float>& block)
{
    using Clock = std::chrono::steady_clock;

    // Plug-ins process the block in place, so each one sees the previous one's result. Timing
    // covers only the processBlock call. The shared MIDI buffer is cleared after each plug-in, so
    // events from one never reach the next plug-in or the next block.
    for (auto& slot : chain)
    {
        if (slot.plugin == nullptr)
            continue;

        const auto before = Clock::now();
        slot.plugin->processBlock (block, midi);
        slot.seconds += std::chrono::duration<double> (Clock::now() - before).count();
        midi.clear();
    }
}

void Session::processBlock()
{
    jassert (started);

    // 1. Source tracks, each through its whole chain.
    for (auto& track : tracks)
    {
        captureInput (*track, track->block);
        runChain (track->chain, track->block);
        captureOutput (*track);
    }

    // 2. The Sum tracks: blank tracks, so their input is silence.
    for (auto& sum : sums)
    {
        // The block is cleared every time, because processing in place leaves the previous block's
        // Sum output in it.
        sum->block.clear();
        runChain (sum->chain, sum->block);
    }

    // 3. One transport for everyone.
    playHead.transport.positionSamples += settings.blockSize;
}

// Starting from 0, the position grows in whole blocks up to the render length, which is also whole
// blocks, so the last progress call gets exactly 1.0.
void Session::render (const std::function<void (double)>& progress)
{
    const auto total = (double)getRenderLength();

    while (!isFinished())
    {
        processBlock();

        if (progress)
            progress ((double)getPosition() / total);
    }
}

juce::AudioBuffer<float> Session::getAlignedOutput (int track) const
{
    const auto& t = *tracks[(size_t)track];
    const auto latency = getTrackLatency (track);
    juce::AudioBuffer<float> aligned (2, t.input.getNumSamples());
    aligned.clear();

    // Output is read from the track's latency onward: with latency 64 and an input of 1000
    // samples, output samples 64..1063 become 0..999. A shorter output leaves the tail silent.
    const auto available = juce::jlimit (0, aligned.getNumSamples(), t.output.getNumSamples() - latency);

    for (int ch = 0; ch < 2 && available > 0; ++ch)
        aligned.copyFrom (ch, 0, t.output, ch, latency, available);

    return aligned;
}

juce::AudioBuffer<float> Session::getMix() const
{
    // Each aligned output is as long as its own input, which is at most the session length, so
    // shorter tracks add into the start of the mix.
    juce::AudioBuffer<float> mix (2, (int)length);
    mix.clear();

    for (int t = 0; t < getNumTracks(); ++t)
    {
        const auto aligned = getAlignedOutput (t);

        for (int ch = 0; ch < 2; ++ch)
            mix.addFrom (ch, 0, aligned, ch, 0, aligned.getNumSamples());
    }

    return mix;
}

double Session::getPluginSeconds (int track, int chainIndex) const
{
    // Seconds accumulate over every block processed, and nothing here resets them.
    return tracks[(size_t)track]->chain[(size_t)chainIndex].seconds;
}

double Session::getSumSeconds (int sumIndex) const
{
    return sums[(size_t)sumIndex]->chain.front().seconds;
}
} // namespace zqk::session

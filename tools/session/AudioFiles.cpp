/*
 * Reads a WAV file into at most two float channels, and writes result files as a set. Each addWav
 * or addPng writes under a hidden per-process temporary name and records the final name beside it.
 * commit renames the temporaries in the order they were added. If commit never succeeds, the
 * destructor deletes the temporaries, so an aborted run leaves its partial files out of the way of
 * the final names.
 */
#include "AudioFiles.h"

#include <limits>
#include <unistd.h>

namespace zqk::session
{
bool readWav (const juce::File& file, LoadedAudio& result, juce::String& error)
{
    if (!file.existsAsFile())
    {
        error = "input file not found: " + file.getFullPathName();
        return false;
    }

    juce::WavAudioFormat wav;
    // The reader takes the released stream; with the second argument true, it deletes the stream
    // itself if opening fails.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));

    if (reader == nullptr || reader->numChannels < 1 || reader->sampleRate <= 0.0)
    {
        error = "not a readable WAV file: " + file.getFullPathName();
        return false;
    }

    // AudioBuffer sizes are int, so longer files are refused rather than truncated by the cast.
    if (reader->lengthInSamples > (juce::int64)std::numeric_limits<int>::max())
    {
        error = "WAV file too long: " + file.getFullPathName();
        return false;
    }

    const int length = (int)reader->lengthInSamples;
    // Files with more than two channels keep only the first two.
    const int channels = juce::jmin (2, (int)reader->numChannels);
    result.buffer.setSize (channels, length);

    // The right channel is read only for stereo buffers; a mono file fills the single channel.
    if (!reader->read (&result.buffer, 0, length, 0, true, channels > 1))
    {
        error = "cannot read the audio of " + file.getFullPathName();
        return false;
    }

    result.sampleRate = reader->sampleRate;
    return true;
}

OutputSet::OutputSet (const juce::File& f) : folder (f) {}

OutputSet::~OutputSet()
{
    // The final names are never touched here; only files still under temporary names are removed.
    if (!committed)
        for (auto& t : temporaries)
            t.deleteFile();
}

juce::File OutputSet::temporaryFor (const juce::String& fileName)
{
    // The leading dot and the process id keep the temporary hidden and distinct from another
    // process writing the same name. temporaries and finals stay index-paired for commit.
    auto temporary = folder.getChildFile ("." + fileName + ".partial-" + juce::String ((int)::getpid()));
    temporaries.add (temporary);
    finals.add (folder.getChildFile (fileName));
    return temporary;
}

bool OutputSet::addWav (const juce::String& fileName, const juce::AudioBuffer<float>& audio, double sampleRate,
                        juce::String& error)
{
    if (!folder.createDirectory())
    {
        error = "cannot create output folder " + folder.getFullPathName();
        return false;
    }

    const auto temporary = temporaryFor (fileName);
    // The stale file is removed first so the stream starts on an empty file rather than after old
    // content.
    temporary.deleteFile();
    auto stream = temporary.createOutputStream();

    if (stream == nullptr)
    {
        error = "cannot write " + temporary.getFullPathName();
        return false;
    }

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), sampleRate, (unsigned int)audio.getNumChannels(), 32, {}, 0));

    if (writer == nullptr)
    {
        // The temporary is already registered, so the destructor removes it on this failure path.
        error = "cannot create a WAV writer for " + fileName;
        return false;
    }

    // Ownership passes only after the writer exists; on failure the unique_ptr still deletes the
    // stream.
    stream.release(); // the writer owns it now

    if (!writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()))
    {
        error = "cannot write " + temporary.getFullPathName();
        return false;
    }

    // Destroying the writer completes the WAV header and closes the stream before commit renames
    // the file.
    writer.reset();
    return true;
}

bool OutputSet::addPng (const juce::String& fileName, const juce::Image& image, juce::String& error)
{
    if (!folder.createDirectory())
    {
        error = "cannot create output folder " + folder.getFullPathName();
        return false;
    }

    const auto temporary = temporaryFor (fileName);
    temporary.deleteFile();
    juce::FileOutputStream stream (temporary);
    juce::PNGImageFormat png;

    if (stream.failedToOpen() || !png.writeImageToStream (image, stream))
    {
        error = "cannot write " + temporary.getFullPathName();
        return false;
    }

    stream.flush();
    return true;
}

bool OutputSet::commit (juce::String& error)
{
    // Renames go in insertion order and stop at the first failure, leaving committed false.
    for (int i = 0; i < temporaries.size(); ++i)
    {
        if (!temporaries[i].moveFileTo (finals[i]))
        {
            error = "cannot rename " + temporaries[i].getFullPathName() + " to " + finals[i].getFileName();
            return false;
        }
    }

    committed = true;
    return true;
}
} // namespace zqk::session

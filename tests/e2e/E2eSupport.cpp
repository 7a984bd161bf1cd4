/*
 * Builds a process-wide runtime on first use: it points HOME at a fresh temporary folder, turns
 * update checks off there, starts JUCE's GUI runtime and creates the plug-in loader, in that
 * order, so everything created afterwards sees the temporary home. Both bundle loaders go through
 * that single loader and throw when a bundle will not load. The rest are stereo test-signal
 * builders, a sample-by-sample reference gain reduction in dB, and scans over reduction curves
 * that skip NaN samples.
 */
#include "E2eSupport.h"

#include "Bundles.h"
#include "TemporaryHome.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace zqk::e2e
{
namespace
{
    // Created once per test process (every test runs in its own process under ctest).
    struct Runtime
    {
        Runtime()
        {
            // The Sum reads and writes per-user preferences: keep them away from the real home.
            home = juce::File::createTempFile ("zqk-e2e-home");
            // createTempFile only picks an unused name; the folder exists only after this call.
            home.createDirectory();
            ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
            // The hosted Sum would otherwise look for updates on the network.
            test::TemporaryHome::writeUpdateChecksOff (home);
            // The JUCE runtime and the loader are created after HOME is changed, so nothing they
            // read while starting up can see the real home.
            initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
            pluginLoader = std::make_unique<session::PluginLoader>();
        }

        juce::File home;
        std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;
        std::unique_ptr<session::PluginLoader> pluginLoader;
    };

    Runtime& runtime()
    {
        // Deliberately never destroyed: plug-in modules stay loaded until the process ends.
        static auto* r = []
        {
            auto* created = new Runtime();
            // The Runtime itself is leaked, so this handler is the only cleanup; by exit time the
            // static is already set, and runtime() just returns it.
            std::atexit ([] { runtime().home.deleteRecursively(); });
            return created;
        }();
        return *r;
    }

    std::unique_ptr<juce::AudioPluginInstance> load (const juce::String& product,
                                                     const session::SessionSettings& settings)
    {
        juce::String error;
        auto plugin =
            loader().loadVst3 (session::defaultBundle (product), settings.sampleRate, settings.blockSize, error);

        // Nothing in a test can go on without its plug-ins; the exception ends this test as failed.
        if (plugin == nullptr)
            throw std::runtime_error (error.toStdString());

        return plugin;
    }
} // namespace

session::PluginLoader& loader()
{
    return *runtime().pluginLoader;
}

std::unique_ptr<juce::AudioPluginInstance> loadSum (const session::SessionSettings& settings)
{
    return load ("ZQK Sum", settings);
}

std::unique_ptr<juce::AudioPluginInstance> loadDuva (const session::SessionSettings& settings)
{
    return load ("ZQK Duva", settings);
}

void set (juce::AudioProcessor& plugin, const juce::String& id, const juce::String& value)
{
    juce::String error;
    EXPECT_TRUE (session::setParameter (plugin, id, value, error)) << error;
}

juce::String text (juce::AudioProcessor& plugin, const juce::String& id)
{
    return session::parameterText (plugin, id);
}

juce::AudioBuffer<float> silence (double rate, double seconds)
{
    // The length is rounded to whole samples, e.g. 48000 Hz for 1.5 s gives 72000 frames.
    juce::AudioBuffer<float> buffer (2, (int)std::lround (rate * seconds));
    buffer.clear();
    return buffer;
}

void addTone (juce::AudioBuffer<float>& buffer, double rate, double hz, float amplitude, double fromSeconds,
              double toSeconds)
{
    // Phase counts from `from`, so each burst starts at its peak; samples are added, so tones mix
    // with what the buffer holds. Only the end is clamped to the buffer; an empty range writes
    // nothing.
    const int from = (int)std::lround (fromSeconds * rate);
    const int to = juce::jmin (buffer.getNumSamples(), (int)std::lround (toSeconds * rate));

    for (int i = from; i < to; ++i)
    {
        const auto v = (float)(amplitude * std::cos (2.0 * juce::MathConstants<double>::pi * hz * (i - from) / rate));
        for (int ch = 0; ch < 2; ++ch)
            buffer.addSample (ch, i, v);
    }
}

std::vector<float> referenceGainReduction (const juce::AudioBuffer<float>& summed, double rate,
                                           const ReferenceSettings& s)
{
    // One-pole coefficient per sample: 10 ms at 48 kHz is 480 samples, giving 1 - e^(-1/480),
    // about 0.00208.
    const double attack = 1.0 - std::exp (-1.0 / (s.attackMs * 0.001 * rate));
    const double release = 1.0 - std::exp (-1.0 / (s.releaseMs * 0.001 * rate));
    const double r = s.ratio, w = s.kneeDb, t = s.thresholdDb;
    std::vector<float> gr ((size_t)summed.getNumSamples());
    double envelope = 0.0;

    for (int i = 0; i < summed.getNumSamples(); ++i)
    {
        const double peak = std::max (std::abs (summed.getSample (0, i)), std::abs (summed.getSample (1, i)));
        // The 1e-9 floor puts silence at -180 dB instead of taking the log of zero.
        const double level = 20.0 * std::log10 (std::max (1.0e-9, peak));
        const double over = level - t;
        double out = level;

        // Inside the knee, ±w/2 around the threshold, the curve is quadratic: with t = -18, w = 6
        // and r = 4, a level of -18 dB gives out = -18.5625, so the target is 0.5625 dB. Above the
        // knee, a level of -6 dB gives -15, a 9 dB target.
        if (w > 0.0 && std::abs (over) < w / 2.0)
            out = level + (1.0 / r - 1.0) * (over + w / 2.0) * (over + w / 2.0) / (2.0 * w);
        else if (over > 0.0)
            out = t + over / r;

        const double target = std::max (0.0, level - out);
        // The attack coefficient applies while the target rises above the envelope, the release
        // coefficient while it falls.
        envelope += (target > envelope ? attack : release) * (target - envelope);
        gr[(size_t)i] = (float)envelope;
    }

    return gr;
}

juce::AudioBuffer<float> sumOf (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    juce::AudioBuffer<float> sum (a);
    for (int ch = 0; ch < 2; ++ch)
        sum.addFrom (ch, 0, b, ch, 0, juce::jmin (a.getNumSamples(), b.getNumSamples()));
    return sum;
}

int firstReductionAbove (const std::vector<float>& gr, float db, int from)
{
    for (size_t i = (size_t)from; i < gr.size(); ++i)
        if (!std::isnan (gr[i]) && gr[i] > db)
            return (int)i;
    return -1;
}

float largest (const std::vector<float>& gr, int from, int to)
{
    float result = 0.0f;
    // A negative `to` means scan to the end of the vector.
    const auto end = to < 0 ? gr.size() : (size_t)to;
    for (size_t i = (size_t)from; i < end; ++i)
        if (!std::isnan (gr[i]))
            result = std::max (result, gr[i]);
    return result;
}

float largestDifference (const std::vector<float>& a, const std::vector<float>& b, int from, int* compared)
{
    float result = 0.0f;
    int count = 0;

    for (size_t i = (size_t)from; i < std::min (a.size(), b.size()); ++i)
    {
        if (std::isnan (a[i]) || std::isnan (b[i]))
            continue;
        // Only samples measured in both curves count toward the result and toward `compared`.
        result = std::max (result, std::abs (a[i] - b[i]));
        ++count;
    }

    if (compared != nullptr)
        *compared = count;
    return result;
}

bool hasNonFinite (const juce::AudioBuffer<float>& buffer)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (!std::isfinite (buffer.getSample (ch, i)))
                return true;
    return false;
}
} // namespace zqk::e2e

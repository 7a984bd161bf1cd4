/*
 * Synthesises four stereo tracks of a groove sample by sample: drums from decaying kick, snare and
 * hat hits on a beat grid, a bass with one root per bar, a three-note pad per bar, and a lead
 * melody that enters after two bars. Each generator keeps its own phase accumulators, so pitch
 * changes stay continuous. All four buffers share one length, which makeDemoTracks derives from
 * the bar count plus half a second of tail. The drum noise comes from a fixed-seed Random, so
 * every call yields the same audio.
 */
#include "DemoSession.h"

#include <cmath>

namespace zqk::session
{
namespace
{
    constexpr double twoPi = 6.283185307179586;

    double midiToHz (int note)
    {
        // Equal-tempered pitch from a MIDI note number: note 69 is 440 Hz and each 12 notes up
        // doubles it, so note 81 gives 880 Hz.
        return 440.0 * std::pow (2.0, (note - 69) / 12.0);
    }

    // Band-limited enough for a demo: a few harmonics of a sawtooth.
    double softSaw (double phase, int harmonics)
    {
        double v = 0.0;
        // Harmonic h at amplitude 1/h: the sawtooth's Fourier series cut off after `harmonics`
        // terms.
        for (int h = 1; h <= harmonics; ++h)
            v += std::sin (twoPi * h * phase) / h;
        return v * 0.55;
    }

    void addKick (juce::AudioBuffer<float>& out, int start, double fs, float gain)
    {
        double phase = 0.0;
        // At 48 kHz a kick lasts 16800 samples.
        const int length = (int)(0.35 * fs);

        // A hit that starts near the end is cut at the buffer's end instead of being written past
        // it.
        for (int i = 0; i < length && start + i < out.getNumSamples(); ++i)
        {
            const double t = i / fs;
            // Pitch sweeps down from 158 Hz toward 48 Hz with a 30 ms time constant; integrating
            // the phase keeps the sweep free of jumps.
            const double freq = 48.0 + 110.0 * std::exp (-t / 0.03);
            phase += freq / fs;
            const double v = std::sin (twoPi * phase) * std::exp (-t / 0.12) * gain;

            for (int ch = 0; ch < 2; ++ch)
                out.addSample (ch, start + i, (float)v);
        }
    }

    void addSnare (juce::AudioBuffer<float>& out, int start, double fs, float gain, juce::Random& random)
    {
        const int length = (int)(0.22 * fs);

        for (int i = 0; i < length && start + i < out.getNumSamples(); ++i)
        {
            const double t = i / fs;
            const double body = std::sin (twoPi * 190.0 * t) * std::exp (-t / 0.04);
            // The 190 Hz body dies with a 40 ms constant and the noise with 60 ms, so the tail is
            // mostly noise.
            const double noise = (random.nextDouble() * 2.0 - 1.0) * std::exp (-t / 0.06);
            const double v = (0.5 * body + 0.7 * noise) * gain;
            // The unequal channel gains place the snare slightly to the right.
            out.addSample (0, start + i, (float)(v * 0.95));
            out.addSample (1, start + i, (float)(v * 1.05));
        }
    }

    void addHat (juce::AudioBuffer<float>& out, int start, double fs, float gain, juce::Random& random)
    {
        const int length = (int)(0.05 * fs);
        double previous = 0.0;

        for (int i = 0; i < length && start + i < out.getNumSamples(); ++i)
        {
            const double noise = random.nextDouble() * 2.0 - 1.0;
            const double bright = noise - previous; // a first difference leans the noise towards the top
            previous = noise;
            // A 12 ms decay keeps each hat short; at 48 kHz the 0.05 s window is 2400 samples.
            const double v = bright * std::exp (-(i / fs) / 0.012) * gain;
            out.addSample (0, start + i, (float)(v * 0.8));
            out.addSample (1, start + i, (float)(v * 1.2));
        }
    }

    juce::AudioBuffer<float> makeDrums (double fs, double beat, int beats, int length)
    {
        juce::AudioBuffer<float> out (2, length);
        out.clear();
        // A fixed seed makes the noise, and so the whole demo, identical on every run.
        juce::Random random (1234);

        for (int b = 0; b < beats; ++b)
        {
            // Beat b starts at b times the beat length: at 120 bpm and 48 kHz, beat 3 starts at
            // sample 72000.
            const int at = (int)(b * beat * fs);
            addKick (out, at, fs, 0.45f);

            // The third beat of every four gets an extra, softer kick half a beat later; snares
            // fall on the odd beats counted from 0, the second and fourth of each bar.
            if (b % 4 == 2)
                addKick (out, at + (int)(0.5 * beat * fs), fs, 0.32f);

            if (b % 2 == 1)
                addSnare (out, at, fs, 0.3f, random);

            // Hats fall on every beat and every off-beat, with the off-beat hit twice as loud.
            addHat (out, at + (int)(0.5 * beat * fs), fs, 0.18f, random);
            addHat (out, at, fs, 0.09f, random);
        }

        return out;
    }

    juce::AudioBuffer<float> makeBass (double fs, double beat, int bars, int length)
    {
        const int roots[] = {36, 36, 41, 43, 36, 36, 41, 43}; // C C F G
        juce::AudioBuffer<float> out (2, length);
        double phase = 0.0;

        for (int i = 0; i < length; ++i)
        {
            const double t = i / fs;
            // The bar index is clamped to bars - 1, so the tail past the last bar keeps that bar's
            // note; inBar restarts at 0 at each bar line.
            const int bar = juce::jmin (bars - 1, (int)(t / (4.0 * beat)));
            const double inBar = t - bar * 4.0 * beat;
            // The roots repeat every eight bars through bar % 8.
            phase += midiToHz (roots[bar % 8]) / fs;
            // A 10 ms attack ramp from each bar line, then a settle from full level to 0.75 of it
            // with a 0.4 s constant.
            const double envelope = juce::jmin (1.0, inBar / 0.01) * (0.75 + 0.25 * std::exp (-inBar / 0.4));
            const double v = (0.8 * std::sin (twoPi * phase) + 0.25 * softSaw (phase, 6)) * envelope * 0.2;

            for (int ch = 0; ch < 2; ++ch)
                out.setSample (ch, i, (float)v);
        }

        return out;
    }

    juce::AudioBuffer<float> makePad (double fs, double beat, int bars, int length)
    {
        const int chords[4][3] = {{60, 64, 67}, {60, 64, 69}, {60, 65, 69}, {59, 62, 67}};
        juce::AudioBuffer<float> out (2, length);
        double phases[2][3] = {};

        for (int i = 0; i < length; ++i)
        {
            const double t = i / fs;
            const int bar = juce::jmin (bars - 1, (int)(t / (4.0 * beat)));
            const double inBar = t - bar * 4.0 * beat;
            // Each bar's chord swells linearly over 0.8 s up to 0.08.
            const double swell = juce::jmin (1.0, inBar / 0.8) * 0.08;

            for (int ch = 0; ch < 2; ++ch)
            {
                double v = 0.0;

                for (int n = 0; n < 3; ++n)
                {
                    const double detune = ch == 0 ? 0.997 : 1.003; // width from slightly different tunings
                    // Six accumulators, one per channel and chord note, keep each voice's phase
                    // continuous across chord changes.
                    phases[ch][n] += midiToHz (chords[bar % 4][n]) * detune / fs;
                    v += softSaw (phases[ch][n], 8);
                }

                out.setSample (ch, i, (float)(v * swell));
            }
        }

        return out;
    }

    juce::AudioBuffer<float> makeLead (double fs, double beat, int bars, int length)
    {
        const int melody[] = {72, 74, 76, 79, 76, 74, 72, -1, 77, 76, 74, 72, 74, 76, 74, -1};
        juce::AudioBuffer<float> out (2, length);
        double phase = 0.0;
        // With fewer than three bars the lead starts in the last bar: bars = 2 gives firstBar 1.
        const int firstBar = juce::jmin (2, bars - 1); // the lead enters after two bars

        for (int i = 0; i < length; ++i)
        {
            const double t = i / fs - firstBar * 4.0 * beat;
            float v = 0.0f;

            // Outside the lead's bars v stays 0, which leaves silence both before its entry and in
            // the tail.
            if (t >= 0.0 && t < (bars - firstBar) * 4.0 * beat)
            {
                const int step = (int)(t / beat);
                // One note per beat, with the melody looping every 16 beats; the -1 entries are
                // rests, which the note > 0 test skips.
                const int note = melody[step % 16];
                const double inNote = t - step * beat;

                if (note > 0)
                {
                    // A 5.5 Hz vibrato of plus or minus 0.4 % fades in over the first 200 ms of
                    // each note.
                    const double vibrato = 1.0 + 0.004 * std::sin (twoPi * 5.5 * t) * juce::jmin (1.0, inNote / 0.2);
                    phase += midiToHz (note) * vibrato / fs;
                    // A 15 ms attack, a 0.9 s decay, and a 20 ms ramp that reaches zero at the
                    // next beat, so each note ends silent before the next begins.
                    const double envelope = juce::jmin (1.0, inNote / 0.015) * std::exp (-inNote / 0.9) *
                                            juce::jmin (1.0, (beat - inNote) / 0.02);
                    v = (float)((std::sin (twoPi * phase) + 0.3 * std::sin (2.0 * twoPi * phase)) * envelope * 0.28);
                }
            }

            out.setSample (0, i, v * 0.9f);
            out.setSample (1, i, v * 1.1f);
        }

        return out;
    }
} // namespace

std::vector<DemoTrack> makeDemoTracks (double sampleRate, double bpm, int bars)
{
    const double beat = 60.0 / bpm;
    // Bars of four beats plus half a second of tail: 8 bars at 120 bpm and 48 kHz give ceil(16.5 ×
    // 48000) = 792000 samples.
    const int length = (int)std::ceil ((bars * 4 * beat + 0.5) * sampleRate);

    std::vector<DemoTrack> tracks;
    tracks.push_back ({"Drums", makeDrums (sampleRate, beat, bars * 4, length)});
    tracks.push_back ({"Bass", makeBass (sampleRate, beat, bars, length)});
    tracks.push_back ({"Pad", makePad (sampleRate, beat, bars, length)});
    tracks.push_back ({"Lead", makeLead (sampleRate, beat, bars, length)});

    // The sustained parts stop with the last bar instead of droning through the tail.
    const int end = (int)(bars * 4 * beat * sampleRate);
    // A 50 ms fade that ends on the last bar line, then silence to the end; at 120 bpm, 8 bars and
    // 48 kHz the fade runs from sample 765600 to 768000.
    const int fade = (int)(0.05 * sampleRate);

    for (auto& t : tracks)
    {
        // Drums and Lead are left alone: each drum hit decays on its own, and the lead is already
        // silent past its last bar.
        if (t.name != "Bass" && t.name != "Pad")
            continue;

        for (int ch = 0; ch < 2; ++ch)
        {
            t.audio.applyGainRamp (ch, end - fade, fade, 1.0f, 0.0f);
            t.audio.clear (ch, end, length - end);
        }
    }

    return tracks;
}
} // namespace zqk::session

/*
 * Measures and draws what a track's processing did, using only its input and its time-aligned
 * output. measureGainReduction compares the two sample by sample. measureTrack combines that with
 * whole-buffer peak and RMS levels into a TrackReport, and formatReportTable prints the reports as
 * fixed-width columns. drawSessionPlot renders one panel per PlotTrack. The panel shows windowed
 * RMS curves from measureColumn, and a gain-reduction lane scaled by grScaleDb to the largest
 * reduction across all tracks. The plot relies on the caller's buffers and per-sample gain
 * reduction of each PlotTrack.
 */
#include "Analysis.h"

#include <cmath>
#include <limits>

namespace zqk::session
{
namespace
{
    // Every level here is floored at -100 dB, including silence and empty buffers.
    constexpr float floorDb = -100.0f;

    float toDb (double linear)
    {
        // Zero or negative linear values go straight to the floor; 0.5 gives about -6.02 dB.
        return linear > 0.0 ? juce::jmax (floorDb, (float)(20.0 * std::log10 (linear))) : floorDb;
    }

    // One pixel column of the plot. hasGr is false when no sample in the column had a measurable
    // gain.
    struct Column
    {
        float inputRmsDb, outputRmsDb, grDb;
        bool hasGr;
    };

    // Levels over a window of at least `minWindow` samples centred on the column, so that a bass note
    // does not ripple with its own period; gain reduction as the largest value inside the column.
    Column measureColumn (const PlotTrack& track, int start, int end, int minWindow)
    {
        double inSquares = 0.0, outSquares = 0.0;
        float gr = 0.0f;
        bool hasGr = false;
        const int total = track.input->getNumSamples();
        // The level window widens to minWindow when the column is narrower. A 10-sample column
        // with minWindow 1440 reads centre±720, clipped to the buffer.
        const int centre = (start + end) / 2, half = juce::jmax (end - start, minWindow) / 2;
        const int from = juce::jmax (0, centre - half), to = juce::jmin (total, centre + half);
        // At least 1, so a window clipped to nothing divides by 1 and yields the floor instead of
        // NaN.
        const int count = juce::jmax (1, to - from);

        for (int i = from; i < to; ++i)
        {
            // Both channels are read unconditionally, so the input and output buffers must each
            // have at least two channels.
            for (int ch = 0; ch < 2; ++ch)
            {
                const double x = track.input->getSample (ch, i);
                const double y = track.output->getSample (ch, i);
                inSquares += x * x;
                outSquares += y * y;
            }
        }

        // Gain reduction uses only the column itself, not the widened window, indexing
        // gainReduction from start to end.
        for (int i = start; i < end; ++i)
        {
            const float g = (*track.gainReduction)[(size_t)i];

            if (!std::isnan (g))
            {
                gr = hasGr ? juce::jmax (gr, g) : g;
                hasGr = true;
            }
        }

        // The squares sum both channels over count samples, hence the division by 2 × count.
        return {toDb (std::sqrt (inSquares / (2.0 * count))), toDb (std::sqrt (outSquares / (2.0 * count))), gr, hasGr};
    }

    // Gain reduction axis: whole 3 dB steps that hold the largest reduction of the session.
    float grScaleDb (const std::vector<PlotTrack>& tracks)
    {
        float largest = 0.0f;

        for (auto& t : tracks)
            for (auto g : *t.gainReduction)
                if (!std::isnan (g))
                    largest = juce::jmax (largest, g);

        // Whole 3 dB steps, capped at 60 and never below 3. A largest reduction of 7.2 dB gives 3
        // × ceil (2.4) = 9 dB, while makeup-only tracks (all negative) still get 3 dB.
        return juce::jmax (3.0f, 3.0f * std::ceil (juce::jmin (largest, 60.0f) / 3.0f));
    }
} // namespace

std::vector<float> measureGainReduction (const juce::AudioBuffer<float>& input,
                                         const juce::AudioBuffer<float>& alignedOutput)
{
    // Only the overlap of the two buffers is measured, and at most two channels.
    const int n = juce::jmin (input.getNumSamples(), alignedOutput.getNumSamples());
    std::vector<float> gr ((size_t)n, std::numeric_limits<float>::quiet_NaN());
    const int channels = juce::jmin (2, input.getNumChannels(), alignedOutput.getNumChannels());

    for (int i = 0; i < n; ++i)
    {
        float value = std::numeric_limits<float>::quiet_NaN();

        for (int ch = 0; ch < channels; ++ch)
        {
            const float x = std::abs (input.getSample (ch, i));

            // The negated comparison also skips NaN input samples, leaving them unmeasured.
            if (!(x > grMeasureFloor))
                continue;

            const float y = std::abs (alignedOutput.getSample (ch, i));
            // For example, x = 0.5 and y = 0.25 give about 6.02 dB. An output louder than the
            // input gives a negative value, and a silent output against audible input is capped at
            // 120 dB.
            const float g = y > 0.0f ? juce::jmin (120.0f, (float)(-20.0 * std::log10 ((double)y / x))) : 120.0f;
            // The per-sample value is the larger of the channels that passed the floor.
            value = std::isnan (value) ? g : juce::jmax (value, g);
        }

        gr[(size_t)i] = value;
    }

    return gr;
}

float peakDb (const juce::AudioBuffer<float>& buffer)
{
    float peak = 0.0f;

    // getMagnitude returns each channel's largest absolute sample; with no channels the peak stays
    // 0 and reads as the floor.
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        peak = juce::jmax (peak, buffer.getMagnitude (ch, 0, buffer.getNumSamples()));

    return toDb (peak);
}

float rmsDb (const juce::AudioBuffer<float>& buffer)
{
    double squares = 0.0;

    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            squares += (double)buffer.getSample (ch, i) * buffer.getSample (ch, i);

    const auto count = (double)buffer.getNumChannels() * buffer.getNumSamples();
    // An empty buffer, with no channels or no samples, reports the floor rather than dividing by
    // zero.
    return count > 0.0 ? toDb (std::sqrt (squares / count)) : floorDb;
}

TrackReport measureTrack (const juce::String& name, const juce::AudioBuffer<float>& input,
                          const juce::AudioBuffer<float>& alignedOutput, int latencySamples)
{
    TrackReport report;
    report.name = name;
    report.inputPeakDb = peakDb (input);
    report.inputRmsDb = rmsDb (input);
    report.outputPeakDb = peakDb (alignedOutput);
    report.outputRmsDb = rmsDb (alignedOutput);
    report.latencySamples = latencySamples;

    double sum = 0.0;
    juce::int64 count = 0;

    // Unmeasurable (NaN) samples are left out of both max and mean. Because maxGrDb starts at 0, a
    // track with only makeup keeps a max of 0 while its mean can go negative.
    for (auto g : measureGainReduction (input, alignedOutput))
    {
        if (std::isnan (g))
            continue;

        report.maxGrDb = juce::jmax (report.maxGrDb, g);
        sum += g;
        ++count;
    }

    // With no measurable sample the mean is reported as 0.
    report.meanGrDb = count > 0 ? (float)(sum / (double)count) : 0.0f;
    return report;
}

juce::String formatReportTable (const std::vector<TrackReport>& reports, double sampleRate)
{
    // Cells are right-aligned in fixed widths; names are cut to 13 characters plus a space so the
    // columns stay lined up.
    auto column = [] (const juce::String& text, int width) { return text.paddedLeft (' ', width); };
    auto db = [] (float v) { return juce::String (v, 1); };

    juce::String table;
    table << juce::String ("track").paddedRight (' ', 14) << column ("in peak", 9) << column ("in RMS", 9)
          << column ("out peak", 9) << column ("out RMS", 9) << column ("max GR", 9) << column ("mean GR", 9)
          << column ("latency", 16) << "\n";

    for (auto& r : reports)
    {
        // Latency is shown in samples and milliseconds: 64 samples at 48000 Hz prints "64 (1.3
        // ms)".
        const auto latency =
            juce::String (r.latencySamples) + " (" + juce::String (1000.0 * r.latencySamples / sampleRate, 1) + " ms)";
        table << r.name.substring (0, 13).paddedRight (' ', 14) << column (db (r.inputPeakDb), 9)
              << column (db (r.inputRmsDb), 9) << column (db (r.outputPeakDb), 9) << column (db (r.outputRmsDb), 9)
              << column (db (r.maxGrDb), 9) << column (db (r.meanGrDb), 9) << column (latency, 16) << "\n";
    }

    table << "(levels in dBFS, gain reduction in dB, measured on the latency-compensated output)\n";
    return table;
}

juce::Image drawSessionPlot (const std::vector<PlotTrack>& tracks, double sampleRate, const juce::String& title)
{
    constexpr int width = 1600, left = 70, right = 20, top = 44, panelHeight = 230, gap = 18, bottom = 40;
    constexpr int levelHeight = 140, grHeight = 60, grGap = 8;
    constexpr float levelFloorDb = -60.0f;
    // The image grows by 248 px per track; four tracks give 44 + 4 × 248 + 40 = 1076 px.
    const int height = top + (int)tracks.size() * (panelHeight + gap) + bottom;
    const int plotWidth = width - left - right;

    const auto background = juce::Colour (0xff16181d), panel = juce::Colour (0xff20232a),
               grid = juce::Colour (0xff343844), text = juce::Colour (0xffd8dce4),
               inputColour = juce::Colour (0xff8a93a6), outputColour = juce::Colour (0xff4fc3f7),
               grColour = juce::Colour (0xffff8a50);

    juce::Image image (juce::Image::RGB, width, height, true);
    juce::Graphics g (image);
    g.fillAll (background);
    g.setColour (text);
    g.setFont (juce::Font (20.0f));
    g.drawText (title, left, 8, plotWidth, 28, juce::Justification::centredLeft);

    const float grScale = grScaleDb (tracks);
    // The time axis comes from the first track's input. Every track's buffers and gain-reduction
    // vector must be at least that long, because column indices are shared.
    const auto samples = tracks.empty() ? 0 : tracks.front().input->getNumSamples();
    const double seconds = samples / sampleRate;

    for (size_t t = 0; t < tracks.size(); ++t)
    {
        const auto& track = tracks[t];
        const int y0 = top + (int)t * (panelHeight + gap);
        const juce::Rectangle<int> levelArea (left, y0 + 22, plotWidth, levelHeight);
        const juce::Rectangle<int> grArea (left, levelArea.getBottom() + grGap, plotWidth, grHeight);

        g.setColour (panel);
        g.fillRect (levelArea);
        g.fillRect (grArea);

        // Grid: every 12 dB of level, every 3 dB (or so) of gain reduction, whole seconds of time.
        g.setFont (juce::Font (12.0f));

        // The level lane is linear in dB, with 0 dB at the top and -60 dB at the bottom; lines
        // fall at 0, -12 … -60.
        for (float db = 0.0f; db >= levelFloorDb; db -= 12.0f)
        {
            const float y = levelArea.getY() + levelArea.getHeight() * (db / levelFloorDb);
            g.setColour (grid);
            g.drawHorizontalLine ((int)y, (float)levelArea.getX(), (float)levelArea.getRight());
            g.setColour (text.withAlpha (0.7f));
            g.drawText (juce::String ((int)db) + " dB", 4, (int)y - 7, left - 10, 14,
                        juce::Justification::centredRight);
        }

        // For example, a 9 dB scale gets 3 dB lines at 0, 3, 6 and 9; scales above 12 dB get 6 dB
        // lines.
        const float grStep = grScale <= 6.0f ? 1.0f : (grScale <= 12.0f ? 3.0f : 6.0f);

        for (float db = 0.0f; db <= grScale; db += grStep)
        {
            const float y = grArea.getY() + grArea.getHeight() * (db / grScale);
            g.setColour (grid);
            g.drawHorizontalLine ((int)y, (float)grArea.getX(), (float)grArea.getRight());

            // The top of this lane sits under the level lane's -60 dB label, so only the depth is labelled.
            if (db > 0.0f && db + grStep > grScale)
            {
                g.setColour (grColour.withAlpha (0.8f));
                g.drawText ("GR " + juce::String ((int)db) + " dB", 4, (int)y - 7, left - 10, 14,
                            juce::Justification::centredRight);
            }
        }

        for (int s = 0; s <= (int)seconds; ++s)
        {
            const float x = left + (float)(s / juce::jmax (seconds, 1.0e-9)) * plotWidth;
            g.setColour (grid);
            g.drawVerticalLine ((int)x, (float)levelArea.getY(), (float)levelArea.getBottom());
            g.drawVerticalLine ((int)x, (float)grArea.getY(), (float)grArea.getBottom());
        }

        // Curves, one point per pixel column.
        juce::Path inputPath, outputPath, grPath;
        bool grStarted = false;

        for (int x = 0; x < plotWidth; ++x)
        {
            // Samples are spread over pixel columns by integer division: 480000 samples over 1510
            // px gives about 317 per column.
            const int start = (int)((juce::int64)samples * x / plotWidth);
            // Each column is forced to at least one sample, so sessions shorter than the plot
            // repeat samples across columns; the end is clipped to the session below.
            const int end = juce::jmax (start + 1, (int)((juce::int64)samples * (x + 1) / plotWidth));
            // The 30 ms minimum window (1440 samples at 48000 Hz) smooths the RMS curves.
            const auto c = measureColumn (track, start, juce::jmin (end, samples), (int)(0.03 * sampleRate));
            const auto levelY = [&] (float db)
            { return levelArea.getY() + levelArea.getHeight() * (juce::jmax (db, levelFloorDb) / levelFloorDb); };
            const float px = (float)(left + x);

            if (x == 0)
            {
                inputPath.startNewSubPath (px, levelY (c.inputRmsDb));
                outputPath.startNewSubPath (px, levelY (c.outputRmsDb));
            }
            else
            {
                inputPath.lineTo (px, levelY (c.inputRmsDb));
                outputPath.lineTo (px, levelY (c.outputRmsDb));
            }

            // Where the input is silent the applied gain cannot be measured: the curve breaks there.
            if (!c.hasGr)
            {
                grStarted = false;
                continue;
            }

            // Gain reduction grows downward from the lane's top. Negative values (makeup) pin to
            // the top and values beyond the scale pin to the bottom.
            const float grY = grArea.getY() + grArea.getHeight() * juce::jlimit (0.0f, 1.0f, c.grDb / grScale);

            if (grStarted)
                grPath.lineTo (px, grY);
            else
                grPath.startNewSubPath (px, grY);

            grStarted = true;
            g.setColour (grColour.withAlpha (0.25f));
            // A faint one-pixel bar fills from the lane top down to the curve, shading the
            // reduction depth.
            g.fillRect (juce::Rectangle<float> (px, (float)grArea.getY(), 1.0f, grY - (float)grArea.getY()));
        }

        g.setColour (inputColour);
        g.strokePath (inputPath, juce::PathStrokeType (1.2f));
        g.setColour (outputColour);
        g.strokePath (outputPath, juce::PathStrokeType (1.4f));

        g.setColour (grColour);
        g.strokePath (grPath, juce::PathStrokeType (1.4f));

        // Header line: name and a short legend.
        g.setFont (juce::Font (15.0f));
        g.setColour (text);
        g.drawText (track.name, left, y0, 400, 20, juce::Justification::centredLeft);
        g.setFont (juce::Font (12.0f));
        // The legend is anchored 420 px from the plot's right end, with its three labels at fixed
        // offsets.
        const int legendX = left + plotWidth - 420;
        g.setColour (inputColour);
        g.drawText ("input RMS", legendX, y0, 100, 20, juce::Justification::centredLeft);
        g.setColour (outputColour);
        g.drawText ("output RMS", legendX + 110, y0, 100, 20, juce::Justification::centredLeft);
        g.setColour (grColour);
        g.drawText ("gain reduction", legendX + 230, y0, 190, 20, juce::Justification::centredLeft);
    }

    // Time axis under the last panel.
    g.setColour (text.withAlpha (0.7f));
    g.setFont (juce::Font (12.0f));
    const int axisY = height - bottom + 6;
    // Labels are thinned to about 20 at most: a 45 s session labels every ceil (2.25) = 3 s.
    const int labelEvery = juce::jmax (1, (int)std::ceil (seconds / 20.0));

    for (int s = 0; s <= (int)seconds; s += labelEvery)
    {
        const float x = left + (float)(s / juce::jmax (seconds, 1.0e-9)) * plotWidth;
        g.drawText (juce::String (s) + " s", (int)x - 30, axisY, 60, 16, juce::Justification::centred);
    }

    return image;
}
} // namespace zqk::session

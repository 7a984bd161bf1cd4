/*
 * Draws and updates a two-channel gain-reduction meter. setGainReduction clamps each new value to
 * 0..fullScaleDb, lets each peak fall linearly with the time read from clock unless the value
 * overtakes it, and then repaints either the whole meter or only what changed. The partial path
 * goes through repaintChanges and repaintBarChanges. paint builds one Layout from the current
 * bounds and hands it to each painter in turn: fills, scale, peak markers with outlines and
 * letters, the hold badge, readouts and caption. While held is set, values and peaks stay frozen
 * and the fill is drawn fainter.
 */
#include "ui/kit/ZQKGrMeter.h"

#include "ui/kit/ZQKClip.h"
#include "ui/kit/ZQKFonts.h"
#include "ui/kit/ZQKPalette.h"

// Geometry that computeLayout derives afresh from the component's bounds each time, so a paint and
// a partial repaint at the same size work from the same numbers.
struct ZQKGrMeter::Layout
{
    juce::Rectangle<float> bounds, readoutStrip, captionStrip, leftBar, rightBar;
    float barW = 0.0f, totalW = 0.0f, corner = 0.0f, outline = 0.0f;
};

juce::String formatReductionReadout (float reductionDb)
{
    return juce::String::charToString ((juce::juce_wchar)0x2212) + juce::String (reductionDb, 1);
}

void ZQKGrMeter::setGainReduction (float newLeftDb, float newRightDb)
{
    // The timestamp advances on every call, held or not, so the first update after a hold ends
    // measures decay only from the last held call, not across the whole hold.
    const auto now = clock();
    const auto previous = lastUpdateMs;
    lastUpdateMs = now;
    // Snapshot of what is on screen now, taken before any change, for repaintChanges to compare
    // against.
    const Shown before{leftDb, rightDb, leftPeakDb, rightPeakDb};

    if (!held)
    {
        // Decay is the elapsed milliseconds times 0.012 dB per ms: 50 ms between calls lowers a
        // peak by 0.6 dB. On the first call lastUpdateMs is still 0, so no decay is applied.
        const auto decay = (float)(previous > 0.0 ? (now - previous) * peakFallDbPerMs : 0.0);
        // Out-of-range input is clamped before it reaches peaks or readouts: -3 is stored as 0 and
        // 30 as 24.
        const auto clampedLeft = juce::jlimit (0.0f, fullScaleDb, newLeftDb);
        const auto clampedRight = juce::jlimit (0.0f, fullScaleDb, newRightDb);

        // A peak jumps up to a larger value at once and otherwise falls by at most decay, never
        // below the current value.
        leftPeakDb = juce::jmax (clampedLeft, leftPeakDb - decay);
        rightPeakDb = juce::jmax (clampedRight, rightPeakDb - decay);
        leftDb = clampedLeft;
        rightDb = clampedRight;
    }

    if (repaintsOnlyChanges)
        repaintChanges (before);
    else
        repaint();
}

void ZQKGrMeter::repaintChanges (const Shown& before)
{
    // At the refresh rate most of the meter stays as it was: only the bands of
    // the bars where a fill edge or a peak marker moved, and a readout whose text
    // changed, are repainted.
    const auto l = computeLayout();

    repaintBarChanges (l.leftBar, before.leftDb, leftDb, before.leftPeakDb, leftPeakDb);
    repaintBarChanges (l.rightBar, before.rightDb, rightDb, before.rightPeakDb, rightPeakDb);

    // The same half-strip split that paintReadouts uses, so each repainted area matches where its
    // text is drawn.
    const auto halfW = juce::jmin (l.readoutStrip.getWidth(), 0.5f * l.readoutStrip.getWidth());

    // The rounded-out half strip grows by 2 pixels on each side before the repaint.
    if (formatReductionReadout (before.leftDb) != formatReductionReadout (leftDb))
        repaint (l.readoutStrip.withWidth (halfW).getSmallestIntegerContainer().expanded (2));

    if (formatReductionReadout (before.rightDb) != formatReductionReadout (rightDb))
        repaint (l.readoutStrip.withTrimmedLeft (halfW).getSmallestIntegerContainer().expanded (2));
}

namespace
{
// The fill's bottom edge as drawn, no fill counting as an edge at the top.
float fillEdge (juce::Rectangle<float> bar, float valueDb)
{
    // The fill grows downward from the bar top: 6 dB on a 200-px bar puts the edge 50 px below the
    // top. At or below smallestFill the edge is the top itself, matching paintBar, which then
    // draws no fill.
    const auto fraction = juce::jlimit (0.0f, 1.0f, valueDb / ZQKGrMeter::fullScaleDb);
    return bar.getY() + (fraction > ZQKGrMeter::smallestFill ? fraction * bar.getHeight() : 0.0f);
}

// The rows a peak marker covers, empty when none is drawn.
juce::Range<float> markerRows (juce::Rectangle<float> bar, float peakDb)
{
    // The negated comparison also treats a NaN peak as having no marker.
    if (!(peakDb > ZQKGrMeter::smallestPeakDb))
        return {};

    // Same centre row that paintPeakOutlineAndLetter draws at: a 12 dB peak on a 200-px bar
    // starting at y 0 covers rows 98.8 to 101.2.
    const auto centre = bar.getY() + juce::jlimit (0.0f, 1.0f, peakDb / ZQKGrMeter::fullScaleDb) * bar.getHeight();
    return {centre - 0.5f * ZQKGrMeter::markerThickness, centre + 0.5f * ZQKGrMeter::markerThickness};
}
} // namespace

void ZQKGrMeter::repaintBarChanges (juce::Rectangle<float> bar, float oldDb, float newDb, float oldPeakDb,
                                    float newPeakDb)
{
    // A pixel more above and below each band covers the edges' smoothing.
    const auto repaintRows = [this, bar] (float top, float bottom)
    {
        // Rounds the band outward to whole pixels, then adds one row above and one below.
        repaint (juce::Rectangle<float> (bar.getX(), top, bar.getWidth(), bottom - top)
                     .getSmallestIntegerContainer()
                     .expanded (0, 1));
    };

    const auto oldEdge = fillEdge (bar, oldDb), newEdge = fillEdge (bar, newDb);

    // Only the rows between the old and new edge change. An edge moving from 50 to 60 repaints
    // rows 50 to 60, plus the extra row on each side.
    if (oldEdge != newEdge)
        repaintRows (juce::jmin (oldEdge, newEdge), juce::jmax (oldEdge, newEdge));

    const auto oldMarker = markerRows (bar, oldPeakDb), newMarker = markerRows (bar, newPeakDb);

    if (oldMarker == newMarker)
        return;

    // If either marker is absent, or the two lie more than a pixel apart, each present marker is
    // repainted on its own, which spares the rows between them. Markers that overlap or nearly
    // touch are merged into one span.
    if (oldMarker.isEmpty() || newMarker.isEmpty() || !oldMarker.expanded (1.0f).intersects (newMarker))
    {
        for (const auto& marker : {oldMarker, newMarker})
            if (!marker.isEmpty())
                repaintRows (marker.getStart(), marker.getEnd());
        return;
    }

    repaintRows (juce::jmin (oldMarker.getStart(), newMarker.getStart()),
                 juce::jmax (oldMarker.getEnd(), newMarker.getEnd()));
}

// Stacks from the bottom: caption 7% of the height, readout 15% of the whole height above it, bars
// the rest less 3%. With h 400 this gives caption 28, readout 60, body 312 and bars 302.64 tall,
// starting at the top.
ZQKGrMeter::Layout ZQKGrMeter::computeLayout() const
{
    Layout l;
    l.bounds = getLocalBounds().toFloat();
    const auto x = l.bounds.getX();
    const auto y = l.bounds.getY();
    const auto w = l.bounds.getWidth();
    const auto h = l.bounds.getHeight();

    const auto captionH = juce::jmin (h, 0.07f * h);
    const auto h1 = h - captionH;
    const auto readoutH = juce::jmin (h1, 0.15f * h);
    const auto bodyH = h1 - readoutH;
    const auto barH = bodyH - juce::jmin (bodyH, 0.03f * bodyH);

    l.captionStrip = {x, y + h - captionH, w, captionH};
    l.readoutStrip = {x, y + h1 - readoutH, w, readoutH};

    // The gap between the bars is 5% of the width, but never less than 3 px.
    const auto gap = 0.05f * w > 3.0f ? 0.05f * w : 3.0f;
    // Width 120 with bars 302.64 tall: gap 6, barW is the smaller of 102.9 and 57, so 57, and
    // totalW is 120.
    l.barW = juce::jmin (0.34f * barH, 0.5f * (w - gap));
    l.totalW = 2.0f * l.barW + gap;

    // Centres the bar pair horizontally in the bounds.
    const auto xL = x + w / 2.0f - l.totalW / 2.0f;
    l.leftBar = {xL, y, l.barW, barH};
    l.rightBar = {xL + l.barW + gap, y, l.barW, barH};
    l.corner = juce::jmax (0.11f * l.barW, 3.0f);
    l.outline = juce::jmax (0.05f * l.barW, 1.5f);
    return l;
}

void ZQKGrMeter::paint (juce::Graphics& g)
{
    if (isOpaque())
        backdrop.paint (*this, g);

    const auto l = computeLayout();

    // Later painters draw over earlier ones: scale lines over the fills, then markers and outlines
    // over both.
    paintBar (g, l.leftBar, l.corner, leftDb);
    paintBar (g, l.rightBar, l.corner, rightDb);
    paintScale (g, l);
    paintPeakOutlineAndLetter (g, l, l.leftBar, leftPeakDb, "L");
    paintPeakOutlineAndLetter (g, l, l.rightBar, rightPeakDb, "R");

    if (held)
        paintHoldBadge (g, l);

    paintReadouts (g, l);
    paintCaption (g, l);
}

void ZQKGrMeter::paintBar (juce::Graphics& g, juce::Rectangle<float> bar, float corner, float valueDb) const
{
    if (!reachesClip (g, bar, 2.0f))
        return;

    const auto fraction = juce::jlimit (0.0f, 1.0f, valueDb / fullScaleDb);

    g.setColour (ZQKPalette::well);
    g.fillRoundedRectangle (bar, corner);

    // The saved state restores the clip when the function returns. The rounded clip trims the
    // square-cornered fill to the bar's shape.
    juce::Graphics::ScopedSaveState state (g);
    juce::Path shape;
    shape.addRoundedRectangle (bar, corner);
    g.reduceClipRegion (shape);

    if (fraction > smallestFill)
    {
        g.setGradientFill (juce::ColourGradient (ZQKPalette::accentOrange, bar.getCentreX(), bar.getY(),
                                                 ZQKPalette::accentOrangeDeep, bar.getCentreX(), bar.getBottom(),
                                                 false));
        // The fainter opacity while held is restored before the saved state ends.
        g.setOpacity (held ? 0.55f : 0.92f);
        g.fillRect (bar.withHeight (fraction * bar.getHeight()));
        g.setOpacity (1.0f);
    }
}

void ZQKGrMeter::paintScale (juce::Graphics& g, const Layout& l) const
{
    if (!reachesClip (g, l.leftBar.getUnion (l.rightBar), 2.0f))
        return;

    juce::Graphics::ScopedSaveState state (g);
    juce::Path bars;
    bars.addRoundedRectangle (l.leftBar, l.corner);
    bars.addRoundedRectangle (l.rightBar, l.corner);
    g.reduceClipRegion (bars);

    const auto fontHeight = juce::jmax (0.14f * l.barW, 7.0f);
    g.setFont (juce::Font (fontHeight));

    // Tick rows are fixed dB values; 3 dB on a 300-px bar sits 37.5 px below the top. Each line
    // spans totalW across the gap, but the clip keeps it to the two bars.
    for (const int tick : {0, 3, 6, 9, 12, 18, 24})
    {
        const auto yT = l.leftBar.getY() + ((float)tick / fullScaleDb) * l.leftBar.getHeight();

        g.setColour (ZQKPalette::text.withAlpha (0.18f));
        g.fillRect (juce::Rectangle<float> (l.leftBar.getX(), yT, l.totalW, 1.2f));

        const auto label = "-" + juce::String (tick);
        const auto labelW = 0.68f * l.barW;
        // Labels sit just under their line, left-aligned in the left bar and right-aligned in the
        // right bar, inset 3 px.
        const juce::Rectangle<float> leftBox (l.leftBar.getX() + 3.0f, yT + 1.0f, labelW, 1.3f * fontHeight);
        const juce::Rectangle<float> rightBox (l.rightBar.getRight() - labelW - 3.0f, yT + 1.0f, labelW,
                                               1.3f * fontHeight);
        g.setColour (ZQKPalette::text.withAlpha (0.5f));

        if (reachesClip (g, leftBox, fontHeight))
            g.drawText (label, leftBox, juce::Justification::topLeft, false);

        if (reachesClip (g, rightBox, fontHeight))
            g.drawText (label, rightBox, juce::Justification::topRight, false);
    }
}

void ZQKGrMeter::paintPeakOutlineAndLetter (juce::Graphics& g, const Layout& l, juce::Rectangle<float> bar,
                                            float peakDb, const juce::String& letter) const
{
    if (!reachesClip (g, bar, l.outline + 2.0f))
        return;

    if (peakDb > smallestPeakDb)
    {
        juce::Graphics::ScopedSaveState state (g);
        juce::Path shape;
        shape.addRoundedRectangle (bar, l.corner);
        g.reduceClipRegion (shape);

        // Centres the marker band on the peak's row, as markerRows does.
        const auto markerY =
            bar.getY() + juce::jlimit (0.0f, 1.0f, peakDb / fullScaleDb) * bar.getHeight() - 0.5f * markerThickness;
        g.setColour (ZQKPalette::text);
        g.fillRect (juce::Rectangle<float> (bar.getX(), markerY, bar.getWidth(), markerThickness));
    }

    // The outline is drawn after the marker, so it covers the marker's ends at the bar edge. It is
    // drawn whether or not there is a peak.
    g.setColour (ZQKPalette::ink);
    g.drawRoundedRectangle (bar, l.corner, l.outline);

    const auto letterHeight = juce::jmax (0.22f * l.barW, 7.0f);
    const juce::Rectangle<float> letterBox (bar.getX(), bar.getY() + 2.0f, l.barW, juce::jmax (0.3f * l.barW, 10.0f));

    if (!reachesClip (g, letterBox, letterHeight))
        return;

    g.setColour (ZQKPalette::text.withAlpha (0.55f));
    g.setFont (juce::Font (letterHeight, juce::Font::bold));
    g.drawText (letter, letterBox, juce::Justification::centred, false);
}

void ZQKGrMeter::paintHoldBadge (juce::Graphics& g, const Layout& l) const
{
    // The badge is 70% as wide as the bar pair, centred on it, 6 px below the top, and at least 12
    // px tall.
    const auto badgeW = 0.7f * l.totalW;
    const auto badgeH = juce::jmax (0.34f * l.barW, 12.0f);
    const juce::Rectangle<float> badge (l.leftBar.getX() + (l.totalW - badgeW) / 2.0f, l.leftBar.getY() + 6.0f, badgeW,
                                        badgeH);

    if (!reachesClip (g, badge, badgeH))
        return;

    g.setColour (ZQKPalette::text.withAlpha (0.3f));
    g.drawRoundedRectangle (badge, 4.0f, 1.5f);

    g.setColour (ZQKPalette::textDim);
    g.setFont (juce::Font (juce::jmax (0.62f * badgeH, 8.0f), juce::Font::bold));
    g.drawText ("HOLD", badge, juce::Justification::centred, false);
}

void ZQKGrMeter::paintReadouts (juce::Graphics& g, const Layout& l) const
{
    const auto& strip = l.readoutStrip;
    const auto w = strip.getWidth();
    const auto halfW = juce::jmin (w, 0.5f * w);

    // Each readout height is 34% of its half width, capped at 86% of the strip height and at least
    // 10.
    const auto leftHeight = juce::jmax (juce::jmin (0.34f * halfW, 0.86f * strip.getHeight()), 10.0f);
    const auto rightHeight = juce::jmax (juce::jmin (0.34f * (w - halfW), 0.86f * strip.getHeight()), 10.0f);

    g.setColour (ZQKPalette::accentOrange);

    if (reachesClip (g, strip.withWidth (halfW), leftHeight))
    {
        g.setFont (juce::Font (leftHeight, juce::Font::bold));
        g.drawText (formatReductionReadout (leftDb), strip.withWidth (halfW), juce::Justification::centred, false);
    }

    if (reachesClip (g, strip.withTrimmedLeft (halfW), rightHeight))
    {
        g.setFont (juce::Font (rightHeight, juce::Font::bold));
        g.drawText (formatReductionReadout (rightDb), strip.withTrimmedLeft (halfW), juce::Justification::centred,
                    false);
    }
}

void ZQKGrMeter::paintCaption (juce::Graphics& g, const Layout& l) const
{
    const auto n = (float)caption.length();
    const auto w = l.bounds.getWidth();
    // Assumes a letter is about 0.72 of the height wide. "Gain Reduction" has 14 letters and 0.72
    // × 14 is 10.08, so on 120 px the height is 11.9, then capped at 78% of the caption strip and
    // floored at 8.
    const auto height =
        juce::jmax (juce::jmin (w / juce::jmax (0.72f * n, 10.0f), 0.78f * l.captionStrip.getHeight()), 8.0f);

    if (!reachesClip (g, l.captionStrip, height))
        return;

    // The height follows a guess from the letter count; a caption that is still
    // wider than the meter at the smallest height is narrowed to fit.
    const auto text = caption.toUpperCase();
    g.setColour (ZQKPalette::textDim);
    g.setFont (fittedToWidth (juce::Font (height, juce::Font::bold), text, w));
    g.drawText (text, l.captionStrip, juce::Justification::centred, false);
}

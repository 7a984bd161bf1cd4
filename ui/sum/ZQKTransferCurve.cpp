/*
 * Draws a compressor transfer curve, input across and output up over -60..0 dB, through
 * zqk::computeCurve, with a dot at the current bus level. read() gathers the parameters and the
 * processor's atomics into a Reading. refresh() compares that Reading with the last one shown and
 * asks for either a full repaint or only the dot's old and new areas. paint() draws what toDraw()
 * returns; with caching on, it copies the layers from pixel caches that are rebuilt when shape,
 * size or scale change, then redraws only the dot's spot. Frame holds the layout every painting
 * method shares, and Dot derives the dot's place and size from it.
 */
#include "ui/sum/ZQKTransferCurve.h"

#include "engine/detector/DetectorUnit.h"
#include "engine/sum/ZQKSumProcessor.h"
#include "ui/kit/ZQKBackdrop.h"
#include "ui/kit/ZQKFonts.h"
#include "ui/kit/ZQKPalette.h"

namespace
{
// Converts the normalised value back to the parameter's own range; with no parameter bound yet,
// the fallback is used instead (threshold -18, ratio 4, knee 0).
float realValue (const juce::RangedAudioParameter* parameter, float fallback)
{
    return parameter != nullptr ? parameter->convertFrom0to1 (parameter->getValue()) : fallback;
}
} // namespace

juce::String ZQKTransferCurve::liveCaption (bool dotShown, bool adaptive)
{
    if (!dotShown)
        return "no signal";

    return adaptive ? "live: loudest Duva (adaptive)" : "live: loudest Duva";
}

namespace
{
struct Frame
{
    // m is the margin, 13% of the shorter side; pw and ph are the plot's size inside it; yb is the
    // plot's bottom edge. For 400x300 bounds, m = 39, pw = 322, ph = 222.
    float x, y, w, h, m, pw, ph, yb;

    Frame (juce::Rectangle<float> bounds)
        : x (bounds.getX()), y (bounds.getY()), w (bounds.getWidth()), h (bounds.getHeight()),
          m (0.13f * juce::jmin (w, h)), pw (w - 2.0f * m), ph (h - 2.0f * m), yb (y + h - m)
    {
    }

    // Not clamped, so callers keep v within -60..0; v = -30 with pw = 322 lands 161 px right of
    // the plot's left edge.
    float mapX (float v) const { return x + m + (v + 60.0f) / 60.0f * pw; }

    float mapY (float v) const
    {
        // Outputs below -60 are pinned to the bottom edge, so a steep curve never leaves the plot.
        v = juce::jlimit (-60.0f, 0.0f, v);
        return yb - (v + 60.0f) / 60.0f * ph;
    }

    float captionHeight() const { return juce::jmax (0.038f * h, 10.0f); }
    juce::Rectangle<float> titleBox() const { return {x + 14.0f, y + 10.0f, 0.5f * w, 1.6f * captionHeight()}; }
    juce::Rectangle<float> liveCaptionBox() const
    {
        return {x + 0.5f * w, y + 10.0f, 0.5f * w - 14.0f, 1.6f * captionHeight()};
    }

    float corner() const { return juce::jmax (0.009f * w, 6.0f); }
    float rimThickness() const { return juce::jmax (0.0025f * w, 2.0f); }
};

struct Dot
{
    juce::Point<float> centre;
    float r;

    Dot (const Frame& f, float busLevel, float threshold, float ratio, float knee, bool adaptive)
    {
        // A non-finite level is placed at -60, and a finite one is clamped, so the default -100
        // also sits at the left edge.
        const float v = std::isfinite (busLevel) ? juce::jlimit (-60.0f, 0.0f, busLevel) : -60.0f;
        const float out = zqk::computeCurve (adaptive, v, threshold, ratio, knee);
        centre = {f.mapX (v), f.mapY (out)};
        r = juce::jmax (0.021f * f.h, 5.0f);
    }

    // Every pixel the dot and its ring may touch.
    juce::Rectangle<int> area() const
    {
        // 3.6 r is the outer ring's diameter from paint(); the 2 px growth covers the half of the
        // ring's stroke drawn outside it, plus antialiasing.
        return juce::Rectangle<float> (3.6f * r, 3.6f * r)
            .withCentre (centre)
            .expanded (2.0f)
            .getSmallestIntegerContainer();
    }

    void paint (juce::Graphics& g) const
    {
        g.setColour (ZQKPalette::accentCyan);
        g.fillEllipse (juce::Rectangle<float> (2.0f * r, 2.0f * r).withCentre (centre));
        g.setColour (ZQKPalette::ink);
        g.drawEllipse (juce::Rectangle<float> (2.0f * r, 2.0f * r).withCentre (centre), 2.5f);
        g.setColour (ZQKPalette::accentCyan.withAlpha (0.4f));
        g.drawEllipse (juce::Rectangle<float> (3.6f * r, 3.6f * r).withCentre (centre), 1.5f);
    }
};
} // namespace

ZQKTransferCurve::Reading ZQKTransferCurve::read() const
{
    constexpr auto relaxed = std::memory_order_relaxed;

    Reading reading;
    auto& shape = reading.shape;
    shape.threshold = realValue (thresholdParam, -18.0f);
    // Ratios below 1 are raised to 1.
    shape.ratio = juce::jmax (1.0f, realValue (ratioParam, 4.0f));
    shape.knee = realValue (kneeParam, 0.0f);
    // Because position is part of the shape, a move or resize in the parent counts as a shape
    // change, which forces a full repaint and a cache rebuild.
    shape.boundsInParent = getBounds();

    int dist = 0;
    bool running = false;
    int duvas = 0;

    if (processor != nullptr)
    {
        const float distValue = processor->getParamValue (ZQKSumProcessor::pDist);
        // Rounded to the nearest of 0..3, so 0.6 becomes 1, which selects the adaptive curve; a
        // NaN value becomes 0.
        dist = std::isfinite (distValue) ? juce::jlimit (0, 3, (int)(distValue + 0.5f)) : 0;
        // Each relaxed load stands alone, so one reading may mix values published at slightly
        // different moments.
        running = processor->transportRunning.load (relaxed);
        duvas = processor->duvaCount.load (relaxed);
        reading.busLevel = processor->busLevelDb.load (relaxed);
    }

    shape.adaptive = dist == 1;
    // The dot shows only while the transport runs and at least one Duva is counted.
    shape.dotShown = running && duvas > 0;
    return reading;
}

void ZQKTransferCurve::refresh()
{
    const auto reading = read();

    // The first refresh always repaints everything, since nothing has been drawn from a reading
    // yet.
    if (!refreshed || !(reading.shape == shown.shape))
    {
        repaint();
    }
    else if (reading.shape.dotShown)
    {
        // The dot alone moved: it is wiped where it was and drawn where it is.
        const Frame f (getLocalBounds().toFloat());
        const auto& shape = reading.shape;
        // In this branch the new shape equals the shown one, so only the bus level differs between
        // the two dots.
        const Dot was (f, shown.busLevel, shape.threshold, shape.ratio, shape.knee, shape.adaptive);
        const Dot is (f, reading.busLevel, shape.threshold, shape.ratio, shape.knee, shape.adaptive);

        // Equal centres, for instance a level that stays clamped at -60, need no repaint at all.
        if (was.centre != is.centre)
        {
            repaint (was.area());
            repaint (is.area());
        }
    }

    refreshed = true;
    // Assigned last, because the old dot above is computed from the previous reading.
    shown = reading;
}

void ZQKTransferCurve::paint (juce::Graphics& g)
{
    const auto reading = toDraw();
    const auto& shape = reading.shape;

    const Frame f (getLocalBounds().toFloat());
    const Dot dot (f, reading.busLevel, shape.threshold, shape.ratio, shape.knee, shape.adaptive);

    if (getWidth() <= 0 || getHeight() <= 0)
        return;

    if (!cachesLayers)
    {
        still.clear();
        underDot.clear();
        paintUnderDot (g, shape);

        if (shape.dotShown)
            dot.paint (g);

        paintOverDot (g, shape);
        return;
    }

    const auto size = getLocalBounds().getBottomRight();
    const auto scale = ZQKPixelCache::deviceScaleOf (g);

    // Either cache missing the current size or scale, or a shape differing from the cached one,
    // rebuilds both: still is underDot with the over-dot layer added on top.
    if (!still.holds (size, scale) || !underDot.holds (size, scale) || !(stillShape == shape))
    {
        underDot.build (size, scale, isOpaque(), [this, &shape] (juce::Graphics& ug) { paintUnderDot (ug, shape); });
        still.buildOver (underDot, [this, &shape] (juce::Graphics& sg) { paintOverDot (sg, shape); });
        stillShape = shape;
    }

    // The cached image holds both layers but never the dot.
    still.drawAt (g, {});

    // Where the dot lands, that spot is drawn again in order: what lies beneath,
    // the dot, and the captions and rim over it where it reaches them.
    const auto spot = dot.area();

    // Skipped when the dot is hidden or lies outside the region this paint covers.
    if (!shape.dotShown || !g.clipRegionIntersects (spot))
        return;

    juce::Graphics::ScopedSaveState state (g);
    g.reduceClipRegion (spot);
    // Within the spot, the under-dot layer covers whatever still drew there, so the dot goes down
    // over a clean background.
    underDot.drawAt (g, {});
    dot.paint (g);

    const auto innerOfRim = getLocalBounds().toFloat().reduced (f.corner() + f.rimThickness());
    const auto spotF = spot.toFloat();

    // The over-dot layer is redrawn only when the spot reaches a caption or the rim; elsewhere it
    // has nothing inside the spot.
    if (spotF.intersects (f.titleBox().expanded (2.0f)) || spotF.intersects (f.liveCaptionBox().expanded (2.0f)) ||
        !innerOfRim.contains (spotF))
        paintOverDot (g, shape);
}

void ZQKTransferCurve::paintUnderDot (juce::Graphics& g, const Shape& shape) const
{
    const auto bounds = getLocalBounds().toFloat();
    const Frame f (bounds);
    const float x = f.x, y = f.y, w = f.w, h = f.h, m = f.m, pw = f.pw, ph = f.ph, yb = f.yb;

    // An opaque curve owns every pixel of its box, the parent's backdrop in its
    // rounded corners included, so the parent need not repaint beneath it.
    if (isOpaque())
        ZQKBackdrop::paintParentBeneath (*this, g);

    g.setColour (ZQKPalette::well);
    g.fillRoundedRectangle (bounds, f.corner());

    g.setColour (ZQKPalette::text.withAlpha (0.14f));
    g.drawRect (juce::Rectangle<float> (x + m, y + m, pw, ph), 1.5f);

    // The label font is 3.6% of the height, at least 9.
    const float fs = juce::jmax (0.036f * h, 9.0f);

    // Grid lines run every 12 dB: -60, -48, -36, -24, -12, 0.
    for (int v = -60; v <= 0; v += 12)
    {
        const float yv = f.mapY ((float)v);
        g.setColour (ZQKPalette::text.withAlpha (0.08f));
        g.drawLine (x + m, yv, x + w - m, yv, 1.0f);
        g.setColour (ZQKPalette::text.withAlpha (0.5f));
        // At the smallest sizes "-60" is wider than the margin; cut short it would read "-6".
        const juce::String label (v);
        g.setFont (fittedToWidth (juce::Font (fs), label, m - 6.0f));
        g.drawText (label, juce::Rectangle<float> (x, yv - fs, m - 6.0f, 2.0f * fs), juce::Justification::centredRight,
                    false);
    }

    juce::Path unity;
    unity.startNewSubPath (x + m, yb);
    unity.lineTo (x + m + pw, yb - ph);
    juce::Path dashed;
    const float dashes[] = {4.0f, 6.0f};
    // Dashes of 4 px, then gaps of 6 px.
    juce::PathStrokeType (1.5f).createDashedStroke (dashed, unity, dashes, 2);
    g.setColour (ZQKPalette::text.withAlpha (0.22f));
    g.fillPath (dashed);

    juce::Path curve;
    // The curve is sampled at each whole dB, 61 points from -60 to 0, so it follows computeCurve's
    // knee and threshold to within 1 dB.
    for (int v = -60; v <= 0; ++v)
    {
        const float out = zqk::computeCurve (shape.adaptive, (float)v, shape.threshold, shape.ratio, shape.knee);
        const juce::Point<float> point (f.mapX ((float)v), f.mapY (out));

        if (v == -60)
            curve.startNewSubPath (point);
        else
            curve.lineTo (point);
    }

    g.setColour (ZQKPalette::text);
    // Butt caps keep the line's ends from reaching past the -60 and 0 edges.
    g.strokePath (curve, juce::PathStrokeType (juce::jmax (0.007f * h, 2.0f), juce::PathStrokeType::mitered,
                                               juce::PathStrokeType::butt));
}

void ZQKTransferCurve::paintOverDot (juce::Graphics& g, const Shape& shape) const
{
    const auto bounds = getLocalBounds().toFloat();
    const Frame f (bounds);

    g.setColour (ZQKPalette::textDim);
    g.setFont (juce::Font (f.captionHeight(), juce::Font::bold));
    g.drawText ("TRANSFER CURVE", f.titleBox(), juce::Justification::topLeft, false);
    g.drawText (liveCaption (shape.dotShown, shape.adaptive), f.liveCaptionBox(), juce::Justification::topRight, false);

    g.setColour (ZQKPalette::ink);
    // The rim is drawn last, so it lies over the captions and the well.
    g.drawRoundedRectangle (bounds, f.corner(), f.rimThickness());
}

/*
 * Paints the two editor backplate images, one for the Sum and one for the Duva. drawPlateImage
 * scales a graphics context from a fixed design canvas to the requested pixel size and runs one
 * canvas painter; finishSurface then adds seeded grain, a streak per row and a vignette directly
 * to the pixels. The painters build each plate from shared helpers (gradient base, raised plates,
 * milled wells with inner shadows, screws, accent rule, bus dots, wordmark and engraved text), and
 * painting order decides what covers what.
 */
#include "Backplates.h"

#include "ui/kit/ZQKFonts.h"
#include "ui/kit/ZQKPalette.h"

// Both plates are drawn on the editors' design canvases (1680 x 1510 for the
// Sum, 560 x 1744 for the Duva) and scaled to the image size, so every recess
// and plate sits under the widget it frames once the editor stretches the
// image back over its own bounds.

namespace zqk::artwork
{
namespace
{
    using Rect = juce::Rectangle<float>;

    // The top and bottom stops of the opaque vertical base gradient.
    const juce::Colour baseTop{0xff3a1b42};
    const juce::Colour baseBottom{0xff1b0c20};

    juce::Path roundedPath (Rect r, float corner)
    {
        juce::Path p;
        p.addRoundedRectangle (r, corner);
        return p;
    }

    void fillBase (juce::Graphics& g, Rect canvas)
    {
        // Three fills over the whole canvas: the opaque vertical gradient, then two radial washes
        // that fade to transparent, pink from the top-left corner out to 0.7 of the width and cyan
        // from the bottom-right corner out to 0.6.
        g.setGradientFill (
            juce::ColourGradient (baseTop, 0.0f, canvas.getY(), baseBottom, 0.0f, canvas.getBottom(), false));
        g.fillRect (canvas);

        // Two faint washes of the accent colours, as if lit from the upper left.
        g.setGradientFill (juce::ColourGradient (ZQKPalette::accentPink.withAlpha (0.10f), canvas.getX(), canvas.getY(),
                                                 juce::Colours::transparentBlack,
                                                 canvas.getX() + 0.7f * canvas.getWidth(), canvas.getY(), true));
        g.fillRect (canvas);
        g.setGradientFill (juce::ColourGradient (
            ZQKPalette::accentCyan.withAlpha (0.05f), canvas.getRight(), canvas.getBottom(),
            juce::Colours::transparentBlack, canvas.getRight() - 0.6f * canvas.getWidth(), canvas.getBottom(), true));
        g.fillRect (canvas);
    }

    void drawInnerShadow (juce::Graphics& g, Rect r, float corner, float radius)
    {
        juce::Graphics::ScopedSaveState state (g);
        // Clipping to the rounded shape keeps the shadow inside the recess.
        g.reduceClipRegion (roundedPath (r, corner));

        juce::Path ring;
        // The ring is a rectangle three radii larger with the rounded shape cut out. Only the
        // shadow it casts inward lands inside the clip, offset down by 0.4 of the radius: with
        // radius 12 that is (int) 4.8 = 4, so the upper edge looks deeper.
        ring.addRectangle (r.expanded (3.0f * radius));
        ring.addRoundedRectangle (r, corner);
        // Even-odd filling turns the inner rounded rectangle into a hole, so the ring casts no
        // shadow over the floor itself.
        ring.setUsingNonZeroWinding (false);

        juce::DropShadow (juce::Colours::black.withAlpha (0.7f), (int)radius, {0, (int)(0.4f * radius)})
            .drawForPath (g, ring);
    }

    // A recess milled into the panel: dark floor, inner shadow, a light lip below.
    void drawWell (juce::Graphics& g, Rect r, float corner, float shade = 0.8f)
    {
        g.setColour (ZQKPalette::text.withAlpha (0.06f));
        // The faint lip is drawn 2 units outside the well and shifted 1.5 down, so more of it
        // shows below the well than above it.
        g.drawRoundedRectangle (r.expanded (2.0f).translated (0.0f, 1.5f), corner + 2.0f, 2.0f);

        // shade sets the floor's opacity; a lower value lets more of the base show through.
        g.setColour (ZQKPalette::well.withAlpha (shade));
        g.fillRoundedRectangle (r, corner);
        drawInnerShadow (g, r, corner, 12.0f);

        g.setColour (ZQKPalette::ink);
        g.drawRoundedRectangle (r, corner, 2.0f);
    }

    // A raised plate with a soft drop shadow and a lit top edge.
    void drawPlate (juce::Graphics& g, Rect r, float corner, float lift = 1.0f)
    {
        // lift scales only the shadow's darkness: 0.8 gives an alpha of 0.44 instead of 0.55.
        juce::DropShadow (juce::Colours::black.withAlpha (0.55f * lift), 22, {0, 8})
            .drawForPath (g, roundedPath (r, corner));

        g.setGradientFill (juce::ColourGradient (ZQKPalette::surfaceRaised.withMultipliedBrightness (1.04f), 0.0f,
                                                 r.getY(), ZQKPalette::surface.darker (0.12f), 0.0f, r.getBottom(),
                                                 false));
        g.fillRoundedRectangle (r, corner);

        // The highlight stroke is inset 1.5 and fades to clear over the top 40 units, so only the
        // upper edge is lit.
        g.setGradientFill (juce::ColourGradient (ZQKPalette::text.withAlpha (0.16f), 0.0f, r.getY(),
                                                 ZQKPalette::text.withAlpha (0.0f), 0.0f, r.getY() + 40.0f, false));
        g.drawRoundedRectangle (r.reduced (1.5f), corner - 1.5f, 1.5f);

        g.setColour (ZQKPalette::ink);
        g.drawRoundedRectangle (r, corner, 2.5f);
    }

    void drawScrew (juce::Graphics& g, float cx, float cy, float radius, float slotAngle)
    {
        const Rect head (cx - radius, cy - radius, 2.0f * radius, 2.0f * radius);

        g.setColour (juce::Colours::black.withAlpha (0.5f));
        // The shadow disc is one unit larger and 1.5 lower, and is painted before the head covers
        // most of it.
        g.fillEllipse (head.translated (0.0f, 1.5f).expanded (1.0f));

        // The radial centre sits up and left of the middle and the gradient reaches past the
        // lower-right edge, which gives the head its domed shading.
        g.setGradientFill (juce::ColourGradient (juce::Colour (0xffa89aa6), cx - 0.4f * radius, cy - 0.5f * radius,
                                                 juce::Colour (0xff3c2f40), cx + radius, cy + radius, true));
        g.fillEllipse (head);
        g.setColour (ZQKPalette::ink);
        g.drawEllipse (head, 1.2f);

        // The slot runs 1.4 radii through the centre at slotAngle; with radius 8 it is 11.2 units
        // long and 2.24 wide.
        const auto dx = 0.7f * radius * std::cos (slotAngle);
        const auto dy = 0.7f * radius * std::sin (slotAngle);
        g.setColour (ZQKPalette::ink.withAlpha (0.85f));
        g.drawLine (cx - dx, cy - dy, cx + dx, cy + dy, 0.28f * radius);
    }

    // The accent rule: the palette's hot colours fading into the live cyan.
    void drawAccentRule (juce::Graphics& g, Rect r)
    {
        // Pink at the left, orange at 35%, yellow at 60% and cyan at the right. The opacity is set
        // back to 1 after the fill so later drawing is not faded.
        juce::ColourGradient rule (ZQKPalette::accentPink, r.getX(), 0.0f, ZQKPalette::accentCyan, r.getRight(), 0.0f,
                                   false);
        rule.addColour (0.35, ZQKPalette::accentOrange);
        rule.addColour (0.6, ZQKPalette::accentYellow);
        g.setGradientFill (rule);
        g.setOpacity (0.75f);
        g.fillRoundedRectangle (r, 0.5f * r.getHeight());
        g.setOpacity (1.0f);
    }

    void drawBusDots (juce::Graphics& g, float x, float cy, float diameter, float pitch, float alpha)
    {
        // Sixteen dots from x at the given pitch, each filled with its busColour and outlined in
        // ink at the same alpha.
        for (int bus = 0; bus < 16; ++bus)
        {
            const Rect dot (x + (float)bus * pitch, cy - 0.5f * diameter, diameter, diameter);
            g.setColour (busColour (bus).withAlpha (alpha));
            g.fillEllipse (dot);
            g.setColour (ZQKPalette::ink.withAlpha (alpha));
            g.drawEllipse (dot, 1.0f);
        }
    }

    void drawWordmark (juce::Graphics& g, Rect r, float height, juce::Justification justification)
    {
        g.setFont (makeBoldItalicFont (height).withExtraKerningFactor (0.02f));
        g.setColour (juce::Colours::black.withAlpha (0.45f));
        // A shadow copy 3 units lower, then the text in near-opaque text colour on top.
        g.drawText ("ZQK", r.translated (0.0f, 3.0f), justification, false);
        g.setColour (ZQKPalette::text.withAlpha (0.92f));
        g.drawText ("ZQK", r, justification, false);
    }

    void drawEngraved (juce::Graphics& g, const juce::String& text, Rect r, float height,
                       juce::Justification justification, float alpha = 0.38f)
    {
        // Wide tracking and a 1.5-unit shadow below make the text read as engraved; alpha lets
        // each plate set how faint it is.
        g.setFont (juce::Font (height, juce::Font::bold).withExtraKerningFactor (0.18f));
        g.setColour (juce::Colours::black.withAlpha (0.5f));
        g.drawText (text, r.translated (0.0f, 1.5f), justification, false);
        g.setColour (ZQKPalette::text.withAlpha (alpha));
        g.drawText (text, r, justification, false);
    }

    // Ticks around a knob seat, over the knobs' -150..+150 degree sweep.
    void drawKnobSeat (juce::Graphics& g, float cx, float cy, float innerRadius, float outerRadius, int ticks)
    {
        g.setColour (ZQKPalette::well.withAlpha (0.45f));
        g.fillEllipse (cx - innerRadius, cy - innerRadius, 2.0f * innerRadius, 2.0f * innerRadius);

        for (int i = 0; i < ticks; ++i)
        {
            // Angles are measured clockwise from straight up (x by sine, y by minus cosine). ticks
            // - 1 is the divisor, so at least two ticks are needed; with 11, ticks fall every 30
            // degrees.
            const auto angle = juce::degreesToRadians (-150.0f + 300.0f * (float)i / (float)(ticks - 1));
            // The ends and the middle tick are long; with 11 ticks these are 0, 5 and 10, at -150,
            // 0 and +150 degrees.
            const auto major = i == 0 || i == ticks - 1 || i == ticks / 2;
            const auto r0 = innerRadius + 4.0f;
            const auto r1 = major ? outerRadius : outerRadius - 4.0f;
            g.setColour (ZQKPalette::text.withAlpha (major ? 0.45f : 0.25f));
            g.drawLine (cx + r0 * std::sin (angle), cy - r0 * std::cos (angle), cx + r1 * std::sin (angle),
                        cy - r1 * std::cos (angle), major ? 2.5f : 1.6f);
        }
    }

    // Grain, a faint brushed streak per row and a vignette, in image pixels.
    // Seeded so that regenerating gives the same bytes.
    void finishSurface (juce::Image& image, juce::int64 seed)
    {
        juce::Random random (seed);
        // Writes straight into the pixels; the image is RGB, so only colour channels are changed.
        const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readWrite);
        const auto w = image.getWidth();
        const auto h = image.getHeight();
        float streak = 0.0f;

        for (int y = 0; y < h; ++y)
        {
            // The streak is a smoothed random walk: each row keeps 85% of the last value and adds
            // 15% of a value in -3..3, so it stays within ±3 and drifts slowly from row to row.
            streak = 0.85f * streak + 0.15f * (random.nextFloat() * 6.0f - 3.0f);

            for (int x = 0; x < w; ++x)
            {
                const auto nx = ((float)x / (float)w - 0.5f) * 2.0f;
                const auto ny = ((float)y / (float)h - 0.5f) * 2.0f;
                // Falls from 1 at the centre to 0.89 at the middle of an edge and 0.78 at a
                // corner, where nx² + ny² = 2.
                const auto vignette = 1.0f - 0.22f * (nx * nx + ny * ny) * 0.5f;
                // Grain in -2..2 for each pixel, drawn from the same generator as the streaks, so
                // the pattern also depends on the image size.
                const auto grain = (float)(random.nextInt (5) - 2);

                const auto colour = pixels.getPixelColour (x, y);
                const auto adjust = [&] (juce::uint8 channel) {
                    // Each channel is scaled, offset and clamped to 0..255; for example 100 at a
                    // corner with grain 1 and streak 0.3 gives round(78 + 1.3) = 79.
                    return (juce::uint8)juce::jlimit (0, 255,
                                                      juce::roundToInt ((float)channel * vignette + grain + streak));
                };

                pixels.setPixelColour (
                    x, y,
                    juce::Colour (adjust (colour.getRed()), adjust (colour.getGreen()), adjust (colour.getBlue())));
            }
        }
    }

    void drawSumCanvas (juce::Graphics& g)
    {
        const Rect canvas (0.0f, 0.0f, 1680.0f, 1510.0f);
        fillBase (g, canvas);

        // Header: wordmark, bus / toggle strip, readout window.
        drawPlate (g, {24.0f, 18.0f, 1632.0f, 154.0f}, 22.0f);
        // The wordmark sits on the header plate, painted after it.
        drawWordmark (g, {58.0f, 36.0f, 250.0f, 96.0f}, 86.0f, juce::Justification::centredLeft);
        drawWell (g, {965.0f, 66.0f, 565.0f, 98.0f}, 14.0f, 0.85f);
        // The rule spans y 170.5 to 173, across the header plate's bottom edge at 172.
        drawAccentRule (g, {40.0f, 170.5f, 1600.0f, 2.5f});

        // Live displays: connection panel and transfer curve.
        drawWell (g, {50.0f, 190.0f - 14.0f, 1580.0f, 288.0f}, 18.0f, 0.55f);
        // The first display well spans y 176..464 and this one 466..906, clear of the deck plate
        // that starts at 912.
        drawWell (g, {50.0f, 466.0f, 1580.0f, 440.0f}, 18.0f, 0.55f);

        // Control deck: knob sections, lower row and meter.
        drawPlate (g, {36.0f, 912.0f, 1608.0f, 530.0f}, 26.0f, 0.8f);
        // The meter well spans x 1370..1632, inside the deck plate's 36..1644.
        drawWell (g, {1370.0f, 914.0f, 262.0f, 520.0f}, 20.0f, 0.7f);

        // The slot angle varies with x: 0.6 + 0.37·x/100 gives about 0.81 rad at x 58 and 5.60 at
        // x 1350.
        for (const auto& p : {juce::Point<float> (58.0f, 934.0f), juce::Point<float> (1350.0f, 934.0f),
                              juce::Point<float> (58.0f, 1420.0f), juce::Point<float> (1350.0f, 1420.0f)})
            drawScrew (g, p.x, p.y, 8.0f, 0.6f + 0.37f * p.x / 100.0f);

        // Footer.
        drawEngraved (g, "DISTRIBUTED BUS COMPRESSOR", {60.0f, 1456.0f, 700.0f, 34.0f}, 17.0f,
                      juce::Justification::centredLeft);
        // x = 1620 − 15·22 − 12 = 1278 puts the sixteenth dot at 1608..1620, so the row ends at
        // 1620.
        drawBusDots (g, 1620.0f - 15.0f * 22.0f - 12.0f, 1473.0f, 12.0f, 22.0f, 0.8f);

        for (const auto& p : {juce::Point<float> (16.0f, 1494.0f), juce::Point<float> (1664.0f, 1494.0f)})
            drawScrew (g, p.x, p.y, 7.0f, 2.1f);
    }

    void drawDuvaCanvas (juce::Graphics& g)
    {
        const Rect canvas (0.0f, 0.0f, 560.0f, 1744.0f);
        fillBase (g, canvas);

        // Header: small wordmark and the bus colours, title space below.
        drawWordmark (g, {30.0f, 24.0f, 120.0f, 44.0f}, 38.0f, juce::Justification::centredLeft);
        // With an 8-unit pitch the last dot starts at 404 + 15·8 = 524 and ends at 530.
        drawBusDots (g, 404.0f, 46.0f, 6.0f, 8.0f, 0.85f);
        // The rule sits just above the bus plate, which starts at 128.
        drawAccentRule (g, {44.0f, 118.0f, 472.0f, 2.5f});

        // Bus plate with the status well under it.
        drawPlate (g, {44.0f, 128.0f, 472.0f, 186.0f}, 18.0f);
        drawWell (g, {44.0f, 320.0f, 472.0f, 94.0f}, 14.0f, 0.6f);

        // Input trim seat.
        drawKnobSeat (g, 280.0f, 488.0f, 62.0f, 70.0f, 11);

        // The three control panels share one deck.
        drawPlate (g, {30.0f, 612.0f, 500.0f, 600.0f}, 22.0f, 0.8f);

        // Meter bay with the two indicator sockets.
        drawWell (g, {30.0f, 1226.0f, 500.0f, 380.0f}, 22.0f, 0.45f);
        // This inner well starts 9 units above the meter bay's top edge and is painted after it,
        // so it lies over that edge.
        drawWell (g, {147.0f, 1217.0f, 266.0f, 341.0f}, 16.0f, 0.8f);

        // Centres at 99.5 and 460.5 are symmetric about the canvas middle at 280.
        for (const auto cx : {99.5f, 460.5f})
        {
            g.setColour (ZQKPalette::well.withAlpha (0.85f));
            g.fillEllipse (cx - 30.0f, 1336.0f, 60.0f, 60.0f);
            g.setColour (ZQKPalette::ink);
            g.drawEllipse (cx - 30.0f, 1336.0f, 60.0f, 60.0f, 2.0f);
            g.setColour (ZQKPalette::text.withAlpha (0.08f));
            // A faint ring 3 units wider than the socket gives it a lip.
            g.drawEllipse (cx - 33.0f, 1334.0f, 66.0f, 66.0f, 1.5f);
        }

        // Bottom strip for Bypass and settings, with the engraved line above it.
        drawEngraved (g, "DISTRIBUTED BUS COMPRESSOR", {30.0f, 1616.0f, 500.0f, 26.0f}, 13.0f,
                      juce::Justification::centred, 0.3f);
        drawPlate (g, {120.0f, 1656.0f, 320.0f, 60.0f}, 16.0f, 0.7f);

        // The slot angle follows y: 0.4 + y/700 gives about 0.43 rad at the top and 2.86 at the
        // bottom.
        for (const auto& p : {juce::Point<float> (20.0f, 20.0f), juce::Point<float> (540.0f, 20.0f),
                              juce::Point<float> (20.0f, 1724.0f), juce::Point<float> (540.0f, 1724.0f)})
            drawScrew (g, p.x, p.y, 8.0f, 0.4f + p.y / 700.0f);
    }

    // A non-uniform scale maps the design canvas onto width × height, so the painters work in
    // canvas units. The Graphics lives in its own block and is gone before finishSurface reads and
    // writes the pixels.
    juce::Image drawPlateImage (int width, int height, float canvasWidth, float canvasHeight,
                                void (*drawCanvas) (juce::Graphics&), juce::int64 seed)
    {
        // An RGB image cleared to black, so the backplate has no transparency.
        juce::Image image (juce::Image::RGB, width, height, true);

        {
            juce::Graphics g (image);
            g.addTransform (juce::AffineTransform::scale ((float)width / canvasWidth, (float)height / canvasHeight));
            drawCanvas (g);
        }

        finishSurface (image, seed);
        return image;
    }
} // namespace

juce::Image drawSumBackplate()
{
    // sumWidth and sumHeight set the pixel size; the fixed seed means the same size always gives
    // the same grain.
    return drawPlateImage (sumWidth, sumHeight, 1680.0f, 1510.0f, drawSumCanvas, 0x5a17);
}

juce::Image drawDuvaBackplate()
{
    // Each plate has its own seed, so the two grains differ from each other but each repeats
    // exactly.
    return drawPlateImage (duvaWidth, duvaHeight, 560.0f, 1744.0f, drawDuvaCanvas, 0xd07a);
}
} // namespace zqk::artwork

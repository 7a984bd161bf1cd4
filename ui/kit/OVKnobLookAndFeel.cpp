/*
 * Draws rotary knobs: a faint full track, a value arc in the accent, a dark cap with a radial
 * gradient and grain, a light pointer and an accent dot. setupKnob gives sliders the rotary range
 * and drag feel these drawings expect. The grain is built once from a fixed seed and shared by
 * every look-and-feel. Each OVKnobLookAndFeel also keeps one copy resampled to the last device
 * scale it drew at.
 */
#include "ui/kit/OVKnobLookAndFeel.h"

#include "ui/kit/ZQKPalette.h"
#include "ui/kit/ZQKPixelCache.h"

namespace
{
// Made on the first knob drawing and kept for the life of the process; the
// pointer is never released so no editor can draw with a destroyed texture.
const juce::Image& sharedGrain()
{
    static const juce::Image* grain = new juce::Image (makeGrainTexture());
    return *grain;
}

void strokeArc (juce::Graphics& g, float cx, float cy, float radius, float from, float to, float thickness)
{
    juce::Path arc;
    // Arc angles are radians, measured clockwise from twelve o'clock, matching the slider's rotary
    // angles.
    arc.addCentredArc (cx, cy, radius, radius, 0.0f, from, to, true);
    g.strokePath (arc, juce::PathStrokeType (thickness, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}
} // namespace

juce::Image makeGrainTexture()
{
    juce::Image image (juce::Image::ARGB, 96, 96, true);
    juce::Random random (6958359);
    const juce::Colour grain (OVKnobLookAndFeel::inkColour);

    for (int y = 0; y < 96; ++y)
    {
        for (int x = 0; x < 96; ++x)
        {
            const auto f = random.nextFloat();
            // Squaring the random value pushes most pixels toward transparent; alpha runs from 0
            // to 69, and f = 0.5 gives 17.
            image.setPixelAt (x, y, grain.withAlpha ((juce::uint8) (int)(f * f * 70.0f)));
        }
    }

    return image;
}

const juce::Image& OVKnobLookAndFeel::grainAtScale (float deviceScale)
{
    const auto& grain = sharedGrain();
    // The side length scales with the display: 2.0 gives 192 px, and 1.5 gives 144.
    const auto side = juce::roundToInt ((float)grain.getWidth() * deviceScale);

    // At scale 1, or at a scale so small it rounds to no pixels, the shared original is used and
    // nothing is cached.
    if (side == grain.getWidth() || side <= 0)
        return grain;

    // Only one scaled copy is kept, matched by exact scale, so moving between displays of
    // different scales rebuilds it on each change.
    if (!scaledGrain.isValid() || scaledGrainScale != deviceScale)
    {
        scaledGrain = juce::Image (juce::Image::ARGB, side, side, true, juce::SoftwareImageType());
        juce::Graphics g (scaledGrain);
        g.addTransform (juce::AffineTransform::scale ((float)side / (float)grain.getWidth()));
        // Tiled, so the edges blend into the next tile as they do when a scaled context tiles it.
        g.setTiledImageFill (grain, 0, 0, 1.0f);
        g.fillAll();
        scaledGrainScale = deviceScale;
    }

    return scaledGrain;
}

void setupKnob (juce::Slider& slider)
{
    slider.setSliderStyle (juce::Slider::RotaryVerticalDrag);
    // The sweep is plus or minus 150 degrees, and stopAtEnd keeps a drag from wrapping past either
    // end.
    slider.setRotaryParameters (-2.6179938f, 2.6179938f, true);
    slider.setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
    slider.setVelocityBasedMode (false);
    // A 180 px drag covers the whole range.
    slider.setMouseDragSensitivity (180);
    slider.setScrollWheelEnabled (true);
}

void OVKnobLookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                          float rotaryStartAngle, float rotaryEndAngle, juce::Slider& slider)
{
    // 1. Hints: accent (brighter while dragged) and polarity.
    auto accent = readAccentColour (slider, juce::Colour (defaultAccent));
    const auto bipolar = (bool)slider.getProperties().getWithDefault (ovBipolar, false);

    if (slider.isMouseButtonDown())
        accent = accent.brighter (0.04f);

    // 2. Geometry.
    const auto s = (float)juce::jmin (width, height);
    const auto cx = (float)x + 0.5f * (float)width;
    const auto cy = (float)y + 0.5f * (float)height;
    // Stroke width is 7.5% of the smaller side, at least 2 px; the radius keeps the stroke inside
    // the bounds with a 1 px margin. An 80 px knob gets t = 6 and radius = 40 - 3 - 1 = 36.
    const auto t = juce::jmax (0.075f * s, 2.0f);
    const auto radius = 0.5f * s - 0.5f * t - 1.0f;
    // sliderPos in 0..1 maps linearly onto the sweep.
    const auto angle = rotaryStartAngle + sliderPos * (rotaryEndAngle - rotaryStartAngle);

    // 3. Track and value arc.
    g.setColour (juce::Colour (trackColour).withAlpha (0.14f));
    strokeArc (g, cx, cy, radius, rotaryStartAngle, rotaryEndAngle, t);

    auto arcFrom = rotaryStartAngle;
    auto arcTo = angle;

    // A bipolar arc runs from the top centre toward the value, on whichever side the value lies.
    if (bipolar)
    {
        const auto middle = rotaryStartAngle + 0.5f * (rotaryEndAngle - rotaryStartAngle);
        arcFrom = juce::jmin (middle, angle);
        arcTo = juce::jmax (middle, angle);
    }

    // A near-zero arc is skipped, e.g. a bipolar knob at centre or a unipolar one at minimum.
    if (std::abs (arcTo - arcFrom) > 0.001f)
    {
        g.setColour (accent);
        strokeArc (g, cx, cy, radius, arcFrom, arcTo, t);
    }

    // 4. Cap: gradient, grain, outline, inner shadow.
    const auto rc = radius - 0.9f * t;
    const juce::Rectangle<float> cap (cx - rc, cy - rc, 2.0f * rc, 2.0f * rc);

    // Radial gradient: the highlight is centred up and to the left of centre, and its radius is
    // the distance from there to the centre (about 0.54 rc). The middle colour sits at 55% of it,
    // and the outer colour covers the rest.
    juce::ColourGradient capFill (juce::Colour (capHighlight), cx - 0.32f * rc, cy - 0.44f * rc,
                                  juce::Colour (capOuter), cx, cy, true);
    capFill.addColour (0.55, juce::Colour (capMiddle));
    g.setGradientFill (capFill);
    g.fillEllipse (cap);

    const auto& grain = grainAtScale (ZQKPixelCache::deviceScaleOf (g));
    // Scaling by 96/side draws the high-resolution copy at the grain's logical size. Anchoring it
    // to the cap's whole-pixel origin keeps the pattern fixed to the cap rather than to the
    // window.
    juce::FillType grainFill (grain,
                              juce::AffineTransform::scale ((float)sharedGrain().getWidth() / (float)grain.getWidth())
                                  .translated ((float)(int)cap.getX(), (float)(int)cap.getY()));
    grainFill.setOpacity (0.55f);
    g.setFillType (grainFill);
    g.fillEllipse (cap);

    g.setColour (juce::Colour (inkColour));
    g.drawEllipse (cap, 1.5f);

    // A second ring, offset 1.5 px down and to the right and 3 px smaller, darkens the inner edge
    // like a shadow.
    const auto shadowSide = juce::jmax (2.0f * rc - 3.0f, 0.0f);
    g.setColour (juce::Colours::black.withAlpha (0.35f));
    g.drawEllipse (cx - rc + 1.5f, cy - rc + 1.5f, shadowSide, shadowSide, 1.5f);

    // 5. Pointer and dot.
    const auto sa = std::sin (angle);
    const auto ca = std::cos (angle);
    g.setColour (juce::Colour (trackColour));
    g.drawLine (cx + 0.28f * rc * sa, cy - 0.28f * rc * ca, cx + 0.86f * rc * sa, cy - 0.86f * rc * ca,
                juce::jmax (0.045f * s, 1.5f));

    const auto dotRadius = juce::jmax (0.035f * s, 1.3f);
    g.setColour (accent);
    g.fillEllipse (cx + 0.72f * rc * sa - dotRadius, cy - 0.72f * rc * ca - dotRadius, 2.0f * dotRadius,
                   2.0f * dotRadius);
}

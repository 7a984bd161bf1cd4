/*
 * Tests the kit's palette and three look-and-feels by painting into offscreen images and probing
 * pixels at positions worked out from each drawing's geometry. Button tests either draw a
 * background directly with a chosen hover and press state or render the whole component. Knob
 * tests set a value or a property, such as the cap style, the accent or the bipolar flag, and then
 * probe along the pointer or the arc at a known angle and radius. Tests that attach a
 * look-and-feel detach it again before it goes out of scope.
 */
#include "KitTestSupport.h"

#include "ui/kit/OVButtonLookAndFeel.h"
#include "ui/kit/OVKnobLookAndFeel.h"
#include "ui/kit/ZQKLookAndFeel.h"
#include "ui/kit/ZQKPalette.h"

using namespace zqk::test;

namespace
{
// Angles are measured clockwise from straight up: 0 degrees gives the point radius above the
// centre, 90 degrees the point radius to the right.
juce::Point<float> onCircle (juce::Point<float> centre, float radius, float degrees)
{
    const auto a = juce::degreesToRadians (degrees);
    return {centre.x + radius * std::sin (a), centre.y - radius * std::cos (a)};
}

// Draws one button background directly, so hover and press can be chosen freely.
juce::Image drawButtonBody (juce::LookAndFeel& lf, juce::TextButton& button, bool highlighted, bool down)
{
    // The white background makes a missing shadow or a transparent area show up as bright pixels.
    juce::Image image (juce::Image::RGB, button.getWidth(), button.getHeight(), true);
    juce::Graphics g (image);
    g.fillAll (juce::Colours::white);
    lf.drawButtonBackground (g, button, button.findColour (juce::TextButton::buttonColourId), highlighted, down);
    return image;
}
} // namespace

TEST (Palette, SharedValuesAndBusColourClamping)
{
    // well and ink are the same colour, and both dimmer text shades are text itself at alpha 168
    // and 41.
    EXPECT_EQ (ZQKPalette::well, ZQKPalette::ink);
    EXPECT_EQ (ZQKPalette::textDim.withAlpha (1.0f), ZQKPalette::text);
    EXPECT_EQ (ZQKPalette::textFaint.withAlpha (1.0f), ZQKPalette::text);
    EXPECT_EQ (ZQKPalette::textDim.getAlpha(), (juce::uint8)168);
    EXPECT_EQ (ZQKPalette::textFaint.getAlpha(), (juce::uint8)41);

    const struct
    {
        int bus;
        juce::uint32 argb;
    } cases[] = {{-7, 0xfff275a0}, {0, 0xfff275a0},  {5, 0xffa7ae00},   {8, 0xff00c4a8},
                 {15, 0xffe37ac8}, {16, 0xffe37ac8}, {1000, 0xffe37ac8}};

    // Bus numbers below 0 get bus 0's colour and numbers above 15 get bus 15's, as the -7, 16 and
    // 1000 rows expect.
    for (const auto& c : cases)
        EXPECT_EQ (busColour (c.bus).getARGB(), c.argb) << "bus " << c.bus;
}

TEST (ZQKLookAndFeelButton, ShadowOnlyWhileOffAndCaptionHeights)
{
    ZQKLookAndFeel lf;
    juce::TextButton button ("Settings");
    button.setLookAndFeel (&lf);
    button.setBounds (0, 0, 100, 40);
    button.setColour (juce::TextButton::buttonColourId, ZQKPalette::accentCyan);
    // The caption is cleared so the probes see only the body.
    button.setButtonText ({});

    // The shadow is 3 px right of and below the face: the row just under the
    // outline is mostly shadow while off and background while on.
    const auto off = drawButtonBody (lf, button, false, false);
    button.setToggleState (true, juce::dontSendNotification);
    const auto on = drawButtonBody (lf, button, false, false);

    // The middle of the face shows its own colour whether or not a shadow is drawn.
    EXPECT_TRUE (colourNear (off, 50, 20, ZQKPalette::accentCyan));
    // (50, 39) is the bottom row and (99, 20) the right column of the 100 x 40 button, where the
    // shadow falls.
    EXPECT_LT (off.getPixelAt (50, 39).getBrightness(), 0.55f);
    EXPECT_GT (on.getPixelAt (50, 39).getBrightness(), 0.7f);
    EXPECT_LT (off.getPixelAt (99, 20).getBrightness(), 0.55f);
    EXPECT_GT (on.getPixelAt (99, 20).getBrightness(), 0.7f);

    button.setLookAndFeel (nullptr);

    const struct
    {
        int height;
        float font;
    } fonts[] = {{20, 10.0f}, {25, 10.0f}, {50, 20.0f}, {75, 30.0f}, {100, 30.0f}};

    // The expected sizes fit 0.4 times the height held between 10 and 30: 50 gives 20, 20 rises to
    // 10 and 100 stops at 30.
    for (const auto& f : fonts)
        EXPECT_FLOAT_EQ (lf.getTextButtonFont (button, f.height).getHeight(), f.font) << f.height;
}

TEST (ZQKLookAndFeelButton, TinyButtonDrawsNothingOutsideItself)
{
    ZQKLookAndFeel lf;
    juce::Component parent;
    parent.setBounds (0, 0, 20, 20);
    juce::TextButton button;
    button.setLookAndFeel (&lf);
    parent.addAndMakeVisible (button);
    // The 3 x 3 button is no larger than the 3 px shadow offset, so a shadow or outline drawn at a
    // fixed size would reach past its bounds.
    button.setBounds (8, 8, 3, 3);

    const auto image = render (parent, juce::Colours::white);
    const juce::Rectangle<int> buttonArea (8, 8, 3, 3);

    for (int y = 0; y < 20; ++y)
    {
        for (int x = 0; x < 20; ++x)
        {
            if (!buttonArea.contains (x, y))
            {
                // Every pixel outside the button must keep the parent's white exactly.
                ASSERT_EQ (image.getPixelAt (x, y), juce::Colours::white) << x << ", " << y;
            }
        }
    }

    button.setLookAndFeel (nullptr);
}

TEST (ZQKLookAndFeelKnob, PointerSweepIgnoresSliderAngles)
{
    ZQKLookAndFeel lf;
    juce::Slider slider (juce::Slider::RotaryVerticalDrag, juce::Slider::NoTextBox);
    slider.setLookAndFeel (&lf);
    // The drawing sweeps from -150 to 150 degrees whatever these slider angles say, so the probes
    // show which range it really uses.
    slider.setRotaryParameters (0.0f, 1.0f, true); // deliberately unlike the drawn sweep
    slider.setRange (0.0, 1.0);
    slider.setBounds (0, 0, 100, 100);

    // r = 50, cap radius 38, pointer 27.36 long: probe 20 px out along each direction.
    const struct
    {
        double position;
        float pointerDegrees;
    } cases[] = {{0.0, -150.0f}, {0.5, 0.0f}, {1.0, 150.0f}};

    // Value 0 must point to -150 degrees, 0.5 straight up and 1 to 150; at each value only the
    // probe in the matching direction may find the pointer's ink.
    for (const auto& c : cases)
    {
        slider.setValue (c.position, juce::dontSendNotification);
        const auto image = render (slider);

        for (const auto degrees : {-150.0f, 0.0f, 150.0f})
        {
            // 20 px out lies within the 27.36 px pointer and inside the 38 px cap, whichever
            // direction is probed.
            const auto p = onCircle ({50.0f, 50.0f}, 20.0f, degrees);
            const auto isPointer = colourNear (image, p.x, p.y, ZQKPalette::ink, 12);
            EXPECT_EQ ((bool)isPointer, degrees == c.pointerDegrees)
                << "position " << c.position << ", probe at " << degrees << " degrees";
        }
    }

    slider.setLookAndFeel (nullptr);
}

TEST (ZQKLookAndFeelKnob, CapStyleFollowsProperty)
{
    ZQKLookAndFeel lf;

    // Unset and 0 give gold and 1 gives pink; 2 and the out-of-range -1 and 17 give teal.
    const struct
    {
        juce::var cap;
        juce::Colour upper, lower;
    } cases[] = {
        {juce::var(), ZQKPalette::capGoldLight, ZQKPalette::capGoldDark},
        {0, ZQKPalette::capGoldLight, ZQKPalette::capGoldDark},
        {1, ZQKPalette::capPinkLight, ZQKPalette::capPinkDark},
        {2, ZQKPalette::capTealLight, ZQKPalette::capTealDark},
        {-1, ZQKPalette::capTealLight, ZQKPalette::capTealDark},
        {17, ZQKPalette::capTealLight, ZQKPalette::capTealDark},
    };

    for (const auto& c : cases)
    {
        juce::Slider slider (juce::Slider::RotaryVerticalDrag, juce::Slider::NoTextBox);
        slider.setLookAndFeel (&lf);
        slider.setRange (0.0, 1.0);
        slider.setValue (0.5, juce::dontSendNotification);
        slider.setBounds (0, 0, 100, 100);

        // A void case leaves the property unset, which must look the same as cap 0.
        if (!c.cap.isVoid())
            slider.getProperties().set ("zqkCap", c.cap);

        // Below the centre, between the pointer's root and the dashed ring: the
        // cap gradient runs from (50, 36.32) to radius 51.68.
        const auto image = render (slider);
        // The probe at y 65 lies 28.68 px below the gradient start at 36.32, so t = 28.68 / 51.68,
        // about 0.555.
        const auto t = (float)((65.0 - 36.32) / 51.68);
        EXPECT_TRUE (colourNear (image, 50, 65, c.upper.interpolatedWith (c.lower, t), 8)) << c.cap.toString();

        slider.setLookAndFeel (nullptr);
    }
}

TEST (OVButtonLookAndFeel, FaceColourPerState)
{
    OVButtonLookAndFeel lf;
    // faceOff is the unlit face; hovered is faceOff brightened by 0.06.
    const juce::Colour faceOff (OVButtonLookAndFeel::faceOff);
    const juce::Colour hovered = faceOff.brighter (0.06f);
    const juce::Colour green (0xff40c040);

    // The accent is read alike from an int, an int64 or a string of the int64 value. An unlit
    // toggle shows faceOff or its hovered shade, and a lit toggle shows the accent, or a fixed
    // default when none is set. A momentary button shows the accent only while down.
    const struct
    {
        bool toggles, toggleState, highlighted, down;
        juce::var accent;
        juce::Colour expected;
    } cases[] = {
        {true, true, false, false, {}, juce::Colour (0xffe85f93)},
        {true, true, true, false, (int)green.getARGB(), green},
        {true, true, false, false, (juce::int64)green.getARGB(), green},
        {true, true, false, false, juce::String ((juce::int64)green.getARGB()), green},
        {true, false, false, false, (int)green.getARGB(), faceOff},
        {true, false, true, false, (int)green.getARGB(), hovered},
        {true, false, true, true, (int)green.getARGB(), hovered}, // a toggle ignores the press
        {false, false, false, true, (int)green.getARGB(), green}, // momentary: accent while pressed
        {false, true, false, false, (int)green.getARGB(), faceOff},
    };

    for (const auto& c : cases)
    {
        juce::TextButton button;
        button.setBounds (0, 0, 120, 40);
        button.setClickingTogglesState (c.toggles);
        button.setToggleState (c.toggleState, juce::dontSendNotification);

        // A void accent leaves the property unset, which gives the default colour.
        if (!c.accent.isVoid())
            button.getProperties().set (ovAccentColour, c.accent);

        const auto image = drawButtonBody (lf, button, c.highlighted, c.down);
        EXPECT_TRUE (colourNear (image, 60, 20, c.expected, 2))
            << "toggles " << c.toggles << " on " << c.toggleState << " hover " << c.highlighted << " down " << c.down;
    }
}

TEST (OVButtonLookAndFeel, CaptionHeightsAndCaptionColour)
{
    OVButtonLookAndFeel lf;
    juce::TextButton button ("BYPASS");

    const struct
    {
        int height;
        float font;
    } fonts[] = {{20, 9.0f}, {40, 13.6f}, {60, 16.0f}};

    for (const auto& f : fonts)
        EXPECT_NEAR (lf.getTextButtonFont (button, f.height).getHeight(), f.font, 1.0e-4f) << f.height;

    // The caption stays dark even on an accent face.
    button.setLookAndFeel (&lf);
    button.setClickingTogglesState (true);
    button.setToggleState (true, juce::dontSendNotification);
    button.setBounds (0, 0, 160, 60);
    const auto image = render (button);
    // More than 40 pixels near the ink colour in the middle of the lit face show that the caption
    // is drawn dark on the accent.
    EXPECT_GT (countNear (image, {20, 15, 120, 30}, juce::Colour (OVButtonLookAndFeel::inkColour), 30), 40);
    button.setLookAndFeel (nullptr);
}

TEST (OVKnobLookAndFeel, ValueArcPerPolarityAndPosition)
{
    OVKnobLookAndFeel lf;
    const juce::Colour accent (0xff30a0ff);

    // s = 100: track thickness 7.5, arc radius 45.25.
    const struct
    {
        // A unipolar arc fills from the start of the sweep to the value, so at 0.5 the probe at
        // -100 is lit and the one at 40 is not. A bipolar arc fills from the top toward the value,
        // so 0.5 lights neither side of the top, and 0.25 lights -40 but not -100 or 40.
        bool bipolar;
        double position;
        float probeDegrees;
        bool accentExpected;
    } cases[] = {
        {false, 0.0, -140.0f, false}, {false, 0.5, -100.0f, true},  {false, 0.5, 40.0f, false},
        {false, 1.0, 140.0f, true},   {true, 0.5, -10.0f, false},   {true, 0.5, 10.0f, false},
        {true, 0.25, -40.0f, true},   {true, 0.25, -100.0f, false}, {true, 0.25, 40.0f, false},
        {true, 0.75, 40.0f, true},    {true, 0.75, -40.0f, false},  {true, 0.75, 100.0f, false},
    };

    // setupKnob's sweep runs from -150 to 150 degrees, so position p points at -150 + 300 p: 0.25
    // gives -75 and 0.75 gives 75.
    for (const auto& c : cases)
    {
        juce::Slider slider;
        setupKnob (slider);
        slider.setLookAndFeel (&lf);
        slider.setRange (0.0, 1.0);
        slider.setValue (c.position, juce::dontSendNotification);
        slider.setBounds (0, 0, 100, 100);
        slider.getProperties().set (ovAccentColour, (int)accent.getARGB());
        slider.getProperties().set (ovBipolar, c.bipolar);

        const auto image = render (slider);
        const auto p = onCircle ({50.0f, 50.0f}, 45.25f, c.probeDegrees);
        EXPECT_EQ ((bool)colourNear (image, p.x, p.y, accent, 10), c.accentExpected)
            << "bipolar " << c.bipolar << " position " << c.position << " probe " << c.probeDegrees;

        slider.setLookAndFeel (nullptr);
    }
}

TEST (OVKnobLookAndFeel, DotUsesAccentOrDefault)
{
    OVKnobLookAndFeel lf;

    const struct
    {
        juce::var accent;
        juce::Colour expected;
    } cases[] = {{{}, juce::Colour (0xffe8b54a)}, {(int)0xff30a0ff, juce::Colour (0xff30a0ff)}};

    for (const auto& c : cases)
    {
        juce::Slider slider;
        setupKnob (slider);
        slider.setLookAndFeel (&lf);
        slider.setRange (0.0, 1.0);
        slider.setValue (0.5, juce::dontSendNotification);
        slider.setBounds (0, 0, 100, 100);

        if (!c.accent.isVoid())
            slider.getProperties().set (ovAccentColour, c.accent);

        // Cap radius 38.5: the dot sits 27.72 above the centre when pointing up.
        const auto image = render (slider);
        // 27.72 is 0.72 of the 38.5 cap radius, measured up from the centre at value 0.5.
        EXPECT_TRUE (colourNear (image, 50, 50 - 27.72f, c.expected, 4));
        slider.setLookAndFeel (nullptr);
    }
}

TEST (OVKnobLookAndFeel, KnobSetupAndGrain)
{
    juce::Slider slider;
    // These angles are replaced: setupKnob sets a sweep of ±2.6179938 rad, which is ±150 degrees,
    // and makes it stop at the ends.
    slider.setRotaryParameters (1.0f, 2.0f, false);
    setupKnob (slider);

    EXPECT_EQ (slider.getSliderStyle(), juce::Slider::RotaryVerticalDrag);
    EXPECT_FLOAT_EQ (slider.getRotaryParameters().startAngleRadians, -2.6179938f);
    EXPECT_FLOAT_EQ (slider.getRotaryParameters().endAngleRadians, 2.6179938f);
    EXPECT_TRUE (slider.getRotaryParameters().stopAtEnd);
    EXPECT_EQ (slider.getTextBoxPosition(), juce::Slider::NoTextBox);
    EXPECT_FALSE (slider.getVelocityBasedMode());
    // A drag of 180 px covers the full range.
    EXPECT_EQ (slider.getMouseDragSensitivity(), 180);
    EXPECT_TRUE (slider.isScrollWheelEnabled());

    // Two calls give the same texture pixel for pixel, so it comes from a fixed sequence rather
    // than fresh randomness.
    const auto first = makeGrainTexture();
    const auto second = makeGrainTexture();
    ASSERT_EQ (first.getWidth(), 96);
    ASSERT_EQ (first.getHeight(), 96);

    // The first pixel's alpha is the first float of a juce::Random seeded with 6958359, squared
    // and scaled by 70.
    juce::Random sequence (6958359);
    const auto f = sequence.nextFloat();
    EXPECT_EQ (first.getPixelAt (0, 0).getAlpha(), (juce::uint8) (int)(f * f * 70.0f));

    int maxAlpha = 0;

    for (int y = 0; y < 96; ++y)
    {
        for (int x = 0; x < 96; ++x)
        {
            ASSERT_EQ (first.getPixelAt (x, y), second.getPixelAt (x, y));
            maxAlpha = juce::jmax (maxAlpha, (int)first.getPixelAt (x, y).getAlpha());
        }
    }

    // Squaring and scaling keep every alpha below 70, and among 9216 pixels at least one is
    // expected above 60.
    EXPECT_LT (maxAlpha, 70);
    EXPECT_GT (maxAlpha, 60);
}

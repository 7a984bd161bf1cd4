/*
 * Drives ZQKBusChip, a 16-bus selector bound to an integer parameter, through ChipRig: a chip
 * wired to a parameter from 0 to 15 in a ParameterHost, with a counter on onChange. The tests
 * check the hit areas of a 200 x 78 chip, then how a click on each area steps or cycles the bus
 * among the buses that the optional getActiveMask marks live, each acting click making one gesture
 * and one change. They then render the chip to check its body colour, the dimming of step areas
 * that have nowhere to go, the arrows' direction and the ink of the number.
 */
#include "KitTestSupport.h"

#include "ui/kit/ZQKBusChip.h"
#include "ui/kit/ZQKPalette.h"

using namespace zqk::test;

namespace
{
// Each case builds its own rig, so gesture and change counts start at zero.
struct ChipRig
{
    ChipRig()
    {
        busParameter = new juce::AudioParameterInt ("bus", "Bus", 0, 15, 0);
        host.addParameter (busParameter);
        // host is declared before chip, so chip is destroyed first and the parameter it points to
        // outlives it.
        chip.busParameter = busParameter;
        chip.onChange = [this] { ++changes; };
        chip.setBounds (0, 0, 200, 78);
    }

    // Sets the starting bus directly on the parameter, not through a click.
    void setBus (int bus) { *busParameter = bus; }

    ParameterHost host;
    juce::AudioParameterInt* busParameter = nullptr;
    ZQKBusChip chip;
    int changes = 0;
};

// Geometry of a 200 x 78 chip: step areas 26.52 square at x 29.02 and 144.46,
// y 25.74; number box 78 square at x 61.
enum class Where
{
    leftStep,
    rightStep,
    number,
    gap,
    outside
};

juce::Point<float> pointFor (Where where)
{
    switch (where)
    {
    case Where::leftStep:
        return {40.0f, 39.0f};
    case Where::rightStep:
        return {155.0f, 39.0f};
    case Where::number:
        return {100.0f, 70.0f};
    case Where::gap:
        return {57.0f, 39.0f};
    case Where::outside:
        return {10.0f, 39.0f};
    }

    // Reached only for a value outside the enum.
    return {};
}
} // namespace

TEST (BusChip, GeometryOfTheRow)
{
    ChipRig rig;
    const auto g = rig.chip.getGeometry();
    EXPECT_NEAR (g.leftStep.getX(), 29.02f, 1.0e-3f);
    EXPECT_NEAR (g.leftStep.getY(), 25.74f, 1.0e-3f);
    EXPECT_NEAR (g.leftStep.getWidth(), 26.52f, 1.0e-3f);
    EXPECT_NEAR (g.numberBox.getX(), 61.0f, 1.0e-3f);
    EXPECT_FLOAT_EQ (g.numberBox.getY(), 0.0f);
    EXPECT_FLOAT_EQ (g.numberBox.getWidth(), 78.0f);
    EXPECT_NEAR (g.rightStep.getX(), 144.46f, 1.0e-3f);
    EXPECT_NEAR (g.rightStep.getY(), 25.74f, 1.0e-3f);
}

TEST (BusChip, ClicksStepAndCycleOverLiveBuses)
{
    // Any mask with bits 0 to 15 set would mean all buses, so this value serves only to leave
    // getActiveMask unset.
    constexpr juce::uint32 noMask = 0xffffffffu; // marker: no mask function at all

    const struct
    {
        int bus;
        juce::uint32 mask;
        Where where;
        int expectedBus;
        bool acts;
    } cases[] = {
        {15, noMask, Where::rightStep, 0, true},
        {0, noMask, Where::leftStep, 15, true},
        {7, noMask, Where::number, 8, true},
        {7, noMask, Where::gap, 7, false},
        {7, noMask, Where::outside, 7, false},
        {5, (1u << 2) | (1u << 9), Where::rightStep, 9, true},
        {5, (1u << 2) | (1u << 9), Where::leftStep, 2, true},
        {9, (1u << 2) | (1u << 9), Where::rightStep, 2, true},
        {9, (1u << 2) | (1u << 9), Where::number, 2, true},
        {2, (1u << 2) | (1u << 9), Where::leftStep, 9, true},
        {4, 1u << 4, Where::rightStep, 4, false}, // only its own bus is live
        {4, 1u << 4, Where::leftStep, 4, false},
        {3, 1u << 11, Where::leftStep, 11, true}, // two entries: both ways reach the other
        {15, 0u, Where::rightStep, 0, true},      // a zero mask means all 16 buses
        {0, 0u, Where::leftStep, 15, true},
        {6, (1u << 6) | (1u << 20), Where::rightStep, 6, false}, // bits above 15 are ignored
    };

    // Worked cases: with buses 2 and 9 live, a right click from 5 reaches 9 and a left click
    // reaches 2. From 9, both the right step and the number wrap to 2. From 3, when 11 is the only
    // live bus, either direction lands on 11.
    for (const auto& c : cases)
    {
        ChipRig rig;
        rig.setBus (c.bus);

        if (c.mask != noMask)
            rig.chip.getActiveMask = [mask = c.mask] { return mask; };

        // The recorder attaches after setBus, so only the click's gesture is counted.
        GestureRecorder recorder (*rig.busParameter);
        rig.chip.mouseDown (mouseDownAt (rig.chip, pointFor (c.where)));

        const auto label = juce::String ("bus ") + juce::String (c.bus) + " mask " +
                           juce::String::toHexString ((int)c.mask) + " where " + juce::String ((int)c.where);
        EXPECT_EQ (rig.chip.getBus(), c.expectedBus) << label;
        EXPECT_EQ (rig.busParameter->get(), c.expectedBus) << label;
        // An acting click wraps its change in one begin and end pair, and a click that does
        // nothing makes none.
        EXPECT_EQ (recorder.gestureStarts, c.acts ? 1 : 0) << label;
        EXPECT_EQ (recorder.gestureEnds, c.acts ? 1 : 0) << label;
        EXPECT_EQ (rig.changes, c.acts ? 1 : 0) << label;
    }
}

TEST (BusChip, BodyTakesTheBusColour)
{
    ChipRig rig;

    for (int bus = 0; bus < 16; ++bus)
    {
        rig.setBus (bus);
        // The same rig is rendered once per bus, so the colour follows each setBus.
        const auto image = render (rig.chip);
        // Above the number, inside the rounded box.
        EXPECT_TRUE (colourNear (image, 100.0f, 12.0f, busColours[(size_t)bus], 2)) << bus;
    }
}

TEST (BusChip, StepAreasAndArrowsDimWhenNothingToStepTo)
{
    const struct
    {
        juce::uint32 mask;
        float alpha;
    } cases[] = {{0u, 1.0f}, {(1u << 3) | (1u << 4), 1.0f}, {1u << 3, 0.35f}};

    for (const auto& c : cases)
    {
        ChipRig rig;
        rig.setBus (3);
        rig.chip.getActiveMask = [mask = c.mask] { return mask; };
        const auto image = render (rig.chip);
        // Expected colours are the palette colours blended with black at alpha: full when there is
        // another live bus or the mask is 0, and 0.35 when bus 3 is the only live one.
        const auto fill = blend (juce::Colours::black, ZQKPalette::surface, c.alpha);
        const auto arrow = blend (juce::Colours::black, ZQKPalette::text, c.alpha);

        // Corner region of each step area: plain fill. Middle: the arrow glyph.
        EXPECT_TRUE (colourNear (image, 32.5f, 29.5f, fill, 3)) << c.mask;
        // This point sits near the lower right corner of the right step, which ends at x 170.98
        // and y 52.26.
        EXPECT_TRUE (colourNear (image, 167.5f, 48.5f, fill, 3)) << c.mask;
        // More than six pixels close to the arrow colour inside each step area show that a glyph
        // is drawn at that alpha.
        EXPECT_GT (countNear (image, {35, 30, 15, 18}, arrow, 12), 6) << c.mask;
        EXPECT_GT (countNear (image, {150, 30, 15, 18}, arrow, 12), 6) << c.mask;
    }

    // The arrows point outwards: the tip of the left one (its middle rows) lies
    // left of its ends (top rows), the right one's the other way round.
    // At the Duva editor's full size (400 x 140) the step areas are 47.6 square,
    // at x 72.6 and 279.8, y 46.2.
    ChipRig rig;
    // At 400 x 140 the glyphs are big enough to tell tip rows from end rows, and the 36-pixel
    // boxes lie inside steps 47.6 square.
    rig.chip.setBounds (0, 0, 400, 140);
    const auto image = render (rig.chip);
    // Mean x of the glyph's ink in its top rows and in its middle rows.
    const auto inkTopAndMiddle = [&image] (juce::Rectangle<int> area)
    {
        const auto isInk = [&image] (int x, int y)
        { return channelDistance (image.getPixelAt (x, y), ZQKPalette::text) < 80; };
        const auto meanX = [&] (int fromRow, int toRow)
        {
            double sum = 0.0;
            int count = 0;

            for (int y = fromRow; y <= toRow; ++y)
                for (int x = area.getX(); x < area.getRight(); ++x)
                    if (isInk (x, y))
                    {
                        sum += x;
                        ++count;
                    }

            // A box with no ink gives -1, which the ASSERT_GT checks on the top means then catch.
            return count > 0 ? sum / count : -1.0;
        };

        int top = -1, bottom = -1;

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (isInk (x, y))
                {
                    top = top < 0 ? y : top;
                    bottom = y;
                }

        // The middle row lies halfway between the first and last inked rows, and its mean x covers
        // three rows to smooth out antialiasing.
        const auto middle = (top + bottom) / 2;
        return std::make_pair (meanX (top, top + 1), meanX (middle - 1, middle + 1));
    };

    const auto [leftTop, leftMiddle] = inkTopAndMiddle ({78, 52, 36, 36});
    const auto [rightTop, rightMiddle] = inkTopAndMiddle ({285, 52, 36, 36});
    ASSERT_GT (leftTop, 0.0);
    ASSERT_GT (rightTop, 0.0);
    // Pointing outwards, the left tip's mean x lies more than a pixel left of its top ends, and
    // the right tip's more than a pixel to the right.
    EXPECT_LT (leftMiddle, leftTop - 1.0);
    EXPECT_GT (rightMiddle, rightTop + 1.0);
}

TEST (BusChip, NumberIsDrawnInInk)
{
    ChipRig rig;
    rig.setBus (12);
    const auto image = render (rig.chip);
    // The box covers the number's area inside the 78-wide number box, so more than 100 pixels near
    // ink show the digits are drawn in that colour.
    EXPECT_GT (countNear (image, {70, 20, 57, 38}, ZQKPalette::ink, 10), 100);
}

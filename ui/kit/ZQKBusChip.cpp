/*
 * Implements the bus chip: stepping rules over a 16-bit mask of active buses, reading and writing
 * the bus through the bound parameter, hit-testing and painting. A step writes the parameter as
 * one host gesture, then repaints (through refresh once the owner has refreshed) and calls
 * onChange.
 */
#include "ui/kit/ZQKBusChip.h"

#include "ui/kit/ZQKPalette.h"

namespace
{
int countBuses (juce::uint32 mask)
{
    // One bit per bus; bits above the sixteenth are ignored.
    return juce::countNumberOfBits (mask & 0xffffu);
}
} // namespace

int nextBusInCycle (int bus, int delta, juce::uint32 mask)
{
    // Example: bus 15 with delta +1 gives (15 + 1 + 16) % 16 = 0, and bus 0 with delta -1 gives
    // 15.
    if (mask == 0)
        return (bus + delta + 16) % 16;

    // For a bus in 0..15 the current bus always joins the cycle, so indexOf finds it even when the
    // mask leaves it out. Example: mask buses {2, 9} at bus 5 give the cycle 2, 5, 9; delta +1
    // lands on 9 and delta -1 on 2.
    const auto cycle = mask | (1u << (juce::uint32)bus);
    juce::Array<int> buses;

    for (int b = 0; b < 16; ++b)
        if ((cycle & (1u << (juce::uint32)b)) != 0)
            buses.add (b);

    const auto count = buses.size();

    if (count <= 1)
        return -1;

    const auto i = buses.indexOf (bus);
    // Adding count keeps the index non-negative when delta is -1.
    return buses[(i + delta + count) % count];
}

bool busStepsAvailable (int bus, juce::uint32 mask)
{
    // False in exactly the case where nextBusInCycle returns -1: a non-zero mask whose buses, with
    // the current one, number fewer than two.
    return mask == 0 || countBuses (mask | (1u << (juce::uint32)bus)) >= 2;
}

int ZQKBusChip::getBus() const
{
    if (busParameter == nullptr)
        return 0;

    // The normalised value is mapped back to the parameter's range, rounded and clamped, so any
    // range still yields a bus in 0..15.
    return juce::jlimit (0, 15, juce::roundToInt (busParameter->convertFrom0to1 (busParameter->getValue())));
}

void ZQKBusChip::stepBus (int delta)
{
    // Without a mask provider, stepping is unrestricted.
    const auto mask = getActiveMask ? getActiveMask() : 0u;
    const auto newBus = nextBusInCycle (getBus(), delta, mask);

    if (newBus < 0)
        return;

    // Without a parameter the step still repaints and calls onChange, but getBus stays 0.
    if (busParameter != nullptr)
    {
        busParameter->beginChangeGesture();
        busParameter->setValueNotifyingHost (busParameter->convertTo0to1 ((float)newBus));
        busParameter->endChangeGesture();
    }

    // Once refreshed, paints draw the stored values, so refresh must store the new bus or the old
    // one stays shown.
    if (refreshed)
        refresh();
    else
        repaint();

    if (onChange)
        onChange();
}

ZQKBusChip::Shown ZQKBusChip::read() const
{
    const auto bus = getBus();
    return {bus, busStepsAvailable (bus, getActiveMask ? getActiveMask() : 0u)};
}

void ZQKBusChip::refresh()
{
    const auto now = read();

    // Before the first refresh the stored values are only defaults, so the chip always repaints.
    if (!refreshed || !(now == shown))
        repaint();

    refreshed = true;
    shown = now;
}

ZQKBusChip::Geometry ZQKBusChip::getGeometry() const
{
    const auto bounds = getLocalBounds().toFloat();
    const auto h = bounds.getHeight();
    // Step squares are 0.34h, centred vertically; gaps are 0.07h and the number box is h square,
    // with the whole row centred across. Example: h = 50 gives steps of 17, gaps of 3.5 and a row
    // 91 wide.
    const auto a = 0.34f * h;
    const auto gap = 0.07f * h;
    const auto total = 2.0f * a + 2.0f * gap + h;
    const auto left0 = bounds.getX() + bounds.getWidth() / 2.0f - total / 2.0f;
    const auto stepY = bounds.getY() + h / 2.0f - a / 2.0f;

    return {{left0, stepY, a, a}, {left0 + a + gap, bounds.getY(), h, h}, {left0 + a + gap + h + gap, stepY, a, a}};
}

void ZQKBusChip::mouseDown (const juce::MouseEvent& event)
{
    const auto geometry = getGeometry();
    const auto p = event.position;

    // The number box steps forward as the right step does; a click outside all three areas does
    // nothing.
    if (geometry.leftStep.contains (p))
        stepBus (-1);
    else if (geometry.rightStep.contains (p))
        stepBus (+1);
    else if (geometry.numberBox.contains (p))
        stepBus (+1);
}

void ZQKBusChip::paint (juce::Graphics& g)
{
    // An opaque chip must cover its whole area, so the parent's paint beneath it comes first.
    if (isOpaque())
        backdrop.paint (*this, g);

    // 1. Number box: shadow, body in the bus colour, outline, number.
    const auto [bus, available] = refreshed ? shown : read();
    const auto geometry = getGeometry();
    const auto h = (float)getHeight();
    const auto corner = (tightCorners ? 0.16f : 0.18f) * h;
    const auto& box = geometry.numberBox;

    g.setColour (ZQKPalette::ink.withAlpha (0.5f));
    g.fillRoundedRectangle (box.translated (0.03f * h, 0.03f * h), corner);

    g.setColour (busColour (bus));
    g.fillRoundedRectangle (box, corner);

    g.setColour (ZQKPalette::ink);
    // The outline stays at least 2 pixels wide on small chips.
    g.drawRoundedRectangle (box, corner, juce::jmax (0.025f * h, 2.0f));
    g.setFont (juce::Font (0.5f * h, juce::Font::bold));
    g.drawText (juce::String (bus), box, juce::Justification::centred, false);

    // 2. Step areas, dimmed when the mask leaves nowhere to step to.
    const auto alpha = available ? 1.0f : 0.35f;

    const auto paintStep = [&] (juce::Rectangle<float> area, juce::juce_wchar arrow)
    {
        const auto r = 0.22f * area.getWidth();
        g.setColour (ZQKPalette::surface.withAlpha (alpha));
        g.fillRoundedRectangle (area, r);
        g.setColour (ZQKPalette::ink.withAlpha (alpha));
        g.drawRoundedRectangle (area, r, 2.0f);
        g.setColour (ZQKPalette::text.withAlpha (alpha));
        g.setFont (juce::Font (0.66f * area.getWidth(), juce::Font::bold));
        g.drawText (juce::String::charToString (arrow), area, juce::Justification::centred, false);
    };

    // U+2039 and U+203A, the single angle quotation marks, serve as the arrows.
    paintStep (geometry.leftStep, (juce::juce_wchar)0x2039);
    paintStep (geometry.rightStep, (juce::juce_wchar)0x203a);
}

/*
 * Draws a row of equal segments for a choice parameter and turns a click into a normalised value
 * written to it. The free functions hold the geometry and the index/value mapping, and paint and
 * mouseDown both call them so clicks and drawing agree. The `refreshed`/`shownIndex` pair decides
 * what a paint shows: before the first refresh it reads the parameter live, and after it the index
 * the last refresh or click stored.
 */
#include "ui/kit/ZQKSegmented.h"

#include "ui/kit/ZQKFonts.h"
#include "ui/kit/ZQKPalette.h"

namespace
{
// Corner radius, caption height as a fraction of the control's height, and outline stroke width.
struct SegmentStyle
{
    float corner, fontFactor, outline;
};

SegmentStyle styleFor (bool prominent)
{
    return prominent ? SegmentStyle{12.0f, 0.4f, 3.0f} : SegmentStyle{10.0f, 0.36f, 2.5f};
}
} // namespace

// Truncation, then clamping: at width 300 with 3 options, x = 250 gives 2, x = 300 gives 3 clamped
// to 2, x = -150 gives -1 clamped to 0. A zero width or no options gives 0.
int segmentIndexAt (float x, int width, int numOptions)
{
    const auto count = juce::jmax (numOptions, 1);
    const auto segmentWidth = (float)width / (float)count;
    const auto index = segmentWidth > 0.0f ? (int)(x / segmentWidth) : 0;
    return juce::jlimit (0, count - 1, index);
}

// Rounds to the nearest step: with 3 options (last = 2), 0.5 gives 1, 0.74 gives roundToInt (1.48)
// = 1, and 0.76 gives 2.
int segmentIndexForValue (float normalisedValue, int numOptions)
{
    const auto last = juce::jmax (numOptions, 1) - 1;
    return juce::jlimit (0, last, juce::roundToInt ((float)last * normalisedValue));
}

// Inverse of segmentIndexForValue: with 3 options, index 1 gives 0.5; a single option, or none,
// always writes 0.
float segmentValueForIndex (int index, int numOptions)
{
    const auto count = juce::jmax (numOptions, 1);
    return count < 2 ? 0.0f : (float)index / (float)(count - 1);
}

// The margin is 16 % of the segment but at least 10: width 300 with 3 options leaves 100 - 16 =
// 84, width 60 leaves 20 - 10 = 10; never below 1.
float segmentTextRoom (float width, int numOptions)
{
    const auto segmentWidth = width / (float)juce::jmax (numOptions, 1);
    return juce::jmax (segmentWidth - juce::jmax (0.16f * segmentWidth, 10.0f), 1.0f);
}

// Shrinks the base height in proportion: prominent at height 50 gives base 20, and a widest
// caption of 168 against a room of 84 gives 20 * 84 / 168 = 10, floored at 8.
float fittedSegmentFontHeight (const juce::StringArray& options, float width, float height, bool prominent)
{
    const auto baseHeight = juce::jmax (styleFor (prominent).fontFactor * height, 10.0f);
    const juce::Font font (baseHeight, juce::Font::bold);

    auto widest = 1.0f;

    for (const auto& option : options)
        widest = juce::jmax (widest, laidOutWidth (font, option.toUpperCase()));

    const auto available = segmentTextRoom (width, options.size());

    return widest > available ? juce::jmax (baseHeight * available / widest, 8.0f) : baseHeight;
}

int ZQKSegmented::getSelectedIndex() const
{
    return segmentIndexForValue (choiceParameter != nullptr ? choiceParameter->getValue() : 0.0f, options.size());
}

// The first call always repaints, so a control painted before it was refreshed catches up with the
// stored index.
void ZQKSegmented::refresh()
{
    const auto now = getSelectedIndex();

    if (!refreshed || now != shownIndex)
        repaint();

    refreshed = true;
    shownIndex = now;
}

void ZQKSegmented::mouseDown (const juce::MouseEvent& event)
{
    const auto index = segmentIndexAt (event.position.x, getWidth(), options.size());

    // Written even when the segment was already selected: every click is a gesture.
    if (choiceParameter != nullptr)
    {
        choiceParameter->beginChangeGesture();
        choiceParameter->setValueNotifyingHost (segmentValueForIndex (index, options.size()));
        choiceParameter->endChangeGesture();
    }

    // A refreshed control paints from shownIndex, so refresh reads back the value just written. An
    // unrefreshed one paints from the parameter and only needs a repaint.
    if (refreshed)
        refresh();
    else
        repaint();

    if (onChange)
        onChange (options[index]);
}

void ZQKSegmented::paint (juce::Graphics& g)
{
    const auto style = styleFor (prominent);
    const auto bounds = getLocalBounds().toFloat();
    const auto count = juce::jmax (options.size(), 1);
    // Index stays within count, but options[i] may still be out of range when options is empty.
    const auto selected = refreshed ? shownIndex : getSelectedIndex();

    // 1. Clip to the rounded outer shape so the end segments take its corners.
    const juce::Rectangle<float> outer (bounds.getX() + 1.0f, bounds.getY() + 1.0f,
                                        juce::jmax (bounds.getWidth() - 2.0f, 0.0f),
                                        juce::jmax (bounds.getHeight() - 2.0f, 0.0f));
    {
        juce::Graphics::ScopedSaveState state (g);
        juce::Path shape;
        shape.addRoundedRectangle (outer, style.corner);
        g.reduceClipRegion (shape);

        // 2. Segments: fill, divider, caption.
        const juce::Font font (fittedSegmentFontHeight (options, bounds.getWidth(), bounds.getHeight(), prominent),
                               juce::Font::bold);
        const auto room = segmentTextRoom (bounds.getWidth(), options.size());
        const auto segmentWidth = bounds.getWidth() / (float)count;

        for (int i = 0; i < count; ++i)
        {
            const juce::Rectangle<float> segment (bounds.getX() + (float)i * segmentWidth, bounds.getY(), segmentWidth,
                                                  bounds.getHeight());

            // The selected segment takes selectedColour with ink text, the others surface with dim
            // text.
            g.setColour (i == selected ? selectedColour : ZQKPalette::surface);
            g.fillRect (segment);

            // Dividers sit on each segment's right edge, so the last one is skipped: the outline
            // covers it.
            if (i < count - 1)
            {
                g.setColour (ZQKPalette::ink);
                g.drawLine (segment.getRight(), segment.getY(), segment.getRight(), segment.getBottom(),
                            0.8f * style.outline);
            }

            // Below the smallest height a label may still be wider than its room.
            const auto label = options[i].toUpperCase();
            g.setColour (i == selected ? ZQKPalette::ink : ZQKPalette::textDim);
            g.setFont (fittedToWidth (font, label, room));
            g.drawText (label, segment, juce::Justification::centred, false);
        }
    }

    // 3. Outline over everything.
    g.setColour (ZQKPalette::ink);
    // The outline is stroked outside the clip scope so it lies over the segment fills and their
    // corners. The 1-pixel inset of `outer` keeps part of the stroke inside the bounds.
    g.drawRoundedRectangle (outer, style.corner, style.outline);
}

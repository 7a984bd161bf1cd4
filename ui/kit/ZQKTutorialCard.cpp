/*
 * Draws the first-run "Quick Start" card: a dimmed backdrop, a centred card with a title, a
 * divider and one wrapped block per entry in steps, and two buttons along its bottom. The
 * constructor picks a Style for the deliverable and copies its full-size values into the public
 * size fields, which the owner may rescale. resized places cardBounds and the buttons from those
 * fields and the style's fractions, and paint draws from cardBounds, so a resize must follow any
 * change to the sizes. Either button reports through onDismiss, with true only for "Don't Show
 * Again".
 */
#include "ui/kit/ZQKTutorialCard.h"

#include "ui/kit/ZQKFonts.h"
#include "ui/kit/ZQKPalette.h"

ZQKTutorialCard::Style ZQKTutorialCard::Style::forDeliverable (Deliverable deliverable)
{
    // Any deliverable other than duva gets the second set, a wider and shorter card.
    if (deliverable == Deliverable::duva)
        return {500,    1180,   28.0f,  21.0f,  230.0f, 8,     0.048f, 0.035f, 0.05f,
                0.033f, 0.016f, 0.007f, 0.033f, 0.006f, 20.0f, 12.0f,  0.052f, 0.052f};

    return {860,    640,    34.0f,  25.0f,   128.0f,  4,     0.118f, 0.082f, 0.05f,
            0.025f, 0.011f, 0.016f, 0.0225f, 0.0038f, 24.0f, 20.0f,  0.03f,  0.0475f};
}

// buildDeliverable is duva only when the build defines ZQK_KIT_DUVA.
ZQKTutorialCard::ZQKTutorialCard() : ZQKTutorialCard (buildDeliverable) {}

ZQKTutorialCard::ZQKTutorialCard (Deliverable deliverable) : style (Style::forDeliverable (deliverable))
{
    // Only these fields follow the owner's scale; every fraction in style stays fixed.
    cardWidth = style.cardWidth;
    cardHeight = style.cardHeight;
    titleFontHeight = style.titleFontHeight;
    bodyFontHeight = style.bodyFontHeight;
    stepBlockHeight = style.stepBlockHeight;
    stepMaxLines = style.stepMaxLines;

    for (auto* button : {&gotItButton, &dontShowAgainButton})
    {
        addAndMakeVisible (*button);
        button->setColour (juce::TextButton::buttonColourId, juce::Colour (0xffe6e0d0));
        button->setColour (juce::TextButton::textColourOffId, ZQKPalette::ink);
    }

    // Set after the loop, which gives both buttons the neutral colour first.
    gotItButton.setColour (juce::TextButton::buttonColourId, ZQKPalette::accentCyan);

    gotItButton.onClick = [this]
    {
        // With no handler set, a click does nothing.
        if (onDismiss)
            onDismiss (false);
    };

    dontShowAgainButton.onClick = [this]
    {
        if (onDismiss)
            onDismiss (true);
    };
}

// The constructor leaves steps empty, so the owner must assign it.
juce::StringArray ZQKTutorialCard::defaultSteps()
{
    return {"1.  Insert ZQK Duva on every source track that should participate. One Duva instance per track.",
            "2.  Insert one ZQK Sum alone on a blank, isolated track. It intentionally produces no audio of its own. "
            "Never route audio into it like a normal bus insert.",
            "3.  Set every participating Duva and its Sum to the same Bus number, then shape compression from the "
            "Sum."};
}

void ZQKTutorialCard::resized()
{
    const auto cw = cardWidth;
    const auto ch = cardHeight;
    // Integer halves: a 640-wide card in a 1001-wide component starts at x 180.
    const auto cardX = getWidth() / 2 - cw / 2;
    const auto cardY = getHeight() / 2 - ch / 2;
    cardBounds = juce::Rectangle<int> (cardX, cardY, cw, ch).toFloat();

    // The row is measured up from the card's bottom: for sum, 0.118 × 640 = 75.52, so it starts 76
    // px up and is 52 px tall.
    const auto rowTop = cardY + ch - juce::roundToInt (style.buttonRowDistance * (float)ch);
    const auto rowHeight = juce::jmax (juce::roundToInt (style.buttonHeight * (float)ch), 0);
    const auto margin = juce::roundToInt (style.buttonSideMargin * (float)cw);
    const auto gap = juce::roundToInt (style.buttonGap * (float)cw);
    const auto rowX = cardX + margin;
    const auto rowWidth = juce::jmax (cw - 2 * margin, 0);

    // The second button takes the rest, so both widths and the gap add up to the row: with a row
    // of 775 and a gap of 20, the widths are 377 and 378.
    const auto firstWidth = juce::jmin ((rowWidth - gap) / 2, rowWidth);
    const auto usedGap = juce::jmin (gap, rowWidth - firstWidth);

    gotItButton.setBounds (rowX, rowTop, firstWidth, rowHeight);
    dontShowAgainButton.setBounds (rowX + firstWidth + usedGap, rowTop, rowWidth - firstWidth - usedGap, rowHeight);
}

void ZQKTutorialCard::paint (juce::Graphics& g)
{
    const auto cw = (float)cardWidth;
    const auto ch = (float)cardHeight;
    const auto corner = style.cornerRadius * cw;

    // 1. Backdrop, shadow, card, outline.
    g.fillAll (juce::Colour (0xcc140a18));

    g.setColour (ZQKPalette::ink.withAlpha (0.4f));
    g.fillRoundedRectangle (cardBounds.translated (style.shadowOffsetX * cw, style.shadowOffsetY * ch), corner);

    g.setColour (ZQKPalette::text);
    g.fillRoundedRectangle (cardBounds, corner);

    g.setColour (ZQKPalette::ink);
    // At least 2 px: for sum, 0.0038 × 860 = 3.27.
    g.drawRoundedRectangle (cardBounds, corner, juce::jmax (style.outlineFactor * cw, 2.0f));

    // 2. Title.
    const auto cardX = cardBounds.getX();
    const auto cardY = cardBounds.getY();
    g.setColour (ZQKPalette::capGoldDark);
    g.setFont (makeBoldItalicFont (titleFontHeight));
    g.drawText ("Quick Start",
                juce::Rectangle<float> (cardX, cardY + 0.5f * titleFontHeight, cw,
                                        juce::jmax (titleFontHeight + style.titleExtraHeight, 0.0f)),
                juce::Justification::centred, false);

    // 3. Divider.
    const auto lineY = cardY + 2.0f * titleFontHeight + style.dividerOffset;
    const auto inset = style.dividerInset * cw;
    g.setColour (ZQKPalette::ink.withAlpha (0.25f));
    // The rounded y keeps the 1-px line on whole pixels.
    g.fillRect (juce::Rectangle<float> (cardX + inset, (float)juce::roundToInt (lineY), cw - 2.0f * inset, 1.0f));

    // 4. Steps, one block each, wrapped within the block.
    const auto textInset = style.stepTextInset * cw;
    g.setColour (ZQKPalette::ink);
    g.setFont (juce::Font (bodyFontHeight));
    auto stepY = lineY + bodyFontHeight;

    for (const auto& step : steps)
    {
        // Each step gets a fixed block of stepBlockHeight, and drawFittedText squeezes its text
        // into at most stepMaxLines lines there, so a long step never pushes the next one down.
        g.drawFittedText (step, juce::roundToInt (cardX + textInset), juce::roundToInt (stepY),
                          juce::roundToInt (juce::jmax (cw - 2.0f * textInset, 0.0f)),
                          juce::roundToInt (stepBlockHeight), juce::Justification::topLeft, stepMaxLines);
        stepY += stepBlockHeight;
    }
}

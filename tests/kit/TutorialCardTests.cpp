/*
 * Tests a tutorial card for two deliverables, sum and duva. Layout centres a fixed-size card in
 * whatever bounds it is given, even when that pushes the card to negative coordinates, and places
 * both buttons at fixed offsets inside it. Further tests check the per-deliverable size and font
 * constants, the default step texts, and which regions the paint pass colours. A last test checks
 * that the buttons report dismissal through onDismiss. CardRig attaches a look-and-feel for
 * rendering and detaches it before its members are destroyed.
 */
#include "KitTestSupport.h"

#include "ui/kit/ZQKLookAndFeel.h"
#include "ui/kit/ZQKPalette.h"
#include "ui/kit/ZQKTutorialCard.h"

using namespace zqk::test;

namespace
{
struct CardRig
{
    CardRig (ZQKTutorialCard::Deliverable deliverable, int width, int height) : card (deliverable)
    {
        card.setLookAndFeel (&lookAndFeel);
        card.setBounds (0, 0, width, height);
    }

    // Clears the card's look-and-feel before the members are destroyed.
    ~CardRig() { card.setLookAndFeel (nullptr); }

    ZQKLookAndFeel lookAndFeel;
    ZQKTutorialCard card;
};
} // namespace

TEST (TutorialCard, LayoutAtDesignSizeAndInSmallerParents)
{
    using D = ZQKTutorialCard::Deliverable;

    // The card is centred: (1680 − 860) / 2 = 410 and (1510 − 640) / 2 = 435. A smaller parent
    // gives negative offsets without clamping, and (523 − 1180) / 2 = −328.5 comes out as −329.
    // The buttons sit at card + (43, 564) and card + (441, 564) for sum, and at card + (25, 1123)
    // and card + (258, 1123) for duva.
    const struct
    {
        D deliverable;
        int width, height;
        juce::Rectangle<float> card;
        juce::Rectangle<int> gotIt, dontShow;
    } cases[] = {
        {D::sum, 1680, 1510, {410, 435, 860, 640}, {453, 999, 376, 52}, {851, 999, 376, 52}},
        {D::sum, 860, 640, {0, 0, 860, 640}, {43, 564, 376, 52}, {441, 564, 376, 52}},
        {D::sum, 430, 320, {-215, -160, 860, 640}, {-172, 404, 376, 52}, {226, 404, 376, 52}},
        {D::duva, 560, 1744, {30, 282, 500, 1180}, {55, 1405, 217, 41}, {288, 1405, 217, 41}},
        {D::duva, 168, 523, {-166, -329, 500, 1180}, {-141, 794, 217, 41}, {92, 794, 217, 41}},
    };

    for (const auto& c : cases)
    {
        CardRig rig (c.deliverable, c.width, c.height);
        const auto label = juce::String (c.deliverable == D::sum ? "sum " : "duva ") + juce::String (c.width);
        EXPECT_EQ (rig.card.cardBounds, c.card) << label;
        EXPECT_EQ (rig.card.gotItButton.getBounds(), c.gotIt) << label;
        EXPECT_EQ (rig.card.dontShowAgainButton.getBounds(), c.dontShow) << label;
    }
}

TEST (TutorialCard, FieldsTextsAndConstants)
{
    const ZQKTutorialCard sum (ZQKTutorialCard::Deliverable::sum);
    EXPECT_EQ (sum.cardWidth, 860);
    EXPECT_EQ (sum.cardHeight, 640);
    EXPECT_FLOAT_EQ (sum.titleFontHeight, 34.0f);
    EXPECT_FLOAT_EQ (sum.bodyFontHeight, 25.0f);
    EXPECT_FLOAT_EQ (sum.stepBlockHeight, 128.0f);
    EXPECT_EQ (sum.stepMaxLines, 4);
    // Steps start empty until the owner assigns them.
    EXPECT_TRUE (sum.steps.isEmpty());
    EXPECT_EQ (sum.gotItButton.getButtonText(), "Got It");
    EXPECT_EQ (sum.dontShowAgainButton.getButtonText(), "Don't Show Again");

    const ZQKTutorialCard duva (ZQKTutorialCard::Deliverable::duva);
    EXPECT_EQ (duva.cardWidth, 500);
    EXPECT_EQ (duva.cardHeight, 1180);
    EXPECT_FLOAT_EQ (duva.titleFontHeight, 28.0f);
    EXPECT_FLOAT_EQ (duva.bodyFontHeight, 21.0f);
    EXPECT_FLOAT_EQ (duva.stepBlockHeight, 230.0f);
    EXPECT_EQ (duva.stepMaxLines, 8);

    const auto steps = ZQKTutorialCard::defaultSteps();
    ASSERT_EQ (steps.size(), 3);
    EXPECT_EQ (steps[0],
               "1.  Insert ZQK Duva on every source track that should participate. One Duva instance per track.");
    EXPECT_EQ (steps[1],
               "2.  Insert one ZQK Sum alone on a blank, isolated track. It intentionally produces no audio of "
               "its own. Never route audio into it like a normal bus insert.");
    EXPECT_EQ (steps[2], "3.  Set every participating Duva and its Sum to the same Bus number, then shape compression "
                         "from the Sum.");
}

TEST (TutorialCard, PaintedRegions)
{
    CardRig rig (ZQKTutorialCard::Deliverable::sum, 1680, 1510);
    rig.card.steps = ZQKTutorialCard::defaultSteps();
    const auto image = render (rig.card);
    // The card origin at design size, as in the layout table.
    const int cx = 410, cy = 435;

    // Backdrop, card face, divider row, buttons.
    EXPECT_TRUE (colourNear (
        image, 100, 100, juce::Colour (0xcc140a18).withAlpha (1.0f).interpolatedWith (juce::Colours::black, 0.2f), 3));
    EXPECT_TRUE (colourNear (image, cx + 15, cy + 300, ZQKPalette::text, 2));
    // The divider row at cardY + 88 is the face blended a quarter toward ink, and the row above it
    // is plain face.
    EXPECT_TRUE (colourNear (image, cx + 430, cy + 88, blend (ZQKPalette::text, ZQKPalette::ink, 0.25f), 3));
    EXPECT_TRUE (colourNear (image, cx + 430, cy + 87, ZQKPalette::text, 2));
    EXPECT_TRUE (colourNear (image, 453 + 12, 999 + 26, ZQKPalette::accentCyan, 2));
    EXPECT_TRUE (colourNear (image, 851 + 12, 999 + 26, juce::Colour (0xffe6e0d0), 2));

    // The shadow shows right of and below the card: offsets 9.46 and 10.24.
    EXPECT_TRUE (colourNear (image, cx + 860 + 5, cy + 320,
                             blend (blend (juce::Colours::black, ZQKPalette::ink, 0.8f), ZQKPalette::ink, 0.4f), 3));

    // Gold title above the divider; step text only inside the step boxes, which start at cardY + 113.
    EXPECT_GT (countNear (image, {cx, cy + 17, 860, 58}, ZQKPalette::capGoldDark, 40), 100);
    // No ink between the divider and the first step box. The three boxes follow at cardY + 113,
    // 241 and 369, each stepBlockHeight (128) tall, with no ink below cardY + 500.
    EXPECT_EQ (countNear (image, {cx + 41, cy + 90, 778, 22}, ZQKPalette::ink, 60), 0);
    EXPECT_GT (countNear (image, {cx + 41, cy + 113, 778, 128}, ZQKPalette::ink, 60), 200);
    EXPECT_GT (countNear (image, {cx + 41, cy + 241, 778, 128}, ZQKPalette::ink, 60), 200);
    EXPECT_GT (countNear (image, {cx + 41, cy + 369, 778, 128}, ZQKPalette::ink, 60), 200);
    EXPECT_EQ (countNear (image, {cx + 41, cy + 500, 778, 60}, ZQKPalette::ink, 60), 0);
}

TEST (TutorialCard, EmptyStepsDrawCardTitleAndDividerOnly)
{
    CardRig rig (ZQKTutorialCard::Deliverable::sum, 860, 640);
    const auto image = render (rig.card);
    // Without steps the title is still drawn, and everything below the divider stays free of ink.
    EXPECT_GT (countNear (image, {0, 17, 860, 58}, ZQKPalette::capGoldDark, 40), 100);
    EXPECT_EQ (countNear (image, {41, 90, 778, 470}, ZQKPalette::ink, 60), 0);
}

TEST (TutorialCard, ButtonsReportDismissal)
{
    CardRig rig (ZQKTutorialCard::Deliverable::duva, 560, 1744);
    rig.card.setVisible (true);

    // No handler yet: clicks do nothing.
    rig.card.gotItButton.triggerClick();
    rig.card.dontShowAgainButton.triggerClick();
    // triggerClick delivers the click asynchronously, so the dispatch loop must run before any
    // handler can see it.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);

    juce::Array<bool> reports;
    rig.card.onDismiss = [&reports] (bool dontShowAgain) { reports.add (dontShowAgain); };
    rig.card.gotItButton.triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    rig.card.dontShowAgainButton.triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);

    // "Got It" reports false and "Don't Show Again" reports true, in click order.
    EXPECT_EQ (reports, juce::Array<bool> ({false, true}));
    EXPECT_TRUE (rig.card.isVisible()); // the owner hides it, not the card
}

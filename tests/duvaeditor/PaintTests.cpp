// Pixel probes on the rendered editor (full size, so every feature is several
// pixels wide), and which areas a tick or a control asks to repaint.
#include "DuvaEditorFixture.h"
#include "WindowFitProbes.h"
#include "ui/kit/ZQKPixelCache.h"

#include <BinaryData.h>

namespace zqk::test
{
namespace
{
    // Writes a rendering for a look by eye when ZQK_DUVA_EDITOR_PNG_DIR is set.
    void keepForInspection (const juce::Image& image, const juce::String& name)
    {
        const auto dir = juce::SystemStats::getEnvironmentVariable ("ZQK_DUVA_EDITOR_PNG_DIR", {});
        if (dir.isEmpty())
            return;
        offscreen::writePng (image, juce::File (dir).getChildFile (name + ".png"));
    }

    juce::Colour backplatePixel (const juce::Image& stretched, int x, int y)
    {
        return stretched.getPixelAt (x, y);
    }

    juce::Image stretchedBackplate (int width, int height)
    {
        juce::Image image (juce::Image::RGB, width, height, true);
        juce::Graphics g (image);
        g.fillAll (juce::Colours::black);
        g.drawImage (
            juce::ImageCache::getFromMemory (BinaryData::backplate_duva_png, BinaryData::backplate_duva_pngSize),
            image.getBounds().toFloat(), juce::RectanglePlacement::stretchToFit, false);
        return image;
    }

    // Rightmost column in an area holding a pixel near the colour (-1 if none).
    int rightmostNear (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance)
    {
        for (int x = area.getRight() - 1; x >= area.getX(); --x)
            for (int y = area.getY(); y < area.getBottom(); ++y)
                if (channelDistance (image.getPixelAt (x, y), colour) <= tolerance)
                    return x;
        return -1;
    }

    // Equal pixels, or within `tolerance` per channel: a clipped repaint may rasterise an
    // anti-aliased edge that crosses the clip boundary one step differently.
    bool sameRegion (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area, int tolerance = 0)
    {
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (channelDistance (a.getPixelAt (x, y), b.getPixelAt (x, y)) > tolerance)
                    return false;
        return true;
    }
} // namespace

class DuvaEditorPainting : public DuvaEditorTest
{
protected:
    void SetUp() override
    {
        DuvaEditorTest::SetUp();
        storeScale (1.0f);
    }
};

TEST_F (DuvaEditorPainting, BackplateCoversTheWholeEditorAtEveryScale)
{
    for (const float scale : {0.3f, 0.5f, 0.6f, 0.75f, 1.0f})
    {
        storeScale (scale);
        auto& e = open();
        e.tickNow();
        const auto image = renderEditor();
        const auto plate = stretchedBackplate (e.getWidth(), e.getHeight());
        const auto w = e.getWidth(), h = e.getHeight();

        // Places no text, panel or child covers: the margins beside the panels.
        for (const auto& p : {juce::Point<int> (2, 2), juce::Point<int> (w - 3, 2), juce::Point<int> (2, h / 2),
                              juce::Point<int> (w - 3, h / 2), juce::Point<int> (2, h - 3)})
            EXPECT_TRUE (colourNear (image, (float)p.x, (float)p.y, backplatePixel (plate, p.x, p.y), 2))
                << "scale " << scale << " at " << p.x << ", " << p.y;

        keepForInspection (image, "editor-" + juce::String (juce::roundToInt (scale * 100)));
        editor.reset();
    }
}

TEST_F (DuvaEditorPainting, StatusDotTextAndLiveSumChips)
{
    processor->apvts.getParameter ("bus")->setValueNotifyingHost (
        processor->apvts.getParameter ("bus")->convertTo0to1 (4.0f));
    auto& e = open();
    const auto plate = stretchedBackplate (560, 1744);
    const juce::Point<int> dot (44 + 8 + 8, 322 + 24);
    const juce::Rectangle<int> statusText (44 + 34, 322, 472 - 34, 48);
    const juce::Rectangle<int> chipRow (44, 374, 472, 40);

    // Live on the own bus 4: a cyan dot, no chips; a Duva number lengthens the text.
    publish (1u << 4, true);
    processor->duvaNumber.store (0);
    e.tickNow();
    auto live = renderEditor();
    EXPECT_TRUE (colourNear (live, (float)dot.x, (float)dot.y, ZQKPalette::accentCyan));
    const auto shortEnd = rightmostNear (live, statusText, ZQKPalette::text, 30);
    for (int bus = 0; bus < 16; ++bus)
        EXPECT_EQ (countNear (live, chipRow, busColour (bus), 3), 0) << bus;

    processor->duvaNumber.store (2);
    e.tickNow();
    const auto numbered = renderEditor();
    EXPECT_GT (rightmostNear (numbered, statusText, ZQKPalette::text, 30), shortEnd + 60);
    keepForInspection (numbered, "status-live");

    // Not live, Sums on 1, 6, 9 and 12: three chips for 1, 6 and 9 centred as a row.
    publish ((1u << 1) | (1u << 6) | (1u << 9) | (1u << 12));
    e.tickNow();
    const auto chips = renderEditor();
    keepForInspection (chips, "status-chips");
    EXPECT_TRUE (colourNear (chips, (float)dot.x, (float)dot.y,
                             blend (backplatePixel (plate, dot.x, dot.y), ZQKPalette::text, 0.66f), 8));
    EXPECT_LT (rightmostNear (chips, statusText, ZQKPalette::text, 30), shortEnd + 60);
    const int rowLeft = 44 + 236 - (3 * 150 + 20) / 2;
    for (const auto& [i, bus] : {std::pair{0, 1}, std::pair{1, 6}, std::pair{2, 9}})
    {
        EXPECT_TRUE (colourNear (chips, (float)(rowLeft + 160 * i + 8), 394.0f, busColour (bus), 3)) << bus;
        EXPECT_TRUE (colourNear (chips, (float)(rowLeft + 160 * i + 142), 394.0f, busColour (bus), 3)) << bus;
    }
    EXPECT_EQ (countNear (chips, chipRow, busColour (12), 3), 0);

    // One live bus: one chip centred in the row.
    publish (1u << 7);
    e.tickNow();
    const auto one = renderEditor();
    EXPECT_TRUE (colourNear (one, 280.0f - 75.0f + 4.0f, 394.0f, busColour (7), 3));
    EXPECT_TRUE (colourNear (one, 280.0f + 75.0f - 5.0f, 394.0f, busColour (7), 3));
    EXPECT_FALSE (colourNear (one, 280.0f - 75.0f - 4.0f, 394.0f, busColour (7), 3));
}

TEST_F (DuvaEditorPainting, IndicatorsLightOnlyWithTheSumsCurve)
{
    auto& e = open();
    const auto plate = stretchedBackplate (560, 1744);
    const juce::Point<int> attack (78 + 22, 1344 + 22), release (438 + 22, 1344 + 22);
    const auto dark = [&] (juce::Point<int> p)
    { return blend (backplatePixel (plate, p.x, p.y), ZQKPalette::ink, 0.6f); };

    // The local detector attacks, but without a Sum curve nothing lights.
    publish (1u, false);
    processor->attacking.store (true);
    e.tickNow();
    EXPECT_FALSE (e.isAttackLit());
    auto image = renderEditor();
    EXPECT_TRUE (colourNear (image, (float)attack.x, (float)attack.y, dark (attack), 6));
    EXPECT_TRUE (child<ZQKGrMeter>().held);
    EXPECT_EQ (child<ZQKGrMeter>().caption, "Gain Reduction (Local)");

    publish (1u, true);
    e.tickNow();
    image = renderEditor();
    EXPECT_TRUE (colourNear (image, (float)attack.x, (float)attack.y, ZQKPalette::accentOrange, 2));
    EXPECT_TRUE (colourNear (image, (float)release.x, (float)release.y, dark (release), 6));
    EXPECT_FALSE (child<ZQKGrMeter>().held);

    processor->attacking.store (false);
    processor->releasing.store (true);
    e.tickNow();
    image = renderEditor();
    keepForInspection (image, "indicators");
    EXPECT_TRUE (colourNear (image, (float)attack.x, (float)attack.y, dark (attack), 6));
    EXPECT_TRUE (colourNear (image, (float)release.x, (float)release.y, ZQKPalette::accentCyan, 2));
}

TEST_F (DuvaEditorPainting, MeterCaptionFollowsAnAdaptiveSum)
{
    auto& e = open();
    auto& meter = child<ZQKGrMeter>();
    EXPECT_EQ (meter.caption, "Gain Reduction (local)"); // until the first tick

    processor->sumDistribution.store (1);
    processor->maxEffectiveRatio.store (4.0f);
    publish (1u, false);
    e.tickNow();
    EXPECT_EQ (meter.caption, "Gain Reduction (Local)");

    publish (1u, true);
    e.tickNow();
    EXPECT_EQ (meter.caption, "Gain Reduction  4.0:1");

    processor->sumDistribution.store (0);
    e.tickNow();
    EXPECT_EQ (meter.caption, "Gain Reduction (Local)");
}

TEST_F (DuvaEditorPainting, ValueTextsCaptionsTagAndBypassNote)
{
    auto& e = open();
    const juce::Rectangle<int> hpfValue (128 - 20, 1060 + 104 + 24, 144, 22);
    const juce::Rectangle<int> dryWetCaptionLeft (108, 1966 - 1000, 90, 20);
    const juce::Rectangle<int> tag (44, 1562, 198, 34);
    const juce::Rectangle<int> latency (44 + 198, 1562, 274, 34);
    const juce::Rectangle<int> bypassNote (0, 1720, 560, 18);

    // "Off" in the dim colour, a frequency in yellow.
    setPlain ("dethpf", 20.0f);
    publish (1u, true);
    e.tickNow();
    const auto off = renderEditor();
    EXPECT_EQ (countNear (off, hpfValue, ZQKPalette::accentYellow, 20), 0);
    setPlain ("dethpf", 200.0f);
    const auto on = renderEditor();
    EXPECT_GT (countNear (on, hpfValue, ZQKPalette::accentYellow, 20), 20);

    // The Dry/Wet caption exists only with the advanced controls.
    EXPECT_EQ (countNear (on, dryWetCaptionLeft, ZQKPalette::text, 90), 0);
    setPlain ("advanced", 1.0f);
    const auto advanced = renderEditor();
    EXPECT_GT (countNear (advanced, dryWetCaptionLeft, ZQKPalette::text, 90), 10);

    // The tag is bright while a Sum is live and dim without one.
    EXPECT_GT (countNear (advanced, tag, ZQKPalette::text, 30), 10);
    publish (1u << 3);
    e.tickNow();
    const auto noSum = renderEditor();
    EXPECT_EQ (countNear (noSum, tag, ZQKPalette::text, 30), 0);
    EXPECT_GT (countNear (noSum, latency, ZQKPalette::text, 120), 10);

    // Bypass adds the note over bare backplate; the latency line stays as it was.
    EXPECT_TRUE (sameRegion (noSum, stretchedBackplate (560, 1744), bypassNote, 2));
    button ("Bypass").setToggleState (true, juce::sendNotificationSync);
    e.tickNow();
    const auto bypassed = renderEditor();
    keepForInspection (bypassed, "bypassed-advanced");
    EXPECT_FALSE (sameRegion (noSum, bypassed, bypassNote));
    EXPECT_TRUE (sameRegion (noSum, bypassed, latency));
}

TEST_F (DuvaEditorPainting, TheQuickStartCardCoversTheEditorUntilDismissed)
{
    markTutorialSeen ("duva", false);
    auto& e = open();
    auto& card = child<ZQKTutorialCard>();
    EXPECT_TRUE (card.isVisible());
    // In front of every child but the (hidden) tooltip window, which stays on top.
    for (auto* other : e.getChildren())
        if (other != &card && dynamic_cast<juce::TooltipWindow*> (other) == nullptr)
        {
            EXPECT_GT (e.getIndexOfChildComponent (&card), e.getIndexOfChildComponent (other));
        }
    EXPECT_EQ (card.steps.size(), 3);
    EXPECT_TRUE (card.steps[0].startsWith ("1.  Insert ZQK Duva on every source track"));
    keepForInspection (renderEditor(), "quick-start");

    // "Got It" hides it for this window only.
    card.gotItButton.triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    EXPECT_FALSE (card.isVisible());
    editor.reset();
    open();
    EXPECT_TRUE (child<ZQKTutorialCard>().isVisible());

    // "Don't Show Again" hides it in every later Duva editor.
    child<ZQKTutorialCard>().dontShowAgainButton.triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    EXPECT_FALSE (child<ZQKTutorialCard>().isVisible());
    editor.reset();
    open();
    EXPECT_FALSE (child<ZQKTutorialCard>().isVisible());
}

TEST_F (DuvaEditorPainting, APartialRepaintDrawsExactlyWhatAFullOneDrawsThere)
{
    auto& e = open();
    publish (1u << 3, true); // not live: status, chips and a dim tag
    processor->attacking.store (true);
    e.tickNow();
    button ("Bypass").setToggleState (true, juce::sendNotificationSync);
    const auto full = renderEditor();
    const auto& l = e.getLayout();

    // What a tick repaints, strips that cross every painted item's edges, and
    // strips that touch only the indicators' labels where they overhang the discs.
    for (const auto& area : {l.attackIndicatorArea, l.releaseIndicatorArea, child<ZQKGrMeter>().getBounds(),
                             juce::Rectangle<int> (0, 80, 560, 40), juce::Rectangle<int> (0, 1150, 560, 80),
                             juce::Rectangle<int> (0, 540, 560, 100), juce::Rectangle<int> (0, 1380, 560, 40),
                             juce::Rectangle<int> (0, 1700, 560, 44), juce::Rectangle<int> (100, 300, 30, 1400),
                             juce::Rectangle<int> (60, 1392, 18, 22), juce::Rectangle<int> (122, 1392, 18, 22),
                             juce::Rectangle<int> (482, 1392, 18, 22)})
    {
        const auto partial = offscreen::renderRegion (e, juce::RectangleList<int> (area));
        EXPECT_TRUE (sameRegion (full, partial, area, 3)) << area.toString();
    }
}

// On a HiDPI display, or under a host's content scale, the backplate is drawn from
// the artwork itself: a copy resampled to the window would be blurred.
TEST_F (DuvaEditorTest, TheBackplateIsAsSharpAsTheArtworkAtEveryDeviceScale)
{
    const auto artwork =
        juce::ImageCache::getFromMemory (BinaryData::backplate_duva_png, BinaryData::backplate_duva_pngSize);

    for (const float scale : {0.5f, 1.0f})
        for (const float device : {1.0f, 2.0f})
        {
            storeScale (scale);
            auto& e = open();
            const auto shown = offscreen::renderAtDeviceScale (e, device);
            const auto plate =
                artworkDrawnStraight (artwork, {e.getWidth(), e.getHeight()}, e.getLocalBounds(), device);

            // The logo and the bus-colour dots: artwork detail nothing is drawn over.
            const auto strip = (juce::Rectangle<float> (0.0f, 0.0f, 560.0f, 80.0f) * (scale * device)).toNearestInt();
            EXPECT_LE (largestChannelDifference (shown, plate, strip), 3) << "scale " << scale << ", device " << device;
            editor.reset();
        }
}

// On a HiDPI display every picture the editor keeps (the backplate) is made once
// at the display's own pixels: a second paint, after a tick
// that moved the meter and lit an indicator, copies it instead of painting it
// anew. Back on a normal display it is made again, once.
TEST_F (DuvaEditorTest, ASecondPaintOnAHiDpiDisplayMakesNoNewCachedPicture)
{
    for (const float scale : {0.5f, 1.0f})
    {
        storeScale (scale);
        auto& e = open();
        publish (1u, true);

        for (const float device : {2.0f, 1.0f})
        {
            const auto before = ZQKPixelCache::buildCount();
            offscreen::renderAtDeviceScale (e, device);
            const auto made = ZQKPixelCache::buildCount();
            EXPECT_GT (made, before) << "scale " << scale << ", device " << device;

            processor->appliedGrLeftDb.store (6.0f);
            processor->attacking.store (true);
            e.tickNow();
            offscreen::renderAtDeviceScale (e, device);
            EXPECT_EQ (ZQKPixelCache::buildCount(), made) << "scale " << scale << ", device " << device;
            processor->attacking.store (false);
        }
        editor.reset();
    }
}

// The pictures follow a change of the UI scale on a HiDPI display, and a move to a
// display of another pixel scale: the editor then looks exactly like one opened at
// the new scale on the new display.
TEST_F (DuvaEditorTest, ChangingTheUiScaleOrTheDisplayLooksLikeAFreshEditor)
{
    const struct
    {
        float fromScale, fromDevice, toScale, toDevice;
    } rows[] = {{0.5f, 2.0f, 1.0f, 2.0f},
                {1.0f, 2.0f, 0.3f, 2.0f},
                {0.6f, 2.0f, 0.75f, 2.0f},
                {0.5f, 2.0f, 0.5f, 1.0f},
                {1.0f, 1.0f, 1.0f, 2.0f}};

    for (const auto& row : rows)
    {
        const auto where = juce::String (row.fromScale) + " at device scale " + juce::String (row.fromDevice) + " to " +
                           juce::String (row.toScale) + " at " + juce::String (row.toDevice);
        storeScale (row.fromScale);
        auto& longOpen = open();
        offscreen::renderAtDeviceScale (longOpen, row.fromDevice); // the pictures as they were
        longOpen.setUiScale (row.toScale);
        const auto after = offscreen::renderAtDeviceScale (longOpen, row.toDevice);
        editor.reset();

        storeScale (row.toScale);
        auto& fresh = open();
        const auto freshImage = offscreen::renderAtDeviceScale (fresh, row.toDevice);
        ASSERT_EQ (after.getBounds(), freshImage.getBounds()) << where;
        EXPECT_TRUE (sameRegion (after, freshImage, after.getBounds())) << where;
        editor.reset();
    }
}

// ---- what gets repainted --------------------------------------------------------

TEST_F (DuvaEditorPainting, ATickRepaintsOnlyWhatChanged)
{
    auto& e = open();
    const auto meterBounds = child<ZQKGrMeter>().getBounds();
    offscreen::RepaintRecorder recorder (e);
    const auto whole = [&]
    { return (int)std::count (recorder.areas().begin(), recorder.areas().end(), e.getLocalBounds()); };
    publish (1u, true);

    // The first tick always repaints the whole editor.
    e.tickNow();
    EXPECT_EQ (whole(), 1);

    // Nothing changed: only the meter.
    recorder.clear();
    e.tickNow();
    EXPECT_EQ (whole(), 0);
    ASSERT_FALSE (recorder.areas().empty());
    for (const auto& area : recorder.areas())
        EXPECT_TRUE (meterBounds.contains (area)) << area.toString();

    // An indicator flips: its two rectangles besides the meter, no whole repaint.
    recorder.clear();
    processor->attacking.store (true);
    e.tickNow();
    EXPECT_EQ (whole(), 0);
    const auto& l = e.getLayout();
    const auto repainted = [&] (juce::Rectangle<int> r)
    { return std::find (recorder.areas().begin(), recorder.areas().end(), r) != recorder.areas().end(); };
    EXPECT_TRUE (repainted (l.attackIndicatorArea));
    EXPECT_TRUE (repainted (l.releaseIndicatorArea));
    for (const auto& area : recorder.areas())
        EXPECT_TRUE (meterBounds.contains (area) || area == l.attackIndicatorArea || area == l.releaseIndicatorArea)
            << area.toString();

    // A bypass toggle changes no processor value, yet the next tick repaints everything.
    button ("Bypass").setToggleState (true, juce::sendNotificationSync);
    recorder.clear();
    e.tickNow();
    EXPECT_EQ (whole(), 1);
    recorder.clear();
    e.tickNow();
    EXPECT_EQ (whole(), 0);

    // A knob moved by the user or by automation repaints at once, no tick needed.
    recorder.clear();
    knob ("inputtrim").setValue (6.0, juce::sendNotificationSync);
    EXPECT_GE (whole(), 1);
    recorder.clear();
    setPlain ("stereolink", 30.0f);
    EXPECT_GE (whole(), 1);
}
} // namespace zqk::test

// Pixel probes on the rendered Sum editor at 100 %: backplate, section
// captions, lamps, the dimmed Null button, the transfer curve and its dot,
// and the connection panel's cards and empty-bus hint.
#include "../kit/WindowFitProbes.h"
#include "SumEditorSupport.h"

#include "engine/detector/DetectorUnit.h"
#include "ui/kit/ZQKPixelCache.h"

#include <BinaryData.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace
{
using namespace zqk::sumuitest;

juce::Image stretchedBackplate (int width, int height)
{
    const auto plate =
        juce::ImageCache::getFromMemory (BinaryData::backplate_sum_png, BinaryData::backplate_sum_pngSize);
    juce::Image image (juce::Image::RGB, width, height, true, juce::SoftwareImageType());
    juce::Graphics g (image);
    g.fillAll (juce::Colours::black);
    g.drawImage (plate, juce::Rectangle<float> ((float)width, (float)height), juce::RectanglePlacement::stretchToFit);
    return image;
}

TEST_F (SumEditorTest, BackplateFillsTheEditorAtEveryScale)
{
    for (const float scale : {0.3f, 0.5f, 1.0f})
    {
        auto& e = open (scale);
        const auto image = zqk::offscreen::render (e);
        const auto plate = stretchedBackplate (e.getWidth(), e.getHeight());

        // Margins no child or frame covers.
        for (const auto point : {juce::Point<float> (0.01f, 0.2f), juce::Point<float> (0.985f, 0.45f),
                                 juce::Point<float> (0.5f, 0.985f), juce::Point<float> (0.3f, 0.02f)})
        {
            const float x = point.x * (float)e.getWidth(), y = point.y * (float)e.getHeight();
            EXPECT_TRUE (colourNear (image, x, y, plate.getPixelAt ((int)x, (int)y), 3)) << "scale " << scale;
        }
        editor.reset();
    }
}

TEST_F (SumEditorTest, SectionAndBoxTitlesInTheirAccentColours)
{
    auto& e = open (1.0f);
    const auto image = zqk::offscreen::render (e);
    const auto& layout = e.getLayout();

    auto titleBand = [] (juce::Rectangle<int> frame) { return frame.withTrimmedTop (10).withHeight (36); };
    struct Row
    {
        juce::Rectangle<int> frame;
        juce::Colour colour;
    };
    const Row rows[] = {
        {layout.sections[0].bounds, ZQKPalette::accentYellow}, {layout.sections[1].bounds, ZQKPalette::accentCyan},
        {layout.sections[2].bounds, ZQKPalette::accentCyan},   {layout.sections[3].bounds, ZQKPalette::accentPink},
        {layout.cohesionBox, ZQKPalette::accentPink},          {layout.tempoBox, ZQKPalette::text},
    };

    for (const auto& row : rows)
        EXPECT_GT (countNear (image, titleBand (row.frame), row.colour, 30), 40) << row.frame.toString();

    // And not another section's colour.
    EXPECT_EQ (countNear (image, titleBand (layout.sections[3].bounds), ZQKPalette::accentYellow, 30), 0);
    EXPECT_EQ (countNear (image, titleBand (layout.sections[0].bounds), ZQKPalette::accentPink, 30), 0);
}

TEST_F (SumEditorTest, LampsLightInTheirColoursOnlyWhileTheTransportRuns)
{
    auto& e = open (1.0f);
    auto& p = processor();
    const auto lamps = e.getLampBounds();
    const juce::Colour lit[] = {ZQKPalette::accentOrange, ZQKPalette::accentCyan, ZQKPalette::accentPink};

    auto centre = [&] (int i) { return lamps[(size_t)i].getCentre().toFloat(); };

    auto dark = zqk::offscreen::render (e);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE (colourNear (dark, centre (i).x, centre (i).y, lit[i], 60)) << "lamp " << i;

    p.transportRunning.store (true);
    p.attacking.store (true);
    p.releasing.store (true);
    p.overThreshold.store (true);
    p.maxCollapseExtraDb.store (1.0f); // a quarter of the bar
    e.timerCallback();

    const auto on = zqk::offscreen::render (e);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE (colourNear (on, centre (i).x, centre (i).y, lit[i], 12)) << "lamp " << i;

    const auto bar = lamps[3];
    EXPECT_TRUE (colourNear (on, (float)bar.getX() + 0.15f * (float)bar.getWidth(), (float)bar.getCentreY(),
                             ZQKPalette::accentOrange, 30));
    EXPECT_FALSE (colourNear (on, (float)bar.getX() + 0.4f * (float)bar.getWidth(), (float)bar.getCentreY(),
                              ZQKPalette::accentOrange, 60));

    p.transportRunning.store (false);
    e.timerCallback();
    const auto stopped = zqk::offscreen::render (e);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE (colourNear (stopped, centre (i).x, centre (i).y, lit[i], 60)) << "lamp " << i;
}

TEST_F (SumEditorTest, NullButtonIsDrawnAtReducedOpacityUnderBypass)
{
    auto& e = open (1.0f);
    const auto face = e.getNullButton().getBounds().getCentre().translated (-50, -16).toFloat();

    e.timerCallback();
    const auto normal = zqk::offscreen::render (e);

    setParameter ("bypass", 1.0f);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (30);
    e.timerCallback();
    const auto dimmed = zqk::offscreen::render (e);

    e.getNullButton().setVisible (false);
    const auto without = zqk::offscreen::render (e);

    const auto under = without.getPixelAt ((int)face.x, (int)face.y);
    const auto full = normal.getPixelAt ((int)face.x, (int)face.y);
    ASSERT_GT (channelDistance (under, full), 60) << "the probe must sit on the button face";
    EXPECT_TRUE (colourNear (dimmed, face.x, face.y, blend (under, full, 0.42f), 10));
}

// The plot's mapping, for a curve of the 1564 x 428 size at 100 %.
struct Plot
{
    float w = 1564.0f, h = 428.0f;
    float m = 0.13f * 428.0f;
    float x (float v) const { return m + (v + 60.0f) / 60.0f * (w - 2.0f * m); }
    float y (float v) const { return h - m - (juce::jlimit (-60.0f, 0.0f, v) + 60.0f) / 60.0f * (h - 2.0f * m); }
};

TEST_F (SumEditorTest, TransferCurveStandardAndAdaptiveShapes)
{
    auto& e = open (1.0f);
    setParameter ("threshold", -20.0f);
    setParameter ("ratio", 4.0f);
    setParameter ("knee", 0.0f);
    auto& curve = e.getTransferCurve();
    ASSERT_EQ (curve.getWidth(), 1564);
    const Plot plot;

    const float standardOut = zqk::computeCurve (false, -1.0f, -20.0f, 4.0f, 0.0f);
    const float adaptiveOut = zqk::computeCurve (true, -1.0f, -20.0f, 4.0f, 0.0f);
    ASSERT_NEAR (standardOut, -15.25f, 1e-4f);
    ASSERT_GT (plot.y (adaptiveOut) - plot.y (standardOut), 4.0f) << "the adaptive law bends further down";

    const auto standard = zqk::offscreen::render (curve);
    EXPECT_TRUE (colourNear (standard, plot.x (-1), plot.y (standardOut), ZQKPalette::text, 40));
    EXPECT_FALSE (colourNear (standard, plot.x (-1), plot.y (adaptiveOut), ZQKPalette::text, 80));
    EXPECT_TRUE (colourNear (standard, plot.x (-40), plot.y (-40), ZQKPalette::text, 40));   // 1:1 below threshold
    EXPECT_TRUE (colourNear (standard, plot.x (0) - 2, plot.y (-15), ZQKPalette::text, 60)); // ends at -15 dB

    setParameter ("dist", 1.0f);
    const auto adaptive = zqk::offscreen::render (curve);
    EXPECT_TRUE (colourNear (adaptive, plot.x (-1), plot.y (adaptiveOut), ZQKPalette::text, 40));
    EXPECT_FALSE (colourNear (adaptive, plot.x (-1), plot.y (standardOut), ZQKPalette::text, 80));
}

TEST_F (SumEditorTest, TransferCurveDotOnlyWhilePlayingWithSends)
{
    auto& e = open (1.0f);
    auto& p = processor();
    auto& curve = e.getTransferCurve();
    const Plot plot;

    // -100 dB: the dot sits at the bottom-left corner of the plot.
    p.busLevelDb.store (-100.0f);
    p.duvaCount.store (2);
    p.transportRunning.store (true);
    auto image = zqk::offscreen::render (curve);
    EXPECT_TRUE (colourNear (image, plot.x (-60) + 1, plot.y (-60) - 1, ZQKPalette::accentCyan, 12));

    // -30 dB under the default -18 dB threshold: on the diagonal.
    p.busLevelDb.store (-30.0f);
    image = zqk::offscreen::render (curve);
    EXPECT_TRUE (colourNear (image, plot.x (-30), plot.y (-30), ZQKPalette::accentCyan, 12));

    for (const auto& [running, duvas] : {std::pair{false, 2}, std::pair{true, 0}})
    {
        p.transportRunning.store (running);
        p.duvaCount.store (duvas);
        image = zqk::offscreen::render (curve);
        EXPECT_FALSE (colourNear (image, plot.x (-30), plot.y (-30), ZQKPalette::accentCyan, 60));
    }

    EXPECT_EQ (ZQKTransferCurve::liveCaption (false, true), "no signal");
    EXPECT_EQ (ZQKTransferCurve::liveCaption (true, false), "live: loudest Duva");
    EXPECT_EQ (ZQKTransferCurve::liveCaption (true, true), "live: loudest Duva (adaptive)");
}

// The live dot lies beneath the captions: with the dot in the top right corner (a
// full-scale signal over a 0 dB threshold) the end of "live: loudest Duva" still
// shows over it, in the cached layers and when drawn afresh on a HiDPI display.
TEST_F (SumEditorTest, TransferCurveCaptionsShowOverTheLiveDot)
{
    auto& e = open (0.3f);
    auto& p = processor();
    setParameter ("threshold", 0.0f);
    p.busLevelDb.store (0.0f);
    p.duvaCount.store (2);
    p.transportRunning.store (true);
    auto& curve = e.getTransferCurve();

    const auto h = (float)curve.getHeight();
    const auto m = 0.13f * h;
    const auto r = juce::jmax (0.021f * h, 5.0f);
    const juce::Point<float> centre ((float)curve.getWidth() - m, m);

    // Inside the dot's fill, away from its rim: cyan, where no caption shows over it.
    // The light caption has far more red in it than the dot's cyan.
    for (const float device : {1.0f, 2.0f})
    {
        const auto image = zqk::offscreen::renderAtDeviceScale (curve, device);
        const auto dot = (juce::Rectangle<float> (2.0f * r, 2.0f * r).withCentre (centre) * device).toNearestInt();
        int captionOverDot = 0;
        for (int y = dot.getY(); y < dot.getBottom(); ++y)
            for (int x = dot.getX(); x < dot.getRight(); ++x)
                if (juce::Point<float> ((float)x + 0.5f, (float)y + 0.5f).getDistanceFrom (centre * device) <
                        0.6f * r * device &&
                    image.getPixelAt (x, y).getRed() > 120)
                    ++captionOverDot;

        EXPECT_GE (captionOverDot, 3) << "device scale " << device;
    }
}

// The curve keeps what does not move in a cached layer: every change that shows
// in it must redraw that layer, so a long-open editor looks exactly like a new one.
TEST_F (SumEditorTest, TransferCurveLooksTheSameAfterChangesAsWhenFreshlyOpened)
{
    open (1.0f); // the processor exists from here on
    auto& p = processor();
    p.busLevelDb.store (-30.0f);
    p.duvaCount.store (2);

    struct Change
    {
        const char* what;
        std::function<void()> apply;
    };
    const Change changes[] = {
        {"threshold", [this] { setParameter ("threshold", -30.0f); }},
        {"ratio", [this] { setParameter ("ratio", 8.0f); }},
        {"knee", [this] { setParameter ("knee", 6.0f); }},
        {"law", [this] { setParameter ("dist", 1.0f); }},
        {"caption", [&p] { p.transportRunning.store (true); }},
    };

    for (const auto& change : changes)
    {
        editor.reset();
        auto& longOpen = open (1.0f);
        zqk::offscreen::render (longOpen.getTransferCurve()); // caches the shape before the change
        change.apply();
        const auto after = zqk::offscreen::render (longOpen.getTransferCurve());

        editor.reset();
        auto& fresh = open (1.0f);
        EXPECT_EQ (differingPixels (after, zqk::offscreen::render (fresh.getTransferCurve())), 0) << change.what;
    }
}

// On a HiDPI display, or under a host's content scale, the backplate is drawn from
// the artwork itself: a copy resampled to the window would be blurred.
TEST_F (SumEditorTest, TheBackplateIsAsSharpAsTheArtworkAtEveryDeviceScale)
{
    const auto artwork =
        juce::ImageCache::getFromMemory (BinaryData::backplate_sum_png, BinaryData::backplate_sum_pngSize);

    for (const float scale : {0.5f, 1.0f})
        for (const float device : {1.0f, 2.0f})
        {
            auto& e = open (scale);
            const auto shown = zqk::offscreen::renderAtDeviceScale (e, device);
            const auto plate =
                artworkDrawnStraight (artwork, {e.getWidth(), e.getHeight()}, e.getLocalBounds(), device);

            // The logo: artwork detail nothing is drawn over.
            const auto strip = (juce::Rectangle<float> (0.0f, 0.0f, 320.0f, 140.0f) * (scale * device)).toNearestInt();
            EXPECT_LE (largestChannelDifference (shown, plate, strip), 3) << "scale " << scale << ", device " << device;
            editor.reset();
        }
}

// On a HiDPI display every picture the editor keeps (the backplate, the backdrops
// of its opaque children, the curve's layers) is made once at the display's own
// pixels: a second paint, after a tick that moved the dot, the meter and the
// lamps, copies them instead of painting them anew. Back on a normal display they
// are made again, once.
TEST_F (SumEditorTest, ASecondPaintOnAHiDpiDisplayMakesNoNewCachedPicture)
{
    for (const float scale : {0.5f, 1.0f})
    {
        editor.reset();
        auto& e = open (scale);
        auto& p = processor();
        p.transportRunning.store (true);
        p.duvaCount.store (2);
        p.busLevelDb.store (-40.0f);

        for (const float device : {2.0f, 1.0f})
        {
            const auto before = ZQKPixelCache::buildCount();
            zqk::offscreen::renderAtDeviceScale (e, device);
            const auto made = ZQKPixelCache::buildCount();
            EXPECT_GT (made, before) << "scale " << scale << ", device " << device;

            p.busLevelDb.store (-12.0f);
            p.maxDuvaGrLeftDb.store (6.0f);
            p.attacking.store (true);
            e.timerCallback();
            zqk::offscreen::renderAtDeviceScale (e, device);
            EXPECT_EQ (ZQKPixelCache::buildCount(), made) << "scale " << scale << ", device " << device;
            p.busLevelDb.store (-40.0f);
        }
    }
}

// A window repaints only the areas asked for: after a run of ticks that change
// every value the timer shows (and the transport and a parameter), a picture
// repainted only there looks exactly like one painted whole.
TEST_F (SumEditorTest, RepaintingOnlyWhatTheTicksAskForShowsWhatAWholePaintShows)
{
    for (const float device : {1.0f, 2.0f})
    {
        editor.reset();
        auto& e = open (1.0f);
        auto& p = processor();
        p.transportRunning.store (true);
        p.duvaCount.store (2);
        auto shown = zqk::offscreen::renderAtDeviceScale (e, device);

        for (int i = 0; i < 40; ++i)
        {
            juce::RectangleList<int> asked;
            {
                zqk::offscreen::RepaintRecorder recorder (e);
                const auto t = (float)i;
                p.maxDuvaGrLeftDb.store (6.0f + 5.0f * std::sin (0.7f * t));
                p.maxDuvaGrRightDb.store (i % 9 == 0 ? 0.0f : 4.0f + 3.0f * std::cos (0.5f * t));
                p.busLevelDb.store (-35.0f + 20.0f * std::sin (0.3f * t));
                p.maxCollapseExtraDb.store (i % 7 == 0 ? 0.0f : 0.3f * t);
                p.attacking.store (i % 3 == 0);
                p.releasing.store (i % 4 == 1);
                p.overThreshold.store (i % 5 < 2);
                p.transportRunning.store (i != 12 && i != 26); // the last dozen ticks move the dot alone
                if (i == 20)
                    setParameter ("threshold", -30.0f);
                e.timerCallback();
                asked = recorder.region();
            }

            juce::Graphics g (shown);
            g.addTransform (juce::AffineTransform::scale (device));
            g.reduceClipRegion (asked);
            e.paintEntireComponent (g, false);
        }

        // The connection panel follows the transport on its own 10 Hz timer, not on
        // the tick's. The renderer may shade the last pixel column of a clip one step
        // differently from the same pixel painted whole (it does so for the lamps
        // inside their translucent frames), so only larger differences count.
        const auto whole = zqk::offscreen::renderAtDeviceScale (e, device);
        const auto panel = (e.getConnectionPanel().getBounds().toFloat() * device).getSmallestIntegerContainer();
        int differing = 0;
        for (int y = 0; y < whole.getHeight(); ++y)
            for (int x = 0; x < whole.getWidth(); ++x)
                if (!panel.contains (x, y) && channelDistance (whole.getPixelAt (x, y), shown.getPixelAt (x, y)) > 1)
                    ++differing;
        EXPECT_EQ (differing, 0) << "device scale " << device;
    }
}

// How far the published levels move between a tick and the window's paint, at an
// editor scale on a display of a device scale.
struct WindowCase
{
    float moveDb, scale, device;
};

std::vector<WindowCase> windowCases()
{
    std::vector<WindowCase> cases;

    for (const float scale : {0.3f, 0.5f, 0.75f, 1.0f})
        for (const float device : {1.0f, 1.25f, 1.5f, 2.0f})
            cases.push_back ({1.5f, scale, device});

    // A small move: the dot's old and new places overlap, and only a sliver of it
    // would be cut.
    for (const float scale : {0.3f, 1.0f})
        for (const float device : {1.25f, 2.0f})
            cases.push_back ({0.25f, scale, device});

    return cases;
}

class SumEditorWindowTest : public SumEditorTest, public ::testing::WithParamInterface<WindowCase>
{
};

// The Linux window paints a little later than a tick asks, and the processor keeps
// publishing in between: what the window then shows must still be one whole
// picture, the one of the values the tick read. A second editor on the same
// processor, ticked alongside and painted whole before the values move, shows it.
TEST_P (SumEditorWindowTest, AWindowThatPaintsAfterTheValuesMovedShowsWhatTheTickRead)
{
    constexpr int frames = 60;
    const auto [moveDb, scale, device] = GetParam();
    auto& e = open (scale);
    auto& p = processor();
    ZQKSumAudioProcessorEditor reference (p);
    reference.alertPresenter = &alerts;
    reference.setClock (manual.clock());
    reference.setVisible (true);
    // Both meters' peaks fall on the test's clock.
    for (auto* meter : {&e.getMeter(), &reference.getMeter()})
        meter->clock = [this] { return manual.ms(); };

    setParameter ("threshold", -18.0f);
    setParameter ("bus", 0.0f);
    p.duvaCount.store (2);
    p.transportRunning.store (true);
    auto shown = zqk::offscreen::renderAtDeviceScale (e, device);
    int wrong = 0;
    // The connection panel repaints itself whole on its own timer, which
    // neither editor runs here.
    const auto panel = (e.getConnectionPanel().getBounds().toFloat() * device).getSmallestIntegerContainer();

    for (int i = 0; i < frames; ++i)
    {
        const auto t = (float)i;
        const auto level = -40.0f + 25.0f * std::sin (0.37f * t);
        const auto left = 6.0f + 5.0f * std::sin (0.7f * t);
        const auto right = i % 9 == 0 ? 0.0f : 4.0f + 3.0f * std::cos (0.5f * t);
        const auto collapse = i % 7 == 0 ? 0.0f : std::fmod (0.3f * t, 4.0f);
        const auto running = i % 15 != 7;
        const auto duvas = i % 20 == 13 ? 0 : 2;
        const auto bus = (i / 10) % 3;
        juce::Image expected;
        juce::RectangleList<int> asked;

        {
            zqk::offscreen::RepaintRecorder recorder (e);
            p.busLevelDb.store (level);
            p.maxDuvaGrLeftDb.store (left);
            p.maxDuvaGrRightDb.store (right);
            p.maxCollapseExtraDb.store (collapse);
            p.attacking.store (i % 3 == 0);
            p.releasing.store (i % 4 == 1);
            p.overThreshold.store (i % 5 < 2);
            p.transportRunning.store (running);
            p.duvaCount.store (duvas);
            setParameter ("bus", (float)bus);
            if (i == 30)
                setParameter ("threshold", -30.0f);

            manual.advance (1000.0 / 60.0);
            e.timerCallback();
            reference.timerCallback();
            expected = zqk::offscreen::renderAtDeviceScale (reference, device);

            // Before the window paints: the levels move, the lamps turn, and
            // now and then the transport, the Sends and the bus change.
            p.busLevelDb.store (level + moveDb);
            p.maxDuvaGrLeftDb.store (left + moveDb);
            p.maxDuvaGrRightDb.store (right + moveDb);
            p.maxCollapseExtraDb.store (collapse + 0.3f * moveDb);
            p.attacking.store (i % 3 != 0);
            p.releasing.store (i % 4 != 1);
            p.overThreshold.store (i % 5 >= 2);
            if (i % 6 == 0)
                p.transportRunning.store (!running);
            if (i % 8 == 3)
                p.duvaCount.store (2 - duvas);
            if (i % 5 == 0)
                setParameter ("bus", (float)(bus + 1));

            asked = recorder.region();
        }

        zqk::offscreen::paintAskedAsTheWindowDoes (e, shown, asked, device);
        wrong += differingPixelsOfSameSize (shown, expected, panel) != 0 ? 1 : 0;
    }

    EXPECT_EQ (wrong, 0) << "frames of " << frames << " wrong at " << juce::roundToInt (scale * 100.0f)
                         << " %, device scale " << device << ", values moved by " << moveDb << " dB";
}

INSTANTIATE_TEST_SUITE_P (EditorAndDeviceScales, SumEditorWindowTest, ::testing::ValuesIn (windowCases()),
                          [] (const ::testing::TestParamInfo<WindowCase>& info)
                          {
                              const auto number = [] (float value)
                              { return juce::String (value).replaceCharacter ('.', 'p').toStdString(); };
                              return "Editor" + number (info.param.scale) + "Device" + number (info.param.device) +
                                     "Move" + number (info.param.moveDb) + "Db";
                          });

// Every picture the editor keeps follows a change of the UI scale on a HiDPI
// display, and a move to a display of another pixel scale: the editor then looks
// exactly like one opened at the new scale on the new display.
TEST_F (SumEditorTest, ChangingTheUiScaleOrTheDisplayLooksLikeAFreshEditor)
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
        editor.reset();
        auto& longOpen = open (row.fromScale);
        zqk::offscreen::renderAtDeviceScale (longOpen, row.fromDevice); // the pictures as they were
        longOpen.setUiScale (row.toScale);
        const auto after = zqk::offscreen::renderAtDeviceScale (longOpen, row.toDevice);

        editor.reset();
        auto& fresh = open (row.toScale);
        EXPECT_EQ (differingPixels (after, zqk::offscreen::renderAtDeviceScale (fresh, row.toDevice)), 0)
            << row.fromScale << " at device scale " << row.fromDevice << " to " << row.toScale << " at "
            << row.toDevice;
    }
}

// The curve, the bus chip and the meter are opaque and draw the backplate
// beneath their rounded corners themselves; it must be what the editor would show.
TEST_F (SumEditorTest, OpaqueChildrenShowTheBackplateInTheirCorners)
{
    for (const float scale : {0.5f, 1.0f})
    {
        editor.reset();
        auto& e = open (scale);
        const auto shown = zqk::offscreen::render (e);
        juce::Component* children[] = {&e.getTransferCurve(), &e.getBusChip()};

        for (auto* child : children)
        {
            ASSERT_TRUE (child->isOpaque());
            child->setVisible (false);
        }
        const auto hidden = zqk::offscreen::render (e);

        for (auto* child : children)
        {
            const auto b = child->getBounds();
            for (const auto corner :
                 {b.getTopLeft(), b.getTopRight() - juce::Point<int> (1, 0),
                  b.getBottomLeft() - juce::Point<int> (0, 1), b.getBottomRight() - juce::Point<int> (1, 1)})
                EXPECT_EQ (shown.getPixelAt (corner.x, corner.y), hidden.getPixelAt (corner.x, corner.y))
                    << "scale " << scale << " at " << corner.toString();
        }
    }
}

// Card k's status dot centre in a 1564 x 276 panel at scale 1 (one row of cards).
juce::Point<float> cardDot (int k)
{
    const float cw = (1564.0f - 42.0f) / 4.0f;
    return {(float)k * (cw + 14.0f) + cw - 16.0f - 8.0f, 95.0f + 10.0f + 15.0f};
}

TEST_F (SumEditorTest, ConnectionCardsGoFromLiveToStaleToGone)
{
    auto& e = open (1.0f);
    auto& p = processor();
    auto& panel = e.getConnectionPanel();
    p.transportRunning.store (true);

    p.duvaLevelDb[2].store (-12.0f);
    p.duvaGrDb[2].store (6.0f);
    p.duvaLevelDb[5].store (-20.0f);
    p.duvaSlotMask.store ((1u << 2) | (1u << 5));
    for (int i = 0; i < 5; ++i, manual.advance (100.0))
        panel.timerCallback();

    auto image = zqk::offscreen::render (panel);
    EXPECT_TRUE (colourNear (image, cardDot (0).x, cardDot (0).y, ZQKPalette::accentCyan, 12));
    EXPECT_TRUE (colourNear (image, cardDot (1).x, cardDot (1).y, ZQKPalette::accentCyan, 12));
    EXPECT_FALSE (colourNear (image, cardDot (2).x, cardDot (2).y, ZQKPalette::accentCyan, 60));

    // Slot 2 stops publishing: live for 1.5 s, then stale, then gone at 15 s.
    p.duvaSlotMask.store (1u << 5);
    auto step = [&] (double ms)
    {
        for (double t = 0.0; t < ms; t += 100.0)
        {
            manual.advance (100.0);
            panel.timerCallback();
        }
    };
    step (1300.0);
    auto rows = panel.makeRows();
    ASSERT_EQ (rows.size(), 2u);
    EXPECT_FALSE (rows[0].stale);

    step (400.0);
    rows = panel.makeRows();
    ASSERT_EQ (rows.size(), 2u);
    EXPECT_TRUE (rows[0].stale);
    EXPECT_EQ (rows[0].slot, 2);
    EXPECT_NEAR (rows[0].ageMs, 1700.0, 101.0);
    image = zqk::offscreen::render (panel);
    // The stale card's dot turns from cyan to the dim text colour.
    EXPECT_FALSE (colourNear (image, cardDot (0).x, cardDot (0).y, ZQKPalette::accentCyan, 60));
    EXPECT_TRUE (colourNear (image, cardDot (1).x, cardDot (1).y, ZQKPalette::accentCyan, 12));

    step (13400.0);
    rows = panel.makeRows();
    ASSERT_EQ (rows.size(), 1u);
    EXPECT_EQ (rows[0].slot, 5); // now "Duva 1", in the first card
    image = zqk::offscreen::render (panel);
    EXPECT_TRUE (colourNear (image, cardDot (0).x, cardDot (0).y, ZQKPalette::accentCyan, 12));
    EXPECT_FALSE (colourNear (image, cardDot (1).x, cardDot (1).y, ZQKPalette::accentCyan, 60));
}

TEST_F (SumEditorTest, EmptyBusHintAfterFifteenSecondsShowsTheOtherBusesCounts)
{
    auto& e = open (1.0f);
    auto& p = processor();
    auto& panel = e.getConnectionPanel();

    p.duvaSlotMask.store (1u << 3);
    panel.timerCallback();
    p.duvaSlotMask.store (0);
    p.sendsPerBus[1].store (2);
    p.sendsPerBus[4].store (1);
    manual.advance (14900.0);
    EXPECT_EQ (panel.makeRows().size(), 1u);
    manual.advance (200.0);
    ASSERT_TRUE (panel.makeRows().empty());

    // Inner area 1504 x 216 from (30, 30); title 0.34 of it; two chips centred.
    const auto image = zqk::offscreen::render (panel);
    const float chipTop = 30.0f + 0.34f * 216.0f + 46.0f + 8.0f;
    const float firstChip = 30.0f + 752.0f - 206.0f;
    EXPECT_TRUE (colourNear (image, firstChip + 8.0f, chipTop + 25.0f, busColours[1], 6));
    EXPECT_TRUE (colourNear (image, firstChip + 212.0f + 8.0f, chipTop + 25.0f, busColours[4], 6));
    EXPECT_FALSE (colourNear (image, firstChip + 2.0f * 212.0f + 8.0f, chipTop + 25.0f, busColours[5], 30));

    // No Sends anywhere: no chips.
    p.sendsPerBus[1].store (0);
    p.sendsPerBus[4].store (0);
    const auto bare = zqk::offscreen::render (panel);
    EXPECT_FALSE (colourNear (bare, firstChip + 8.0f, chipTop + 25.0f, busColours[1], 30));
}
} // namespace

// The Sum editor's words and where they go: the connection panel's wordings,
// its card grid and Out-bar rule, the tooltip of every child, the captions the
// editor and the transfer curve draw, and labels that fit their places at every
// menu scale.
#include "SumEditorSupport.h"

#include "DrawnGlyphs.h"
#include "ui/sum/ConnectionPanelTexts.h"

namespace
{
using namespace zqk::sumuitest;
namespace sumui = zqk::sumui;

// Checks the Sum editor's texts against fixed expectations. Pure wording helpers and the
// connection panel's static geometry helpers are compared directly. Tooltips are gathered by
// walking the editor's component tree. Captions and labels are checked by recording the glyphs a
// component draws and matching text, font, area and justification. Editor tests get a fresh editor
// from the fixture's open() at each menu scale, after editor.reset() drops the previous one. This
// constant is the one character the expected wordings put between words.
const juce::String dot = juce::String::charToString ((juce::juce_wchar)0x00b7);

// ---- Connection panel ----

TEST (ConnectionPanelTexts, EveryWording)
{
    // Each row holds a helper's output and its expected text. staleLine takes milliseconds and
    // prints seconds to one decimal, so 3240 gives 3.2s and 14990 rounds up to 15.0s. cardTitle
    // counts from zero, so 0 shows as Duva 1.
    const struct
    {
        juce::String made, expected;
    } rows[] = {
        {sumui::panelCountLine (3, 0), "3 SENDS  " + dot + "  BUS 0"},
        {sumui::panelCountLine (1, 12), "1 DUVA  " + dot + "  BUS 12"},
        {sumui::panelCountLine (0, 4), "0 SENDS  " + dot + "  BUS 4"},
        {sumui::panelCountLine (2, 15), "2 SENDS  " + dot + "  BUS 15"},
        {sumui::panelStatusLine (true, true, true), "another Sum on this bus - this one is in control"},
        {sumui::panelStatusLine (true, false, false), "another Sum on this bus - this one is overruled"},
        {sumui::panelStatusLine (false, true, false), "transport stopped"},
        {sumui::panelStatusLine (false, false, true), ""},
        {sumui::cardTitle (0), "Duva 1"},
        {sumui::cardTitle (15), "Duva 16"},
        {sumui::staleLine (3240.0), "stale " + dot + " last seen 3.2s ago"},
        {sumui::staleLine (1500.0), "stale " + dot + " last seen 1.5s ago"},
        {sumui::staleLine (14990.0), "stale " + dot + " last seen 15.0s ago"},
        {sumui::figureLabel (0), "In"},
        {sumui::figureLabel (1), "GR"},
        {sumui::figureLabel (2), "Out"},
        {sumui::emptyBusTitle (0), "No Sends publishing on Bus 0"},
        {sumui::emptyBusTitle (9), "No Sends publishing on Bus 9"},
        {sumui::emptyBusHint (3), "Add ZQK Duva to the tracks you want compressed, set them to Bus 3."},
        {sumui::otherBusChip (2, 1), "2 on Bus 1"},
        {sumui::otherBusChip (11, 14), "11 on Bus 14"},
    };

    // EXPECT rather than ASSERT, so every mismatched wording is reported in one run.
    for (const auto& row : rows)
        EXPECT_EQ (row.made, row.expected);
}

TEST (ConnectionPanelGrid, RowsAndCardRectangles)
{
    // The panel's own bounds at 100 % (1564 x 276) and at 50 % (782 x 138):
    // header 34 s, gap 10 s, cards (w - 42 s) / 4 wide, at most 130 s high.
    const struct
    {
        float scale;
        // k is the card's index; cards fill rows left to right, four per row, so card 4 of 5
        // starts the second row and card 9 of 16 sits in row 2, column 1.
        int cards, rows, k;
        juce::Rectangle<float> card;
    } rows[] = {
        {1.0f, 1, 1, 0, {0.0f, 95.0f, 380.5f, 130.0f}},      {1.0f, 4, 1, 3, {1183.5f, 95.0f, 380.5f, 130.0f}},
        {1.0f, 5, 2, 3, {1183.5f, 44.0f, 380.5f, 109.0f}},   {1.0f, 5, 2, 4, {0.0f, 167.0f, 380.5f, 109.0f}},
        {1.0f, 16, 4, 9, {394.5f, 167.0f, 380.5f, 47.5f}},   {1.0f, 16, 4, 15, {1183.5f, 228.5f, 380.5f, 47.5f}},
        {0.5f, 1, 1, 0, {0.0f, 47.5f, 190.25f, 65.0f}},      {0.5f, 5, 2, 4, {0.0f, 83.5f, 190.25f, 54.5f}},
        {0.5f, 16, 4, 6, {394.5f, 52.75f, 190.25f, 23.75f}},
    };

    // Worked at scale 1: cards are (1564 - 42) / 4 = 380.5 wide and step 394.5, leaving 14 between
    // columns. Rows share the 232 below y = 44. With two rows: 2 x 109 + 14 = 232, so the second
    // row starts at 44 + 123 = 167. A single 130-high row is centred: 44 + (232 - 130) / 2 = 95.
    for (const auto& row : rows)
    {
        const juce::Rectangle<float> bounds (1564.0f * row.scale, 276.0f * row.scale);
        const auto grid = ZQKConnectionPanel::cardGrid (bounds, row.cards, row.scale);
        EXPECT_EQ (grid.rows, row.rows) << row.cards << " cards at " << row.scale;
        const auto card = grid.card (row.k);
        EXPECT_NEAR (card.getX(), row.card.getX(), 1e-3f) << row.cards << " cards, card " << row.k;
        EXPECT_NEAR (card.getY(), row.card.getY(), 1e-3f) << row.cards << " cards, card " << row.k;
        EXPECT_NEAR (card.getWidth(), row.card.getWidth(), 1e-3f) << row.cards << " cards, card " << row.k;
        EXPECT_NEAR (card.getHeight(), row.card.getHeight(), 1e-3f) << row.cards << " cards, card " << row.k;
    }
}

// The rows fit out = in - GR + makeup mapped from -60..0 dB to 0..1 and clamped. For example, -30
// - 6 = -36 gives 24 / 60 = 0.4, and -12 + 24 = +12 clamps to 1. An input at or below -99 dB gives
// 0 whatever the makeup, though -99 + 60 alone would give 0.35.
TEST (ConnectionPanelGrid, OutBarFollowsInputLessReductionPlusMakeupButNotBelowMinus99)
{
    const struct
    {
        float in, gr, makeup, fraction;
    } rows[] = {
        {-30.0f, 6.0f, 0.0f, 0.4f},           {-12.0f, 0.0f, 24.0f, 1.0f}, {-30.0f, 40.0f, 0.0f, 0.0f},
        {-98.5f, 0.0f, 60.0f, 21.5f / 60.0f}, {-99.0f, 0.0f, 60.0f, 0.0f}, {-100.0f, 0.0f, 90.0f, 0.0f},
    };

    for (const auto& row : rows)
        EXPECT_NEAR (ZQKConnectionPanel::outFraction (row.in, row.gr, row.makeup), row.fraction, 1e-5f)
            << row.in << " dB in, " << row.gr << " dB GR, " << row.makeup << " dB makeup";
}

// ---- Tooltips ----

void collectTooltipClients (juce::Component& parent, std::vector<std::pair<juce::Component*, juce::String>>& out)
{
    // Depth-first over all descendants. Every TooltipClient is recorded even with an empty
    // tooltip, so unlisted components can be checked for having none.
    for (auto* child : parent.getChildren())
    {
        if (auto* client = dynamic_cast<juce::TooltipClient*> (child))
            out.push_back ({child, client->getTooltip()});
        collectTooltipClients (*child, out);
    }
}

TEST_F (SumEditorTest, EveryChildCarriesExactlyItsTooltip)
{
    auto& e = open();
    // Keyed by component pointer; knobs are looked up by their component ID through findKnob.
    const std::map<juce::Component*, juce::String> expected{
        {&e.getBusChip(),
         "Bus id. Every ZQK Duva set to this bus is summed by, and compressed to, this Sum's settings."},
        {&e.getMeter(), "The deepest reduction any Duva is applying. Under Adaptive the Sends no longer agree, so this "
                        "is the hardest-hit track."},
        {&e.getReleaseSyncChoice(),
         "Locks Release to the host tempo. The Sum resolves the division to milliseconds from its own playhead, so the "
         "Sends need no tempo of their own. Falls back to the Release knob if the host reports no BPM."},
        {e.findKnob ("collapse"), "Adds up to 4 dB of fast extra reduction on hard hits, then blooms back."},
        {e.findKnob ("globaldethpf"), "Global detector high-pass filter. Shapes the Sum detector and every Duva "
                                      "detector without filtering the audio."},
        {e.findKnob ("globaldetlpf"), "Global detector low-pass filter. Shapes the Sum detector and every Duva "
                                      "detector without filtering the audio."},
        {e.findKnob ("lag"), "Delays when every Duva applies its already-computed gain reduction, letting the initial "
                             "transient through before compression clamps down. Detection itself is unchanged. "
                             "Session-wide, not per-bus."},
        {&e.getAutoButton(), "Program-dependent release: transient material releases fast, sustained material slow. "
                             "The Release knob still sets the centre. Auto brackets it from a quarter to four times."},
        {&e.getBypassButton(),
         "Bypass: the Sum publishes a unity (transparent) decision. Sends stay latency-compensated."},
        {&e.getNullButton(),
         "Null test: every Duva outputs processed minus its aligned dry signal. Inert while bypassed."},
        {&e.getUpdateButton(), "A new version of ZQK is available. Click to go to the downloads page."},
    };

    std::vector<std::pair<juce::Component*, juce::String>> clients;
    collectTooltipClients (e, clients);
    // A floor rather than an exact count, so the walk is shown to reach deep enough without tying
    // the test to the card's button count.
    EXPECT_GE (clients.size(), 25u); // 13 knobs, 3 choices, 5 buttons, chip, meter, 2 labels and the card's buttons

    size_t withTooltip = 0;
    for (const auto& [component, tooltip] : clients)
    {
        const auto found = expected.find (component);
        // Any client missing from the map must return an empty string.
        const auto wanted = found != expected.end() ? found->second : juce::String();
        EXPECT_EQ (tooltip, wanted) << component->getComponentID() << " " << component->getName();
        // Counts map entries met during the walk. Matching the map's size proves each expected
        // component is really inside the editor's tree.
        withTooltip += found != expected.end() ? 1 : 0;
    }
    EXPECT_EQ (withTooltip, expected.size()) << "every child of the table is a child of the editor";
}

TEST_F (SumEditorTest, QuickStartCardShowsTheKitsSteps)
{
    auto& e = open (-1.0f, false);
    EXPECT_EQ (e.getTutorialCard().steps, ZQKTutorialCard::defaultSteps());
}

// ---- Captions ----

juce::Font boldFont (float height)
{
    // Callers pass the design height already multiplied by the scale.
    return juce::Font (height, juce::Font::bold);
}

TEST_F (SumEditorTest, EditorCaptionsAreDrawnWhereTheyBelong)
{
    for (const float scale : {1.0f, 0.5f})
    {
        editor.reset();
        auto& e = open (scale);
        const auto& layout = e.getLayout();
        const auto s = layout.scale;
        // One recording per scale; every caption below is searched in it.
        const auto glyphs = zqk::test::recordDrawnGlyphs (e);
        const auto centred = juce::Justification::centred;

        struct Caption
        {
            juce::String text;
            float height; // design units
            juce::Rectangle<float> area;
            juce::Justification justification;
        };
        // The title's box is fixed design coordinates times s. Each other box comes from the
        // editor's own layout.
        std::vector<Caption> captions{
            {"ZENQUARK  " + dot + "  SUM",
             15.0f,
             {60.0f * s, 145.0f * s, 420.0f * s, 22.0f * s},
             juce::Justification::centredLeft},
            {"BUS", 16.0f, layout.busCaption.toFloat(), centred},
        };

        // Section titles sit in a band 36 s high, starting 10 s below the box's top.
        auto frame = [&] (const juce::String& title, juce::Rectangle<int> box)
        {
            const auto r = box.toFloat();
            captions.push_back ({title, 26.0f, {r.getX(), r.getY() + 10.0f * s, r.getWidth(), 36.0f * s}, centred});
        };
        // knobSections and layout.sections are indexed together, so both must list the sections in
        // the same order.
        for (size_t i = 0; i < sumui::knobSections.size(); ++i)
            frame (sumui::knobSections[i].title, layout.sections[i].bounds);
        frame ("Distribution", layout.distributionBox);
        frame ("Tempo", layout.tempoBox);
        frame ("Cohesion", layout.cohesionBox);

        // g runs across all sections, so layout.knobs must hold every knob in section order. Each
        // name's box widens the knob by 24 s on each side and starts 6 s below it.
        size_t g = 0;
        for (const auto& section : sumui::knobSections)
            for (const auto& knob : section.knobs)
            {
                const auto k = layout.knobs[g++].toFloat();
                captions.push_back (
                    {knob.displayName,
                     21.0f,
                     {k.getX() - 24.0f * s, k.getBottom() + 6.0f * s, k.getWidth() + 48.0f * s, 26.0f * s},
                     centred});
            }

        // Index i pairs with layout.lamps[i]; the first two lamps carry the same word.
        const char* const lampCaptions[] = {"ENGAGED", "ENGAGED", "OVER", "COLLAPSE"};
        for (size_t i = 0; i < 4; ++i)
        {
            const auto lamp = layout.lamps[i];
            // Halves the width in integers before converting. x 100 and width 25 give centre 112.
            const auto m = (float)(lamp.getX() + lamp.getWidth() / 2);
            captions.push_back ({lampCaptions[i],
                                 11.0f,
                                 {m - 30.0f * s, (float)lamp.getBottom() + 3.0f * s, 60.0f * s, 14.0f * s},
                                 centred});
        }

        auto choice = [&] (const juce::String& text, juce::Rectangle<int> bounds)
        {
            const auto r = bounds.toFloat();
            // The caption band is 26 s high and ends 4 s above the control's top.
            captions.push_back ({text, 18.0f, {r.getX(), r.getY() - 30.0f * s, r.getWidth(), 26.0f * s}, centred});
        };
        choice ("Law", layout.distBounds);
        choice ("Detector", layout.detectorBounds);
        choice ("Release Sync", layout.releaseSyncBounds);

        for (const auto& caption : captions)
            EXPECT_TRUE (zqk::test::drawnAsText (glyphs, caption.text, boldFont (caption.height * s), caption.area,
                                                 caption.justification))
                << "scale " << scale;
    }
}

TEST_F (SumEditorTest, TransferCurveTitleScaleAndGridEveryTwelveDecibels)
{
    for (const float scale : {1.0f, 0.5f})
    {
        editor.reset();
        auto& curve = open (scale).getTransferCurve();
        const float w = (float)curve.getWidth(), h = (float)curve.getHeight();
        const float m = 0.13f * juce::jmin (w, h), ph = h - 2.0f * m;
        // levelY maps -60 dB to the plot's bottom (h - m) and 0 dB to its top (m). With h = 300
        // and w = 400, m = 39 and ph = 222, so -12 dB lands at 261 - 0.8 x 222 = 83.4.
        auto levelY = [&] (int v) { return h - m - (float)(v + 60) / 60.0f * ph; };

        // Drawn afresh, not copied from its cached layers, at two device pixels per pixel.
        curve.cachesLayers = false;
        const auto glyphs = zqk::test::recordDrawnGlyphs (curve, 2.0f);

        // Title size is 3.8 % of the height, never under 10 px. Both headers sit 10 px down, in
        // the left and right halves, 14 px in from the edges.
        const float ft = juce::jmax (0.038f * h, 10.0f);
        EXPECT_TRUE (zqk::test::drawnAsText (glyphs, "TRANSFER CURVE", boldFont (ft),
                                             {14.0f, 10.0f, 0.5f * w, 1.6f * ft}, juce::Justification::topLeft))
            << "scale " << scale;
        EXPECT_TRUE (zqk::test::drawnAsText (glyphs, "no signal", boldFont (ft),
                                             {0.5f * w, 10.0f, 0.5f * w - 14.0f, 1.6f * ft},
                                             juce::Justification::topRight))
            << "scale " << scale;

        // Six level labels, -60 to 0 in 12 dB steps, right-aligned 6 px before the plot, each
        // centred vertically on its level.
        const float fs = juce::jmax (0.036f * h, 9.0f);
        for (int v = -60; v <= 0; v += 12)
            EXPECT_TRUE (zqk::test::drawnAsText (glyphs, juce::String (v), juce::Font (fs),
                                                 {0.0f, levelY (v) - fs, m - 6.0f, 2.0f * fs},
                                                 juce::Justification::centredRight))
                << "scale " << scale;

        // A faint line across the plot at each labelled level and none between them,
        // probed left of where the curve and the diagonal rise.
        const auto image = zqk::offscreen::render (curve);
        const float x = m + 0.02f * (w - 2.0f * m);
        // The reference pixel sits at -54 dB, halfway between two grid levels, where no line
        // should be.
        const auto plain = image.getPixelAt ((int)x, juce::roundToInt (levelY (-54)));
        // Only the inner levels -48, -36, -24 and -12 are probed; -60 and 0 lie on the plot's
        // edges.
        for (int v = -48; v < 0; v += 12)
        {
            // The line is sampled at the floor of its y. The midpoint 6 dB above it is sampled
            // rounded and must match the plain pixel within 1.
            const auto line = image.getPixelAt ((int)x, (int)std::floor (levelY (v)));
            EXPECT_GE (channelDistance (line, plain), 5) << v << " dB at scale " << scale;
            EXPECT_LE (channelDistance (image.getPixelAt ((int)x, juce::roundToInt (levelY (v + 6))), plain), 1)
                << v + 6 << " dB at scale " << scale;
        }
    }
}

// ---- Labels that fit ----

// Every option of a choice control is drawn whole, inside its own segment clear
// of the margin the segment keeps at its sides (the larger of 16 % and 10 px),
// where neither the dividers nor the rounded outline reach. Fitting goes by the
// glyphs' advances; their ink may stick out of those by a fraction of a pixel.
void expectOptionsInsideTheirSegments (ZQKSegmented& choice, float scale)
{
    const auto glyphs = zqk::test::recordDrawnGlyphs (choice);
    const auto count = choice.options.size();
    const float segmentWidth = (float)choice.getWidth() / (float)count;
    // Room is the segment less its margin, plus half a pixel of ink allowance at each side. A 120
    // px segment loses max(19.2, 10) and gets 101.8. A 50 px segment loses the 10 px floor and
    // gets 41.
    const float room = segmentWidth - juce::jmax (0.16f * segmentWidth, 10.0f) + 2.0f * 0.5f;
    // The run carries the previous match's end into the next search, so options must be drawn in
    // order and without repeats.
    zqk::test::GlyphRun run;

    for (int i = 0; i < count; ++i)
    {
        const auto label = choice.options[i].toUpperCase();
        const juce::Rectangle<float> segment ((float)i * segmentWidth, 0.0f, segmentWidth, (float)choice.getHeight());
        // ASSERT stops at the first miss, since the run's position would be meaningless after it.
        ASSERT_TRUE (zqk::test::drawnInside (glyphs, label, segment.withSizeKeepingCentre (room, segment.getHeight()),
                                             run.end, &run))
            << "scale " << scale;

        // Never narrower than it needs to be: full width wherever it fits.
        if (scale == 1.0f)
        {
            // Only at full scale must labels keep full width; smaller scales may squeeze them
            // horizontally.
            EXPECT_GT (glyphs[run.begin].font.getHorizontalScale(), 0.999f) << label;
        }
    }

    // After the last option nothing else may remain in the recording.
    EXPECT_EQ (run.end, glyphs.size()) << "nothing but the options is drawn";
}

TEST_F (SumEditorTest, ChoiceLabelsAndTheMeterCaptionFitTheirPlacesAtEveryMenuScale)
{
    // Every scale a menu can pick, from 30 % to 100 %.
    for (const float scale : {0.3f, 0.5f, 0.6f, 0.75f, 1.0f})
    {
        editor.reset();
        auto& e = open (scale);

        for (auto* choice : {&e.getDetectorChoice(), &e.getDistChoice(), &e.getReleaseSyncChoice()})
            expectOptionsInsideTheirSegments (*choice, scale);

        auto& meter = e.getMeter();
        EXPECT_TRUE (zqk::test::drawnInside (zqk::test::recordDrawnGlyphs (meter), "GAIN REDUCTION",
                                             zqk::test::meterCaptionStrip (meter)))
            << "scale " << scale;

        // The curve's level scale, in the margin left of the plot: every label whole.
        auto& curve = e.getTransferCurve();
        const float w = (float)curve.getWidth(), h = (float)curve.getHeight();
        const float m = 0.13f * juce::jmin (w, h), ph = h - 2.0f * m;
        // Same margin and font as the grid test above, recomputed for the editor open at this
        // scale.
        const float fs = juce::jmax (0.036f * h, 9.0f);
        curve.cachesLayers = false;
        const auto glyphs = zqk::test::recordDrawnGlyphs (curve, 2.0f);
        zqk::test::GlyphRun run;
        // The shared run requires the labels in ascending order from -60 to 0.
        for (int v = -60; v <= 0; v += 12)
        {
            const float y = h - m - (float)(v + 60) / 60.0f * ph;
            // The right edge gets the same half pixel of ink allowance as the choice segments.
            EXPECT_TRUE (zqk::test::drawnInside (glyphs, juce::String (v), {0.0f, y - fs, m - 6.0f + 0.5f, 2.0f * fs},
                                                 run.end, &run))
                << v << " dB at scale " << scale;
        }
    }
}
} // namespace

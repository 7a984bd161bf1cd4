/*
 * Draws the Sum editor's panel of Duva slots from values the processor publishes in atomics. A 10
 * Hz timer stamps each slot whose bit is set in the slot mask and appends its input level to a
 * 40-step ring for that slot. paint asks makeRows which slots to show, asks cardGrid where the
 * cards sit, and draws a header and one card per row. When the processor holds no slot, or no rows
 * are left, a dashed hint frame takes the place of the cards, with chips for the other buses that
 * have Sends. The timer and every paint read the processor, so stopTicking must come before the
 * processor goes.
 */
#include "ui/sum/ZQKConnectionPanel.h"

#include "engine/sum/ZQKSumProcessor.h"
#include "ui/kit/ZQKPalette.h"
#include "ui/sum/ConnectionPanelTexts.h"

#include <cmath>

namespace
{
// Each atomic is read on its own for display, and nothing here orders one load against another.
constexpr auto relaxed = std::memory_order_relaxed;

// Returns the plain (denormalised) value of the parameter, or the fallback when the tree has no
// parameter with that id.
float parameterValue (ZQKSumProcessor& processor, const char* id, float fallback)
{
    if (auto* parameter = processor.apvts.getParameter (id))
        return parameter->convertFrom0to1 (parameter->getValue());

    return fallback;
}
} // namespace

ZQKConnectionPanel::ZQKConnectionPanel (ZQKSumProcessor& p) : processor (p)
{
    // Seeding at -100 dB keeps a new slot's graph on the floor: paintCard's (dB + 60) / 60 scale
    // clamps anything at or below -60 dB to 0.
    for (auto& ring : levelHistory)
        ring.fill (-100.0f);

    // Clicks pass through the panel to whatever lies beneath it.
    setInterceptsMouseClicks (false, false);
    startTimerHz (10);
}

int ZQKConnectionPanel::currentBus() const
{
    // The bus is rounded and then clamped, so 3.6 gives 4 and -1 gives 0. A missing parameter
    // gives bus 0.
    const float bus = parameterValue (processor, "bus", 0.0f);
    return juce::jlimit (0, 15, juce::roundToInt (bus));
}

float ZQKConnectionPanel::makeupDb() const
{
    return parameterValue (processor, "makeup", 0.0f);
}

// Only slots flagged in the mask this tick get a stamp and a sample. A slot that drops out keeps
// its last-seen time and a frozen history, and makeRows ages it from that time.
void ZQKConnectionPanel::timerCallback()
{
    const double now = clock.millisecondCounterHiRes();
    const auto mask = processor.duvaSlotMask.load (relaxed);

    for (int i = 0; i < numSlots; ++i)
    {
        if ((mask & (1u << i)) == 0)
            continue;

        lastSeenMs[(size_t)i] = now;
        // historyPos always points at the oldest sample. The new level overwrites it and the index
        // then advances by one, wrapping from 39 back to 0.
        levelHistory[(size_t)i][(size_t)historyPos[(size_t)i]] = processor.duvaLevelDb[(size_t)i].load (relaxed);
        historyPos[(size_t)i] = (historyPos[(size_t)i] + 1) % historyLength;
    }

    // The panel repaints on every tick even when no bit changed, because card ages and the stale
    // and live cut-offs depend on time alone.
    repaint();
}

std::vector<ZQKConnectionPanel::PanelRow> ZQKConnectionPanel::makeRows() const
{
    const double now = clock.millisecondCounterHiRes();
    const auto mask = processor.duvaSlotMask.load (relaxed);
    std::vector<PanelRow> rows;

    for (int i = 0; i < numSlots; ++i)
    {
        const double seen = lastSeenMs[(size_t)i];
        // A slot never seen has lastSeenMs 0 and gets an age of 1e12 ms, which lies outside both
        // windows unless its bit is set right now.
        const double age = seen > 0.0 ? now - seen : 1e12;

        // A slot is live if it is flagged now or was seen under 1.5 s ago, stale if it was seen
        // 1.5 to 15 s ago, and dropped after that. For example, a slot unflagged and seen 4000 ms
        // ago gives a stale row with ageMs 4000.
        if ((mask & (1u << i)) != 0 || age < liveForMs)
            rows.push_back ({i, false, age});
        else if (age < staleForMs)
            rows.push_back ({i, true, age});
    }

    return rows;
}

void ZQKConnectionPanel::paint (juce::Graphics& g)
{
    const int bus = currentBus();

    // Without a slot the Sum reads nothing: no Sends to show, and no Sends to blame.
    if (const auto status = processor.getSlotStatus(); status != zqk::bridge::SlotStatus::held)
    {
        paintHint (g, zqk::sumui::noSlotTitle(), zqk::sumui::noSlotHint (status), {});
        return;
    }

    const auto rows = makeRows();

    // An empty list means every slot has been gone for 15 s or more, or was never seen.
    if (rows.empty())
    {
        paintEmptyBusHint (g, bus);
        return;
    }

    // Only live rows count in the header, while stale cards still take a place in the grid.
    int liveCount = 0;
    for (const auto& row : rows)
        if (!row.stale)
            ++liveCount;

    const int n = (int)rows.size();
    const auto grid = cardGrid (getLocalBounds().toFloat(), n, scaleFactor);
    paintHeader (g, bus, liveCount, grid.headerHeight);
    // The makeup is read once per paint and shared by every card's Out figure.
    const float makeup = makeupDb();

    for (int position = 0; position < n; ++position)
        paintCard (g, rows[(size_t)position], position, grid.card (position), makeup);
}

ZQKConnectionPanel::CardGrid ZQKConnectionPanel::cardGrid (juce::Rectangle<float> bounds, int cards, float scale)
{
    const float k = scale;
    const float h = bounds.getHeight();
    // The header is capped at the panel height, and the top gap at what remains, so available
    // never goes negative from these two steps.
    const float hb = juce::jmin (h, 34.0f * k);
    const float topGap = juce::jmin (h - hb, 10.0f * k);
    const float available = (h - hb) - topGap;

    CardGrid grid;
    grid.headerHeight = hb;
    // The grid has four columns, and (cards + 3) / 4 rounds up, so 6 cards give 2 rows and 0 cards
    // still give 1.
    grid.rows = juce::jmax (1, (cards + 3) / 4);
    grid.gap = 14.0f * k;
    grid.left = bounds.getX();
    grid.cardWidth = (bounds.getWidth() - 3.0f * grid.gap) / 4.0f;
    // Worked example at scale 1 with height 400 and 6 cards: header 34, gap 10, available 356. The
    // card height is min(130, (356 - 14) / 2) = 130, and top = y + 44 + (356 - 274) / 2 = y + 85.
    grid.cardHeight = juce::jmin (130.0f * k, (available - grid.gap * (float)(grid.rows - 1)) / (float)grid.rows);
    grid.top = bounds.getY() + hb + topGap +
               (available - ((float)grid.rows * grid.cardHeight + grid.gap * (float)(grid.rows - 1))) / 2.0f;
    return grid;
}

juce::Rectangle<float> ZQKConnectionPanel::CardGrid::card (int k) const
{
    // Card 5 lands in column 1 and row 1, one card width plus one gap from the left and one card
    // height plus one gap down.
    return {left + (float)(k % 4) * (cardWidth + gap), top + (float)(k / 4) * (cardHeight + gap), cardWidth,
            cardHeight};
}

float ZQKConnectionPanel::outFraction (float inDb, float grDb, float makeupDb)
{
    // At -99 dB or below the slot is treated as silent, so no makeup can light the bar.
    if (inDb <= -99.0f)
        return 0.0f;

    // For example, an input of -12 dB with 6 dB of reduction and 3 dB of makeup gives (-12 - 6 + 3
    // + 60) / 60 = 0.75.
    return juce::jlimit (0.0f, 1.0f, (inDb - grDb + makeupDb + 60.0f) / 60.0f);
}

void ZQKConnectionPanel::paintEmptyBusHint (juce::Graphics& g, int bus) const
{
    std::vector<int> otherBuses;
    // The chips cover every bus other than the current one that reports at least one Send, in
    // ascending bus order.
    for (int b = 0; b < 16; ++b)
        if (b != bus && processor.sendsPerBus[(size_t)b].load (relaxed) >= 1)
            otherBuses.push_back (b);

    paintHint (g, zqk::sumui::emptyBusTitle (bus), zqk::sumui::emptyBusHint (bus), otherBuses);
}

void ZQKConnectionPanel::paintHint (juce::Graphics& g, const juce::String& title, const juce::String& hint,
                                    const std::vector<int>& otherBuses) const
{
    const float k = scaleFactor;
    const auto bounds = getLocalBounds().toFloat();
    const float x = bounds.getX(), y = bounds.getY(), w = bounds.getWidth(), h = bounds.getHeight();

    // The frame sits 1.5 * k inside the bounds so that half of the 2.5 * k dashed stroke stays
    // visible. It is then cut into 9 * k dashes with 7 * k gaps.
    juce::Path frame, dashed;
    frame.addRoundedRectangle (x + 1.5f * k, y + 1.5f * k, juce::jmax (w - 3.0f * k, 0.0f),
                               juce::jmax (h - 3.0f * k, 0.0f), 14.0f * k);
    const float dashes[] = {9.0f * k, 7.0f * k};
    juce::PathStrokeType (2.5f * k, juce::PathStrokeType::mitered, juce::PathStrokeType::butt)
        .createDashedStroke (dashed, frame, dashes, 2);
    g.setColour (ZQKPalette::text.withAlpha (0.3f));
    g.fillPath (dashed);

    const float inset = 30.0f * k;
    const float ix = x + inset, iy = y + inset;
    const float iw = juce::jmax (w - 2.0f * inset, 0.0f), ih = juce::jmax (h - 2.0f * inset, 0.0f);
    // The title takes half of the inner height, or 34 % of it when a row of chips has to fit below
    // the hint.
    const float th = (otherBuses.empty() ? 0.5f : 0.34f) * ih;

    g.setColour (ZQKPalette::text);
    g.setFont (juce::Font (30.0f * k, juce::Font::bold));
    g.drawText (title, juce::Rectangle<float> (ix, iy, iw, th), juce::Justification::centredBottom, false);

    const float hh = juce::jmin (ih - th, 46.0f * k);
    g.setColour (ZQKPalette::textDim);
    g.setFont (juce::Font (24.0f * k));
    g.drawText (hint, juce::Rectangle<float> (ix, iy + th, iw, hh), juce::Justification::centredTop, false);

    if (otherBuses.empty())
        return;

    const float chipWidth = 200.0f * k, chipGap = 12.0f * k;
    const float count = (float)otherBuses.size();
    const float total = chipWidth * count + chipGap * (count - 1.0f);
    // The chips are laid out as one centred row with no wrapping.
    float chipX = ix + iw / 2.0f - total / 2.0f;
    const float chipY = iy + th + hh + 8.0f * k;
    // For example, with an inner height of 300 at k = 1 and chips present: th = 102, hh = 46, and
    // what is left is 152. That is capped at 66, so chipH = 50.
    const float chipH = juce::jmax (juce::jmin (ih - th - hh, 66.0f * k) - 16.0f * k, 0.0f);

    for (const int b : otherBuses)
    {
        const juce::Rectangle<float> chip (chipX, chipY, chipWidth, chipH);
        g.setColour (busColours[(size_t)b]);
        g.fillRoundedRectangle (chip, 8.0f * k);
        g.setColour (ZQKPalette::ink);
        g.drawRoundedRectangle (chip, 8.0f * k, 2.0f * k);
        g.setFont (juce::Font (20.0f * k, juce::Font::bold));
        g.drawText (zqk::sumui::otherBusChip (processor.sendsPerBus[(size_t)b].load (relaxed), b), chip,
                    juce::Justification::centred, false);
        chipX += chipWidth + chipGap;
    }
}

void ZQKConnectionPanel::paintHeader (juce::Graphics& g, int bus, int liveCount, float hb) const
{
    const float k = scaleFactor;
    // The count and the status share one box of header height: the count is aligned left and the
    // status right.
    const auto box = getLocalBounds().toFloat().withHeight (hb);

    g.setColour (ZQKPalette::textDim);
    g.setFont (juce::Font (22.0f * k, juce::Font::bold));
    g.drawText (zqk::sumui::panelCountLine (liveCount, bus), box, juce::Justification::centredLeft, false);

    // The two-Sums line in bold amber, "transport stopped" in plain dim text.
    const bool anotherSum = processor.anotherSumOnMyBus.load (relaxed);
    const auto status = zqk::sumui::panelStatusLine (anotherSum, processor.inControl.load (relaxed),
                                                     processor.transportRunning.load (relaxed));
    g.setColour (anotherSum ? ZQKPalette::accentAmber : ZQKPalette::textDim);
    g.setFont (juce::Font (20.0f * k, anotherSum ? juce::Font::bold : juce::Font::plain));
    g.drawText (status, box, juce::Justification::centredRight, false);
}

void ZQKConnectionPanel::paintCard (juce::Graphics& g, const PanelRow& row, int position, juce::Rectangle<float> card,
                                    float makeup) const
{
    const float k = scaleFactor;
    const bool stale = row.stale;

    // A stale card keeps its layout but is drawn fainter, and it shows an age line in place of the
    // three figures.
    g.setColour (ZQKPalette::text.withAlpha (stale ? 0.05f : 0.09f));
    g.fillRoundedRectangle (card, 12.0f * k);
    g.setColour (ZQKPalette::ink.withAlpha (stale ? 0.5f : 1.0f));
    g.drawRoundedRectangle (card, 12.0f * k, 2.5f * k);

    const float ix = card.getX() + 16.0f * k, iy = card.getY() + 10.0f * k;
    const float iw = juce::jmax (card.getWidth() - 32.0f * k, 0.0f);
    const float ih = juce::jmax (card.getHeight() - 20.0f * k, 0.0f);
    const float tt = juce::jmin (0.42f * ih, 30.0f * k);
    const float ds = juce::jmin (iw, 16.0f * k);
    const float dot = 13.0f * k;

    g.setColour (stale ? ZQKPalette::textDim : ZQKPalette::accentCyan);
    // The status dot is centred in a square of side ds at the right end of the title row.
    g.fillEllipse (ix + iw - ds + (ds - dot) / 2.0f, iy + (tt - dot) / 2.0f, dot, dot);

    g.setColour (ZQKPalette::text.withAlpha (stale ? 0.55f : 1.0f));
    g.setFont (juce::Font (juce::jmax (juce::jmin (0.86f * tt, 24.0f * k), 11.0f), juce::Font::bold));
    // The title follows the card's position in the list, not its slot number.
    g.drawText (zqk::sumui::cardTitle (position), juce::Rectangle<float> (ix, iy, iw - ds, tt),
                juce::Justification::centredLeft, false);

    const float lt = iy + tt, lh = ih - tt;

    if (stale)
    {
        g.setColour (ZQKPalette::textDim);
        g.setFont (juce::Font (19.0f * k));
        g.drawText (zqk::sumui::staleLine (row.ageMs), juce::Rectangle<float> (ix, lt, iw, lh),
                    juce::Justification::centredLeft, false);
        return;
    }

    const auto slot = (size_t)row.slot;
    // Live figures are read straight from the processor at paint time. Only the graph uses the
    // timer's history.
    const float inDb = processor.duvaLevelDb[slot].load (relaxed);
    const float grDb = processor.duvaGrDb[slot].load (relaxed);

    // Three figures share the inner width, less two gaps of 7 * k.
    const float fw = (iw - 14.0f * k) / 3.0f;
    const float fwd = juce::jmax (fw, 0.0f);
    const float lb = juce::jmin (0.4f * lh, 16.0f * k);
    const float bh = juce::jmax (lh - lb - 2.0f * k, 4.0f * k);
    const float bt = lt + lb;
    const float bc = juce::jmin (0.5f * bh, 3.0f * k);

    for (int j = 0; j < 3; ++j)
    {
        const float fx = ix + (float)j * (fw + 7.0f * k);

        g.setColour (ZQKPalette::textDim);
        g.setFont (juce::Font (juce::jmax (0.82f * lb, 8.0f), juce::Font::bold));
        g.drawText (zqk::sumui::figureLabel (j), juce::Rectangle<float> (fx, lt, fwd, lb), juce::Justification::topLeft,
                    false);

        g.setColour (ZQKPalette::ink.withAlpha (0.55f));
        g.fillRoundedRectangle (fx, bt, fwd, bh, bc);

        if (j == 0)
        {
            juce::Path graph;
            for (int p = 0; p < historyLength; ++p)
            {
                // The walk starts at historyPos, the oldest sample, so the line runs from oldest
                // on the left to newest on the right. p / 39 places the 40 points exactly across
                // the width.
                const float db = levelHistory[slot][(size_t)((historyPos[slot] + p) % historyLength)];
                const float v = juce::jlimit (0.0f, 1.0f, (db + 60.0f) / 60.0f);
                const juce::Point<float> point (fx + (float)p / 39.0f * fwd, bt + bh - v * bh);

                if (p == 0)
                    graph.startNewSubPath (point);
                else
                    graph.lineTo (point);
            }

            g.setColour (ZQKPalette::text.withAlpha (0.95f));
            g.strokePath (graph, juce::PathStrokeType (juce::jmax (1.5f * k, 1.0f), juce::PathStrokeType::curved,
                                                       juce::PathStrokeType::rounded));
        }
        else if (j == 1)
        {
            // The reduction bar grows from the right edge and is full at 24 dB, so 6 dB fills a
            // quarter. A fill narrower than half a pixel is not drawn.
            const float f = juce::jlimit (0.0f, 1.0f, grDb / 24.0f);
            if (f * fwd > 0.5f)
            {
                g.setColour (ZQKPalette::accentOrange.withAlpha (0.95f));
                g.fillRoundedRectangle (fx + fwd - f * fwd, bt, f * fwd, bh, bc);
            }
        }
        else
        {
            // The output bar grows from the left edge by outFraction.
            const float f = outFraction (inDb, grDb, makeup);
            if (f * fwd > 0.5f)
            {
                g.setColour (ZQKPalette::text.withAlpha (0.95f));
                g.fillRoundedRectangle (fx, bt, f * fwd, bh, bc);
            }
        }
    }
}

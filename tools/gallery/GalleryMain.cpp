// zqk_gallery [out.png]: renders every widget of the editor kit in each of its
// states, and both embedded backplates, into one PNG sheet for a visual check.

#include "ParameterHost.h"
#include "ui/kit/ZQKKit.h"
#include "ui/kit/ZQKSegmented.h"

#include <BinaryData.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <iostream>

namespace
{
// The sheet's ground; tileColour is a little lighter and is also snapshot's default fill, so each
// widget is drawn over the same colour as the tile it sits on.
const juce::Colour sheetColour{0xff241128};
const juce::Colour tileColour{0xff2e1634};

// Flows captioned tiles into rows under section titles.
class Sheet
{
public:
    // widthToUse is the sheet's full pixel width; tiles wrap to a new row once they would reach
    // past width minus the right margin.
    explicit Sheet (int widthToUse) : width (widthToUse) {}

    void section (const juce::String& title)
    {
        // Closes the current row first, so a title never shares a row with earlier tiles.
        newRow();
        // The title band spans the width between the margins and is 40 px tall; advancing y by 48
        // leaves room for the rule render draws 2 px under it.
        entries.push_back ({title, {}, {margin, y, width - 2 * margin, 40}, true});
        y += 48;
    }

    void tile (const juce::String& caption, const juce::Image& image)
    {
        // The image gets 8 px of padding on each side and a 120 px minimum width so captions have
        // room. A 90 x 90 knob gives tileW = max(90, 120) + 16 = 136 and tileH = 90 + 16 + 36 =
        // 142.
        const auto tileW = juce::jmax (image.getWidth(), 120) + 16;
        const auto tileH = image.getHeight() + 16 + captionHeight;

        // Wraps only when a row already holds something; newRow resets x to the left margin before
        // the tile is placed.
        if (x + tileW > width - margin)
            newRow();

        entries.push_back ({caption, image, {x, y, tileW, tileH}, false});
        x += tileW + gap;
        // rowHeight keeps the tallest tile in the row, so newRow moves y past all of them and not
        // just the last one.
        rowHeight = juce::jmax (rowHeight, tileH);
    }

    juce::Image render()
    {
        // Adds the last row's height into y; without this the bottom row would fall outside the
        // image, whose height comes from y.
        newRow();
        // The image is opaque RGB and sized to the laid-out content plus a bottom margin.
        juce::Image sheet (juce::Image::RGB, width, y + margin, true);
        juce::Graphics g (sheet);
        g.fillAll (sheetColour);

        for (const auto& e : entries)
        {
            // A title is drawn as gold bold text sitting on the bottom of its band, with a 1 px
            // faint rule under the band.
            if (e.isTitle)
            {
                g.setColour (ZQKPalette::capGoldDark);
                g.setFont (juce::Font (26.0f, juce::Font::bold));
                g.drawText (e.text, e.bounds, juce::Justification::bottomLeft, false);
                g.setColour (ZQKPalette::textFaint);
                g.fillRect (e.bounds.getX(), e.bounds.getBottom() + 2, e.bounds.getWidth(), 1);
                continue;
            }

            g.setColour (tileColour);
            g.fillRoundedRectangle (e.bounds.toFloat(), 6.0f);
            // Centres the image horizontally in its tile, 8 px below the tile's top; a 90 px image
            // in a 136 px tile starts 23 px in.
            g.drawImageAt (e.image, e.bounds.getX() + (e.bounds.getWidth() - e.image.getWidth()) / 2,
                           e.bounds.getY() + 8);
            g.setColour (ZQKPalette::textDim);
            g.setFont (juce::Font (14.0f));
            // The caption takes the tile's bottom 36 px, inset 4 px on each side, and wraps to at
            // most two lines.
            g.drawFittedText (e.text, e.bounds.withTop (e.bounds.getBottom() - captionHeight).reduced (4, 0),
                              juce::Justification::centred, 2);
        }

        return sheet;
    }

private:
    // One laid-out item with absolute bounds on the sheet; titles carry an empty image and only
    // use text and bounds.
    struct Entry
    {
        juce::String text;
        juce::Image image;
        juce::Rectangle<int> bounds;
        bool isTitle;
    };

    void newRow()
    {
        // rowHeight is 0 at the start and straight after a title, so y does not advance twice;
        // otherwise y moves down by the tallest tile plus the gap.
        if (rowHeight > 0)
            y += rowHeight + gap;

        x = margin;
        rowHeight = 0;
    }

    static constexpr int margin = 24, gap = 12, captionHeight = 36;
    // x and y are the next free position; rowHeight is the tallest tile in the row being filled.
    int width, x = margin, y = margin, rowHeight = 0;
    std::vector<Entry> entries;
};

juce::Image snapshot (juce::Component& c, juce::Colour background = tileColour)
{
    // Paints the component and its children into an opaque image of its current size. The fill
    // matters because RGB has no alpha, so translucent parts blend over it. The component does not
    // need to be on screen.
    juce::Image image (juce::Image::RGB, c.getWidth(), c.getHeight(), true);
    juce::Graphics g (image);
    g.fillAll (background);
    c.paintEntireComponent (g, false);
    return image;
}

// Draws a button through a look-and-feel with chosen hover and press flags,
// which a snapshot cannot produce without a mouse.
juce::Image buttonImage (juce::LookAndFeel& lf, juce::TextButton& button, bool highlighted, bool down)
{
    // Calls the look-and-feel directly instead of painting the button, so the button does not need
    // that look-and-feel installed.
    juce::Image image (juce::Image::RGB, button.getWidth(), button.getHeight(), true);
    juce::Graphics g (image);
    g.fillAll (tileColour);
    // Chooses buttonOnColourId for a toggled-on button and buttonColourId otherwise, then passes
    // the same hover and press flags to both the background and the text drawing.
    lf.drawButtonBackground (g, button,
                             button.findColour (button.getToggleState() ? juce::TextButton::buttonOnColourId
                                                                        : juce::TextButton::buttonColourId),
                             highlighted, down);
    lf.drawButtonText (g, button, highlighted, down);
    return image;
}

using zqk::test::ParameterHost;

void addZqkLook (Sheet& sheet)
{
    sheet.section ("ZQKLookAndFeel: text buttons and capped knobs");
    // Outlives every button and knob below, which all detach from it before they are destroyed.
    ZQKLookAndFeel lf;

    const struct
    {
        const char* text;
        juce::Colour face;
        bool on;
        int w, h;
    } buttons[] = {{"Settings", juce::Colour (0xff3a3a3a), false, 120, 40},
                   {"Update Available", ZQKPalette::accentAmber, false, 200, 34},
                   {"Got It", ZQKPalette::accentCyan, false, 188, 52},
                   {"Don't Show Again", juce::Colour (0xffe6e0d0), false, 188, 52},
                   {"Toggled on", ZQKPalette::accentPink, true, 150, 50},
                   {"Tiny", ZQKPalette::accentOrange, false, 60, 20}};

    for (const auto& b : buttons)
    {
        // Both colour ids are set to the same face, so the entries differ by toggle state alone.
        // Off-state text is ink on faces brighter than 0.5 and text otherwise; the pale 0xffe6e0d0
        // face therefore gets ink.
        juce::TextButton button (b.text);
        button.setLookAndFeel (&lf);
        button.setBounds (0, 0, b.w, b.h);
        button.setColour (juce::TextButton::buttonColourId, b.face);
        button.setColour (juce::TextButton::buttonOnColourId, b.face);
        button.setColour (juce::TextButton::textColourOffId,
                          b.face.getBrightness() > 0.5f ? ZQKPalette::ink : ZQKPalette::text);
        button.setColour (juce::TextButton::textColourOnId, ZQKPalette::ink);
        button.setToggleState (b.on, juce::dontSendNotification);
        sheet.tile (juce::String (b.on ? "on" : "off") + ", " + juce::String (b.h) + " px", snapshot (button));
        // Detaches lf before the button goes out of scope at the end of the iteration.
        button.setLookAndFeel (nullptr);
    }

    // Three cap values times three positions give nine 90 x 90 knobs. The cap reaches the
    // look-and-feel through the component property "zqkCap", and captions read, for example,
    // "zqkCap 1, 0.5".
    for (const auto cap : {0, 1, 2})
    {
        for (const auto position : {0.0, 0.5, 1.0})
        {
            juce::Slider knob (juce::Slider::RotaryVerticalDrag, juce::Slider::NoTextBox);
            knob.setLookAndFeel (&lf);
            knob.setRange (0.0, 1.0);
            knob.setValue (position, juce::dontSendNotification);
            knob.getProperties().set ("zqkCap", cap);
            knob.setBounds (0, 0, 90, 90);
            sheet.tile ("zqkCap " + juce::String (cap) + ", " + juce::String (position, 1), snapshot (knob));
            knob.setLookAndFeel (nullptr);
        }
    }
}

void addOvButtons (Sheet& sheet)
{
    // Hovered and pressed states appear only here because buttonImage draws them without a mouse.
    sheet.section ("OVButtonLookAndFeel: toggles (off, hovered, on, custom accent) and a momentary button");
    OVButtonLookAndFeel lf;

    const struct
    {
        const char* label;
        const char* text;
        bool toggles, on, hovered, down;
        juce::uint32 accent;
        int h;
    } states[] = {
        {"off", "BYPASS", true, false, false, false, 0, 62},
        {"off, hovered", "BYPASS", true, false, true, false, 0, 62},
        {"on, default accent", "BYPASS", true, true, false, false, 0, 62},
        {"on, accent cyan", "NULL", true, true, false, false, 0xff2fe6d9, 62},
        {"on, accent amber", "AUTO", true, true, true, false, 0xffffd166, 64},
        {"momentary, pressed", "PUSH", false, false, true, true, 0xff76ba4b, 40},
        {"momentary, up", "PUSH", false, false, false, false, 0xff76ba4b, 40},
        {"20 px caption", "ADVANCED", true, false, false, false, 0, 20},
    };

    for (const auto& s : states)
    {
        juce::TextButton button (s.text);
        button.setBounds (0, 0, 150, s.h);
        button.setClickingTogglesState (s.toggles);
        button.setToggleState (s.on, juce::dontSendNotification);

        // An accent of 0 means the ovAccentColour property is never set, so the look-and-feel's
        // default accent is used. Other accents are stored as their ARGB value cast to int.
        if (s.accent != 0)
            button.getProperties().set (ovAccentColour, (int)s.accent);

        sheet.tile (s.label, buttonImage (lf, button, s.hovered, s.down));
    }
}

void addOvKnobs (Sheet& sheet)
{
    // Nine knobs, 20 px to 136 px square; the ovBipolar flag and the optional ovAccentColour
    // travel as component properties.
    sheet.section ("OVKnobLookAndFeel: unipolar, bipolar, accents and sizes");
    OVKnobLookAndFeel lf;

    const struct
    {
        const char* label;
        double position;
        bool bipolar;
        juce::uint32 accent;
        int size;
    } knobs[] = {
        {"unipolar 0", 0.0, false, 0, 100},
        {"unipolar 0.3", 0.3, false, 0, 100},
        {"unipolar 1", 1.0, false, 0, 100},
        {"bipolar 0.25", 0.25, true, 0xff2fe6d9, 100},
        {"bipolar 0.5", 0.5, true, 0xff2fe6d9, 100},
        {"bipolar 0.75", 0.75, true, 0xff2fe6d9, 100},
        {"accent pink 0.6", 0.6, false, 0xffff3d9a, 72},
        {"20 px", 0.7, false, 0, 20},
        {"136 px", 0.45, false, 0xffffce54, 136},
    };

    for (const auto& k : knobs)
    {
        juce::Slider knob;
        setupKnob (knob);
        knob.setLookAndFeel (&lf);
        knob.setRange (0.0, 1.0);
        knob.setValue (k.position, juce::dontSendNotification);
        // The entries set the look-and-feel, range and value after setupKnob, and the bipolar flag
        // is set on every knob, false included.
        knob.getProperties().set (ovBipolar, k.bipolar);

        if (k.accent != 0)
            knob.getProperties().set (ovAccentColour, (int)k.accent);

        knob.setBounds (0, 0, k.size, k.size);
        sheet.tile (k.label, snapshot (knob));
        knob.setLookAndFeel (nullptr);
    }
}

void addMeters (Sheet& sheet)
{
    // Sizes are in pixels; the first entry is half the size of the next three.
    sheet.section ("ZQKGrMeter: idle, live with peak markers, held, other caption, both editors' sizes");

    const struct
    {
        const char* label;
        float left, right, peakLeft, peakRight;
        bool held;
        const char* caption;
        int w, h;
    } meters[] = {
        {"idle (Sum size / 2)", 0.0f, 0.0f, 0.0f, 0.0f, false, "Gain Reduction", 121, 250},
        {"live, peaks 13 / 5", 8.0f, 2.5f, 13.0f, 5.0f, false, "Gain Reduction", 242, 500},
        {"held", 8.0f, 2.5f, 13.0f, 5.0f, true, "Gain Reduction", 242, 500},
        {"full scale", 24.0f, 24.0f, 24.0f, 24.0f, false, "Gain Reduction", 242, 500},
        {"Duva size, long caption", 6.2f, 3.2f, 9.0f, 7.0f, false, "Applied Gain Reduction", 250, 326},
    };

    for (const auto& m : meters)
    {
        ZQKGrMeter meter;
        // The meter reads time only through the clock lambda, which here returns this local. The
        // peak values are fed at t = 1000 and the current values one clock second later, so one
        // meter holds both readings.
        double now = 1000.0;
        meter.clock = [&now] { return now; };
        meter.setBounds (0, 0, m.w, m.h);
        meter.setGainReduction (m.peakLeft, m.peakRight);
        now += 1.0;
        meter.setGainReduction (m.left, m.right);
        // held and caption are assigned after the readings and before the snapshot.
        meter.held = m.held;
        meter.caption = m.caption;
        sheet.tile (m.label, snapshot (meter));
    }
}

void addBusChips (Sheet& sheet)
{
    sheet.section ("ZQKBusChip: bus colours, a live-Sum mask with one bus (dimmed steps), Duva corners");
    // All chips share this single 0 to 15 integer parameter registered on the host; each iteration
    // assigns its bus value just before painting.
    ParameterHost host;
    auto* bus = new juce::AudioParameterInt ("bus", "Bus", 0, 15, 0);
    host.addParameter (bus);

    const struct
    {
        const char* label;
        int bus;
        juce::uint32 mask;
        bool tight;
        int w, h;
    } chips[] = {
        {"bus 0", 0, 0, false, 200, 78},
        {"bus 3", 3, 0, false, 200, 78},
        {"bus 7", 7, 0, false, 200, 78},
        {"bus 10", 10, 0, false, 200, 78},
        {"bus 15", 15, 0, false, 200, 78},
        {"only bus 4 live: dimmed", 4, 1u << 4, false, 200, 78},
        {"Duva, tight corners", 12, 0, true, 400, 140},
    };

    for (const auto& c : chips)
    {
        ZQKBusChip chip;
        chip.busParameter = bus;
        *bus = c.bus;

        // A mask of 0 leaves getActiveMask unset. 1u << 4 is 16, which has only bit 4 set, so only
        // bus 4 counts as live.
        if (c.mask != 0)
            chip.getActiveMask = [mask = c.mask] { return mask; };

        // tightCorners is set only for the larger 400 x 140 Duva-sized chip.
        chip.tightCorners = c.tight;
        chip.setBounds (0, 0, c.w, c.h);
        sheet.tile (c.label, snapshot (chip));
    }
}

void addSegmented (Sheet& sheet)
{
    // 4 + 2 + 7 options give 13 tiles, one per selection.
    sheet.section ("ZQKSegmented: the Sum editor's three controls, every selection");
    ParameterHost host;

    const struct
    {
        const char* id;
        juce::StringArray options;
        juce::Colour colour;
        bool prominent;
        int w, h;
    } controls[] = {
        {"dist", {"Standard", "Adaptive", "Density", "Peer"}, ZQKPalette::accentCyan, true, 340, 78},
        {"detector", {"Peak", "RMS"}, ZQKPalette::text, false, 218, 66},
        {"releasesync", {"Off", "1/32", "1/16", "1/8T", "1/8", "1/4T", "1/4"}, ZQKPalette::text, false, 366, 78},
    };

    for (const auto& c : controls)
    {
        // One choice parameter per control, registered on the host, and reused for every snapshot
        // of that control.
        auto* parameter = new juce::AudioParameterChoice (c.id, c.id, c.options, 0);
        host.addParameter (parameter);

        for (int i = 0; i < c.options.size(); ++i)
        {
            ZQKSegmented control;
            control.choiceParameter = parameter;
            control.options = c.options;
            control.selectedColour = c.colour;
            control.prominent = c.prominent;
            control.setBounds (0, 0, c.w, c.h);
            // segmentValueForIndex turns option i of n into the value written through
            // setValueNotifyingHost; this happens after the control is set up and before it is
            // painted.
            parameter->setValueNotifyingHost (segmentValueForIndex (i, c.options.size()));
            sheet.tile (juce::String (c.id) + ": " + c.options[i], snapshot (control));
        }
    }
}

void addCards (Sheet& sheet)
{
    // Each card is laid out over a parent the size of its editor at the given scale, and painted
    // over the surface colour.
    sheet.section ("ZQKTutorialCard: Sum and Duva at 50 % over their editors, Sum centred in a smaller parent");
    ZQKLookAndFeel lf;

    const struct
    {
        const char* label;
        ZQKTutorialCard::Deliverable deliverable;
        float scale;
        int w, h;
    } cards[] = {
        {"Sum at 50 %", ZQKTutorialCard::Deliverable::sum, 0.5f, 840, 755},
        {"Duva at 50 %", ZQKTutorialCard::Deliverable::duva, 0.5f, 280, 872},
        {"Sum at 100 % in a 700 x 500 parent", ZQKTutorialCard::Deliverable::sum, 1.0f, 700, 500},
    };

    for (const auto& c : cards)
    {
        ZQKTutorialCard card (c.deliverable);
        card.setLookAndFeel (&lf);
        card.steps = ZQKTutorialCard::defaultSteps();
        // Every fixed size is scaled and rounded to whole pixels; at 0.5, for instance, a 30 px
        // height becomes 15. The third entry keeps full size and shrinks the parent instead.
        card.cardWidth = juce::roundToInt ((float)card.cardWidth * c.scale);
        card.cardHeight = juce::roundToInt ((float)card.cardHeight * c.scale);
        card.titleFontHeight = (float)juce::roundToInt (card.titleFontHeight * c.scale);
        card.bodyFontHeight = (float)juce::roundToInt (card.bodyFontHeight * c.scale);
        card.stepBlockHeight = (float)juce::roundToInt (card.stepBlockHeight * c.scale);
        card.setBounds (0, 0, c.w, c.h);
        sheet.tile (c.label, snapshot (card, ZQKPalette::surface));
        card.setLookAndFeel (nullptr);
    }
}

void addBackplates (Sheet& sheet)
{
    // The captions report the decoded pixel size, so a mismatch with the tile's stretched size is
    // visible.
    sheet.section ("Embedded backplates, stretched to each editor's 50 % size (840 x 755 and 280 x 872)");

    const struct
    {
        const char* label;
        const char* data;
        int size, w, h;
    } plates[] = {
        {"backplate_sum_png", BinaryData::backplate_sum_png, BinaryData::backplate_sum_pngSize, 840, 755},
        {"backplate_duva_png", BinaryData::backplate_duva_png, BinaryData::backplate_duva_pngSize, 280, 872},
    };

    for (const auto& p : plates)
    {
        // Decodes the embedded PNG through ImageCache, then stretches it to fill the whole tile,
        // ignoring aspect ratio.
        const auto image = juce::ImageCache::getFromMemory (p.data, p.size);
        juce::Image tile (juce::Image::RGB, p.w, p.h, true);
        juce::Graphics g (tile);
        g.drawImage (image, juce::Rectangle<float> (0.0f, 0.0f, (float)p.w, (float)p.h),
                     juce::RectanglePlacement::stretchToFit, false);
        sheet.tile (juce::String (p.label) + " (" + juce::String (image.getWidth()) + " x " +
                        juce::String (image.getHeight()) + ")",
                    tile);
    }
}
} // namespace

int main (int argc, char** argv)
{
    // JUCE's GUI subsystem stays initialised for the whole run, because components, fonts and
    // image codecs are used throughout.
    const juce::ScopedJuceInitialiser_GUI juce;
    // A relative path, or the default gallery.png, resolves against the working directory.
    const auto output = juce::File::getCurrentWorkingDirectory().getChildFile (argc > 1 ? argv[1] : "gallery.png");

    // The sections are added in this order, so the sheet shows them top to bottom in the same
    // order.
    Sheet sheet (1900);
    addZqkLook (sheet);
    addOvButtons (sheet);
    addOvKnobs (sheet);
    addMeters (sheet);
    addBusChips (sheet);
    addSegmented (sheet);
    addCards (sheet);
    addBackplates (sheet);

    // Deletes the file first, because a FileOutputStream opened on an existing file appends to it
    // instead of replacing it.
    output.deleteFile();
    juce::FileOutputStream out (output);
    juce::PNGImageFormat png;

    // Exits with 1 if the file cannot be opened or the encode fails; on success it prints the full
    // path and returns 0.
    if (!out.openedOk() || !png.writeImageToStream (sheet.render(), out))
    {
        std::cerr << "cannot write " << output.getFullPathName() << "\n";
        return 1;
    }

    std::cout << output.getFullPathName() << "\n";
    return 0;
}

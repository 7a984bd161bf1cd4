/*
 * Turns design-canvas coordinates into window pixels by multiplying each number by a scale and
 * rounding it, then fills a DuvaLayout with every rectangle the editor uses. makeDuvaLayout
 * derives the scale from a window width, makeDuvaLayoutAtScale takes it directly, and both end in
 * the same table of design rectangles.
 */
#include "ui/duva/DuvaEditorLayout.h"

namespace zqk::duvaeditor
{
int scaleDesignValue (float designValue, float scale) noexcept
{
    return juce::roundToInt (designValue * scale);
}

juce::Rectangle<int> scaleDesignRect (float x, float y, float w, float h, float scale) noexcept
{
    return {scaleDesignValue (x, scale), scaleDesignValue (y, scale), scaleDesignValue (w, scale),
            scaleDesignValue (h, scale)};
}

juce::Point<int> windowSizeForScale (float scale) noexcept
{
    return {scaleDesignValue ((float)designWidth, scale), scaleDesignValue ((float)designHeight, scale)};
}

DuvaLayout makeDuvaLayout (int width, bool advanced)
{
    // A 280-pixel-wide window gives scale 0.5, so the update button's design rectangle (170, 22,
    // 220, 30) becomes (85, 11, 110, 15).
    return makeDuvaLayoutAtScale ((float)width / (float)designWidth, advanced);
}

DuvaLayout makeDuvaLayoutAtScale (float s, bool advanced)
{
    const auto r = [s] (float x, float y, float w, float h) { return scaleDesignRect (x, y, w, h, s); };

    DuvaLayout l;
    l.scale = s;

    l.updateButton = r (170, 22, 220, 30);
    l.busLabelArea = r (80, 138, 400, 24);
    l.busChip = r (80, 168, 400, 140);
    l.statusArea = r (44, 322, 472, 48);
    l.liveSumRowArea = r (44, 374, 472, 40);
    l.inputTrimKnobArea = r (216, 424, 128, 128);

    // Every knob sits 40 units below its panel's top; columns at 128, 228 and 328.
    l.linkPanelArea = r (44, 624, 472, 186);
    l.linkKnobArea = r (228, 664, 104, 104);

    l.cohesionPanelArea = r (44, 822, 472, 186);
    l.dryWetKnobArea = r (128, 862, 104, 104);
    // Off, the knob's left edge is 228, and 228 + 104 / 2 = 280 is the canvas's middle; on, it
    // moves right so the Dry/Wet knob can take the left column.
    l.duvaToSumKnobArea = r (advanced ? 328.0f : 228.0f, 862, 104, 104);
    l.advancedButton = r (374, 832, 126, 28);

    l.sidechainPanelArea = r (44, 1020, 472, 186);
    l.hpfKnobArea = r (128, 1060, 104, 104);
    l.lpfKnobArea = r (328, 1060, 104, 104);

    l.grMeter = r (155, 1224, 250, 326);
    // At scale 1 these half-unit x values round to their even neighbours, 78 and 438.
    l.attackIndicatorArea = r (77.5f, 1344, 44, 44);
    l.releaseIndicatorArea = r (438.5f, 1344, 44, 44);
    l.modeRowArea = r (44, 1562, 472, 34);
    l.bypassButton = r (150, 1670, 160, 32);
    l.settingsButton = r (326, 1670, 60, 32);

    l.card.cardWidth = scaleDesignValue (500, s);
    l.card.cardHeight = scaleDesignValue (1180, s);
    l.card.titleFontHeight = (float)scaleDesignValue (28, s);
    l.card.bodyFontHeight = (float)scaleDesignValue (21, s);
    l.card.stepBlockHeight = (float)scaleDesignValue (230, s);
    return l;
}
} // namespace zqk::duvaeditor

// Where every child and every laid-out rectangle lands, at each menu scale and
// at a stored scale that is none of them.
#include "DuvaEditorFixture.h"
#include "WindowFitProbes.h"
#include "ui/duva/DuvaEditorFactory.h"
#include "ui/duva/DuvaEditorLayout.h"

#include <BinaryData.h>

namespace zqk::test
{
namespace
{
    using Rect = juce::Rectangle<int>;

    // A rectangle on the 560-wide design canvas, kept in floats so half units such as 77.5 survive
    // until scaling; the name is used for lookup and in failure messages.
    struct DesignRect
    {
        const char* name;
        float x, y, w, h;
    };

    // The design canvas, advanced controls off.
    const DesignRect designAreas[] = {
        {"busLabelArea", 80, 138, 400, 24},           {"statusArea", 44, 322, 472, 48},
        {"liveSumRowArea", 44, 374, 472, 40},         {"inputTrimKnobArea", 216, 424, 128, 128},
        {"linkPanelArea", 44, 624, 472, 186},         {"linkKnobArea", 228, 664, 104, 104},
        {"cohesionPanelArea", 44, 822, 472, 186},     {"dryWetKnobArea", 128, 862, 104, 104},
        {"duvaToSumKnobArea", 228, 862, 104, 104},    {"sidechainPanelArea", 44, 1020, 472, 186},
        {"hpfKnobArea", 128, 1060, 104, 104},         {"lpfKnobArea", 328, 1060, 104, 104},
        {"attackIndicatorArea", 77.5f, 1344, 44, 44}, {"releaseIndicatorArea", 438.5f, 1344, 44, 44},
        {"modeRowArea", 44, 1562, 472, 34},
    };

    // Finds the DuvaLayout field with the given name by linear search; an unknown name records a
    // non-fatal failure and returns an empty rectangle, so the comparison that follows fails as
    // well.
    Rect areaNamed (const duvaeditor::DuvaLayout& l, const juce::String& name)
    {
        const std::pair<const char*, Rect> all[] = {
            {"busLabelArea", l.busLabelArea},
            {"statusArea", l.statusArea},
            {"liveSumRowArea", l.liveSumRowArea},
            {"inputTrimKnobArea", l.inputTrimKnobArea},
            {"linkPanelArea", l.linkPanelArea},
            {"linkKnobArea", l.linkKnobArea},
            {"cohesionPanelArea", l.cohesionPanelArea},
            {"dryWetKnobArea", l.dryWetKnobArea},
            {"duvaToSumKnobArea", l.duvaToSumKnobArea},
            {"sidechainPanelArea", l.sidechainPanelArea},
            {"hpfKnobArea", l.hpfKnobArea},
            {"lpfKnobArea", l.lpfKnobArea},
            {"attackIndicatorArea", l.attackIndicatorArea},
            {"releaseIndicatorArea", l.releaseIndicatorArea},
            {"modeRowArea", l.modeRowArea},
        };
        for (const auto& [n, r] : all)
            if (name == n)
                return r;
        ADD_FAILURE() << "no area " << name;
        return {};
    }

    // Each of x, y, width and height is rounded on its own, not the edges. At scale 0.5 the attack
    // indicator's (77.5, 1344, 44, 44) becomes (39, 672, 22, 22), the figure the half-scale
    // example below expects.
    Rect scaled (const DesignRect& d, float s)
    {
        return {juce::roundToInt (d.x * s), juce::roundToInt (d.y * s), juce::roundToInt (d.w * s),
                juce::roundToInt (d.h * s)};
    }

    // A stored scale and the editor size it must produce.
    struct ScaleRow
    {
        float scale;
        int width, height;
    };
} // namespace

class DuvaEditorLayoutAtScale : public DuvaEditorTest, public ::testing::WithParamInterface<ScaleRow>
{
};

// The five menu scales and 0.55, which a preferences file may hold.
INSTANTIATE_TEST_SUITE_P (Scales, DuvaEditorLayoutAtScale,
                          ::testing::Values (ScaleRow{0.3f, 168, 523}, ScaleRow{0.5f, 280, 872},
                                             ScaleRow{0.6f, 336, 1046}, ScaleRow{0.75f, 420, 1308},
                                             ScaleRow{1.0f, 560, 1744}, ScaleRow{0.55f, 308, 959}));

// The editor must open at the row's size, fixed, with every area, child and tutorial-card measure
// at the design value times the scale.
TEST_P (DuvaEditorLayoutAtScale, EveryChildAndAreaSitsOnTheScaledCanvas)
{
    const auto row = GetParam();
    storeScale (row.scale);
    auto& e = open();

    ASSERT_EQ (e.getWidth(), row.width);
    ASSERT_EQ (e.getHeight(), row.height);
    EXPECT_FALSE (e.isResizable());

    // The scale is taken from the width the editor must have, not from row.scale, so the expected
    // areas follow the window width: 168 / 560 gives 0.3, and 1744 × 0.3 = 523.2 rounds to the 523
    // height.
    const auto s = (float)row.width / 560.0f;
    const auto& l = e.getLayout();

    for (const auto& d : designAreas)
        EXPECT_EQ (areaNamed (l, d.name), scaled (d, s)) << d.name;

    // Each child's bounds must equal its design rectangle scaled; the names only label failures.
    const std::pair<juce::Component*, DesignRect> children[] = {
        {&button ("Update Available"), {"updateButton", 170, 22, 220, 30}},
        {&child<ZQKBusChip>(), {"busChip", 80, 168, 400, 140}},
        {&knob ("inputtrim"), {"inputTrimKnob", 216, 424, 128, 128}},
        {&knob ("stereolink"), {"stereoLinkKnob", 228, 664, 104, 104}},
        {&knob ("drywet"), {"dryWetKnob", 128, 862, 104, 104}},
        {&knob ("sendtosum"), {"duvaToSumKnob", 228, 862, 104, 104}},
        {&button ("Advanced"), {"advancedButton", 374, 832, 126, 28}},
        {&knob ("dethpf"), {"detHpfKnob", 128, 1060, 104, 104}},
        {&knob ("detlpf"), {"detLpfKnob", 328, 1060, 104, 104}},
        {&child<ZQKGrMeter>(), {"grMeter", 155, 1224, 250, 326}},
        {&button ("Bypass"), {"bypassButton", 150, 1670, 160, 32}},
        {&settingsButton(), {"settingsButton", 326, 1670, 60, 32}},
    };
    for (const auto& [component, d] : children)
        EXPECT_EQ (component->getBounds(), scaled (d, s)) << d.name;

    // The tutorial card covers the whole editor, and its own sizes scale from the design values:
    // at 0.3 a card 500 wide becomes 150 and a 28-high title font 8.4, rounded to 8.
    auto& card = child<ZQKTutorialCard>();
    EXPECT_EQ (card.getBounds(), e.getLocalBounds());
    EXPECT_EQ (card.cardWidth, juce::roundToInt (500.0f * s));
    EXPECT_EQ (card.cardHeight, juce::roundToInt (1180.0f * s));
    EXPECT_EQ (card.titleFontHeight, (float)juce::roundToInt (28.0f * s));
    EXPECT_EQ (card.bodyFontHeight, (float)juce::roundToInt (21.0f * s));
    EXPECT_EQ (card.stepBlockHeight, (float)juce::roundToInt (230.0f * s));
}

// Builds layouts straight from a width and the advanced flag, with no editor, and checks worked
// figures.
TEST_F (DuvaEditorTest, LayoutExamplesAtFullHalfAndSmallestScale)
{
    using duvaeditor::makeDuvaLayout;

    // Full size: the design values, with the half-unit indicators rounded to even.
    const auto full = makeDuvaLayout (560, false);
    EXPECT_EQ (full.attackIndicatorArea, Rect (78, 1344, 44, 44));
    EXPECT_EQ (full.releaseIndicatorArea, Rect (438, 1344, 44, 44));
    EXPECT_EQ (full.cohesionPanelArea, Rect (44, 822, 472, 186));
    EXPECT_EQ (full.grMeter, Rect (155, 1224, 250, 326));

    const auto half = makeDuvaLayout (280, false);
    EXPECT_EQ (half.busChip, Rect (40, 84, 200, 70));
    EXPECT_EQ (half.bypassButton, Rect (75, 835, 80, 16));
    EXPECT_EQ (half.settingsButton, Rect (163, 835, 30, 16));
    EXPECT_EQ (half.attackIndicatorArea, Rect (39, 672, 22, 22));
    EXPECT_EQ (half.releaseIndicatorArea, Rect (219, 672, 22, 22));

    // At width 168 each panel's x is 44 × 0.3 = 13.2, rounded to 13, and its width 472 × 0.3 =
    // 141.6, rounded to 142.
    const auto small = makeDuvaLayout (168, false);
    for (const auto& panel : {small.linkPanelArea, small.cohesionPanelArea, small.sidechainPanelArea})
    {
        EXPECT_EQ (panel.getX(), 13);
        EXPECT_EQ (panel.getWidth(), 142);
    }
    EXPECT_EQ (small.card.cardWidth, 150);
    EXPECT_EQ (small.card.cardHeight, 354);
    EXPECT_EQ (small.card.titleFontHeight, 8.0f);
}

// Opens at the fixture's stored scale of 0.5, so the design position (228, 862) of the Duva-to-Sum
// knob becomes (114, 431) with advanced controls off.
TEST_F (DuvaEditorTest, AdvancedMovesOnlyTheDuvaToSumKnobAndLayoutIsRepeatable)
{
    auto& e = open();
    auto& toggle = button ("Advanced");
    auto& sendToSum = knob ("sendtosum");
    const auto off = e.getLayout();

    // The synchronous notification lays the editor out again before the layout is read.
    toggle.setToggleState (true, juce::sendNotificationSync);
    const auto on = e.getLayout();
    EXPECT_EQ (on.duvaToSumKnobArea, Rect (164, 431, 52, 52));
    EXPECT_EQ (off.duvaToSumKnobArea, Rect (114, 431, 52, 52));
    EXPECT_EQ (sendToSum.getBounds(), on.duvaToSumKnobArea);

    // Nothing else moves.
    auto onWithOffKnob = on;
    onWithOffKnob.duvaToSumKnobArea = off.duvaToSumKnobArea;
    // The on layout, given back the off knob area, must equal the off layout field for field: the
    // knob is the only thing that moves.
    EXPECT_TRUE (onWithOffKnob == off);

    toggle.setToggleState (false, juce::sendNotificationSync);
    EXPECT_TRUE (e.getLayout() == off);
    EXPECT_EQ (sendToSum.getBounds(), off.duvaToSumKnobArea);

    // Laying out twice more must give the same layout, so resized has no effect that builds up.
    e.resized();
    e.resized();
    EXPECT_TRUE (e.getLayout() == off);
}
// A host may give the window another size than the one asked for (a DAW whose
// plug-in window is never narrower than its own toolbar): the canvas then fits
// uniformly, centred, and nothing leaves the window.
TEST_F (DuvaEditorTest, AWindowOfAnySizeShowsTheWholeCanvasInProportion)
{
    const juce::Point<int> design{560, 1744};
    const auto artwork =
        juce::ImageCache::getFromMemory (BinaryData::backplate_duva_png, BinaryData::backplate_duva_pngSize);
    // Each row gives a window size and the canvas area expected inside it. At 1000 × 755 the
    // height limits: 755 / 1744 ≈ 0.433, so the canvas is 242 wide and sits at x = (1000 − 242) /
    // 2 = 379; at 280 × 1000 it is 872 high at y = (1000 − 872) / 2 = 64.
    const WindowFitRow rows[] = {
        {168, 523, {0, 0, 168, 523}},   {280, 872, {0, 0, 280, 872}},   {336, 1046, {0, 0, 336, 1046}},
        {420, 1308, {0, 0, 420, 1308}}, {560, 1744, {0, 0, 560, 1744}}, {438, 872, {79, 0, 280, 872}},
        {600, 872, {160, 0, 280, 872}}, {280, 1000, {0, 64, 280, 872}}, {1000, 755, {379, 0, 242, 755}},
    };

    auto& e = open();
    // Published once before the loop, so every size below is laid out with the same Sum state.
    publish (1u, true);
    for (const auto& row : rows)
    {
        // A tick after each resize lets the editor's timer path run at the new size before
        // anything is measured.
        e.setSize (row.width, row.height);
        e.tickNow();
        const auto s = row.scale (design);
        const auto origin = row.area.getPosition();

        // The meter, Bypass and the settings button where the canvas puts them, in the window.
        const std::pair<juce::Component*, DesignRect> visible[] = {
            {&child<ZQKGrMeter>(), {"grMeter", 155, 1224, 250, 326}},
            {&button ("Bypass"), {"bypassButton", 150, 1670, 160, 32}},
            {&settingsButton(), {"settingsButton", 326, 1670, 60, 32}},
        };
        for (const auto& [component, d] : visible)
        {
            // A child's place is its design rectangle scaled by the fitted canvas, moved to the
            // canvas origin.
            EXPECT_EQ (component->getBounds(), scaled (d, s) + origin)
                << d.name << ", " << row.width << " x " << row.height;
            EXPECT_TRUE (e.getLocalBounds().contains (component->getBounds())) << d.name;
        }

        // The backplate image and the four fractional points are handed to expectWindowFit along
        // with the row.
        expectWindowFit (e, row, design, artwork, {{0.02f, 0.005f}, {0.035f, 0.5f}, {0.035f, 0.97f}, {0.975f, 0.3f}});
    }
}

// The processor's editor factory is static and shared, so it is saved here and put back at the end
// for the tests that follow.
TEST_F (DuvaEditorTest, CreateEditorBuildsTheDuvaEditorOnceInstalled)
{
    const auto previous = ZQKDuvaProcessor::editorFactory;
    ZQKDuvaProcessor::editorFactory = nullptr;
    {
        // With no factory installed, createEditor must give some other editor, not the Duva's.
        std::unique_ptr<juce::AudioProcessorEditor> generic (processor->createEditor());
        EXPECT_EQ (dynamic_cast<ZQKDuvaAudioProcessorEditor*> (generic.get()), nullptr);
    }

    duvaui::installDuvaEditor();
    std::unique_ptr<juce::AudioProcessorEditor> own (processor->createEditorIfNeeded());
    EXPECT_NE (dynamic_cast<ZQKDuvaAudioProcessorEditor*> (own.get()), nullptr);
    // 280 × 872 is the size at the 0.5 scale stored by the fixture.
    EXPECT_EQ (own->getWidth(), 280);
    EXPECT_EQ (own->getHeight(), 872);
    own.reset();
    ZQKDuvaProcessor::editorFactory = previous;
}
TEST_F (DuvaEditorTest, StoredValuesOutsideTheMenusStillOpenAUsableWindow)
{
    struct Row
    {
        juce::String storedScale, storedHz;
        int width, height, refreshHz;
    };
    // Out-of-range stored strings must still open an editor: the rows expect a scale of 0 or below
    // to give the smallest size, 7 the full size and "nan" the half size, and a rate of 0 or below
    // to give 15 Hz and 1000 Hz to give 60 Hz.
    for (const auto& row :
         {Row{"0", "0", 168, 523, 15}, Row{"-1", "-30", 168, 523, 15}, Row{"nan", "1000", 280, 872, 60},
          Row{"7", "30", 560, 1744, 30}, Row{"0.55", "20", 308, 959, 20}})
    {
        withUserSettings (
            [&] (juce::PropertiesFile& file)
            {
                file.setValue ("duva_uiScale", row.storedScale);
                file.setValue ("duva_refreshHz", row.storedHz);
            });
        auto& e = open();
        EXPECT_EQ (e.getWidth(), row.width) << row.storedScale;
        EXPECT_EQ (e.getHeight(), row.height) << row.storedScale;
        EXPECT_EQ (e.getUiSettings().refreshHz, row.refreshHz) << row.storedHz;
        // Destroys this row's editor before the next open builds one, so two editors never exist
        // at once.
        editor.reset();
    }
}
} // namespace zqk::test

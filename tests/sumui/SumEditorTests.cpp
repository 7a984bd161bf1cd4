// The Sum editor's construction, header readout, timer and alerts, on a real
// ZQKSumProcessor; the processor's published values are set by hand where a
// test needs a particular state, or produced by playing with simulated Sends.
#include "HeldSettingsLock.h"
#include "EditorHandOver.h"
#include "MenuLeftOpen.h"
#include "SumEditorSupport.h"

#include "ui/kit/OVButtonLookAndFeel.h"
#include "ui/kit/OVKnobLookAndFeel.h"
#include "ui/kit/ZQKLinkLauncher.h"
#include "ui/kit/ZQKSettingsMenu.h"
#include "ui/kit/prefs/ZQKUpdateCheck.h"
#include "ui/sum/SumEditorFactory.h"

#include <algorithm>
#include <functional>
#include <thread>

namespace
{
using namespace zqk::sumuitest;

const juce::String dot = juce::String::charToString ((juce::juce_wchar)0x00b7);

// ---- Construction ----

TEST_F (SumEditorTest, DefaultsOpenAtHalfSizeWithA15HzTimerAndStackingInOrder)
{
    auto& e = open();
    EXPECT_EQ (e.getWidth(), 840);
    EXPECT_EQ (e.getHeight(), 755);
    EXPECT_TRUE (e.isOpaque());
    EXPECT_EQ (e.getTimerInterval(), 1000 / 15);

    // Bottom to top in the order they were added; the framework keeps the
    // always-on-top tooltip window above them all, the Quick Start card under it.
    EXPECT_EQ (e.getChildComponent (0), &e.getBusChip());
    EXPECT_EQ (e.getChildComponent (1), &e.getConnectionPanel());
    EXPECT_EQ (e.getChildComponent (2), &e.getTransferCurve());
    EXPECT_EQ (e.getChildComponent (3), &e.getMeter());
    EXPECT_EQ (e.getChildComponent (4), &e.getDetectorChoice());
    EXPECT_EQ (e.getChildComponent (7)->getComponentID(), "threshold");
    EXPECT_EQ (e.getChildComponent (18)->getComponentID(), "stereolink");
    EXPECT_EQ (e.getChildComponent (19), e.findKnob ("unison"));
    EXPECT_EQ (e.getChildComponent (20), &e.getAutoButton());
    EXPECT_EQ (e.getChildComponent (23), &e.getSettingsButton());
    EXPECT_EQ (e.getChildComponent (24), &e.getUpdateButton());
    EXPECT_EQ (e.getChildComponent (25), &e.getReadoutTitleLabel());
    EXPECT_EQ (e.getChildComponent (27), &e.getTutorialCard());
    EXPECT_NE (dynamic_cast<juce::TooltipWindow*> (e.getChildComponent (28)), nullptr);
    EXPECT_EQ (e.getNumChildComponents(), 29);

    // No newer version known: the update button is hidden.
    EXPECT_FALSE (e.getUpdateButton().isVisible());
    EXPECT_FALSE (e.getTutorialCard().isVisible());
    EXPECT_EQ (e.getReadoutTitle(), "ZQK SUM");
    EXPECT_EQ (e.getReadoutValue(), "Standard  " + dot + "  4.0:1 @ -18.0 dB");
}

TEST_F (SumEditorTest, KnobsCarryTheirIdsAccentsTooltipsAndAttachments)
{
    auto& e = open();
    struct Row
    {
        const char* id;
        juce::uint32 accent;
        bool tooltip;
    };
    const Row rows[] = {
        {"threshold", 0xffe8b54a, false}, {"ratio", 0xffe8b54a, false},       {"knee", 0xffe8b54a, false},
        {"collapse", 0xffe8b54a, true},   {"attack", 0xff2c857a, false},      {"release", 0xff2c857a, false},
        {"lag", 0xff2c857a, true},        {"globaldethpf", 0xff2c857a, true}, {"globaldetlpf", 0xff2c857a, true},
        {"makeup", 0xffe85f93, false},    {"mix", 0xffe85f93, false},         {"stereolink", 0xffe85f93, false},
        {"unison", 0xffe85f93, false},
    };

    for (const auto& row : rows)
    {
        auto* knob = e.findKnob (row.id);
        ASSERT_NE (knob, nullptr) << row.id;
        EXPECT_EQ ((juce::uint32) (int)knob->getProperties()[ovAccentColour], row.accent) << row.id;
        EXPECT_EQ (knob->getTooltip().isNotEmpty(), row.tooltip) << row.id;
        EXPECT_NE (dynamic_cast<OVKnobLookAndFeel*> (&knob->getLookAndFeel()), nullptr) << row.id;
        EXPECT_EQ (knob->getProperties().size(), 1) << row.id; // only the accent
    }

    // Host-side value changes reach the knob through its attachment.
    setParameter ("ratio", 8.0f);
    EXPECT_NEAR (e.findKnob ("ratio")->getValue(), 8.0, 1e-4);

    // Toggles: accents, their own look, tooltips.
    EXPECT_EQ ((juce::uint32) (int)e.getAutoButton().getProperties()[ovAccentColour], 0xff2c857au);
    EXPECT_EQ ((juce::uint32) (int)e.getBypassButton().getProperties()[ovAccentColour], 0xffe85f93u);
    EXPECT_EQ ((juce::uint32) (int)e.getNullButton().getProperties()[ovAccentColour], 0xffe85f93u);
    EXPECT_NE (dynamic_cast<OVButtonLookAndFeel*> (&e.getNullButton().getLookAndFeel()), nullptr);
    EXPECT_TRUE (e.getBypassButton().getTooltip().startsWith ("Bypass: the Sum publishes"));
    EXPECT_TRUE (e.getDistChoice().getTooltip().isEmpty());
    EXPECT_TRUE (e.getDetectorChoice().getTooltip().isEmpty());
    EXPECT_TRUE (e.getReleaseSyncChoice().getTooltip().startsWith ("Locks Release to the host tempo."));
    EXPECT_TRUE (e.getSettingsButton().getTooltip().isEmpty());
}

TEST_F (SumEditorTest, QuickStartCardFollowsTheStoredFlag)
{
    {
        auto& e = open (-1.0f, false);
        EXPECT_TRUE (e.getTutorialCard().isVisible());
        e.getTutorialCard().gotItButton.onClick(); // for this window only
        EXPECT_FALSE (e.getTutorialCard().isVisible());
        EXPECT_FALSE (isTutorialSeen ("sum"));
    }
    editor = std::make_unique<ZQKSumAudioProcessorEditor> (processor());
    EXPECT_TRUE (editor->getTutorialCard().isVisible());
    editor->getTutorialCard().dontShowAgainButton.onClick();
    EXPECT_TRUE (isTutorialSeen ("sum"));
    editor = std::make_unique<ZQKSumAudioProcessorEditor> (processor());
    EXPECT_FALSE (editor->getTutorialCard().isVisible());
}

TEST_F (SumEditorTest, StartsOpensAndStopsWithinTheBoundWhileAnotherProcessHoldsThePreferencesLock)
{
    saveUiSettings ("sum", {1.0f, 30, true}); // stored and read by this process before
    markTutorialSeen ("sum", true);

    // The same steps with the lock free, for comparison (after a first opening, as a host does).
    rig = std::make_unique<SumRig>();
    rig->prepare();
    editor = std::make_unique<ZQKSumAudioProcessorEditor> (*rig->sum);
    editor.reset();
    const auto freeOpenMs =
        millisecondsTaken ([this] { editor = std::make_unique<ZQKSumAudioProcessorEditor> (*rig->sum); });
    editor.reset();
    rig.reset();

    HeldSettingsLock lock;
    ASSERT_TRUE (lock.stillHeld());

    rig = std::make_unique<SumRig>();
    const auto startMs = millisecondsTaken ([this] { rig->prepare(); }); // starts the update check
    const auto openMs =
        millisecondsTaken ([this] { editor = std::make_unique<ZQKSumAudioProcessorEditor> (*rig->sum); });
    EXPECT_EQ (editor->getWidth(), 1680); // the scale last read, not the default
    EXPECT_EQ (editor->getTimerInterval(), 1000 / 30);
    editor.reset();
    const auto stopMs = millisecondsTaken ([this] { rig.reset(); }); // stops it

    EXPECT_LT (startMs, settingsWaitLimitMs) << "prepareToPlay took " << startMs << " ms";
    EXPECT_LT (openMs - freeOpenMs, openingWithHeldLockLimitMs)
        << "opening took " << openMs << " ms, " << freeOpenMs << " ms with the lock free";
    EXPECT_LT (stopMs, settingsWaitLimitMs) << "the destructor took " << stopMs << " ms";
    ASSERT_TRUE (lock.stillHeld()) << "the holder let go early: the figures above prove nothing";
}

TEST_F (SumEditorTest, ClosingWhileAnAlertIsOpenAndThePluginPlaysIsSafe)
{
    rig = std::make_unique<SumRig>();
    rig->addSend (0, [] (int, int64_t) { return 0.3f; });
    rig->prepare();
    rig->runBlocks (20);

    for (int round = 0; round < 5; ++round)
    {
        auto& e = open();
        processor().anotherSumOnMyBus.store (true);
        processor().firstFreeBus.store (3);
        e.timerCallback();
        manual.advance (2500.0);
        e.timerCallback();
        ASSERT_GE (alerts.count(), 1);
        editor.reset(); // closed with the alert open
        rig->runBlocks (3);
        EXPECT_TRUE (alerts.press ("Move This Sum to Bus 3")); // the answer arrives after the window is gone
        EXPECT_EQ (juce::roundToInt (zqk::sumtest::readParam (processor(), "bus")), 0);
        alerts.clear();
    }
}

// The Sum hears audio on its own input and shares its bus with another Sum, and the editor
// ticks past the two seconds the two-Sums alert waits: both alerts are open.
void raiseWrongTrackAndTwoSumsAlerts (ZQKSumAudioProcessorEditor& e, ZQKSumProcessor& p, ZQKManualClock& manual)
{
    p.receivingAudio.store (true);
    p.anotherSumOnMyBus.store (true);
    p.firstFreeBus.store (3);
    e.timerCallback();
    manual.advance (2001.0);
    e.timerCallback();
}

TEST_F (SumEditorTest, ClosingTheEditorClosesEveryAlertItRaised)
{
    auto& e = open();
    raiseWrongTrackAndTwoSumsAlerts (e, processor(), manual);
    ASSERT_EQ (alerts.openCount(), 2); // wrong track, two Sums

    editor.reset();
    EXPECT_EQ (alerts.openCount(), 0);
    EXPECT_EQ (juce::roundToInt (zqk::sumtest::readParam (processor(), "bus")), 0) << "closed as Ignore";
}

// Hosts delete the editor before its processor. One that deletes the processor first must
// not leave the editor ticking on it or its alerts open to act on it: the destructor hands
// the editor still open to the editor's own code.
TEST_F (SumEditorTest, AProcessorDestroyedBeforeItsEditorStopsTheEditorAndClosesItsAlerts)
{
    zqk::test::expectOnlyAnEditorLeftOpenIsHandedOver<ZQKSumProcessor>();

    // What the Sum's own editor does when handed over so.
    zqk::sumui::installSumEditor();
    ASSERT_NE (ZQKSumProcessor::editorLeftOpen, nullptr);
    auto& e = open();
    raiseWrongTrackAndTwoSumsAlerts (e, processor(), manual);
    ASSERT_EQ (alerts.openCount(), 2);
    ASSERT_TRUE (e.isTimerRunning());

    ZQKSumProcessor::editorLeftOpen (e);
    EXPECT_EQ (alerts.openCount(), 0);
    EXPECT_FALSE (e.isTimerRunning());
}

// A host that deletes the processor first keeps the editor open a while and deletes it
// later. Nothing of the editor may read the processor meanwhile or then, whatever reaches
// it: its 10 Hz connection panel, a choice from a settings menu left open, the knob
// following a parameter the host moved on its own thread just before, the host's window
// repainted. Under AddressSanitizer any such read is reported as a use after free.
TEST_F (SumEditorTest, AnEditorLeftOpenReadsNothingOfAProcessorDestroyedFirst)
{
    zqk::sumui::installSumEditor();
    zqk::test::MenuLeftOpen menu;
    for (const auto& row : zqk::test::MenuLeftOpen::afterTheProcessorWent)
    {
        SCOPED_TRACE (row.name);
        rig = std::make_unique<SumRig>();
        std::unique_ptr<juce::AudioProcessorEditor> shown (processor().createEditorIfNeeded());
        auto* const e = dynamic_cast<ZQKSumAudioProcessorEditor*> (shown.get());
        ASSERT_NE (e, nullptr);
        e->alertPresenter = &alerts;
        e->setClock (manual.clock());
        e->setVisible (true);
        juce::Component window;
        window.setSize (e->getWidth(), e->getHeight());
        window.addAndMakeVisible (*e);
        raiseWrongTrackAndTwoSumsAlerts (*e, processor(), manual);
        ASSERT_EQ (alerts.openCount(), 2);
        e->showSettingsMenu();
        std::thread ([&sum = processor()] { zqk::sumtest::setParam (sum, "threshold", -30.0f); }).join();

        rig->sum.reset();
        EXPECT_EQ (alerts.openCount(), 0);
        menu.choose (row.menuChoice);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (500);
        EXPECT_FALSE (e->isTimerRunning());
        zqk::offscreen::render (window);

        shown.reset();
        rig.reset();
        alerts.clear();
    }
}

TEST_F (SumEditorTest, UpdateButtonShowsANewerStoredVersionAndOpensTheDownloadLink)
{
    withUserSettings (
        [] (juce::PropertiesFile& settings)
        {
            settings.setValue ("latestKnownVersion", "9.0.0");
            settings.setValue ("latestKnownDownloadUrl", "https://example.org/zqk/get");
        });

    juce::StringArray launched;
    const auto previous = setLinkLauncher (
        [&] (const juce::StringArray& arguments)
        {
            launched = arguments;
            return true;
        });

    auto& e = open();
    EXPECT_TRUE (e.getUpdateButton().isVisible()); // from the first frame
    e.getUpdateButton().onClick();
    EXPECT_EQ (launched, (juce::StringArray{"xdg-open", "https://example.org/zqk/get"}));

    // The timer follows the shared flag.
    setUpdateAvailable (false);
    e.timerCallback();
    EXPECT_FALSE (e.getUpdateButton().isVisible());
    setLinkLauncher (previous);
}

TEST_F (SumEditorTest, SettingsButtonOpensTheSharedMenuOnThisEditor)
{
    std::function<void (int)> answer;
    juce::PopupMenu shown;
    const auto previous = setSettingsMenuPresenter (
        [&] (const juce::PopupMenu& menu, const juce::PopupMenu::Options&, std::function<void (int)> callback)
        {
            shown = menu;
            answer = std::move (callback);
        });

    // An off-menu stored scale opens as stored and ticks no size.
    auto& e = open (0.55f);
    EXPECT_EQ (e.getWidth(), 924);
    EXPECT_EQ (e.getHeight(), 830);
    e.getSettingsButton().onClick();
    ASSERT_TRUE ((bool)answer);
    for (const auto& item : makeSettingsMenuModel (e.getUiSettings()).uiSize)
        EXPECT_FALSE (item.ticked) << item.text;

    answer (SettingsMenuId::uiSize60);
    EXPECT_EQ (e.getWidth(), 1008);
    EXPECT_EQ (e.getHeight(), 906);
    EXPECT_EQ (e.getMeter().getBounds(), zqk::sumui::makeSumLayout (1008).meter); // laid out again
    EXPECT_FLOAT_EQ (loadUiSettings ("sum", 15, true, 0.5f).uiScale, 0.6f);

    e.getSettingsButton().onClick();
    answer (SettingsMenuId::refresh60);
    EXPECT_EQ (e.getTimerInterval(), 1000 / 60);
    EXPECT_EQ (loadUiSettings ("sum", 15, true, 0.5f).refreshHz, 60);

    // The window closes while the menu is open: a late answer touches nothing.
    e.getSettingsButton().onClick();
    editor.reset();
    answer (SettingsMenuId::uiSize100);
    EXPECT_FLOAT_EQ (loadUiSettings ("sum", 15, true, 0.5f).uiScale, 0.6f);
    setSettingsMenuPresenter (previous);
}

// ---- Readout ----

TEST_F (SumEditorTest, HoverAndDragReadoutsForEveryKnob)
{
    auto& e = open();
    setParameter ("unison", 25.0f);

    struct Row
    {
        const char* id;
        const char* hoverTitle;
        const char* dragTitle; // nullptr: dragging leaves the readout alone
        float dragTo;
        const char* dragText;
    };
    const Row rows[] = {
        {"threshold", "THRESHOLD", "THRESHOLD", -20.0f, "-20.0 dB"},
        {"ratio", "RATIO", "RATIO", 6.0f, "6.0:1"},
        {"knee", "KNEE", "KNEE", 3.0f, "3.0 dB"},
        {"collapse", "COLLAPSE", "COLLAPSE", 12.5f, "12.5 %"},
        {"attack", "ATTACK", "ATTACK", 10.0f, "10.0 ms"},
        {"release", "RELEASE", "RELEASE", 1000.0f, "1.00 s"},
        {"lag", "LAG", nullptr, 40.0f, nullptr},
        {"globaldethpf", "GLOBAL DETECTOR HPF", "GLOBALDETHPF", 1000.0f, "1.00 kHz"},
        {"globaldetlpf", "GLOBAL DETECTOR LPF", "GLOBALDETLPF", 800.0f, "800 Hz"},
        {"makeup", "MAKEUP", "MAKEUP", 3.0f, "3.0 dB"},
        {"mix", "MIX", "MIX", 50.0f, "50 %"},
        {"stereolink", "LR LINK", "STEREOLINK", 13.5f, "14 %"},
        {"unison", "COHESION", "UNISON", 40.0f, "40 %"},
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.id);
        auto* knob = e.findKnob (row.id);
        auto* parameter = processor().apvts.getParameter (row.id);

        e.mouseEnter (eventOn (*knob));
        EXPECT_EQ (e.getReadoutTitle(), row.hoverTitle);
        const auto hoverValue = parameter->getCurrentValueAsText();
        EXPECT_EQ (e.getReadoutValue(), hoverValue);

        {
            // As the knob marks the user's drag, scroll or reset.
            juce::Slider::ScopedDragNotification drag (*knob);
            knob->setValue (row.dragTo, juce::sendNotificationSync);
        }
        if (row.dragTitle != nullptr)
        {
            EXPECT_EQ (e.getReadoutTitle(), row.dragTitle);
            EXPECT_EQ (e.getReadoutValue(), row.dragText);
        }
        else
        {
            EXPECT_EQ (e.getReadoutTitle(), row.hoverTitle);
            EXPECT_EQ (e.getReadoutValue(), hoverValue);
            EXPECT_NEAR (zqk::sumtest::readParam (processor(), row.id), row.dragTo, 0.05f); // the knob still works
        }

        e.mouseExit (eventOn (*knob));
        EXPECT_EQ (e.getReadoutTitle(), "ZQK SUM");
    }

    // The Cohesion example: hover shows the name and 25 % before the drag above.
    setParameter ("unison", 25.0f);
    e.mouseEnter (eventOn (*e.findKnob ("unison")));
    EXPECT_EQ (e.getReadoutValue(), "25 %");

    // The summary is written on leaving a knob, with what holds then.
    e.mouseExit (eventOn (*e.findKnob ("unison")));
    EXPECT_EQ (e.getReadoutValue(), "Standard  " + dot + "  6.0:1 @ -20.0 dB");
}

TEST_F (SumEditorTest, ControlsWithoutParameterIdsLeaveTheReadoutAlone)
{
    auto& e = open();
    e.setReadout ("X", "Y");
    for (juce::Component* c : std::initializer_list<juce::Component*>{
             &e.getBusChip(), &e.getDistChoice(), &e.getMeter(), &e.getNullButton(), &e.getSettingsButton(), &e})
    {
        e.mouseEnter (eventOn (*c));
        e.mouseExit (eventOn (*c));
        EXPECT_EQ (e.getReadoutTitle(), "X");
        EXPECT_EQ (e.getReadoutValue(), "Y");
    }
}

TEST_F (SumEditorTest, ToggleChoiceAndBusReadouts)
{
    auto& e = open (1.0f);

    e.getNullButton().triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    EXPECT_EQ (e.getReadoutTitle(), "NULL TEST");
    EXPECT_EQ (e.getReadoutValue(), "processed - dry");
    e.getNullButton().triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    EXPECT_EQ (e.getReadoutValue(), "off");

    e.getAutoButton().triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    EXPECT_EQ (e.getReadoutTitle(), "AUTO RELEASE");
    EXPECT_EQ (e.getReadoutValue(), "on");
    EXPECT_GT (zqk::sumtest::readParam (processor(), "autorelease"), 0.5f);

    // Host automation of Bypass turns the button through its attachment; nobody
    // clicked it, so the readout stays as it was.
    setParameter ("bypass", 1.0f);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_TRUE (e.getBypassButton().getToggleState());
    EXPECT_EQ (e.getReadoutTitle(), "AUTO RELEASE");
    EXPECT_EQ (e.getReadoutValue(), "on");

    // Choices: one gesture each, the readout shows the chosen option.
    auto& dist = e.getDistChoice();
    GestureRecorder distGestures (*processor().apvts.getParameter ("dist"));
    dist.mouseDown (mouseDownAt (dist, {dist.getWidth() * 0.375f, dist.getHeight() * 0.5f}));
    EXPECT_EQ (e.getReadoutTitle(), "DISTRIBUTION");
    EXPECT_EQ (e.getReadoutValue(), "Adaptive");
    EXPECT_EQ (distGestures.gestureStarts, 1);
    EXPECT_EQ (distGestures.gestureEnds, 1);
    EXPECT_EQ (e.getReadoutValue(), "Adaptive");

    auto& sync = e.getReleaseSyncChoice();
    sync.mouseDown (mouseDownAt (sync, {sync.getWidth() * (3.5f / 7.0f), sync.getHeight() * 0.5f}));
    EXPECT_EQ (e.getReadoutTitle(), "RELEASE SYNC");
    EXPECT_EQ (e.getReadoutValue(), "1/8T");

    auto& detector = e.getDetectorChoice();
    detector.mouseDown (mouseDownAt (detector, {detector.getWidth() * 0.75f, detector.getHeight() * 0.5f}));
    EXPECT_EQ (e.getReadoutTitle(), "DETECTOR");
    EXPECT_EQ (e.getReadoutValue(), "RMS");

    // Stepping up from bus 15 wraps to 0 and repaints the panel at once.
    setParameter ("bus", 15.0f);
    auto& chip = e.getBusChip();
    GestureRecorder busGestures (*processor().apvts.getParameter ("bus"));
    juce::RectangleList<int> repainted;
    {
        zqk::offscreen::RepaintRecorder recorder (e);
        const auto geometry = chip.getGeometry();
        chip.mouseDown (mouseDownAt (chip, geometry.rightStep.getCentre()));
        repainted = recorder.region();
    }
    EXPECT_EQ (e.getReadoutTitle(), "BUS");
    EXPECT_EQ (e.getReadoutValue(), "0");
    EXPECT_EQ (busGestures.gestureStarts, 1);
    EXPECT_TRUE (repainted.containsRectangle (e.getConnectionPanel().getBounds()));
}

// ---- Timer: lamps, meter, Null dimming ----

TEST_F (SumEditorTest, EachLampRepaintsOnlyItsOwnRectangleWhenItChanges)
{
    auto& e = open (1.0f);
    auto& p = processor();
    p.transportRunning.store (true);
    tick();

    const auto steady = tick();
    const auto lamps = e.getLampBounds();
    for (const auto& lamp : lamps)
        EXPECT_FALSE (steady.intersectsRectangle (lamp)) << "no lamp repaint without a change";

    p.attacking.store (true);
    const auto changed = tick();
    EXPECT_EQ (changed.getBounds(), lamps[0]);
    EXPECT_FALSE (changed.containsPoint ({200, 1300})); // the rest of the editor stays

    // A collapse change below the float epsilon relative to its size is no change.
    p.maxCollapseExtraDb.store (2.0f);
    EXPECT_EQ (tick().getBounds(), lamps[3]);
    p.maxCollapseExtraDb.store (std::nextafter (2.0f, 3.0f));
    EXPECT_FALSE (tick().intersectsRectangle (lamps[3]));
    p.maxCollapseExtraDb.store (std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE (tick().containsRectangle (lamps[3]));
    // NaN counts as a change every time, but the indicator shows no fill either way.
    EXPECT_FALSE (tick().intersectsRectangle (lamps[3]));
    // Beyond 4 dB the indicator is full whatever the value.
    p.maxCollapseExtraDb.store (5.0f);
    EXPECT_TRUE (tick().containsRectangle (lamps[3]));
    p.maxCollapseExtraDb.store (6.0f);
    EXPECT_FALSE (tick().intersectsRectangle (lamps[3]));
    p.maxCollapseExtraDb.store (3.0f);
    tick();

    // Transport stops: the three lamps go dark, collapse keeps its value, the meter holds.
    p.transportRunning.store (false);
    p.maxCollapseExtraDb.store (0.5f);
    const auto stopped = tick();
    EXPECT_TRUE (stopped.containsRectangle (lamps[0]));
    EXPECT_TRUE (e.getMeter().held);
    EXPECT_TRUE (stopped.containsRectangle (e.getMeter().getBounds()));
    const auto image = zqk::offscreen::render (e);
    // The collapse bar still shows 3 dB: orange at 70 % of its width, dark at 90 %.
    const auto bar = lamps[3];
    EXPECT_TRUE (
        colourNear (image, bar.getX() + bar.getWidth() * 0.7f, bar.getCentreY(), ZQKPalette::accentOrange, 30));
    EXPECT_FALSE (
        colourNear (image, bar.getX() + bar.getWidth() * 0.9f, bar.getCentreY(), ZQKPalette::accentOrange, 60));
}

// At the refresh rate a tick asks to repaint only what changed on the screen: with
// nothing changed nothing at all, else only the part that shows the change.
TEST_F (SumEditorTest, ASteadyTickRepaintsOnlyWhatChanged)
{
    auto& e = open (1.0f);
    auto& p = processor();
    p.transportRunning.store (true);
    p.duvaCount.store (2);
    p.busLevelDb.store (-30.0f);
    p.maxDuvaGrLeftDb.store (6.0f);
    p.maxDuvaGrRightDb.store (3.0f);
    p.maxCollapseExtraDb.store (1.0f);
    tick();
    zqk::offscreen::render (e);

    const auto area = [] (const juce::RectangleList<int>& region)
    {
        int pixels = 0;
        for (const auto& r : region)
            pixels += r.getWidth() * r.getHeight();
        return pixels;
    };
    const auto meter = e.getMeter().getBounds();
    const auto curve = e.getTransferCurve().getBounds();
    const auto lamps = e.getLampBounds();
    // Exactly these areas, each whole.
    const auto exactly = [] (const juce::RectangleList<int>& region, std::vector<juce::Rectangle<int>> areas)
    {
        juce::RectangleList<int> expected;
        for (const auto& a : areas)
            expected.add (a);
        auto rest = region;
        rest.subtract (expected);
        return rest.isEmpty() &&
               std::all_of (areas.begin(), areas.end(), [&] (auto a) { return region.containsRectangle (a); });
    };

    EXPECT_TRUE (tick().isEmpty()) << "nothing changed";

    const struct
    {
        const char* what;
        std::function<void()> apply;
        std::function<bool (const juce::RectangleList<int>&)> onlyThat;
    } changes[] = {
        {"left reduction", [&p] { p.maxDuvaGrLeftDb.store (6.5f); },
         [&] (const auto& r)
         {
             return meter.contains (r.getBounds()) && r.getBounds().getRight() <= meter.getCentreX() + 4 &&
                    area (r) < meter.getWidth() * meter.getHeight() / 4;
         }},
        // Upwards: a peak that falls back keeps moving on later ticks.
        {"right reduction", [&p] { p.maxDuvaGrRightDb.store (4.0f); },
         [&] (const auto& r)
         {
             return meter.contains (r.getBounds()) && r.getBounds().getX() >= meter.getCentreX() - 4 &&
                    area (r) < meter.getWidth() * meter.getHeight() / 4;
         }},
        {"bus level", [&p] { p.busLevelDb.store (-20.0f); },
         [&] (const auto& r)
         { return curve.contains (r.getBounds()) && area (r) < curve.getWidth() * curve.getHeight() / 50; }},
        {"collapse", [&p] { p.maxCollapseExtraDb.store (1.5f); },
         [&] (const auto& r) { return r.getBounds() == lamps[3]; }},
        {"over threshold", [&p] { p.overThreshold.store (true); },
         [&] (const auto& r) { return r.getBounds() == lamps[2]; }},
        // The chip, and the connection panel that names the bus.
        {"bus", [this] { setParameter ("bus", 3.0f); },
         [&] (const auto& r)
         { return exactly (r, {e.getBusChip().getBounds(), e.getConnectionPanel().getBounds()}); }},
        // The curve, and the summary's text in the readout.
        {"threshold", [this] { setParameter ("threshold", -30.0f); },
         [&] (const auto& r) { return exactly (r, {curve, e.getReadoutValueLabel().getBounds()}); }},
        {"law", [this] { setParameter ("dist", 1.0f); },
         [&] (const auto& r)
         { return exactly (r, {curve, e.getDistChoice().getBounds(), e.getReadoutValueLabel().getBounds()}); }},
        {"detector", [this] { setParameter ("detector", 1.0f); },
         [&] (const auto& r) { return exactly (r, {e.getDetectorChoice().getBounds()}); }},
    };

    for (const auto& change : changes)
    {
        change.apply();
        const auto repainted = tick();
        EXPECT_FALSE (repainted.isEmpty()) << change.what;
        EXPECT_TRUE (change.onlyThat (repainted)) << change.what << ": " << repainted.getBounds().toString();
        zqk::offscreen::render (e);
        EXPECT_TRUE (tick().isEmpty()) << "nothing changed after " << change.what;
    }
}

TEST_F (SumEditorTest, MeterFollowsThePublishedReductionAndNullDimsUnderBypass)
{
    auto& e = open();
    processor().transportRunning.store (true);
    processor().maxDuvaGrLeftDb.store (6.0f);
    processor().maxDuvaGrRightDb.store (3.0f);
    e.timerCallback();
    EXPECT_FALSE (e.getMeter().held);
    EXPECT_FLOAT_EQ (e.getMeter().getLeftDb(), 6.0f);
    EXPECT_FLOAT_EQ (e.getMeter().getRightDb(), 3.0f);

    EXPECT_TRUE (e.getNullButton().isEnabled());
    e.getBypassButton().setToggleState (true, juce::sendNotificationSync);
    e.timerCallback();
    EXPECT_FALSE (e.getNullButton().isEnabled());
    EXPECT_NEAR (e.getNullButton().getAlpha(), 0.42f, 0.005f);
    e.getBypassButton().setToggleState (false, juce::sendNotificationSync);
    e.timerCallback();
    EXPECT_TRUE (e.getNullButton().isEnabled());
    EXPECT_FLOAT_EQ (e.getNullButton().getAlpha(), 1.0f);
}

// ---- Alerts ----

TEST_F (SumEditorTest, TwoSumsAlertOnlyAfterTwoSecondsAndOncePerEpisode)
{
    auto& e = open();
    auto& p = processor();
    p.firstFreeBus.store (3);

    // 1.9 s, then gone: nothing, and the timing restarts from zero.
    p.anotherSumOnMyBus.store (true);
    for (int i = 0; i <= 19; ++i, manual.advance (100.0))
        e.timerCallback();
    p.anotherSumOnMyBus.store (false);
    e.timerCallback();
    EXPECT_EQ (alerts.count(), 0);

    p.anotherSumOnMyBus.store (true);
    e.timerCallback(); // starts the timing
    manual.advance (2000.0);
    e.timerCallback();
    EXPECT_EQ (alerts.count(), 0) << "2000 ms is not enough";
    manual.advance (1.0);
    e.timerCallback();
    EXPECT_EQ (alerts.count(), 1);

    // Continuous: exactly one.
    for (int i = 0; i < 100; ++i, manual.advance (67.0))
        e.timerCallback();
    EXPECT_EQ (alerts.count(), 1);

    // Re-armed by a tick without the condition.
    p.anotherSumOnMyBus.store (false);
    e.timerCallback();
    p.anotherSumOnMyBus.store (true);
    e.timerCallback();
    manual.advance (2001.0);
    e.timerCallback();
    EXPECT_EQ (alerts.count(), 2);
}

TEST_F (SumEditorTest, TwoSumsTimingSurvivesTheCounterWrapping)
{
    manual.setMs (4294967295.0 - 1000.0);
    auto& e = open();
    processor().anotherSumOnMyBus.store (true);
    e.timerCallback();
    manual.advance (1500.0); // the counter wraps here
    e.timerCallback();
    EXPECT_EQ (alerts.count(), 0);
    manual.advance (501.0);
    e.timerCallback();
    EXPECT_EQ (alerts.count(), 1);
}

TEST_F (SumEditorTest, TwoSumsAlertWordingsButtonsAndTheMove)
{
    auto& e = open();
    auto& p = processor();
    setParameter ("bus", 2.0f);

    auto raise = [&] (bool inControl, int freeBus)
    {
        alerts.clear();
        p.anotherSumOnMyBus.store (false);
        e.timerCallback();
        p.inControl.store (inControl);
        p.firstFreeBus.store (freeBus);
        p.anotherSumOnMyBus.store (true);
        e.timerCallback();
        manual.advance (2001.0);
        e.timerCallback();
        EXPECT_EQ (alerts.count(), 1);
        return alerts.last();
    };

    const juce::String dash = juce::String::charToString ((juce::juce_wchar)0x2014);
    const juce::String common =
        "Another ZQK Sum is also set to Bus 2.\n\nTwo Sums on one bus both read the same Sends, "
        "but every Duva follows only one of them " +
        dash + " ";
    const juce::String tail = "\n\nWhich Sum wins is decided by plug-in load order, so it can change the next time "
                              "you open the project. Give each Sum its own Bus.";

    const auto inCharge = raise (true, 3);
    EXPECT_EQ (inCharge.title, "ZQK Sum: Two Sums on Bus 2");
    EXPECT_EQ (inCharge.icon, juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ (inCharge.message, common + "currently this one. The other Sum's controls are doing nothing." + tail);
    EXPECT_EQ (inCharge.associatedComponent, editor.get());
    EXPECT_EQ (inCharge.buttons, (juce::StringArray{"Move This Sum to Bus 3", "Ignore"}));

    // Ignore and Escape do nothing; the first button moves with one gesture while
    // another Sum is still on the bus.
    const auto other = zqk::sumtest::ClaimedSlot::any();
    zqk::sumtest::writeOtherSumRecord (other, 2);
    GestureRecorder gestures (*p.apvts.getParameter ("bus"));
    EXPECT_TRUE (alerts.press ("Ignore"));
    EXPECT_TRUE (alerts.dismiss());
    EXPECT_EQ (juce::roundToInt (zqk::sumtest::readParam (p, "bus")), 2);
    EXPECT_TRUE (alerts.press ("Move This Sum to Bus 3"));
    EXPECT_EQ (juce::roundToInt (zqk::sumtest::readParam (p, "bus")), 3);
    EXPECT_EQ (gestures.gestureStarts, 1);
    EXPECT_EQ (gestures.gestureEnds, 1);
    EXPECT_EQ (gestures.valueChanges, 1);

    setParameter ("bus", 2.0f);
    const auto overruled = raise (false, -1);
    EXPECT_EQ (overruled.message, common + "currently the other one. This Sum's controls are doing nothing." + tail);
    EXPECT_EQ (overruled.buttons, juce::StringArray{"OK"});
    EXPECT_FALSE ((bool)overruled.onResult);
}

// The answer may come long after the alert: "Move" acts on the other Sums' buses as they
// are then, and sees a move another Sum of this process made before its record shows it.
TEST_F (SumEditorTest, TwoSumsMoveActsOnTheBusesAsTheyAreWhenAnswered)
{
    struct Row
    {
        const char* what;
        std::vector<int> otherSumsThen; // buses in other Sums' records at the answer
        int sameProcessSumMovedTo;      // -1: no Sum of this process; else it was on bus 2
        int busAfter;
    };
    const Row rows[] = {
        {"the conflict holds, the offered bus is free", {2}, -1, 3},
        {"the offered bus was taken meanwhile", {0, 2, 3}, -1, 1},
        {"the other Sum moved away", {5}, -1, 2},
        {"the other Sum went", {}, -1, 2},
        {"a Sum of this process was just moved away", {}, 0, 2},
        {"a Sum of this process was just moved to the offered bus", {2}, 3, 0},
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        auto& e = open();
        auto& p = processor();
        setParameter ("bus", 2.0f);

        std::unique_ptr<SumRig> sameProcess;
        if (row.sameProcessSumMovedTo >= 0)
        {
            sameProcess = std::make_unique<SumRig>();
            sameProcess->prepare();
            zqk::sumtest::setParam (*sameProcess->sum, "bus", 2.0f);
            sameProcess->runBlock(); // its record names bus 2
        }

        p.firstFreeBus.store (3);
        p.anotherSumOnMyBus.store (true);
        e.timerCallback();
        manual.advance (2001.0);
        e.timerCallback();
        ASSERT_EQ (alerts.count(), 1);

        std::vector<zqk::sumtest::ClaimedSlot> others;
        for (const int bus : row.otherSumsThen)
        {
            others.push_back (zqk::sumtest::ClaimedSlot::any());
            zqk::sumtest::writeOtherSumRecord (others.back(), bus);
        }
        if (sameProcess != nullptr) // moved, and no block has run since
            zqk::sumtest::setParam (*sameProcess->sum, "bus", (float)row.sameProcessSumMovedTo);

        ASSERT_TRUE (alerts.press ("Move This Sum to Bus 3"));
        EXPECT_EQ (juce::roundToInt (zqk::sumtest::readParam (p, "bus")), row.busAfter);

        editor.reset();
        alerts.clear();
        p.anotherSumOnMyBus.store (false);
    }
}

TEST_F (SumEditorTest, WrongTrackAlertOncePerRisingEdge)
{
    auto& e = open();
    auto& p = processor();

    p.receivingAudio.store (true);
    e.timerCallback();
    e.timerCallback();
    e.timerCallback();
    ASSERT_EQ (alerts.count(), 1);
    EXPECT_EQ (alerts.last().title, "ZQK Sum: Wrong Track");
    EXPECT_EQ (alerts.last().message,
               "ZQK Sum is receiving audio on its own input.\n\nThe Sum is the brain: it should sit alone on a blank "
               "track and read every ZQK Duva over the bridge. Move it to an isolated track with nothing feeding its "
               "input.");
    EXPECT_TRUE (alerts.last().buttons.isEmpty()); // the framework's own "OK"
    EXPECT_EQ (alerts.last().shownButtons(), juce::StringArray{"OK"});
    EXPECT_EQ (alerts.last().associatedComponent, editor.get()); // over its own editor

    p.receivingAudio.store (false);
    e.timerCallback();
    p.receivingAudio.store (true);
    e.timerCallback();
    EXPECT_EQ (alerts.count(), 2);

    // A new window starts armed while the condition still holds.
    open();
    editor->timerCallback();
    EXPECT_EQ (alerts.count(), 3);
}

TEST_F (SumEditorTest, WrongTrackAlertFromAudioOnTheSumsOwnInput)
{
    rig = std::make_unique<SumRig>();
    rig->prepare();
    rig->hostInput = [] (int64_t position) { return zqk::sumtest::sineSignal (220.0, 0.5f, position, 48000.0); };
    auto& e = open();
    for (int i = 0; i < 400 && !processor().receivingAudio.load(); ++i)
        rig->runBlock();
    ASSERT_TRUE (processor().receivingAudio.load());
    e.timerCallback();
    EXPECT_EQ (alerts.count(), 1);
}

// ---- Driven by a playing processor ----

TEST_F (SumEditorTest, MeterCardsAndCurveShowWhatAPlayingSumPublished)
{
    rig = std::make_unique<SumRig>();
    auto& loud = rig->addSend (0, [] (int ch, int64_t pos)
                               { return zqk::sumtest::burstSignal (110.0, 0.8f, 4800, pos, 48000.0); });
    loud.grLeftDb = 7.5f;
    loud.grRightDb = 5.0f;
    loud.engaged = true;
    rig->addSend (0, [] (int, int64_t pos) { return zqk::sumtest::sineSignal (440.0, 0.2f, pos, 48000.0); });
    rig->addSend (0, [] (int, int64_t pos) { return zqk::sumtest::sineSignal (660.0, 0.1f, pos, 48000.0); });
    rig->addSend (5, [] (int, int64_t pos) { return zqk::sumtest::sineSignal (330.0, 0.1f, pos, 48000.0); });
    rig->prepare();

    auto& e = open (1.0f);
    for (int step = 0; step < 20; ++step)
    {
        rig->runBlocks (19); // ~0.1 s
        manual.advance (100.0);
        e.getConnectionPanel().timerCallback();
        e.timerCallback();
    }

    auto& p = processor();
    EXPECT_TRUE (p.transportRunning.load());
    EXPECT_EQ (p.duvaCount.load(), 3);
    EXPECT_FLOAT_EQ (e.getMeter().getLeftDb(), p.maxDuvaGrLeftDb.load());
    EXPECT_FLOAT_EQ (e.getMeter().getLeftDb(), 7.5f);
    EXPECT_FLOAT_EQ (e.getMeter().getRightDb(), 5.0f);

    const auto rows = e.getConnectionPanel().makeRows();
    ASSERT_EQ (rows.size(), 3u);
    for (const auto& row : rows)
        EXPECT_FALSE (row.stale);

    // Three live cards with cyan status dots, the fourth column empty.
    const auto image = zqk::offscreen::render (e);
    if (const auto dir = juce::SystemStats::getEnvironmentVariable ("ZQK_TEST_PICTURES", {}); dir.isNotEmpty())
        zqk::offscreen::writePng (image, juce::File (dir).getChildFile ("sum-editor-playing.png"));
    const auto panel = e.getConnectionPanel().getBounds();
    const float cw = (1564.0f - 42.0f) / 4.0f;
    for (int k = 0; k < 4; ++k)
    {
        const float ix = (float)panel.getX() + (float)k * (cw + 14.0f) + 16.0f;
        const float iw = cw - 32.0f;
        const juce::Rectangle<int> dotArea ((int)(ix + iw - 16.0f), panel.getY() + 34, 16, 90);
        EXPECT_EQ (countNear (image, dotArea, ZQKPalette::accentCyan, 20) > 40, k < 3) << "card " << k;
    }

    // The GR bar of the loudest Send's card grows from the right: 7.5 of 24 dB.
    EXPECT_GT (
        countNear (image, {panel.getX() + 16, panel.getY() + 155, (int)cw - 32, 55}, ZQKPalette::accentOrange, 40),
        100);

    // The curve's live dot is drawn while playing with Sends.
    EXPECT_GT (countNear (image, e.getTransferCurve().getBounds(), ZQKPalette::accentCyan, 20), 120);
}
} // namespace

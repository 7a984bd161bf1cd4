// The pieces both editors' tests and pictures stand on: the alert seam, the
// manual clock, repaint recording and offscreen rendering.
#include "KitTestSupport.h"
#include "ui/kit/ZQKAlerts.h"
#include "ui/kit/ZQKClock.h"
#include "ui/kit/ZQKEditorButtons.h"
#include "ui/kit/ZQKOffscreen.h"
#include "ui/kit/ZQKPalette.h"

#include <gtest/gtest.h>

namespace
{
using namespace zqk::test;

// Alerts go to the recorder instead of the screen, so a test can inspect them and answer them by
// button caption.
TEST (AlertSeam, RecorderKeepsAlertsAndPressesButtonsByText)
{
    ZQKAlertRecorder recorder;
    std::vector<int> results;

    ZQKAlert plain;
    plain.title = "Plain";
    recorder.show (plain);

    ZQKAlert choice;
    choice.title = "Choice";
    choice.buttons = {"Move", "Ignore"};
    choice.onResult = [&] (int r) { results.push_back (r); };
    recorder.show (choice);

    ASSERT_EQ (recorder.count(), 2);
    // An alert with no buttons of its own is shown with a single OK button.
    EXPECT_EQ (recorder.alerts[0].shownButtons(), juce::StringArray{"OK"});
    EXPECT_TRUE (recorder.press ("OK", 0)); // no callback: nothing happens, but the button exists
    // No alert offers Cancel, so the press fails and no callback runs.
    EXPECT_FALSE (recorder.press ("Cancel"));
    EXPECT_TRUE (recorder.press ("Move"));
    EXPECT_TRUE (recorder.press ("Ignore"));
    EXPECT_TRUE (recorder.dismiss());
    // The expected list reads Move as 1, Ignore as 0 and a dismissal, like Escape, as 0; the OK
    // press on the plain alert adds nothing because it has no callback.
    EXPECT_EQ (results, (std::vector<int>{1, 0, 0}));
}

TEST (AlertSeam, RecorderClosesAnOpenAlertOnceAsEscapeWould)
{
    ZQKAlertRecorder recorder;
    std::vector<int> results;

    ZQKAlert first;
    first.buttons = {"Move", "Ignore"};
    first.onResult = [&] (int r) { results.push_back (r); };
    // show returns an id for later close calls; the checks only require it to be nonzero and
    // different for each alert.
    const int firstId = recorder.show (first);
    const int secondId = recorder.show (ZQKAlert{});
    EXPECT_NE (firstId, 0);
    EXPECT_NE (firstId, secondId);
    EXPECT_EQ (recorder.openCount(), 2);

    recorder.close (firstId);
    recorder.close (firstId); // already closed: no second report
    recorder.close (0);       // no such alert
    recorder.close (99);
    // Only the first close of firstId reports, with result 0; the repeat, 0 and 99 leave results
    // unchanged.
    EXPECT_EQ (results, std::vector<int>{0});
    // isOpen takes a position in the shown list, not an id: 0 is the closed first alert, 1 the
    // untouched second.
    EXPECT_FALSE (recorder.isOpen (0));
    EXPECT_TRUE (recorder.isOpen (1));
    EXPECT_EQ (recorder.openCount(), 1);
}

TEST (AlertSeam, RecorderClosesEveryOpenAlertOverOneComponentAndNoOther)
{
    ZQKAlertRecorder recorder;
    juce::Component editorA, editorB;
    std::vector<int> results;

    for (auto* over : {&editorA, &editorB, &editorA, &editorA})
    {
        ZQKAlert alert;
        alert.associatedComponent = over;
        // n is the alert's position at show time, 0 to 3, so each report reads as position times
        // ten plus result.
        alert.onResult = [&results, n = recorder.count()] (int r) { results.push_back (n * 10 + r); };
        recorder.show (alert);
    }
    // Closing id 3 reports 20: the third alert shown, at position 2 over editorA, with result 0.
    recorder.close (3); // answered before: not reported again

    recorder.closeAllOver (editorA);
    // closeAllOver reports positions 0 and 3 as 0 and 30; it skips position 1, which is over
    // editorB, and position 2, which is already closed.
    EXPECT_EQ (results, (std::vector<int>{20, 0, 30}));
    EXPECT_EQ (recorder.openCount(), 1);
    EXPECT_TRUE (recorder.isOpen (1));

    // A second sweep finds nothing open over editorA, so nothing more is reported.
    recorder.closeAllOver (editorA);
    EXPECT_EQ (results.size(), 3u);
}

TEST (ManualClock, CounterWrapsLikeTheFrameworkCounter)
{
    // The start is 500 ms below 4294967295, the top of the 32-bit millisecond range.
    ZQKManualClock manual (4294967295.0 - 500.0);
    const auto clock = manual.clock();
    const auto before = clock.millisecondCounter();
    // The high-resolution value reaches 4294968796 and the 32-bit counter wraps to 1500, so after
    // - before in unsigned arithmetic is 1500 + 4294967296 - 4294966795 = 2001.
    manual.advance (2001.0);
    const auto after = clock.millisecondCounter();

    EXPECT_LT (after, before);                          // wrapped
    EXPECT_EQ ((juce::uint32) (after - before), 2001u); // the unsigned difference is still right
    EXPECT_DOUBLE_EQ (clock.millisecondCounterHiRes(), 4294967295.0 + 1501.0);
}

// Paints its whole area in one colour, so a probed pixel shows plainly which component drew it.
class Filled : public juce::Component
{
public:
    explicit Filled (juce::Colour c) : colour (c) {}
    void paint (juce::Graphics& g) override { g.fillAll (colour); }
    juce::Colour colour;
};

TEST (Offscreen, RecorderSeesChildRepaintsInParentCoordinatesAndRendersOnlyTheRegion)
{
    Filled parent (juce::Colours::red), child (juce::Colours::blue);
    parent.setSize (100, 80);
    parent.addAndMakeVisible (child);
    child.setBounds (40, 30, 20, 10);
    parent.setVisible (true);

    juce::RectangleList<int> region;
    {
        // For as long as it lives, the recorder lists each repaint request of parent and its
        // children in parent coordinates.
        zqk::offscreen::RepaintRecorder recorder (parent);
        EXPECT_TRUE (recorder.areas().empty());
        child.repaint();
        parent.repaint (5, 6, 7, 8);
        ASSERT_EQ (recorder.areas().size(), 2u);
        // The child's repaint arrives offset by its position (40, 30) within parent.
        EXPECT_EQ (recorder.areas()[0], juce::Rectangle<int> (40, 30, 20, 10));
        EXPECT_EQ (recorder.areas()[1], juce::Rectangle<int> (5, 6, 7, 8));
        EXPECT_TRUE (recorder.covers ({45, 35}));
        EXPECT_FALSE (recorder.covers ({1, 1}));
        // The union of both areas is kept for the partial render below.
        region = recorder.region();
    }

    // A hidden component's repaints are dropped by the framework, so nothing is heard.
    {
        zqk::offscreen::RepaintRecorder recorder (parent);
        // The child is hidden before clear(), so any repaint caused by hiding it is discarded and
        // only the later child.repaint() is tested.
        child.setVisible (false);
        recorder.clear();
        child.repaint();
        EXPECT_TRUE (recorder.areas().empty());
        child.setVisible (true);
    }

    // Only pixels inside region are painted over white: (45, 35) lies in the child, (6, 7) in the
    // parent's 5, 6, 7, 8 area, and (90, 70) in neither.
    const auto image = zqk::offscreen::renderRegion (parent, region, juce::Colours::white);
    EXPECT_TRUE (colourNear (image, 45, 35, juce::Colours::blue));
    EXPECT_TRUE (colourNear (image, 6, 7, juce::Colours::red));
    EXPECT_TRUE (colourNear (image, 90, 70, juce::Colours::white)); // outside the region: untouched

    const auto full = zqk::offscreen::render (parent);
    EXPECT_TRUE (colourNear (full, 90, 70, juce::Colours::red));

    // The temporary file is deleted before the checks, so a failing assertion leaves no file
    // behind.
    const auto file = juce::File::createTempFile (".png");
    ASSERT_TRUE (zqk::offscreen::writePng (full, file));
    const auto back = juce::ImageFileFormat::loadFrom (file);
    file.deleteFile();
    ASSERT_TRUE (back.isValid());
    EXPECT_EQ (back.getBounds(), full.getBounds());
    EXPECT_TRUE (colourNear (back, 45, 35, juce::Colours::blue));

    // Three timed paints of the whole component; a median of timings can never be below their
    // minimum.
    const auto timing = zqk::offscreen::timePaint (parent, {}, 3);
    EXPECT_EQ (timing.iterations, 3);
    EXPECT_GE (timing.medianMs, timing.minMs);
}

TEST (EditorButtons, SettingsAndUpdateButtonsLookAlikeInBothEditors)
{
    juce::TextButton settings, update;
    int clicks = 0;
    // Each callback adds a different amount, so a total of 11 shows that each button reached its
    // own callback once.
    setUpSettingsButton (settings, [&] { ++clicks; });
    setUpUpdateButton (update, [&] { clicks += 10; });

    EXPECT_EQ (settings.getButtonText(), juce::String::charToString ((juce::juce_wchar)0x2699));
    EXPECT_EQ (settings.findColour (juce::TextButton::buttonColourId).getARGB(), 0x80140a18u);
    EXPECT_EQ (settings.findColour (juce::TextButton::textColourOffId), ZQKPalette::text);
    // Only the update button carries a tooltip.
    EXPECT_TRUE (settings.getTooltip().isEmpty());
    EXPECT_EQ (update.getButtonText(), "Update Available");
    EXPECT_EQ (update.findColour (juce::TextButton::buttonColourId), ZQKPalette::accentAmber);
    EXPECT_EQ (update.findColour (juce::TextButton::textColourOffId), ZQKPalette::ink);
    EXPECT_EQ (update.getTooltip(), "A new version of ZQK is available. Click to go to the downloads page.");

    settings.onClick();
    update.onClick();
    EXPECT_EQ (clicks, 11);
}
} // namespace

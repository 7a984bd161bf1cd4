// The built `ZQK Sum.vst3` twice in one host, both on one bus, their editors embedded in
// host windows at different places on the screen (run under Xvfb: `xvfb-run -a`). The
// alerts belong to the plug-in's own copy of the framework, so they are found and
// measured through the display server, as a user meets them.
#include "AlertWindows.h"
#include "BundleAlerts.h"
#include "HostedEditor.h"
#include "XServerWindows.h"

#include "ui/kit/prefs/ZQKPreferences.h"

#ifndef ZQK_SUM_BUNDLE
#error "ZQK_SUM_BUNDLE must name the built plug-in bundle"
#endif

namespace
{
class HostedSumEditor : public zqk::test::HostedEditor
{
protected:
    HostedSumEditor() : HostedEditor (ZQK_SUM_BUNDLE) {}

    static int busOf (juce::AudioPluginInstance& instance)
    {
        return juce::roundToInt (parameter (instance, "bus")->getValue() * 15.0f);
    }

    // Two Sums prepared on bus 0, as a duplicated track restores them, their editors small
    // enough to stand side by side on the display.
    void prepareTwoSumsOnBusZero (std::unique_ptr<juce::AudioPluginInstance>& a,
                                  std::unique_ptr<juce::AudioPluginInstance>& b)
    {
        UiSettings small;
        small.uiScale = 0.3f;
        saveUiSettings ("sum", small);
        markTutorialSeen ("sum", true);

        a = createInstance();
        b = createInstance();
        ASSERT_NE (a, nullptr);
        ASSERT_NE (b, nullptr);
        for (auto* instance : {a.get(), b.get()})
        {
            instance->prepareToPlay (rate, block);
            parameter (*instance, "bus")->setValueNotifyingHost (0.0f);
        }
    }
};
} // namespace

TEST_F (HostedSumEditor, TwoSumsInOneHostAlertOverTheirOwnEditorsAndCloseWhenOneMoves)
{
    zqk::test::XServerWindows server;
    ASSERT_TRUE (server.ready()) << "needs libX11";

    std::unique_ptr<juce::AudioPluginInstance> a, b;
    ASSERT_NO_FATAL_FAILURE (prepareTwoSumsOnBusZero (a, b));

    const juce::String title = "ZQK Sum: Two Sums on Bus 0";
    {
        Playing playingA (*a, Input::silence);
        Playing playingB (*b, Input::silence);
        std::unique_ptr<juce::AudioProcessorEditor> editorA (a->createEditorIfNeeded());
        std::unique_ptr<juce::AudioProcessorEditor> editorB (b->createEditorIfNeeded());
        ASSERT_NE (editorA, nullptr);
        ASSERT_NE (editorB, nullptr);
        {
            zqk::test::HostWindow hostA (*editorA, {30, 40});
            zqk::test::HostWindow hostB (*editorB, {700, 480});
            const auto areaA = hostA.editorOnScreen();
            const auto areaB = hostB.editorOnScreen();

            // Each Sum's editor raises its alert two seconds after it sees the other Sum.
            ASSERT_TRUE (zqk::test::dispatchUntil ([&] { return server.titled (title).size() == 2; }, 8000))
                << server.titled (title).size() << " alert(s); windows: " << server.titles().joinIntoString (" | ")
                << "; buses " << busOf (*a) << ", " << busOf (*b);
            dispatchFor (300);
            const auto alerts = server.titled (title);
            ASSERT_EQ (alerts.size(), 2u);

            std::vector<int> overEditor;
            for (const auto& alert : alerts)
            {
                const auto centre = alert.getCentre();
                overEditor.push_back (areaA.contains (centre) ? 1 : (areaB.contains (centre) ? 2 : 0));
                SCOPED_TRACE ("alert at " + alert.toString().toStdString());
                EXPECT_NE (overEditor.back(), 0)
                    << "over neither editor (" << areaA.toString() << ", " << areaB.toString() << ")";
            }
            EXPECT_NE (overEditor[0], overEditor[1]) << "both alerts over one editor";

            // The host moves one Sum to another bus: both conflicts are gone, and both alerts
            // close by themselves within a tick.
            parameter (*b, "bus")->setValueNotifyingHost (1.0f / 15.0f);
            EXPECT_TRUE (zqk::test::dispatchUntil ([&] { return server.titled (title).empty(); }, 3000))
                << server.titled (title).size() << " alert(s) still open";
            EXPECT_EQ (busOf (*a), 0);
            EXPECT_EQ (busOf (*b), 1);
        }
        editorA.reset();
        editorB.reset();
        dispatchFor (50);
    }

    a->releaseResources();
    b->releaseResources();
}

// The host closes the editor of one of two Sums on one bus while its alert is open: the alert
// goes with it, and the editor opened again while both Sums stay on the bus shows one alert.
TEST_F (HostedSumEditor, AnAlertClosesWithItsEditorAndTheEditorOpenedAgainShowsOne)
{
    zqk::test::XServerWindows server;
    ASSERT_TRUE (server.ready()) << "needs libX11";

    std::unique_ptr<juce::AudioPluginInstance> a, b;
    ASSERT_NO_FATAL_FAILURE (prepareTwoSumsOnBusZero (a, b));

    {
        Playing playingA (*a, Input::silence);
        Playing playingB (*b, Input::silence);
        // Only the first Sum's editor is open: its alert is the only one.
        ASSERT_NO_FATAL_FAILURE (zqk::test::expectAlertGoesWithItsEditor (
            server, "ZQK Sum: Two Sums on Bus 0", *a,
            [&] { EXPECT_EQ (busOf (*a), 0) << "closed as Ignore, not as Move"; }));
    }

    a->releaseResources();
    b->releaseResources();
}

// The built `ZQK Duva.vst3` beside a built `ZQK Sum.vst3` on another bus in one host, the
// Duva's editor embedded in a host window (run under Xvfb: `xvfb-run -a`). The alert belongs
// to the plug-in's own copy of the framework, so it is found through the display server.
#include "BundleAlerts.h"
#include "HostedEditor.h"
#include "XServerWindows.h"

#include "ui/kit/prefs/ZQKPreferences.h"

#ifndef ZQK_DUVA_BUNDLE
#error "ZQK_DUVA_BUNDLE must name the built plug-in bundle"
#endif
#ifndef ZQK_SUM_BUNDLE
#error "ZQK_SUM_BUNDLE must name the built plug-in bundle"
#endif

namespace
{
class HostedDuvaEditor : public zqk::test::HostedEditor
{
protected:
    HostedDuvaEditor() : HostedEditor (ZQK_DUVA_BUNDLE) {}

    std::unique_ptr<juce::AudioPluginInstance> createSum()
    {
        juce::OwnedArray<juce::PluginDescription> found;
        formats.getFormat (0)->findAllTypesForFile (found, ZQK_SUM_BUNDLE);
        if (found.size() != 1)
            return nullptr;

        juce::String error;
        return formats.createPluginInstance (*found[0], rate, block, error);
    }

    static void setBus (juce::AudioPluginInstance& instance, int bus)
    {
        parameter (instance, "bus")->setValueNotifyingHost ((float)bus / 15.0f);
    }

    static int busOf (juce::AudioPluginInstance& instance)
    {
        return juce::roundToInt (parameter (instance, "bus")->getValue() * 15.0f);
    }
};
} // namespace

// The host closes the Duva's editor while its alert is open: the alert goes with it, and the
// editor opened again while the mismatch lasts shows one alert.
TEST_F (HostedDuvaEditor, BusMismatchAlertClosesWithItsEditorAndTheEditorOpenedAgainShowsOne)
{
    zqk::test::XServerWindows server;
    ASSERT_TRUE (server.ready()) << "needs libX11";
    markTutorialSeen ("duva", true);

    auto duva = createInstance();
    auto sum = createSum();
    ASSERT_NE (duva, nullptr);
    ASSERT_NE (sum, nullptr);
    duva->prepareToPlay (rate, block);
    sum->prepareToPlay (rate, block);
    setBus (*duva, 4);
    setBus (*sum, 6);

    {
        Playing playingDuva (*duva, Input::silence);
        Playing playingSum (*sum, Input::silence);
        ASSERT_NO_FATAL_FAILURE (zqk::test::expectAlertGoesWithItsEditor (
            server, "ZQK Duva: Bus Mismatch", *duva,
            [&] { EXPECT_EQ (busOf (*duva), 4) << "closed as Ignore, not as Fix Now"; }));
    }

    duva->releaseResources();
    sum->releaseResources();
}

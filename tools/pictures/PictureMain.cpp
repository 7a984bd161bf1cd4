// zqk-editor-pictures <folder> [percent ...] [--device-scale N] [--duva-window WxH]:
// plays the demo session in-process up to its middle with both editors open and
// writes, rendered offscreen,
//   sum-editor-<percent>.png    the Sum's editor,
//   duva-editor-<percent>.png   the first track's (Drums) Duva editor,
// at 50 % and 100 % unless other menu sizes are named, and
//   session-editors.png         the Sum's editor beside every track's Duva editor, all at 50 %.
// --device-scale N also writes each editor picture as a display with N device
// pixels per window pixel shows it (a HiDPI screen at 2), named ...@Nx.png;
// --duva-window WxH also writes duva-editor-WxH.png: the Drums Duva in a window of
// that size, as a host that gives the view another size than it asked for shows it.
#include "PrivateBridge.h"
#include "SessionSheet.h"
#include "SumEditorDemo.h"
#include "ui/kit/ZQKOffscreen.h"
#include "ui/kit/prefs/ZQKPreferences.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

int main (int argc, char** argv)
{
    const auto usage = []
    {
        std::fprintf (stderr, "usage: zqk-editor-pictures <folder> [percent ...] [--device-scale N] "
                              "[--duva-window WxH]  (percent: 30 to 100, N: 1 to 4)\n");
    };

    if (argc < 2 || juce::String (argv[1]).startsWith ("-"))
    {
        usage();
        return argc >= 2 && (juce::String (argv[1]) == "-h" || juce::String (argv[1]) == "--help") ? 0 : 2;
    }

    std::vector<int> percents;
    float deviceScale = 1.0f;
    juce::Point<int> duvaWindow;
    for (int i = 2; i < argc; ++i)
    {
        const juce::String text (argv[i]);
        const juce::String value (i + 1 < argc ? argv[i + 1] : "");

        if (text == "--device-scale" && value.containsOnly ("0123456789.") && value.getFloatValue() >= 1.0f &&
            value.getFloatValue() <= 4.0f)
        {
            deviceScale = value.getFloatValue();
            ++i;
        }
        else if (text == "--duva-window" && value.matchesWildcard ("*x*", true) &&
                 value.upToFirstOccurrenceOf ("x", false, true).getIntValue() > 0 &&
                 value.fromFirstOccurrenceOf ("x", false, true).getIntValue() > 0)
        {
            duvaWindow = {value.upToFirstOccurrenceOf ("x", false, true).getIntValue(),
                          value.fromFirstOccurrenceOf ("x", false, true).getIntValue()};
            ++i;
        }
        // A mistyped size would otherwise render an unusable 0 % window.
        else if (text.containsOnly ("0123456789") && text.getIntValue() >= 30 && text.getIntValue() <= 100)
        {
            percents.push_back (text.getIntValue());
        }
        else
        {
            usage();
            return 2;
        }
    }
    if (percents.empty())
        percents = {50, 100};

    // The demo's own bridge and preferences: a DAW running on this machine is never touched.
    zqk::tools::enterPrivateBridgeOrExit ("zqk-editor-pictures");
    const auto home = juce::File::createTempFile ("zqk-picture-home");
    home.createDirectory();
    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    saveCheckForUpdates (false); // an offline render fetches nothing

    const juce::File folder = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
    int failures = 0;
    const auto write = [&failures, &folder] (const juce::Image& image, const juce::String& name)
    {
        const auto file = folder.getChildFile (name);
        if (zqk::offscreen::writePng (image, file))
            std::printf ("wrote %s\n", file.getFullPathName().toRawUTF8());
        else
            ++failures;
    };
    // name.png as a window shows it, and name@Nx.png on the display asked for.
    const auto writeEditor = [&write, deviceScale] (juce::Component& editor, const juce::String& name)
    {
        write (zqk::offscreen::render (editor), name + ".png");
        if (deviceScale != 1.0f)
            write (zqk::offscreen::renderAtDeviceScale (editor, deviceScale),
                   name + "@" + juce::String (deviceScale) + "x.png");
    };

    {
        juce::ScopedJuceInitialiser_GUI gui;
        zqk::sumeditordemo::DemoSessionWithEditor session;
        session.openDuvaEditors();
        session.playUntil (0.5);

        auto& sumEditor = session.editor();
        auto& drums = session.duvaEditor (0);

        for (const int percent : percents)
        {
            if (percent < 30 || percent > 100)
            {
                std::fprintf (stderr, "zqk-editor-pictures: %d %% is not a size the editors open at\n", percent);
                ++failures;
                continue;
            }

            const auto scale = (float)percent / 100.0f;
            const auto sumSize = zqk::sumui::editorSizeForScale (scale);
            sumEditor.setSize (sumSize.x, sumSize.y);
            writeEditor (sumEditor, "sum-editor-" + juce::String (percent));

            const auto duvaSize = zqk::duvaeditor::windowSizeForScale (scale);
            drums.setSize (duvaSize.x, duvaSize.y);
            writeEditor (drums, "duva-editor-" + juce::String (percent));
        }

        if (duvaWindow.x > 0)
        {
            drums.setSize (duvaWindow.x, duvaWindow.y);
            writeEditor (drums, "duva-editor-" + juce::String (duvaWindow.x) + "x" + juce::String (duvaWindow.y));
        }

        // Every window at its default 50 %, side by side.
        const auto sumSize = zqk::sumui::editorSizeForScale (0.5f);
        sumEditor.setSize (sumSize.x, sumSize.y);
        const auto dot = juce::String::charToString (0x00b7);
        std::vector<zqk::sumeditordemo::CaptionedImage> windows{
            {"ZQK Sum  " + dot + "  bus 0", zqk::offscreen::render (sumEditor)}};
        for (int track = 0; track < session.numTracks(); ++track)
        {
            auto& duvaEditor = session.duvaEditor (track);
            const auto duvaSize = zqk::duvaeditor::windowSizeForScale (0.5f);
            duvaEditor.setSize (duvaSize.x, duvaSize.y);
            windows.push_back ({juce::String (track + 1) + "  " + session.trackName (track) + "  " + dot + "  ZQK Duva",
                                zqk::offscreen::render (duvaEditor)});
        }
        write (zqk::sumeditordemo::makeSessionSheet (windows), "session-editors.png");
    }
    home.deleteRecursively();
    return failures == 0 ? 0 : 1;
}

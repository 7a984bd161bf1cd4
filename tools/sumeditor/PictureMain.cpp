// zqk-sum-editor-picture <folder>: plays the demo session in-process up to its
// middle and writes the Sum editor as it looks then, at 50 % and 100 %
// (sum-editor-50.png, sum-editor-100.png), rendered offscreen.
#include "PrivateShm.h"
#include "SumEditorDemo.h"
#include "prefs/ZQKPreferences.h"
#include "ui/kit/ZQKOffscreen.h"

#include <cstdio>
#include <cstdlib>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: zqk-sum-editor-picture <folder>\n");
        return 2;
    }

    // The demo's own bridge and preferences: a DAW running on this machine is never touched.
    zqk::test::enterPrivateShmOrExit();
    const auto home = juce::File::createTempFile ("zqk-picture-home");
    home.createDirectory();
    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    saveCheckForUpdates (false); // an offline render fetches nothing

    const juce::File folder = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
    int failures = 0;
    {
        juce::ScopedJuceInitialiser_GUI gui;
        zqk::sumeditordemo::DemoSessionWithEditor session;
        session.playUntil (0.5);

        auto& editor = session.editor();
        for (const auto& [percent, width, height] : {std::tuple{50, 840, 755}, std::tuple{100, 1680, 1510}})
        {
            editor.setSize (width, height);
            const auto file = folder.getChildFile ("sum-editor-" + juce::String (percent) + ".png");
            if (zqk::offscreen::writePng (zqk::offscreen::render (editor), file))
                std::printf ("wrote %s\n", file.getFullPathName().toRawUTF8());
            else
                ++failures;
        }
    }
    home.deleteRecursively();
    return failures == 0 ? 0 : 1;
}

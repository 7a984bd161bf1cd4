// zqk-sum-editor-picture <folder> [percent ...]: plays the demo session
// in-process up to its middle and writes the Sum editor as it looks then, at
// 50 % and 100 % unless other menu sizes are named (sum-editor-50.png,
// sum-editor-100.png, ...), rendered offscreen.
#include "PrivateShm.h"
#include "SumEditorDemo.h"
#include "prefs/ZQKPreferences.h"
#include "ui/kit/ZQKOffscreen.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: zqk-sum-editor-picture <folder> [percent ...]\n");
        return 2;
    }

    std::vector<int> percents;
    for (int i = 2; i < argc; ++i)
        percents.push_back (juce::String (argv[i]).getIntValue());
    if (percents.empty())
        percents = {50, 100};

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
        for (const int percent : percents)
        {
            if (percent < 30 || percent > 100)
            {
                std::fprintf (stderr, "zqk-sum-editor-picture: %d %% is not a size the editor opens at\n", percent);
                ++failures;
                continue;
            }

            const auto size = zqk::sumui::editorSizeForScale ((float)percent / 100.0f);
            editor.setSize (size.x, size.y);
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

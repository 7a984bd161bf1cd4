// kit_prefs_writer <prefix> <count>: saves <prefix>k0 .. k<count-1> one by one and
// exits right after the last save, for the test that runs several of these at once
// against one settings file.
//
// kit_prefs_writer --save-then-live <prefix> <milliseconds>: saves <prefix>'s editor
// settings (30 Hz) once, runs its message loop that long as a plug-in's host does, and
// ends without another call or the framework's shutdown, as a host that is killed: only
// what the preferences code did while it lived counts.

#include "ui/kit/ZQKPreferences.h"

#include <juce_events/juce_events.h>

#include <cstdlib>

int main (int argc, char** argv)
{
    if (argc == 4 && juce::String (argv[1]) == "--save-then-live")
    {
        const juce::ScopedJuceInitialiser_GUI juce;
        saveUiSettings (argv[2], {0.5f, 30, true});
        juce::MessageManager::getInstance()->runDispatchLoopUntil (juce::String (argv[3]).getIntValue());
        std::_Exit (0);
    }

    if (argc != 3)
        return 2;

    const juce::ScopedJuceInitialiser_GUI juce;
    const juce::String prefix (argv[1]);
    const auto count = juce::String (argv[2]).getIntValue();

    for (int k = 0; k < count; ++k)
        saveUiSettings (prefix + "k" + juce::String (k), {0.5f, k, true});

    return 0;
}

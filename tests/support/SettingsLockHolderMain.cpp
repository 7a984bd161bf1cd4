// settings_lock_holder <milliseconds>: takes the preferences lock through the same
// code the plug-ins use, says "held" on its standard output and keeps the lock that
// long, as a host frozen in the middle of a save would.

#include "ui/kit/prefs/ZQKPreferences.h"

#include <juce_events/juce_events.h>

#include <cstdio>

int main (int argc, char** argv)
{
    if (argc != 2)
        return 2;

    const juce::ScopedJuceInitialiser_GUI juce;
    const auto holdMs = juce::String (argv[1]).getIntValue();

    withUserSettings (
        [holdMs] (juce::PropertiesFile&)
        {
            std::fputs ("held\n", stdout);
            std::fflush (stdout);
            juce::Thread::sleep (holdMs);
        });

    return 0;
}

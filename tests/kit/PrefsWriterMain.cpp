// kit_prefs_writer <prefix> <count>: saves <prefix>k0 .. k<count-1> one by one,
// for the test that runs several of these at once against one settings file.

#include "ui/kit/ZQKPreferences.h"

#include <juce_events/juce_events.h>

int main (int argc, char** argv)
{
    if (argc != 3)
        return 2;

    const juce::ScopedJuceInitialiser_GUI juce;
    const juce::String prefix (argv[1]);
    const auto count = juce::String (argv[2]).getIntValue();

    for (int k = 0; k < count; ++k)
        saveUiSettings (prefix + "k" + juce::String (k), {0.5f, k, true});

    // A save that found the lock held past its bound is kept in memory and made by
    // the next call that gets the lock; a plug-in makes many more calls, so give
    // this short-lived writer one more, after the pause that follows a timeout.
    juce::Thread::sleep (1100);
    loadUiSettings (prefix + "k0", 60, true, 0.5f);

    return 0;
}

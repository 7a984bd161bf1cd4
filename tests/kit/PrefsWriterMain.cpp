// kit_prefs_writer <prefix> <count>: saves <prefix>k0 .. k<count-1> one by one and
// exits right after the last save, for the test that runs several of these at once
// against one settings file.
//
// kit_prefs_writer --save-when-held-then-live <prefix> <milliseconds>: reads the
// settings as an editor opening does, waits until another process takes the settings
// lock, then at once saves <prefix>'s editor settings (30 Hz), runs its message loop
// that long as a plug-in's host does, and ends without another call or the framework's
// shutdown, as a host that is killed: only what the preferences code did while it
// lived counts.

#include "ui/kit/ZQKPreferences.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{
bool waitUntilAnotherProcessHoldsTheLock()
{
    const auto settings = makeSettingsOptions().getDefaultFile();
    const auto lockPath = settings.getSiblingFile (settings.getFileName() + ".lock").getFullPathName();
    const int fd = ::open (lockPath.toRawUTF8(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;

    bool held = false;
    for (int waited = 0; waited < 10000 && !held; ++waited)
    {
        if (::flock (fd, LOCK_EX | LOCK_NB) == 0)
        {
            ::flock (fd, LOCK_UN);
            ::usleep (1000);
        }
        else
        {
            held = errno == EWOULDBLOCK;
        }
    }
    ::close (fd);
    return held;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc == 4 && juce::String (argv[1]) == "--save-when-held-then-live")
    {
        const juce::ScopedJuceInitialiser_GUI juce;
        loadUiSettings (argv[2], 15, true, 0.5f);
        if (!waitUntilAnotherProcessHoldsTheLock())
            return 3;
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

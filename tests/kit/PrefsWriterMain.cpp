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
//
// kit_prefs_writer --pick-when-told <prefix> read|no-read: reads the settings as an
// editor opening does (or not), says "ready", waits for the file "pick-now" in its home
// folder and then for another process to hold the settings lock, saves <prefix>'s
// editor settings at 30 Hz, says "saved" and runs its message loop until it is ended.
//
// kit_prefs_writer --change-without-descriptors <free descriptors>: reads the settings
// as an editor opening does, saves "sum_tutorialSeen" once through a kept change, says
// "ready", opens files until only that many descriptors are left, saves the Sum
// editor's settings at 30 Hz (scale 0.75, update checks off), says "changed", runs its
// message loop until the file "descriptors-free" appears in its home folder, closes
// what it opened and runs its message loop until it is ended.
//
// kit_prefs_writer --menu-host <name> <menu id> now|when-held read-again|no-read: opens as
// a Sum editor does (its settings read, its display timer at the stored rate), says
// "ready", waits for the file "<name>-go" in its home folder, then, if told, reads the
// settings again (another editor opening in that host) and says "again", waits for
// another process to hold the settings lock if told, answers the gear menu with <menu id>,
// says "chose" and runs its message loop until it is ended.
//
// kit_prefs_writer --menu-steps <name> <editors>: opens that many Sum editors as a host
// does (each reads the settings), says "ready", then carries out the steps the test
// writes, one at a time, into the files "<name>-1", "<name>-2", ... of its home folder,
// running its message loop meanwhile:
//   "pick <menu id> <editor>": answers that editor's gear menu with the id; says "chose".
//   "pick-held <menu id> <editor>": the same once another process holds the settings lock.
//   "open": opens another editor; says the scale it opened at in percent ("o:075").
//   "settle": says "quiet" once nothing it saved waits for the file (trying as its
//   message thread's retry does), "stuck" if that takes 10 s.
//   "end": ends without the framework's shutdown, as a host that is killed.

#include "ui/kit/ZQKPreferences.h"
#include "ui/kit/ZQKSettingsMenu.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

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

void say (const char* word)
{
    std::fputs (word, stdout);
    std::fflush (stdout);
}

// Every descriptor but `spare` in use, or an empty list when that could not be arranged.
std::vector<int> takeDescriptorsLeaving (int spare)
{
    // A low limit, so that filling the table is quick whatever the machine allows.
    rlimit limit{};
    if (::getrlimit (RLIMIT_NOFILE, &limit) != 0)
        return {};
    if (limit.rlim_cur > 256)
    {
        limit.rlim_cur = 256;
        if (::setrlimit (RLIMIT_NOFILE, &limit) != 0)
            return {};
    }

    std::vector<int> taken;
    for (;;)
    {
        const int fd = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        taken.push_back (fd);
    }
    if (errno != EMFILE || (int)taken.size() <= spare)
        return {};
    for (int i = 0; i < spare; ++i)
    {
        ::close (taken.back());
        taken.pop_back();
    }
    return taken;
}

// The process's home folder holds this file: a word from the test that needs no pipe
// and no descriptor.
bool waitForWord (const juce::String& fileName, int milliseconds)
{
    const auto word = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (fileName);
    auto* messages = juce::MessageManager::getInstance();
    for (int waited = 0; waited < milliseconds; waited += 20)
    {
        if (word.exists())
            return true;
        messages->runDispatchLoopUntil (20);
    }
    return word.exists();
}

int pickWhenTold (const juce::String& prefix, bool readFirst)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    if (readFirst)
        loadUiSettings (prefix, 15, true, 0.5f);
    say ("ready");
    if (!waitForWord ("pick-now", 60000) || !waitUntilAnotherProcessHoldsTheLock())
        return 3;
    saveUiSettings (prefix, {0.5f, 30, true});
    say ("saved");
    juce::MessageManager::getInstance()->runDispatchLoopUntil (60000);
    std::_Exit (0);
}

// What the gear menu acts on in a Sum editor: the editor, its display timer and its settings.
class MenuHost : public juce::Component, private juce::Timer
{
public:
    MenuHost()
    {
        const UiSettings defaults;
        settings = usableUiSettings (
            loadUiSettings ("sum", defaults.refreshHz, defaults.checkForUpdates, defaults.uiScale), defaults);
        const auto size = scaledEditorSize (designSize, settings.uiScale);
        setSize (size.x, size.y);
        startTimerHz (settings.refreshHz);
    }

    SettingsMenuOwner owner() { return {*this, *this, settings, "sum", designSize}; }
    float scale() const { return settings.uiScale; }

private:
    void timerCallback() override {}

    const juce::Point<int> designSize{1680, 1510};
    UiSettings settings;
};

int hostMenu (const juce::String& name, int menuId, bool whenHeld, bool readAgain)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    MenuHost editor;
    say ("ready");
    if (!waitForWord (name + "-go", 60000))
        return 3;
    if (readAgain)
    {
        loadUiSettings ("sum", 15, true, 0.5f);
        say ("again");
    }
    if (whenHeld && !waitUntilAnotherProcessHoldsTheLock())
        return 4;
    handleSettingsMenuResult (editor.owner(), menuId);
    say ("chose");
    juce::MessageManager::getInstance()->runDispatchLoopUntil (60000);
    std::_Exit (0);
}

// The next step the test wrote for this host, or an empty text after a minute without one.
juce::String nextStep (const juce::String& name, int number)
{
    const auto fileName = name + "-" + juce::String (number);
    if (!waitForWord (fileName, 60000))
        return {};
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (fileName).loadFileAsString();
}

int hostMenuSteps (const juce::String& name, int editorCount)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    auto* messages = juce::MessageManager::getInstance();
    std::vector<std::unique_ptr<MenuHost>> editors;
    for (int i = 0; i < editorCount; ++i)
        editors.push_back (std::make_unique<MenuHost>());
    say ("ready");

    for (int number = 1;; ++number)
    {
        const auto words = juce::StringArray::fromTokens (nextStep (name, number), false);
        if (words.isEmpty() || words[0] == "end")
            std::_Exit (0);

        if ((words[0] == "pick" || words[0] == "pick-held") && words.size() == 3)
        {
            const auto editor = (size_t)words[2].getIntValue();
            if (editor >= editors.size())
                return 5;
            if (words[0] == "pick-held" && !waitUntilAnotherProcessHoldsTheLock())
                return 4;
            handleSettingsMenuResult (editors[editor]->owner(), words[1].getIntValue());
            say ("chose");
        }
        else if (words[0] == "open")
        {
            editors.push_back (std::make_unique<MenuHost>());
            say (juce::String::formatted ("o:%03d", juce::roundToInt (editors.back()->scale() * 100.0f)).toRawUTF8());
        }
        else if (words[0] == "settle")
        {
            bool quiet = false;
            for (int waited = 0; waited < 10000 && !(quiet = savePendingSettings (PendingSave::tryOnce)); waited += 20)
                messages->runDispatchLoopUntil (20);
            say (quiet ? "quiet" : "stuck");
        }
        else
        {
            return 6;
        }
    }
}

// UBSan checks a call on an object of a class with virtual functions, the first time it
// meets that class, by reading the object through a pipe it opens: with no descriptor
// left it would take a sound object for a bad one. One change kept while this process
// holds the lock itself makes the retry's calls known to it beforehand.
bool keepAndSaveOneChange()
{
    const auto settings = makeSettingsOptions().getDefaultFile();
    const auto lockPath = settings.getSiblingFile (settings.getFileName() + ".lock").getFullPathName();
    const int fd = ::open (lockPath.toRawUTF8(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::flock (fd, LOCK_EX | LOCK_NB) != 0)
        return false;
    markTutorialSeen ("sum", true);
    ::close (fd);
    return savePendingSettings();
}

int changeWithoutDescriptors (int spare)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    auto* messages = juce::MessageManager::getInstance();
    loadUiSettings ("sum", 15, true, 0.5f);
    if (!keepAndSaveOneChange())
        return 5;
    say ("ready");

    const auto taken = takeDescriptorsLeaving (spare);
    if (taken.empty())
        return 4;
    saveUiSettings ("sum", {0.75f, 30, false});
    say ("changed");

    waitForWord ("descriptors-free", 60000);
    for (const int fd : taken)
        ::close (fd);

    messages->runDispatchLoopUntil (60000);
    std::_Exit (0);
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

    if (argc == 4 && juce::String (argv[1]) == "--pick-when-told")
        return pickWhenTold (argv[2], juce::String (argv[3]) == "read");

    if (argc == 6 && juce::String (argv[1]) == "--menu-host")
        return hostMenu (argv[2], juce::String (argv[3]).getIntValue(), juce::String (argv[4]) == "when-held",
                         juce::String (argv[5]) == "read-again");

    if (argc == 4 && juce::String (argv[1]) == "--menu-steps")
        return hostMenuSteps (argv[2], juce::String (argv[3]).getIntValue());

    if (argc == 3 && juce::String (argv[1]) == "--change-without-descriptors")
        return changeWithoutDescriptors (juce::String (argv[2]).getIntValue());

    if (argc != 3)
        return 2;

    const juce::ScopedJuceInitialiser_GUI juce;
    const juce::String prefix (argv[1]);
    const auto count = juce::String (argv[2]).getIntValue();

    for (int k = 0; k < count; ++k)
        saveUiSettings (prefix + "k" + juce::String (k), {0.5f, k, true});

    return 0;
}

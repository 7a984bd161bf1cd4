#include "ui/kit/ZQKLinkLauncher.h"

#include "ui/kit/prefs/ZQKUpdateCheck.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace
{
std::mutex& launcherMutex()
{
    static std::mutex mutex;
    return mutex;
}

LinkLauncher& currentLauncher()
{
    static LinkLauncher launcher;
    return launcher;
}

// Children that were started and not yet seen to end; checking one reaps it.
std::vector<std::unique_ptr<juce::ChildProcess>>& startedChildren()
{
    static std::vector<std::unique_ptr<juce::ChildProcess>> children;
    return children;
}
} // namespace

bool isOpenableLink (const juce::String& link)
{
    if (link.startsWithIgnoreCase ("mailto:"))
        return link.length() > 7 && isAcceptableDownloadLink ("https://" + link.substring (7));
    return isAcceptableDownloadLink (link);
}

bool startDetachedProcess (const juce::StringArray& arguments)
{
    const std::lock_guard<std::mutex> lock (launcherMutex());

    auto& children = startedChildren();
    children.erase (
        std::remove_if (children.begin(), children.end(), [] (const auto& child) { return !child->isRunning(); }),
        children.end());

    auto child = std::make_unique<juce::ChildProcess>();
    // No output streams: the child writes to /dev/null, so it never blocks on a full pipe.
    if (!child->start (arguments, 0))
        return false;
    children.push_back (std::move (child));
    return true;
}

LinkLauncher setLinkLauncher (LinkLauncher launcher)
{
    const std::lock_guard<std::mutex> lock (launcherMutex());
    return std::exchange (currentLauncher(), std::move (launcher));
}

bool openLink (const juce::String& link)
{
    if (!isOpenableLink (link))
        return false;

    LinkLauncher launcher;
    {
        const std::lock_guard<std::mutex> lock (launcherMutex());
        launcher = currentLauncher();
    }

#if JUCE_MAC
    // The system's own opener takes the link as one value, with no shell involved.
    const juce::StringArray arguments{"open", link};
    if (launcher)
        return launcher (arguments);
    return juce::URL (link).launchInDefaultBrowser();
#else
    const juce::StringArray arguments{"xdg-open", link};
    return launcher ? launcher (arguments) : startDetachedProcess (arguments);
#endif
}

// Records what the link launcher would run instead of running it, for as long as
// it lives; the previous launcher comes back afterwards.
#pragma once

#include "ui/kit/ZQKLinkLauncher.h"

#include <vector>

namespace zqk::test
{
struct RecordedLaunches
{
    RecordedLaunches()
    {
        previous = setLinkLauncher (
            [this] (const juce::StringArray& arguments)
            {
                launches.push_back (arguments);
                return true;
            });
    }
    ~RecordedLaunches() { setLinkLauncher (previous); }

    std::vector<juce::StringArray> launches;
    LinkLauncher previous;
};
} // namespace zqk::test

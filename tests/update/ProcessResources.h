// Threads and open descriptors of this process, and how far above a starting point
// they have gone since: what a host that creates and destroys plug-ins in a row
// (a scanner, a validator's load loop) would see pile up.
#pragma once

#include <algorithm>
#include <cstring>
#include <dirent.h>

namespace zqk::test
{
class ProcessResources
{
public:
    static int threads() { return entriesIn ("/proc/self/task"); }
    static int descriptors() { return entriesIn ("/proc/self/fd") - 1; } // the folder's own, open while read

    void startHere()
    {
        firstThreads = threads();
        firstDescriptors = descriptors();
    }

    void look()
    {
        mostThreads = std::max (mostThreads, threads() - firstThreads);
        mostDescriptors = std::max (mostDescriptors, descriptors() - firstDescriptors);
    }

    int mostThreadsAbove() const { return mostThreads; }
    int mostDescriptorsAbove() const { return mostDescriptors; }

private:
    static int entriesIn (const char* folder)
    {
        int count = 0;
        if (DIR* dir = ::opendir (folder))
        {
            while (const dirent* entry = ::readdir (dir))
                if (std::strcmp (entry->d_name, ".") != 0 && std::strcmp (entry->d_name, "..") != 0)
                    ++count;
            ::closedir (dir);
        }
        return count;
    }

    int firstThreads = 0, firstDescriptors = 0, mostThreads = 0, mostDescriptors = 0;
};
} // namespace zqk::test

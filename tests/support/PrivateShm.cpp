// Every test process runs in its own mount namespace with a fresh tmpfs on
// /dev/shm, so tests never see this machine's real bridge object, and parallel
// ctest runs never see each other's. Child processes inherit the namespace.
#include "PrivateShm.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zqk::test
{
namespace
{
    bool writeFile (const char* path, const char* text)
    {
        const int fd = ::open (path, O_WRONLY);
        if (fd < 0)
            return false;
        const auto len = (ssize_t) std::strlen (text);
        const bool ok = ::write (fd, text, (size_t) len) == len;
        ::close (fd);
        return ok;
    }

    bool isFolder (const char* path)
    {
        struct stat info = {};
        return ::stat (path, &info) == 0 && S_ISDIR (info.st_mode);
    }

    bool mountEmpty (const char* path, const char* options)
    {
        return ::mount ("zqk-test-tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV, options) == 0;
    }

    // A user's own bridge lives in their runtime folder under /run/user: a test must not meet the
    // real one there either.
    bool mountPrivateShm()
    {
        if (::mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return false;
        if (! mountEmpty ("/dev/shm", "mode=1777,size=256m"))
            return false;
        return ! isFolder ("/run/user") || mountEmpty ("/run/user", "mode=0755,size=16m");
    }
} // namespace

bool enterPrivateShm (bool evenIfIsolated)
{
    // A user's own bridge may live in the runtime folder: tests set one of their own when they
    // want it, and never meet the real one.
    ::unsetenv ("XDG_RUNTIME_DIR");
    if (! evenIfIsolated && std::getenv ("ZQK_PRIVATE_SHM") != nullptr)
        return true; // a parent already isolated us

    if (::unshare (CLONE_NEWNS) == 0 && mountPrivateShm())
    {
        ::setenv ("ZQK_PRIVATE_SHM", "1", 1);
        return true;
    }

    // Not root: a user namespace maps us to root inside it.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare (CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return false;
    char map[64];
    writeFile ("/proc/self/setgroups", "deny");
    std::snprintf (map, sizeof (map), "0 %u 1", (unsigned) uid);
    if (! writeFile ("/proc/self/uid_map", map))
        return false;
    std::snprintf (map, sizeof (map), "0 %u 1", (unsigned) gid);
    if (! writeFile ("/proc/self/gid_map", map))
        return false;
    if (! mountPrivateShm())
        return false;
    ::setenv ("ZQK_PRIVATE_SHM", "1", 1);
    return true;
}

bool enterPrivateRuntimeRoot()
{
    if (isFolder ("/run/user"))
        return mountEmpty ("/run/user", "mode=0755,size=16m");
    return mountEmpty ("/run", "mode=0755,size=16m") && ::mkdir ("/run/user", 0755) == 0;
}

void enterPrivateShmOrExit()
{
    if (! enterPrivateShm())
    {
        std::fprintf (stderr, "cannot give this test a private /dev/shm (%s); refusing to touch the real bridge\n",
                      std::strerror (errno));
        std::exit (2);
    }
}
} // namespace zqk::test

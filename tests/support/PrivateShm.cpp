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

    bool mountPrivateShm()
    {
        if (::mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return false;
        return ::mount ("zqk-test-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=256m") == 0;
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

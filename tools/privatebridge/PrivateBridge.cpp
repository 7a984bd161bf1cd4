#include "PrivateBridge.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zqk::tools
{
namespace
{
    bool isFolder (const char* path)
    {
        struct stat info = {};
        return ::stat (path, &info) == 0 && S_ISDIR (info.st_mode);
    }

    bool mountEmpty (const char* path, const char* options)
    {
        return ::mount ("zqk-private-tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV, options) == 0;
    }

    std::string refused (const char* what)
    {
        return std::string (what) + ": " + std::strerror (errno);
    }

    // In a fresh mount namespace: mounts made here stay here, and the bridge's two homes start
    // empty. A user's own bridge may live in their runtime folder under /run/user, so that one
    // is covered as well as /dev/shm.
    bool mountEmptyBridgeHomes (std::string& whyNot)
    {
        if (::mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        {
            whyNot = refused ("cannot keep mounts to this process");
            return false;
        }
        if (!mountEmpty ("/dev/shm", "mode=1777,size=256m"))
        {
            whyNot = refused ("cannot mount a /dev/shm of its own");
            return false;
        }
        if (isFolder ("/run/user") && !mountEmpty ("/run/user", "mode=0755,size=16m"))
        {
            whyNot = refused ("cannot mount a /run/user of its own");
            return false;
        }
        return true;
    }

} // namespace

bool writeProcFile (const char* path, const char* text)
{
    const int fd = ::open (path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const auto length = (ssize_t)std::strlen (text);
    const bool written = ::write (fd, text, (size_t)length) == length;
    const int writeError = errno;
    ::close (fd);
    errno = writeError;
    return written;
}

bool mapIdsIntoNewUserNamespace (uid_t insideUid, gid_t insideGid, uid_t uid, gid_t gid, std::string& whyNot)
{
    char map[64];
    writeProcFile ("/proc/self/setgroups", "deny"); // absent on old kernels, which need no denial
    std::snprintf (map, sizeof (map), "%u %u 1", (unsigned)insideUid, (unsigned)uid);
    if (!writeProcFile ("/proc/self/uid_map", map))
    {
        whyNot = std::string ("cannot map this user into a user namespace: ") + std::strerror (errno);
        return false;
    }
    std::snprintf (map, sizeof (map), "%u %u 1", (unsigned)insideGid, (unsigned)gid);
    if (!writeProcFile ("/proc/self/gid_map", map))
    {
        whyNot = std::string ("cannot map this group into a user namespace: ") + std::strerror (errno);
        return false;
    }
    return true;
}

PrivateBridge enterPrivateBridge()
{
    ::unsetenv ("XDG_RUNTIME_DIR");
    PrivateBridge result;

    // Allowed to mount already (root, or root of a user namespace entered before).
    if (::unshare (CLONE_NEWNS) == 0)
    {
        result.entered = mountEmptyBridgeHomes (result.whyNot);
        return result;
    }

    // Not root: a user namespace maps us to root inside it, where mounting is allowed.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare (CLONE_NEWUSER | CLONE_NEWNS) != 0)
    {
        result.whyNot = refused ("cannot create a user namespace");
        return result;
    }
    result.entered = mapIdsIntoNewUserNamespace (0, 0, uid, gid, result.whyNot) && mountEmptyBridgeHomes (result.whyNot);
    return result;
}

void enterPrivateBridgeOrExit (const char* program)
{
    const auto bridge = enterPrivateBridge();
    if (bridge.entered)
        return;
    std::fprintf (stderr, "%s: cannot have a bridge of its own here (%s); refusing to touch this machine's bridge\n",
                  program, bridge.whyNot.c_str());
    std::exit (2);
}

bool enterPrivateRuntimeRoot()
{
    if (isFolder ("/run/user"))
        return mountEmpty ("/run/user", "mode=0755,size=16m");
    return mountEmpty ("/run", "mode=0755,size=16m") && ::mkdir ("/run/user", 0755) == 0;
}
} // namespace zqk::tools

// without-namespaces PROGRAM [ARG ...]: runs the program where no namespace can be created, as in
// a container that forbids them. It gets a user namespace of this test's own (never the
// machine's limits) whose limits for new user and mount namespaces are 0, with the same user and
// group ids, so it sees the same files and the same bridge as the test that started it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
bool writeFile (const char* path, const char* text)
{
    const int fd = ::open (path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const auto length = (ssize_t)std::strlen (text);
    const bool written = ::write (fd, text, (size_t)length) == length;
    ::close (fd);
    return written;
}

int fail (const char* what)
{
    std::fprintf (stderr, "without-namespaces: %s: %s\n", what, std::strerror (errno));
    return 125;
}

// Whether a child could make a namespace of this kind; the child's namespace dies with it.
bool childCanEnter (int kind)
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit (::unshare (kind) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid (child, &status, 0) == child && WIFEXITED (status) && WEXITSTATUS (status) == 0;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: without-namespaces PROGRAM [ARG ...]\n");
        return 2;
    }

    const unsigned uid = ::getuid(), gid = ::getgid();
    if (::unshare (CLONE_NEWUSER) != 0)
        return fail ("cannot create a user namespace for the program");

    char map[64];
    writeFile ("/proc/self/setgroups", "deny");
    std::snprintf (map, sizeof (map), "%u %u 1", uid, uid);
    if (!writeFile ("/proc/self/uid_map", map))
        return fail ("cannot map the user id");
    std::snprintf (map, sizeof (map), "%u %u 1", gid, gid);
    if (!writeFile ("/proc/self/gid_map", map))
        return fail ("cannot map the group id");

    // Limits of this namespace and every one below it.
    if (!writeFile ("/proc/sys/user/max_user_namespaces", "0"))
        return fail ("cannot forbid user namespaces");
    if (!writeFile ("/proc/sys/user/max_mnt_namespaces", "0"))
        return fail ("cannot forbid mount namespaces");

    if (childCanEnter (CLONE_NEWNS) || childCanEnter (CLONE_NEWUSER) || childCanEnter (CLONE_NEWUSER | CLONE_NEWNS))
    {
        std::fprintf (stderr, "without-namespaces: a namespace can still be created here\n");
        return 125;
    }

    ::execv (argv[1], argv + 1);
    return fail (argv[1]);
}

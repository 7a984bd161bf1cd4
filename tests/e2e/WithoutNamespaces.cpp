// without-namespaces PROGRAM [ARG ...]: runs the program where no namespace can be created, as in
// a container that forbids them. It gets a user namespace of this test's own (never the
// machine's limits) whose limits for new user and mount namespaces are 0, with the same user and
// group ids, so it sees the same files and the same bridge as the test that started it.
#include "PrivateBridge.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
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

    std::string whyNot;
    if (!zqk::tools::mapIdsIntoNewUserNamespace (uid, gid, uid, gid, whyNot))
    {
        std::fprintf (stderr, "without-namespaces: %s\n", whyNot.c_str());
        return 125;
    }

    // Limits of this namespace and every one below it.
    if (!zqk::tools::writeProcFile ("/proc/sys/user/max_user_namespaces", "0"))
        return fail ("cannot forbid user namespaces");
    if (!zqk::tools::writeProcFile ("/proc/sys/user/max_mnt_namespaces", "0"))
        return fail ("cannot forbid mount namespaces");

    if (childCanEnter (CLONE_NEWNS) || childCanEnter (CLONE_NEWUSER) || childCanEnter (CLONE_NEWUSER | CLONE_NEWNS))
    {
        std::fprintf (stderr, "without-namespaces: a namespace can still be created here\n");
        return 125;
    }

    ::execv (argv[1], argv + 1);
    return fail (argv[1]);
}

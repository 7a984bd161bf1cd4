// A bridge of one's own for a process that hosts our plug-ins: a mount namespace
// with an empty /dev/shm and, where the machine has one, an empty /run/user, so
// the bridge object the plug-ins create there is this process's (and its
// children's) alone. No plug-in of another process meets them, and they meet none.
#pragma once

#include <string>
#include <sys/types.h>

namespace zqk::tools
{
struct PrivateBridge
{
    bool entered = false;
    // When not entered: what the system refused, in a few words for one line to the user.
    std::string whyNot;
};

// Enters a fresh mount namespace every time it is called (inside one entered before, too), so
// nothing inherited from a parent process decides whether this one is private. Without the
// right to mount (not root), a user namespace maps this user to root inside it first; that is
// only allowed while the process has a single thread, so call it before anything starts one
// (the JUCE runtime, a plug-in). XDG_RUNTIME_DIR is removed from the environment: it names a
// folder this process no longer sees. Child processes inherit the namespace.
PrivateBridge enterPrivateBridge();

// Enters one or ends the process with one line on stderr naming `program`, for the programs
// that must never run where a DAW could meet them (benchmarks, offscreen pictures).
void enterPrivateBridgeOrExit (const char* program);

// For a process in a private namespace that wants users' runtime folders: gives it an empty
// /run/user of its own (over an empty /run where the machine has no /run/user), 0755 and root's.
bool enterPrivateRuntimeRoot();
// Writes a whole /proc file in one write, as the kernel wants its maps and limits; errno stays
// the write's.
bool writeProcFile (const char* path, const char* text);

// Right after unshare (CLONE_NEWUSER): maps this process's uid and gid (one each) to the given
// ids inside the new namespace. Says what was refused in whyNot.
bool mapIdsIntoNewUserNamespace (uid_t insideUid, gid_t insideGid, uid_t uid, gid_t gid, std::string& whyNot);
} // namespace zqk::tools

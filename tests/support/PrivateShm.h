#pragma once

namespace zqk::test
{
// Moves this process into a private mount namespace with an empty /dev/shm and, where the machine
// has one, an empty /run/user (the tools' own isolation, tools/privatebridge): neither the
// machine's bridge nor a user's own one in their runtime folder is ever seen. XDG_RUNTIME_DIR is
// removed from the environment as well.
// Must run before any thread starts and before the first bridge call.
// A process a test started keeps the test's namespace (so the two meet) unless evenIfIsolated.
bool enterPrivateShm (bool evenIfIsolated = false);
void enterPrivateShmOrExit();

// For a process in a private namespace that wants users' runtime folders: gives it an empty
// /run/user of its own (over an empty /run where the machine has no /run/user), 0755 and root's.
bool enterPrivateRuntimeRoot();
} // namespace zqk::test

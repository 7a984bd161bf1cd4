#pragma once

namespace zqk::test
{
// Moves this process into a private mount namespace with an empty /dev/shm, and without a
// runtime folder (XDG_RUNTIME_DIR), where a user's own bridge would be.
// Must run before any thread starts and before the first bridge call.
// A process that is already isolated keeps its namespace unless evenIfIsolated.
bool enterPrivateShm (bool evenIfIsolated = false);
void enterPrivateShmOrExit();
} // namespace zqk::test

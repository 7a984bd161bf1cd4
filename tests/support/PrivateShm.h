#pragma once

namespace zqk::test
{
// Moves this process into a private mount namespace with an empty /dev/shm.
// Must run before any thread starts and before the first bridge call.
bool enterPrivateShm();
void enterPrivateShmOrExit();
} // namespace zqk::test

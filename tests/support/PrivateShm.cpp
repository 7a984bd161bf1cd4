// Every test process runs in its own mount namespace with a fresh tmpfs on
// /dev/shm, so tests never see this machine's real bridge object, and parallel
// ctest runs never see each other's. Child processes inherit the namespace.
#include "PrivateShm.h"

#include "PrivateBridge.h"

#include <cstdio>
#include <cstdlib>

namespace zqk::test
{
namespace
{
    tools::PrivateBridge enter (bool evenIfIsolated)
    {
        // A test's helper processes are started inside the test's namespace to meet its plug-ins there.
        if (!evenIfIsolated && std::getenv ("ZQK_PRIVATE_SHM") != nullptr)
        {
            ::unsetenv ("XDG_RUNTIME_DIR");
            return {true, {}};
        }

        auto bridge = tools::enterPrivateBridge();
        if (bridge.entered)
            ::setenv ("ZQK_PRIVATE_SHM", "1", 1);
        return bridge;
    }
} // namespace

bool enterPrivateShm (bool evenIfIsolated)
{
    return enter (evenIfIsolated).entered;
}

bool enterPrivateRuntimeRoot()
{
    return tools::enterPrivateRuntimeRoot();
}

void enterPrivateShmOrExit()
{
    if (const auto bridge = enter (false); !bridge.entered)
    {
        std::fprintf (stderr, "cannot give this test a private /dev/shm (%s); refusing to touch the real bridge\n",
                      bridge.whyNot.c_str());
        std::exit (2);
    }
}
} // namespace zqk::test

// A console test that opens real windows under a bare X server (Xvfb) must not
// die on the harmless X errors such servers report (BadAtom for atoms a window
// manager would provide). A full JUCE application installs such a handler
// itself; a test installs this one before its first window.
#pragma once

#include <dlfcn.h>

namespace zqk::test
{
inline void installTolerantXErrorHandler()
{
    using Handler = int (*) (void*, void*);
    using SetHandler = Handler (*) (Handler);

    static void* const x11 = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_GLOBAL);

    if (x11 == nullptr)
        return;

    if (auto setHandler = reinterpret_cast<SetHandler> (dlsym (x11, "XSetErrorHandler")))
        setHandler ([] (void*, void*) { return 0; });
}
} // namespace zqk::test

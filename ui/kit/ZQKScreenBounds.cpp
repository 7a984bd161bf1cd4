#include "ui/kit/ZQKScreenBounds.h"

#if JUCE_LINUX || JUCE_BSD
#include <dlfcn.h>
#endif

namespace zqk
{
namespace
{
#if JUCE_LINUX || JUCE_BSD
    // The origin of an X window on its root window, in physical pixels. The framework
    // opens libX11 at run time and keeps its own connection to itself, so the library
    // is looked up (never loaded: without it there is no X window) and a connection of
    // our own is opened for the one question; window ids are the server's, valid on
    // any connection.
    std::optional<juce::Point<int>> x11WindowOrigin (unsigned long window)
    {
        void* const x11 = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);

        if (x11 == nullptr)
            return std::nullopt;

        using OpenDisplay = void* (*)(const char*);
        using CloseDisplay = int (*) (void*);
        using DefaultRootWindow = unsigned long (*) (void*);
        using TranslateCoordinates =
            int (*) (void*, unsigned long, unsigned long, int, int, int*, int*, unsigned long*);

        const auto openDisplay = reinterpret_cast<OpenDisplay> (dlsym (x11, "XOpenDisplay"));
        const auto closeDisplay = reinterpret_cast<CloseDisplay> (dlsym (x11, "XCloseDisplay"));
        const auto defaultRootWindow = reinterpret_cast<DefaultRootWindow> (dlsym (x11, "XDefaultRootWindow"));
        const auto translate = reinterpret_cast<TranslateCoordinates> (dlsym (x11, "XTranslateCoordinates"));

        std::optional<juce::Point<int>> origin;

        if (openDisplay != nullptr && closeDisplay != nullptr && defaultRootWindow != nullptr && translate != nullptr)
        {
            // The display the framework itself opens.
            auto name = juce::SystemStats::getEnvironmentVariable ("DISPLAY", {});
            if (name.isEmpty())
                name = ":0.0";

            if (void* const display = openDisplay (name.toRawUTF8()))
            {
                int x = 0, y = 0;
                unsigned long child = 0;

                if (translate (display, window, defaultRootWindow (display), 0, 0, &x, &y, &child) != 0)
                    origin = juce::Point<int> (x, y);

                closeDisplay (display);
            }
        }

        dlclose (x11);
        return origin;
    }
#endif
} // namespace

std::optional<juce::Rectangle<int>> screenBoundsOnDisplay (const juce::Component& component)
{
    auto* const peer = component.getPeer();

    if (peer == nullptr)
        return std::nullopt;

#if JUCE_LINUX || JUCE_BSD
    const auto window = (unsigned long)(juce::pointer_sized_uint)peer->getNativeHandle();

    if (const auto origin = x11WindowOrigin (window))
    {
        // The component's area in its window, through any transform between them,
        // in the window's physical pixels, then as the desktop counts them.
        auto& top = peer->getComponent();
        const auto inWindow = top.getLocalArea (&component, component.getLocalBounds()).toFloat();
        const auto toPhysical = (float)(top.getDesktopScaleFactor() * peer->getPlatformScaleFactor());
        const auto physical = (inWindow * toPhysical + origin->toFloat()).getSmallestIntegerContainer();
        return juce::Desktop::getInstance().getDisplays().physicalToLogical (physical);
    }
#endif

    // Elsewhere the framework's own answer holds.
    return component.getScreenBounds();
}
} // namespace zqk

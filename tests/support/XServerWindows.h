// The display server's own view of the windows on it, for tests of built bundles whose
// windows belong to the plug-in's copy of the framework, not the test's: top-level
// windows found by their title and where they are on the screen. libX11 is opened at
// run time, as the framework opens it; a connection of its own keeps out of its way.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <dlfcn.h>

#include <vector>

namespace zqk::test
{
class XServerWindows
{
public:
    XServerWindows()
    {
        x11 = dlopen ("libX11.so.6", RTLD_LAZY);
        if (x11 == nullptr)
            return;

        find (x11, "XOpenDisplay", openDisplay);
        find (x11, "XCloseDisplay", closeDisplay);
        find (x11, "XDefaultRootWindow", defaultRootWindow);
        find (x11, "XQueryTree", queryTree);
        find (x11, "XGetWMName", getWMName);
        find (x11, "XFree", xFree);
        find (x11, "XGetGeometry", getGeometry);
        find (x11, "XTranslateCoordinates", translate);
        find (x11, "XSync", sync);

        if (openDisplay != nullptr && closeDisplay != nullptr && defaultRootWindow != nullptr && queryTree != nullptr &&
            getWMName != nullptr && xFree != nullptr && getGeometry != nullptr && translate != nullptr &&
            sync != nullptr)
        {
            // On a busy machine the display has now and then refused a first connection; a
            // few more tries over up to five seconds get one.
            for (int waited = 0; (display = openDisplay (nullptr)) == nullptr && waited < 5000; waited += 50)
                juce::Thread::sleep (50);
        }
    }

    ~XServerWindows()
    {
        if (display != nullptr)
            closeDisplay (display);
        if (x11 != nullptr)
            dlclose (x11);
    }

    bool ready() const noexcept { return display != nullptr; }

    // The screen rectangles of the top-level windows with exactly this title.
    std::vector<juce::Rectangle<int>> titled (const juce::String& title) { return windows (title, nullptr); }

    // Every top-level window's title, for a failure message.
    juce::StringArray titles()
    {
        juce::StringArray all;
        windows ({}, &all);
        return all;
    }

private:
    std::vector<juce::Rectangle<int>> windows (const juce::String& title, juce::StringArray* allTitles)
    {
        std::vector<juce::Rectangle<int>> found;
        if (display == nullptr)
            return found;

        sync (display, 0);
        const auto root = defaultRootWindow (display);
        unsigned long rootReturn = 0, parent = 0;
        unsigned long* children = nullptr;
        unsigned int count = 0;
        if (queryTree (display, root, &rootReturn, &parent, &children, &count) == 0)
            return found;

        for (unsigned int i = 0; i < count; ++i)
        {
            // The framework gives its windows a UTF-8 name, which XFetchName would not return.
            TextProperty name;
            if (getWMName (display, children[i], &name) == 0 || name.value == nullptr)
                continue;
            const auto text = juce::String::fromUTF8 ((const char*)name.value, (int)name.nitems);
            xFree (name.value);
            const bool matches = text == title;
            if (allTitles != nullptr)
                allTitles->add (text);

            unsigned long geometryRoot = 0, child = 0;
            int x = 0, y = 0, screenX = 0, screenY = 0;
            unsigned int w = 0, h = 0, border = 0, depth = 0;
            if (matches && getGeometry (display, children[i], &geometryRoot, &x, &y, &w, &h, &border, &depth) != 0 &&
                translate (display, children[i], root, 0, 0, &screenX, &screenY, &child) != 0)
                found.emplace_back (screenX, screenY, (int)w, (int)h);
        }

        if (children != nullptr)
            xFree (children);
        return found;
    }

private:
    template <typename Function> static void find (void* library, const char* name, Function& function)
    {
        function = reinterpret_cast<Function> (dlsym (library, name));
    }

    void* x11 = nullptr;
    void* display = nullptr;

    void* (*openDisplay) (const char*) = nullptr;
    int (*closeDisplay) (void*) = nullptr;
    unsigned long (*defaultRootWindow) (void*) = nullptr;
    int (*queryTree) (void*, unsigned long, unsigned long*, unsigned long*, unsigned long**, unsigned int*) = nullptr;
    struct TextProperty // XTextProperty
    {
        unsigned char* value = nullptr;
        unsigned long encoding = 0;
        int format = 0;
        unsigned long nitems = 0;
    };
    int (*getWMName) (void*, unsigned long, TextProperty*) = nullptr;
    int (*xFree) (void*) = nullptr;
    int (*getGeometry) (void*, unsigned long, unsigned long*, int*, int*, unsigned int*, unsigned int*, unsigned int*,
                        unsigned int*) = nullptr;
    int (*translate) (void*, unsigned long, unsigned long, int, int, int*, int*, unsigned long*) = nullptr;
    int (*sync) (void*, int) = nullptr;
};
} // namespace zqk::test

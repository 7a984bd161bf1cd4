// Where a component really is on the screen.
//
// Under X11 the framework keeps one parent-window screen position for the whole
// process, taken from whichever embedded window last reported its bounds, so
// with several plug-in windows open in one host its getScreenBounds() of an
// embedded editor can name another editor's place. This asks the display
// server for the native window's own position instead.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

namespace zqk
{
// The component's rectangle in the desktop's logical coordinates; empty when
// it is not on the desktop. Message thread only.
std::optional<juce::Rectangle<int>> screenBoundsOnDisplay (const juce::Component& component);
} // namespace zqk

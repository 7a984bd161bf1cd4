// One picture of a whole session: the Sum's editor beside the editor of every
// track's Duva, each under a caption, as a user would arrange the windows.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace zqk::sumeditordemo
{
struct CaptionedImage
{
    juce::String caption;
    juce::Image image;
};

// Left to right in the given order, tops aligned, on the editors' dark ground.
juce::Image makeSessionSheet (const std::vector<CaptionedImage>& windows);
} // namespace zqk::sumeditordemo

#pragma once

#include <juce_graphics/juce_graphics.h>

namespace zqk::artwork
{
// Pixel sizes of the committed images; the editors stretch them to their size.
constexpr int sumWidth = 1323, sumHeight = 1189;
constexpr int duvaWidth = 756, duvaHeight = 2079;

// Both are 8-bit RGB without alpha and come out identical on every run.
juce::Image drawSumBackplate();
juce::Image drawDuvaBackplate();
} // namespace zqk::artwork

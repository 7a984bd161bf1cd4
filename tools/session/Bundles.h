// Where the session host looks for the two plug-in bundles when none is given.
#pragma once

#include <juce_core/juce_core.h>

namespace zqk::session
{
// "ZQK Sum" or "ZQK Duva": the bundle built in this build tree when there is one,
// else the one installed in ~/.vst3 (that path is returned even when it does not exist).
juce::File defaultBundle (const juce::String& productName);
} // namespace zqk::session

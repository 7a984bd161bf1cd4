/*
 * Finds a plug-in bundle by product name: the Name.vst3 folder derived from the build's
 * compile-time binary folder when it exists, otherwise the path under the home folder's .vst3.
 */
#include "Bundles.h"

namespace zqk::session
{
namespace
{
    // The plug-in targets' binary folders (Name.vst3/Contents/<arch>-linux), set by the build when they exist.
    juce::File builtBundle (const juce::String& binaryFolder)
    {
        if (binaryFolder.isEmpty())
            return {};

        // Two levels up from Name.vst3/Contents/<arch>-linux is the Name.vst3 folder itself.
        return juce::File (binaryFolder).getParentDirectory().getParentDirectory();
    }
} // namespace

juce::File defaultBundle (const juce::String& productName)
{
#ifndef ZQK_SUM_BINARY_DIR
#define ZQK_SUM_BINARY_DIR ""
#endif
#ifndef ZQK_DUVA_BINARY_DIR
#define ZQK_DUVA_BINARY_DIR ""
#endif
    // Any product name other than "ZQK Sum" takes the Duva folder.
    const auto built = builtBundle (productName == "ZQK Sum" ? ZQK_SUM_BINARY_DIR : ZQK_DUVA_BINARY_DIR);

    if (built.getFileName() == productName + ".vst3" && built.isDirectory())
        return built;

    return juce::File::getSpecialLocation (juce::File::userHomeDirectory)
        .getChildFile (".vst3")
        .getChildFile (productName + ".vst3");
}
} // namespace zqk::session

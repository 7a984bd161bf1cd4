// zqk_artwork <output folder>: writes backplate_sum.png and backplate_duva.png.

#include "Backplates.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <iostream>

namespace
{
bool writePng (const juce::Image& image, const juce::File& file)
{
    // Deleted first because FileOutputStream appends to a file that already exists. Returns false
    // if the file cannot be opened or the PNG encoding fails.
    file.deleteFile();
    juce::FileOutputStream out (file);

    if (!out.openedOk())
        return false;

    juce::PNGImageFormat png;
    return png.writeImageToStream (image, out);
}
} // namespace

int main (int argc, char** argv)
{
    // Exit code 2 for wrong usage, 1 when the folder or a file cannot be written, 0 when both
    // images are written.
    if (argc != 2)
    {
        std::cerr << "usage: zqk_artwork <output folder>\n";
        return 2;
    }

    // JUCE has to be initialised before any image, font or graphics context is used.
    const juce::ScopedJuceInitialiser_GUI juce;
    // A relative argument is resolved against the working directory; an absolute one is used as it
    // is.
    const juce::File folder (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));

    if (!folder.createDirectory())
    {
        std::cerr << "cannot create " << folder.getFullPathName() << "\n";
        return 1;
    }

    const auto sumFile = folder.getChildFile ("backplate_sum.png");
    const auto duvaFile = folder.getChildFile ("backplate_duva.png");

    // Short-circuits: if the Sum plate fails, the Duva plate is not attempted.
    if (!writePng (zqk::artwork::drawSumBackplate(), sumFile) ||
        !writePng (zqk::artwork::drawDuvaBackplate(), duvaFile))
    {
        std::cerr << "cannot write the backplates into " << folder.getFullPathName() << "\n";
        return 1;
    }

    // Prints the two written paths, one per line, for the caller.
    std::cout << sumFile.getFullPathName() << "\n" << duvaFile.getFullPathName() << "\n";
    return 0;
}

// Built the way the Duva plug-in builds the kit: its own copy of the sources
// without ZQKSegmented, and only its own backplate symbol.

#include "KitTestSupport.h"

#include "ui/kit/ZQKKit.h"

#include <BinaryData.h>

#include <cstring>

TEST (DuvaKitBuild, CardDefaultsToTheDuvaProportions)
{
    const ZQKTutorialCard card;
    EXPECT_EQ (card.cardWidth, 500);
    EXPECT_EQ (card.cardHeight, 1180);
    EXPECT_EQ (card.stepMaxLines, 8);
}

TEST (DuvaKitBuild, BackplateSymbolHoldsTheCommittedFile)
{
    juce::MemoryBlock onDisk;
    ASSERT_TRUE (juce::File (ZQK_SOURCE_DIR).getChildFile ("resources/backplate_duva.png").loadFileAsData (onDisk));
    ASSERT_EQ ((size_t)BinaryData::backplate_duva_pngSize, onDisk.getSize());
    EXPECT_EQ (std::memcmp (BinaryData::backplate_duva_png, onDisk.getData(), onDisk.getSize()), 0);

    const auto image =
        juce::ImageCache::getFromMemory (BinaryData::backplate_duva_png, BinaryData::backplate_duva_pngSize);
    EXPECT_EQ (image.getWidth(), 756);
    EXPECT_EQ (image.getHeight(), 2079);
}

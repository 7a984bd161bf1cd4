/*
 * Checks the images embedded through BinaryData in four ways: the name lookup table, that each
 * embedded byte array equals the PNG file committed under resources/, that its PNG header and
 * decoded size match the expected dimensions, and that it matches pixel for pixel what the artwork
 * generator draws now. Each test reads the same two resources, backplate_sum and backplate_duva,
 * and none depends on another having run.
 */
#include "KitTestSupport.h"

#include "tools/artwork/Backplates.h"

#include <BinaryData.h>

#include <cstring>

using namespace zqk::test;

namespace
{
// Each embedded image's first eight bytes are compared against this table, since every PNG file
// must begin with them.
const unsigned char pngSignature[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};

// PNG stores its header integers big-endian. Nothing here checks bounds, so offset plus four must
// lie inside the image.
juce::uint32 readBigEndian (const char* data, int offset)
{
    return juce::ByteOrder::bigEndianInt (data + offset);
}

// Paths start from ZQK_SOURCE_DIR, set at build time, so the test finds the committed files from
// any working directory.
juce::File resourceFile (const char* name)
{
    return juce::File (ZQK_SOURCE_DIR).getChildFile ("resources").getChildFile (name);
}
} // namespace

TEST (EmbeddedImages, LookupTable)
{
    // ASSERT ends the test here, so the fixed indexes 0 and 1 below are never read from a table of
    // another size.
    ASSERT_EQ (BinaryData::namedResourceListSize, 2);
    EXPECT_STREQ (BinaryData::namedResourceList[0], "backplate_sum_png");
    EXPECT_STREQ (BinaryData::namedResourceList[1], "backplate_duva_png");
    EXPECT_STREQ (BinaryData::originalFilenames[0], "backplate_sum.png");
    EXPECT_STREQ (BinaryData::originalFilenames[1], "backplate_duva.png");

    // Lookup takes the resource identifier exactly: the original filename with its dot, an empty
    // name and a bare prefix all miss, with a null pointer and size 0.
    const struct
    {
        const char* name;
        const char* expectedData;
        int expectedSize;
        const char* expectedFilename;
    } cases[] = {
        {"backplate_sum_png", BinaryData::backplate_sum_png, BinaryData::backplate_sum_pngSize, "backplate_sum.png"},
        {"backplate_duva_png", BinaryData::backplate_duva_png, BinaryData::backplate_duva_pngSize,
         "backplate_duva.png"},
        {"backplate_duva.png", nullptr, 0, nullptr},
        {"", nullptr, 0, nullptr},
        {"backplate", nullptr, 0, nullptr},
    };

    for (const auto& c : cases)
    {
        // Starting at -1 proves getNamedResource writes the size on every call, 0 on a miss,
        // rather than leaving it untouched.
        int size = -1;
        EXPECT_EQ (BinaryData::getNamedResource (c.name, size), c.expectedData) << c.name;
        EXPECT_EQ (size, c.expectedSize) << c.name;

        const auto* filename = BinaryData::getNamedResourceOriginalFilename (c.name);
        if (c.expectedFilename == nullptr)
            EXPECT_EQ (filename, nullptr) << c.name;
        else
            EXPECT_STREQ (filename, c.expectedFilename) << c.name;
    }
}

TEST (EmbeddedImages, ImagesAreTheCommittedPngs)
{
    const struct
    {
        const char* data;
        int size;
        const char* file;
        juce::uint32 width, height;
    } images[] = {
        {BinaryData::backplate_sum_png, BinaryData::backplate_sum_pngSize, "backplate_sum.png", 1323, 1189},
        {BinaryData::backplate_duva_png, BinaryData::backplate_duva_pngSize, "backplate_duva.png", 756, 2079},
    };

    for (const auto& image : images)
    {
        // Same bytes as the file in the repository.
        juce::MemoryBlock onDisk;
        // ASSERT ends the whole test on failure, so memcmp never runs over buffers of different
        // lengths.
        ASSERT_TRUE (resourceFile (image.file).loadFileAsData (onDisk)) << image.file;
        ASSERT_EQ ((size_t)image.size, onDisk.getSize()) << image.file;
        EXPECT_EQ (std::memcmp (onDisk.getData(), image.data, onDisk.getSize()), 0) << image.file;

        // PNG header: size, 8-bit depth, colour type 2 (RGB, no alpha), not interlaced.
        ASSERT_EQ (std::memcmp (image.data, pngSignature, 8), 0) << image.file;
        // In the IHDR chunk, width sits at byte 16 and height at byte 20.
        EXPECT_EQ (readBigEndian (image.data, 16), image.width) << image.file;
        EXPECT_EQ (readBigEndian (image.data, 20), image.height) << image.file;
        EXPECT_EQ (image.data[24], 8) << image.file;
        EXPECT_EQ (image.data[25], 2) << image.file;
        EXPECT_EQ (image.data[28], 0) << image.file;

        // Decoding proves that the header describes data that really loads, and at that size.
        const auto decoded = juce::ImageCache::getFromMemory (image.data, image.size);
        ASSERT_TRUE (decoded.isValid()) << image.file;
        EXPECT_EQ (decoded.getWidth(), (int)image.width);
        EXPECT_EQ (decoded.getHeight(), (int)image.height);
    }
}

TEST (EmbeddedImages, CommittedArtworkMatchesTheGenerator)
{
    // Fails when the drawing code changed but resources/ was not regenerated
    // (cmake --build <build> --target zqk_regenerate_artwork).
    const struct
    {
        const char* data;
        int size;
        juce::Image drawn;
    } images[] = {
        {BinaryData::backplate_sum_png, BinaryData::backplate_sum_pngSize, zqk::artwork::drawSumBackplate()},
        {BinaryData::backplate_duva_png, BinaryData::backplate_duva_pngSize, zqk::artwork::drawDuvaBackplate()},
    };

    for (const auto& image : images)
    {
        juce::PNGImageFormat png;
        // false makes the stream read the embedded bytes in place rather than copy them.
        juce::MemoryInputStream in (image.data, (size_t)image.size, false);
        const auto committed = png.decodeImage (in);
        // Equal bounds first, so the pixel loop below indexes both images within range.
        ASSERT_EQ (committed.getBounds(), image.drawn.getBounds());

        // All differing pixels are counted, not just the first, so a failure shows how far the
        // artwork drifted.
        int differing = 0;

        for (int y = 0; y < committed.getHeight(); ++y)
            for (int x = 0; x < committed.getWidth(); ++x)
                if (committed.getPixelAt (x, y) != image.drawn.getPixelAt (x, y))
                    ++differing;

        EXPECT_EQ (differing, 0);
    }
}

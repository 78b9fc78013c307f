// The library's choice of picture and label-map formats by name, and its TIFF label maps.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tarvel/tarvel.h"
#include "tests/codec_support.h"
#include "tests/temp_files.h"

namespace tarvel {
namespace {

TEST(FileFormats, PictureNamesChooseTheirWriterAndRefuseOtherExtensions) {
    // Case is ignored and only an extension of the last path component counts, so
    // "dir.png/picture" has none and falls back to PPM.
    const std::vector<std::pair<std::string, FileFormat>> names = {
        {"a.png", FileFormat::kPng},   {"a.JPG", FileFormat::kJpeg},
        {"a.jpeg", FileFormat::kJpeg}, {"dir.d/a.Tif", FileFormat::kTiff},
        {"a.tiff", FileFormat::kTiff}, {"a.ppm", FileFormat::kPpm},
        {"a.pnm", FileFormat::kPpm},   {"dir.png/picture", FileFormat::kPpm}};
    for (const auto& [name, format] : names) EXPECT_EQ(PictureFileFormat(name), format) << name;
    // The last extension decides, which is why "a.png.gz" is refused.
    for (const char* name : {"a.xyz", "a.pgm", "a.npy", "a.png.gz"}) {
        try {
            PictureFileFormat(name);
            // Reached only when nothing was thrown. The try block is used in place of EXPECT_THROW
            // so that the parameter named by the exception can be checked.
            ADD_FAILURE() << name << " accepted";
        } catch (const invalid_argument& error) {
            EXPECT_EQ(error.parameter(), "output") << name;
        }
    }
    EXPECT_EQ(LabelFileFormat("labels.TIFF"), FileFormat::kTiff);
}

// 300 x 300 pixels, each its own region: more than 16 bits can number.
Segmentation EveryPixelARegion() {
    Segmentation regions;
    regions.width = 300;
    regions.height = 300;
    // Labels run from 0 to 89999, while 16 bits end at 65535.
    for (int32_t i = 0; i < 300 * 300; ++i) {
        regions.labels.push_back(i);
        regions.sizes.push_back(1);
        regions.roots.push_back(i);
    }
    return regions;
}

TEST(FileFormats, TiffLabelMapsHoldEveryRegionIn32BitsAndRefuseThemIn16) {
    const Segmentation regions = EveryPixelARegion();
    TempDir dir;
    const std::string file = WrittenThroughFile(dir.File("labels.tif"), [&](std::FILE* out) {
        WriteLabelMap(regions, FileFormat::kTiff, out);
    });
    int bits = 0;
    const std::vector<uint32_t> back = DecodeTiffGray(file, &bits);
    EXPECT_EQ(bits, 32);
    // The labels are copied into unsigned values because vectors of different element types cannot
    // be compared.
    EXPECT_EQ(back, std::vector<uint32_t>(regions.labels.begin(), regions.labels.end()));
    // Too many regions for the chosen depth is a write_error, raised while writing; a format that
    // cannot hold labels, as below, is an invalid_argument.
    EXPECT_THROW(WrittenThroughFile(
                     dir.File("labels16.tif"),
                     [&](std::FILE* out) { WriteLabelMap(regions, FileFormat::kTiff16, out); }),
                 write_error);
    EXPECT_THROW(WriteLabelMap(regions, FileFormat::kJpeg, stdout), invalid_argument);
}

}  // namespace
}  // namespace tarvel

// The streamed outputs against the whole-image writers: the same label maps, pictures and
// statistics from a segmentation handed out in bands.
#include "render/streamed_outputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/front_end.h"
#include "image/decoded_image.h"
#include "image/pixel_windows.h"
#include "image/read_image.h"
#include "tarvel/tarvel.h"
#include "tests/codec_support.h"
#include "tests/temp_files.h"

namespace tarvel {
namespace {

// A segmentation in memory handed out in bands of `bandRows`, each band's roots the regions'
// root pixels; counts the bands asked for.
class SegmentationBands final : public RootBands {
  public:
    // Keeps a reference to `regions`, not a copy, so the segmentation must outlive the bands. The
    // tests hold both in the same scope, with the segmentation declared first.
    SegmentationBands(const Segmentation& regions, int64_t bandRows)
        : regions_(regions), bandRows_(bandRows) {}

    int64_t Width() const override { return regions_.width; }
    int64_t Height() const override { return regions_.height; }
    int64_t BandRows() const override { return bandRows_; }
    int64_t RegionCount() const override { return regions_.count(); }
    // Goes from pixel to label to root: `labels` numbers the pixel's region and `roots` gives that
    // region's root pixel. It fills RowsOf(band) * Width() entries, so a short last band leaves
    // the rest of the buffer untouched: 29 rows in bands of 5 end with a band of 4 rows, 164
    // values at width 41.
    void Band(int64_t band, int64_t* roots) const override {
        ++bandsRead;
        const int64_t first = BandTop(band) * Width();
        for (int64_t i = 0; i < RowsOf(band) * Width(); ++i) {
            roots[i] = regions_.roots[static_cast<std::size_t>(
                regions_.labels[static_cast<std::size_t>(first + i)])];
        }
    }

    // Mutable because Band is const and the writer takes the bands by const reference. It is a
    // plain integer, so the count relies on calls to Band not overlapping.
    mutable int64_t bandsRead = 0;

  private:
    const Segmentation& regions_;
    int64_t bandRows_;
};

// A 41 x 29 photograph-like image: smooth gradients crossed by stripes and a few blobs, so that
// a segmentation has regions of many sizes, some spanning several bands.
Image TestImage(int channels) {
    const int32_t width = 41;
    const int32_t height = 29;
    Image image(width, height, channels);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            // Diagonal bands that step every 7 columns and every 5 rows, numbered 0 to 2: at x 20,
            // y 12 it is (2 + 2) % 3 = 1.
            const int stripe = (x / 7 + y / 5) % 3;
            for (int c = 0; c < channels; ++c) {
                // At x 20, y 12 channel 0 gets 80 + 56 % 40 + 0 = 96 and channel 1 gets 80 + 76 %
                // 40 + 0 = 116, so the channels differ. The first row and column get the extra 60
                // throughout, as x * y is 0 there. The sum can reach 160 + 39 + 60 = 259, hence
                // the cap at 255 before the cast, which would otherwise wrap to a dark value.
                const int value =
                    stripe * 80 + (x * (c + 1) + y * 3) % 40 + ((x * y) % 11 == 0 ? 60 : 0);
                image.data()[(int64_t{y} * width + x) * channels + c] =
                    static_cast<uint8_t>(std::min(value, 255));
            }
        }
    }
    return image;
}

Segmentation SegmentTestImage(const Image& image) {
    Options options;
    options.k = 150;
    options.min = 6;
    return Segment(image, options);
}

// Any channel count but 3 takes the gray pixels; the tests pass 3 and 1.
ImageWindows WindowsOf(const Image& image) {
    return image.channels() == 3 ? ImageWindows(*PixelsOf(image).rgb)
                                 : ImageWindows(*PixelsOf(image).gray);
}

// The names serve twice: their extensions choose the formats, and they name the files in the
// test's folder. An empty `labels` skips the label map, while every entry of kCases names a
// picture.
struct Case {
    const char* labels;   // a label map's name, or ""
    const char* picture;  // a picture's name, or ""
    Paint paint;
};

// Every label format and every picture format, each paint at least once.
const Case kCases[] = {
    {"labels.npy", "index.ppm", Paint::kIndex},
    {"labels.pgm", "mean.png", Paint::kMean},
    {"labels.png", "edges.jpg", Paint::kBoundaries},
    {"", "random.ppm", Paint::kRandom},
    {"", "mean.ppm", Paint::kMean},
    {"", "edges.png", Paint::kBoundaries},
    {"", "index.jpg", Paint::kIndex},
    {"", "random.png", Paint::kRandom},
    {"labels.tif", "mean.tif", Paint::kMean},
    {"labels.tif", "edges.tif", Paint::kBoundaries},
};

// Leaves its file at `path` besides returning the bytes, since the TIFF comparison decodes that
// file afterwards.
std::string WholePicture(const Segmentation& regions, const Image& image, const Case& c,
                         const std::string& path) {
    WritePicture(PaintRegions(regions, image, c.paint), path);
    return ReadFile(path);
}

// Streams case `c` of `regions` (of `image`) in bands of `bandRows` into `dir` and compares every
// file and statistic with the whole-image writers'.
void ExpectTheWholeImageWritersFiles(const Image& image, const Segmentation& regions,
                                     const std::vector<RegionStats>& stats, int64_t bandRows,
                                     const Case& c, const TempDir& dir) {
    const SegmentationBands bands(regions, bandRows);
    ImageWindows source = WindowsOf(image);
    StreamedOutputs outputs;
    // The "s-" prefix keeps the streamed files apart from the whole-image writers' files, which go
    // into the same folder under the plain names.
    if (*c.labels) {
        outputs.labels = dir.File(std::string("s-") + c.labels);
        outputs.labelFormat = LabelMapFormatFor(c.labels);
    }
    outputs.picture = dir.File(std::string("s-") + c.picture);
    outputs.pictureFormat = PictureFileFormat(c.picture);
    outputs.paint = c.paint;
    outputs.stats = true;
    const StreamedRegions streamed = WriteStreamedOutputs(bands, &source, outputs);

    EXPECT_EQ(streamed.count, regions.count());
    // Compared in order, so the streamed regions must be numbered as the segmentation numbers
    // them, not merely have the same sizes.
    EXPECT_EQ(streamed.sizes, regions.sizes);
    // Ends this case on a mismatch, because the loop below indexes both vectors by the same `i`.
    ASSERT_EQ(streamed.stats.size(), stats.size());
    for (std::size_t i = 0; i < stats.size(); ++i) {
        // Compares bytes, with no tolerance: the streamed statistics must come out bit for bit the
        // same however the rows are split into bands.
        EXPECT_EQ(std::memcmp(&streamed.stats[i], &stats[i], sizeof stats[i]), 0) << "region " << i;
    }
    const std::string picture = WholePicture(regions, image, c, dir.File(c.picture));
    if (outputs.pictureFormat == FileFormat::kTiff) {
        // Tiles against strips: the same pixels in other bytes.
        EXPECT_EQ(Samples(DecodeImage(outputs.picture, nullptr)),
                  Samples(DecodeImage(dir.File(c.picture), nullptr)));
    } else {
        EXPECT_EQ(ReadFile(outputs.picture), picture);
    }
    if (!*c.labels) return;
    WriteLabelMap(regions, dir.File(c.labels));
    // A 32-bit TIFF map is decoded and held against the labels in memory, together with its sample
    // width; the other formats must match the whole-map writer's file byte for byte.
    if (outputs.labelFormat == LabelMapFormat::kTiff32) {
        int bits = 0;
        const std::vector<uint32_t> back = DecodeTiffGray(ReadFile(outputs.labels), &bits);
        EXPECT_EQ(bits, 32);
        EXPECT_EQ(std::vector<int32_t>(back.begin(), back.end()), regions.labels);
    } else {
        EXPECT_EQ(ReadFile(outputs.labels), ReadFile(dir.File(c.labels)));
    }
}

TEST(StreamedOutputs, TheWholeImageWritersFilesForEveryFormatPaintAndBandHeight) {
    TempDir dir;
    for (int channels : {3, 1}) {
        const Image image = TestImage(channels);
        const Segmentation regions = SegmentTestImage(image);
        // Guards the test's input: with a handful of regions the comparisons below would prove
        // little.
        ASSERT_GT(regions.count(), 20);
        const std::vector<RegionStats> stats = MeasureRegions(regions, image);
        // Band heights that divide the height and that do not, one row, and the whole image.
        for (int64_t bandRows : {1, 2, 5, 7, 29, 64}) {
            for (const Case& c : kCases) {
                SCOPED_TRACE(std::to_string(channels) + " channels, bands of " +
                             std::to_string(bandRows) + ", " + c.labels + " " + c.picture);
                ExpectTheWholeImageWritersFiles(image, regions, stats, bandRows, c, dir);
            }
        }
    }
}

TEST(StreamedOutputs, SixteenBitTiffLabelsHoldTheLabels) {
    TempDir dir;
    const Image image = TestImage(3);
    const Segmentation regions = SegmentTestImage(image);
    const SegmentationBands bands(regions, 3);
    StreamedOutputs outputs;
    outputs.labels = dir.File("labels.tif");
    outputs.labelFormat = LabelMapFormat::kTiff16;
    // The source is null because this run asks for a label map alone, with neither picture nor
    // statistics. The 29 rows come in 10 bands, the last of 2 rows.
    WriteStreamedOutputs(bands, nullptr, outputs);
    int bits = 0;
    const std::vector<uint32_t> back = DecodeTiffGray(ReadFile(outputs.labels), &bits);
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(std::vector<int32_t>(back.begin(), back.end()), regions.labels);
}

TEST(StreamedOutputs, OnlyTheMeanPaintReadsTheBandsTwice) {
    TempDir dir;
    const Image image = TestImage(3);
    const Segmentation regions = SegmentTestImage(image);
    for (Paint paint : {Paint::kIndex, Paint::kMean, Paint::kBoundaries, Paint::kRandom}) {
        // Made anew for each paint so that `bandsRead` starts at 0.
        const SegmentationBands bands(regions, 4);
        ImageWindows source = WindowsOf(image);
        StreamedOutputs outputs;
        outputs.picture = dir.File("picture.ppm");
        outputs.paint = paint;
        WriteStreamedOutputs(bands, &source, outputs);
        // 29 rows in bands of 4 are 8 bands, so 8 reads, or 16 for the mean paint: a region can
        // run on into later bands, so its mean is not known until they have been read.
        EXPECT_EQ(bands.bandsRead, (paint == Paint::kMean ? 2 : 1) * bands.BandCount());
    }
}

// Bands that disagree with the region count they announce: a fault of the engine or of its
// scratch files, which must end the run without a file.
class MiscountedBands final : public RootBands {
  public:
    explicit MiscountedBands(int64_t count) : count_(count) {}
    int64_t Width() const override { return 8; }
    int64_t Height() const override { return 6; }
    int64_t BandRows() const override { return 4; }
    int64_t RegionCount() const override { return count_; }
    void Band(int64_t band, int64_t* roots) const override {
        // Three regions: a root a pair of rows.
        for (int64_t i = 0; i < RowsOf(band) * Width(); ++i) {
            // Integer division pairs the rows before the multiplication: in band 1, i = 9 is row 4
            // + 1 = 5, and 5 / 2 * 8 = 16. The six rows thus give three distinct roots, 0, 8 and
            // 16, spread over a band of 4 rows and one of 2.
            roots[i] = (BandTop(band) + i / Width()) / 2 * Width();
        }
    }

  private:
    int64_t count_;
};

TEST(StreamedOutputs, BandsThatBelieTheirRegionCountLeaveNoFile) {
    TempDir dir;
    // One region fewer than the bands hold, then one more, so the count is tested from both sides.
    // Both a label map and a picture are asked for, and neither may remain after the throw.
    for (int64_t announced : {2, 4}) {
        SCOPED_TRACE(announced);
        const MiscountedBands bands(announced);
        StreamedOutputs outputs;
        outputs.labels = dir.File("labels.npy");
        outputs.picture = dir.File("picture.png");
        outputs.pictureFormat = FileFormat::kPng;
        EXPECT_THROW(WriteStreamedOutputs(bands, nullptr, outputs), write_error);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
    // Counted right, the same bands are written.
    StreamedOutputs outputs;
    outputs.labels = dir.File("labels.npy");
    EXPECT_EQ(WriteStreamedOutputs(MiscountedBands(3), nullptr, outputs).count, 3);
    EXPECT_TRUE(std::filesystem::exists(outputs.labels));
}

TEST(StreamedOutputs, ALabelMapTooNarrowForTheRegionsIsRefusedBeforeAnyFile) {
    TempDir dir;
    // One region a pixel, 70 000 of them: more than 16 bits number.
    Segmentation regions;
    regions.width = 350;
    regions.height = 200;
    // Each pixel is its own label and its own root, with size 1, which keeps the three vectors
    // consistent without running a segmentation.
    for (int32_t p = 0; p < regions.width * regions.height; ++p) {
        regions.labels.push_back(p);
        regions.roots.push_back(p);
        regions.sizes.push_back(1);
    }
    const SegmentationBands bands(regions, 64);
    for (LabelMapFormat format :
         {LabelMapFormat::kPgm, LabelMapFormat::kPng, LabelMapFormat::kTiff16}) {
        StreamedOutputs outputs;
        outputs.labels = dir.File("labels");
        outputs.labelFormat = format;
        outputs.picture = dir.File("picture.ppm");
        // Caught by hand rather than with EXPECT_THROW because the message is examined too.
        try {
            WriteStreamedOutputs(bands, nullptr, outputs);
            ADD_FAILURE() << "70000 regions written to a 16-bit map";
        } catch (const write_error& error) {
            // rfind with position 0 can match at the start alone, so this asks that the message
            // begin with the label map's path and the region count; what follows is left open.
            EXPECT_EQ(std::string(error.what()).rfind(outputs.labels + ": 70000 regions", 0), 0u)
                << error.what();
        }
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
        // No band was read, so the refusal rests on the announced RegionCount(). The counter is
        // shared by all three formats and stays 0 as long as each is refused this early.
        EXPECT_EQ(bands.bandsRead, 0);
    }
    // The .npy map is int32, as the whole-map writer's.
    StreamedOutputs outputs;
    outputs.labels = dir.File("labels.npy");
    WriteStreamedOutputs(bands, nullptr, outputs);
    WriteLabelMap(regions, dir.File("whole.npy"));
    EXPECT_EQ(ReadFile(outputs.labels), ReadFile(dir.File("whole.npy")));
}

TEST(StreamedOutputs, MostRegionsBoundsTheRegionsOfASegmentation) {
    for (int channels : {3, 1}) {
        const Image image = TestImage(channels);
        Options options;
        // A low k makes regions stop merging early, which pushes the count up towards the bound.
        options.k = 1;
        for (int64_t min : {1, 6, 40}) {
            options.min = min;
            const Segmentation regions = Segment(image, options);
            EXPECT_LE(regions.count(), MostRegionsFor(image.width(), image.height(), true, min));
        }
        // With merging off, `options.min` still holds 40 from the loop's last pass, the same value
        // given to MostRegionsFor below.
        options.merge = false;
        EXPECT_LE(Segment(image, options).count(),
                  MostRegionsFor(image.width(), image.height(), false, 40));
    }
}

}  // namespace
}  // namespace tarvel

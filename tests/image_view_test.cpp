// Images that wrap a caller's buffer (Image::View) and pictures painted without an image, through
// the public header alone: a view is read where it lies, row by row at its stride, by every call
// that takes an image, to the results of the same pixels copied into an image of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tarvel/tarvel.h"
#include "tests/temp_files.h"

namespace tarvel {
namespace {

const std::string kRose = TARVEL_EXAMPLES "/rose_70x46.ppm";
const std::string kEarth = TARVEL_EXAMPLES "/earth_1024x512.ppm";

// The samples of `image`, row after row, without what lies between its rows.
std::vector<uint8_t> Samples(const Image& image) {
    std::vector<uint8_t> samples;
    const int64_t row = int64_t{image.width()} * image.channels();
    for (int32_t y = 0; y < image.height(); ++y) {
        const uint8_t* first = image.data() + y * image.stride();
        samples.insert(samples.end(), first, first + row);
    }
    return samples;
}

// `image` as the rectangle at column 5, row 3 of a larger buffer whose rows are 11 pixels and 3
// bytes longer, and which has 7 more rows. Everything around the rectangle is a pattern unlike a
// photograph, so that a sample read from beside it changes the regions.
class Framed {
  public:
    explicit Framed(const Image& image)
        : channels_(image.channels()),
          stride_(int64_t{image.width() + 11} * channels_ + 3),
          buffer_(static_cast<std::size_t>(stride_ * (image.height() + 7))) {
        for (std::size_t i = 0; i < buffer_.size(); ++i) {
            buffer_[i] = static_cast<uint8_t>(i % 7 == 0 ? 255 : i * 37);
        }
        const int64_t row = int64_t{image.width()} * channels_;
        for (int32_t y = 0; y < image.height(); ++y) {
            const uint8_t* in = image.data() + y * image.stride();
            std::copy(in, in + row, First() + y * stride_);
        }
        width_ = image.width();
        height_ = image.height();
    }

    uint8_t* First() { return buffer_.data() + 3 * stride_ + 5 * channels_; }
    Image View() { return Image::View(First(), width_, height_, channels_, stride_); }
    int64_t stride() const { return stride_; }

  private:
    int channels_;
    int64_t stride_;
    std::vector<uint8_t> buffer_;
    int32_t width_ = 0;
    int32_t height_ = 0;
};

void ExpectSameRegions(const Segmentation& view, const Segmentation& copy) {
    EXPECT_EQ(view.labels, copy.labels);
    EXPECT_EQ(view.sizes, copy.sizes);
    EXPECT_EQ(view.roots, copy.roots);
    EXPECT_EQ(view.colour, copy.colour);
}

void ExpectSameStats(const std::vector<RegionStats>& view, const std::vector<RegionStats>& copy) {
    ASSERT_EQ(view.size(), copy.size());
    for (std::size_t r = 0; r < view.size(); ++r) {
        EXPECT_EQ(view[r].size, copy[r].size) << "region " << r;
        EXPECT_EQ(view[r].left, copy[r].left) << "region " << r;
        EXPECT_EQ(view[r].bottom, copy[r].bottom) << "region " << r;
        for (int c = 0; c < 3; ++c) EXPECT_EQ(view[r].mean[c], copy[r].mean[c]) << "region " << r;
    }
}

struct ViewCase {
    const char* name;
    Colour file;     // how the photo is read: a colour or a gray view
    Colour segment;  // and segmented: as it is, or converted
};

class ImageView : public ::testing::TestWithParam<ViewCase> {};

TEST_P(ImageView, AStridedRectangleGivesWhatItsCopyGives) {
    ReadSettings read;
    read.colour = GetParam().file;
    const Image copy = ReadImage(kRose, read);
    Framed framed(copy);
    const Image view = framed.View();
    ASSERT_EQ(view.data(), framed.First()) << "a view holds the caller's pixels, not a copy";
    EXPECT_EQ(view.stride(), framed.stride());
    EXPECT_EQ(Samples(view), Samples(copy));

    Options options;
    options.colour = GetParam().segment;
    const Segmentation regions = Segment(copy, options);
    ExpectSameRegions(Segment(view, options), regions);
    Segmenter segmenter(copy.width(), copy.height(), copy.channels(), options);
    ExpectSameRegions(segmenter.Run(view), regions);
    for (Paint paint : {Paint::kMean, Paint::kBoundaries}) {
        SCOPED_TRACE(PaintName(paint));
        EXPECT_EQ(Samples(PaintRegions(regions, view, paint)),
                  Samples(PaintRegions(regions, copy, paint)));
    }
    ExpectSameStats(MeasureRegions(regions, view), MeasureRegions(regions, copy));
    TempDir dir;
    for (const char* extension : {".ppm", ".png", ".jpg", ".tif"}) {
        SCOPED_TRACE(extension);
        WritePicture(view, dir.File(std::string("view") + extension));
        WritePicture(copy, dir.File(std::string("copy") + extension));
        EXPECT_EQ(ReadFile(dir.File(std::string("view") + extension)),
                  ReadFile(dir.File(std::string("copy") + extension)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Colours, ImageView,
    ::testing::Values(ViewCase{"Colour", Colour::kColour, Colour::kAuto},
                      ViewCase{"Gray", Colour::kGray, Colour::kAuto},
                      ViewCase{"ColourAsGray", Colour::kColour, Colour::kGray},
                      ViewCase{"GrayAsColour", Colour::kGray, Colour::kColour}),
    [](const ::testing::TestParamInfo<ViewCase>& info) { return std::string(info.param.name); });

// The pixels are read at each call, from where they are then: the buffer changed between two
// runs gives the changed image's regions.
TEST(ImageViewBuffer, IsReadAtEachCallNotCopied) {
    Image changed = ReadImage(kRose);
    Framed framed(changed);
    const Image view = framed.View();
    const Segmentation before = Segment(view);
    for (int32_t y = 0; y < changed.height(); ++y) {
        uint8_t* row = framed.First() + y * framed.stride();
        uint8_t* same = changed.data() + y * changed.stride();
        for (int32_t x = 0; x < changed.width() * 3; ++x) {
            row[x] = same[x] = static_cast<uint8_t>(255 - row[x] / 2);
        }
    }
    const Segmentation after = Segment(view);
    EXPECT_NE(after.labels, before.labels);
    ExpectSameRegions(after, Segment(changed));
}

// A view whose segmentation the memory cannot hold goes out of core (it would be refused
// otherwise), to the regions of its copy segmented in memory.
TEST(ImageViewBuffer, OutOfCoreGivesWhatItsCopyGivesInMemory) {
    const Image copy = ReadImage(kEarth);
    Framed framed(copy);
    TempDir scratch;
    Options options;
    options.threads = 1;
    options.scratch = scratch.path().string();
    const Segmentation inMemory = Segment(copy, options);
    options.memory = SegmentBytes(copy.width(), copy.height(), 3, options) / 2;
    ExpectSameRegions(Segment(framed.View(), options), inMemory);
}

struct ViewRefusal {
    const char* name;
    bool null;
    int32_t width;
    int32_t height;
    int channels;
    int64_t stride;
    const char* parameter;
};

TEST(ImageViewBuffer, RefusesWhatNoImageCanBe) {
    std::vector<uint8_t> buffer(64 * 64 * 3);
    const int64_t most = std::numeric_limits<int64_t>::max();
    for (const ViewRefusal& c : {
             ViewRefusal{"no pixels", true, 4, 4, 3, 12, "pixels"},
             ViewRefusal{"two channels", false, 4, 4, 2, 8, "channels"},
             ViewRefusal{"no columns", false, 0, 4, 1, 4, "image"},
             ViewRefusal{"negative rows", false, 4, -1, 1, 4, "image"},
             ViewRefusal{"rows overlap", false, 4, 4, 3, 11, "stride"},
             ViewRefusal{"negative stride", false, 4, 4, 1, -4, "stride"},
             ViewRefusal{"last row past every address", false, 4, 3, 1, most / 2 + 1, "stride"},
         }) {
        SCOPED_TRACE(c.name);
        try {
            Image::View(c.null ? nullptr : buffer.data(), c.width, c.height, c.channels, c.stride);
            ADD_FAILURE() << "accepted";
        } catch (const invalid_argument& refused) {
            EXPECT_EQ(refused.parameter(), c.parameter) << refused.what();
        }
    }
    // The tightest stride is a row's samples, a single row's any stride at all.
    EXPECT_EQ(Image::View(buffer.data(), 4, 4, 3, 12).stride(), 12);
    EXPECT_EQ(Image::View(buffer.data(), 4, 1, 1, most - 4).height(), 1);
}

// The paints that use no image give the same picture without one; the others are refused.
TEST(PaintRegions, IndexAndRandomNeedNoImage) {
    const Image rose = ReadImage(kRose);
    const Segmentation regions = Segment(rose);
    for (Paint paint : {Paint::kIndex, Paint::kRandom}) {
        SCOPED_TRACE(PaintName(paint));
        const Image picture = PaintRegions(regions, paint);
        EXPECT_EQ(picture.width(), rose.width());
        EXPECT_EQ(Samples(picture), Samples(PaintRegions(regions, rose, paint)));
    }
    for (Paint paint : {Paint::kMean, Paint::kBoundaries}) {
        SCOPED_TRACE(PaintName(paint));
        try {
            PaintRegions(regions, paint);
            ADD_FAILURE() << "painted without the image";
        } catch (const invalid_argument& refused) {
            EXPECT_EQ(refused.parameter(), "paint");
            EXPECT_EQ(refused.value(), PaintName(paint));
        }
    }
}

}  // namespace
}  // namespace tarvel

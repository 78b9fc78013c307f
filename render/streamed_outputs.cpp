/*
 * Writes the label map, picture and statistics of a segmentation that is read a band of rows at a
 * time, so the whole label map is never held in memory. StreamedPass turns each band's roots into
 * dense labels through RootLabels, writes them, and then measures and paints the rows whose
 * neighbours are known. The RowFile classes put the different file writers behind one Write and
 * Finish. Mean colours are known only after the last band, so that picture is painted in a second
 * reading of the bands. Files are finished only once the region count has proved right.
 */
#include "render/streamed_outputs.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "engine/region_labels.h"
#include "image/image_file.h"
#include "image/ppm.h"
#include "image/window_writer.h"
#include "platform/atomic_file.h"
#include "render/boundaries.h"
#include "render/label_colours.h"
#include "render/region_stats.h"
#include "render/root_colours.h"

namespace tarvel {
namespace {

// Each region's label by its root, numbered as the roots are first met; no more labels than the
// segmentation's regions.
class RootLabels {
  public:
    explicit RootLabels(int64_t regions) : limit_(regions), numbering_(regions, regions) {}

    // The label of the region of `root`, numbered now when the root is new.
    int64_t Number(int64_t root) {
        const int64_t label = numbering_.Number(root);
        // A negative label is taken as the numbering being full, which means the bands hold more
        // distinct roots than the segmentation reported regions.
        if (label < 0) {
            throw write_error("the segmentation's bands hold more than its " +
                              std::to_string(limit_) + " regions");
        }
        return label;
    }

    // The label of `root`, which Number has met.
    int64_t Find(int64_t root) const {
        const int64_t label = numbering_.Find(root);
        if (label < 0) throw write_error("a band holds a root the first pass did not meet");
        return label;
    }

    // The way back from a label to its root, needed because the pass overwrites the roots with
    // labels and the kIndex paint is computed from the root.
    int64_t RootOf(int64_t label) const { return numbering_.KeyOf(label); }
    int64_t Count() const { return numbering_.Count(); }

  private:
    // Kept for the error message in Number.
    int64_t limit_;
    FirstAppearance numbering_;
};

// A file written a band of rows at a time, from the top; Finish puts it in place.
template <typename Value>
class RowFile {
  public:
    // Files are owned through pointers to this base, so the destructor must be virtual for the
    // concrete writer to be destroyed.
    virtual ~RowFile() = default;
    // Writes the next `rows` rows, row i at values + i * stride (in values).
    virtual void Write(const Value* values, int64_t rows, int64_t stride) = 0;
    // Called once, after the last row. A file dropped without it, as when an exception leaves Run,
    // has not been finished.
    virtual void Finish() = 0;
};

// A tiled TIFF fed by rows: it gathers a row of tiles before it writes them.
template <typename Value>
class TiffRows final : public RowFile<Value> {
  public:
    TiffRows(const std::string& path, int64_t width, int64_t height, TiffContent content,
             int samples)
        : writer_(path, width, height, content, kStreamedTiffTileSide),
          width_(width),
          height_(height),
          rowValues_(width * samples),
          held_(static_cast<std::size_t>(kStreamedTiffTileSide * width * samples)) {}

    void Write(const Value* values, int64_t rows, int64_t stride) override {
        for (int64_t y = 0; y < rows; ++y) {
            // Rows are packed without gaps in held_, whatever the caller's stride, so Flush can
            // pass rowValues_ as the stride.
            std::copy(values + y * stride, values + y * stride + rowValues_,
                      held_.data() + heldRows_ * rowValues_);
            // Flushes when a row of tiles is full or the image's last row has arrived. With a tile
            // side of 256, say, and 600 rows, that is after rows 256, 512 and 600, the last flush
            // holding 88 rows. Finish relies on this and has nothing left to flush, provided every
            // row was written.
            if (++heldRows_ == kStreamedTiffTileSide || top_ + heldRows_ == height_) Flush();
        }
    }

    void Finish() override { writer_.Finish(); }

  private:
    void Flush() {
        // top_ advances by whole tile rows until the last flush, so each window starts on a tile
        // boundary.
        writer_.Write(PixelWindow{top_, 0, heldRows_, width_}, held_.data(), rowValues_);
        top_ += heldRows_;
        heldRows_ = 0;
    }

    TiledTiffWriter writer_;
    int64_t width_;
    int64_t height_;
    int64_t rowValues_;
    std::vector<Value> held_;
    int64_t top_ = 0;
    int64_t heldRows_ = 0;
};

// A writer of image/window_writer.h that takes rows as they come.
template <typename Value, typename Writer>
class WriterRows final : public RowFile<Value> {
  public:
    explicit WriterRows(std::unique_ptr<Writer> writer) : writer_(std::move(writer)) {}
    void Write(const Value* values, int64_t rows, int64_t stride) override {
        writer_->WriteRows(values, rows, stride);
    }
    void Finish() override { writer_->Finish(); }

  private:
    std::unique_ptr<Writer> writer_;
};

// A binary PNM: a header, then the rows as `pack(values, bytes)` stores them, `rowBytes` a row.
template <typename Value, typename Pack>
class PnmRows final : public RowFile<Value> {
  public:
    PnmRows(const std::string& path, const std::string& header, int64_t rowBytes, Pack pack)
        : name_(path), file_(Create(path)), row_(static_cast<std::size_t>(rowBytes)), pack_(pack) {
        // The header is written during construction, so Write deals with rows alone and a file
        // without rows would still have its header.
        RunNamedWrite(name_, [&] { WriteToStream(file_->Stream(), header.data(), header.size()); });
    }

    void Write(const Value* values, int64_t rows, int64_t stride) override {
        RunNamedWrite(name_, [&] {
            for (int64_t y = 0; y < rows; ++y) {
                pack_(values + y * stride, row_.data());
                WriteToStream(file_->Stream(), row_.data(), row_.size());
            }
        });
    }

    void Finish() override {
        RunNamedWrite(name_, [&] {
            // The stream is flushed before the commit, so no row is still waiting in its buffer
            // when the file is put in place.
            FlushStream(file_->Stream());
            file_->Commit();
        });
    }

  private:
    // Static because it runs in the initialiser list, before the object is complete. The file is
    // made inside the lambda so that opening it goes through RunNamedWrite too.
    static std::unique_ptr<AtomicFile> Create(const std::string& path) {
        std::unique_ptr<AtomicFile> file;
        RunNamedWrite(path, [&] { file = std::make_unique<AtomicFile>(path); });
        return file;
    }

    std::string name_;
    std::unique_ptr<AtomicFile> file_;
    std::vector<uint8_t> row_;
    Pack pack_;
};

// Lets the compiler deduce Pack, since a lambda's type cannot be written out; Value appears in no
// argument that could reveal it, so the caller names it.
template <typename Value, typename Pack>
std::unique_ptr<RowFile<Value>> MakePnmRows(const std::string& path, const std::string& header,
                                            int64_t rowBytes, Pack pack) {
    return std::make_unique<PnmRows<Value, Pack>>(path, header, rowBytes, pack);
}

std::unique_ptr<RowFile<int64_t>> OpenLabelFile(const StreamedOutputs& outputs, int64_t width,
                                                int64_t height, int64_t regions) {
    const std::string& path = outputs.labels;
    switch (outputs.labelFormat) {
        // The highest label is regions - 1, so 2147483648 regions still fit int32, and one more
        // switches the file to int64.
        case LabelMapFormat::kNpy: {
            // int32 as the whole-map writer's, unless a label needs more.
            const NpyType type = regions - 1 > INT32_MAX ? NpyType::kInt64 : NpyType::kInt32;
            return std::make_unique<WriterRows<int64_t, NpyLabelWriter>>(
                std::make_unique<NpyLabelWriter>(path, width, height, type));
        }
        case LabelMapFormat::kPgm:
            // The lambda is stored in the returned writer and outlives this call, so it captures
            // width by value; a reference would dangle.
            return MakePnmRows<int64_t>(path, PgmLabelHeader(width, height), 2 * width,
                                        [width](const int64_t* labels, uint8_t* bytes) {
                                            PackPgmRow(labels, width, bytes);
                                        });
        case LabelMapFormat::kPng:
            return std::make_unique<WriterRows<int64_t, PngRowWriter>>(
                std::make_unique<PngRowWriter>(path, width, height, 1, 16));
        case LabelMapFormat::kTiff16:
            return std::make_unique<TiffRows<int64_t>>(path, width, height, TiffContent::kLabels16,
                                                       1);
        // Leaves the switch for the return below, which gives every path a result.
        case LabelMapFormat::kTiff32:
            break;
    }
    return std::make_unique<TiffRows<int64_t>>(path, width, height, TiffContent::kLabels32, 1);
}

std::unique_ptr<RowFile<uint8_t>> OpenPictureFile(const StreamedOutputs& outputs, int64_t width,
                                                  int64_t height) {
    const std::string& path = outputs.picture;
    switch (outputs.pictureFormat) {
        case FileFormat::kPpm:
            return MakePnmRows<uint8_t>(path, PpmHeader(width, height), 3 * width,
                                        [width](const uint8_t* samples, uint8_t* bytes) {
                                            std::memcpy(bytes, samples,
                                                        static_cast<std::size_t>(3 * width));
                                        });
        case FileFormat::kPng:
            return std::make_unique<WriterRows<uint8_t, PngRowWriter>>(
                std::make_unique<PngRowWriter>(path, width, height, 3));
        case FileFormat::kJpeg:
            return std::make_unique<WriterRows<uint8_t, JpegRowWriter>>(
                std::make_unique<JpegRowWriter>(path, width, height, outputs.jpegQuality));
        case FileFormat::kTiff:
            return std::make_unique<TiffRows<uint8_t>>(path, width, height, TiffContent::kRgb, 3);
        // These formats are no choice for a colour picture and end in the exception below. Run may
        // have opened the label file by then; it is dropped unfinished.
        case FileFormat::kNpy:
        case FileFormat::kPgm:
        case FileFormat::kTiff16:
            break;
    }
    throw invalid_argument("format", path, "expected a picture format, png, jpeg, tiff or ppm");
}

// The statistics and the mean-colour picture share one set of measures, so either request is
// enough to gather them.
bool NeedsMeasures(const StreamedOutputs& outputs) {
    return outputs.stats || (!outputs.picture.empty() && outputs.paint == Paint::kMean);
}

// Index and random colours come from roots and labels alone; the measures and the boundary overlay
// also read the input's pixels.
bool NeedsSource(const StreamedOutputs& outputs) {
    return NeedsMeasures(outputs) ||
           (!outputs.picture.empty() && outputs.paint == Paint::kBoundaries);
}

// The bytes of each file's writer beside the rows it is handed.
int64_t LabelWriterBytes(const StreamedOutputs& outputs, int64_t width) {
    if (outputs.labels.empty()) return 0;
    switch (outputs.labelFormat) {
        case LabelMapFormat::kTiff16:
        case LabelMapFormat::kTiff32:
            // The row of tiles gathered, and one tile being compressed.
            return kStreamedTiffTileSide * (width + kStreamedTiffTileSide) *
                   static_cast<int64_t>(sizeof(int64_t));
        case LabelMapFormat::kNpy:
        case LabelMapFormat::kPgm:
        case LabelMapFormat::kPng:
            break;
    }
    // Counted as one row of int64 labels, 8 bytes a pixel.
    return 8 * width;
}

int64_t PictureWriterBytes(const StreamedOutputs& outputs, int64_t width, int64_t height) {
    if (outputs.picture.empty()) return 0;
    if (outputs.pictureFormat == FileFormat::kJpeg) return JpegWriterBytes(width, height);
    if (outputs.pictureFormat == FileFormat::kTiff) {
        // As for tiled labels, a gathered row of tiles plus one tile, here at 3 bytes a pixel.
        return kStreamedTiffTileSide * (width + kStreamedTiffTileSide) * 3;
    }
    return 3 * width;
}

// The one pass from the top, and the mean colours' second one.
class StreamedPass {
  public:
    // The source is dropped when no output reads it, so a null source_ later means that no pixels
    // are wanted. When NeedsSource holds, the caller must pass a source. Its size must equal the
    // segmentation's, because pixels and labels are matched by row and column.
    StreamedPass(const RootBands& regions, PixelWindows* source, const StreamedOutputs& outputs)
        : regions_(regions),
          source_(NeedsSource(outputs) ? source : nullptr),
          outputs_(outputs),
          width_(regions.Width()),
          height_(regions.Height()),
          table_(regions.RegionCount()),
          sizes_(static_cast<std::size_t>(regions.RegionCount()), 0),
          labels_(static_cast<std::size_t>((regions.BandRows() + 2) * width_)) {
        if (NeedsMeasures(outputs)) {
            measures_ = std::make_unique<RegionMeasures>(regions.RegionCount());
        }
        if (source_ != nullptr) {
            if (source_->Width() != width_ || source_->Height() != height_) {
                throw invalid_argument(
                    "source",
                    std::to_string(source_->Width()) + "x" + std::to_string(source_->Height()),
                    "expected the segmentation's " + std::to_string(width_) + "x" +
                        std::to_string(height_));
            }
            channels_ = source_->Channels();
            // One row more than a band, because finishing a band can include the row left over
            // from the band before.
            pixels_.resize(static_cast<std::size_t>((regions.BandRows() + 1) * width_ * channels_));
        }
        if (!outputs.picture.empty()) {
            picture_.resize(static_cast<std::size_t>((regions.BandRows() + 1) * width_ * 3));
        }
    }

    StreamedRegions Run() {
        // Checked before any file is opened, so a label map that cannot number the regions fails
        // without starting an output.
        if (!outputs_.labels.empty()) {
            RunNamedWrite(outputs_.labels,
                          [&] { CheckLabelMapFits(outputs_.labelFormat, regions_.RegionCount()); });
        }
        std::unique_ptr<RowFile<int64_t>> labelFile;
        std::unique_ptr<RowFile<uint8_t>> pictureFile;
        if (!outputs_.labels.empty()) {
            labelFile = OpenLabelFile(outputs_, width_, height_, regions_.RegionCount());
        }
        if (!outputs_.picture.empty()) pictureFile = OpenPictureFile(outputs_, width_, height_);
        // For mean colours the first pass only measures: FinishRows is given no picture file, and
        // PaintMeans writes the picture afterwards.
        const bool paintsNow = pictureFile && outputs_.paint != Paint::kMean;
        // Bands must go from top to bottom: labels are numbered by first appearance, the files
        // take rows in order, and each band needs the last two label rows of the one before. Those
        // rows are carried over with memmove because for a band of one row the source and
        // destination overlap.
        for (int64_t band = 0; band < regions_.BandCount(); ++band) {
            const int64_t top = regions_.BandTop(band);
            const int64_t rows = regions_.RowsOf(band);
            int64_t* here = Band(band);
            for (int64_t i = 0; i < rows * width_; ++i) {
                // The label replaces the root in the same buffer; from here on, only table_ can
                // give the root back.
                here[i] = table_.Number(here[i]);
                ++sizes_[static_cast<std::size_t>(here[i])];
            }
            // Labels need no neighbours, so the whole band is written at once, while painting lags
            // one row behind.
            if (labelFile) labelFile->Write(here, rows, width_);
            // The rows whose row below is known: all but the band's last, which waits for the
            // next band, and the last row of the image.
            const int64_t end = top + rows == height_ ? height_ : top + rows - 1;
            // With 10 rows in bands of 4, the first band finishes rows 0 to 2, the second rows 3
            // to 6, and the last, holding rows 8 and 9, finishes rows 7 to 9.
            FinishRows(top, done_, end, paintsNow ? pictureFile.get() : nullptr);
            done_ = end;
            // Rows top + rows - 2 and top + rows - 1 become the next band's two rows above.
            std::memmove(labels_.data(), labels_.data() + rows * width_,
                         static_cast<std::size_t>(2 * width_) * sizeof(int64_t));
        }
        // Number has refused too many regions; this refuses too few. It must come before the
        // measures are finished, because a region never met has size 0 and its mean would divide
        // by zero.
        if (table_.Count() != regions_.RegionCount()) {
            throw write_error("the segmentation's bands hold " + std::to_string(table_.Count()) +
                              " of its " + std::to_string(regions_.RegionCount()) + " regions");
        }
        StreamedRegions result;
        result.count = table_.Count();
        // Filled whenever measures were gathered, so the result also carries statistics when only
        // the mean-colour picture needed them.
        if (measures_) result.stats = measures_->Finish(sizes_.data());
        if (pictureFile && !paintsNow) PaintMeans(result.stats, pictureFile.get());
        // Both files wait until here, so an error in either pass leaves both unfinished.
        if (pictureFile) pictureFile->Finish();
        if (labelFile) labelFile->Finish();
        // Moved out last, as the measures read the sizes above.
        result.sizes = std::move(sizes_);
        return result;
    }

  private:
    // Reads band `band`'s roots into the label rows after the two rows above; returns them.
    int64_t* Band(int64_t band) {
        // The offset keeps the two carried rows intact. Two are needed because the first row to
        // finish can be top - 1, whose upper neighbour is top - 2.
        int64_t* here = labels_.data() + 2 * width_;
        regions_.Band(band, here);
        return here;
    }

    // Labels of image row `row` in the buffer of the band starting at `top`.
    const int64_t* LabelRow(int64_t top, int64_t row) const {
        // For a band starting at row 4, image row 3 is buffer row 1 and row 2 is buffer row 0;
        // anything above that is gone.
        return labels_.data() + (row - top + 2) * width_;
    }

    // Measures and paints rows first .. end - 1, which the band starting at `top` and the two
    // rows above it hold with the rows around them.
    void FinishRows(int64_t top, int64_t first, int64_t end, RowFile<uint8_t>* pictureFile) {
        // A first band of one row finishes nothing unless it is the whole image, since the row
        // below it is still unknown.
        if (end <= first) return;
        const int64_t count = end - first;
        if (source_ != nullptr) {
            // Reads just the rows being finished, packed from the start of pixels_, which is why
            // the loop below indexes by row - first rather than by the band's top.
            source_->Read(first, 0, count, width_, pixels_.data(), width_ * channels_);
        }
        for (int64_t row = first; row < end; ++row) {
            const int64_t* labels = LabelRow(top, row);
            const uint8_t* pixels =
                source_ != nullptr ? pixels_.data() + (row - first) * width_ * channels_ : nullptr;
            if (measures_) {
                // Successive calls continue at done_, so the measures receive every row once and
                // in ascending order, as their boxes require.
                measures_->AddRow(labels, pixels, channels_, static_cast<int32_t>(row), width_);
            }
            if (pictureFile != nullptr) {
                PaintRow(row, labels, pixels, picture_.data() + (row - first) * width_ * 3);
            }
        }
        if (pictureFile != nullptr) pictureFile->Write(picture_.data(), count, width_ * 3);
    }

    // Paints image row `row` (every paint but the mean colours) into `rgb`: `labels` is the row's
    // labels, with the rows above and below it in the buffer, `pixels` the source's row.
    void PaintRow(int64_t row, const int64_t* labels, const uint8_t* pixels, uint8_t* rgb) const {
        switch (outputs_.paint) {
            case Paint::kIndex:
                for (int64_t x = 0; x < width_; ++x)
                    PaintRoot(table_.RootOf(labels[x]), rgb + 3 * x);
                break;
            case Paint::kRandom:
                for (int64_t x = 0; x < width_; ++x) LabelColour(labels[x], rgb + 3 * x);
                break;
            case Paint::kBoundaries:
                // The source's row is copied first, a gray sample going to all three channels, and
                // the boundary colour is then painted over it; the other order would erase the
                // marks.
                for (int64_t x = 0; x < width_; ++x) {
                    for (int c = 0; c < 3; ++c)
                        rgb[3 * x + c] = pixels[channels_ == 3 ? 3 * x + c : x];
                }
                // The label rows above and below lie directly beside this one in the buffer. At
                // the image's first and last row those places hold no neighbour, so null is passed
                // instead.
                PaintBoundaryRow(row > 0 ? labels - width_ : nullptr, labels,
                                 row + 1 < height_ ? labels + width_ : nullptr, width_, rgb);
                break;
            // Not reached from Run, which passes no picture file for this paint.
            case Paint::kMean:
                break;
        }
    }

    // The second pass: every pixel in its region's mean colour.
    void PaintMeans(const std::vector<RegionStats>& stats, RowFile<uint8_t>* pictureFile) {
        // Reads every band again, overwriting the label buffer, which nothing needs any more.
        // Roots are looked up with Find, not Number, so a root that the first reading did not
        // yield is an error and not a new region. No neighbours matter here, so each band is
        // painted and written whole.
        for (int64_t band = 0; band < regions_.BandCount(); ++band) {
            const int64_t rows = regions_.RowsOf(band);
            const int64_t* roots = Band(band);
            for (int64_t i = 0; i < rows * width_; ++i) {
                const uint8_t* mean = stats[static_cast<std::size_t>(table_.Find(roots[i]))].mean;
                std::memcpy(picture_.data() + 3 * i, mean, 3);
            }
            pictureFile->Write(picture_.data(), rows, width_ * 3);
        }
    }

    // The segmentation and the options are held by reference and must outlive the pass.
    const RootBands& regions_;
    PixelWindows* source_;
    const StreamedOutputs& outputs_;
    // Members are initialised in declaration order, and labels_ takes its size from width_, so
    // width_ must stay declared before it.
    int64_t width_;
    int64_t height_;
    int channels_ = 3;
    RootLabels table_;
    std::vector<int32_t> sizes_;
    std::unique_ptr<RegionMeasures> measures_;
    // Rows top - 2 .. top + rows - 1 of the band at `top`: the two above carried from the band
    // before.
    std::vector<int64_t> labels_;
    std::vector<uint8_t> pixels_;   // the source's rows being finished
    std::vector<uint8_t> picture_;  // the picture's rows being finished
    int64_t done_ = 0;              // rows measured and painted
};

}  // namespace

int64_t MostRegionsFor(int64_t width, int64_t height, bool merge, int64_t min) {
    const int64_t pixels = width * height;
    // Once small regions are merged, each has at least min pixels, which bounds their number: 100
    // pixels with min 30 give at most 3. With min 200 the division gives 0, and the maximum raises
    // it to 1.
    return merge && min > 1 ? std::max<int64_t>(1, pixels / min) : pixels;
}

int64_t StreamedOutputsBytesFor(int64_t width, int64_t height, int64_t bandRows, int channels,
                                int64_t regions, const StreamedOutputs& outputs) {
    // These terms follow the buffers StreamedPass allocates: labels with two extra rows, numbering
    // and sizes, then measures, source rows and picture rows under the same conditions. A change
    // to a buffer there needs the same change here.
    int64_t bytes = (bandRows + 2) * width * static_cast<int64_t>(sizeof(int64_t)) +
                    FirstAppearance::BytesFor(regions) +
                    regions * static_cast<int64_t>(sizeof(int32_t));
    if (NeedsMeasures(outputs)) bytes += RegionMeasures::BytesFor(regions);
    if (NeedsSource(outputs)) bytes += (bandRows + 1) * width * channels;
    if (!outputs.picture.empty()) bytes += (bandRows + 1) * width * 3;
    return bytes + LabelWriterBytes(outputs, width) + PictureWriterBytes(outputs, width, height);
}

void CheckStreamedDestinations(const StreamedOutputs& outputs) {
    // labelFormat counts only when a label path is set, so the path is tested along with it.
    const bool tiffLabels = outputs.labelFormat == LabelMapFormat::kTiff16 ||
                            outputs.labelFormat == LabelMapFormat::kTiff32;
    if (!outputs.labels.empty() && tiffLabels) CheckTiledTiffDestination(outputs.labels);
    if (!outputs.picture.empty() && outputs.pictureFormat == FileFormat::kTiff) {
        CheckTiledTiffDestination(outputs.picture);
    }
}

StreamedRegions WriteStreamedOutputs(const RootBands& regions, PixelWindows* source,
                                     const StreamedOutputs& outputs) {
    // The pass is a temporary that lives until Run has returned, so its buffers are freed before
    // the caller gets the result.
    return StreamedPass(regions, source, outputs).Run();
}

}  // namespace tarvel

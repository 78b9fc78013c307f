#include "image/png.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "image/decode_choices.h"
#include "image/decoder_status.h"
#include "image/image_error.h"
#include "image/image_file.h"
#include "image/input_allowance.h"
#include "image/orientation.h"
#include "image/sample_scale.h"
#include "image/window_writer.h"
#include "platform/atomic_file.h"
#include "tarvel/tarvel.h"

namespace tarvel {
namespace {

// libpng's row buffers: the current and the previous row, at most 8 bytes a pixel each.
constexpr int64_t kLibpngRowBuffers = int64_t{2} * 8;

// Ancillary chunks libpng would keep; all are skipped here, so this only guards a build that
// stores some anyway. libpng's usual default, set so that no build's default decides.
constexpr png_uint_32 kMostCachedChunks = 1000;

// The IDAT bytes libpng may read once the image's last row is decoded. All that a whole image
// leaves is the end of its zlib stream (an end code and a checksum) and perhaps an empty chunk;
// anything more is data past the image, which libpng refuses only where the zlib stream ends: a
// stream that never ends would be inflated for ever, up to 1032 bytes out for each byte in.
// This much inflates to at most about 64 MiB, a fraction of a second.
constexpr int64_t kMostImageDataAfterRows = int64_t{64} << 10;

// Follows the chunks of the bytes read from a PNG stream (signature, then length, type, data and
// CRC of each chunk) to tell the image data among them.
class ChunkTracker {
  public:
    // How many of the `size` bytes at `bytes`, the next of the stream, belong to IDAT chunks.
    int64_t ImageBytesIn(const png_byte* bytes, std::size_t size) {
        int64_t image = 0;
        std::size_t i = 0;
        while (i < size) {
            if (left_ == 0) {
                image += NextPart();
                continue;
            }
            const std::size_t take = std::min<std::size_t>(size - i, left_);
            if (part_ == Part::kHeader) std::memcpy(header_ + (8 - left_), bytes + i, take);
            if (part_ != Part::kHeader && part_ != Part::kSignature && idat_) {
                image += static_cast<int64_t>(take);
            }
            left_ -= take;
            i += take;
        }
        return image;
    }

  private:
    enum class Part { kSignature, kHeader, kData, kCrc };

    // Moves on to the part after the one just complete; returns the bytes of an IDAT chunk's
    // header once it is complete.
    int64_t NextPart() {
        switch (part_) {
            case Part::kSignature:
            case Part::kCrc:
                part_ = Part::kHeader;
                left_ = 8;
                return 0;
            case Part::kHeader:
                part_ = Part::kData;
                left_ = png_get_uint_32(header_);
                idat_ = std::memcmp(header_ + 4, "IDAT", 4) == 0;
                return idat_ ? 8 : 0;
            case Part::kData:
                part_ = Part::kCrc;
                left_ = 4;
                return 0;
        }
        return 0;
    }

    Part part_ = Part::kSignature;
    std::size_t left_ = 8;  // bytes of the current part still to come
    png_byte header_[8] = {};
    bool idat_ = false;
};

// The stream a PNG is read from, and what has been taken from it.
struct PngSource {
    explicit PngSource(std::FILE* in) : file(in) {}

    std::FILE* file;
    InputAllowance allowance;
    ChunkTracker chunks;
    // The rows libpng still has to inflate; once none is left, the IDAT bytes read are counted.
    int64_t rowsLeft = 0;
    bool rowsComplete = false;
    int64_t imageBytesAfterRows = 0;
};

// libpng's per-row hook, called once the row's data is inflated and before libpng goes on to the
// end of the zlib stream after the last row: counts the row, and changes nothing in it.
void CountInflatedRow(png_structp png, png_row_infop /*row*/, png_bytep /*data*/) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    source->rowsComplete = --source->rowsLeft <= 0;
}

DecoderStatus& StatusOf(png_structp png) {
    return *static_cast<DecoderStatus*>(png_get_error_ptr(png));
}

void OnPngError(png_structp png, png_const_charp message) {
    char reason[sizeof(DecoderStatus::reason)];
    std::snprintf(reason, sizeof reason, "PNG: %s", message);
    AbortDecoding(StatusOf(png), reason);
}

void IgnorePngWarning(png_structp /*png*/, png_const_charp /*message*/) {}

// Ends the work with "<what>: <the system's reason>", or with `atEnd` when the stream simply ended.
[[noreturn]] void AbortOnStream(png_structp png, std::FILE* file, const char* what,
                                const char* atEnd) {
    char reason[sizeof(DecoderStatus::reason)];
    if (std::ferror(file) || atEnd == nullptr) {
        std::snprintf(reason, sizeof reason, "%s: %s", what, std::strerror(errno ? errno : EIO));
    } else {
        std::snprintf(reason, sizeof reason, "%s", atEnd);
    }
    AbortDecoding(StatusOf(png), reason);
}

void ReadFromFile(png_structp png, png_bytep data, std::size_t size) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if (!source->allowance.Take(static_cast<int64_t>(size))) {
        char reason[sizeof(DecoderStatus::reason)];
        source->allowance.Describe("PNG", reason, sizeof reason);
        AbortDecoding(StatusOf(png), reason);
    }
    errno = 0;
    if (std::fread(data, 1, size, source->file) != size) {
        AbortOnStream(png, source->file, "cannot read", "PNG: the file ends inside the image");
    }
    const int64_t image = source->chunks.ImageBytesIn(data, size);
    if (!source->rowsComplete) return;
    source->imageBytesAfterRows += image;
    if (source->imageBytesAfterRows > kMostImageDataAfterRows) {
        char reason[sizeof(DecoderStatus::reason)];
        source->allowance.DescribePastImage("PNG", reason, sizeof reason);
        AbortDecoding(StatusOf(png), reason);
    }
}

void WriteToFile(png_structp png, png_bytep data, std::size_t size) {
    auto* file = static_cast<std::FILE*>(png_get_io_ptr(png));
    errno = 0;
    if (std::fwrite(data, 1, size, file) == size) return;
    AbortOnStream(png, file, "cannot write", nullptr);
}

// The stream is flushed once, after the whole image, by FlushStream.
void FlushNothing(png_structp /*png*/) {}

[[noreturn]] void ThrowFailure(const DecoderStatus& status) { throw image_error(status.reason); }

// libpng's structures for reading or writing, destroyed however the work ends.
template <bool kWrite>
class PngStructs {
  public:
    explicit PngStructs(DecoderStatus* status)
        : png_(kWrite ? png_create_write_struct(PNG_LIBPNG_VER_STRING, status, OnPngError,
                                                IgnorePngWarning)
                      : png_create_read_struct(PNG_LIBPNG_VER_STRING, status, OnPngError,
                                               IgnorePngWarning)),
          info_(png_ ? png_create_info_struct(png_) : nullptr) {
        if (!info_) {
            Destroy();
            throw std::bad_alloc();
        }
    }
    ~PngStructs() { Destroy(); }
    PngStructs(const PngStructs&) = delete;
    PngStructs& operator=(const PngStructs&) = delete;

    png_structp png() const { return png_; }
    png_infop info() const { return info_; }

  private:
    void Destroy() {
        if (kWrite) {
            png_destroy_write_struct(&png_, &info_);
        } else {
            png_destroy_read_struct(&png_, &info_, nullptr);
        }
    }

    png_structp png_;
    png_infop info_;
};

// The IHDR facts the reader works from.
struct PngLayout {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bitDepth = 0;
    int colourType = 0;
    int interlace = 0;
    bool alpha = false;  // an alpha channel, or a transparency chunk that libpng expands to one
    // The orientation of the first eXIf chunk before the image data; one after it comes too late
    // to be used.
    int orientation = 1;
    bool exifSeen = false;

    bool colour() const { return (colourType & PNG_COLOR_MASK_COLOR) != 0; }
    bool wide() const { return bitDepth == 16; }
    bool interlaced() const { return interlace != PNG_INTERLACE_NONE; }
    int samplesPerPixel() const { return colour() ? 3 : 1; }
    // Palette entries are 8-bit whatever the index depth.
    int32_t maxValue() const {
        return colourType == PNG_COLOR_TYPE_PALETTE ? 255 : (1 << bitDepth) - 1;
    }
    // 16-bit samples and samples with alpha arrive in a buffer of their own before they are
    // scaled and the alpha removed: one row, or the whole image when it is interlaced, since
    // each pass fills in a part of every row.
    bool staged() const { return wide() || alpha; }
    int64_t stagedRows() const {
        if (!staged()) return 0;
        return interlaced() ? static_cast<int64_t>(height) : 1;
    }
    // The samples libpng delivers a pixel, alpha included.
    int deliveredSamples() const { return samplesPerPixel() + (alpha ? 1 : 0); }
    // The samples a stored pixel has, alpha included.
    int storedChannels() const {
        switch (colourType) {
            case PNG_COLOR_TYPE_GRAY_ALPHA:
                return 2;
            case PNG_COLOR_TYPE_RGB:
                return 3;
            case PNG_COLOR_TYPE_RGB_ALPHA:
                return 4;
            default:
                return 1;
        }
    }
    // The rows the image data holds: every image row, or for an interlaced image the rows of
    // every pass that has pixels.
    int64_t codedRows() const {
        if (!interlaced()) return height;
        int64_t rows = 0;
        for (int pass = 0; pass < 7; ++pass) {
            if (PNG_PASS_COLS(width, pass) > 0) rows += PNG_PASS_ROWS(height, pass);
        }
        return rows;
    }
    // The most the IDAT chunks of such an image can take: a filter byte and the packed samples of
    // every row, plus for an interlaced image room for the filter bytes and partly filled bytes
    // of the passes' shorter rows (under 4 an image row), all twice over. Deflate's stored blocks
    // add 5 bytes in 65535 and each chunk 12, so twice leaves room for chunks of 12 bytes.
    int64_t largestCodedBytes() const {
        const int64_t rowBytes =
            (static_cast<int64_t>(width) * storedChannels() * bitDepth + 7) / 8;
        const int64_t perRow = 1 + rowBytes + (interlaced() ? 12 : 0);
        return SaturatingProduct(2, SaturatingProduct(static_cast<int64_t>(height), perRow));
    }
};

ImageHeader HeaderOf(const PngLayout& layout) {
    ImageHeader header;
    header.width = static_cast<int32_t>(layout.width);
    header.height = static_cast<int32_t>(layout.height);
    header.colour = layout.colour();
    header.decoderBytes =
        kPngLibraryBytes + static_cast<int64_t>(layout.width) *
                               (kLibpngRowBuffers + layout.stagedRows() * (layout.wide() ? 2 : 1) *
                                                        layout.deliveredSamples());
    return header;
}

// Asks libpng for rows of 8-bit or 16-bit gray or RGB, followed by alpha when the image has it.
void RequestGrayOrRgb(png_structp png, const PngLayout& layout) {
    if (layout.colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (layout.colourType == PNG_COLOR_TYPE_GRAY && layout.bitDepth < 8) {
        png_set_expand_gray_1_2_4_to_8(png);
    }
    if (layout.alpha) png_set_tRNS_to_alpha(png);
}

// `out` may be `wide`: each byte is written after the two it comes from are read.
void ScaleWideRow(const png_byte* wide, uint8_t* out, int64_t samples, const SampleTable& scale) {
    for (int64_t i = 0; i < samples; ++i) {
        out[i] = scale[static_cast<uint32_t>(wide[2 * i]) << 8 | wide[2 * i + 1]];
    }
}

// Brings a staged row as libpng delivered it to the picture's samples at `out`: 16-bit samples
// scaled, alpha removed by `rule`. The staged row is overwritten. Returns whether any alpha was
// below 255.
bool FinishStagedRow(png_bytep staged, const PngLayout& layout, const SampleTable& scale16,
                     const AlphaRule& rule, uint8_t* out) {
    const int64_t pixels = layout.width;
    if (!layout.alpha) {
        ScaleWideRow(staged, out, pixels * layout.samplesPerPixel(), scale16);
        return false;
    }
    if (layout.wide()) ScaleWideRow(staged, staged, pixels * layout.deliveredSamples(), scale16);
    return RemoveAlpha(staged, layout.samplesPerPixel(), pixels, false, rule, out);
}

// Reads every pass of every row into `image`: plain 8-bit rows in place, staged ones through
// `stagedRows` (stagedRows() rows of `rowBytes`), finished once their last pass has arrived.
// Sets `transparent` when some alpha was below 255. Runs under RunGuarded, so it owns nothing.
void ReadRows(png_structp png, const PngLayout& layout, int passes, std::size_t rowBytes,
              png_bytep stagedRows, const SampleTable& scale16, const AlphaRule& rule,
              const DecodedImage& image, bool* transparent) {
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < layout.height; ++y) {
            uint8_t* out = image.row(static_cast<int32_t>(y));
            if (!layout.staged()) {
                png_read_row(png, out, nullptr);
                continue;
            }
            png_bytep staged = stagedRows + (layout.interlaced() ? y : 0) * rowBytes;
            png_read_row(png, staged, nullptr);
            if (pass == passes - 1 && FinishStagedRow(staged, layout, scale16, rule, out)) {
                *transparent = true;
            }
        }
    }
}

// libpng's handler of the eXIf chunk, which it hands over as an unknown chunk: the first one's
// orientation goes to the layout. Nothing in it is refused, as no other ancillary chunk is.
int ReadExifChunk(png_structp png, png_unknown_chunkp chunk) {
    auto* layout = static_cast<PngLayout*>(png_get_user_chunk_ptr(png));
    if (!layout->exifSeen && std::memcmp(chunk->name, "eXIf", 4) == 0) {
        layout->exifSeen = true;
        layout->orientation = TiffStructureOrientation(chunk->data, chunk->size);
    }
    return 1;
}

// The most bytes deflate makes of one: a length of 258 and its distance take two bits at best.
constexpr int64_t kMostInflatedPerByte = 1032;

// Throws image_error when what follows the header in `file`, a file whose size is known, is too
// short to hold the image's samples however well compressed: such a file is refused before any
// work on the rows it does hold (the whole-image reader once the image is admitted, so that a
// size or a memory need no run takes is refused as such).
void RefuseTooShort(std::FILE* file, const PngLayout& layout) {
    const off_t at = ftello(file);
    if (at < 0 || fseeko(file, 0, SEEK_END) != 0) return;
    const off_t end = ftello(file);
    if (fseeko(file, at, SEEK_SET) != 0) {
        throw image_error(std::string("cannot read: ") + std::strerror(errno ? errno : EIO));
    }
    // The packed samples alone; filter bytes come on top.
    const int64_t samples = SaturatingProduct(
        static_cast<int64_t>(layout.height),
        (static_cast<int64_t>(layout.width) * layout.storedChannels() * layout.bitDepth) / 8);
    const int64_t rest = end < at ? 0 : static_cast<int64_t>(end - at);
    if (rest >= samples / kMostInflatedPerByte + 1) return;
    throw image_error("PNG: the file ends inside the image: its last " + std::to_string(rest) +
                      " bytes cannot hold the " + std::to_string(samples) + " bytes of its " +
                      std::to_string(layout.width) + "x" + std::to_string(layout.height) +
                      " image");
}

// Reads the signature and the chunks before the image data, with the reader's limits, and the
// IHDR facts and the eXIf orientation into `layout`; then allows the stream the most such an image
// can be coded in.
void ReadPngInfo(png_structp png, png_infop info, PngSource* source, DecoderStatus& status,
                 PngLayout* layout) {
    if (!RunGuarded(status, [&] {
            png_set_read_fn(png, source, ReadFromFile);
            png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
            png_set_chunk_malloc_max(png, static_cast<png_alloc_size_t>(kLargestPngChunkBytes));
            png_set_chunk_cache_max(png, kMostCachedChunks);
            png_set_benign_errors(png, 0);
            png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
            // The eXIf chunk alone is read, by ReadExifChunk rather than by libpng, which
            // would refuse a damaged one.
            static const png_byte kExif[5] = {'e', 'X', 'I', 'f', '\0'};
            png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kExif, 1);
            png_set_read_user_chunk_fn(png, layout, ReadExifChunk);
            png_read_info(png, info);
            png_get_IHDR(png, info, &layout->width, &layout->height, &layout->bitDepth,
                         &layout->colourType, &layout->interlace, nullptr, nullptr);
            layout->alpha = (layout->colourType & PNG_COLOR_MASK_ALPHA) != 0 ||
                            png_get_valid(png, info, PNG_INFO_tRNS) != 0;
            png_set_read_user_transform_fn(png, CountInflatedRow);
        })) {
        ThrowFailure(status);
    }
    source->rowsLeft = layout->codedRows();
    source->allowance.AllowImage(static_cast<int32_t>(layout->width),
                                 static_cast<int32_t>(layout->height), layout->largestCodedBytes());
}

// Asks for rows of 8-bit or 16-bit gray or RGB, and alpha, and checks that libpng will deliver
// them; returns the passes over the image, and the bytes of a row in `rowBytes`.
int PrepareRows(png_structp png, png_infop info, const PngLayout& layout, DecoderStatus& status,
                std::size_t* rowBytes) {
    int passes = 0;
    int channels = 0;
    int depth = 0;
    if (!RunGuarded(status, [&] {
            RequestGrayOrRgb(png, layout);
            passes = png_set_interlace_handling(png);
            png_read_update_info(png, info);
            *rowBytes = png_get_rowbytes(png, info);
            channels = png_get_channels(png, info);
            depth = png_get_bit_depth(png, info);
        })) {
        ThrowFailure(status);
    }
    if (channels != layout.deliveredSamples() || depth != (layout.wide() ? 16 : 8)) {
        throw image_error("PNG: unexpected row layout of " + std::to_string(channels) +
                          " channels of " + std::to_string(depth) + " bits");
    }
    return passes;
}

// The rows of a PNG that is not interlaced, decoded one at a time.
class PngRows : public RowSource {
  public:
    PngRows(std::FILE* in, const AlphaRule& rule) : reader_(&status_), source_(in), rule_(rule) {
        ReadPngInfo(reader_.png(), reader_.info(), &source_, status_, &png_);
        // Refused here, the file is left to the whole-image reader, which admits it first.
        RefuseTooShort(in, png_);
        if (png_.interlaced()) {
            throw image_error(
                "PNG: an interlaced image is not read by rows, since its rows are complete only "
                "after the last pass over the whole image; save it without interlacing");
        }
        layout_.format = ImageFormat::kPng;
        layout_.width = png_.width;
        layout_.height = png_.height;
        layout_.channels = png_.samplesPerPixel();
        layout_.bits = png_.bitDepth;
        layout_.maxValue = png_.maxValue();
        layout_.blockWidth = png_.width;
        layout_.decoderBytes = HeaderOf(png_).decoderBytes;
        layout_.orientation = png_.orientation;
    }

    void NextRow(uint8_t* row) override {
        png_structp png = reader_.png();
        // libpng allocates and clears its row buffers, as wide as the header says, when it is
        // asked for the rows' layout: only once the caller, having seen decoderBytes, reads.
        if (rows_ == 0) {
            std::size_t rowBytes = 0;
            PrepareRows(png, reader_.info(), png_, status_, &rowBytes);
            if (png_.staged()) staged_.resize(rowBytes);
            if (png_.wide()) scale16_ = SampleTable(65535);
        }
        png_bytep into = png_.staged() ? staged_.data() : row;
        const bool last = ++rows_ == layout_.height;
        if (!RunGuarded(status_, [&] {
                png_read_row(png, into, nullptr);
                if (last) png_read_end(png, nullptr);
            })) {
            ThrowFailure(status_);
        }
        if (png_.staged() && FinishStagedRow(into, png_, scale16_, rule_, row)) transparent_ = true;
    }

    std::vector<std::string> notes() const override {
        if (!transparent_) return {};
        return {AlphaNote(rule_)};
    }

  private:
    DecoderStatus status_;
    PngStructs<false> reader_;
    PngSource source_;
    PngLayout png_;
    AlphaRule rule_;
    std::vector<png_byte> staged_;  // a row before scaling and removing the alpha
    SampleTable scale16_{1};
    int64_t rows_ = 0;
    bool transparent_ = false;  // some alpha so far was below 255
};

}  // namespace

DecodedImage ReadPng(std::FILE* in, const ImageSizeCheck& admit, const DecodeChoices& choices) {
    DecoderStatus status;
    PngStructs<false> reader(&status);
    png_structp png = reader.png();
    png_infop info = reader.info();
    PngSource source(in);
    PngLayout layout;
    ReadPngInfo(png, info, &source, status, &layout);
    ImageHeader header = HeaderOf(layout);
    const int orientation = choices.autoOrient ? layout.orientation : 1;
    if (admit) admit(OrientedHeader(header, orientation));
    RefuseTooShort(in, layout);

    std::size_t rowBytes = 0;
    const int passes = PrepareRows(png, info, layout, status, &rowBytes);

    DecodedImage image = AllocateDecodedImage(header, ImageFormat::kPng, layout.maxValue());
    std::vector<png_byte> stagedRows(rowBytes * static_cast<std::size_t>(layout.stagedRows()));
    SampleTable scale16(layout.wide() ? 65535 : 1);
    bool transparent = false;
    if (!RunGuarded(status, [&] {
            ReadRows(png, layout, passes, rowBytes, stagedRows.data(), scale16, choices.alpha,
                     image, &transparent);
            png_read_end(png, nullptr);
        })) {
        ThrowFailure(status);
    }
    int64_t samples = static_cast<int64_t>(layout.width) * layout.height * layout.samplesPerPixel();
    image.raster = RasterCount{samples, samples, false, layout.maxValue()};
    if (transparent) image.notes.push_back(AlphaNote(choices.alpha));
    OrientImage(orientation, &image);
    return image;
}

std::unique_ptr<RowSource> OpenPngRows(std::FILE* in, const DecodeChoices& choices) {
    return std::make_unique<PngRows>(in, choices.alpha);
}

namespace {

// A PNG of `colourType` and `bitDepth` being written to `out` a row at a time, with the writers'
// settings: zlib level 1 after the "sub" filter, no interlacing. libpng's default limit of a
// million pixels a side is lifted to the format's own.
class PngWriting {
  public:
    PngWriting(int32_t width, int32_t height, int colourType, int bitDepth, std::FILE* out)
        : writer_(&status_), out_(out) {
        png_structp png = writer_.png();
        png_infop info = writer_.info();
        if (!RunGuarded(status_, [&] {
                png_set_write_fn(png, out, WriteToFile, FlushNothing);
                png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
                png_set_IHDR(png, info, static_cast<png_uint_32>(width),
                             static_cast<png_uint_32>(height), bitDepth, colourType,
                             PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                             PNG_FILTER_TYPE_DEFAULT);
                png_set_compression_level(png, Z_BEST_SPEED);
                png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
                png_write_info(png, info);
            })) {
            ThrowFailure(status_);
        }
    }

    // Writes the next row, as the format stores it.
    void Row(const png_byte* row) {
        png_structp png = writer_.png();
        if (!RunGuarded(status_, [&] { png_write_row(png, row); })) ThrowFailure(status_);
    }

    // Ends the image after its last row and flushes the stream.
    void End() {
        png_structp png = writer_.png();
        if (!RunGuarded(status_, [&] { png_write_end(png, nullptr); })) ThrowFailure(status_);
        FlushStream(out_);
    }

  private:
    DecoderStatus status_;
    PngStructs<true> writer_;
    std::FILE* out_;
};

// Writes a width x height PNG of `colourType` and `bitDepth` to `out`, row y being what `rowAt(y)`
// returns, and flushes `out`.
template <typename RowAt>
void WritePngRows(int32_t width, int32_t height, int colourType, int bitDepth, std::FILE* out,
                  RowAt rowAt) {
    PngWriting writing(width, height, colourType, bitDepth, out);
    for (int32_t y = 0; y < height; ++y) writing.Row(rowAt(y));
    writing.End();
}

// Throws image_error naming the first of `count` values outside 0..65535 and its pixel, counted
// from pixel `first` of a map `width` wide.
template <typename Value>
void CheckFits16Bits(const Value* values, int64_t count, int64_t first, int64_t width) {
    for (int64_t i = 0; i < count; ++i) {
        const int64_t value = values[i];
        if (value >= 0 && value <= 65535) continue;
        throw image_error("value " + std::to_string(value) + " at pixel (" +
                          std::to_string((first + i) % width) + ", " +
                          std::to_string((first + i) / width) + ") does not fit 16 bits");
    }
}

// `width` values as 2 * width bytes, each value's most significant byte first.
template <typename Value>
void PackRowBigEndian(const Value* values, int64_t width, uint8_t* out) {
    for (int64_t x = 0; x < width; ++x) {
        out[2 * x] = static_cast<uint8_t>(values[x] >> 8);
        out[2 * x + 1] = static_cast<uint8_t>(values[x]);
    }
}

}  // namespace

void WritePng(const ImageRgb& image, std::FILE* out) {
    WritePngRows(image.width, image.height, PNG_COLOR_TYPE_RGB, 8, out,
                 [&image](int32_t y) { return image.rows[y]; });
}

void WritePngGray16(const Gray16View& image, std::FILE* out) {
    CheckFits16Bits(image.values, int64_t{image.width} * image.height, 0, image.width);
    std::vector<png_byte> row(2 * static_cast<std::size_t>(image.width));
    WritePngRows(image.width, image.height, PNG_COLOR_TYPE_GRAY, 16, out, [&](int32_t y) {
        PackRowBigEndian(image.values + int64_t{y} * image.width, image.width, row.data());
        return row.data();
    });
}

struct PngRowWriter::State {
    State(const std::string& path, int64_t width, int64_t height, int channels, int bits)
        : name(path),
          file(path),
          width(width),
          height(height),
          channels(channels),
          bits(bits),
          writing(static_cast<int32_t>(width), static_cast<int32_t>(height),
                  channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, bits, file.Stream()) {}

    // Throws image_error unless `rows` more rows fit the image.
    void CheckRoom(int64_t rows) const {
        if (rows >= 0 && rows <= height - written) return;
        throw image_error("rows " + std::to_string(written) + " + " + std::to_string(rows) +
                          " are beyond the picture's " + std::to_string(height));
    }

    std::string name;
    AtomicFile file;
    int64_t width;
    int64_t height;
    int channels;
    int bits;
    PngWriting writing;
    int64_t written = 0;  // rows
};

PngRowWriter::PngRowWriter(const std::string& path, int64_t width, int64_t height, int channels,
                           int bits) {
    RunNamedWrite(path, [&] {
        if ((channels != 1 && channels != 3) || (bits != 8 && bits != 16) ||
            (bits == 16 && channels != 1)) {
            throw image_error("a PNG of " + std::to_string(channels) + " channels of " +
                              std::to_string(bits) + " bits (1 or 3 of 8 bits, or 1 of 16 bits)");
        }
        if (width < 1 || height < 1 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX) {
            throw image_error("PNG: a picture of " + std::to_string(width) + " x " +
                              std::to_string(height) + " pixels (1 to 2147483647 a side)");
        }
        state_ = std::make_unique<State>(path, width, height, channels, bits);
    });
}

PngRowWriter::~PngRowWriter() = default;

void PngRowWriter::WriteRows(const uint8_t* samples, int64_t rows, int64_t stride) {
    State& state = *state_;
    RunNamedWrite(state.name, [&] {
        if (state.bits != 8) throw image_error("8-bit samples written to a 16-bit PNG");
        state.CheckRoom(rows);
        for (int64_t y = 0; y < rows; ++y) state.writing.Row(samples + y * stride);
        state.written += rows;
    });
}

void PngRowWriter::WriteRows(const int64_t* values, int64_t rows, int64_t stride) {
    State& state = *state_;
    RunNamedWrite(state.name, [&] {
        if (state.bits != 16) throw image_error("16-bit values written to an 8-bit PNG");
        state.CheckRoom(rows);
        // Every value of the rows is checked before any of them is written.
        for (int64_t y = 0; y < rows; ++y) {
            CheckFits16Bits(values + y * stride, state.width, (state.written + y) * state.width,
                            state.width);
        }
        std::vector<png_byte> row(2 * static_cast<std::size_t>(state.width));
        for (int64_t y = 0; y < rows; ++y) {
            PackRowBigEndian(values + y * stride, state.width, row.data());
            state.writing.Row(row.data());
        }
        state.written += rows;
    });
}

void PngRowWriter::Finish() {
    State& state = *state_;
    RunNamedWrite(state.name, [&] {
        if (state.written < state.height) {
            throw image_error("only " + std::to_string(state.written) + " of " +
                              std::to_string(state.height) + " rows were written");
        }
        state.writing.End();
        state.file.Commit();
    });
}

}  // namespace tarvel

#include "image/pnm.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/image_error.h"
#include "image/ppm.h"
#include "image/read_image.h"
#include "image/row_source.h"
#include "image/sample_scale.h"

namespace tarvel {
namespace {

constexpr int32_t kLargestMaxValue = 65535;
// Above this maximum value a binary sample takes two bytes.
constexpr int32_t kLargestByteSample = 255;
// Binary 16-bit samples are read and scaled this many bytes at a time.
constexpr std::size_t kChunkBytes = 1 << 16;

struct PnmKind {
    bool colour;
    bool plain;
};

// The kind the magic token names; its first two characters decide, as for the P6 reader.
PnmKind KindOfMagic(const char* magic) {
    if (magic[0] == 'P') {
        switch (magic[1]) {
            case '2':
                return {false, true};
            case '3':
                return {true, true};
            case '5':
                return {false, false};
            case '6':
                return {true, false};
            default:
                break;
        }
    }
    throw image_error(std::string("not an image tarvel reads: the content is not ") + kFormatsRead);
}

[[noreturn]] void ThrowSampleAbove(uint32_t value, int32_t maxValue) {
    throw image_error("sample " + std::to_string(value) + " is above the maximum value " +
                      std::to_string(maxValue));
}

// Brings the `read` one-byte samples ReadByteRaster delivered to 0..255, unless the maximum value
// is 255 already.
void ScaleByteSamples(uint8_t* samples, int64_t read, int32_t maxValue) {
    if (maxValue == kLargestByteSample) return;
    SampleTable scale(maxValue);
    for (int64_t i = 0; i < read; ++i) {
        if (samples[i] > maxValue) ThrowSampleAbove(samples[i], maxValue);
        samples[i] = scale[samples[i]];
    }
}

// Binary two-byte samples, most significant byte first, read a chunk at a time. A sample whose
// second byte is missing counts as missing: black, like those after it.
int64_t ReadWordSamples(std::FILE* in, uint8_t* samples, int64_t count, int32_t maxValue) {
    SampleTable scale(maxValue);
    std::vector<uint8_t> chunk(kChunkBytes);
    int64_t bytesRead = 0;
    int64_t done = 0;
    while (done < count) {
        std::size_t wanted =
            static_cast<std::size_t>(std::min<int64_t>(count - done, kChunkBytes / 2));
        std::size_t got = std::fread(chunk.data(), 1, 2 * wanted, in);
        bytesRead += static_cast<int64_t>(got);
        for (std::size_t i = 0; i + 1 < got; i += 2) {
            uint32_t value = static_cast<uint32_t>(chunk[i]) << 8 | chunk[i + 1];
            if (value > static_cast<uint32_t>(maxValue)) ThrowSampleAbove(value, maxValue);
            samples[done++] = scale[value];
        }
        if (got < 2 * wanted) break;
    }
    std::memset(samples + done, 0, static_cast<std::size_t>(count - done));
    return bytesRead;
}

// Plain samples: one decimal number per token, all digits, at most the maximum value. `count`
// samples of the raster's `total`, of which `before` were read already.
void ReadPlainSamples(std::FILE* in, uint8_t* samples, int64_t count, int32_t maxValue,
                      int64_t before, int64_t total) {
    SampleTable scale(maxValue);
    char token[kPnmTokenLength + 1];
    for (int64_t i = 0; i < count; ++i) {
        ReadPnmToken(in, token);
        if (token[0] == '\0') {
            throw image_error("plain raster ends after " + std::to_string(before + i) + " of " +
                              std::to_string(total) + " samples");
        }
        uint32_t value = 0;
        for (const char* p = token; *p != '\0'; ++p) {
            if (*p < '0' || *p > '9') {
                throw image_error(std::string("plain raster sample \"") + token +
                                  "\" is not a decimal number");
            }
            value = value * 10 + static_cast<uint32_t>(*p - '0');
            if (value > static_cast<uint32_t>(maxValue)) ThrowSampleAbove(value, maxValue);
        }
        samples[i] = scale[value];
    }
}

// The header of a PNM file: its kind, its sizes and the maximum value, checked.
struct PnmHeader {
    PnmKind kind;
    PnmSizes sizes;

    int channels() const { return kind.colour ? 3 : 1; }
    int sampleBytes() const { return sizes.maxValue > kLargestByteSample ? 2 : 1; }
    // Samples of the whole raster.
    int64_t samples() const {
        return static_cast<int64_t>(sizes.width) * sizes.height * channels();
    }
    // Beside the image: the chunk that two-byte samples are read through.
    int64_t decoderBytes() const { return sizes.maxValue > kLargestByteSample ? kChunkBytes : 0; }
};

PnmHeader ReadPnmHeader(std::FILE* in) {
    char magic[kPnmTokenLength + 1];
    ReadPnmToken(in, magic);
    PnmHeader header{KindOfMagic(magic), ReadPnmSizes(in)};
    if (header.sizes.maxValue < 1 || header.sizes.maxValue > kLargestMaxValue) {
        throw image_error("maximum value " + std::to_string(header.sizes.maxValue) +
                          " is outside 1..65535");
    }
    return header;
}

// The window layout of `header`, for a reader with `access`.
WindowLayout LayoutOf(const PnmHeader& header, WindowAccess access) {
    WindowLayout layout;
    layout.format = ImageFormat::kPnm;
    layout.width = header.sizes.width;
    layout.height = header.sizes.height;
    layout.channels = header.channels();
    layout.bits = 1;
    while ((int32_t{1} << layout.bits) - 1 < header.sizes.maxValue) ++layout.bits;
    layout.maxValue = header.sizes.maxValue;
    layout.access = access;
    layout.blockWidth = header.sizes.width;
    layout.blockHeight = 1;
    layout.decoderBytes = header.decoderBytes();
    return layout;
}

// Reads `count` binary samples into `samples` as the whole-image reader does (missing ones
// black) and returns the bytes that arrived.
int64_t ReadBinarySamples(std::FILE* in, uint8_t* samples, int64_t count, int32_t maxValue) {
    if (maxValue > kLargestByteSample) return ReadWordSamples(in, samples, count, maxValue);
    const std::size_t read = std::fread(samples, 1, static_cast<std::size_t>(count), in);
    std::memset(samples + read, 0, static_cast<std::size_t>(count) - read);
    ScaleByteSamples(samples, static_cast<int64_t>(read), maxValue);
    return static_cast<int64_t>(read);
}

// A binary PNM on a file that can seek: every row of a window is one seek and one read.
class PnmWindows : public WindowReader {
  public:
    PnmWindows(std::FILE* in, const std::string& name, const PnmHeader& header, off_t data,
               off_t end)
        : WindowReader(name), in_(in), header_(header), data_(data) {
        layout_ = LayoutOf(header, WindowAccess::kAnyWindow);
        const int64_t expected = header.samples() * header.sampleBytes();
        const int64_t held = std::max<int64_t>(0, static_cast<int64_t>(end - data));
        raster_ =
            RasterCount{std::min(held, expected), expected, held > expected, header.sizes.maxValue};
    }

    std::vector<std::string> notes() const override { return RasterNotes(raster_); }

  private:
    void ReadInside(const PixelWindow& window, uint8_t* out, int64_t stride) override {
        const int channels = header_.channels();
        const int64_t count = window.width * channels;
        for (int64_t i = 0; i < window.height; ++i) {
            const int64_t first = ((window.row + i) * layout_.width + window.column) * channels;
            if (fseeko(in_, data_ + static_cast<off_t>(first * header_.sampleBytes()), SEEK_SET) !=
                0) {
                throw image_error(std::string("cannot seek: ") + std::strerror(errno));
            }
            errno = 0;
            ReadBinarySamples(in_, out + i * stride, count, header_.sizes.maxValue);
            if (std::ferror(in_)) {
                throw image_error(std::string("cannot read: ") +
                                  std::strerror(errno != 0 ? errno : EIO));
            }
        }
    }

    std::FILE* in_;
    PnmHeader header_;
    off_t data_;  // where the raster begins
    RasterCount raster_;
};

// The rows of a PNM read in order: plain samples, or binary ones from a stream that cannot seek.
class PnmRows : public RowSource {
  public:
    PnmRows(std::FILE* in, const PnmHeader& header) : in_(in), header_(header) {
        layout_ = LayoutOf(header, WindowAccess::kForwardRows);
        raster_ = RasterCount{
            0, header.kind.plain ? header.samples() : header.samples() * header.sampleBytes(),
            false, header.sizes.maxValue};
    }

    void NextRow(uint8_t* row) override {
        const int64_t count = layout_.width * layout_.channels;
        if (header_.kind.plain) {
            ReadPlainSamples(in_, row, count, header_.sizes.maxValue, raster_.read,
                             raster_.expected);
            raster_.read += count;
        } else {
            errno = 0;
            raster_.read += ReadBinarySamples(in_, row, count, header_.sizes.maxValue);
            if (std::ferror(in_)) {
                throw image_error(std::string("cannot read: ") +
                                  std::strerror(errno != 0 ? errno : EIO));
            }
        }
        if (++rows_ == layout_.height && !header_.kind.plain) {
            raster_ = CountRaster(in_, raster_.read, raster_.expected, header_.sizes.maxValue);
        }
    }

    // A short raster is known once a row comes short, one followed by more after the last row.
    std::vector<std::string> notes() const override {
        RasterCount sofar = raster_;
        if (rows_ < layout_.height && !header_.kind.plain) {
            const int64_t rowBytes = layout_.width * layout_.channels * header_.sampleBytes();
            sofar.expected = std::min(raster_.expected, rows_ * rowBytes);
        }
        return header_.kind.plain ? std::vector<std::string>() : RasterNotes(sofar);
    }

  private:
    std::FILE* in_;
    PnmHeader header_;
    RasterCount raster_;
    int64_t rows_ = 0;  // rows decoded
};

}  // namespace

DecodedImage ReadPnm(std::FILE* in, const ImageSizeCheck& admit) {
    const PnmHeader pnm = ReadPnmHeader(in);
    const PnmKind kind = pnm.kind;
    const PnmSizes sizes = pnm.sizes;
    ImageHeader header;
    header.width = sizes.width;
    header.height = sizes.height;
    header.colour = kind.colour;
    header.decoderBytes = pnm.decoderBytes();
    if (admit) admit(header);

    DecodedImage image = AllocateDecodedImage(header, ImageFormat::kPnm, sizes.maxValue);
    int64_t count = pnm.samples();
    if (count == 0) return image;
    if (kind.plain) {
        ReadPlainSamples(in, image.samples(), count, sizes.maxValue, 0, count);
        image.raster = RasterCount{count, count, false, sizes.maxValue};
    } else if (sizes.maxValue <= kLargestByteSample) {
        image.raster = ReadByteRaster(in, image.samples(), count, sizes.maxValue);
        ScaleByteSamples(image.samples(), image.raster.read, sizes.maxValue);
    } else {
        int64_t read = ReadWordSamples(in, image.samples(), count, sizes.maxValue);
        image.raster = CountRaster(in, read, 2 * count, sizes.maxValue);
    }
    return image;
}

std::unique_ptr<RowSource> OpenPnmRows(std::FILE* in) {
    return std::make_unique<PnmRows>(in, ReadPnmHeader(in));
}

std::unique_ptr<WindowReader> OpenPnmWindows(std::FILE* in, const std::string& name,
                                             bool rewindable, const WindowReaderOptions& options) {
    const off_t start = ftello(in);
    const PnmHeader header = ReadPnmHeader(in);
    const off_t data = ftello(in);
    if (!header.kind.plain && start >= 0 && data >= 0 && fseeko(in, 0, SEEK_END) == 0) {
        const off_t end = ftello(in);
        if (end >= 0) return std::make_unique<PnmWindows>(in, name, header, data, end);
    }
    return ReadForwardRows(name, rewindable ? in : nullptr, std::make_unique<PnmRows>(in, header),
                           OpenPnmRows, options);
}

}  // namespace tarvel

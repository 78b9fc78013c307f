#include "image/tiff.h"

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "image/image_error.h"
#include "image/image_file.h"
#include "image/sample_scale.h"

namespace tarvel {
namespace {

// A strip or tile beyond this is refused: a few bytes of header can declare a tile of 2^32 x 2^32
// pixels, whose size would not fit the memory arithmetic. Admit sees such a block as this large,
// so that the size rule or the memory estimate speaks first.
constexpr int64_t kMostBlockBytes = int64_t{1} << 40;

// Rows of a written strip: about this many bytes, large enough for Deflate to find the runs of a
// painted image, small enough that a reader decodes a little at a time.
constexpr int64_t kWrittenStripBytes = int64_t{64} << 10;

// Beyond this many bytes of samples a written file may need offsets past 4 GiB once the
// directory and a badly compressing image are added, so it becomes BigTIFF.
constexpr int64_t kMostClassicTiffBytes = int64_t{1} << 31;

// What libtiff has said about one file: the first error, the first warning, and the system's
// reason of a failed read or write of ours, which explains the error libtiff reports after it.
// Fixed arrays, since the handlers run inside libtiff's C code and must not throw.
struct TiffMessages {
    char system[256] = {};
    char error[256] = {};
    char warning[256] = {};
};

// The name libtiff knows the file by; some of its messages begin with it, which we drop.
constexpr char kFileName[] = "TIFF";

void Keep(char (&slot)[256], const char* format, va_list args) {
    if (slot[0] != '\0') return;
    char text[sizeof slot];
    std::vsnprintf(text, sizeof text, format, args);
    const std::size_t name = sizeof kFileName - 1;
    const bool named =
        std::strncmp(text, kFileName, name) == 0 && text[name] == ':' && text[name + 1] == ' ';
    std::snprintf(slot, sizeof slot, "%s", named ? text + name + 2 : text);
}

int OnTiffError(TIFF* /*tif*/, void* user, const char* /*module*/, const char* format,
                va_list args) {
    Keep(static_cast<TiffMessages*>(user)->error, format, args);
    return 1;
}

int OnTiffWarning(TIFF* /*tif*/, void* user, const char* /*module*/, const char* format,
                  va_list args) {
    Keep(static_cast<TiffMessages*>(user)->warning, format, args);
    return 1;
}

void KeepSystemError(TiffMessages* messages, const char* what) {
    if (messages->system[0] != '\0') return;
    std::snprintf(messages->system, sizeof messages->system, "%s: %s", what,
                  std::strerror(errno != 0 ? errno : EIO));
}

// Throws the best reason there is for a failed call into libtiff; `otherwise` when libtiff gave
// none.
[[noreturn]] void ThrowFailure(const TiffMessages& messages, const char* otherwise) {
    if (messages.system[0] != '\0') throw image_error(messages.system);
    const char* reason = messages.error[0] != '\0'     ? messages.error
                         : messages.warning[0] != '\0' ? messages.warning
                                                       : otherwise;
    throw image_error(std::string("TIFF: ") + reason);
}

// The bytes libtiff reads or writes: a seekable stream, addressed from where it stood when the
// work began, or a copy in memory for a stream that cannot seek.
class TiffStream {
  public:
    TiffStream(std::FILE* file, TiffMessages* messages) : file_(file), messages_(messages) {
        base_ = ftello(file);
        inMemory_ = base_ < 0 || fseeko(file, base_, SEEK_SET) != 0;
    }

    bool inMemory() const { return inMemory_; }

    // Reads the rest of the stream into memory; for reading from a stream that cannot seek. A
    // stream that does not begin with a TIFF header is refused before more is buffered.
    void Buffer() {
        char chunk[1 << 16];
        for (;;) {
            errno = 0;
            std::size_t got = std::fread(chunk, 1, sizeof chunk, file_);
            bytes_.insert(bytes_.end(), chunk, chunk + got);
            if (bytes_.size() >= 4 && bytes_.size() - got < 4 && !BeginsWithTiffHeader()) {
                throw image_error("TIFF: Not a TIFF or MDI file, bad magic number");
            }
            if (static_cast<int64_t>(bytes_.size()) > kMostBufferedTiffBytes) {
                throw image_error("TIFF: more than " +
                                  std::to_string(kMostBufferedTiffBytes >> 20) +
                                  " MiB on a stream that cannot seek; give it as a file");
            }
            if (got == sizeof chunk) continue;
            if (std::ferror(file_)) {
                throw image_error(std::string("cannot read: ") +
                                  std::strerror(errno != 0 ? errno : EIO));
            }
            return;
        }
    }

    // "II" or "MM", then 42 (classic) or 43 (BigTIFF) in that byte order.
    bool BeginsWithTiffHeader() const {
        const uint8_t* b = bytes_.data();
        if (b[0] == 'I' && b[1] == 'I') return (b[2] == 42 || b[2] == 43) && b[3] == 0;
        if (b[0] == 'M' && b[1] == 'M') return b[2] == 0 && (b[3] == 42 || b[3] == 43);
        return false;
    }

    // Puts what was written in memory on the stream; for writing to a stream that cannot seek.
    void Drain() {
        if (inMemory_) WriteToStream(file_, bytes_.data(), bytes_.size());
    }

    static tmsize_t Read(thandle_t handle, void* data, tmsize_t size) {
        return static_cast<TiffStream*>(handle)->ReadBytes(data, size);
    }
    static tmsize_t Write(thandle_t handle, void* data, tmsize_t size) {
        return static_cast<TiffStream*>(handle)->WriteBytes(data, size);
    }
    static toff_t Seek(thandle_t handle, toff_t offset, int whence) {
        return static_cast<TiffStream*>(handle)->SeekTo(static_cast<int64_t>(offset), whence);
    }
    static toff_t Size(thandle_t handle) { return static_cast<TiffStream*>(handle)->SizeOf(); }
    static int Close(thandle_t /*handle*/) { return 0; }
    // No mapping: every read goes through Read, which keeps the stream's own bounds.
    static int Map(thandle_t /*handle*/, void** /*data*/, toff_t* /*size*/) { return 0; }
    static void Unmap(thandle_t /*handle*/, void* /*data*/, toff_t /*size*/) {}

  private:
    tmsize_t ReadBytes(void* data, tmsize_t size) {
        if (size <= 0) return 0;
        if (inMemory_) {
            const uint64_t left = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
            const std::size_t count =
                static_cast<std::size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(size)));
            if (count > 0) std::memcpy(data, bytes_.data() + position_, count);
            position_ += count;
            return static_cast<tmsize_t>(count);
        }
        errno = 0;
        std::size_t got = std::fread(data, 1, static_cast<std::size_t>(size), file_);
        if (got < static_cast<std::size_t>(size) && std::ferror(file_)) {
            KeepSystemError(messages_, "cannot read");
        }
        return static_cast<tmsize_t>(got);
    }

    tmsize_t WriteBytes(const void* data, tmsize_t size) {
        if (size <= 0) return 0;
        if (inMemory_) {
            const std::size_t count = static_cast<std::size_t>(size);
            if (bytes_.size() < position_ + count) bytes_.resize(position_ + count);
            std::memcpy(bytes_.data() + position_, data, count);
            position_ += count;
            return size;
        }
        errno = 0;
        if (std::fwrite(data, 1, static_cast<std::size_t>(size), file_) ==
            static_cast<std::size_t>(size)) {
            return size;
        }
        KeepSystemError(messages_, "cannot write");
        return -1;
    }

    toff_t SeekTo(int64_t offset, int whence) {
        const toff_t failed = static_cast<toff_t>(-1);
        int64_t from = 0;
        if (whence == SEEK_CUR) from = Position();
        if (whence == SEEK_END) from = static_cast<int64_t>(SizeOf());
        if (from < 0 || offset > std::numeric_limits<int64_t>::max() - from) return failed;
        const int64_t target = from + offset;
        if (target < 0) return failed;
        if (inMemory_) {
            position_ = static_cast<uint64_t>(target);
            return static_cast<toff_t>(target);
        }
        if (target > std::numeric_limits<off_t>::max() - base_ ||
            fseeko(file_, static_cast<off_t>(base_ + target), SEEK_SET) != 0) {
            return failed;
        }
        return static_cast<toff_t>(target);
    }

    int64_t Position() const {
        if (inMemory_) return static_cast<int64_t>(position_);
        const off_t at = ftello(file_);
        return at < 0 ? -1 : static_cast<int64_t>(at) - base_;
    }

    toff_t SizeOf() const {
        if (inMemory_) return bytes_.size();
        const off_t at = ftello(file_);
        if (at < 0 || fseeko(file_, 0, SEEK_END) != 0) return 0;
        const off_t end = ftello(file_);
        if (fseeko(file_, at, SEEK_SET) != 0 || end < base_) return 0;
        return static_cast<toff_t>(end - base_);
    }

    std::FILE* file_;
    TiffMessages* messages_;
    int64_t base_ = 0;
    bool inMemory_ = false;
    std::vector<uint8_t> bytes_;
    uint64_t position_ = 0;
};

// libtiff's handle on one file, opened with this file's own message handlers, closed however the
// work ends.
class TiffFile {
  public:
    TiffFile(TiffStream* stream, const char* mode, TiffMessages* messages) {
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        if (options == nullptr) throw std::bad_alloc();
        TIFFOpenOptionsSetErrorHandlerExtR(options, OnTiffError, messages);
        TIFFOpenOptionsSetWarningHandlerExtR(options, OnTiffWarning, messages);
        tif_ = TIFFClientOpenExt(kFileName, mode, stream, TiffStream::Read, TiffStream::Write,
                                 TiffStream::Seek, TiffStream::Close, TiffStream::Size,
                                 TiffStream::Map, TiffStream::Unmap, options);
        TIFFOpenOptionsFree(options);
        if (tif_ == nullptr) ThrowFailure(*messages, "not a TIFF file");
    }
    ~TiffFile() { TIFFClose(tif_); }
    TiffFile(const TiffFile&) = delete;
    TiffFile& operator=(const TiffFile&) = delete;

    TIFF* get() const { return tif_; }

  private:
    TIFF* tif_ = nullptr;
};

// The first directory's facts the reader works from. A strip is a block as wide as the image.
struct TiffLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bits = 0;
    uint16_t samples = 0;  // per pixel, extra samples such as alpha included
    uint16_t photometric = 0;
    bool separate = false;  // each sample in planes of its own
    bool tiled = false;
    uint32_t blockWidth = 0;
    uint32_t blockHeight = 0;
    uint32_t blocks = 0;  // strips or tiles in the file, every plane's

    bool colour() const {
        return photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_MINISWHITE;
    }
    int channels() const { return colour() ? 3 : 1; }
    // The samples that make the picture: three for RGB, one gray value or palette index.
    int pictureSamples() const { return photometric == PHOTOMETRIC_RGB ? 3 : 1; }
    int planes() const { return separate ? pictureSamples() : 1; }
    int bufferSamples() const { return separate ? 1 : samples; }
    int32_t maxValue() const { return static_cast<int32_t>((uint32_t{1} << bits) - 1); }
    int64_t blockRowBytes() const {
        return (static_cast<int64_t>(blockWidth) * bufferSamples() * bits + 7) / 8;
    }
};

template <typename Value>
Value FieldOr(TIFF* tif, uint32_t tag, Value otherwise) {
    Value value = otherwise;
    return TIFFGetField(tif, tag, &value) == 1 ? value : otherwise;
}

TiffLayout LayoutOf(TIFF* tif, const TiffMessages& messages) {
    TiffLayout layout;
    if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &layout.width) != 1 ||
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &layout.height) != 1) {
        ThrowFailure(messages, "no image width or height");
    }
    layout.bits = FieldOr<uint16_t>(tif, TIFFTAG_BITSPERSAMPLE, 1);
    layout.samples = FieldOr<uint16_t>(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    layout.photometric = FieldOr<uint16_t>(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    const uint16_t format = FieldOr<uint16_t>(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    const uint16_t compression = FieldOr<uint16_t>(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    layout.separate =
        FieldOr<uint16_t>(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == PLANARCONFIG_SEPARATE;

    const std::string size = std::to_string(layout.width) + " x " + std::to_string(layout.height);
    if (layout.width > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ||
        layout.height > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        throw image_error("TIFF: image of " + size + " pixels, beyond 2147483647 a side");
    }
    if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID) {
        throw image_error("TIFF: signed or floating-point samples are not supported");
    }
    if (layout.bits < 1 || layout.bits > 16) {
        throw image_error("TIFF: " + std::to_string(layout.bits) +
                          "-bit samples are not supported (1 to 16 bits)");
    }
    if (layout.photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
        // libtiff's JPEG codec converts to RGB itself, and its sizes follow.
        if (TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB) != 1) {
            ThrowFailure(messages, "cannot convert YCbCr to RGB");
        }
        layout.photometric = PHOTOMETRIC_RGB;
    }
    switch (layout.photometric) {
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_RGB:
        case PHOTOMETRIC_PALETTE:
            break;
        case PHOTOMETRIC_SEPARATED:
            throw image_error("TIFF: CMYK images are not supported; convert it to RGB first");
        default:
            throw image_error("TIFF: photometric interpretation " +
                              std::to_string(layout.photometric) + " is not supported");
    }
    if (layout.samples < layout.pictureSamples()) {
        throw image_error("TIFF: " + std::to_string(layout.samples) + " samples a pixel for " +
                          std::to_string(layout.pictureSamples()) + " colour samples");
    }

    layout.tiled = TIFFIsTiled(tif) != 0;
    if (layout.tiled) {
        layout.blockWidth = FieldOr<uint32_t>(tif, TIFFTAG_TILEWIDTH, 0);
        layout.blockHeight = FieldOr<uint32_t>(tif, TIFFTAG_TILELENGTH, 0);
        layout.blocks = TIFFNumberOfTiles(tif);
    } else {
        layout.blockWidth = layout.width;
        layout.blockHeight =
            std::min(layout.height, FieldOr<uint32_t>(tif, TIFFTAG_ROWSPERSTRIP, layout.height));
        layout.blocks = TIFFNumberOfStrips(tif);
    }
    if (layout.width > 0 && layout.height > 0 &&
        (layout.blockWidth == 0 || layout.blockHeight == 0)) {
        throw image_error("TIFF: " + std::string(layout.tiled ? "tiles" : "strips") +
                          " of no pixels");
    }
    return layout;
}

// The bytes of one strip or tile, or -1 beyond kMostBlockBytes.
int64_t BlockBytes(const TiffLayout& layout) {
    if (layout.blockHeight > 0 && layout.blockRowBytes() > kMostBlockBytes / layout.blockHeight) {
        return -1;
    }
    return layout.blockRowBytes() * layout.blockHeight;
}

// Refuses a strip or tile beyond kMostBlockBytes, which admit saw as kMostBlockBytes.
void CheckBlockBytes(const TiffLayout& layout) {
    if (BlockBytes(layout) >= 0) return;
    throw image_error("TIFF: " + std::string(layout.tiled ? "tiles" : "strips") + " of " +
                      std::to_string(layout.blockWidth) + " x " +
                      std::to_string(layout.blockHeight) + " pixels are too large");
}

ImageHeader HeaderOf(const TiffLayout& layout) {
    ImageHeader header;
    header.width = static_cast<int32_t>(layout.width);
    header.height = static_cast<int32_t>(layout.height);
    header.colour = layout.colour();
    const int64_t blockBytes = BlockBytes(layout) < 0 ? kMostBlockBytes : BlockBytes(layout);
    // Our block buffer, libtiff's buffer of the block's compressed bytes (about as large, at
    // most), the scaling table and libtiff's offset and byte count of every block.
    header.decoderBytes = 2 * blockBytes + (int64_t{layout.maxValue()} + 1) * 3 +
                          static_cast<int64_t>(layout.blocks) * 16;
    return header;
}

// Sample `index` of a block row of `bits`-bit samples: sub-byte and odd depths packed most
// significant bit first, 16-bit samples in the machine's order (libtiff swaps them on reading).
template <int kBits>
uint32_t SampleAt(const uint8_t* row, int64_t index, int bits) {
    if (kBits == 8) return row[index];
    if (kBits == 16) {
        uint16_t value = 0;
        std::memcpy(&value, row + 2 * index, 2);
        return value;
    }
    const int64_t bit = index * bits;
    const uint8_t* at = row + bit / 8;
    // Up to 15 bits starting anywhere in a byte span at most three bytes.
    const int span = static_cast<int>((bit % 8 + bits + 7) / 8);
    uint32_t window = 0;
    for (int i = 0; i < span; ++i) window = window << 8 | at[i];
    const int shift = span * 8 - static_cast<int>(bit % 8) - bits;
    return (window >> shift) & ((uint32_t{1} << bits) - 1);
}

// Turns the samples of block rows into the picture's 0..255 values.
class TiffUnpacker {
  public:
    TiffUnpacker(TIFF* tif, const TiffLayout& layout, const TiffMessages& messages)
        : layout_(layout), scale_(static_cast<uint32_t>(layout.maxValue())) {
        if (layout.photometric == PHOTOMETRIC_PALETTE) ReadPalette(tif, messages);
    }

    // The palette's largest value: 65535, or 255 when every entry stays below 256.
    int32_t paletteMax() const { return paletteMax_; }

    // Puts `count` pixels of plane `plane` of a block row into `out`, the picture row at the
    // block's first column.
    void PutRow(const uint8_t* row, int64_t count, int plane, uint8_t* out) const {
        switch (layout_.bits) {
            case 8:
                PutRowOf<8>(row, count, plane, out);
                break;
            case 16:
                PutRowOf<16>(row, count, plane, out);
                break;
            default:
                PutRowOf<0>(row, count, plane, out);
        }
    }

  private:
    void ReadPalette(TIFF* tif, const TiffMessages& messages) {
        uint16_t* red = nullptr;
        uint16_t* green = nullptr;
        uint16_t* blue = nullptr;
        if (TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) != 1) {
            ThrowFailure(messages, "a palette image without its colour map");
        }
        const std::size_t entries = std::size_t{1} << layout_.bits;
        bool eightBit = true;
        for (std::size_t i = 0; i < entries; ++i) {
            eightBit = eightBit && red[i] < 256 && green[i] < 256 && blue[i] < 256;
        }
        paletteMax_ = eightBit ? 255 : 65535;
        palette_.resize(3 * entries);
        for (std::size_t i = 0; i < entries; ++i) {
            palette_[3 * i] = ScaleSample(red[i], static_cast<uint32_t>(paletteMax_));
            palette_[3 * i + 1] = ScaleSample(green[i], static_cast<uint32_t>(paletteMax_));
            palette_[3 * i + 2] = ScaleSample(blue[i], static_cast<uint32_t>(paletteMax_));
        }
    }

    template <int kBits>
    void PutRowOf(const uint8_t* row, int64_t count, int plane, uint8_t* out) const {
        const int bits = layout_.bits;
        const int64_t stride = layout_.bufferSamples();
        switch (layout_.photometric) {
            case PHOTOMETRIC_MINISBLACK:
                for (int64_t x = 0; x < count; ++x) {
                    out[x] = scale_[SampleAt<kBits>(row, x * stride, bits)];
                }
                return;
            case PHOTOMETRIC_MINISWHITE: {
                const uint32_t white = static_cast<uint32_t>(layout_.maxValue());
                for (int64_t x = 0; x < count; ++x) {
                    out[x] = scale_[white - SampleAt<kBits>(row, x * stride, bits)];
                }
                return;
            }
            case PHOTOMETRIC_PALETTE:
                for (int64_t x = 0; x < count; ++x) {
                    const uint8_t* entry = &palette_[3 * SampleAt<kBits>(row, x * stride, bits)];
                    out[3 * x] = entry[0];
                    out[3 * x + 1] = entry[1];
                    out[3 * x + 2] = entry[2];
                }
                return;
            default:  // RGB
                if (layout_.separate) {
                    for (int64_t x = 0; x < count; ++x) {
                        out[3 * x + plane] = scale_[SampleAt<kBits>(row, x, bits)];
                    }
                    return;
                }
                for (int64_t x = 0; x < count; ++x) {
                    for (int c = 0; c < 3; ++c) {
                        out[3 * x + c] = scale_[SampleAt<kBits>(row, x * stride + c, bits)];
                    }
                }
        }
    }

    const TiffLayout& layout_;
    SampleTable scale_;
    std::vector<uint8_t> palette_;  // red, green, blue of every entry, scaled
    int32_t paletteMax_ = 255;
};

// Decodes every strip or tile of the picture's planes into `image`.
void ReadBlocks(TIFF* tif, const TiffLayout& layout, const TiffUnpacker& unpacker,
                const TiffMessages& messages, const DecodedImage& image) {
    const int64_t rowBytes = layout.blockRowBytes();
    std::vector<uint8_t> block(static_cast<std::size_t>(rowBytes * layout.blockHeight));
    const tmsize_t blockBytes = static_cast<tmsize_t>(block.size());
    const int channels = layout.channels();
    for (int plane = 0; plane < layout.planes(); ++plane) {
        const uint16_t sample = static_cast<uint16_t>(plane);
        // 64-bit steps: a block may be taller or wider than the image.
        for (uint64_t y0 = 0; y0 < layout.height; y0 += layout.blockHeight) {
            const auto rows =
                static_cast<int64_t>(std::min<uint64_t>(layout.blockHeight, layout.height - y0));
            const uint32_t y = static_cast<uint32_t>(y0);
            for (uint64_t x0 = 0; x0 < layout.width; x0 += layout.blockWidth) {
                const auto columns =
                    static_cast<int64_t>(std::min<uint64_t>(layout.blockWidth, layout.width - x0));
                const uint32_t x = static_cast<uint32_t>(x0);
                const tmsize_t got =
                    layout.tiled ? TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, sample),
                                                       block.data(), blockBytes)
                                 : TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y, sample),
                                                        block.data(), blockBytes);
                const int64_t needed = (rows - 1) * rowBytes +
                                       (columns * layout.bufferSamples() * layout.bits + 7) / 8;
                if (got < needed) ThrowFailure(messages, "a strip or tile ends early");
                for (int64_t r = 0; r < rows; ++r) {
                    uint8_t* out = image.row(static_cast<int32_t>(y0 + r)) +
                                   static_cast<int64_t>(x0) * channels;
                    unpacker.PutRow(block.data() + r * rowBytes, columns, plane, out);
                }
            }
        }
    }
}

}  // namespace

DecodedImage ReadTiff(std::FILE* in, const ImageSizeCheck& admit) {
    TiffMessages messages;
    TiffStream stream(in, &messages);
    if (stream.inMemory()) stream.Buffer();
    TiffFile file(&stream, "rm", &messages);
    TIFF* tif = file.get();
    const TiffLayout layout = LayoutOf(tif, messages);
    ImageHeader header = HeaderOf(layout);
    if (admit) admit(header);
    CheckBlockBytes(layout);

    TiffUnpacker unpacker(tif, layout, messages);
    const int32_t maxValue =
        layout.photometric == PHOTOMETRIC_PALETTE ? unpacker.paletteMax() : layout.maxValue();
    DecodedImage image = AllocateDecodedImage(header, ImageFormat::kTiff, maxValue);
    ReadBlocks(tif, layout, unpacker, messages, image);
    const int64_t samples = static_cast<int64_t>(layout.width) * layout.height * layout.channels();
    image.raster = RasterCount{samples, samples, false, maxValue};
    return image;
}

namespace {

// Writes a width x height TIFF of `samples` unsigned `bits`-bit samples a pixel, contiguous, in
// strips; `fillRow(y, bytes)` puts row y in the machine's byte order into `bytes`.
template <typename FillRow>
void WriteTiffRows(int32_t width, int32_t height, int samples, int bits, uint16_t photometric,
                   std::FILE* out, FillRow fillRow) {
    TiffMessages messages;
    TiffStream stream(out, &messages);
    const int64_t rowBytes = static_cast<int64_t>(width) * samples * bits / 8;
    // Little-endian whatever the machine, so that the bytes are the same everywhere.
    const char* mode = rowBytes * height > kMostClassicTiffBytes ? "w8l" : "wl";
    {
        TiffFile file(&stream, mode, &messages);
        TIFF* tif = file.get();
        const uint32_t rowsPerStrip = static_cast<uint32_t>(
            std::max<int64_t>(1, kWrittenStripBytes / std::max<int64_t>(rowBytes, 1)));
        if (TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width)) != 1 ||
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height)) != 1 ||
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(bits)) != 1 ||
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(samples)) != 1 ||
            TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) != 1 ||
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric) != 1 ||
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) != 1 ||
            TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) != 1 ||
            TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 1) != 1 ||
            TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) != 1 ||
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip) != 1) {
            ThrowFailure(messages, "cannot set up the image");
        }
        // The predictor works in place on the row it is handed, so each row is a copy.
        std::vector<uint8_t> row(static_cast<std::size_t>(rowBytes));
        for (int32_t y = 0; y < height; ++y) {
            fillRow(y, row.data());
            if (TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0) != 1) {
                ThrowFailure(messages, "cannot write a row");
            }
        }
        if (TIFFFlush(tif) != 1) ThrowFailure(messages, "cannot write the directory");
    }
    stream.Drain();
    FlushStream(out);
}

}  // namespace

void WriteTiff(const ImageRgb& image, std::FILE* out) {
    const std::size_t rowBytes = static_cast<std::size_t>(image.width) * 3;
    WriteTiffRows(image.width, image.height, 3, 8, PHOTOMETRIC_RGB, out,
                  [&](int32_t y, uint8_t* row) { std::memcpy(row, image.rows[y], rowBytes); });
}

void WriteTiffGray(const int32_t* values, int32_t width, int32_t height, int bits, std::FILE* out) {
    if (bits != 16 && bits != 32) {
        throw image_error("TIFF: gray samples of " + std::to_string(bits) +
                          " bits are not written (16 or 32)");
    }
    const int64_t most = bits == 16 ? 65535 : std::numeric_limits<int32_t>::max();
    const int64_t count = static_cast<int64_t>(width) * height;
    for (int64_t i = 0; i < count; ++i) {
        if (values[i] >= 0 && values[i] <= most) continue;
        throw image_error("value " + std::to_string(values[i]) + " at pixel (" +
                          std::to_string(i % width) + ", " + std::to_string(i / width) +
                          ") does not fit " + std::to_string(bits) + " bits");
    }
    WriteTiffRows(width, height, 1, bits, PHOTOMETRIC_MINISBLACK, out,
                  [&](int32_t y, uint8_t* row) {
                      const int32_t* from = values + static_cast<int64_t>(y) * width;
                      for (int32_t x = 0; x < width; ++x) {
                          if (bits == 16) {
                              const uint16_t value = static_cast<uint16_t>(from[x]);
                              std::memcpy(row + 2 * static_cast<int64_t>(x), &value, 2);
                          } else {
                              const uint32_t value = static_cast<uint32_t>(from[x]);
                              std::memcpy(row + 4 * static_cast<int64_t>(x), &value, 4);
                          }
                      }
                  });
}

}  // namespace tarvel

#include "image/tiff.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "image/image_error.h"
#include "image/orientation.h"
#include "image/sample_scale.h"
#include "image/tiff_codec.h"
#include "image/window_reader.h"

namespace tarvel {
namespace {

// A strip or tile beyond this is refused: a few bytes of header can declare a tile of 2^32 x 2^32
// pixels, whose size would not fit the memory arithmetic. Admit sees such a block as this large,
// so that the size rule or the memory estimate speaks first.
constexpr int64_t kMostBlockBytes = int64_t{1} << 40;

// The compression schemes read: those whose decoders are tested here against the same picture
// uncompressed, and which decode no more than the strip or tile they are handed (JPEG's own frame
// size is held to the block's by libtiff before anything is decoded). The others are refused
// before a block is decoded: some take a size of their own from the data and act on it
// unchecked, as JBIG's decoder does, which ends the process when that size cannot be allocated.
constexpr uint16_t kReadCompressions[] = {
    COMPRESSION_NONE,     COMPRESSION_LZW,      COMPRESSION_ADOBE_DEFLATE, COMPRESSION_DEFLATE,
    COMPRESSION_PACKBITS, COMPRESSION_CCITTRLE, COMPRESSION_CCITTFAX3,     COMPRESSION_CCITTFAX4,
    COMPRESSION_JPEG,     COMPRESSION_LZMA,     COMPRESSION_ZSTD,
};

void CheckCompression(uint16_t compression) {
    if (std::find(std::begin(kReadCompressions), std::end(kReadCompressions), compression) !=
        std::end(kReadCompressions)) {
        return;
    }
    const TIFFCodec* codec = TIFFFindCODEC(compression);
    throw image_error("TIFF: compression " +
                      (codec != nullptr ? std::string(codec->name) : std::to_string(compression)) +
                      " is not supported");
}

// The first directory's facts the reader works from. A strip is a block as wide as the image.
struct TiffLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bits = 0;
    uint16_t samples = 0;  // per pixel, extra samples such as alpha included
    uint16_t photometric = 0;
    uint16_t compression = COMPRESSION_NONE;
    bool separate = false;  // each sample in planes of its own
    bool tiled = false;
    uint32_t blockWidth = 0;
    uint32_t blockHeight = 0;
    uint32_t blocks = 0;  // strips or tiles in the file, every plane's
    // The first extra sample is alpha, straight or associated (the colours multiplied by it).
    bool alpha = false;
    bool associated = false;
    int orientation = 1;

    bool colour() const {
        return photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_MINISWHITE;
    }
    int channels() const { return colour() ? 3 : 1; }
    // The samples that make the picture: three for RGB, one gray value or palette index.
    int pictureSamples() const { return photometric == PHOTOMETRIC_RGB ? 3 : 1; }
    // The samples read: the picture's and the alpha.
    int usedSamples() const { return pictureSamples() + (alpha ? 1 : 0); }
    int planes() const { return separate ? usedSamples() : 1; }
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

// Refuses the colour spaces the reader does not convert. JPEG-compressed YCbCr whose samples lie
// together becomes RGB through libtiff's own conversion.
void SettlePhotometric(TIFF* tif, const TiffMessages& messages, TiffLayout* layout) {
    if (layout->photometric == PHOTOMETRIC_YCBCR && layout->compression == COMPRESSION_JPEG) {
        // libtiff converts the colours of pixels whose samples lie together only.
        if (layout->separate) {
            throw image_error("TIFF: YCbCr in separate planes is not supported");
        }
        // libtiff's JPEG codec converts to RGB itself, and its sizes follow.
        if (TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB) != 1) {
            ThrowTiffFailure(messages, "cannot convert YCbCr to RGB");
        }
        layout->photometric = PHOTOMETRIC_RGB;
    }
    switch (layout->photometric) {
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_RGB:
        case PHOTOMETRIC_PALETTE:
            break;
        case PHOTOMETRIC_SEPARATED:
            throw image_error("TIFF: CMYK images are not supported; convert it to RGB first");
        default:
            throw image_error("TIFF: photometric interpretation " +
                              std::to_string(layout->photometric) + " is not supported");
    }
}

TiffLayout LayoutOf(TIFF* tif, const TiffMessages& messages) {
    ThrowIfDamaged(messages);
    TiffLayout layout;
    if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &layout.width) != 1 ||
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &layout.height) != 1) {
        ThrowTiffFailure(messages, "no image width or height");
    }
    layout.bits = FieldOr<uint16_t>(tif, TIFFTAG_BITSPERSAMPLE, 1);
    layout.samples = FieldOr<uint16_t>(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    layout.photometric = FieldOr<uint16_t>(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    const uint16_t format = FieldOr<uint16_t>(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    layout.compression = FieldOr<uint16_t>(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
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
    CheckCompression(layout.compression);
    SettlePhotometric(tif, messages, &layout);
    if (layout.samples < layout.pictureSamples()) {
        throw image_error("TIFF: " + std::to_string(layout.samples) + " samples a pixel for " +
                          std::to_string(layout.pictureSamples()) + " colour samples");
    }

    uint16_t extras = 0;
    uint16_t* extraTypes = nullptr;
    if (layout.samples > layout.pictureSamples() &&
        TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extras, &extraTypes) == 1 && extras > 0) {
        layout.alpha =
            extraTypes[0] == EXTRASAMPLE_ASSOCALPHA || extraTypes[0] == EXTRASAMPLE_UNASSALPHA;
        layout.associated = extraTypes[0] == EXTRASAMPLE_ASSOCALPHA;
    }
    layout.orientation = ValidOrientation(FieldOr<uint16_t>(tif, TIFFTAG_ORIENTATION, 1));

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
    // most), the scaling table and libtiff's offset and byte count of every block; for JPEG also
    // libjpeg's coefficients of a progressive block, two bytes a sample.
    const int64_t jpegBytes = layout.compression == COMPRESSION_JPEG ? 2 * blockBytes : 0;
    header.decoderBytes = 2 * blockBytes + jpegBytes + (int64_t{layout.maxValue()} + 1) * 3 +
                          static_cast<int64_t>(layout.blocks) * 16;
    return header;
}

// What the reader leaves of the file, to be told: pages after the first, bands beside the picture's
// and its alpha.
std::vector<std::string> TiffNotes(TIFF* tif, const TiffLayout& layout) {
    std::vector<std::string> notes;
    const tdir_t pages = TIFFNumberOfDirectories(tif);
    if (pages > 1) notes.push_back(std::to_string(pages) + " pages; read page 1");
    if (layout.samples > layout.usedSamples()) {
        std::string read = layout.photometric == PHOTOMETRIC_RGB       ? "bands 1-3 as RGB"
                           : layout.photometric == PHOTOMETRIC_PALETTE ? "band 1 as palette indices"
                                                                       : "band 1";
        if (layout.alpha)
            read += ", band " + std::to_string(layout.pictureSamples() + 1) + " as alpha";
        notes.push_back(std::to_string(layout.samples) + " bands; read " + read);
    }
    return notes;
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
    TiffUnpacker(TIFF* tif, const TiffLayout& layout, const AlphaRule& rule,
                 const TiffMessages& messages)
        : layout_(layout), rule_(rule), scale_(static_cast<uint32_t>(layout.maxValue())) {
        if (layout.photometric == PHOTOMETRIC_PALETTE) ReadPalette(tif, messages);
    }

    // The palette's largest value: 65535, or 255 when every entry stays below 256.
    int32_t paletteMax() const { return paletteMax_; }

    // Puts `count` pixels of plane `plane` of a block row, from the block's column `first` on,
    // into `out`, the picture row at that column.
    void PutRow(const uint8_t* row, int64_t first, int64_t count, int plane, uint8_t* out) const {
        switch (layout_.bits) {
            case 8:
                PutRowOf<8>(row, first, count, plane, out);
                break;
            case 16:
                PutRowOf<16>(row, first, count, plane, out);
                break;
            default:
                PutRowOf<0>(row, first, count, plane, out);
        }
    }

    // Drops or flattens, by the alpha of `count` pixels of a block row from column `first` on
    // (the alpha plane's row when the planes are separate), the picture's pixels at `out` that
    // PutRow has filled. Returns whether any alpha was below 255.
    bool PutAlpha(const uint8_t* row, int64_t first, int64_t count, uint8_t* out) const {
        const int channels = layout_.channels();
        const int64_t stride = layout_.bufferSamples();
        const int64_t offset = layout_.separate ? 0 : layout_.pictureSamples();
        bool transparent = false;
        uint8_t pixel[4];
        for (int64_t x = 0; x < count; ++x) {
            const uint32_t index = static_cast<uint32_t>((first + x) * stride + offset);
            uint32_t sample = 0;
            switch (layout_.bits) {
                case 8:
                    sample = SampleAt<8>(row, index, 8);
                    break;
                case 16:
                    sample = SampleAt<16>(row, index, 16);
                    break;
                default:
                    sample = SampleAt<0>(row, index, layout_.bits);
            }
            std::memcpy(pixel, out + channels * x, static_cast<std::size_t>(channels));
            pixel[channels] = scale_[sample];
            transparent =
                RemoveAlpha(pixel, channels, 1, layout_.associated, rule_, out + channels * x) ||
                transparent;
        }
        return transparent;
    }

  private:
    void ReadPalette(TIFF* tif, const TiffMessages& messages) {
        uint16_t* red = nullptr;
        uint16_t* green = nullptr;
        uint16_t* blue = nullptr;
        if (TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) != 1) {
            ThrowTiffFailure(messages, "a palette image without its colour map");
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
    void PutRowOf(const uint8_t* row, int64_t first, int64_t count, int plane, uint8_t* out) const {
        const int bits = layout_.bits;
        const int64_t stride = layout_.bufferSamples();
        switch (layout_.photometric) {
            case PHOTOMETRIC_MINISBLACK:
                for (int64_t x = 0; x < count; ++x) {
                    out[x] = scale_[SampleAt<kBits>(row, (first + x) * stride, bits)];
                }
                return;
            case PHOTOMETRIC_MINISWHITE: {
                const uint32_t white = static_cast<uint32_t>(layout_.maxValue());
                for (int64_t x = 0; x < count; ++x) {
                    out[x] = scale_[white - SampleAt<kBits>(row, (first + x) * stride, bits)];
                }
                return;
            }
            case PHOTOMETRIC_PALETTE:
                for (int64_t x = 0; x < count; ++x) {
                    const uint8_t* entry =
                        &palette_[3 * SampleAt<kBits>(row, (first + x) * stride, bits)];
                    out[3 * x] = entry[0];
                    out[3 * x + 1] = entry[1];
                    out[3 * x + 2] = entry[2];
                }
                return;
            default:  // RGB
                if (layout_.separate) {
                    for (int64_t x = 0; x < count; ++x) {
                        out[3 * x + plane] = scale_[SampleAt<kBits>(row, first + x, bits)];
                    }
                    return;
                }
                for (int64_t x = 0; x < count; ++x) {
                    for (int c = 0; c < 3; ++c) {
                        out[3 * x + c] =
                            scale_[SampleAt<kBits>(row, (first + x) * stride + c, bits)];
                    }
                }
        }
    }

    const TiffLayout& layout_;
    AlphaRule rule_;
    SampleTable scale_;
    std::vector<uint8_t> palette_;  // red, green, blue of every entry, scaled
    int32_t paletteMax_ = 255;
};

// Decodes the strips or tiles that meet a window into picture rows. The last block decoded is
// kept, so windows on the block grid decode every block once, and so does a window that crosses
// a block's rows one at a time.
class TiffBlocks {
  public:
    TiffBlocks(TIFF* tif, const TiffLayout& layout, const TiffUnpacker& unpacker,
               const TiffMessages& messages)
        : tif_(tif), layout_(layout), unpacker_(unpacker), messages_(messages) {}

    // Puts the pixels of `height` rows from `row` and `width` columns from `column` at `out`,
    // rows `stride` bytes apart. Requires the window to lie inside the image.
    void Read(int64_t row, int64_t column, int64_t height, int64_t width, uint8_t* out,
              int64_t stride) {
        if (height <= 0 || width <= 0) return;
        const int64_t blockHeight = layout_.blockHeight;
        const int64_t blockWidth = layout_.blockWidth;
        const int channels = layout_.channels();
        const int64_t rowBytes = layout_.blockRowBytes();
        for (int plane = 0; plane < layout_.planes(); ++plane) {
            for (int64_t y0 = row / blockHeight * blockHeight; y0 < row + height;
                 y0 += blockHeight) {
                const int64_t rows = std::min<int64_t>(blockHeight, layout_.height - y0);
                const int64_t first = std::max(y0, row);
                const int64_t last = std::min(y0 + rows, row + height);
                for (int64_t x0 = column / blockWidth * blockWidth; x0 < column + width;
                     x0 += blockWidth) {
                    const int64_t columns = std::min<int64_t>(blockWidth, layout_.width - x0);
                    const int64_t left = std::max(x0, column);
                    const int64_t right = std::min(x0 + columns, column + width);
                    const uint8_t* block = Block(x0, y0, plane, rows, columns);
                    for (int64_t y = first; y < last; ++y) {
                        PutRow(block + (y - y0) * rowBytes, left - x0, right - left, plane,
                               out + (y - row) * stride + (left - column) * channels);
                    }
                }
            }
        }
    }

    // Whether some alpha read so far was below 255.
    bool transparent() const { return transparent_; }

  private:
    // Puts `count` pixels of plane `plane` of a block row, from the block's column `first` on,
    // at `out`. Alpha comes after the colours: in a plane of its own, the last, or in each pixel.
    void PutRow(const uint8_t* blockRow, int64_t first, int64_t count, int plane, uint8_t* out) {
        const bool alphaPlane = layout_.separate && plane == layout_.pictureSamples();
        if (!alphaPlane) unpacker_.PutRow(blockRow, first, count, plane, out);
        const bool alphaHere = alphaPlane || (layout_.alpha && !layout_.separate);
        if (alphaHere && unpacker_.PutAlpha(blockRow, first, count, out)) transparent_ = true;
    }

    // The decoded block whose first pixel is (x0, y0) in `plane`, of which `rows` x `columns`
    // lie inside the image.
    const uint8_t* Block(int64_t x0, int64_t y0, int plane, int64_t rows, int64_t columns) {
        const auto x = static_cast<uint32_t>(x0);
        const auto y = static_cast<uint32_t>(y0);
        const auto sample = static_cast<uint16_t>(plane);
        const uint32_t index = layout_.tiled ? TIFFComputeTile(tif_, x, y, 0, sample)
                                             : TIFFComputeStrip(tif_, y, sample);
        if (static_cast<int64_t>(index) == held_) return block_.get();
        const int64_t rowBytes = layout_.blockRowBytes();
        const int64_t bytes = rowBytes * layout_.blockHeight;
        // Not zeroed: the decoder fills what the data holds, the rest is never touched, and a
        // block that comes short is refused below.
        if (!block_) block_.reset(new uint8_t[static_cast<std::size_t>(bytes)]);
        held_ = -1;
        const tmsize_t got =
            layout_.tiled
                ? TIFFReadEncodedTile(tif_, index, block_.get(), static_cast<tmsize_t>(bytes))
                : TIFFReadEncodedStrip(tif_, index, block_.get(), static_cast<tmsize_t>(bytes));
        const int64_t needed =
            (rows - 1) * rowBytes + (columns * layout_.bufferSamples() * layout_.bits + 7) / 8;
        if (got < needed) ThrowTiffFailure(messages_, "a strip or tile ends early");
        ThrowIfDamaged(messages_);
        held_ = index;
        return block_.get();
    }

    TIFF* tif_;
    const TiffLayout& layout_;
    const TiffUnpacker& unpacker_;
    const TiffMessages& messages_;
    std::unique_ptr<uint8_t[]> block_;  // allocated on the first block decoded
    int64_t held_ = -1;                 // the index of the block in block_, or -1
    bool transparent_ = false;
};

// The largest sample value of the picture as decoded: the palette's for a palette image.
int32_t PictureMaxValue(const TiffLayout& layout, const TiffUnpacker& unpacker) {
    return layout.photometric == PHOTOMETRIC_PALETTE ? unpacker.paletteMax() : layout.maxValue();
}

// A TIFF file read a window at a time; see image/window_reader.h.
class TiffWindows : public WindowReader {
  public:
    TiffWindows(std::FILE* in, const std::string& name, const AlphaRule& rule)
        : WindowReader(name), stream_(in, &messages_), rule_(rule) {
        if (stream_.inMemory()) {
            throw image_error(
                "TIFF: a stream that cannot seek is not read by windows; give it as a file");
        }
        file_ = std::make_unique<TiffFile>(&stream_, "rm", &messages_);
        tiff_ = LayoutOf(file_->get(), messages_);
        CheckBlockBytes(tiff_);
        unpacker_ = std::make_unique<TiffUnpacker>(file_->get(), tiff_, rule_, messages_);
        notes_ = TiffNotes(file_->get(), tiff_);
        blocks_ = std::make_unique<TiffBlocks>(file_->get(), tiff_, *unpacker_, messages_);
        layout_.format = ImageFormat::kTiff;
        layout_.width = tiff_.width;
        layout_.height = tiff_.height;
        layout_.channels = tiff_.channels();
        layout_.bits = tiff_.bits;
        layout_.maxValue = PictureMaxValue(tiff_, *unpacker_);
        layout_.access = WindowAccess::kAnyWindow;
        layout_.blockWidth = tiff_.blockWidth;
        layout_.blockHeight = tiff_.blockHeight;
        layout_.decoderBytes = HeaderOf(tiff_).decoderBytes;
        layout_.orientation = tiff_.orientation;
    }

    std::vector<std::string> notes() const override {
        std::vector<std::string> notes = notes_;
        if (blocks_->transparent()) notes.push_back(AlphaNote(rule_));
        return notes;
    }

  private:
    void ReadInside(const PixelWindow& window, uint8_t* out, int64_t stride) override {
        // libtiff's first message about this window, not one an earlier window left.
        messages_ = TiffMessages();
        blocks_->Read(window.row, window.column, window.height, window.width, out, stride);
    }

    TiffMessages messages_;
    TiffStream stream_;
    std::unique_ptr<TiffFile> file_;
    TiffLayout tiff_;
    AlphaRule rule_;
    std::vector<std::string> notes_;  // of the pages and bands
    std::unique_ptr<TiffUnpacker> unpacker_;
    std::unique_ptr<TiffBlocks> blocks_;
};

}  // namespace

DecodedImage ReadTiffWithin(std::FILE* in, const ImageSizeCheck& admit, const DecodeChoices& choices,
                            int64_t memoryLimit) {
    TiffMessages messages;
    TiffStream stream(in, &messages);
    if (stream.inMemory()) {
        stream.Buffer(memoryLimit > 0 ? std::min(memoryLimit, kMostBufferedTiffBytes)
                                      : kMostBufferedTiffBytes);
    }
    TiffFile file(&stream, "rm", &messages);
    TIFF* tif = file.get();
    const TiffLayout layout = LayoutOf(tif, messages);
    ImageHeader header = HeaderOf(layout);
    header.decoderBytes += stream.heldBytes();
    const int orientation = choices.autoOrient ? layout.orientation : 1;
    if (admit) admit(OrientedHeader(header, orientation));
    CheckBlockBytes(layout);

    TiffUnpacker unpacker(tif, layout, choices.alpha, messages);
    const int32_t maxValue = PictureMaxValue(layout, unpacker);
    DecodedImage image = AllocateDecodedImage(header, ImageFormat::kTiff, maxValue);
    const int64_t rowBytes = static_cast<int64_t>(layout.width) * layout.channels();
    TiffBlocks blocks(tif, layout, unpacker, messages);
    blocks.Read(0, 0, layout.height, layout.width, image.samples(), rowBytes);
    const int64_t samples = static_cast<int64_t>(layout.width) * layout.height * layout.channels();
    image.raster = RasterCount{samples, samples, false, maxValue};
    image.notes = TiffNotes(tif, layout);
    if (blocks.transparent()) image.notes.push_back(AlphaNote(choices.alpha));
    OrientImage(orientation, &image);
    return image;
}

std::unique_ptr<WindowReader> OpenTiffWindows(std::FILE* in, const std::string& name,
                                              const DecodeChoices& choices) {
    return std::make_unique<TiffWindows>(in, name, choices.alpha);
}

}  // namespace tarvel

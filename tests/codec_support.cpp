/*
 * Builds and takes apart PNG, JPEG and TIFF images in memory for tests, calling libpng, libjpeg
 * and libtiff directly. Encoders turn a fixture or raw samples into a byte string, which ReadBytes
 * or AdmittedHeader can then feed to a stream reader. Further helpers alter encoded bytes in
 * place, so that a header or checksum can disagree with the rest of the file. Errors in libpng and
 * libjpeg come back by longjmp to a setjmp in the calling function, and are reported as non-fatal
 * test failures with an empty result. TIFF data goes through a temporary file, since libtiff is
 * opened by path here.
 */
#include "tests/codec_support.h"

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/jpeg_library.h"
#include "tests/memory_stream.h"
#include "tests/temp_files.h"

namespace tarvel {

std::string Samples(const DecodedImage& image) {
    // The cast comes first so that the whole product is computed in 64 bits. A 4 x 2 colour image
    // gives 4 * 2 * 3 = 24 bytes, a gray one 8.
    int64_t count = static_cast<int64_t>(image.width()) * image.height() * (image.colour ? 3 : 1);
    return std::string(reinterpret_cast<const char*>(image.samples()),
                       static_cast<std::size_t>(count));
}

std::string FixtureFile(const std::string& name) {
    return ReadFile(std::string(TARVEL_FIXTURES) + "/" + name);
}

// The stream is a local, so `read` may use it only during the call.
DecodedImage ReadBytes(StreamReader read, const std::string& bytes, const ImageSizeCheck& admit) {
    MemoryStream in(bytes);
    return read(in.get(), admit);
}

// Gets the header by making the size check throw it out of the decoder. Should the reader return
// normally, or fail with an exception of its own first, the test is marked failed and a default
// header is returned.
ImageHeader AdmittedHeader(StreamReader read, const std::string& bytes) {
    // Not derived from std::exception, so the handlers below can tell the deliberate refusal from
    // a decoder's own error.
    struct Refused {
        ImageHeader header;
    };
    try {
        ReadBytes(read, bytes, [](const ImageHeader& header) { throw Refused{header}; });
        ADD_FAILURE() << "the image was read without asking";
    } catch (const Refused& refused) {
        return refused.header;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "refused before asking: " << error.what();
    }
    return {};
}

namespace {

// libpng hands back the pointer given to png_set_write_fn, here the output string, and calls this
// for each piece of the file in order.
void AppendToString(png_structp png, png_bytep data, std::size_t size) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), size);
}

// Passed instead of null, because libpng would then fall back to its default flush, which treats
// the I/O pointer as a FILE*.
void NoFlush(png_structp /*png*/) {}

// Position in a borrowed string; `at` is the offset of the next unread byte, and the string must
// outlive the decoding.
struct ReadCursor {
    const std::string* bytes;
    std::size_t at;
};

void ReadFromString(png_structp png, png_bytep data, std::size_t size) {
    auto* cursor = static_cast<ReadCursor*>(png_get_io_ptr(png));
    // png_error doesn't return, so the copy never runs past the end. With 100 bytes and `at` at
    // 90, a request for 10 passes and one for 11 fails.
    if (cursor->at + size > cursor->bytes->size()) png_error(png, "test PNG too short");
    std::memcpy(data, cursor->bytes->data() + cursor->at, size);
    cursor->at += size;
}

// Writes the fixture's rows as they are, without any transform, so each must already be packed as
// PNG stores it (16-bit samples high byte first). libpng receives bare row pointers without
// lengths: there must be `height` rows, each long enough for the width, depth and colour type.
std::string EncodePngWith(const PngFixture& layout, int level) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Has to be set before the calls below, since an error in any of them jumps back here.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "libpng could not encode the test image";
        return "";
    }
    png_set_write_fn(png, &out, AppendToString, NoFlush);
    png_set_compression_level(png, level);
    png_set_IHDR(png, info, layout.width, layout.height, layout.bitDepth, layout.colourType,
                 layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The fixture's palette is a flat run of red, green, blue bytes: 6 bytes make 2 entries, and
    // an incomplete triple at the end is dropped.
    std::vector<png_color> palette(layout.palette.size() / 3);
    for (std::size_t i = 0; i < palette.size(); ++i) {
        palette[i] = {static_cast<png_byte>(layout.palette[3 * i]),
                      static_cast<png_byte>(layout.palette[3 * i + 1]),
                      static_cast<png_byte>(layout.palette[3 * i + 2])};
    }
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (!layout.transparent.empty()) {
        // tRNS of a palette is one alpha byte per entry; of gray or RGB, one 16-bit colour.
        std::vector<png_byte> alpha(layout.transparent.begin(), layout.transparent.end());
        png_color_16 colour = {};
        // Reads the i-th 16-bit number, high byte first: bytes 01 02 give 0x0102. Gray therefore
        // needs 2 bytes in `transparent`, and RGB needs 6.
        auto word = [&](std::size_t i) {
            return static_cast<png_uint_16>(alpha[2 * i] << 8 | alpha[2 * i + 1]);
        };
        if (layout.colourType == PNG_COLOR_TYPE_GRAY) colour.gray = word(0);
        if (layout.colourType == PNG_COLOR_TYPE_RGB) {
            colour.red = word(0);
            colour.green = word(1);
            colour.blue = word(2);
        }
        // Both forms are handed over; libpng writes the one that suits the colour type.
        png_set_tRNS(png, info, alpha.data(), static_cast<int>(alpha.size()), &colour);
    }
    std::vector<png_bytep> rows;
    for (const std::string& row : layout.rows) {
        // libpng's row type isn't const, but writing leaves the rows untouched. The pointers refer
        // to the fixture's own strings, so nothing is copied here.
        rows.push_back(reinterpret_cast<png_bytep>(const_cast<char*>(row.data())));
    }
    png_set_rows(png, info, rows.data());
    // Writes header, pixels and end in one call, so every setting has to be made before it.
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

std::string EncodePng(const PngFixture& layout) {
    return EncodePngWith(layout, Z_DEFAULT_COMPRESSION);
}

// Makes a file tiny for the pixels it unpacks to, since long runs of zeros deflate by up to about
// 1000 to 1: a million zero bytes take roughly a kilobyte. Rows hold one byte per pixel, and the
// bit depth stays at the fixture's default.
std::string ZeroPng(int width, int height) {
    PngFixture layout;
    layout.width = width;
    layout.height = height;
    layout.colourType = PNG_COLOR_TYPE_GRAY;
    layout.rows.assign(height, std::string(width, '\0'));
    return EncodePngWith(layout, Z_BEST_COMPRESSION);
}

// Returns the rows as stored, with no expansion of palettes, small depths or transparency: a 1-bit
// gray image 10 pixels wide gives rows of 2 bytes. The two output parameters are set only when
// decoding succeeds.
std::vector<std::string> DecodePngRaw(const std::string& file, int* bitDepth, int* channels) {
    std::vector<std::string> rows;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        ADD_FAILURE() << "libpng could not decode the PNG";
        return {};
    }
    ReadCursor cursor = {&file, 0};
    png_set_read_fn(png, &cursor, ReadFromString);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    *bitDepth = png_get_bit_depth(png, info);
    *channels = png_get_channels(png, info);
    png_bytepp stored = png_get_rows(png, info);
    std::size_t rowBytes = png_get_rowbytes(png, info);
    for (png_uint_32 y = 0; y < png_get_image_height(png, info); ++y) {
        // Copied because the stored rows belong to libpng and go away with the structs below.
        rows.emplace_back(reinterpret_cast<char*>(stored[y]), rowBytes);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return rows;
}

namespace {

// Each cast keeps the low 8 bits of the shifted value, so 0x01020304 becomes the bytes 01 02 03
// 04.
std::string BigEndian32(uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

// PNG's checksum covers the chunk's type and data but not its length field, so callers pass those
// two joined.
uint32_t ChunkCrc(const std::string& typeAndData) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typeAndData.data()),
                                       static_cast<uInt>(typeAndData.size())));
}

}  // namespace

// The length field counts the data alone, so a chunk with empty data has length 0 and takes 12
// bytes. `type` must be exactly four characters for the result to be well formed.
std::string PngChunk(const std::string& type, const std::string& data) {
    return BigEndian32(static_cast<uint32_t>(data.size())) + type + data +
           BigEndian32(ChunkCrc(type + data));
}

// Changes the first chunk of the given type and recomputes its checksum, leaving other chunks
// alone. A null `edit` keeps the data, which is useful with `breakCrc`. When no chunk matches, the
// test is marked failed and the input comes back unchanged.
std::string EditPngChunk(const std::string& png, const char* type, void (*edit)(std::string& data),
                         bool breakCrc) {
    std::size_t at = 8;  // past the signature
    // 12 bytes is the smallest chunk: length, type and checksum of 4 bytes each.
    while (at + 12 <= png.size()) {
        auto byte = [&](std::size_t i) {
            // Going through uint8_t avoids sign extension where char is signed: 0xFF must become
            // 255, not 0xFFFFFFFF, before the bytes are combined.
            return static_cast<uint32_t>(static_cast<uint8_t>(png[i]));
        };
        uint32_t length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        if (png.compare(at + 4, 4, type) != 0) {
            // Steps over the whole chunk: a header chunk at 8 with 13 bytes of data puts the next
            // one at 8 + 12 + 13 = 33.
            at += 12 + length;
            continue;
        }
        std::string data = png.substr(at + 8, length);
        if (edit) edit(data);
        // The old length field is copied into the result as it stands, so data of another size
        // would shift all that follows.
        EXPECT_EQ(data.size(), length) << "the edit must keep the chunk's length";
        std::string typeAndData = png.substr(at + 4, 4) + data;
        uint32_t value = ChunkCrc(typeAndData);
        // Flipping one bit of the right checksum is certain to give a wrong one.
        if (breakCrc) value ^= 1;
        std::string edited = png.substr(0, at + 4);
        edited += typeAndData;
        edited += BigEndian32(value);
        edited += png.substr(at + 12 + length);
        return edited;
    }
    ADD_FAILURE() << "no " << type << " chunk";
    return png;
}

namespace {

// `manager` must stay the first member: libjpeg knows only its address, and JumpOnError casts that
// back to the whole struct.
struct TestJpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit not return, and its default ends the process; jumping lets the
// test report the failure and carry on.
void JumpOnError(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<TestJpegErrors*>(cinfo->err)->jump, 1);
}

// Encodes with the library's defaults, then lets `adjust` change the parameters.
template <typename Adjust>
std::string EncodeJpegWith(int width, int height, int components, int colourSpace,
                           const std::string& samples, Adjust adjust,
                           const std::string& app1 = "") {
    jpeg_compress_struct cinfo = {};
    TestJpegErrors errors = {};
    // The error manager has to be in place before jpeg_create_compress, which can already report
    // an error.
    cinfo.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = JumpOnError;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // `cinfo` was zeroed and `buffer` is null, so this cleanup also works when creation itself
    // fails.
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        ADD_FAILURE() << "libjpeg could not encode the test image";
        return "";
    }
    jpeg_create_compress(&cinfo);
    // The library allocates the buffer with malloc and may replace it as it grows, hence std::free
    // for it on both ways out.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = components;
    cinfo.in_color_space = static_cast<J_COLOR_SPACE>(colourSpace);
    jpeg_set_defaults(&cinfo);
    // Runs after the defaults, which would overwrite its changes, and before compression starts,
    // which reads them.
    adjust(cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    if (!app1.empty()) {
        // Extra markers are accepted only between the start of compression and the first scanline.
        // The library adds the marker bytes and the length, so `app1` is just the payload.
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(app1.data()),
                          static_cast<unsigned int>(app1.size()));
    }
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = reinterpret_cast<JSAMPROW>(const_cast<char*>(samples.data())) +
                       static_cast<std::size_t>(cinfo.next_scanline) * width * components;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // The buffer and its size are final only once jpeg_finish_compress has flushed the output.
    std::string out(reinterpret_cast<char*>(buffer), size);
    std::free(buffer);
    return out;
}

}  // namespace

std::string EncodeJpeg(int width, int height, int components, int colourSpace, bool progressive,
                       const std::string& samples) {
    return EncodeJpegWith(width, height, components, colourSpace, samples,
                          [progressive](jpeg_compress_struct& cinfo) {
                              if (progressive) jpeg_simple_progression(&cinfo);
                          });
}

// An empty `app1` writes no segment at all, which leaves a file like a non-progressive one from
// EncodeJpeg.
std::string EncodeJpegWithApp1(int width, int height, int components, int colourSpace,
                               const std::string& samples, const std::string& app1) {
    return EncodeJpegWith(
        width, height, components, colourSpace, samples, [](jpeg_compress_struct&) {}, app1);
}

// Builds a 44-byte payload for EncodeJpegWithApp1: 6 bytes of identifier, an 8-byte TIFF header, a
// 2-byte entry count, two 12-byte entries and a 4-byte link. The orientation isn't checked, so
// values outside the standard's 1 to 8 can be written too.
std::string ExifOrientationBlock(int orientation, bool bigEndian) {
    // The explicit length keeps the two zero bytes, at which a plain C string would end.
    std::string block("Exif\0\0", 6);
    auto put16 = [&](uint32_t v) {
        const char hi = static_cast<char>(v >> 8);
        const char lo = static_cast<char>(v & 0xFF);
        // 274 is 0x0112, written as 01 12 in big-endian order and 12 01 in little-endian.
        block += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    };
    // The order of the halves has to follow the byte order as well: 8 becomes 00 00 00 08 or 08 00
    // 00 00.
    auto put32 = [&](uint32_t v) {
        if (bigEndian) {
            put16(v >> 16);
            put16(v & 0xFFFF);
        } else {
            put16(v & 0xFFFF);
            put16(v >> 16);
        }
    };
    block += bigEndian ? "MM" : "II";
    put16(42);
    // Offsets count from the "MM" or "II" mark, not from the start of the block.
    put32(8);  // the first directory follows the header
    put16(2);  // entries: Make (ASCII, 4 bytes inline), then Orientation (one SHORT)
    put16(271);
    put16(2);
    put32(4);
    // Text is a run of bytes, so it is the same in both byte orders; its count of 4 includes the
    // closing zero.
    block += std::string("cam\0", 4);
    put16(274);
    put16(3);
    put32(1);
    put16(static_cast<uint32_t>(orientation));
    // A SHORT sits at the front of the 4-byte value field in either byte order, so the padding
    // comes after it.
    put16(0);
    put32(0);  // no next directory
    return block;
}

// Spreads a small image over as many scans as the script gives: 6 for the DC coefficients, then 3
// components * 63 coefficients * 6 steps = 1134, together 1140. `samples` is interleaved RGB.
std::string EncodeJpegOfManyScans(int width, int height, const std::string& samples) {
    // Precision steps: the first scan of a coefficient leaves out its 5 lowest bits, each later
    // one refines one bit.
    constexpr int kLowBits = 5;
    std::vector<jpeg_scan_info> script;
    // Adds one scan for a single coefficient. `high` is the bit position reached by the scan
    // before, 0 on the first pass, and `low` the one this scan reaches.
    auto add = [&](int components, int component, int coefficient, int high, int low) {
        jpeg_scan_info scan = {};
        scan.comps_in_scan = components;
        for (int i = 0; i < components; ++i) scan.component_index[i] = component + i;
        scan.Ss = coefficient;
        scan.Se = coefficient;
        scan.Ah = high;
        scan.Al = low;
        script.push_back(scan);
    };
    // The (high, low) pairs run (0, 5), (5, 4), (4, 3), (3, 2), (2, 1), (1, 0). DC scans may cover
    // all three components at once and must precede the AC scans; a progressive AC scan may hold
    // only one component.
    for (int low = kLowBits; low >= 0; --low) add(3, 0, 0, low == kLowBits ? 0 : low + 1, low);
    for (int component = 0; component < 3; ++component) {
        for (int coefficient = 1; coefficient < 64; ++coefficient) {
            for (int low = kLowBits; low >= 0; --low) {
                add(1, component, coefficient, low == kLowBits ? 0 : low + 1, low);
            }
        }
    }
    return EncodeJpegWith(width, height, 3, JCS_RGB, samples, [&](jpeg_compress_struct& cinfo) {
        // libjpeg keeps a pointer to the script, which stays valid because the vector outlives the
        // encoding and no longer grows.
        cinfo.scan_info = script.data();
        cinfo.num_scans = static_cast<int>(script.size());
    });
}

// Patches only the size in the frame header and leaves the coded data as it was, so the file
// claims dimensions its scans weren't made for. Each dimension is kept to 16 bits: 300 is stored
// as 01 2C, while 65536 would become 0.
std::string WithJpegSize(const std::string& jpeg, int width, int height) {
    auto byte = [&](std::size_t i) { return static_cast<uint8_t>(jpeg[i]); };
    // Segments after the start-of-image marker: FF, the marker, a 16-bit length that counts
    // itself. Start-of-frame markers FF C0 .. FF C2 (baseline, extended, progressive) hold the
    // precision, then the height and the width.
    for (std::size_t at = 2; at + 9 < jpeg.size() && byte(at) == 0xFF;
         at += 2 + (byte(at + 2) << 8 | byte(at + 3))) {
        // `continue` still runs the loop's step, which passes the two marker bytes and the
        // segment: one at 2 with length 16 leads to 20.
        if (byte(at + 1) < 0xC0 || byte(at + 1) > 0xC2) continue;
        std::string out = jpeg;
        out[at + 5] = static_cast<char>(height >> 8);
        out[at + 6] = static_cast<char>(height);
        out[at + 7] = static_cast<char>(width >> 8);
        out[at + 8] = static_cast<char>(width);
        return out;
    }
    ADD_FAILURE() << "no frame header";
    return jpeg;
}

namespace {

// Appends `value`, `bits` wide, to a bit string packed most significant bit first; 16-bit
// samples go in the machine's order, which libtiff swaps for a file of the other order.
class SamplePacker {
  public:
    explicit SamplePacker(int bits) : bits_(bits) {}
    // Bits of `value` above the sample's width are ignored. With 4-bit samples, 0xA and then 0x3
    // give the single byte 0xA3.
    void Put(uint32_t value) {
        if (bits_ == 16) {
            const uint16_t wide = static_cast<uint16_t>(value);
            const auto* bytes = reinterpret_cast<const uint8_t*>(&wide);
            bytes_.insert(bytes_.end(), bytes, bytes + 2);
            return;
        }
        for (int bit = bits_ - 1; bit >= 0; --bit) {
            // A new zero byte is begun whenever the previous one is full, so only the set bits
            // need to be written.
            if (used_ % 8 == 0) bytes_.push_back(0);
            if ((value >> bit) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (used_ % 8));
            ++used_;
        }
    }
    // Rows start on a byte.
    void EndRow() { used_ = 0; }
    std::vector<uint8_t>& bytes() { return bytes_; }

  private:
    int bits_;
    int64_t used_ = 0;
    std::vector<uint8_t> bytes_;
};

// The block of `page` at (x0, y0), blockWidth x blockHeight pixels of plane `plane` (or of every
// sample when contiguous), zero outside the image.
std::vector<uint8_t> PackBlock(const TiffFixture& page, int x0, int y0, int blockWidth,
                               int blockHeight, int plane) {
    SamplePacker packer(page.bits);
    for (int y = y0; y < y0 + blockHeight; ++y) {
        for (int x = x0; x < x0 + blockWidth; ++x) {
            for (int s = 0; s < page.samples; ++s) {
                // `values` is interleaved by pixel even for a separate-plane page, so one plane is
                // picked out here; `plane` plays no part in a contiguous page.
                if (page.separate && s != plane) continue;
                const bool inside = x < page.width && y < page.height;
                // At width 4 with 3 samples, sample 1 of pixel (1, 2) is at (2 * 4 + 1) * 3 + 1 =
                // 28.
                packer.Put(inside ? page.values[(static_cast<std::size_t>(y) * page.width + x) *
                                                    page.samples +
                                                s]
                                  : 0);
            }
        }
        packer.EndRow();
    }
    return packer.bytes();
}

void SetExtraSamplesAndOrientation(TIFF* tif, const TiffFixture& page) {
    const int colourSamples =
        page.photometric == PHOTOMETRIC_RGB || page.photometric == PHOTOMETRIC_YCBCR ? 3 : 1;
    if (page.samples > colourSamples) {
        // Samples beyond the colour ones need a declared meaning. An RGB page of 4 samples gets
        // one entry, unassociated alpha, unless the fixture supplies its own list, which replaces
        // this one whole.
        std::vector<uint16_t> extra(page.samples - colourSamples, EXTRASAMPLE_UNASSALPHA);
        if (!page.extraTypes.empty()) extra = page.extraTypes;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(extra.size()), extra.data());
    }
    // Zero stands for leaving the tag out.
    if (page.orientation != 0) {
        TIFFSetField(tif, TIFFTAG_ORIENTATION, static_cast<uint16_t>(page.orientation));
    }
}

// Sets a page's tags first, then writes its pixels plane by plane, and closes the directory. Tags
// must come before the data because libtiff lays out and compresses the blocks by them.
void WriteTiffPage(TIFF* tif, const TiffFixture& page) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(page.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(page.height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(page.bits));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(page.samples));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG,
                 page.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<uint16_t>(page.compression));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<uint16_t>(page.photometric));
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, static_cast<uint16_t>(page.sampleFormat));
    SetExtraSamplesAndOrientation(tif, page);
    // These two settings belong to the JPEG codec and are known to libtiff only after the
    // compression tag is set. The RGB colour mode lets a YCbCr page be supplied as RGB samples,
    // which the codec converts.
    if (page.compression == COMPRESSION_JPEG) {
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    if (!page.colourMap.empty()) {
        // The map holds all reds, then all greens, then all blues: with 768 numbers they start at
        // 0, 256 and 512. libtiff reads 2^bits numbers from each pointer.
        const std::size_t entries = page.colourMap.size() / 3;
        std::vector<uint16_t> map = page.colourMap;
        TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + entries,
                     map.data() + 2 * entries);
    }
    const int planes = page.separate ? page.samples : 1;
    if (page.tileSide > 0) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, static_cast<uint32_t>(page.tileSide));
        TIFFSetField(tif, TIFFTAG_TILELENGTH, static_cast<uint32_t>(page.tileSide));
        for (int plane = 0; plane < planes; ++plane) {
            for (int y = 0; y < page.height; y += page.tileSide) {
                for (int x = 0; x < page.width; x += page.tileSide) {
                    // Tiles always have full size. On a page 20 wide with a side of 16, the second
                    // tile has 4 real columns and 12 that PackBlock fills with zeros.
                    std::vector<uint8_t> block =
                        PackBlock(page, x, y, page.tileSide, page.tileSide, plane);
                    EXPECT_GE(TIFFWriteEncodedTile(
                                  tif, TIFFComputeTile(tif, x, y, 0, static_cast<uint16_t>(plane)),
                                  block.data(), static_cast<tmsize_t>(block.size())),
                              0);
                }
            }
        }
    } else {
        // Without a strip height the whole plane is one strip. Unlike a tile, the last strip is
        // cut short: 10 rows in strips of 4 give 4, 4 and 2.
        const int rows = page.rowsPerStrip > 0 ? page.rowsPerStrip : page.height;
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(rows));
        for (int plane = 0; plane < planes; ++plane) {
            for (int y = 0; y < page.height; y += rows) {
                std::vector<uint8_t> block =
                    PackBlock(page, 0, y, page.width, std::min(rows, page.height - y), plane);
                EXPECT_GE(TIFFWriteEncodedStrip(
                              tif, TIFFComputeStrip(tif, y, static_cast<uint16_t>(plane)),
                              block.data(), static_cast<tmsize_t>(block.size())),
                          0);
            }
        }
    }
    // Ends this page and leaves an empty directory, so the next page sets all its tags again.
    EXPECT_EQ(TIFFWriteDirectory(tif), 1);
}

}  // namespace

std::string EncodeTiff(const std::vector<TiffFixture>& pages, bool bigEndian, bool bigTiff) {
    TempDir dir;
    const std::string path = dir.File("fixture.tif");
    // "b" asks for a big-endian file and "8" for BigTIFF; without "b" libtiff uses the machine's
    // own order.
    std::string mode = std::string("w") + (bigEndian ? "b" : "") + (bigTiff ? "8" : "");
    TIFF* tif = TIFFOpen(path.c_str(), mode.c_str());
    EXPECT_NE(tif, nullptr);
    if (tif == nullptr) return "";
    for (const TiffFixture& page : pages) WriteTiffPage(tif, page);
    // Closing flushes what is pending, so the file may be read back only after this.
    TIFFClose(tif);
    return ReadFile(path);
}

// Fills a page with a fixed pattern, the same on each run, so that tests can compare decoded
// samples with `values`. The image needs at least one sample, because the first is overwritten
// below.
TiffFixture TiffTestPage(int width, int height, int bits, int samples, int photometric,
                         int compression, bool separate, int tileSide, int rowsPerStrip) {
    TiffFixture page;
    page.width = width;
    page.height = height;
    page.bits = bits;
    page.samples = samples;
    page.photometric = photometric;
    page.compression = compression;
    page.separate = separate;
    page.tileSide = tileSide;
    page.rowsPerStrip = rowsPerStrip;
    // Held in 64 bits so that a depth of 32 gives 2^32 rather than overflowing.
    const uint64_t values = uint64_t{1} << bits;
    for (uint32_t i = 0; i < static_cast<uint32_t>(width * height * samples); ++i) {
        // The product wraps at 32 bits by design, which scatters neighbouring samples. For i = 1
        // at 8 bits, 2654435761 >> 7 is 20737779, and modulo 256 that leaves 243.
        page.values.push_back(static_cast<uint32_t>((i * 2654435761u >> 7) % values));
    }
    page.values[0] = static_cast<uint32_t>(values - 1);  // the largest value appears somewhere
    return page;
}

// Reads the first page of a file with one sample per pixel, of 16 or 32 bits; a depth other than
// 16 is read as 4 bytes per sample. Values come back row by row in the machine's order.
std::vector<uint32_t> DecodeTiffGray(const std::string& file, int* bits) {
    TempDir dir;
    const std::string path = dir.File("decoded.tif");
    WriteFile(path, file);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(tif, nullptr);
    if (tif == nullptr) return {};
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t depth = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &depth);
    *bits = depth;
    // A tiled file's rows are put together from its tiles first.
    std::vector<uint8_t> tiled;
    if (TIFFIsTiled(tif)) {
        // One side serves for both directions, so tiles are taken to be square.
        uint32_t side = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &side);
        const std::size_t rowBytes = std::size_t{width} * depth / 8;
        tiled.resize(rowBytes * height);
        std::vector<uint8_t> tile(static_cast<std::size_t>(TIFFTileSize(tif)));
        for (uint32_t y0 = 0; y0 < height; y0 += side) {
            for (uint32_t x0 = 0; x0 < width; x0 += side) {
                EXPECT_GT(TIFFReadTile(tif, tile.data(), x0, y0, 0, 0), 0);
                for (uint32_t y = y0; y < std::min(height, y0 + side); ++y) {
                    // Only the part of a tile inside the image is copied. At width 20, 16 bits and
                    // side 16, the tile at x0 = 16 lands at byte 32 of each row, with 4 pixels or
                    // 8 bytes.
                    std::memcpy(&tiled[y * rowBytes + std::size_t{x0} * depth / 8],
                                &tile[(y - y0) * std::size_t{side} * depth / 8],
                                std::size_t{std::min(side, width - x0)} * depth / 8);
                }
            }
        }
    }
    std::vector<uint8_t> row(static_cast<std::size_t>(TIFFScanlineSize(tif)));
    std::vector<uint32_t> values;
    for (uint32_t y = 0; y < height; ++y) {
        // An empty `tiled` means the file has strips; libtiff's scanline reading doesn't work on
        // tiled files.
        if (tiled.empty()) {
            EXPECT_EQ(TIFFReadScanline(tif, row.data(), y, 0), 1);
        } else {
            std::memcpy(row.data(), &tiled[y * row.size()], row.size());
        }
        for (uint32_t x = 0; x < width; ++x) {
            if (depth == 16) {
                uint16_t value = 0;
                // Copied bytewise, since a byte buffer needn't be aligned for wider integers.
                std::memcpy(&value, row.data() + 2 * x, 2);
                values.push_back(value);
            } else {
                uint32_t value = 0;
                std::memcpy(&value, row.data() + 4 * x, 4);
                values.push_back(value);
            }
        }
    }
    TIFFClose(tif);
    return values;
}

}  // namespace tarvel

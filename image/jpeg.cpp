#include "image/jpeg.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "image/decoder_status.h"
#include "image/image_error.h"
#include "image/input_allowance.h"
#include "image/jpeg_library.h"
#include "image/orientation.h"

namespace tarvel {
namespace {

// A progressive file may hold any number of scans, each a pass over the whole image: a few
// kilobytes of empty scans could keep the decoder busy for hours. Real encoders write about ten.
constexpr int kMostScans = 1000;

// The most a block of 64 coefficients can be coded in: a Huffman code of up to 16 bits and up to
// 16 bits of value for each, 256 bytes, twice that when every byte is an 0xFF that is followed by
// a stuffed zero, and twice again for the progressive scans that refine the same coefficients
// bit by bit and the restart markers between them.
constexpr int64_t kMostBytesPerBlock = 1024;

// Bytes read from the stream at a time, as libjpeg's own stdio source reads them.
constexpr std::size_t kSourceBufferBytes = 4096;

// The bytes of an Exif APP1 segment kept to find the orientation: the first image directory
// comes first, and its entries, sorted by tag, reach the Orientation tag within a few hundred
// bytes. The rest of the segment is skipped unread, so no segment costs more than this.
constexpr std::size_t kExifBytesKept = 4096;

// libjpeg's error manager with the status its callbacks report to; the library hands the
// callbacks a pointer to `manager`, the first member.
struct JpegErrors {
    jpeg_error_mgr manager;
    DecoderStatus status;
};

DecoderStatus& StatusOf(j_common_ptr cinfo) {
    return reinterpret_cast<JpegErrors*>(cinfo->err)->status;
}

void OnJpegError(j_common_ptr cinfo) {
    char message[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, message);
    char reason[sizeof(DecoderStatus::reason)];
    std::snprintf(reason, sizeof reason, "JPEG: %s", message);
    AbortDecoding(StatusOf(cinfo), reason);
}

// Level -1 is a warning, which only damaged data raises; the others are trace messages.
void OnJpegMessage(j_common_ptr cinfo, int level) {
    if (level < 0) OnJpegError(cinfo);
}

void SilenceJpegOutput(j_common_ptr /*cinfo*/) {}

void LimitScans(j_common_ptr cinfo) {
    auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (decompress->input_scan_number > kMostScans) {
        AbortDecoding(StatusOf(cinfo), "JPEG: more than 1000 scans");
    }
}

// libjpeg's data source: the stdio stream, counted against an allowance. It works as libjpeg's
// own stdio source does, whose messages it keeps: an empty stream is an error, and a stream that
// ends early gets a warning (an error here) and a fake end marker. The library hands the callbacks
// a pointer to `manager`, the first member.
struct CountedSource {
    jpeg_source_mgr manager;
    std::FILE* file = nullptr;
    InputAllowance allowance;
    bool startOfFile = true;
    JOCTET buffer[kSourceBufferBytes];
};

CountedSource& SourceOf(j_decompress_ptr cinfo) {
    return *reinterpret_cast<CountedSource*>(cinfo->src);
}

void StartSource(j_decompress_ptr cinfo) { SourceOf(cinfo).startOfFile = true; }

boolean FillSource(j_decompress_ptr cinfo) {
    CountedSource& source = SourceOf(cinfo);
    if (!source.allowance.Take(static_cast<int64_t>(kSourceBufferBytes))) {
        char reason[sizeof(DecoderStatus::reason)];
        source.allowance.Describe("JPEG", reason, sizeof reason);
        AbortDecoding(StatusOf(reinterpret_cast<j_common_ptr>(cinfo)), reason);
    }
    std::size_t count = std::fread(source.buffer, 1, kSourceBufferBytes, source.file);
    if (count == 0) {
        auto* common = reinterpret_cast<j_common_ptr>(cinfo);
        if (source.startOfFile) {
            cinfo->err->msg_code = JERR_INPUT_EMPTY;
            cinfo->err->error_exit(common);
        }
        cinfo->err->msg_code = JWRN_JPEG_EOF;
        cinfo->err->emit_message(common, -1);
        source.buffer[0] = 0xFF;
        source.buffer[1] = JPEG_EOI;
        count = 2;
    }
    source.manager.next_input_byte = source.buffer;
    source.manager.bytes_in_buffer = count;
    source.startOfFile = false;
    return TRUE;
}

void SkipSource(j_decompress_ptr cinfo, long count) {
    jpeg_source_mgr& manager = SourceOf(cinfo).manager;
    while (count > static_cast<long>(manager.bytes_in_buffer)) {
        count -= static_cast<long>(manager.bytes_in_buffer);
        FillSource(cinfo);
    }
    if (count > 0) {
        manager.next_input_byte += count;
        manager.bytes_in_buffer -= static_cast<std::size_t>(count);
    }
}

void EndSource(j_decompress_ptr /*cinfo*/) {}

void UseCountedSource(j_decompress_ptr cinfo, CountedSource* source, std::FILE* in) {
    source->file = in;
    source->manager.init_source = StartSource;
    source->manager.fill_input_buffer = FillSource;
    source->manager.skip_input_data = SkipSource;
    source->manager.resync_to_restart = jpeg_resync_to_restart;
    source->manager.term_source = EndSource;
    source->manager.bytes_in_buffer = 0;
    source->manager.next_input_byte = nullptr;
    cinfo->src = &source->manager;
}

// The orientation of the first Exif APP1 segment, read by ReadApp1.
struct ExifFacts {
    bool seen = false;
    int orientation = 1;
};

int NextSourceByte(j_decompress_ptr cinfo) {
    jpeg_source_mgr* source = cinfo->src;
    if (source->bytes_in_buffer == 0) source->fill_input_buffer(cinfo);
    --source->bytes_in_buffer;
    return *source->next_input_byte++;
}

// libjpeg's processor of APP1 segments: reads the orientation of the first Exif one from its
// first kExifBytesKept bytes and skips the rest. The counted source never suspends.
boolean ReadApp1(j_decompress_ptr cinfo) {
    auto* facts = static_cast<ExifFacts*>(cinfo->client_data);
    const int high = NextSourceByte(cinfo);
    const long length = (static_cast<long>(high) << 8 | NextSourceByte(cinfo)) - 2;
    if (length <= 0) return TRUE;
    uint8_t kept[kExifBytesKept];
    const auto keep = static_cast<std::size_t>(std::min<long>(length, sizeof kept));
    for (std::size_t i = 0; i < keep; ++i) kept[i] = static_cast<uint8_t>(NextSourceByte(cinfo));
    if (length > static_cast<long>(keep)) {
        cinfo->src->skip_input_data(cinfo, length - static_cast<long>(keep));
    }
    if (!facts->seen && keep >= 6 && std::memcmp(kept, "Exif\0\0", 6) == 0) {
        facts->seen = true;
        facts->orientation = ExifSegmentOrientation(kept, keep);
    }
    return TRUE;
}

// libjpeg's decompressor, destroyed however the reading ends; jpeg_destroy_decompress accepts one
// that was never created.
class JpegReader {
  public:
    JpegReader() : cinfo_(), errors_(), progress_(), source_() {
        cinfo_.err = jpeg_std_error(&errors_.manager);
        errors_.manager.error_exit = OnJpegError;
        errors_.manager.emit_message = OnJpegMessage;
        errors_.manager.output_message = SilenceJpegOutput;
        progress_.progress_monitor = LimitScans;
    }
    ~JpegReader() { jpeg_destroy_decompress(&cinfo_); }
    JpegReader(const JpegReader&) = delete;
    JpegReader& operator=(const JpegReader&) = delete;

    jpeg_decompress_struct* cinfo() { return &cinfo_; }
    jpeg_progress_mgr* progress() { return &progress_; }
    CountedSource* source() { return &source_; }
    DecoderStatus& status() { return errors_.status; }
    // The orientation its Exif segment gives, once the header is read.
    int orientation() const { return exif_.orientation; }
    ExifFacts* exif() { return &exif_; }

  private:
    jpeg_decompress_struct cinfo_;
    JpegErrors errors_;
    jpeg_progress_mgr progress_;
    CountedSource source_;
    ExifFacts exif_;
};

// Chooses the output colour space: gray for one component, RGB for YCbCr and RGB.
bool ChooseColour(jpeg_decompress_struct* cinfo) {
    switch (cinfo->jpeg_color_space) {
        case JCS_GRAYSCALE:
            cinfo->out_color_space = JCS_GRAYSCALE;
            return false;
        case JCS_YCbCr:
        case JCS_RGB:
            cinfo->out_color_space = JCS_RGB;
            return true;
        case JCS_CMYK:
        case JCS_YCCK:
            throw image_error("JPEG: CMYK images are not supported; convert it to RGB first");
        default:
            throw image_error("JPEG: colour space of " + std::to_string(cinfo->num_components) +
                              " components is not supported");
    }
}

// The blocks of 8 x 8 coefficients of every component, once the header is read.
int64_t BlockCount(jpeg_decompress_struct* cinfo) {
    int64_t blocks = 0;
    for (int i = 0; i < cinfo->num_components; ++i) {
        const jpeg_component_info& component = cinfo->comp_info[i];
        blocks += static_cast<int64_t>(component.width_in_blocks) * component.height_in_blocks;
    }
    return blocks;
}

// The coefficients a progressive or multi-scan image keeps for the whole image until its last
// scan; a single-scan image is decoded a few block rows at a time.
int64_t CoefficientBytes(jpeg_decompress_struct* cinfo) {
    if (!jpeg_has_multiple_scans(cinfo)) return 0;
    return BlockCount(cinfo) * static_cast<int64_t>(sizeof(JBLOCK));
}

[[noreturn]] void ThrowFailure(const DecoderStatus& status) { throw image_error(status.reason); }

// Reads the markers up to the first scan into `reader`, allows the stream the most such an image
// can be coded in, and chooses the output colour space. Returns the header's facts.
ImageHeader ReadJpegHeader(JpegReader& reader, std::FILE* in) {
    jpeg_decompress_struct* cinfo = reader.cinfo();
    if (!RunGuarded(reader.status(), [&] {
            jpeg_create_decompress(cinfo);
            cinfo->progress = reader.progress();
            UseCountedSource(cinfo, reader.source(), in);
            cinfo->client_data = reader.exif();
            jpeg_set_marker_processor(cinfo, JPEG_APP0 + 1, ReadApp1);
            jpeg_read_header(cinfo, TRUE);
        })) {
        ThrowFailure(reader.status());
    }
    reader.source()->allowance.AllowImage(static_cast<int32_t>(cinfo->image_width),
                                          static_cast<int32_t>(cinfo->image_height),
                                          BlockCount(cinfo) * kMostBytesPerBlock);
    ImageHeader header;
    header.width = static_cast<int32_t>(cinfo->image_width);
    header.height = static_cast<int32_t>(cinfo->image_height);
    header.colour = ChooseColour(cinfo);
    header.decoderBytes = CoefficientBytes(cinfo);
    return header;
}

// Starts the decompression and checks that the rows come out as the header said.
void StartJpegRows(JpegReader& reader, const ImageHeader& header) {
    jpeg_decompress_struct* cinfo = reader.cinfo();
    if (!RunGuarded(reader.status(), [&] { jpeg_start_decompress(cinfo); })) {
        ThrowFailure(reader.status());
    }
    if (cinfo->output_components != (header.colour ? 3 : 1) ||
        cinfo->output_width != cinfo->image_width || cinfo->output_height != cinfo->image_height) {
        throw image_error("JPEG: unexpected output layout");
    }
}

// The rows of a JPEG, decoded one at a time.
class JpegRows : public RowSource {
  public:
    explicit JpegRows(std::FILE* in) {
        header_ = ReadJpegHeader(reader_, in);
        const ImageHeader& header = header_;
        layout_.format = ImageFormat::kJpeg;
        layout_.width = header.width;
        layout_.height = header.height;
        layout_.channels = header.colour ? 3 : 1;
        layout_.bits = 8;
        layout_.maxValue = 255;
        layout_.blockWidth = header.width;
        layout_.decoderBytes = header.decoderBytes;
        layout_.orientation = reader_.orientation();
    }

    void NextRow(uint8_t* row) override {
        jpeg_decompress_struct* cinfo = reader_.cinfo();
        // Starting allocates the decoder's buffers, and for a progressive image reads every scan
        // into its coefficients: only once the caller, having seen decoderBytes, reads.
        if (!started_) {
            StartJpegRows(reader_, header_);
            started_ = true;
        }
        if (!RunGuarded(reader_.status(), [&] {
                JSAMPROW rows = row;
                jpeg_read_scanlines(cinfo, &rows, 1);
                if (cinfo->output_scanline == cinfo->output_height) jpeg_finish_decompress(cinfo);
            })) {
            ThrowFailure(reader_.status());
        }
    }

  private:
    JpegReader reader_;
    ImageHeader header_;
    bool started_ = false;
};

}  // namespace

DecodedImage ReadJpeg(std::FILE* in, const ImageSizeCheck& admit, const DecodeChoices& choices) {
    JpegReader reader;
    jpeg_decompress_struct* cinfo = reader.cinfo();
    const ImageHeader header = ReadJpegHeader(reader, in);
    const int orientation = choices.autoOrient ? reader.orientation() : 1;
    if (admit) admit(OrientedHeader(header, orientation));

    DecodedImage image = AllocateDecodedImage(header, ImageFormat::kJpeg, 255);
    StartJpegRows(reader, header);
    if (!RunGuarded(reader.status(), [&] {
            while (cinfo->output_scanline < cinfo->output_height) {
                JSAMPROW row = image.row(static_cast<int32_t>(cinfo->output_scanline));
                jpeg_read_scanlines(cinfo, &row, 1);
            }
            jpeg_finish_decompress(cinfo);
        })) {
        ThrowFailure(reader.status());
    }
    int64_t samples = static_cast<int64_t>(header.width) * header.height * (header.colour ? 3 : 1);
    image.raster = RasterCount{samples, samples, false, 255};
    OrientImage(orientation, &image);
    return image;
}

std::unique_ptr<RowSource> OpenJpegRows(std::FILE* in) { return std::make_unique<JpegRows>(in); }

}  // namespace tarvel

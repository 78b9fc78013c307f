#include "image/jpeg.h"

#include <cstdio>
#include <string>

#include "image/decoder_status.h"
#include "image/image_error.h"
#include "image/jpeg_library.h"

namespace tarvel {
namespace {

// A progressive file may hold any number of scans, each a pass over the whole image: a few
// kilobytes of empty scans could keep the decoder busy for hours. Real encoders write about ten.
constexpr int kMostScans = 1000;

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

// libjpeg's decompressor, destroyed however the reading ends; jpeg_destroy_decompress accepts one
// that was never created.
class JpegReader {
  public:
    JpegReader() : cinfo_(), errors_(), progress_() {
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
    DecoderStatus& status() { return errors_.status; }

  private:
    jpeg_decompress_struct cinfo_;
    JpegErrors errors_;
    jpeg_progress_mgr progress_;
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

// The coefficients a progressive or multi-scan image keeps for the whole image until its last
// scan; a single-scan image is decoded a few block rows at a time.
int64_t CoefficientBytes(jpeg_decompress_struct* cinfo) {
    if (!jpeg_has_multiple_scans(cinfo)) return 0;
    int64_t blocks = 0;
    for (int i = 0; i < cinfo->num_components; ++i) {
        const jpeg_component_info& component = cinfo->comp_info[i];
        blocks += static_cast<int64_t>(component.width_in_blocks) * component.height_in_blocks;
    }
    return blocks * static_cast<int64_t>(sizeof(JBLOCK));
}

[[noreturn]] void ThrowFailure(const DecoderStatus& status) { throw image_error(status.reason); }

}  // namespace

DecodedImage ReadJpeg(std::FILE* in, const ImageSizeCheck& admit) {
    JpegReader reader;
    jpeg_decompress_struct* cinfo = reader.cinfo();
    if (!RunGuarded(reader.status(), [&] {
            jpeg_create_decompress(cinfo);
            cinfo->progress = reader.progress();
            jpeg_stdio_src(cinfo, in);
            jpeg_read_header(cinfo, TRUE);
        })) {
        ThrowFailure(reader.status());
    }
    ImageHeader header;
    header.width = static_cast<int32_t>(cinfo->image_width);
    header.height = static_cast<int32_t>(cinfo->image_height);
    header.colour = ChooseColour(cinfo);
    header.decoderBytes = CoefficientBytes(cinfo);
    if (admit) admit(header);

    DecodedImage image = AllocateDecodedImage(header, ImageFormat::kJpeg, 255);
    if (!RunGuarded(reader.status(), [&] { jpeg_start_decompress(cinfo); })) {
        ThrowFailure(reader.status());
    }
    if (cinfo->output_components != (header.colour ? 3 : 1) ||
        cinfo->output_width != cinfo->image_width || cinfo->output_height != cinfo->image_height) {
        throw image_error("JPEG: unexpected output layout");
    }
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
    return image;
}

}  // namespace tarvel

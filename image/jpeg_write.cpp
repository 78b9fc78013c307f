#include "image/jpeg_write.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "image/decoder_status.h"
#include "image/image_error.h"
#include "image/image_file.h"
#include "image/jpeg_library.h"

namespace tarvel {
namespace {

// The compressor and its error manager, whose callbacks find `status` beside the manager.
struct JpegWriter {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr manager{};
    DecoderStatus status;
    unsigned char* bytes = nullptr;  // the compressed file, allocated by libjpeg's memory target
    unsigned long size = 0;          // NOLINT(google-runtime-int): libjpeg's own type

    JpegWriter() = default;
    ~JpegWriter() {
        jpeg_destroy_compress(&cinfo);
        std::free(bytes);
    }
    JpegWriter(const JpegWriter&) = delete;
    JpegWriter& operator=(const JpegWriter&) = delete;
};

void OnCompressError(j_common_ptr cinfo) {
    char message[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, message);
    char reason[sizeof(DecoderStatus::reason)];
    std::snprintf(reason, sizeof reason, "JPEG: %s", message);
    // client_data holds the writer, set before any call that can fail.
    AbortDecoding(static_cast<JpegWriter*>(cinfo->client_data)->status, reason);
}

// The compressor's messages are traces and warnings about nothing the caller controls.
void IgnoreCompressMessage(j_common_ptr /*cinfo*/, int /*level*/) {}

}  // namespace

void WriteJpeg(const ImageRgb& image, int quality, std::FILE* out) {
    if (quality < 1 || quality > 100) {
        throw image_error("JPEG: quality " + std::to_string(quality) + " outside 1..100");
    }
    auto writer = std::make_unique<JpegWriter>();
    jpeg_compress_struct* cinfo = &writer->cinfo;
    cinfo->err = jpeg_std_error(&writer->manager);
    writer->manager.error_exit = OnCompressError;
    writer->manager.emit_message = IgnoreCompressMessage;
    cinfo->client_data = writer.get();
    if (!RunGuarded(writer->status, [&] {
            jpeg_create_compress(cinfo);
            jpeg_mem_dest(cinfo, &writer->bytes, &writer->size);
            cinfo->image_width = static_cast<JDIMENSION>(image.width);
            cinfo->image_height = static_cast<JDIMENSION>(image.height);
            cinfo->input_components = 3;
            cinfo->in_color_space = JCS_RGB;
            jpeg_set_defaults(cinfo);
            jpeg_set_quality(cinfo, quality, TRUE);
            // Full-resolution chroma: a painted picture is all sharp colour edges, which
            // subsampled chroma smears across a region's border.
            cinfo->comp_info[0].h_samp_factor = 1;
            cinfo->comp_info[0].v_samp_factor = 1;
            cinfo->optimize_coding = TRUE;
            jpeg_start_compress(cinfo, TRUE);
            while (cinfo->next_scanline < cinfo->image_height) {
                JSAMPROW row = image.rows[cinfo->next_scanline];
                jpeg_write_scanlines(cinfo, &row, 1);
            }
            jpeg_finish_compress(cinfo);
        })) {
        throw image_error(writer->status.reason);
    }
    WriteToStream(out, writer->bytes, writer->size);
    FlushStream(out);
}

}  // namespace tarvel

#include "image/jpeg_write.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "image/decoder_status.h"
#include "image/image_error.h"
#include "image/image_file.h"
#include "image/jpeg_library.h"
#include "image/window_writer.h"
#include "platform/atomic_file.h"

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

void CheckQuality(int quality) {
    if (quality < 1 || quality > 100) {
        throw image_error("JPEG: quality " + std::to_string(quality) + " outside 1..100");
    }
}

// Runs `step` on `writer`'s compressor, its failures thrown as image_error.
template <typename Step>
void Compress(JpegWriter* writer, Step step) {
    if (!RunGuarded(writer->status, step)) throw image_error(writer->status.reason);
}

// Creates the compressor of a width x height RGB picture of `quality`, whose bytes go where
// `setDestination` sends them, and starts it. Every JPEG tarvel writes is set up here.
template <typename SetDestination>
void StartJpeg(JpegWriter* writer, int64_t width, int64_t height, int quality,
               SetDestination setDestination) {
    jpeg_compress_struct* cinfo = &writer->cinfo;
    cinfo->err = jpeg_std_error(&writer->manager);
    writer->manager.error_exit = OnCompressError;
    writer->manager.emit_message = IgnoreCompressMessage;
    cinfo->client_data = writer;
    Compress(writer, [&] {
        jpeg_create_compress(cinfo);
        setDestination(cinfo);
        cinfo->image_width = static_cast<JDIMENSION>(width);
        cinfo->image_height = static_cast<JDIMENSION>(height);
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
    });
}

// Compresses `rows` rows, row i at samples + i * stride.
void CompressRows(JpegWriter* writer, const uint8_t* samples, int64_t rows, int64_t stride) {
    Compress(writer, [&] {
        for (int64_t y = 0; y < rows; ++y) {
            // libjpeg takes rows as non-const pointers but only reads them.
            auto* row = const_cast<JSAMPROW>(samples + y * stride);
            jpeg_write_scanlines(&writer->cinfo, &row, 1);
        }
    });
}

}  // namespace

void WriteJpeg(const ImageRgb& image, int quality, std::FILE* out) {
    CheckQuality(quality);
    auto writer = std::make_unique<JpegWriter>();
    StartJpeg(writer.get(), image.width, image.height, quality,
              [&](j_compress_ptr cinfo) { jpeg_mem_dest(cinfo, &writer->bytes, &writer->size); });
    CompressRows(writer.get(), image.data, image.height, image.stride);
    Compress(writer.get(), [&] { jpeg_finish_compress(&writer->cinfo); });
    WriteToStream(out, writer->bytes, writer->size);
    FlushStream(out);
}

// libjpeg's largest side.
constexpr int64_t kMostJpegSide = 65500;

struct JpegRowWriter::State {
    State(const std::string& path, int64_t height) : name(path), file(path), height(height) {}

    std::string name;
    AtomicFile file;
    int64_t height;
    JpegWriter writer;    // destroyed before the file it writes to
    int64_t written = 0;  // rows
};

JpegRowWriter::JpegRowWriter(const std::string& path, int64_t width, int64_t height, int quality) {
    RunNamedWrite(path, [&] {
        CheckQuality(quality);
        if (width < 1 || height < 1 || width > kMostJpegSide || height > kMostJpegSide) {
            throw image_error("JPEG: a picture of " + std::to_string(width) + " x " +
                              std::to_string(height) + " pixels (1 to " +
                              std::to_string(kMostJpegSide) + " a side)");
        }
        state_ = std::make_unique<State>(path, height);
        std::FILE* stream = state_->file.Stream();
        StartJpeg(&state_->writer, width, height, quality,
                  [&](j_compress_ptr cinfo) { jpeg_stdio_dest(cinfo, stream); });
    });
}

JpegRowWriter::~JpegRowWriter() = default;

void JpegRowWriter::WriteRows(const uint8_t* samples, int64_t rows, int64_t stride) {
    State& state = *state_;
    RunNamedWrite(state.name, [&] {
        if (rows < 0 || rows > state.height - state.written) {
            throw image_error("rows " + std::to_string(state.written) + " + " +
                              std::to_string(rows) + " are beyond the picture's " +
                              std::to_string(state.height));
        }
        CompressRows(&state.writer, samples, rows, stride);
        state.written += rows;
    });
}

void JpegRowWriter::Finish() {
    State& state = *state_;
    RunNamedWrite(state.name, [&] {
        if (state.written < state.height) {
            throw image_error("only " + std::to_string(state.written) + " of " +
                              std::to_string(state.height) + " rows were written");
        }
        Compress(&state.writer, [&] { jpeg_finish_compress(&state.writer.cinfo); });
        FlushStream(state.file.Stream());
        state.file.Commit();
    });
}

int64_t JpegWriterBytes(int64_t width, int64_t height) {
    const int64_t blocks = ((width + 7) / 8) * ((height + 7) / 8);
    // libjpeg's state, tables and row buffers: a few rows of the picture and a margin.
    return blocks * 3 * 64 * 2 + 16 * width * 3 + (int64_t{1} << 20);
}

}  // namespace tarvel

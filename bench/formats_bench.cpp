// The image formats against a whole run: reading PNG, JPEG and PPM and writing PNG and PPM of a
// 3840 x 2160 photograph (the bundled one scaled up), beside `tarvel 0.5 500 20 in out 1 1 csr 1`
// on the same picture.
//
//   formats_bench <work folder>
//
// The inputs are written into the work folder. Every figure is the median of several runs, in
// milliseconds; file reads come from the page cache.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/median.h"
#include "bench/photo_scale.h"
#include "bench/tarvel_runs.h"
#include "image/image_file.h"
#include "image/jpeg_library.h"
#include "image/png.h"
#include "image/ppm.h"
#include "image/read_image.h"

namespace tarvel {
namespace {

constexpr int32_t kWidth = 3840;
constexpr int32_t kHeight = 2160;
constexpr int kRuns = 7;
constexpr int kWholeRuns = 3;
// A common camera setting; the decoder's time hardly depends on it.
constexpr int kJpegQuality = 90;

// The centre kWidth x kHeight of the photograph scaled up until it covers that size.
std::unique_ptr<ImageRgb> Photo4k() {
    std::unique_ptr<ImageRgb> photo(LoadPpm(std::string(TARVEL_EXAMPLES) + "/earth_1024x512.ppm"));
    double scale = std::max(static_cast<double>(kWidth) / photo->width,
                            static_cast<double>(kHeight) / photo->height);
    int64_t pixels = static_cast<int64_t>(photo->width * scale + 1) *
                     static_cast<int64_t>(photo->height * scale + 1);
    std::unique_ptr<ImageRgb> large(ScalePhoto(*photo, pixels, 1));
    auto image = std::make_unique<ImageRgb>(kWidth, kHeight);
    int32_t left = (large->width - kWidth) / 2;
    int32_t top = (large->height - kHeight) / 2;
    for (int32_t y = 0; y < kHeight; ++y) {
        std::copy_n(large->rows[top + y] + int64_t{3} * left, int64_t{3} * kWidth, image->rows[y]);
    }
    return image;
}

void WriteJpeg(const ImageRgb& image, std::FILE* out) {
    jpeg_compress_struct cinfo = {};
    jpeg_error_mgr errors = {};
    cinfo.err = jpeg_std_error(&errors);  // the bench may end on an encoder error
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, out);
    cinfo.image_width = static_cast<JDIMENSION>(image.width);
    cinfo.image_height = static_cast<JDIMENSION>(image.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, kJpegQuality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = image.rows[cinfo.next_scanline];
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
}

// Writes `path` with `write` and returns the median milliseconds of kRuns writes.
template <typename Write>
double TimeWrites(const std::string& path, Write write) {
    std::vector<double> times;
    times.reserve(kRuns);
    for (int run = 0; run < kRuns; ++run) {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        if (!out) throw std::runtime_error(path + ": cannot create");
        times.push_back(Milliseconds([&] { write(out); }));
        std::fclose(out);
    }
    return Median(times);
}

double TimeReads(const std::string& path) {
    std::vector<double> times;
    times.reserve(kRuns);
    for (int run = 0; run < kRuns; ++run) {
        times.push_back(Milliseconds([&] { DecodeImage(path, nullptr); }));
    }
    return Median(times);
}

long FileBytes(const std::string& path) {
    InputFile in = OpenImageFile(path);
    std::fseek(in.get(), 0, SEEK_END);
    return std::ftell(in.get());
}

int Bench(const std::string& folder) {
    std::unique_ptr<ImageRgb> photo = Photo4k();
    const std::string ppm = folder + "/photo_4k.ppm";
    const std::string png = folder + "/photo_4k.png";
    const std::string jpeg = folder + "/photo_4k.jpg";
    double writePpm = TimeWrites(ppm, [&](std::FILE* out) { WritePpm(*photo, out); });
    double writePng = TimeWrites(png, [&](std::FILE* out) { WritePng(*photo, out); });
    TimeWrites(jpeg, [&](std::FILE* out) { WriteJpeg(*photo, out); });

    std::vector<double> wholeRuns;
    std::vector<double> fullStages;
    wholeRuns.reserve(kWholeRuns);
    fullStages.reserve(kWholeRuns);
    for (int run = 0; run < kWholeRuns; ++run) {
        RunSummary summary;
        wholeRuns.push_back(Milliseconds([&] {
            summary =
                RunTarvel(TARVEL_BINARY,
                          {"0.5", "500", "20", ppm, ppm + ".out.ppm", "1", "1", "csr", "1"}, 1, "");
        }));
        fullStages.push_back(summary.stageMilliseconds["Full"]);
    }
    double whole = Median(wholeRuns);
    // The run's painted output: flat regions, what the writer is mostly given.
    std::unique_ptr<ImageRgb> painted(LoadPpm(ppm + ".out.ppm"));
    const std::string paintedPng = folder + "/photo_4k_painted.png";
    double writePainted = TimeWrites(paintedPng, [&](std::FILE* out) { WritePng(*painted, out); });

    std::printf("%d x %d colour photograph; medians in ms (%d runs; whole runs: %d)\n", kWidth,
                kHeight, kRuns, kWholeRuns);
    std::printf("  %-34s %9s %9s %12s\n", "", "ms", "of a run", "file bytes");
    auto row = [&](const char* what, double ms, const std::string& path) {
        std::printf("  %-34s %9.1f %8.1f%% %12ld\n", what, ms, 100.0 * ms / whole, FileBytes(path));
    };
    row("read PNG (zlib level 1)", TimeReads(png), png);
    row("read JPEG (quality 90)", TimeReads(jpeg), jpeg);
    row("read PPM", TimeReads(ppm), ppm);
    row("write PNG (zlib level 1)", writePng, png);
    row("write PPM", writePpm, ppm);
    row("write PNG of the painted output", writePainted, paintedPng);
    std::printf("  %-34s %9.1f %8.1f%%\n", "whole run, process (1 1 csr 1)", whole, 100.0);
    std::printf("  %-34s %9.1f\n", "its Full stage line", Median(fullStages));
    return 0;
}

}  // namespace
}  // namespace tarvel

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: formats_bench <work folder>" << std::endl;
        return 1;
    }
    try {
        return tarvel::Bench(argv[1]);
    } catch (const std::exception& error) {
        std::cerr << "formats_bench: " << error.what() << std::endl;
        return 1;
    }
}

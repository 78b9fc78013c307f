// The image formats against a whole run: reading PNG, JPEG, TIFF and PPM and writing PNG, TIFF and
// PPM of a 3840 x 2160 photograph (the bundled one scaled up), beside
// `tarvel 0.5 500 20 in out 1 1 csr 1` on the same picture. The TIFFs are the program's own
// (Deflate level 1 after the predictor, strips) and, written here with libtiff, uncompressed
// strips and LZW tiles of 256 x 256.
//
//   formats_bench <work folder>
//
// The inputs are written into the work folder. Every figure is the median of several runs, in
// milliseconds; file reads come from the page cache.
#include <tiffio.h>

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
#include "image/tiff.h"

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
    return PhotoOfSize(*photo, kWidth, kHeight);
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

// Writes `image` to `path` as an 8-bit RGB TIFF of `compression`, in tiles of `tileSide` or, for 0,
// in strips of 16 rows.
void WriteTiffAs(const ImageRgb& image, const std::string& path, uint16_t compression,
                 uint32_t tileSide) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) throw std::runtime_error(path + ": cannot create");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    bool written = true;
    if (tileSide == 0) {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
        for (int32_t y = 0; y < image.height; ++y) {
            written =
                written && TIFFWriteScanline(tif, image.rows[y], static_cast<uint32_t>(y), 0) == 1;
        }
    } else {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, tileSide);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, tileSide);
        std::vector<uint8_t> tile(static_cast<std::size_t>(tileSide) * tileSide * 3);
        for (uint32_t y0 = 0; y0 < static_cast<uint32_t>(image.height); y0 += tileSide) {
            for (uint32_t x0 = 0; x0 < static_cast<uint32_t>(image.width); x0 += tileSide) {
                std::fill(tile.begin(), tile.end(), 0);
                for (uint32_t y = y0;
                     y < std::min(y0 + tileSide, static_cast<uint32_t>(image.height)); ++y) {
                    const uint32_t columns =
                        std::min(tileSide, static_cast<uint32_t>(image.width) - x0);
                    std::copy_n(image.rows[y] + int64_t{3} * x0, int64_t{3} * columns,
                                tile.data() + int64_t{3} * tileSide * (y - y0));
                }
                written = written && TIFFWriteTile(tif, tile.data(), x0, y0, 0, 0) >= 0;
            }
        }
    }
    TIFFClose(tif);
    if (!written) throw std::runtime_error(path + ": cannot write");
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
    const std::string tiff = folder + "/photo_4k.tif";
    const std::string tiffPlain = folder + "/photo_4k_plain.tif";
    const std::string tiffTiles = folder + "/photo_4k_lzw_tiles.tif";
    double writeTiff = TimeWrites(tiff, [&](std::FILE* out) { WriteTiff(*photo, out); });
    WriteTiffAs(*photo, tiffPlain, COMPRESSION_NONE, 0);
    WriteTiffAs(*photo, tiffTiles, COMPRESSION_LZW, 256);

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
    const std::string paintedTiff = folder + "/photo_4k_painted.tif";
    double writePaintedTiff =
        TimeWrites(paintedTiff, [&](std::FILE* out) { WriteTiff(*painted, out); });

    std::printf("%d x %d colour photograph; medians in ms (%d runs; whole runs: %d)\n", kWidth,
                kHeight, kRuns, kWholeRuns);
    std::printf("  %-34s %9s %9s %12s\n", "", "ms", "of a run", "file bytes");
    auto row = [&](const char* what, double ms, const std::string& path) {
        std::printf("  %-34s %9.1f %8.1f%% %12ld\n", what, ms, 100.0 * ms / whole, FileBytes(path));
    };
    row("read PNG (zlib level 1)", TimeReads(png), png);
    row("read JPEG (quality 90)", TimeReads(jpeg), jpeg);
    row("read TIFF (Deflate 1, strips)", TimeReads(tiff), tiff);
    row("read TIFF (uncompressed strips)", TimeReads(tiffPlain), tiffPlain);
    row("read TIFF (LZW, 256 x 256 tiles)", TimeReads(tiffTiles), tiffTiles);
    row("read PPM", TimeReads(ppm), ppm);
    row("write PNG (zlib level 1)", writePng, png);
    row("write TIFF (Deflate 1, strips)", writeTiff, tiff);
    row("write PPM", writePpm, ppm);
    row("write PNG of the painted output", writePainted, paintedPng);
    row("write TIFF of the painted output", writePaintedTiff, paintedTiff);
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

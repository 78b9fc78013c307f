// A segmentation's outputs written from its bands of roots (engine/root_bands.h), for images
// whose label map, picture or source would not fit in memory: nothing of the image's size is
// held, only bands of rows and a table of the regions.
//
// One pass over the bands from the top numbers the regions in the order their first pixel
// appears in raster order (the numbers LabelRoots gives), writes the label map by rows, measures
// the regions from the source's pixels (read again through its windows, a band at a time) and
// paints every picture but the mean colours, which need every region's mean first: they take a
// second pass over the bands. The boundary paint needs the labels of the row below, so the
// picture and the measures lag the labels by one row, carried from band to band.
//
// The files are the whole-image writers' (render/label_maps.h, WritePicture) byte for byte where
// the format is the same: .npy, 16-bit .pgm and .png label maps; PPM, PNG and JPEG pictures. A
// TIFF, label map or picture, is a tiled BigTIFF (image/window_writer.h) whose pixels are the
// whole-image writer's and whose bytes differ, since that writer stores strips. A .npy map is
// int32 as the whole-image one, and int64 when the regions are more than int32 numbers.
//
// Every file is written to a temporary beside its destination and put in place only once every
// output is complete: a failure at any point leaves no file and the destinations as they were.
// Errors are write_error whose what() begins with the file's name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/root_bands.h"
#include "image/pixel_windows.h"
#include "render/label_maps.h"
#include "tarvel/tarvel.h"

namespace tarvel {

// What to write. An empty name writes no such file.
struct StreamedOutputs {
    std::string labels;
    LabelMapFormat labelFormat = LabelMapFormat::kNpy;
    std::string picture;
    FileFormat pictureFormat = FileFormat::kPpm;  // kPpm, kPng, kJpeg or kTiff
    Paint paint = Paint::kIndex;
    int jpegQuality = kDefaultJpegQuality;
    bool stats = false;  // measure every region
};

// What the pass learnt of the regions, index = label.
struct StreamedRegions {
    int64_t count = 0;
    std::vector<int32_t> sizes;
    std::vector<RegionStats> stats;  // when asked for
};

// The side of the tiles of a streamed TIFF.
constexpr int64_t kStreamedTiffTileSide = 256;

// The most regions a run of width x height pixels can leave: when regions below `min` pixels are
// merged, none is smaller than `min` unless the image is; else one a pixel.
int64_t MostRegionsFor(int64_t width, int64_t height, bool merge, int64_t min);

// The bytes WriteStreamedOutputs holds at its largest for `regions` regions of a width x height
// segmentation in bands of `bandRows` rows, with a source of `channels` channels: the bands of
// labels, source pixels and picture, the region table, and the writers' own.
int64_t StreamedOutputsBytesFor(int64_t width, int64_t height, int64_t bandRows, int channels,
                                int64_t regions, const StreamedOutputs& outputs);

// Refuses, before the run, an output its writer could not write: a tiled TIFF picture or label
// map on a destination that cannot seek. Throws write_error as the writer would.
void CheckStreamedDestinations(const StreamedOutputs& outputs);

// Writes `outputs` for `regions`, reading `source` (of the regions' size) only when the
// measures, the mean colours or the boundaries need its pixels, each time from the top. Checks
// the label map's format against the region count before any file is made. Throws write_error,
// invalid_argument (a source of another size, a picture format that is none), and what the
// bands and the source throw.
StreamedRegions WriteStreamedOutputs(const RootBands& regions, PixelWindows* source,
                                     const StreamedOutputs& outputs);

}  // namespace tarvel

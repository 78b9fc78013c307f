// What the library's own front ends (the command line, the Python module) and the library itself
// reach beyond the public header for: what a tarvel::Image holds, and how a run of a caller's
// array is admitted and its outputs written. None of it is exported by the shared library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/budget/run_budget.h"
#include "image/image.h"
#include "tarvel/tarvel.h"

namespace tarvel {

// A colour image holds `rgb`, a gray one `gray`; never both.
struct Image::Pixels {
    std::unique_ptr<ImageRgb> rgb;
    std::unique_ptr<ImageGray> gray;
};

// The one way into an Image's representation.
struct ImageAccess {
    using Pixels = Image::Pixels;
    static Pixels* Of(const Image& image) { return image.pixels_.get(); }
    static Image From(std::unique_ptr<Pixels> pixels) {
        Image image;
        image.pixels_ = std::move(pixels);
        return image;
    }
};
using ImagePixels = ImageAccess::Pixels;

// The pixels of `image`; invalid_argument ("image", "0x0") for an empty one.
const ImagePixels& PixelsOf(const Image& image);
ImagePixels& PixelsOf(Image& image);

// The image that holds `pixels`.
inline Image ImageOf(std::unique_ptr<ImagePixels> pixels) {
    return ImageAccess::From(std::move(pixels));
}

// How a run was admitted: its budget, and whether and how it goes out of core.
struct RunAdmission {
    MemoryBudget budget;
    bool outOfCore = false;
    int32_t side = 0;          // the out-of-core tiles' side
    int32_t threads = 0;       // and the threads that work them
    int64_t scratchBytes = 0;  // the scratch space planned for
    std::string scratch;       // the scratch folder's parent
    int64_t globalLimit = -1;  // the bytes left for a global phase (-1: no limit)
};

// Admits a run of a width x height image of `channels` channels with `options` beside
// `otherBytes` (the decoding, a copy of the caller's array): in memory when SegmentBytes fits the
// budget; else, when `outOfCore` allows and the sort is a counting one, out of core with the
// largest tile side whose estimate fits and a scratch folder that can hold the spill files;
// else refused with resource_error, whose message gives the sizes. The one place that chooses.
// `streamedBytes`, when set, is a caller that streams the result from the bands instead of
// holding the labels: out of core, it holds streamedBytes(side) beside the engine with tiles of
// `side`, in place of otherBytes and the labels.
RunAdmission AdmitRun(int32_t width, int32_t height, int channels, const Options& options,
                      int64_t otherBytes, bool outOfCore,
                      const std::function<int64_t(int32_t side)>& streamedBytes = nullptr);

// SegmentFile's writers of a whole image: `picture` to outputs.picture (the format its name or
// pictureFormat asks for, jpegQuality) and `regions` to outputs.labels (the format its name asks
// for, labelBits), each replaced only once complete. Throws write_error naming the file, and
// invalid_argument for a name or labelBits no format has, before the file is touched.
void WriteOutputPicture(const Image& picture, const FileOutputs& outputs);
void WriteOutputLabels(const Segmentation& regions, const FileOutputs& outputs);

}  // namespace tarvel

// tarvel._tarvel: the Python front end of the core library, imported through the tarvel package.
//
// Every function converts its arguments with the GIL held (copying the array into the core's image
// type, narrowing k and sigma to float as the command line does), then releases the GIL for the
// segmentation, which touches no Python object, and takes it back to hand over the result. Refused
// calls raise TypeError, ValueError, MemoryError or OSError with the reason texts of the program's
// lines; nothing is printed.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "driver/arguments.h"
#include "driver/run_steps.h"
#include "graph/kelo_segment_gray.h"
#include "graph/kelo_segment_rgb.h"
#include "image/decoded_image.h"
#include "image/gray.h"
#include "image/image.h"
#include "image/image_error.h"
#include "image/read_image.h"
#include "platform/stage_report.h"
#include "python/docstrings.h"
#include "render/boundaries.h"
#include "render/label_colours.h"
#include "render/mean_colours.h"
#include "render/region_stats.h"
#include "render/root_colours.h"
#include "segment/forest.h"
#include "segment/region_labels.h"
#include "segment/run_budget.h"
#include "smooth/gauss_mask.h"

namespace py = pybind11;

namespace tarvel {
namespace {

// The Python exception a refused call raises.
enum class Refusal { kType, kValue, kMemory, kFile };

// Thrown where a call is refused, with or without the GIL; translated into `kind` on the way out.
class RefusedCall : public std::exception {
  public:
    RefusedCall(Refusal kind, std::string message) : kind(kind), message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    Refusal kind;

  private:
    std::string message_;
};

// pybind11 hands translators the exception by value.
void TranslateRefusal(std::exception_ptr raised) {  // NOLINT(performance-unnecessary-value-param)
    try {
        if (raised) std::rethrow_exception(raised);
    } catch (const RefusedCall& refused) {
        PyObject* types[] = {PyExc_TypeError, PyExc_ValueError, PyExc_MemoryError, PyExc_OSError};
        PyErr_SetString(types[static_cast<int>(refused.kind)], refused.what());
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, "not enough memory");
    }
}

// The parameters of one segmentation, as the core takes them.
struct Parameters {
    float k;
    float sigma;
    int32_t min;
    bool smooth;
    bool mergeSmall;
    std::string sort;
    int channelAxis;
    int64_t startLabel;
    py::object report;
};

// The core takes any sort text, reading all but "s" and "csr" as the truncating counting sort;
// from Python a misspelt name is refused instead of running that sort.
void CheckSort(const std::string& sort) {
    if (sort != "s" && sort != "csr" && sort != "csf")
        throw RefusedCall(Refusal::kValue, "sort must be 's', 'csr' or 'csf', not '" + sort + "'");
}

Parameters MakeParameters(double k, double sigma, int64_t minSize, bool smooth, bool mergeSmall,
                          std::string sort, int channelAxis, int64_t startLabel,
                          py::object report) {
    // The command line cannot spell a NaN (its parser reads "nan" as 0); refused here instead of
    // running a segmentation that can merge nothing.
    if (k != k) throw RefusedCall(Refusal::kValue, "k must be a number, not nan");
    // Refused before any file is opened, as in the program; named as the caller wrote it.
    if (smooth && !GaussMaskFits(NarrowToFloat(sigma))) {
        std::string sigmaText = py::repr(py::float_(sigma));
        throw RefusedCall(Refusal::kValue, "sigma " + sigmaText + " cannot be used for smoothing");
    }
    CheckSort(sort);
    if (!report.is_none() && !PyCallable_Check(report.ptr()))
        throw RefusedCall(Refusal::kType, "report must be callable or None");
    Parameters parameters;
    parameters.k = NarrowToFloat(k);
    parameters.sigma = NarrowToFloat(sigma);
    // Saturated like the command line's atoi-style min.
    parameters.min = static_cast<int32_t>(minSize < INT32_MIN   ? INT32_MIN
                                          : minSize > INT32_MAX ? INT32_MAX
                                                                : minSize);
    parameters.smooth = smooth;
    parameters.mergeSmall = mergeSmall;
    parameters.sort = std::move(sort);
    parameters.channelAxis = channelAxis;
    parameters.startLabel = startLabel;
    parameters.report = std::move(report);
    return parameters;
}

// The program's refusals before anything large is allocated: the image size, then the memory the
// run needs (with `readerBytes` of a file's decoder), which is returned. `where` starts the
// messages (the file's name, for a file).
MemoryBudget AdmitRun(int64_t width, int64_t height, bool isRgb, int64_t readerBytes,
                      const Parameters& parameters, Refusal sizeRefusal, const std::string& where) {
    std::string unsupported = UnsupportedSizeReason(width, height);
    if (!unsupported.empty()) throw RefusedCall(sizeRefusal, where + unsupported);
    int32_t w = static_cast<int32_t>(width);
    int32_t h = static_cast<int32_t>(height);
    MemoryBudget budget;
    budget.needed =
        EstimateRunBytes(w, h, isRgb, parameters.smooth, parameters.sigma) + readerBytes;
    budget.available = RunRoomBytes(isRgb, parameters.smooth);
    if (budget.available >= 0 && budget.needed > budget.available)
        throw RefusedCall(Refusal::kMemory, where + NotEnoughMemoryText(w, h, budget));
    return budget;
}

// What to pass instead of an array of `dtype`, for the TypeError that refuses it.
std::string Uint8Advice(const py::dtype& dtype) {
    std::string advice =
        "image must be a uint8 array, not " + std::string(py::str(dtype.attr("name"))) + ": ";
    switch (dtype.kind()) {
        case 'f':
            return advice +
                   "pass (image * 255).round().astype(numpy.uint8) for samples in 0..1, or "
                   "image.astype(numpy.uint8) for samples in 0..255";
        case 'b':
            return advice + "pass image.astype(numpy.uint8) * 255";
        case 'u':
        case 'i':
            return advice +
                   "pass image.astype(numpy.uint8) if the samples are in 0..255, or "
                   "(image >> 8).astype(numpy.uint8) for 16-bit samples";
        default:
            return advice + "pass an array of 8-bit samples";
    }
}

// The pixels of the caller's array in the core's image type: `gray` for a 2-D array, `rgb` for
// a 3-channel one; `name` and `budget` for the message of an allocation that fails all the same.
struct Source {
    std::unique_ptr<ImageGray> gray;
    std::unique_ptr<ImageRgb> rgb;
    int64_t width = 0;
    int64_t height = 0;
    std::string name = "image";
    MemoryBudget budget;
};

// Copies sample (row, column, channel) from base + row * rowStride + column * columnStride +
// channel * channelStride into `image`, whatever the array's layout.
template <typename Image>
void CopySamples(const uint8_t* base, py::ssize_t rowStride, py::ssize_t columnStride,
                 py::ssize_t channelStride, Image* image) {
    for (int32_t y = 0; y < image->height; ++y) {
        uint8_t* out = image->rows[y];
        const uint8_t* row = base + y * rowStride;
        for (int64_t x = 0; x < image->width; ++x) {
            for (int c = 0; c < Image::kSamples; ++c)
                out[x * Image::kSamples + c] = row[x * columnStride + c * channelStride];
        }
    }
}

// The caller's image array once its dtype and shape are checked: which axes hold the rows, the
// columns and (for colour) the channels.
struct ImageArray {
    py::array array;
    int rowAxis = 0;
    int columnAxis = 1;
    int channelAxis = -1;  // -1: a gray (H, W) array
    int64_t width() const { return array.shape(columnAxis); }
    int64_t height() const { return array.shape(rowAxis); }
    bool colour() const { return channelAxis >= 0; }
};

// Checks the caller's image: a uint8 array of shape (H, W), or of three channels on
// `channelAxis` with the rows and the columns on the other two axes in that order.
ImageArray CheckImage(const py::handle& object, int channelAxis) {
    ImageArray image;
    image.array = py::array::ensure(object);
    const py::array& array = image.array;
    if (!array) throw RefusedCall(Refusal::kType, "image must be a numpy.ndarray of uint8");
    if (array.dtype().kind() != 'u' || array.itemsize() != 1)
        throw RefusedCall(Refusal::kType, Uint8Advice(array.dtype()));
    if (array.ndim() == 2) return image;
    if (array.ndim() != 3) {
        std::string shape = py::str(array.attr("shape"));
        throw RefusedCall(Refusal::kValue,
                          "image must have shape (H, W) or (H, W, 3), not " + shape);
    }
    int axis = channelAxis < 0 ? channelAxis + 3 : channelAxis;
    if (axis < 0 || axis > 2) {
        throw RefusedCall(Refusal::kValue, "channel_axis " + std::to_string(channelAxis) +
                                               " is out of range for a 3-D image");
    }
    py::ssize_t channels = array.shape(axis);
    if (channels == 4) {
        std::string drop = axis == 2 ? "image[..., :3]"
                                     : "image.take(range(3), axis=" + std::to_string(axis) + ")";
        throw RefusedCall(
            Refusal::kValue,
            "image has 4 channels: an alpha channel is not segmented; drop it with " + drop);
    }
    if (channels != 3) {
        throw RefusedCall(Refusal::kValue, "image must have 3 channels on channel_axis " +
                                               std::to_string(channelAxis) + ", not " +
                                               std::to_string(channels));
    }
    image.channelAxis = axis;
    image.rowAxis = axis == 0 ? 1 : 0;
    image.columnAxis = axis == 2 ? 1 : 2;
    return image;
}

// Copies a checked image whose sides AdmitRun (or the labels) accepted.
Source CopySource(const ImageArray& image) {
    Source source;
    source.width = image.width();
    source.height = image.height();
    const py::array& array = image.array;
    const uint8_t* base = static_cast<const uint8_t*>(array.data());
    int32_t width = static_cast<int32_t>(source.width);
    int32_t height = static_cast<int32_t>(source.height);
    py::ssize_t rowStride = array.strides(image.rowAxis);
    py::ssize_t columnStride = array.strides(image.columnAxis);
    if (image.colour()) {
        source.rgb.reset(new ImageRgb(width, height));
        CopySamples(base, rowStride, columnStride, array.strides(image.channelAxis),
                    source.rgb.get());
    } else {
        source.gray.reset(new ImageGray(width, height));
        CopySamples(base, rowStride, columnStride, 0, source.gray.get());
    }
    return source;
}

// Checks and copies the caller's image for a run with `parameters`.
Source PrepareSource(const py::handle& object, const Parameters& parameters) {
    ImageArray image = CheckImage(object, parameters.channelAxis);
    MemoryBudget budget =
        AdmitRun(image.width(), image.height(), image.colour(), 0, parameters, Refusal::kValue, "");
    Source source = CopySource(image);
    source.budget = budget;
    return source;
}

// Keeps the stage reports of a run made without the GIL, for the caller's callable afterwards.
class KeptReports final : public StageSink {
  public:
    // The caller knows the image's sides; only the stage and its time are kept.
    void Report(int32_t /*width*/, int32_t /*height*/, const char* label,
                double milliseconds) override {
        reports_.emplace_back(label, milliseconds);
    }
    void HandTo(const py::object& report) const {
        if (report.is_none()) return;
        for (const auto& kept : reports_) report(kept.first, kept.second);
    }

  private:
    std::vector<std::pair<std::string, double>> reports_;
};

// Runs the gray or the colour segmenter on `source` without the GIL, then hands the stage
// reports to the caller's callable. An allocation that fails although the budget admitted the
// run is reported as the program reports it.
template <typename Consume>
void SegmentSource(const Source& source, const Parameters& parameters, Consume consume) {
    KeptReports reports;
    try {
        py::gil_scoped_release released;
        // The program's sequence: the segmenter's construction timed as "Inicialization", then
        // the run and `consume(forest)` timed as "Full".
        const Arguments run{
            parameters.sigma,  parameters.k,          parameters.min,  source.name,          "",
            parameters.smooth, parameters.mergeSmall, parameters.sort, source.rgb != nullptr};
        auto asItStands = [](const auto& image) { return &image; };
        if (source.rgb) {
            SegmentImage<KeloSegmentRgb>(run, *source.rgb, asItStands, consume, &reports);
        } else {
            SegmentImage<KeloSegmentGray>(run, *source.gray, asItStands, consume, &reports);
        }
    } catch (const std::bad_alloc& failure) {
        throw RefusedCall(Refusal::kMemory, LateShortageText(source.name, failure, source.budget));
    }
    reports.HandTo(parameters.report);
}

// The labels of `source` from parameters.startLabel on, as an int32 (H, W) array.
py::array_t<int32_t> LabelSource(const Source& source, const Parameters& parameters) {
    // The largest label is at most startLabel + pixels - 1; it must fit 32 bits.
    int64_t pixels = source.width * source.height;
    if (parameters.startLabel < INT32_MIN || parameters.startLabel > INT32_MAX - (pixels - 1)) {
        throw RefusedCall(Refusal::kValue, "start_label " + std::to_string(parameters.startLabel) +
                                               " leaves no room for the labels of " +
                                               std::to_string(pixels) + " pixels in 32 bits");
    }
    py::array_t<int32_t> labels({source.height, source.width});
    int32_t* out = labels.mutable_data();
    int32_t start = static_cast<int32_t>(parameters.startLabel);
    SegmentSource(source, parameters, [&](const Forest& forest) {
        LabelRegions(forest, out);
        if (start != 0) {
            for (int64_t p = 0; p < pixels; ++p) out[p] += start;
        }
    });
    return labels;
}

// A uint8 array holding `image`: (H, W, 3) for colour, (H, W) for gray.
template <typename Image>
py::array_t<uint8_t> ToArray(const Image& image) {
    std::vector<py::ssize_t> shape = {image.height, image.width};
    if (Image::kSamples == 3) shape.push_back(3);
    py::array_t<uint8_t> array(shape);
    std::memcpy(array.mutable_data(), image.data, static_cast<std::size_t>(array.nbytes()));
    return array;
}

// The file argument as a path string: str, bytes or os.PathLike.
std::string PathText(const py::object& path) {
    py::object fspath = py::module_::import("os").attr("fsdecode")(path);
    return fspath.cast<std::string>();
}

// Reads `path` in any format the readers know, without the GIL; `admit` sees the header first.
// The program's warnings about the raster become RuntimeWarnings.
DecodedImage LoadImage(const std::string& path, const ImageSizeCheck& admit) {
    DecodedImage image;
    {
        py::gil_scoped_release released;
        try {
            image = DecodeImage(path, admit);
        } catch (const image_error& error) {
            throw RefusedCall(Refusal::kFile, path + ": " + error.reason());
        }
    }
    for (const std::string& warning : RasterWarnings(path, image.raster)) {
        if (PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) != 0)
            throw py::error_already_set();
    }
    return image;
}

py::array_t<int32_t> Segment(const py::object& image, double k, double sigma, int64_t minSize,
                             bool smooth, bool mergeSmall, std::string sort, int channelAxis,
                             int64_t startLabel, py::object report) {
    Parameters parameters = MakeParameters(k, sigma, minSize, smooth, mergeSmall, std::move(sort),
                                           channelAxis, startLabel, std::move(report));
    return LabelSource(PrepareSource(image, parameters), parameters);
}

py::array_t<uint8_t> PaintedImage(const py::object& image, double k, double sigma, int64_t minSize,
                                  bool smooth, bool mergeSmall, std::string sort, int channelAxis,
                                  int64_t startLabel, py::object report) {
    Parameters parameters = MakeParameters(k, sigma, minSize, smooth, mergeSmall, std::move(sort),
                                           channelAxis, startLabel, std::move(report));
    Source source = PrepareSource(image, parameters);
    ImageRgb painted(static_cast<int32_t>(source.width), static_cast<int32_t>(source.height));
    SegmentSource(source, parameters,
                  [&](const Forest& forest) { ColorRegions(forest, &painted); });
    return ToArray(painted);
}

py::array_t<uint8_t> Read(const py::object& path) {
    ImageSizeCheck admit = [](const ImageHeader& header) {
        std::string unsupported = UnsupportedSizeReason(header.width, header.height);
        if (!unsupported.empty()) throw image_error(unsupported);
    };
    DecodedImage image = LoadImage(PathText(path), admit);
    return image.colour ? ToArray(*image.rgb) : ToArray(*image.gray);
}

py::array_t<int32_t> SegmentFile(const py::object& path, double k, double sigma, int64_t minSize,
                                 bool smooth, bool mergeSmall, std::string sort, int channelAxis,
                                 int64_t startLabel, py::object report) {
    Parameters parameters = MakeParameters(k, sigma, minSize, smooth, mergeSmall, std::move(sort),
                                           channelAxis, startLabel, std::move(report));
    std::string file = PathText(path);
    Source source;
    ImageSizeCheck admit = [&](const ImageHeader& header) {
        source.budget = AdmitRun(header.width, header.height, header.colour, header.decoderBytes,
                                 parameters, Refusal::kFile, file + ": ");
    };
    DecodedImage image = LoadImage(file, admit);
    source.width = image.width();
    source.height = image.height();
    source.rgb = std::move(image.rgb);
    source.gray = std::move(image.gray);
    source.name = file;
    return LabelSource(source, parameters);
}

// The caller's labels renumbered 0 .. n-1 in the order each first appears in raster order, as
// the render functions take them; for labels from segment() that is the labels less
// start_label. The table's roots are the regions' first pixels.
struct DenseLabels {
    std::vector<int32_t> labels;
    RegionTable table;
    std::vector<int64_t> values;  // the caller's label of every region
};

// Numbers the labels through `index`, which maps a caller's label to its slot (-1 when unseen).
template <typename Index>
void Renumber(const int64_t* labels, int64_t pixels, Index& index, DenseLabels* dense) {
    for (int64_t p = 0; p < pixels; ++p) {
        int32_t& slot = index(labels[p]);
        if (slot < 0) {
            slot = dense->table.Count();
            dense->table.roots.push_back(static_cast<int32_t>(p));
            dense->table.sizes.push_back(0);
            dense->values.push_back(labels[p]);
        }
        dense->labels[static_cast<std::size_t>(p)] = slot;
        ++dense->table.sizes[static_cast<std::size_t>(slot)];
    }
}

DenseLabels MakeDense(const py::array_t<int64_t>& labels) {
    const int64_t* values = labels.data();
    const int64_t pixels = labels.size();
    DenseLabels dense;
    dense.labels.resize(static_cast<std::size_t>(pixels));
    int64_t low = INT64_MAX;
    int64_t high = INT64_MIN;
    for (int64_t p = 0; p < pixels; ++p) {
        low = std::min(low, values[p]);
        high = std::max(high, values[p]);
    }
    // Labels from segment() span at most one value per pixel: a table indexed by value. Anything
    // sparser goes through a hash map.
    if (high - low < pixels && high - low >= 0) {
        std::vector<int32_t> slots(static_cast<std::size_t>(high - low + 1), -1);
        auto index = [&](int64_t v) -> int32_t& {
            return slots[static_cast<std::size_t>(v - low)];
        };
        Renumber(values, pixels, index, &dense);
    } else {
        std::unordered_map<int64_t, int32_t> slots;
        auto index = [&](int64_t v) -> int32_t& { return slots.emplace(v, -1).first->second; };
        Renumber(values, pixels, index, &dense);
    }
    return dense;
}

// Checks the caller's labels, an integer (H, W) array, and returns them as int64.
py::array_t<int64_t> CheckLabels(const py::handle& object) {
    py::array array = py::array::ensure(object);
    if (!array) throw RefusedCall(Refusal::kType, "labels must be a numpy.ndarray of integers");
    char kind = array.dtype().kind();
    if (kind != 'i' && kind != 'u') {
        std::string dtype = py::str(array.dtype().attr("name"));
        throw RefusedCall(Refusal::kType, "labels must be an integer array, not " + dtype);
    }
    if (array.ndim() != 2) {
        std::string shape = py::str(array.attr("shape"));
        throw RefusedCall(Refusal::kValue, "labels must have shape (H, W), not " + shape);
    }
    std::string unsupported = UnsupportedSizeReason(array.shape(1), array.shape(0));
    if (!unsupported.empty()) throw RefusedCall(Refusal::kValue, unsupported);
    return py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(array);
}

// Checks and copies the caller's image for labels of `labels`' shape.
Source ImageForLabels(const py::handle& object, int channelAxis,
                      const py::array_t<int64_t>& labels) {
    ImageArray image = CheckImage(object, channelAxis);
    if (image.width() != labels.shape(1) || image.height() != labels.shape(0)) {
        std::string shape = py::str(labels.attr("shape"));
        throw RefusedCall(Refusal::kValue, "the image is " + std::to_string(image.width()) + "x" +
                                               std::to_string(image.height()) +
                                               " pixels, the labels have shape " + shape);
    }
    return CopySource(image);
}

std::vector<RegionStats> MeasureSource(const DenseLabels& dense, const Source& source) {
    if (source.rgb) return MeasureRegions(dense.labels.data(), dense.table, *source.rgb);
    return MeasureRegions(dense.labels.data(), dense.table, *source.gray);
}

py::array_t<uint8_t> Paint(const py::object& labelsObject, const py::object& imageObject,
                           const std::string& mode, int channelAxis) {
    if (mode != "mean" && mode != "boundaries" && mode != "random") {
        throw RefusedCall(Refusal::kValue,
                          "mode must be 'mean', 'boundaries' or 'random', not '" + mode + "'");
    }
    py::array_t<int64_t> labels = CheckLabels(labelsObject);
    if (mode == "mean" && imageObject.is_none())
        throw RefusedCall(Refusal::kValue, "mode 'mean' needs the image");
    Source source;
    if (!imageObject.is_none()) source = ImageForLabels(imageObject, channelAxis, labels);
    DenseLabels dense = MakeDense(labels);
    ImageRgb painted(static_cast<int32_t>(labels.shape(1)), static_cast<int32_t>(labels.shape(0)));
    if (mode == "mean") {
        PaintMeanColours(dense.labels.data(), MeasureSource(dense, source), &painted);
    } else if (mode == "boundaries") {
        if (source.rgb) CopyAsRgb(*source.rgb, &painted);
        if (source.gray) CopyAsRgb(*source.gray, &painted);
        PaintBoundaries(dense.labels.data(), &painted);
    } else {
        PaintLabelColours(dense.labels.data(), &painted);
    }
    return ToArray(painted);
}

py::dict Stats(const py::object& labelsObject, const py::object& imageObject, int channelAxis) {
    py::array_t<int64_t> labels = CheckLabels(labelsObject);
    Source source = ImageForLabels(imageObject, channelAxis, labels);
    DenseLabels dense = MakeDense(labels);
    std::vector<RegionStats> stats = MeasureSource(dense, source);
    const py::ssize_t count = static_cast<py::ssize_t>(stats.size());
    py::array_t<int32_t> size(count);
    py::array_t<int32_t> left(count);
    py::array_t<int32_t> top(count);
    py::array_t<int32_t> right(count);
    py::array_t<int32_t> bottom(count);
    py::array_t<uint8_t> mean({count, py::ssize_t{3}});
    for (py::ssize_t i = 0; i < count; ++i) {
        const RegionStats& region = stats[static_cast<std::size_t>(i)];
        size.mutable_at(i) = region.size;
        left.mutable_at(i) = region.left;
        top.mutable_at(i) = region.top;
        right.mutable_at(i) = region.right;
        bottom.mutable_at(i) = region.bottom;
        for (py::ssize_t c = 0; c < 3; ++c) mean.mutable_at(i, c) = region.mean[c];
    }
    py::dict table;
    table["label"] = py::array_t<int64_t>(count, dense.values.data());
    table["size"] = size;
    table["left"] = left;
    table["top"] = top;
    table["right"] = right;
    table["bottom"] = bottom;
    table["mean"] = mean;
    return table;
}

// The keyword-only parameters every segmenting function takes after its first argument.
template <typename Function>
void DefineSegmenting(py::module_& module, const char* name, Function function,
                      const char* firstName, const char* doc) {
    module.def(name, function, py::arg(firstName), py::kw_only(), py::arg("k") = 500.0,
               py::arg("sigma") = 0.5, py::arg("min_size") = 20, py::arg("smooth") = true,
               py::arg("merge_small") = true, py::arg("sort") = "csr", py::arg("channel_axis") = -1,
               py::arg("start_label") = 0, py::arg("report") = py::none(), doc);
}

}  // namespace
}  // namespace tarvel

PYBIND11_MODULE(_tarvel, module) {
    using namespace tarvel;
    module.doc() = kModuleDoc;
    py::register_exception_translator(TranslateRefusal);
    DefineSegmenting(module, "segment", &Segment, "image", kSegmentDoc);
    DefineSegmenting(module, "segment_image", &PaintedImage, "image", kSegmentImageDoc);
    DefineSegmenting(module, "segment_file", &SegmentFile, "path", kSegmentFileDoc);
    module.def("read", &Read, py::arg("path"), kReadDoc);
    module.def("paint", &Paint, py::arg("labels"), py::arg("image") = py::none(), py::kw_only(),
               py::arg("mode") = "mean", py::arg("channel_axis") = -1, kPaintDoc);
    module.def("stats", &Stats, py::arg("labels"), py::arg("image"), py::kw_only(),
               py::arg("channel_axis") = -1, kStatsDoc);
    module.attr("__version__") = TARVEL_VERSION;
}

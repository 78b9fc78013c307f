// tarvel._tarvel: the Python front end of the library's public calls (tarvel/tarvel.h), imported
// through the tarvel package.
//
// Every function converts its arguments with the GIL held (copying the array into a tarvel::Image,
// the parameters into tarvel::Options, validated by the library as the command line's are), then
// releases the GIL for the segmentation, which touches no Python object, and takes it back to hand
// over the result. Refused calls raise TypeError, ValueError, MemoryError or OSError with the
// reason texts of the program's lines; nothing is printed.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/front_end.h"
#include "engine/region_labels.h"
#include "platform/run_stop.h"
#include "platform/same_file.h"
#include "platform/temporary_files.h"
#include "python/docstrings.h"
#include "python/tile_tasks.h"
#include "tarvel/tarvel.h"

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

// The parameters of one segmentation: the library's options and what only Python has.
struct Parameters {
    Options options;
    int channelAxis = -1;
    int64_t startLabel = 0;
    py::object report;
};

// The Python type of `value`, for messages.
std::string TypeName(const py::handle& value) {
    return py::str(py::type::of(value).attr("__name__"));
}

// A number parameter: any real number but a bool or a string; refused as TypeError naming
// `name` and what to pass, never with pybind11's dump of every argument.
double NumberArgument(const py::handle& value, const char* name) {
    if (PyBool_Check(value.ptr()) || !PyNumber_Check(value.ptr()) || PyUnicode_Check(value.ptr()) ||
        PyComplex_Check(value.ptr())) {
        throw RefusedCall(Refusal::kType, std::string(name) + " must be a number, not " +
                                              TypeName(value) + ": pass a float such as 500.0");
    }
    double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

// A whole-number parameter: an int (or a NumPy integer), not a bool.
int64_t IntegerArgument(const py::handle& value, const char* name) {
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
        throw RefusedCall(Refusal::kType, std::string(name) + " must be an int, not " +
                                              TypeName(value) + ": pass a whole number such as 20");
    }
    int overflow = 0;
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0) return overflow > 0 ? INT64_MAX : INT64_MIN;
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

// An int parameter within int32, saturated, refused as TypeError when it is no whole number.
int ClampedIntArgument(const py::handle& value, const char* name) {
    return static_cast<int>(
        std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, IntegerArgument(value, name))));
}

bool SwitchArgument(const py::handle& value, const char* name) {
    if (!PyBool_Check(value.ptr())) {
        throw RefusedCall(Refusal::kType,
                          std::string(name) + " must be True or False, not " + TypeName(value));
    }
    return value.ptr() == Py_True;
}

// The Python keyword of the library's parameter `parameter`, from the option table.
std::string PythonName(const std::string& parameter) {
    for (const OptionInfo& option : OptionTable()) {
        if (parameter == option.name) return option.python;
    }
    return parameter;
}

// The memory budget: None for what the machine offers, bytes as an int, or a size as the command
// line writes it ("512M", "16G"). An int goes through the command line's rule as its digits, so
// both refuse and hold to the machine the same sizes.
int64_t MemoryArgument(const py::handle& value) {
    if (value.is_none()) return 0;
    if (PyUnicode_Check(value.ptr())) return MemorySizeNamed(value.cast<std::string>());
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
        throw RefusedCall(Refusal::kType, "memory must be an int, a str or None, not " +
                                              TypeName(value) +
                                              ": pass bytes or a size such as '16G'");
    }
    return MemorySizeNamed(py::str(py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()))));
}

// The file argument as a path string: str, bytes or os.PathLike. A NUL inside is refused as
// open() refuses it.
std::string PathText(const py::object& path) {
    py::object fspath = py::module_::import("os").attr("fsdecode")(path);
    std::string text = fspath.cast<std::string>();
    if (text.find('\0') != std::string::npos) {
        throw RefusedCall(Refusal::kValue,
                          "embedded null byte in the path " + std::string(py::repr(fspath)));
    }
    return text;
}

Parameters MakeParameters(const py::object& k, const py::object& sigma, const py::object& minSize,
                          const py::object& smooth, const py::object& mergeSmall,
                          const py::object& sort, const py::object& memory,
                          const py::object& scratch, const py::object& channelAxis,
                          const py::object& startLabel, py::object report) {
    Parameters parameters;
    Options& options = parameters.options;
    options.k = NumberArgument(k, "k");
    options.sigma = NumberArgument(sigma, "sigma");
    options.min = IntegerArgument(minSize, "min_size");
    options.smooth = SwitchArgument(smooth, "smooth");
    options.merge = SwitchArgument(mergeSmall, "merge_small");
    if (!py::isinstance<py::str>(sort)) {
        throw RefusedCall(Refusal::kType, "sort must be a str, not " + TypeName(sort) +
                                              ": pass 's', 'csr' or 'csf'");
    }
    // The value as the caller wrote it, for the message that refuses it.
    std::unordered_map<std::string, std::string> given = {
        {"k", py::repr(k)}, {"sigma", py::repr(sigma)}, {"min", py::repr(minSize)}};
    given["memory"] = py::repr(memory);
    try {
        options.sort = SortNamed(sort.cast<std::string>());
        options.memory = MemoryArgument(memory);
        ValidateOptions(options);
    } catch (const invalid_argument& error) {
        auto value = given.find(error.parameter());
        throw RefusedCall(Refusal::kValue,
                          error.Describe(PythonName(error.parameter()),
                                         value == given.end() ? error.value() : value->second));
    }
    if (!scratch.is_none()) {
        if (!py::isinstance<py::str>(scratch) && !py::hasattr(scratch, "__fspath__")) {
            throw RefusedCall(Refusal::kType,
                              "scratch must be a str, a path or None, not " + TypeName(scratch));
        }
        options.scratch = PathText(scratch);
    }
    parameters.channelAxis = ClampedIntArgument(channelAxis, "channel_axis");
    parameters.startLabel = IntegerArgument(startLabel, "start_label");
    if (!report.is_none() && !PyCallable_Check(report.ptr()))
        throw RefusedCall(Refusal::kType, "report must be callable or None");
    parameters.report = std::move(report);
    return parameters;
}

// The program's refusals before anything large is allocated: the image size, then the memory of
// the copy and the segmentation. `where` starts the messages.
MemoryBudget AdmitArray(int64_t width, int64_t height, int channels, const Parameters& parameters) {
    std::string unsupported = UnsupportedSizeReason(width, height);
    if (!unsupported.empty()) throw RefusedCall(Refusal::kValue, unsupported);
    const int32_t w = static_cast<int32_t>(width);
    const int32_t h = static_cast<int32_t>(height);
    const Options& options = parameters.options;
    const int64_t copy = channels == 3 ? ImageRgb::BytesFor(w, h) : ImageGray::BytesFor(w, h);
    MemoryBudget budget;
    try {
        budget = AdmitRun(w, h, channels, options, copy, true).budget;
    } catch (const resource_error& error) {
        throw RefusedCall(Refusal::kMemory, error.what());
    }
    return budget;
}

// What to pass instead of an array of `dtype`, for the TypeError that refuses it.
std::string Uint8Advice(const py::dtype& dtype) {
    std::string advice =
        "image must be a uint8 array or a float32 or float64 one of samples in "
        "0..1, not " +
        std::string(py::str(dtype.attr("name"))) + ": ";
    switch (dtype.kind()) {
        case 'f':
            return advice +
                   "pass image.astype(numpy.float32) for samples in 0..1, or "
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

// The samples an image array may hold.
enum class SampleType { kUint8, kFloat32, kFloat64 };

// A float sample in 0..1 as 8 bits: v * 255, in double precision, rounded half up. The
// fraction is taken apart from the whole so that no addition of 0.5 rounds a sample just below
// a half up.
uint8_t ScaledSample(double value) {
    const double scaled = value * 255.0;
    const double whole = std::floor(scaled);
    return static_cast<uint8_t>(whole + (scaled - whole >= 0.5 ? 1.0 : 0.0));
}

// The caller's image array once its dtype and shape are checked: which axes hold the rows, the
// columns and (for colour) the channels.
struct ImageArray {
    py::array array;
    SampleType sample = SampleType::kUint8;
    int rowAxis = 0;
    int columnAxis = 1;
    int channelAxis = -1;  // -1: a gray (H, W) array
    int64_t width() const { return array.shape(columnAxis); }
    int64_t height() const { return array.shape(rowAxis); }
    int channels() const { return channelAxis >= 0 ? 3 : 1; }
};

// Refuses the float sample at (row, column, channel) of `image`, which is outside 0..1 or NaN,
// naming it by its index in the caller's array.
[[noreturn]] void RefuseSample(const ImageArray& image, int64_t row, int64_t column, int channel) {
    std::vector<int64_t> index(static_cast<std::size_t>(image.array.ndim()));
    index[static_cast<std::size_t>(image.rowAxis)] = row;
    index[static_cast<std::size_t>(image.columnAxis)] = column;
    if (image.channelAxis >= 0) index[static_cast<std::size_t>(image.channelAxis)] = channel;
    std::string where;
    py::tuple key(index.size());
    for (std::size_t axis = 0; axis < index.size(); ++axis) {
        where += (axis == 0 ? "" : ", ") + std::to_string(index[axis]);
        key[axis] = py::int_(index[axis]);
    }
    const std::string value = py::str(image.array[key]);
    throw RefusedCall(Refusal::kValue, "image[" + where + "] is " + value +
                                           ": a float image must hold samples from 0 to 1");
}

// Copies every sample of `image` into `out`, a float one scaled, whatever the array's layout:
// sample (row, column, channel) is at data + row * rowStride + column * columnStride +
// channel * channelStride.
template <typename Sample, typename Raster>
void CopySamples(const ImageArray& image, Raster* out) {
    const char* base = static_cast<const char*>(image.array.data());
    const py::ssize_t rowStride = image.array.strides(image.rowAxis);
    const py::ssize_t columnStride = image.array.strides(image.columnAxis);
    const py::ssize_t channelStride =
        image.channelAxis >= 0 ? image.array.strides(image.channelAxis) : 0;
    for (int32_t y = 0; y < out->height; ++y) {
        uint8_t* row = out->rows[y];
        for (int64_t x = 0; x < out->width; ++x) {
            for (int c = 0; c < Raster::kSamples; ++c) {
                Sample sample;
                std::memcpy(&sample, base + y * rowStride + x * columnStride + c * channelStride,
                            sizeof sample);
                if constexpr (std::is_floating_point_v<Sample>) {
                    if (!(sample >= 0 && sample <= 1)) RefuseSample(image, y, x, c);
                    row[x * Raster::kSamples + c] = ScaledSample(sample);
                } else {
                    row[x * Raster::kSamples + c] = sample;
                }
            }
        }
    }
}

// Checks the caller's image: a uint8, float32 or float64 array of shape (H, W), or of three
// channels on `channelAxis` with the rows and the columns on the other two axes in that order.
ImageArray CheckImage(const py::handle& object, int channelAxis) {
    ImageArray image;
    if (!py::isinstance<py::array>(object)) {
        if (!py::isinstance<py::list>(object) && !py::isinstance<py::tuple>(object)) {
            throw RefusedCall(Refusal::kType,
                              "image must be a numpy.ndarray of uint8, not " + TypeName(object));
        }
        throw RefusedCall(Refusal::kType, "image must be a numpy.ndarray of uint8, not " +
                                              TypeName(object) +
                                              ": pass numpy.asarray(image, dtype=numpy.uint8)");
    }
    image.array = py::reinterpret_borrow<py::array>(object);
    const py::array& array = image.array;
    const char kind = array.dtype().kind();
    if (kind == 'f' && array.itemsize() == 4) {
        image.sample = SampleType::kFloat32;
    } else if (kind == 'f' && array.itemsize() == 8) {
        image.sample = SampleType::kFloat64;
    } else if (kind != 'u' || array.itemsize() != 1) {
        throw RefusedCall(Refusal::kType, Uint8Advice(array.dtype()));
    }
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

// Copies a checked image whose sides were admitted into a tarvel::Image; a float sample outside
// 0..1 is refused (ValueError) as it is met.
template <typename Raster>
void CopyAs(const ImageArray& array, Raster* out) {
    switch (array.sample) {
        case SampleType::kUint8:
            return CopySamples<uint8_t>(array, out);
        case SampleType::kFloat32:
            return CopySamples<float>(array, out);
        case SampleType::kFloat64:
            break;
    }
    CopySamples<double>(array, out);
}

Image CopyImage(const ImageArray& array) {
    Image image(static_cast<int32_t>(array.width()), static_cast<int32_t>(array.height()),
                array.channels());
    if (array.channels() == 3) {
        CopyAs(array, PixelsOf(image).rgb.get());
    } else {
        CopyAs(array, PixelsOf(image).gray.get());
    }
    return image;
}

// An image to segment, the name its messages start with and the budget it was admitted with.
struct Source {
    Image image;
    std::string name = "image";
    MemoryBudget budget;
};

// Checks, admits and copies the caller's image for a run with `parameters`.
Source PrepareSource(const py::handle& object, const Parameters& parameters) {
    ImageArray array = CheckImage(object, parameters.channelAxis);
    Source source;
    source.budget = AdmitArray(array.width(), array.height(), array.channels(), parameters);
    source.image = CopyImage(array);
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

// Arrays of fewer pixels are segmented on the calling thread, without waiting on Python's signal
// handlers: they take milliseconds, about what a helper thread and its OpenMP team cost to start.
constexpr int64_t kLeastInterruptiblePixels = int64_t{1} << 20;

// Runs `work`, which must not touch Python, on a helper thread while this one, which holds the
// GIL, runs Python's signal handlers every tenth of a second. When one raises (KeyboardInterrupt
// on SIGINT), the runs are asked to stop (platform/run_stop.h), `work` is waited for, and the
// handler's exception goes on in place of what `work` did. SIGTERM and SIGHUP meanwhile remove
// the run's temporaries before they end the process. Elsewhere than in the main thread, where
// Python runs no handlers, this is `work` run on the helper.
template <typename Work>
void RunInterruptibly(const Work& work) {
    const TemporariesRemovedOnSignals removedOnSignals;
    std::mutex state;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr failure;
    std::thread helper([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        const std::lock_guard<std::mutex> hold(state);
        done = true;
        finished.notify_all();
    });
    bool interrupted = false;
    for (bool over = false; !over;) {
        {
            py::gil_scoped_release released;
            std::unique_lock<std::mutex> hold(state);
            over = finished.wait_for(hold, std::chrono::milliseconds(100), [&] { return done; });
        }
        if (!over && !interrupted && PyErr_CheckSignals() != 0) {
            interrupted = true;
            AskRunsToStop();
        }
    }
    helper.join();
    if (interrupted) {
        LetRunsGoOn();
        throw py::error_already_set();
    }
    if (failure) std::rethrow_exception(failure);
}

// Segments `source` without the GIL, then hands the stage reports to the caller's callable. An
// allocation that fails although the budget admitted the run is reported as the program reports
// it.
Segmentation SegmentSource(const Source& source, const Parameters& parameters) {
    KeptReports reports;
    Segmentation regions;
    try {
        const auto segment = [&] {
            regions = tarvel::Segment(source.image, parameters.options, &reports);
        };
        const int64_t pixels = static_cast<int64_t>(source.image.width()) * source.image.height();
        if (pixels >= kLeastInterruptiblePixels) {
            RunInterruptibly(segment);
        } else {
            const TemporariesRemovedOnSignals removedOnSignals;
            py::gil_scoped_release released;
            segment();
        }
    } catch (const resource_error& error) {
        throw RefusedCall(Refusal::kMemory, source.name + ": " + error.what());
    } catch (const std::bad_alloc& failure) {
        throw RefusedCall(Refusal::kMemory, LateShortageText(source.name, failure, source.budget));
    }
    reports.HandTo(parameters.report);
    return regions;
}

// The labels of `regions` from parameters.startLabel on, as an int32 (H, W) array.
py::array_t<int32_t> LabelArray(const Segmentation& regions, const Parameters& parameters) {
    const int64_t pixels = static_cast<int64_t>(regions.width) * regions.height;
    py::array_t<int32_t> labels(
        {static_cast<py::ssize_t>(regions.height), static_cast<py::ssize_t>(regions.width)});
    int32_t* out = labels.mutable_data();
    const int32_t start = static_cast<int32_t>(parameters.startLabel);
    for (int64_t p = 0; p < pixels; ++p)
        out[p] = regions.labels[static_cast<std::size_t>(p)] + start;
    return labels;
}

// Refuses a start_label whose labels for `pixels` pixels would not fit 32 bits, before the run.
void CheckStartLabel(const Parameters& parameters, int64_t pixels) {
    if (parameters.startLabel < INT32_MIN || parameters.startLabel > INT32_MAX - (pixels - 1)) {
        throw RefusedCall(Refusal::kValue, "start_label " + std::to_string(parameters.startLabel) +
                                               " leaves no room for the labels of " +
                                               std::to_string(pixels) + " pixels in 32 bits");
    }
}

// A uint8 array holding `image`: (H, W, 3) for colour, (H, W) for gray.
py::array_t<uint8_t> ToArray(const Image& image) {
    std::vector<py::ssize_t> shape = {image.height(), image.width()};
    if (image.channels() == 3) shape.push_back(3);
    py::array_t<uint8_t> array(shape);
    std::memcpy(array.mutable_data(), image.data(), static_cast<std::size_t>(array.nbytes()));
    return array;
}

// An output's name: as PathText, and not empty, which names no file (None asks for none).
std::string OutputPathText(const py::object& path, const char* keyword) {
    std::string text = PathText(path);
    if (text.empty()) {
        throw RefusedCall(Refusal::kValue, std::string(keyword) +
                                               " needs a file name, not an empty one; None "
                                               "writes none");
    }
    return text;
}

// The reader's warnings about the raster of `path`, as RuntimeWarnings.
void WarnAboutRaster(const std::string& path, const std::vector<std::string>& notes) {
    for (const std::string& note : notes) {
        std::string warning = path;
        warning += ": ";
        warning += note;
        if (PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) != 0)
            throw py::error_already_set();
    }
}

// Reads `path` without the GIL with the library's admission (the size, the memory of the
// decoding and, with `options`, of the segmentation), turned as its orientation tag says when
// `autoOrient`. The program's warnings about the file become RuntimeWarnings.
Image LoadImage(const std::string& path, const Options* options, MemoryBudget* budget,
                bool autoOrient) {
    Image image;
    std::vector<std::string> notes;
    {
        py::gil_scoped_release released;
        ReadSettings settings;
        settings.admitFor = options;
        settings.decoding.autoOrient = autoOrient;
        settings.warnings = &notes;
        settings.admitted = [budget](const Admission& admission) {
            budget->needed = admission.neededBytes;
            budget->available = admission.availableBytes;
            budget->limited = admission.limited;
        };
        try {
            image = ReadImage(path, settings);
        } catch (const read_error& error) {
            throw RefusedCall(Refusal::kFile, path + ": " + error.what());
        } catch (const resource_error& error) {
            throw RefusedCall(Refusal::kMemory, path + ": " + error.what());
        } catch (const std::bad_alloc& failure) {
            throw RefusedCall(Refusal::kMemory, LateShortageText(path, failure, *budget));
        }
    }
    WarnAboutRaster(path, notes);
    return image;
}

py::array_t<int32_t> SegmentArray(const py::object& image, const Parameters& parameters) {
    ImageArray array = CheckImage(image, parameters.channelAxis);
    CheckStartLabel(parameters, array.width() * array.height());
    return LabelArray(SegmentSource(PrepareSource(image, parameters), parameters), parameters);
}

py::array_t<uint8_t> PaintedImage(const py::object& image, const Parameters& parameters) {
    Source source = PrepareSource(image, parameters);
    const Segmentation regions = SegmentSource(source, parameters);
    return ToArray(PaintRegions(regions, source.image, Paint::kIndex));
}

py::array_t<uint8_t> Read(const py::object& path, bool autoOrient) {
    MemoryBudget budget;
    return ToArray(LoadImage(PathText(path), nullptr, &budget, autoOrient));
}

py::array_t<int32_t> SegmentFileLabels(const py::object& path, const Parameters& parameters) {
    Source source;
    source.name = PathText(path);
    source.image =
        LoadImage(source.name, &parameters.options, &source.budget, Decoding().autoOrient);
    CheckStartLabel(parameters, static_cast<int64_t>(source.image.width()) * source.image.height());
    return LabelArray(SegmentSource(source, parameters), parameters);
}

// The caller's labels renumbered 0 .. n-1 in the order each first appears in raster order, as
// a Segmentation (whose roots are the regions' first pixels), with the caller's label of every
// region.
struct DenseLabels {
    Segmentation regions;
    std::vector<int64_t> values;
};

DenseLabels MakeDense(const py::array_t<int64_t>& labels) {
    const int64_t* values = labels.data();
    const int64_t pixels = labels.size();
    int64_t low = INT64_MAX;
    int64_t high = INT64_MIN;
    for (int64_t p = 0; p < pixels; ++p) {
        low = std::min(low, values[p]);
        high = std::max(high, values[p]);
    }
    // Labels from segment() span at most one value per pixel: a table indexed by value. Anything
    // sparser goes through a hash of the labels met.
    FirstAppearance numbering = high - low < pixels && high - low >= 0
                                    ? FirstAppearance::ForRange(low, high)
                                    : FirstAppearance(0);
    DenseLabels dense;
    Segmentation& regions = dense.regions;
    regions.width = static_cast<int32_t>(labels.shape(1));
    regions.height = static_cast<int32_t>(labels.shape(0));
    regions.labels.resize(static_cast<std::size_t>(pixels));
    for (int64_t p = 0; p < pixels; ++p) {
        const auto label = static_cast<int32_t>(numbering.Number(values[p]));
        if (label == regions.count()) {
            regions.roots.push_back(static_cast<int32_t>(p));
            regions.sizes.push_back(0);
        }
        regions.labels[static_cast<std::size_t>(p)] = label;
        ++regions.sizes[static_cast<std::size_t>(label)];
    }
    dense.values = numbering.TakeKeys();
    return dense;
}

// Checks the caller's labels, an integer (H, W) array, and returns them as int64.
py::array_t<int64_t> CheckLabels(const py::handle& object) {
    if (!py::isinstance<py::array>(object)) {
        throw RefusedCall(Refusal::kType, "labels must be a numpy.ndarray of integers, not " +
                                              TypeName(object) +
                                              ": pass numpy.asarray(labels, dtype=numpy.int32)");
    }
    py::array array = py::reinterpret_borrow<py::array>(object);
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
Image ImageForLabels(const py::handle& object, int channelAxis,
                     const py::array_t<int64_t>& labels) {
    ImageArray image = CheckImage(object, channelAxis);
    if (image.width() != labels.shape(1) || image.height() != labels.shape(0)) {
        std::string shape = py::str(labels.attr("shape"));
        throw RefusedCall(Refusal::kValue, "the image is " + std::to_string(image.width()) + "x" +
                                               std::to_string(image.height()) +
                                               " pixels, the labels have shape " + shape);
    }
    return CopyImage(image);
}

// The paint a str names, by the library's names; `name` is the caller's keyword.
Paint PaintArgument(const py::handle& value, const char* name) {
    if (!py::isinstance<py::str>(value)) {
        throw RefusedCall(Refusal::kType, std::string(name) + " must be a str, not " +
                                              TypeName(value) + ": pass a paint such as 'mean'");
    }
    try {
        return PaintNamed(value.cast<std::string>());
    } catch (const invalid_argument& error) {
        throw RefusedCall(Refusal::kValue, error.Describe(name, error.value()));
    }
}

py::array_t<uint8_t> PaintLabels(const py::object& labelsObject, const py::object& imageObject,
                                 const py::object& modeObject, const py::object& axisObject) {
    const Paint paint = PaintArgument(modeObject, "mode");
    const int channelAxis = ClampedIntArgument(axisObject, "channel_axis");
    py::array_t<int64_t> labels = CheckLabels(labelsObject);
    if (paint == Paint::kMean && imageObject.is_none())
        throw RefusedCall(Refusal::kValue, "mode 'mean' needs the image");
    DenseLabels dense = MakeDense(labels);
    // The boundaries of labels without an image are drawn on black.
    Image image = imageObject.is_none() ? Image(dense.regions.width, dense.regions.height, 1)
                                        : ImageForLabels(imageObject, channelAxis, labels);
    return ToArray(PaintRegions(dense.regions, image, paint));
}

// The statistics as the stats function returns them, `values[i]` the label of region i.
py::dict StatsTable(const std::vector<RegionStats>& stats, const int64_t* values) {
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
    table["label"] = py::array_t<int64_t>(count, values);
    table["size"] = size;
    table["left"] = left;
    table["top"] = top;
    table["right"] = right;
    table["bottom"] = bottom;
    table["mean"] = mean;
    return table;
}

py::dict Stats(const py::object& labelsObject, const py::object& imageObject,
               const py::object& axisObject) {
    const int channelAxis = ClampedIntArgument(axisObject, "channel_axis");
    py::array_t<int64_t> labels = CheckLabels(labelsObject);
    Image image = ImageForLabels(imageObject, channelAxis, labels);
    DenseLabels dense = MakeDense(labels);
    return StatsTable(MeasureRegions(dense.regions, image), dense.values.data());
}

// Runs `write`, one of SegmentFile's writers, without the GIL: an output that cannot be written is
// an OSError naming it, a name no format has a ValueError.
template <typename Write>
void WriteWithoutGil(Write write) {
    try {
        py::gil_scoped_release released;
        write();
    } catch (const write_error& error) {
        throw RefusedCall(Refusal::kFile, error.what());
    } catch (const invalid_argument& error) {
        throw RefusedCall(Refusal::kValue, error.what());
    }
}

// write: the caller's image as the picture file the program writes for one.
void WritePictureFile(const py::object& path, const py::object& imageObject,
                      const py::object& quality, const py::object& axisObject) {
    FileOutputs outputs;
    outputs.picture = PathText(path);
    outputs.jpegQuality = ClampedIntArgument(quality, "quality");
    const ImageArray array =
        CheckImage(imageObject, ClampedIntArgument(axisObject, "channel_axis"));
    const std::string unsupported = UnsupportedSizeReason(array.width(), array.height());
    if (!unsupported.empty()) throw RefusedCall(Refusal::kValue, unsupported);
    const Image image = CopyImage(array);
    WriteWithoutGil([&] { WriteOutputPicture(image, outputs); });
}

// write_labels: the caller's labels as the label map the program writes, numbered as its are.
void WriteLabelFile(const py::object& path, const py::object& labels, const py::object& labelBits) {
    FileOutputs outputs;
    outputs.labels = PathText(path);
    outputs.labelBits = ClampedIntArgument(labelBits, "label_bits");
    const DenseLabels dense = MakeDense(CheckLabels(labels));
    WriteWithoutGil([&] { WriteOutputLabels(dense.regions, outputs); });
}

// segment_to_files: the file segmented into files, out of core without the image when it does
// not fit; returns the region count and, when asked, the statistics.
py::tuple SegmentToFiles(const py::object& path, const py::object& labels,
                         const py::object& picture, const py::object& paint,
                         const py::object& statsObject, const py::object& quality,
                         const py::object& labelBits, const py::object& inPlace,
                         const Parameters& parameters) {
    const std::string input = PathText(path);
    FileOutputs outputs;
    if (!labels.is_none()) outputs.labels = OutputPathText(labels, "labels");
    if (!picture.is_none()) outputs.picture = OutputPathText(picture, "picture");
    // The program's check of its outputs against each other and the input, in its words.
    RunFiles files;
    files.input = {"path", input};
    files.outputs = {{"picture", outputs.picture}, {"labels", outputs.labels}};
    files.inPlace = SwitchArgument(inPlace, "in_place");
    files.inPlaceOption = "in_place=True";
    const std::string collision = CollisionProblem(files);
    if (!collision.empty()) throw RefusedCall(Refusal::kValue, collision);
    outputs.paint = PaintArgument(paint, "paint");
    outputs.jpegQuality = static_cast<int>(ClampedIntArgument(quality, "quality"));
    outputs.labelBits = static_cast<int>(ClampedIntArgument(labelBits, "label_bits"));
    const bool stats = SwitchArgument(statsObject, "stats");
    outputs.stats = stats;
    MemoryBudget budget;
    outputs.admitted = [&budget](const Admission& admission) {
        budget.needed = admission.neededBytes;
        budget.available = admission.availableBytes;
        budget.limited = admission.limited;
    };
    std::vector<std::string> notes;
    outputs.warnings = &notes;
    KeptReports reports;
    FileRun run;
    try {
        RunInterruptibly([&] { run = SegmentFile(input, outputs, parameters.options, &reports); });
    } catch (const read_error& error) {
        throw RefusedCall(Refusal::kFile, input + ": " + error.what());
    } catch (const write_error& error) {
        // It names the output file or the scratch folder.
        throw RefusedCall(Refusal::kFile, error.what());
    } catch (const resource_error& error) {
        throw RefusedCall(Refusal::kMemory, input + ": " + error.what());
    } catch (const invalid_argument& error) {
        throw RefusedCall(Refusal::kValue, error.what());
    } catch (const std::bad_alloc& failure) {
        throw RefusedCall(Refusal::kMemory, LateShortageText(input, failure, budget));
    }
    WarnAboutRaster(input, notes);
    reports.HandTo(parameters.report);
    if (!stats) return py::make_tuple(run.count, py::none());
    std::vector<int64_t> values(static_cast<std::size_t>(run.count));
    for (int64_t i = 0; i < run.count; ++i) values[static_cast<std::size_t>(i)] = i;
    return py::make_tuple(run.count, StatsTable(run.stats, values.data()));
}

// The parameters of one public function as its callers name them. A call pybind11 could not
// match (a keyword it does not take, such as the command line's `min`) is refused from here in
// Python's own words, one line, where pybind11 would list every argument, the image array's
// repr among them.
struct CallShape {
    std::string function;
    std::vector<std::string> names;  // every parameter, in order
    std::size_t positional = 0;      // the first this many may be given by position
    std::size_t required = 0;        // the first this many have no default
    bool keywordOnly = false;        // positional was set by py::kw_only
};

void Note(CallShape* shape, const py::arg_v& argument) { shape->names.push_back(argument.name); }
void Note(CallShape* shape, const py::arg& argument) {
    shape->names.push_back(argument.name);
    shape->required = shape->names.size();
}
void Note(CallShape* shape, const py::kw_only& /*marker*/) {
    shape->positional = shape->names.size();
    shape->keywordOnly = true;
}
void Note(CallShape* /*shape*/, const char* /*doc*/) {}

// The module's keyword for `given`, a keyword it does not take: the command line's names (its
// options, "no-smooth", paint's "paint") or a keyword the caller wrote with '-' or cut short.
std::string KeywordMeant(const std::string& given, const CallShape& shape) {
    std::string name = given;
    std::replace(name.begin(), name.end(), '-', '_');
    name.erase(0, name.find_first_not_of('_'));
    std::vector<std::pair<std::string, std::string>> meant = {
        {"no_smooth", "smooth"}, {"no_merge", "merge_small"}, {"paint", "mode"}, {"mode", "paint"}};
    for (const OptionInfo& option : OptionTable()) meant.emplace_back(option.name, option.python);
    meant.emplace_back(name, name);
    const auto& names = shape.names;
    for (const auto& pair : meant) {
        if (pair.first == name && std::find(names.begin(), names.end(), pair.second) != names.end())
            return pair.second;
    }
    // A keyword begun or ended short: "channel" for channel_axis, "bits" for label_bits.
    const std::string suffix = "_" + name;
    for (const std::string& known : names) {
        const bool begins = !name.empty() && known.compare(0, name.size(), name) == 0;
        const bool ends = known.size() > suffix.size() &&
                          known.compare(known.size() - suffix.size(), suffix.size(), suffix) == 0;
        if (begins || ends) return known;
    }
    return "";
}

[[noreturn]] void RefuseCall(const CallShape& shape, const std::string& problem) {
    throw RefusedCall(Refusal::kType, shape.function + "() " + problem);
}

[[noreturn]] void RefuseKeyword(const CallShape& shape, const std::string& keyword) {
    const std::string meant = KeywordMeant(keyword, shape);
    RefuseCall(shape, "got an unexpected keyword argument '" + keyword + "'" +
                          (meant.empty() ? "" : "; did you mean '" + meant + "'?"));
}

void CheckCall(const CallShape& shape, const py::args& args, const py::kwargs& kwargs) {
    const std::size_t given = args.size();
    if (given > shape.positional) {
        RefuseCall(shape, "takes " + std::to_string(shape.positional) + " positional argument" +
                              (shape.positional == 1 ? "" : "s") + " but " + std::to_string(given) +
                              (given == 1 ? " was" : " were") + " given");
    }
    for (const auto& item : kwargs) {
        const std::string keyword = py::str(item.first);
        const auto at = std::find(shape.names.begin(), shape.names.end(), keyword);
        if (at == shape.names.end()) RefuseKeyword(shape, keyword);
        if (static_cast<std::size_t>(at - shape.names.begin()) < given)
            RefuseCall(shape, "got multiple values for argument '" + keyword + "'");
    }
    for (std::size_t i = given; i < shape.required; ++i) {
        if (!kwargs.contains(shape.names[i]))
            RefuseCall(shape, "missing required argument '" + shape.names[i] + "'");
    }
}

// module.def(name, function, extra...) behind CheckCall: the function's help() is pybind11's
// signature and doc for it, as module.def would write them.
template <typename Function, typename... Extra>
void DefineChecked(py::module_& module, const char* name, Function function,
                   const Extra&... extra) {
    CallShape shape;
    shape.function = name;
    (Note(&shape, extra), ...);
    if (!shape.keywordOnly) shape.positional = shape.names.size();
    const py::object matched = py::cpp_function(std::move(function), py::name(name), extra...);
    const std::string doc = py::str(matched.attr("__doc__"));
    py::options options;
    options.disable_function_signatures();
    module.def(
        name,
        [matched, shape](const py::args& args, const py::kwargs& kwargs) {
            CheckCall(shape, args, kwargs);
            return matched(*args, **kwargs);
        },
        doc.c_str());
}

// Binds `body(first, parameters)` as `name(first, *, k=..., ...)`: the keyword-only parameters
// every segmenting function takes after its first argument, with the library's defaults,
// converted by MakeParameters.
template <typename Body>
void DefineSegmenting(py::module_& module, const char* name, Body body, const char* firstName,
                      const char* doc) {
    auto function =
        [body](const py::object& first, const py::object& k, const py::object& sigma,
               const py::object& minSize, const py::object& smooth, const py::object& mergeSmall,
               const py::object& sort, const py::object& memory, const py::object& scratch,
               const py::object& channelAxis, const py::object& startLabel, py::object report) {
            return body(first, MakeParameters(k, sigma, minSize, smooth, mergeSmall, sort, memory,
                                              scratch, channelAxis, startLabel, std::move(report)));
        };
    const Options defaults;
    DefineChecked(module, name, function, py::arg(firstName), py::kw_only(),
                  py::arg("k") = defaults.k, py::arg("sigma") = defaults.sigma,
                  py::arg("min_size") = defaults.min, py::arg("smooth") = defaults.smooth,
                  py::arg("merge_small") = defaults.merge,
                  py::arg("sort") = SortName(defaults.sort), py::arg("memory") = py::none(),
                  py::arg("scratch") = py::none(), py::arg("channel_axis") = -1,
                  py::arg("start_label") = 0, py::arg("report") = py::none(), doc);
}

// The options of the tile tasks, read as every segmenting function reads them.
Options TileTaskOptions(const py::object& k, const py::object& sigma, const py::object& minSize,
                        const py::object& smooth, const py::object& mergeSmall,
                        const py::object& sort) {
    return MakeParameters(k, sigma, minSize, smooth, mergeSmall, sort, py::none(), py::none(),
                          py::int_(-1), py::int_(0), py::none())
        .options;
}

}  // namespace
}  // namespace tarvel

PYBIND11_MODULE(_tarvel, module) {
    using namespace tarvel;
    module.doc() = kModuleDoc;
    // The runs' temporary files and scratch folders, removed on SIGTERM and SIGHUP as the
    // program removes them.
    RegisterTemporaryFiles();
    py::register_exception_translator(TranslateRefusal);
    DefineSegmenting(module, "segment", &SegmentArray, "image", kSegmentDoc);
    DefineSegmenting(module, "segment_image", &PaintedImage, "image", kSegmentImageDoc);
    DefineSegmenting(module, "segment_file", &SegmentFileLabels, "path", kSegmentFileDoc);
    DefineChecked(module, "read", &Read, py::arg("path"), py::kw_only(),
                  py::arg("auto_orient") = Decoding().autoOrient, kReadDoc);
    DefineChecked(module, "paint", &PaintLabels, py::arg("labels"), py::arg("image") = py::none(),
                  py::kw_only(), py::arg("mode") = "mean", py::arg("channel_axis") = -1, kPaintDoc);
    DefineChecked(module, "stats", &Stats, py::arg("labels"), py::arg("image"), py::kw_only(),
                  py::arg("channel_axis") = -1, kStatsDoc);
    const Options defaults;
    DefineChecked(
        module, "segment_to_files",
        [](const py::object& path, const py::object& labels, const py::object& picture,
           const py::object& paint, const py::object& stats, const py::object& quality,
           const py::object& labelBits, const py::object& inPlace, const py::object& k,
           const py::object& sigma,
           const py::object& minSize, const py::object& smooth, const py::object& mergeSmall,
           const py::object& sort, const py::object& memory, const py::object& scratch,
           py::object report) {
            return SegmentToFiles(
                path, labels, picture, paint, stats, quality, labelBits, inPlace,
                MakeParameters(k, sigma, minSize, smooth, mergeSmall, sort, memory, scratch,
                               py::int_(-1), py::int_(0), std::move(report)));
        },
        py::arg("path"), py::kw_only(), py::arg("labels") = py::none(),
        py::arg("picture") = py::none(), py::arg("paint") = "index", py::arg("stats") = false,
        py::arg("quality") = kDefaultJpegQuality, py::arg("label_bits") = 0,
        py::arg("in_place") = false, py::arg("k") = defaults.k, py::arg("sigma") = defaults.sigma,
        py::arg("min_size") = defaults.min, py::arg("smooth") = defaults.smooth,
        py::arg("merge_small") = defaults.merge, py::arg("sort") = SortName(defaults.sort),
        py::arg("memory") = py::none(), py::arg("scratch") = py::none(),
        py::arg("report") = py::none(), kSegmentToFilesDoc);
    DefineChecked(module, "write", &WritePictureFile, py::arg("path"), py::arg("image"),
                  py::kw_only(), py::arg("quality") = kDefaultJpegQuality,
                  py::arg("channel_axis") = -1, kWriteDoc);
    DefineChecked(module, "write_labels", &WriteLabelFile, py::arg("path"), py::arg("labels"),
                  py::kw_only(), py::arg("label_bits") = 0, kWriteLabelsDoc);
    // For tarvel.huge's Python functions: the refusal of a keyword `function` does not take.
    module.def(
        "_refuse_keyword",
        [](const std::string& function, const std::string& keyword, const py::iterable& names) {
            CallShape shape;
            shape.function = function;
            for (const py::handle& name : names) shape.names.push_back(py::str(name));
            RefuseKeyword(shape, keyword);
        },
        py::arg("function"), py::arg("keyword"), py::arg("names"));
    DefineTileTasks(module, &TileTaskOptions, &IntegerArgument);
    module.attr("__version__") = TARVEL_VERSION;
}

// tarvel: graph-based segmentation of 8-bit images into regions.
//
// WHAT IT DOES
//   Reads a PNG, JPEG, TIFF (the first page) or PNM image (P2, P3, P5, P6, up to 16 bits;
//   samples scaled to 0..255, alpha dropped or flattened, turned as its Exif or TIFF orientation
//   says), optionally smooths it with a Gaussian, builds the
//   8-connected grid graph of its pixels (an edge weighs the intensity difference, or the colour
//   distance), sorts the edges, merges regions under an adaptive threshold (an edge joins two
//   regions when its weight is at most both regions' thresholds; a region's threshold is the weight
//   that last grew it plus k divided by its size) and optionally merges regions smaller than `min`
//   pixels into a neighbour. The result is one int32 label per pixel, regions numbered 0 .. count-1
//   in the raster order of their first pixel. Results are bit-identical for every thread count and
//   on every architecture the library builds for.
//
// HOW TO USE IT
//   tarvel::Image photo = tarvel::ReadImage("photo.jpg");
//   tarvel::Segmentation regions = tarvel::Segment(photo);           // the default Options
//   tarvel::WriteLabelMap(regions, "labels.npy");                // or .tif / .pgm / .png
//   tarvel::WritePicture(tarvel::PaintRegions(regions, photo, tarvel::Paint::kMean), "mean.png");
//   Callers that segment many images of one size keep the arrays in a tarvel::Segmenter; pixels
//   already in memory are segmented where they lie through tarvel::Image::View.
//   Link with tarvel::tarvel (CMake: find_package(tarvel)) or `pkg-config --cflags --libs tarvel`:
//   the shared library, which needs nothing else installed. The static library needs OpenMP and
//   the image libraries: find_package(tarvel COMPONENTS static) and tarvel::tarvel_static, or
//   `pkg-config --static --cflags --libs tarvel-static`.
//
// LIMITS
//   An image has 1 or 3 channels of 8 bits. Its width and height are at least 1, its pixel count
//   and its graph's edge count (about 4 per pixel) at most 2147483647, so about 536 megapixels.
//   A segmentation needs most of its memory for the graph's two edge arrays (SegmentBytes gives
//   the figure; docs/threads-and-memory.md measures it per pixel against the peak). A run
//   with a counting sort that the memory (or Options::memory) cannot hold goes out of core, with
//   its tiles' results in a scratch folder; Segment refuses, before it allocates anything, a run
//   that cannot go even so, and ReadImage refuses, from the header, a file it could not decode.
//
// ERRORS
//   Nothing prints, exits or changes process state. Every failure throws one of the exceptions
//   below, each of them a std::exception whose what() is one sentence a program can print after
//   its own prefix; std::bad_alloc only when an allocation fails although the estimate admitted
//   the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// The names of this header are the shared library's interface: it exports them and nothing else.
#if defined(__GNUC__)
#define TARVEL_API __attribute__((visibility("default")))
#else
#define TARVEL_API
#endif

namespace tarvel {

// ---- Errors -----------------------------------------------------------------------------------

// A parameter outside its accepted range. parameter() is the library's name for it ("sigma",
// "k", "min", "threads", "sort" ...), value() the value as the library writes it, reason() what
// is accepted ("expected a finite decimal number of at least 0, such as 0.8 or 300").
class TARVEL_API invalid_argument : public std::invalid_argument {
  public:
    invalid_argument(const std::string& parameter, const std::string& value,
                     const std::string& reason, const std::string& separator = ": ");
    const std::string& parameter() const { return parameter_; }
    const std::string& value() const { return value_; }
    const std::string& reason() const { return reason_; }
    // The refusal with the front end's own spelling of the parameter and of the value, e.g.
    // Describe("--k", "-1") is "--k -1: expected ...". what() is Describe(parameter(), value()).
    std::string Describe(const std::string& name, const std::string& value) const;

  private:
    std::string parameter_;
    std::string value_;
    std::string reason_;
    std::string separator_;
};

// A run the machine cannot hold: "not enough memory: a WxH image needs about N MiB, M MiB
// available", or "M MiB allowed" where Options::memory is the limit. Thrown before anything of
// the image's size is allocated.
class TARVEL_API resource_error : public std::runtime_error {
  public:
    resource_error(const std::string& message, int64_t needed, int64_t available,
                   int64_t outOfCore = -1)
        : std::runtime_error(message),
          needed_(needed),
          available_(available),
          outOfCore_(outOfCore) {}
    int64_t needed_bytes() const { return needed_; }
    int64_t available_bytes() const { return available_; }
    // The least budget at which the run is admitted out of core, as the message names it ("out
    // of core about N MiB"); -1 when the refusal is not that out of core needs more.
    int64_t out_of_core_bytes() const { return outOfCore_; }

  private:
    int64_t needed_;
    int64_t available_;
    int64_t outOfCore_;
};

// An image that cannot be read: the file cannot be opened, its content is no image tarvel reads,
// or its size is one no segmentation supports. what() names no file.
class TARVEL_API read_error : public std::runtime_error {
  public:
    explicit read_error(const std::string& reason) : std::runtime_error(reason) {}
};

// An output that cannot be written ("cannot write: No space left on device"); what() names no
// file. The destination is left as it was.
class TARVEL_API write_error : public std::runtime_error {
  public:
    explicit write_error(const std::string& reason) : std::runtime_error(reason) {}
};

// ---- Options ----------------------------------------------------------------------------------

// The edge sort. The counting sorts bin the weights at three decimals, rounded or truncated;
// within a bin they keep no weight order, so the three may give different (equally valid) regions.
enum class Sort { kComparison, kCountingRound, kCountingFloor };

// Which pixels to segment: as the image is, its luminance, or its colour (gray copied to three
// channels).
enum class Colour { kAuto, kGray, kColour };

struct Options {
    double sigma = 0.5;  // width of the Gaussian smoothing, in pixels
    double k = 500.0;    // merge constant: larger mostly gives fewer, larger regions
    int64_t min = 20;    // regions below this many pixels merge into a neighbour
    bool smooth = true;  // smooth with sigma first
    bool merge = true;   // merge the regions below `min`
    Sort sort = Sort::kCountingRound;
    Colour colour = Colour::kAuto;
    int64_t threads = 0;  // 0: as many as OpenMP would use, else this many for the run
    // Bytes the run may take, as the memory estimate counts them (SegmentBytes; ReadImage with
    // admitFor adds the decoding). A run with a counting sort that needs more is segmented out
    // of core: tile by tile, with the tiles' results in a scratch folder, to the same labels;
    // one that cannot be (too little memory even so, too little scratch space, the comparison
    // sort) is refused (resource_error) before anything of the image's size is allocated.
    // 0: what the machine offers; a budget above that offer is held to the offer.
    int64_t memory = 0;
    // The folder in which a run out of core makes its private scratch folder, removed when it
    // ends. Empty: TMPDIR, else /tmp.
    std::string scratch;
};

// Throws invalid_argument for the first parameter outside its range: sigma and k finite, at least
// 0 and within float range; min 0 .. 2147483647; threads 0 .. 2147483647; a sigma no smoothing
// mask can be built for (only when smooth is set); memory at least 0.
TARVEL_API void ValidateOptions(const Options& options);

// A memory size as the front ends take it: a whole or decimal number of bytes, or of K, M, G or T
// (powers of 1024, any letter case, "KiB" and "KB" alike), at least one byte: "512M", "1.5G",
// "16GiB", "1048576". A size beyond 2^62 bytes, more than any machine has, gives 2^62: a budget
// held to what the machine offers, as every larger budget is. The one rule of every front end's
// memory size; MemorySizeNamed throws invalid_argument("memory", text, ...).
TARVEL_API int64_t MemorySizeNamed(const std::string& text);

// "s", "csr", "csf"; SortNamed throws invalid_argument("sort", name, "expected s, csr or csf").
TARVEL_API const char* SortName(Sort sort);
TARVEL_API Sort SortNamed(const std::string& name);

// One parameter of the option table that every front end (the command line, the Python module,
// the manual) is made from or checked against.
struct OptionInfo {
    const char* name;          // the library's and the command line's name ("sigma", "min")
    const char* python;        // the Python keyword ("min_size")
    const char* type;          // "number", "whole number", "switch", "choice"
    const char* defaultValue;  // as the command line and Python write it ("0.5", "csr")
    const char* range;         // what is accepted, in words
    const char* meaning;       // one line
};
TARVEL_API const std::vector<OptionInfo>& OptionTable();

// ---- Images -----------------------------------------------------------------------------------

// An 8-bit image: height rows of width * channels samples, row 0 first, channels red, green,
// blue for colour. Move-only. An image the library makes owns its samples, with no padding
// between rows; View wraps a caller's buffer instead.
class TARVEL_API Image {
  public:
    Image();  // empty: no pixels
    // All samples zero. Throws invalid_argument for channels other than 1 or 3 or an unsupported
    // size (see LIMITS).
    Image(int32_t width, int32_t height, int channels);
    ~Image();
    Image(Image&& other) noexcept;
    Image& operator=(Image&& other) noexcept;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // The caller's `height` rows of `width` pixels of `channels` samples, the first at `pixels`
    // and each `stride` bytes after the one before, such as a rectangle of a larger image,
    // without a copy. The buffer stays the caller's: it must outlive the view and every image
    // moved from it, and hold still while a call reads it. Throws invalid_argument for a null
    // `pixels`, channels other than 1 or 3, an unsupported size (see LIMITS) or a stride below
    // width * channels.
    static Image View(uint8_t* pixels, int32_t width, int32_t height, int channels, int64_t stride);

    int32_t width() const;
    int32_t height() const;
    int channels() const;  // 1, 3, or 0 when empty
    bool empty() const { return channels() == 0; }
    // The first row; the next starts stride() bytes after it (width * channels unless a view).
    uint8_t* data();
    const uint8_t* data() const;
    int64_t stride() const;

  private:
    // The library's own representation, which only the library sees.
    struct Pixels;
    friend struct ImageAccess;
    std::unique_ptr<Pixels> pixels_;
};

// What is done with an image file's alpha and its orientation tag.
enum class Alpha {
    kDrop,     // the colours as stored
    kFlatten,  // the colours over Decoding::background
};

struct Decoding {
    Alpha alpha = Alpha::kDrop;
    // Red, green, blue under a flattened image: each 8-bit sample c of alpha a (both scaled to
    // 0..255 first, 16-bit ones too) becomes the round half up of (c * a + b * (255 - a)) / 255,
    // or of (c * 255 + b * (255 - a)) / 255 for a TIFF's associated alpha; a gray image is
    // flattened onto the background's luminance and stays gray.
    uint8_t background[3] = {0, 0, 0};
    // Turns the picture as the Exif Orientation of a JPEG or PNG (eXIf), or a TIFF's Orientation
    // tag, says (2 to 8: the mirrorings and quarter turns), as photograph viewers show it; false
    // keeps the stored order. A run out of core reads stored rows and refuses a file to be turned
    // (read_error).
    bool autoOrient = true;
};

// What a file's header asked for once it was admitted: its size, its channels, and the memory the
// read (and the segmentation, with ReadSettings::admitFor) needs and the machine offers (-1:
// unknown).
struct Admission {
    int32_t width = 0;
    int32_t height = 0;
    int channels = 0;
    int64_t neededBytes = 0;
    int64_t availableBytes = -1;
    bool limited = false;    // availableBytes is Options::memory, less than the machine offers
    bool outOfCore = false;  // SegmentFile segments it out of core (ReadImage: always false)
    // The orientation tag the reading applies (2 to 8), else 1: the sides above are the turned
    // image's.
    int orientation = 1;
    // Out of core: the side of the square tiles, and the folder the scratch folder is made in.
    int32_t tileSide = 0;
    std::string scratch{};
};

struct ReadSettings {
    // kAuto keeps a gray file gray and a colour file colour; kGray converts colour to luminance,
    // kColour copies gray into three channels. The image is never empty.
    Colour colour = Colour::kAuto;
    // When set, the file is also refused, from its header, when the memory a segmentation with
    // these options would need on top of the decoding is not there (resource_error).
    const Options* admitFor = nullptr;
    Decoding decoding;
    // When set, receives warnings, one line each naming no file: a PNM raster shorter or longer
    // than its header says ("raster truncated: read 10 of 12 bytes"; such a file is read, the
    // missing pixels black), alpha that is not fully opaque ("alpha is not fully opaque: dropped,
    // the colours kept as stored", or "...: flattened onto 255,255,255"), the pages and bands of
    // a TIFF not read ("3 pages; read page 1", "5 bands; read band 1", "4 bands; read bands 1-3
    // as RGB").
    std::vector<std::string>* warnings = nullptr;
    // When set, called once the header is admitted, before the raster is decoded.
    std::function<void(const Admission&)> admitted;
};

// Reads the image in the file `path`, the `size` bytes at `bytes`, or an open stream from its
// current position; the format is recognised by the content. Throws read_error, resource_error.
TARVEL_API Image ReadImage(const std::string& path, const ReadSettings& settings = ReadSettings());
TARVEL_API Image ReadImage(const void* bytes, std::size_t size,
                           const ReadSettings& settings = ReadSettings());
TARVEL_API Image ReadImage(std::FILE* stream, const ReadSettings& settings = ReadSettings());

// The file formats pictures and label maps are written in. kTiff is an 8-bit RGB picture or a
// label map of 32-bit samples, kTiff16 a label map of 16-bit samples; kJpeg is for pictures only.
enum class FileFormat { kPpm, kPng, kNpy, kPgm, kJpeg, kTiff, kTiff16 };

// The quality of a JPEG picture when the caller names none.
constexpr int kDefaultJpegQuality = 95;

// The format a name asks for by its extension, any letter case. A picture: .png PNG, .jpg and
// .jpeg JPEG, .tif and .tiff TIFF, .ppm, .pnm or a name without an extension PPM; any other
// extension is invalid_argument (parameter "output"). A label map: .npy, .tif and .tiff (32-bit),
// .pgm or .png (invalid_argument otherwise).
TARVEL_API FileFormat PictureFileFormat(const std::string& path);
TARVEL_API FileFormat LabelFileFormat(const std::string& path);

// The picture format a name gives, by the names of the extensions above without their dot (png,
// jpg, jpeg, tif, tiff, ppm, pnm), any letter case; any other name is invalid_argument
// (parameter "format").
TARVEL_API FileFormat PictureFormatNamed(const std::string& name);

// Writes an image as a colour picture (binary PPM, 8-bit RGB PNG, TIFF, or JPEG of `jpegQuality`
// 1..100; a gray image as gray RGB) to `path`, replaced only once the new file is complete, or to
// an open stream, flushed. Throws write_error; invalid_argument for an empty image, a label-map
// format or a quality outside 1..100.
TARVEL_API void WritePicture(const Image& image, const std::string& path);
TARVEL_API void WritePicture(const Image& image, FileFormat format, std::FILE* stream,
                             int jpegQuality = kDefaultJpegQuality);

// ---- Segmenting -------------------------------------------------------------------------------

// Receives the report of every timed stage in the order the stages end: "Inicialization",
// "Preprocess", "BuildGraph", the sort ("std::sort", "CountingSort_round", "CountingSort_floor"),
// "Disjoint", "PostProcess", "Full", each with the image's sides and its milliseconds.
class TARVEL_API StageSink {
  public:
    virtual ~StageSink() = default;
    virtual void Report(int32_t width, int32_t height, const char* label, double milliseconds) = 0;
    // How far the run has come, on the thread that called Segment: once as each stage starts
    // (done and total 0), and within a stage worked in units, such as the tiled engine's tiles, as
    // they are done (`done` of `total`). The default ignores it.
    virtual void Progress(const char* label, int64_t done, int64_t total) {
        static_cast<void>(label);
        static_cast<void>(done);
        static_cast<void>(total);
    }
};

struct Segmentation {
    int32_t width = 0;
    int32_t height = 0;
    bool colour = false;          // the colour segmenter ran (else the luminance one)
    std::vector<int32_t> labels;  // width * height, row-major: 0 .. count()-1, first appearance
    std::vector<int32_t> sizes;   // each region's pixel count
    std::vector<int32_t> roots;   // each region's root pixel (row * width + column)
    int32_t count() const { return static_cast<int32_t>(sizes.size()); }
};

// Validates `options`, admits the run (the size limits and the memory estimate, resource_error),
// then segments `image`. Identical labels for the same image and options, always.
TARVEL_API Segmentation Segment(const Image& image, const Options& options = Options(),
                                StageSink* sink = nullptr);

// The memory Segment needs for a width x height image of `channels` channels with `options`,
// beside the image itself.
TARVEL_API int64_t SegmentBytes(int32_t width, int32_t height, int channels,
                                const Options& options);

// A segmentation of many images of one size and channel count that keeps its arrays from run to
// run. Run may be called any number of times, with results identical to Segment's.
class TARVEL_API Segmenter {
  public:
    // Validates and admits as Segment does, and allocates the arrays. It keeps them in memory, so
    // a run whose arrays do not fit the budget is refused (resource_error) rather than sent out
    // of core; Segment takes those.
    Segmenter(int32_t width, int32_t height, int channels, const Options& options = Options());
    ~Segmenter();
    Segmenter(const Segmenter&) = delete;
    Segmenter& operator=(const Segmenter&) = delete;
    // Throws invalid_argument for an image of another size or channel count.
    Segmentation Run(const Image& image, StageSink* sink = nullptr);

  private:
    // The segmenter and its arrays, which only the library sees.
    struct Engine;
    std::unique_ptr<Engine> engine_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    int channels_ = 0;
    int64_t threads_ = 0;
};

// ---- Results ----------------------------------------------------------------------------------

// kIndex: each region in a colour from its root's index (2c, 17(15 - c), 32c modulo 256), the
// nine-argument command line's picture; kMean: each region in its mean colour; kBoundaries: the
// image with region boundaries in red 255,0,0; kRandom: each label in a saturated colour far
// from its neighbouring labels' colours.
enum class Paint { kIndex, kMean, kBoundaries, kRandom };

// "index", "mean", "boundaries", "random": the names every front end takes. PaintNamed throws
// invalid_argument("paint", name, "expected index, mean, boundaries or random").
TARVEL_API const char* PaintName(Paint paint);
TARVEL_API Paint PaintNamed(const std::string& name);

// A colour picture of `regions`. `image` (of the same size) is needed for kMean and kBoundaries
// and ignored otherwise; invalid_argument when it is needed and missing or of another size. The
// form without an image paints kIndex and kRandom; invalid_argument for the others.
TARVEL_API Image PaintRegions(const Segmentation& regions, const Image& image, Paint paint);
TARVEL_API Image PaintRegions(const Segmentation& regions, Paint paint);

// One region. The bounding box is inclusive: columns left .. right, rows top .. bottom.
struct RegionStats {
    int32_t size = 0;
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    // The per-channel mean of the region's pixels in `image`, rounded to nearest with halves up;
    // the three are equal for a gray image.
    uint8_t mean[3] = {0, 0, 0};
};

// The statistics of every region, index = label; `image` must have the segmentation's size.
TARVEL_API std::vector<RegionStats> MeasureRegions(const Segmentation& regions, const Image& image);

// Writes the labels as .npy (int32, shape (height, width)), TIFF (unsigned 32-bit, or 16-bit for
// kTiff16), or as 16-bit .pgm or .png (at most 65535 regions in the 16-bit formats), to `path`
// (replaced only once complete) or to an open stream. Throws write_error, also for more regions
// than the format holds; invalid_argument (parameter "labels") for a name that asks for no label
// map format.
TARVEL_API void WriteLabelMap(const Segmentation& regions, const std::string& path);
TARVEL_API void WriteLabelMap(const Segmentation& regions, FileFormat format, std::FILE* stream);

// ---- Files ------------------------------------------------------------------------------------

// The files SegmentFile writes, each replaced only once complete; an empty name writes no such
// file. Standard output is no file here: a picture or label map is written to a named file.
struct FileOutputs {
    std::string labels;  // a label map, in the format its name asks for (LabelFileFormat)
    int labelBits = 0;   // 0: the format's own; 16 or 32 for TIFF
    std::string picture;
    // The picture's format: by its name (PictureFileFormat) unless pictureFormatGiven.
    bool pictureFormatGiven = false;
    FileFormat pictureFormat = FileFormat::kPpm;
    Paint paint = Paint::kIndex;
    int jpegQuality = kDefaultJpegQuality;
    bool stats = false;  // measure every region into FileRun::stats
    // When set, called once the header is admitted, before any pixel is read.
    std::function<void(const Admission&)> admitted;
    // When set, called once the regions are counted, before the files are written.
    std::function<void(int64_t regions)> segmented;
    Decoding decoding;  // as ReadSettings::decoding
    // When set, receives the warnings ReadSettings::warnings gives (a PNM raster shorter or longer
    // than its header says, alpha, pages and bands not read), in memory and out of core alike,
    // before `segmented` is called.
    std::vector<std::string>* warnings = nullptr;
};

// What a SegmentFile run did.
struct FileRun {
    int32_t width = 0;
    int32_t height = 0;
    bool colour = false;         // the colour segmenter ran (else the luminance one)
    bool outOfCore = false;      // never held the image in memory
    int64_t count = 0;           // the regions, labelled 0 .. count - 1 in first-appearance order
    std::vector<int32_t> sizes;  // each region's pixel count
    std::vector<RegionStats> stats;  // when FileOutputs::stats
};

// Segments the image file `input` into `outputs`. A run whose image, segmentation and picture
// fit the memory (Options::memory) runs as ReadImage, Segment, PaintRegions, MeasureRegions and
// the writers above would, to the same files; a larger one, decided from the header before any
// pixel is read, never holds the image: the file is read a band at a time (TIFF and binary PNM
// from wherever a band lies, PNG and JPEG from the top, again for each pass, always from the
// file opened first; one written, truncated or replaced meanwhile is read_error "the input
// changed during the run"), the regions are
// segmented out of core, and the files are written a band of rows at a time. The regions, label
// maps, pictures and statistics are the in-memory run's; the bytes too, but for a TIFF, which is
// then a tiled BigTIFF, and a .npy map of more regions than int32 numbers, which is then int64.
// The estimate is the decoder's bytes, the engine's, the bands', the region table's and the
// writers'. Throws read_error (the input), resource_error (refused from the header, with both
// sizes, or a global phase out of core that needs more), write_error whose what() names the file
// or the scratch folder, invalid_argument (the options, an output's name).
TARVEL_API FileRun SegmentFile(const std::string& input, const FileOutputs& outputs,
                               const Options& options = Options(), StageSink* sink = nullptr);

// How SegmentFile would admit `input`, from its header alone: Admission::outOfCore says whether
// it would go out of core. Throws resource_error for a run refused both ways; a file that only
// ReadImage can read (an interlaced PNG, no image at all) is left to it: in memory.
TARVEL_API Admission AdmitFile(const std::string& input, const FileOutputs& outputs,
                               const Options& options = Options());

}  // namespace tarvel

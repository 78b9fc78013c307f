// tarvel::Image, reading any image file, and writing pictures.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "api/engine.h"
#include "api/front_end.h"
#include "engine/budget/run_budget.h"
#include "image/decoded_image.h"
#include "image/gray.h"
#include "image/image_error.h"
#include "image/image_file.h"
#include "image/jpeg_write.h"
#include "image/png.h"
#include "image/ppm.h"
#include "image/read_image.h"
#include "image/tiff.h"
#include "platform/atomic_file.h"
#include "platform/input_file.h"
#include "render/label_maps.h"
#include "tarvel/tarvel.h"

namespace tarvel {
namespace {

// Under kAuto the image's own kind decides; otherwise only kColour gives colour. AdmitHeader and
// FromDecoded both ask this function, so the memory counted for a conversion matches the
// conversion that is then made: a gray file under kColour returns true in both.
bool SegmentsInColour(Colour colour, bool imageColour) {
    return colour == Colour::kAuto ? imageColour : colour == Colour::kColour;
}

// Admits the file whose header is `header`: a supported size, and the memory of the decoding (the
// decoded image, its conversion, the decoder's own) and, with settings.admitFor, of the
// segmentation after it.
void AdmitHeader(const ImageHeader& header, const ReadSettings& settings) {
    // Thrown as image_error because this check runs inside DecodeImage's callback: Read catches
    // that type around the whole call and hands the caller a read_error, as for a decoding
    // failure.
    std::string unsupported = UnsupportedSizeReason(header.width, header.height);
    if (!unsupported.empty()) throw image_error(unsupported);
    const int32_t width = header.width;
    const int32_t height = header.height;
    const bool readColour = SegmentsInColour(settings.colour, header.colour);
    // Sized by what the file holds, not by what the segmentation will read; the second image a
    // conversion needs is added below.
    const int64_t decoded =
        header.colour ? ImageRgb::BytesFor(width, height) : ImageGray::BytesFor(width, height);
    int64_t needed = header.decoderBytes + decoded;
    // FromDecoded fills the converted image while the decoded one is still alive, so both count. A
    // colour file read as gray needs its ImageRgb plus an ImageGray; a file already of the right
    // kind is moved and adds nothing.
    if (readColour != header.colour) {
        needed +=
            readColour ? ImageRgb::BytesFor(width, height) : ImageGray::BytesFor(width, height);
    }
    MemoryBudget budget;
    if (settings.admitFor != nullptr) {
        // The segmentation, in memory or out of core, and the picture painted from its labels.
        const Options& options = *settings.admitFor;
        // Must come before AdmitRun, which narrows sigma and k and casts min to 32 bits on the
        // understanding that the ranges were already checked.
        ValidateOptions(options);
        needed += ImageRgb::BytesFor(width, height);
        // All of `needed` goes in as the bytes held beside the segmentation. The final true lets a
        // run that does not fit in memory be admitted out of core, in which case budget.needed is
        // the out-of-core figure. Only the budget is kept here; the tile side and thread count of
        // the admission are dropped.
        budget = AdmitRun(width, height, readColour ? 3 : 1, options, needed, true).budget;
    } else {
        budget = AdmitMemory(width, height, needed, readColour, false, 0);
    }
    // Reached only when the run was admitted, since a refusal leaves by exception. The channels
    // reported are those after conversion: a colour file read as gray reports 1.
    if (settings.admitted) {
        settings.admitted(Admission{width, height, readColour ? 3 : 1, budget.needed,
                                    budget.available, budget.limited, false, header.orientation});
    }
}

// Takes the decoding by value so that its pixel buffer can be moved into the result. Warnings are
// appended, the raster's notes before the decoder's, and whatever the caller's list already held
// stays.
Image FromDecoded(DecodedImage decoded, const ReadSettings& settings) {
    if (settings.warnings != nullptr) {
        for (const std::string& note : RasterNotes(decoded.raster))
            settings.warnings->push_back(note);
        for (const std::string& note : decoded.notes) settings.warnings->push_back(note);
    }
    // Each branch has to leave a non-null `rgb` or `gray`: the Image accessors test `rgb` and
    // otherwise dereference `gray` without a check.
    auto pixels = std::make_unique<ImagePixels>();
    const bool colour = SegmentsInColour(settings.colour, decoded.colour);
    if (colour && !decoded.colour) {
        pixels->rgb.reset(new ImageRgb(decoded.width(), decoded.height(), "colour image"));
        CopyAsRgb(*decoded.gray, pixels->rgb.get());
    } else if (!colour && decoded.colour) {
        pixels->gray.reset(ToGray(*decoded.rgb));
    } else {
        // The kinds agree, so the buffer changes hands without copying a pixel.
        pixels->rgb = std::move(decoded.rgb);
        pixels->gray = std::move(decoded.gray);
    }
    return ImageOf(std::move(pixels));
}

Image Read(std::FILE* stream, const ReadSettings& settings) {
    DecodedImage decoded;
    try {
        decoded = DecodeImage(
            stream, [&](const ImageHeader& header) { AdmitHeader(header, settings); },
            DecodeChoicesFor(settings.decoding),
            settings.admitFor != nullptr ? settings.admitFor->memory : 0);
    } catch (const image_error& error) {
        throw read_error(error.reason());
    }
    return FromDecoded(std::move(decoded), settings);
}

// Guards the dereference in both PixelsOf overloads: a default-constructed or moved-from Image has
// a null pixels_.
void RefuseEmpty(const Image& image) {
    if (image.empty()) throw invalid_argument("image", "0x0", "expected an image with pixels");
}

// The result refers either into `image` or into `*copy`, which is filled only for a gray image.
// The caller must therefore keep both alive for as long as it uses the reference.
const ImageRgb& ColourOf(const Image& image, std::unique_ptr<ImageRgb>* copy) {
    const ImagePixels& pixels = PixelsOf(image);
    if (pixels.rgb) return *pixels.rgb;
    const ImageGray& gray = *pixels.gray;
    copy->reset(new ImageRgb(gray.width, gray.height, "colour picture"));
    CopyAsRgb(gray, copy->get());
    return **copy;
}

}  // namespace

DecodeChoices DecodeChoicesFor(const Decoding& decoding) {
    DecodeChoices choices;
    choices.alpha.flatten = decoding.alpha == Alpha::kFlatten;
    for (int c = 0; c < 3; ++c) choices.alpha.background[c] = decoding.background[c];
    choices.autoOrient = decoding.autoOrient;
    return choices;
}

const ImagePixels& PixelsOf(const Image& image) {
    RefuseEmpty(image);
    return *ImageAccess::Of(image);
}

ImagePixels& PixelsOf(Image& image) {
    RefuseEmpty(image);
    return *ImageAccess::Of(image);
}

// Defaulted here rather than in the class because destroying or moving pixels_ needs the complete
// Image::Pixels, which api/front_end.h defines and the public header only declares.
Image::Image() = default;
Image::~Image() = default;
Image::Image(Image&& other) noexcept = default;
Image& Image::operator=(Image&& other) noexcept = default;

Image::Image(int32_t width, int32_t height, int channels) {
    if (channels != 1 && channels != 3) {
        throw invalid_argument("channels", std::to_string(channels), "expected 1 or 3");
    }
    RefuseUnsupportedSize(width, height);
    pixels_ = std::make_unique<Pixels>();
    if (channels == 3) {
        pixels_->rgb.reset(new ImageRgb(width, height));
    } else {
        pixels_->gray.reset(new ImageGray(width, height));
        // Clears the gray rows as one packed block. The cast comes before the multiplication so
        // that the product is formed in size_t, not in 32 bits.
        std::memset(pixels_->gray->data, 0, static_cast<std::size_t>(width) * height);
    }
}

Image Image::View(uint8_t* pixels, int32_t width, int32_t height, int channels, int64_t stride) {
    if (pixels == nullptr) throw invalid_argument("pixels", "null", "expected the first row");
    if (channels != 1 && channels != 3) {
        throw invalid_argument("channels", std::to_string(channels), "expected 1 or 3");
    }
    RefuseUnsupportedSize(width, height);
    // Widened before multiplying, so the row length cannot overflow. The bound below leaves room
    // for the last row itself, and its max(height - 1, 1) keeps a one-row image from dividing by
    // zero. For 100 x 11 pixels of 3 channels, row is 300 and most is (2^63 - 1 - 300) / 10.
    const int64_t row = int64_t{width} * channels;
    // The last row's start, (height - 1) * stride bytes on, must be an address.
    const int64_t most = (std::numeric_limits<int64_t>::max() - row) / std::max(height - 1, 1);
    // Padding between rows is accepted, overlap is not: with a row of 300 bytes, a stride of 304
    // passes and 299 is refused, as is a negative one.
    if (stride < row || stride > most) {
        throw invalid_argument("stride", std::to_string(stride),
                               "expected at least width * channels, " + std::to_string(row) +
                                   " bytes, and at most " + std::to_string(most));
    }
    auto view = std::make_unique<Pixels>();
    if (channels == 3) {
        view->rgb.reset(new ImageRgb(pixels, width, height, stride));
    } else {
        view->gray.reset(new ImageGray(pixels, width, height, stride));
    }
    return ImageOf(std::move(view));
}

int32_t Image::width() const {
    if (!pixels_) return 0;
    return pixels_->rgb ? pixels_->rgb->width : pixels_->gray->width;
}

int32_t Image::height() const {
    if (!pixels_) return 0;
    return pixels_->rgb ? pixels_->rgb->height : pixels_->gray->height;
}

int Image::channels() const { return !pixels_ ? 0 : pixels_->rgb ? 3 : 1; }

// The distance in bytes between row starts, to be used with data(): a view keeps the caller's
// stride, which may exceed width * channels.
int64_t Image::stride() const {
    if (!pixels_) return 0;
    return pixels_->rgb ? pixels_->rgb->stride : pixels_->gray->stride;
}

uint8_t* Image::data() {
    if (!pixels_) return nullptr;
    return pixels_->rgb ? pixels_->rgb->data : pixels_->gray->data;
}

const uint8_t* Image::data() const {
    if (!pixels_) return nullptr;
    return pixels_->rgb ? pixels_->rgb->data : pixels_->gray->data;
}

Image ReadImage(std::FILE* stream, const ReadSettings& settings) { return Read(stream, settings); }

Image ReadImage(const std::string& path, const ReadSettings& settings) {
    // A C file name ends at the first null, so without this check "a", null, "b.png" would open
    // the file "a". The message shows only the part before the null.
    if (path.find('\0') != std::string::npos) {
        throw invalid_argument("path", path.substr(0, path.find('\0')),
                               "contains an embedded null byte", " ");
    }
    InputFile in;
    try {
        in = OpenImageFile(path);
    } catch (const image_error& error) {
        throw read_error(error.reason());
    }
    // Read only borrows the stream; `in` owns it and must outlive the call.
    return Read(in.get(), settings);
}

Image ReadImage(const void* bytes, std::size_t size, const ReadSettings& settings) {
    int error = 0;
    InputFile in(OpenMemoryInput(bytes, size, &error));
    if (!in) throw read_error(std::string("cannot read: ") + std::strerror(error));
    return Read(in.get(), settings);
}

namespace {

struct PictureName {
    const char* name;
    FileFormat format;
};

// Every name of a picture format, as an extension and as a format option alike, in the order
// the messages list them.
constexpr PictureName kPictureNames[] = {
    {"png", FileFormat::kPng},  {"jpg", FileFormat::kJpeg},  {"jpeg", FileFormat::kJpeg},
    {"tif", FileFormat::kTiff}, {"tiff", FileFormat::kTiff}, {"ppm", FileFormat::kPpm},
    {"pnm", FileFormat::kPpm},
};

// The names, each after `prefix`, as "a, b or c".
std::string PictureNameList(const char* prefix) {
    // The separator depends on the position, so a new table entry needs no change here. With the
    // prefix "." the result is ".png, .jpg, .jpeg, .tif, .tiff, .ppm or .pnm".
    std::string list;
    const std::size_t count = sizeof kPictureNames / sizeof kPictureNames[0];
    for (std::size_t i = 0; i < count; ++i) {
        list += (i == 0           ? ""
                 : i + 1 == count ? " or "
                                  : ", ") +
                std::string(prefix) + kPictureNames[i].name;
    }
    return list;
}

// True when `name`, in lower case, is one of kPictureNames; its format in `format`.
bool FindPictureName(const std::string& name, FileFormat* format) {
    const auto* const end = std::end(kPictureNames);
    const auto* const found =
        std::find_if(std::begin(kPictureNames), end,
                     [&name](const PictureName& entry) { return name == entry.name; });
    // `*format` is left untouched when nothing matches.
    if (found == end) return false;
    *format = found->format;
    return true;
}

}  // namespace

FileFormat PictureFileFormat(const std::string& path) {
    const std::string extension = LowerCaseExtension(path);
    FileFormat format = FileFormat::kPpm;
    // A path without an extension keeps the kPpm set above. The empty test must come first,
    // because substr(1) of an empty string throws out_of_range; otherwise it drops the dot, so
    // ".jpg" is looked up as "jpg".
    if (extension.empty() || FindPictureName(extension.substr(1), &format)) return format;
    throw invalid_argument(
        "output", path,
        "no picture format ends in " + extension + "; name it " + PictureNameList("."));
}

FileFormat PictureFormatNamed(const std::string& name) {
    std::string lower = name;
    // tolower is undefined for negative values other than EOF, hence the step through unsigned
    // char for bytes above 127.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FileFormat format = FileFormat::kPpm;
    // Unlike a path without an extension, an empty name is refused here: it matches no entry.
    if (!FindPictureName(lower, &format)) {
        throw invalid_argument("format", name, "expected " + PictureNameList(""));
    }
    return format;
}

void WritePicture(const Image& image, FileFormat format, std::FILE* stream, int jpegQuality) {
    // FileFormat also has values that are not pictures. They are refused before the image is
    // looked at or a byte is written.
    const bool picture = format == FileFormat::kPng || format == FileFormat::kPpm ||
                         format == FileFormat::kJpeg || format == FileFormat::kTiff;
    if (!picture) {
        throw invalid_argument("format",
                               format == FileFormat::kNpy   ? "npy"
                               : format == FileFormat::kPgm ? "pgm"
                                                            : "tiff16",
                               "expected a picture format, png, jpeg, tiff or ppm");
    }
    // Checked for JPEG only; for the other formats the quality is ignored, whatever its value.
    if (format == FileFormat::kJpeg && (jpegQuality < 1 || jpegQuality > 100)) {
        throw invalid_argument("quality", std::to_string(jpegQuality),
                               "expected a whole number from 1 to 100");
    }
    // Declared outside the try block because `rgb` may refer into it until the writer returns. A
    // gray image is thus written with three channels, and an empty one is refused by ColourOf
    // before any output.
    std::unique_ptr<ImageRgb> copy;
    const ImageRgb& rgb = ColourOf(image, &copy);
    try {
        if (format == FileFormat::kPng) {
            WritePng(rgb, stream);
        } else if (format == FileFormat::kJpeg) {
            WriteJpeg(rgb, jpegQuality, stream);
        } else if (format == FileFormat::kTiff) {
            WriteTiff(rgb, stream);
        } else {
            WritePpm(rgb, stream);
        }
    } catch (const image_error& error) {
        // The image library writers report their libraries' failures as image_error.
        throw write_error(error.reason());
    }
}

void WritePicture(const Image& image, const std::string& path) {
    // The name and the image are checked before the AtomicFile exists, so a bad extension or an
    // empty image is refused without touching the output.
    const FileFormat format = PictureFileFormat(path);
    RefuseEmpty(image);
    AtomicFile file(path);
    WritePicture(image, format, file.Stream());
    // Has to stay last: a writer that throws skips it, so an incomplete picture is never
    // committed.
    file.Commit();
}

}  // namespace tarvel

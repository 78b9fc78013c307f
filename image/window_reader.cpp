/*
 * Opens an image by path or on a stream, picks a decoder from the first byte, and returns a reader
 * that serves pixel windows. The opening functions meet in OpenOn, which gives PNG and JPEG to
 * ForwardRows, leaves TIFF and the rest to their own openers, then checks the memory figure. Read
 * makes the shared checks and passes the window to ReadInside; ForwardRows there pulls rows from a
 * sequential source into a ring, and restarts the decoder when a row has left it. Read and the
 * opening functions put the input's name before an image_error's reason, so the code beneath them
 * throws bare reasons.
 */
#include "image/window_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "image/image_error.h"
#include "image/input_allowance.h"
#include "image/jpeg.h"
#include "image/png.h"
#include "image/pnm.h"
#include "platform/printed_name.h"
#include "image/row_source.h"
#include "image/tiff.h"
#include "platform/run_stop.h"
#include "tarvel/tarvel.h"

namespace tarvel {
namespace {

// Gives start and count, not start and end: row 8, height 4, column 0, width 16 reads "rows 8 + 4,
// columns 0 + 16".
std::string WindowText(const PixelWindow& window) {
    return "rows " + std::to_string(window.row) + " + " + std::to_string(window.height) +
           ", columns " + std::to_string(window.column) + " + " + std::to_string(window.width);
}

const char* FormatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::kPng:
            return "PNG";
        case ImageFormat::kJpeg:
            return "JPEG";
        case ImageFormat::kTiff:
            return "TIFF";
        default:
            return "PNM";
    }
}

// Rounds up: 1048576 bytes give 1, 1048577 give 2. Testing the remainder, rather than adding to
// `bytes` first, cannot overflow even for a figure saturated at INT64_MAX.
std::string MebibytesUp(int64_t bytes) {
    return std::to_string(bytes / (int64_t{1} << 20) + (bytes % (int64_t{1} << 20) != 0 ? 1 : 0));
}

// A kForwardRows reader: the rows of a RowSource, the last `kept` of them in a ring.
class ForwardRows : public WindowReader {
  public:
    ForwardRows(const std::string& name, std::FILE* again, std::unique_ptr<RowSource> first,
                RowSourceOpener open, const WindowReaderOptions& options)
        : WindowReader(name), again_(again), open_(std::move(open)), source_(std::move(first)) {
        layout_ = source_->layout();
        layout_.access = WindowAccess::kForwardRows;
        // At least 1, since Slot divides by it, and no more than the image has: 64 kept rows of a
        // 10-row image become 10. The inner max keeps the upper bound from falling below the
        // lower, which std::clamp requires.
        kept_ = std::clamp<int64_t>(options.keptRows, 1, std::max<int64_t>(layout_.height, 1));
        rowBytes_ = layout_.width * layout_.channels;
        const int64_t ring = SaturatingProduct(kept_, rowBytes_);
        // Compares by subtraction because the sum itself could overflow; a saturated figure then
        // fails any smaller limit in OpenOn.
        layout_.decoderBytes =
            ring > INT64_MAX - layout_.decoderBytes ? INT64_MAX : layout_.decoderBytes + ring;
    }

    // The notes of every pass so far, each once.
    std::vector<std::string> notes() const override {
        std::vector<std::string> notes = earlierNotes_;
        if (source_) AddNew(source_->notes(), &notes);
        return notes;
    }

  private:
    void ReadInside(const PixelWindow& window, uint8_t* out, int64_t stride) override {
        // Allocated at the first read, so a reader refused by OpenOn for its decoderBytes never
        // takes this memory.
        if (ring_.empty()) ring_.resize(static_cast<std::size_t>(kept_ * rowBytes_));
        const int64_t offset = window.column * layout_.channels;
        const auto bytes = static_cast<std::size_t>(window.width * layout_.channels);
        for (int64_t i = 0; i < window.height; ++i) {
            const int64_t y = window.row + i;
            // The ring holds rows next_ - kept_ to next_ - 1. With 3 kept and next_ at 10 those
            // are 7, 8 and 9: row 7 is copied, row 6 needs a restart.
            if (source_ == nullptr || y < next_ - kept_) Restart(y);
            // Rows that were not asked for are decoded too, since the source only moves forward: a
            // first window at row 100 decodes rows 0 to 100.
            while (next_ <= y) {
                try {
                    source_->NextRow(Slot(next_));
                } catch (...) {
                    // A decoder that failed midway is not continued. The null source makes the
                    // next read restart, or be refused on a stream.
                    source_.reset();
                    throw;
                }
                ++next_;
            }
            // Copied before the next row is decoded, so a window may be taller than the ring: with
            // one kept row, each row is delivered before its slot is reused.
            std::memcpy(out + i * stride, Slot(y) + offset, bytes);
        }
    }

    static void AddNew(const std::vector<std::string>& notes, std::vector<std::string>* into) {
        for (const std::string& note : notes) {
            if (std::find(into->begin(), into->end(), note) == into->end()) into->push_back(note);
        }
    }

    // With 3 kept rows, row 7 goes to slot 1 and replaces row 4.
    uint8_t* Slot(int64_t y) { return ring_.data() + (y % kept_) * rowBytes_; }

    // Decodes again from the top, for row `y`, which is no longer kept (or after a failed read):
    // from the file held open since the first pass, never a file opened again by its name, which
    // may since lead elsewhere (Read checks that the file is unchanged).
    void Restart(int64_t y) {
        if (again_ == nullptr) {
            if (source_ == nullptr) {
                throw image_error("an earlier read failed, and a stream is read only once");
            }
            throw image_error(std::string(FormatName(layout_.format)) +
                              " is read by rows from the top: row " + std::to_string(y) +
                              " is behind the " + std::to_string(kept_) +
                              " rows kept, and a stream is read only once");
        }
        // The notes live in the source, so they are gathered before it is destroyed.
        if (source_) AddNew(source_->notes(), &earlierNotes_);
        // The old decoder goes before the file is moved back, so it never sees the new position
        // and two decoders are not held at once.
        source_.reset();
        errno = 0;
        if (std::fseek(again_, 0, SEEK_SET) != 0) {
            throw image_error(std::string("cannot read again: ") +
                              std::strerror(errno ? errno : EIO));
        }
        // A successful seek clears the end-of-file mark but not the error mark, which an earlier
        // failed read may have left.
        std::clearerr(again_);
        source_ = open_(again_);
        const WindowLayout& again = source_->layout();
        // The ring, the row size and Read's bounds all come from the first layout, so a new pass
        // must match it before any row is decoded into a slot.
        if (again.width != layout_.width || again.height != layout_.height ||
            again.channels != layout_.channels) {
            source_.reset();
            throw image_error("the file changed while it was read");
        }
        // Reached only with a working source. After an earlier throw here source_ is null, so the
        // old next_ is not relied on.
        next_ = 0;
    }

    // Borrowed, not closed here: the base class's file_ owns it, and base members are destroyed
    // after this class's source.
    std::FILE* again_;  // the file to decode again, or null for a stream read once
    RowSourceOpener open_;
    std::unique_ptr<RowSource> source_;  // null after a failed read
    int64_t kept_ = 1;
    int64_t rowBytes_ = 0;
    int64_t next_ = 0;                       // the row the source decodes next
    std::vector<uint8_t> ring_;              // row y in slot y % kept_
    std::vector<std::string> earlierNotes_;  // of the passes before the source's
};

// The reader of the image on `in`, recognised by its first byte as DecodeImage recognises it.
// `rewindable`: `in` is a file opened by its name, whose start can be read again.
std::unique_ptr<WindowReader> OpenOn(std::FILE* in, const std::string& name, bool rewindable,
                                     const WindowReaderOptions& options, const AlphaRule& alpha) {
    std::FILE* again = rewindable ? in : nullptr;
    // Cleared so that a failure which sets no errno is reported as EIO, not as some older error.
    errno = 0;
    const int first = std::getc(in);
    if (first == EOF) {
        if (std::ferror(in)) {
            throw image_error(std::string("cannot read: ") + std::strerror(errno ? errno : EIO));
        }
        throw image_error("the file is empty");
    }
    // One byte of push-back is guaranteed even on a pipe, so the decoder sees the image from its
    // first byte without a seek.
    std::ungetc(first, in);
    std::unique_ptr<WindowReader> reader;
    if (first == 0x89) {
        DecodeChoices choices;
        choices.alpha = alpha;
        // The lambda holds its own copy of `choices`, which it outlives, so a later pass treats
        // alpha as the first did.
        reader = ReadForwardRows(
            name, again, OpenPngRows(in, choices),
            [choices](std::FILE* file) { return OpenPngRows(file, choices); }, options);
    } else if (first == 0xFF) {
        reader = ReadForwardRows(name, again, OpenJpegRows(in), OpenJpegRows, options);
    } else if (first == 'I' || first == 'M') {
        DecodeChoices choices;
        choices.alpha = alpha;
        reader = OpenTiffWindows(in, name, choices);
    } else {
        // Any other first byte comes here, so content of no known format is left to the PNM opener
        // to judge.
        reader = OpenPnmWindows(in, name, rewindable, options);
    }
    // Checked once the reader exists, because its layout then counts the kept rows as well;
    // throwing destroys the reader.
    const int64_t needed = reader->layout().decoderBytes;
    if (needed > options.mostDecoderBytes) {
        throw image_error(std::string(FormatName(reader->layout().format)) + ": reading needs " +
                          MebibytesUp(needed) +
                          " MiB beside the windows (the decoder's buffers and kept rows), more "
                          "than the " +
                          MebibytesUp(options.mostDecoderBytes) + " MiB allowed");
    }
    return reader;
}

// Declared noreturn so that the opening functions may end in a catch block without returning a
// value.
[[noreturn]] void ThrowNamed(const std::string& name, const image_error& error) {
    throw image_error(PrintedName(name) + ": " + error.reason());
}

}  // namespace

void WindowReader::CheckUnchanged() const {
    if (!InputFileUnchanged(file_.get(), name_, opened_)) {
        throw image_error("the input changed during the run");
    }
}

void WindowReader::Read(const PixelWindow& window, uint8_t* out, int64_t stride) {
    // Subtracting the size avoids the overflow that row + height could give. In a 10-row image a
    // window of 4 rows may start at row 6 at the latest. The signs are tested first, so the
    // subtraction cannot overflow either.
    const bool inside = window.row >= 0 && window.column >= 0 && window.height >= 0 &&
                        window.width >= 0 && window.row <= layout_.height - window.height &&
                        window.column <= layout_.width - window.width;
    if (!inside) {
        throw invalid_argument("window", WindowText(window),
                               "lies outside the " + std::to_string(layout_.width) + "x" +
                                   std::to_string(layout_.height) + " image");
    }
    if (window.height == 0 || window.width == 0) return;
    // A single row never uses the stride, so any value is accepted for it.
    if (stride < window.width * layout_.channels && window.height > 1) {
        throw invalid_argument("stride", std::to_string(stride),
                               "is shorter than a row of the window");
    }
    // Only image_error gains the name; the invalid_argument refusals above lie outside the try.
    try {
        if (RunsAskedToStop()) throw image_error(kStoppedReason);
        // Null for a reader on a stream, which has no path to compare with.
        if (file_) CheckUnchanged();
        ReadInside(window, out, stride);
    } catch (const image_error& error) {
        ThrowNamed(name_, error);
    }
}

std::unique_ptr<WindowReader> ReadForwardRows(const std::string& name, std::FILE* again,
                                              std::unique_ptr<RowSource> first,
                                              RowSourceOpener open,
                                              const WindowReaderOptions& options) {
    return std::make_unique<ForwardRows>(name, again, std::move(first), std::move(open), options);
}

std::unique_ptr<WindowReader> OpenWindowReader(const std::string& path,
                                               const WindowReaderOptions& options) {
    return OpenWindowReader(path, options, AlphaRule());
}

std::unique_ptr<WindowReader> OpenWindowReader(const std::string& path,
                                               const WindowReaderOptions& options,
                                               const AlphaRule& alpha) {
    try {
        InputFile file = OpenImageFile(path);
        // Taken before the header is read, so a change during opening is also found by the first
        // Read.
        const FileState opened = InputFileState(file.get());
        std::unique_ptr<WindowReader> reader = OpenOn(file.get(), path, true, options, alpha);
        // The reader already holds the raw pointer from file.get(); moving the owner in keeps the
        // file open as long as the reader lives. If OpenOn throws, the local `file` still owns it.
        reader->file_ = std::move(file);
        reader->opened_ = opened;
        return reader;
    } catch (const image_error& error) {
        ThrowNamed(path, error);
    }
}

std::unique_ptr<WindowReader> OpenWindowReader(std::FILE* stream, const std::string& name,
                                               const WindowReaderOptions& options) {
    return OpenWindowReader(stream, name, options, AlphaRule());
}

std::unique_ptr<WindowReader> OpenWindowReader(std::FILE* stream, const std::string& name,
                                               const WindowReaderOptions& options,
                                               const AlphaRule& alpha) {
    try {
        // False because the stream stays the caller's and is not rewound: ForwardRows gets a null
        // `again` and refuses rows it no longer keeps.
        return OpenOn(stream, name, false, options, alpha);
    } catch (const image_error& error) {
        ThrowNamed(name, error);
    }
}

}  // namespace tarvel

// The plumbing shared by the TIFF reader and writers (image/tiff.cpp, image/tiff_write.cpp): a
// stdio stream as libtiff's client I/O, libtiff's messages kept per file instead of printed, and
// the handle closed however the work ends.
#pragma once

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "image/image_error.h"
#include "image/image_file.h"
#include "image/tiff.h"

namespace tarvel {

// What libtiff has said about one file: the first error, the first warning, the first warning
// that means the file is damaged (see MeansDamage), and the system's reason of a failed read or
// write of ours, which explains the error libtiff reports after it. Fixed arrays, since the
// handlers run inside libtiff's C code and must not throw.
struct TiffMessages {
    char system[256] = {};
    char error[256] = {};
    char warning[256] = {};
    char damage[256] = {};
};

// The name libtiff knows the file by; some of its messages begin with it, which we drop.
constexpr char kTiffFileName[] = "TIFF";

// Words of libtiff's warnings after which it reads on from a structure it lost or data that ended:
// a tag it dropped (a wrong count of strip or tile offsets among them, whose missing entries it
// fills with zeros, so that the blocks are read from the file's first byte), a fax row cut short
// or of the wrong length (padded, at line N), a JPEG block smaller than its strip or tile. What
// it decodes then is not the file's picture.
constexpr const char* kDamageWarnings[] = {"tag ignored", " at line ",
                                           "Improper JPEG strip/tile size"};

// libtiff hands libjpeg's warnings on under this module name; libjpeg warns only of damaged data,
// which the JPEG reader refuses too.
constexpr char kTiffJpegModule[] = "JPEGLib";

inline bool MeansDamage(const char* module, const char* text) {
    if (module != nullptr && std::strcmp(module, kTiffJpegModule) == 0) return true;
    return std::any_of(std::begin(kDamageWarnings), std::end(kDamageWarnings),
                       [&](const char* words) { return std::strstr(text, words) != nullptr; });
}

// libtiff's message, without the file's name when it begins with it.
inline void FormatTiffMessage(char (&text)[256], const char* format, va_list args) {
    char formatted[sizeof text];
    std::vsnprintf(formatted, sizeof formatted, format, args);
    const std::size_t name = sizeof kTiffFileName - 1;
    const bool named = std::strncmp(formatted, kTiffFileName, name) == 0 &&
                       formatted[name] == ':' && formatted[name + 1] == ' ';
    std::snprintf(text, sizeof text, "%s", named ? formatted + name + 2 : formatted);
}

inline void KeepTiffMessage(char (&slot)[256], const char (&text)[256]) {
    if (slot[0] == '\0') std::memcpy(slot, text, sizeof slot);
}

inline int OnTiffError(TIFF* /*tif*/, void* user, const char* /*module*/, const char* format,
                       va_list args) {
    char text[256];
    FormatTiffMessage(text, format, args);
    KeepTiffMessage(static_cast<TiffMessages*>(user)->error, text);
    return 1;
}

inline int OnTiffWarning(TIFF* /*tif*/, void* user, const char* module, const char* format,
                         va_list args) {
    char text[256];
    FormatTiffMessage(text, format, args);
    auto* messages = static_cast<TiffMessages*>(user);
    KeepTiffMessage(messages->warning, text);
    if (MeansDamage(module, text)) KeepTiffMessage(messages->damage, text);
    return 1;
}

inline void KeepSystemError(TiffMessages* messages, const char* what) {
    if (messages->system[0] != '\0') return;
    std::snprintf(messages->system, sizeof messages->system, "%s: %s", what,
                  std::strerror(errno != 0 ? errno : EIO));
}

// Refuses a file libtiff has read on from after a warning of damage.
inline void ThrowIfDamaged(const TiffMessages& messages) {
    if (messages.damage[0] != '\0') {
        throw image_error(std::string("TIFF: the file is damaged: ") + messages.damage);
    }
}

// Throws the best reason there is for a failed call into libtiff; `otherwise` when libtiff gave
// none. Damage it warned of comes before the error it led to.
[[noreturn]] inline void ThrowTiffFailure(const TiffMessages& messages, const char* otherwise) {
    if (messages.system[0] != '\0') throw image_error(messages.system);
    ThrowIfDamaged(messages);
    const char* reason = messages.error[0] != '\0'     ? messages.error
                         : messages.warning[0] != '\0' ? messages.warning
                                                       : otherwise;
    throw image_error(std::string("TIFF: ") + reason);
}

// The bytes libtiff reads or writes: a seekable stream, addressed from where it stood when the
// work began, or a copy in memory for a stream that cannot seek.
class TiffStream {
  public:
    TiffStream(std::FILE* file, TiffMessages* messages) : file_(file), messages_(messages) {
        base_ = ftello(file);
        inMemory_ = base_ < 0 || fseeko(file, base_, SEEK_SET) != 0;
    }

    bool inMemory() const { return inMemory_; }
    // The memory the copy of a stream that cannot seek holds.
    int64_t heldBytes() const { return static_cast<int64_t>(bytes_.capacity()); }

    // Reads the rest of the stream into memory, at most `most` bytes; for reading from a stream
    // that cannot seek. A stream that does not begin with a TIFF header is refused before more is
    // buffered.
    void Buffer(int64_t most) {
        char chunk[1 << 16];
        for (;;) {
            errno = 0;
            std::size_t got = std::fread(chunk, 1, sizeof chunk, file_);
            if (static_cast<int64_t>(bytes_.size() + got) > most) {
                throw image_error("TIFF: more than " + SizeText(most) +
                                  " on a stream that cannot seek; give it as a file");
            }
            // Grown by doubling, to `most` at the last: never beyond it.
            if (bytes_.size() + got > bytes_.capacity()) {
                const auto doubled = static_cast<int64_t>(2 * bytes_.capacity());
                bytes_.reserve(static_cast<std::size_t>(
                    std::min<int64_t>(most, std::max<int64_t>(doubled, sizeof chunk))));
            }
            bytes_.insert(bytes_.end(), chunk, chunk + got);
            if (bytes_.size() >= 4 && bytes_.size() - got < 4 && !BeginsWithTiffHeader()) {
                throw image_error("TIFF: Not a TIFF or MDI file, bad magic number");
            }
            if (got == sizeof chunk) continue;
            if (std::ferror(file_)) {
                throw image_error(std::string("cannot read: ") +
                                  std::strerror(errno != 0 ? errno : EIO));
            }
            return;
        }
    }

    // "II" or "MM", then 42 (classic) or 43 (BigTIFF) in that byte order.
    bool BeginsWithTiffHeader() const {
        const uint8_t* b = bytes_.data();
        if (b[0] == 'I' && b[1] == 'I') return (b[2] == 42 || b[2] == 43) && b[3] == 0;
        if (b[0] == 'M' && b[1] == 'M') return b[2] == 0 && (b[3] == 42 || b[3] == 43);
        return false;
    }

    // Puts what was written in memory on the stream; for writing to a stream that cannot seek.
    void Drain() {
        if (inMemory_) WriteToStream(file_, bytes_.data(), bytes_.size());
    }

    static tmsize_t Read(thandle_t handle, void* data, tmsize_t size) {
        return static_cast<TiffStream*>(handle)->ReadBytes(data, size);
    }
    static tmsize_t Write(thandle_t handle, void* data, tmsize_t size) {
        return static_cast<TiffStream*>(handle)->WriteBytes(data, size);
    }
    static toff_t Seek(thandle_t handle, toff_t offset, int whence) {
        return static_cast<TiffStream*>(handle)->SeekTo(static_cast<int64_t>(offset), whence);
    }
    static toff_t Size(thandle_t handle) { return static_cast<TiffStream*>(handle)->SizeOf(); }
    static int Close(thandle_t /*handle*/) { return 0; }
    // No mapping: every read goes through Read, which keeps the stream's own bounds.
    static int Map(thandle_t /*handle*/, void** /*data*/, toff_t* /*size*/) { return 0; }
    static void Unmap(thandle_t /*handle*/, void* /*data*/, toff_t /*size*/) {}

  private:
    // "1024 MiB" for whole mebibytes, else the bytes.
    static std::string SizeText(int64_t bytes) {
        const int64_t mebibyte = int64_t{1} << 20;
        return bytes % mebibyte == 0 ? std::to_string(bytes / mebibyte) + " MiB"
                                     : std::to_string(bytes) + " bytes";
    }

    tmsize_t ReadBytes(void* data, tmsize_t size) {
        if (size <= 0) return 0;
        if (inMemory_) {
            const uint64_t left = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
            const std::size_t count =
                static_cast<std::size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(size)));
            if (count > 0) std::memcpy(data, bytes_.data() + position_, count);
            position_ += count;
            return static_cast<tmsize_t>(count);
        }
        errno = 0;
        std::size_t got = std::fread(data, 1, static_cast<std::size_t>(size), file_);
        if (got < static_cast<std::size_t>(size) && std::ferror(file_)) {
            KeepSystemError(messages_, "cannot read");
        }
        return static_cast<tmsize_t>(got);
    }

    tmsize_t WriteBytes(const void* data, tmsize_t size) {
        if (size <= 0) return 0;
        if (inMemory_) {
            const std::size_t count = static_cast<std::size_t>(size);
            if (bytes_.size() < position_ + count) bytes_.resize(position_ + count);
            std::memcpy(bytes_.data() + position_, data, count);
            position_ += count;
            return size;
        }
        errno = 0;
        if (std::fwrite(data, 1, static_cast<std::size_t>(size), file_) ==
            static_cast<std::size_t>(size)) {
            return size;
        }
        KeepSystemError(messages_, "cannot write");
        return -1;
    }

    toff_t SeekTo(int64_t offset, int whence) {
        const toff_t failed = static_cast<toff_t>(-1);
        int64_t from = 0;
        if (whence == SEEK_CUR) from = Position();
        if (whence == SEEK_END) from = static_cast<int64_t>(SizeOf());
        if (from < 0 || offset > std::numeric_limits<int64_t>::max() - from) return failed;
        const int64_t target = from + offset;
        if (target < 0) return failed;
        if (inMemory_) {
            position_ = static_cast<uint64_t>(target);
            return static_cast<toff_t>(target);
        }
        if (target > std::numeric_limits<off_t>::max() - base_ ||
            fseeko(file_, static_cast<off_t>(base_ + target), SEEK_SET) != 0) {
            return failed;
        }
        return static_cast<toff_t>(target);
    }

    int64_t Position() const {
        if (inMemory_) return static_cast<int64_t>(position_);
        const off_t at = ftello(file_);
        return at < 0 ? -1 : static_cast<int64_t>(at) - base_;
    }

    toff_t SizeOf() const {
        if (inMemory_) return bytes_.size();
        const off_t at = ftello(file_);
        if (at < 0 || fseeko(file_, 0, SEEK_END) != 0) return 0;
        const off_t end = ftello(file_);
        if (fseeko(file_, at, SEEK_SET) != 0 || end < base_) return 0;
        return static_cast<toff_t>(end - base_);
    }

    std::FILE* file_;
    TiffMessages* messages_;
    int64_t base_ = 0;
    bool inMemory_ = false;
    std::vector<uint8_t> bytes_;
    uint64_t position_ = 0;
};

// libtiff's handle on one file, opened with this file's own message handlers, closed however the
// work ends.
class TiffFile {
  public:
    TiffFile(TiffStream* stream, const char* mode, TiffMessages* messages) {
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        if (options == nullptr) throw std::bad_alloc();
        TIFFOpenOptionsSetErrorHandlerExtR(options, OnTiffError, messages);
        TIFFOpenOptionsSetWarningHandlerExtR(options, OnTiffWarning, messages);
        tif_ = TIFFClientOpenExt(kTiffFileName, mode, stream, TiffStream::Read, TiffStream::Write,
                                 TiffStream::Seek, TiffStream::Close, TiffStream::Size,
                                 TiffStream::Map, TiffStream::Unmap, options);
        TIFFOpenOptionsFree(options);
        if (tif_ == nullptr) ThrowTiffFailure(*messages, "not a TIFF file");
    }
    ~TiffFile() { TIFFClose(tif_); }
    TiffFile(const TiffFile&) = delete;
    TiffFile& operator=(const TiffFile&) = delete;

    TIFF* get() const { return tif_; }

  private:
    TIFF* tif_ = nullptr;
};

}  // namespace tarvel

#include "image/ppm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/atomic_file.h"

namespace tarvel {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

bool IsPnmSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int NextNonSpace(std::FILE* in) {
    int c;
    do {
        c = std::getc(in);
    } while (c != EOF && IsPnmSpace(c));
    return c;
}

// Discards the rest of a comment line, its line feed included.
void SkipComment(std::FILE* in) {
    for (int length = 0;; ++length) {
        int c = std::getc(in);
        if (c == '\n') return;
        if (c == EOF) throw pnm_error("header comment runs to the end of the file");
        if (length == kPnmTokenLength) throw pnm_error("header comment longer than 255 characters");
    }
}

// Reads a header number the way atoi does (optional sign, the longest run of decimal digits, the
// rest ignored, no digits giving 0), but refuses values outside the 32-bit range instead of
// leaving them undefined.
int32_t ParseHeaderNumber(const char* token, const char* what) {
    const char* p = token;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > static_cast<int64_t>(INT32_MAX) + 1) break;
    }
    int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX || value < INT32_MIN) {
        throw pnm_error(std::string(what) + " " + token + " is outside the 32-bit range");
    }
    return static_cast<int32_t>(value);
}

}  // namespace

void ReadPnmToken(std::FILE* in, char (&token)[kPnmTokenLength + 1]) {
    int c = NextNonSpace(in);
    while (c == '#') {
        SkipComment(in);
        c = NextNonSpace(in);
    }
    int length = 0;
    while (c != EOF && !IsPnmSpace(c)) {
        if (length == kPnmTokenLength) throw pnm_error("header word longer than 255 characters");
        token[length++] = static_cast<char>(c);
        c = std::getc(in);
    }
    token[length] = '\0';
    // The whitespace character that ended the word has been consumed: it is the one character
    // discarded after every token, and after the maximum value it separates header and raster.
}

ImageRgb* ReadPpm(std::FILE* in, const PpmSizeCheck& checkSize, RasterCount* raster) {
    char token[kPnmTokenLength + 1];
    ReadPnmToken(in, token);
    if (token[0] != 'P' || token[1] != '6') {
        throw pnm_error("not a binary PPM image (the magic number is not P6)");
    }
    ReadPnmToken(in, token);
    int32_t width = ParseHeaderNumber(token, "width");
    ReadPnmToken(in, token);
    int32_t height = ParseHeaderNumber(token, "height");
    ReadPnmToken(in, token);
    int32_t maxValue = ParseHeaderNumber(token, "maximum value");
    if (maxValue > 255) {
        throw pnm_error("maximum value " + std::to_string(maxValue) + " is above 255");
    }
    if (checkSize) checkSize(width, height);

    std::unique_ptr<ImageRgb> image(new ImageRgb(width, height, "input image"));
    int64_t expected = static_cast<int64_t>(width) * height * 3;
    std::size_t read = std::fread(image->data, 1, static_cast<std::size_t>(expected), in);
    if (raster) {
        raster->read = static_cast<int64_t>(read);
        raster->expected = expected;
        // The byte looked at goes back, so the stream stays just after the raster.
        int next = static_cast<int64_t>(read) == expected ? std::getc(in) : EOF;
        raster->longer = next != EOF && std::ungetc(next, in) != EOF;
        raster->maxValue = maxValue;
    }
    return image.release();
}

ImageRgb* LoadPpm(const std::string& path, const PpmSizeCheck& checkSize, RasterCount* raster) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw pnm_error(std::string("cannot open: ") + std::strerror(errno));
    struct stat status;
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(fd);
        throw pnm_error(std::string("cannot open: ") + std::strerror(EISDIR));
    }
    std::unique_ptr<std::FILE, FileCloser> in(::fdopen(fd, "rb"));
    if (!in) {
        int error = errno;
        ::close(fd);
        throw pnm_error(std::string("cannot open: ") + std::strerror(error));
    }
    return ReadPpm(in.get(), checkSize, raster);
}

bool SavePpm(const ImageRgb& image, const std::string& path, std::string* reason) {
    std::string header =
        "P6\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
    std::size_t rasterBytes = static_cast<std::size_t>(image.width) * image.height * 3;
    try {
        AtomicFile file(path);
        file.Write(header.data(), header.size());
        file.Write(image.data, rasterBytes);
        file.Commit();
        return true;
    } catch (const file_error& error) {
        if (reason) *reason = error.what();
        return false;
    }
}

}  // namespace tarvel

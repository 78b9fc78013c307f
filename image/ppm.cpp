/*
 * Parses PNM headers token by token, fills 8-bit rasters and writes P6 output. A read goes from
 * ReadPnmToken for the magic to ReadPnmSizes and then ReadByteRaster; they share the stream
 * position, so the order is fixed and the raster must begin exactly where the last token stopped.
 * LoadPpm and SavePpm put a path around the stream functions. Rejected input leaves as
 * image_error, while SavePpm turns a write_error into a false return.
 */
#include "image/ppm.h"

#include <cstring>
#include <memory>

#include "image/image_file.h"
#include "image/input_allowance.h"
#include "platform/atomic_file.h"

namespace tarvel {
namespace {

// A fixed list, unlike isspace, does not change with the locale, and EOF is not in it.
bool IsPnmSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Counts `bytes` more blanks and comments before a word; an endless stream of them is refused.
void CountSkipped(int64_t bytes, int64_t* skipped) {
    *skipped += bytes;
    // The total covers all blanks and comments before one word, so many short comments, each
    // within its own limit, still come to an end.
    if (*skipped > kMetadataAllowance) {
        throw image_error("more than " + std::to_string(kMetadataAllowance >> 20) +
                          " MiB of blanks and comments without a word");
    }
}

int NextNonSpace(std::FILE* in, int64_t* skipped) {
    int c;
    do {
        c = std::getc(in);
        CountSkipped(1, skipped);
    } while (c != EOF && IsPnmSpace(c));
    return c;
}

// Discards the rest of a comment line, its line feed included.
void SkipComment(std::FILE* in, int64_t* skipped) {
    // The "#" is already consumed, so length counts what follows it. The line feed is tested
    // before the limit: 255 characters and then a line feed pass, a 256th character is refused.
    for (int length = 0;; ++length) {
        int c = std::getc(in);
        if (c == '\n') return CountSkipped(length + 1, skipped);
        if (c == EOF) throw image_error("header comment runs to the end of the file");
        if (length == kPnmTokenLength)
            throw image_error("header comment longer than 255 characters");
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
        // Stopping just past 2147483648 keeps the 64-bit magnitude from overflowing on a long run
        // of digits. That value itself must survive the loop, because "-2147483648" is valid;
        // without the minus sign the range test below refuses it.
        if (magnitude > static_cast<int64_t>(INT32_MAX) + 1) break;
    }
    int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX || value < INT32_MIN) {
        throw image_error(std::string(what) + " " + token + " is outside the 32-bit range");
    }
    return static_cast<int32_t>(value);
}

}  // namespace

void ReadPnmToken(std::FILE* in, char (&token)[kPnmTokenLength + 1]) {
    int64_t skipped = 0;
    int c = NextNonSpace(in, &skipped);
    // Only a "#" that begins a word starts a comment; in "12#3" it stays in the word, and the
    // number parsed is 12.
    while (c == '#') {
        SkipComment(in, &skipped);
        c = NextNonSpace(in, &skipped);
    }
    int length = 0;
    while (c != EOF && !IsPnmSpace(c)) {
        if (length == kPnmTokenLength) throw image_error("header word longer than 255 characters");
        token[length++] = static_cast<char>(c);
        c = std::getc(in);
    }
    token[length] = '\0';
    // The whitespace character that ended the word has been consumed: it is the one character
    // discarded after every token, and after the maximum value it separates header and raster.
}

// Negative numbers pass, and so does the 0 that an empty token gives at the end of the input, so
// callers cannot take these values as positive.
PnmSizes ReadPnmSizes(std::FILE* in) {
    char token[kPnmTokenLength + 1];
    PnmSizes sizes;
    ReadPnmToken(in, token);
    sizes.width = ParseHeaderNumber(token, "width");
    ReadPnmToken(in, token);
    sizes.height = ParseHeaderNumber(token, "height");
    ReadPnmToken(in, token);
    sizes.maxValue = ParseHeaderNumber(token, "maximum value");
    return sizes;
}

RasterCount CountRaster(std::FILE* in, int64_t read, int64_t expected, int32_t maxValue) {
    RasterCount raster;
    raster.read = read;
    raster.expected = expected;
    // A short raster has nothing after it to look for, so longer stays false without another read.
    int next = read == expected ? std::getc(in) : EOF;
    raster.longer = next != EOF && std::ungetc(next, in) != EOF;
    raster.maxValue = maxValue;
    return raster;
}

RasterCount ReadByteRaster(std::FILE* in, uint8_t* samples, int64_t count, int32_t maxValue) {
    std::size_t read = std::fread(samples, 1, static_cast<std::size_t>(count), in);
    // Clears the tail that fread did not fill: with 7 of 12 bytes read, the last 5 become 0.
    std::memset(samples + read, 0, static_cast<std::size_t>(count) - read);
    return CountRaster(in, static_cast<int64_t>(read), count, maxValue);
}

ImageRgb* ReadPpm(std::FILE* in, const PpmSizeCheck& checkSize, RasterCount* raster) {
    char token[kPnmTokenLength + 1];
    ReadPnmToken(in, token);
    if (token[0] != 'P' || token[1] != '6') {
        throw image_error("not a binary PPM image (the magic number is not P6)");
    }
    PnmSizes sizes = ReadPnmSizes(in);
    if (sizes.maxValue > 255) {
        throw image_error("maximum value " + std::to_string(sizes.maxValue) + " is above 255");
    }
    if (checkSize) checkSize(sizes.width, sizes.height);

    std::unique_ptr<ImageRgb> image(new ImageRgb(sizes.width, sizes.height, "input image"));
    // Widened before multiplying: 40000 x 30000 x 3 is 3.6 billion, too large for 32 bits.
    int64_t expected = static_cast<int64_t>(sizes.width) * sizes.height * 3;
    RasterCount count = ReadByteRaster(in, image->data, expected, sizes.maxValue);
    if (raster) *raster = count;
    // Ownership passes to the caller here; until then the unique_ptr frees the image if the raster
    // read throws.
    return image.release();
}

ImageRgb* LoadPpm(const std::string& path, const PpmSizeCheck& checkSize, RasterCount* raster) {
    InputFile in = OpenImageFile(path);
    return ReadPpm(in.get(), checkSize, raster);
}

std::string PpmHeader(int64_t width, int64_t height) {
    return "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
}

void WritePpm(const ImageRgb& image, std::FILE* out) {
    const std::string header = PpmHeader(image.width, image.height);
    WriteToStream(out, header.data(), header.size());
    const std::size_t rowBytes = static_cast<std::size_t>(image.width) * 3;
    if (image.Contiguous()) {
        WriteToStream(out, image.data, rowBytes * image.height);
    } else {
        for (int32_t y = 0; y < image.height; ++y) WriteToStream(out, image.rows[y], rowBytes);
    }
    FlushStream(out);
}

bool SavePpm(const ImageRgb& image, const std::string& path, std::string* reason) {
    try {
        AtomicFile file(path);
        WritePpm(image, file.Stream());
        // Reached only when every write and the flush succeeded, since a failure throws past it.
        file.Commit();
        return true;
    } catch (const write_error& error) {
        if (reason) *reason = error.what();
        return false;
    }
}

}  // namespace tarvel

// The .npy label map written by rows (image/window_writer.h).
#include <limits>
#include <string>
#include <vector>

#include "image/image_file.h"
#include "platform/printed_name.h"
#include "image/window_writer.h"
#include "platform/atomic_file.h"
#include "tarvel/tarvel.h"

namespace tarvel {

// The dictionary's 57 fixed characters and at most 40 for the two sizes fit one padding step, so
// the header is 128 bytes whatever the shape. The shape is given height first, matching the
// row-by-row order in which the labels follow.
std::string NpyArrayHeader(int64_t width, int64_t height, NpyType type) {
    std::string dictionary = std::string("{'descr': '") +
                             (type == NpyType::kInt64 ? "<i8" : "<i4") +
                             "', 'fortran_order': False, 'shape': (" + std::to_string(height) +
                             ", " + std::to_string(width) + "), }";
    // Magic (6), version (2) and length (2), then the dictionary padded with blanks and ended by
    // a line feed, so that the data starts on a 64-byte boundary as NumPy's own writer does.
    const std::size_t kPrefix = 10;
    // The 1 counts the closing line feed and the 63 rounds up. A 3 x 2 int32 map has a dictionary
    // of 59 characters: (10 + 59 + 1 + 63) / 64 * 64 = 128, so 58 blanks are added and the stored
    // length is 118.
    const std::size_t total = (kPrefix + dictionary.size() + 1 + 63) / 64 * 64;
    dictionary.append(total - kPrefix - dictionary.size() - 1, ' ');
    dictionary += '\n';
    const std::size_t length = dictionary.size();
    std::string header = "\x93NUMPY";
    header += '\x01';
    // Appended as a single character: a string literal holding only a zero byte would append
    // nothing, and the length after it would shift by one.
    header += '\x00';
    header += static_cast<char>(length & 0xff);
    header += static_cast<char>(length >> 8);
    return header + dictionary;
}

struct NpyLabelWriter::State {
    State(const std::string& path, int64_t width, int64_t height, NpyType type)
        : name(path), file(path), width(width), height(height), type(type) {}

    [[noreturn]] void Fail(const std::string& reason) const {
        throw write_error(PrintedName(name) + ": " + reason);
    }

    template <typename Label>
    void WriteRows(const Label* labels, int64_t rows, int64_t stride) {
        // Comparing with the rows still free, not adding `rows` to `written`, cannot overflow,
        // since `written` stays within 0..height.
        if (rows < 0 || rows > height - written) {
            Fail("rows " + std::to_string(written) + " + " + std::to_string(rows) +
                 " are beyond the map's " + std::to_string(height));
        }
        const int bytes = type == NpyType::kInt64 ? 8 : 4;
        row.resize(static_cast<std::size_t>(width * bytes));
        for (int64_t y = 0; y < rows; ++y) {
            // The stride counts labels, not bytes, so a window of a wider map can be written
            // without copying it first.
            const Label* from = labels + y * stride;
            for (int64_t x = 0; x < width; ++x) {
                const int64_t label = from[x];
                // Only an int64 label going into an int32 map can fail here. Rows before the bad
                // one have already gone to the stream while `written` still excludes them, so a
                // call that threw can't simply be repeated.
                if (bytes == 4 && (label < std::numeric_limits<int32_t>::min() ||
                                   label > std::numeric_limits<int32_t>::max())) {
                    Fail("label " + std::to_string(label) + " at row " +
                         std::to_string(written + y) + ", column " + std::to_string(x) +
                         " does not fit int32: write an int64 map");
                }
                // Little-endian by construction, whatever the machine's byte order.
                const auto value = static_cast<uint64_t>(label);
                // The shifts take the lowest byte first: 258 is stored as 02 01 00 00. A negative
                // label keeps its two's complement form, so -2 in four bytes is FE FF FF FF.
                uint8_t* at = &row[static_cast<std::size_t>(x * bytes)];
                for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
            }
            Write(row.data(), row.size());
        }
        // Advanced only after the loop, because the error message above adds `y` to the count from
        // before the call.
        written += rows;
    }

    void Write(const void* bytes, std::size_t size) {
        try {
            WriteToStream(file.Stream(), bytes, size);
        } catch (const write_error& error) {
            Fail(error.what());
        }
    }

    std::string name;
    AtomicFile file;
    int64_t width;
    int64_t height;
    NpyType type;
    int64_t written = 0;       // rows
    // Kept between calls so that its storage is reused; the size is the same each time, as width
    // and type don't change.
    std::vector<uint8_t> row;  // one row as stored
};

NpyLabelWriter::NpyLabelWriter(const std::string& path, int64_t width, int64_t height,
                               NpyType type) {
    // Zero is accepted on either side: a map of height 0 is complete with its header alone, and
    // Finish then passes without any WriteRows.
    if (width < 0 || height < 0) {
        throw write_error(PrintedName(path) + ": a label map of " + std::to_string(width) + " x " +
                          std::to_string(height) + " pixels");
    }
    try {
        state_ = std::make_unique<State>(path, width, height, type);
    } catch (const write_error& error) {
        // There is no State to call Fail on when its construction throws, so the name is put in
        // front here.
        throw write_error(PrintedName(path) + ": " + error.what());
    }
    const std::string header = NpyArrayHeader(width, height, type);
    state_->Write(header.data(), header.size());
}

NpyLabelWriter::~NpyLabelWriter() = default;

void NpyLabelWriter::WriteRows(const int32_t* labels, int64_t rows, int64_t stride) {
    state_->WriteRows(labels, rows, stride);
}

void NpyLabelWriter::WriteRows(const int64_t* labels, int64_t rows, int64_t stride) {
    state_->WriteRows(labels, rows, stride);
}

void NpyLabelWriter::Finish() {
    // WriteRows refuses surplus rows, so too few is the only mismatch left to test. Throwing
    // before Commit keeps a file whose header promises more rows than it holds from being
    // committed.
    if (state_->written < state_->height) {
        state_->Fail("only " + std::to_string(state_->written) + " of " +
                     std::to_string(state_->height) + " rows were written");
    }
    try {
        state_->file.Commit();
    } catch (const write_error& error) {
        state_->Fail(error.what());
    }
}

}  // namespace tarvel

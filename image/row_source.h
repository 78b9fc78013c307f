// The decoders that hand out an image's rows from the top, one at a time (PNG, JPEG, PNM read
// sequentially), and the window reader built on them (image/window_reader.h, kForwardRows).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/image_file.h"
#include "image/window_reader.h"

namespace tarvel {

class RowSource {
  public:
    virtual ~RowSource() = default;

    // The header's facts; access is kForwardRows, decoderBytes the decoder's own.
    const WindowLayout& layout() const { return layout_; }

    // Decodes the next row into `row`, width * channels bytes. Throws image_error (without the
    // file's name); the source is not used again after that.
    virtual void NextRow(uint8_t* row) = 0;

    // As WindowReader::notes, for the rows decoded so far.
    virtual std::vector<std::string> notes() const { return {}; }

  protected:
    WindowLayout layout_;
};

// Reads the header on `in`, positioned at the image's first byte, and returns the source of its
// rows; `in` must outlive it. Throws image_error without the file's name.
using RowSourceOpener = std::function<std::unique_ptr<RowSource>(std::FILE* in)>;

// The kForwardRows window reader over `first`. When `again` is not null (the file `first` reads,
// opened by its name, which must outlive the reader), a window that starts before the kept rows
// decodes `again` with `open` from its first byte; otherwise such a window is refused.
std::unique_ptr<WindowReader> ReadForwardRows(const std::string& name, std::FILE* again,
                                              std::unique_ptr<RowSource> first,
                                              RowSourceOpener open,
                                              const WindowReaderOptions& options);

}  // namespace tarvel

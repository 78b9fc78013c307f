// An in-memory input stream for the readers' tests.
#pragma once

#include <cstdio>
#include <string>

namespace tarvel {

// A read-only stream over a copy of `bytes`, NULs included.
class MemoryStream {
  public:
    explicit MemoryStream(std::string bytes)
        : bytes_(std::move(bytes)), stream_(::fmemopen(bytes_.data(), bytes_.size(), "rb")) {}
    ~MemoryStream() {
        if (stream_) std::fclose(stream_);
    }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    std::FILE* get() const { return stream_; }

  private:
    std::string bytes_;
    std::FILE* stream_;
};

}  // namespace tarvel

// The one error type of the image readers and writers.
#pragma once

#include <stdexcept>
#include <string>

namespace tarvel {

// Thrown by value when an image cannot be read or written; `reason` says what was wrong, without
// the file name, which the caller knows and adds.
class image_error : public std::runtime_error {
  public:
    explicit image_error(const std::string& reason) : std::runtime_error(reason) {}
    std::string reason() const { return what(); }
};

}  // namespace tarvel

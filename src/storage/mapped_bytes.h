// The bytes of one whole file, used in place: a read-only private mapping, or a copy in memory.
#pragma once

#include <string>
#include <string_view>

#include "common/file.h"

namespace varnoke {

// The bytes of one file: a read-only private mapping, or a copy held in memory (an empty file, a
// failed mapping, an image made up in memory).
class MappedBytes {
 public:
  MappedBytes() = default;
  // Maps `path`, or reads it whole when it is empty or cannot be mapped. Throws IoError when it
  // cannot be opened, examined or read.
  static MappedBytes map_file(const std::string& path);
  static MappedBytes owned(std::string bytes);

  std::string_view bytes() const { return mapped_.data() != nullptr ? mapped_.bytes() : std::string_view(owned_); }

 private:
  MappedFile mapped_;
  std::string owned_;
};

}  // namespace varnoke

#include "storage/mapped_bytes.h"

#include "common/error.h"

namespace varnoke {

MappedBytes MappedBytes::map_file(const std::string& path) {
  File file = File::open(path, OpenMode::Read);
  MappedBytes image;
  if (file.size() > 0) {
    try {
      image.mapped_ = MappedFile::map(file);
      return image;
    } catch (const IoError&) {
      // Not mappable (a special file system, say): read it instead.
    }
  }
  image.owned_ = file.read_all();
  return image;
}

MappedBytes MappedBytes::owned(std::string bytes) {
  MappedBytes image;
  image.owned_ = std::move(bytes);
  return image;
}

}  // namespace varnoke

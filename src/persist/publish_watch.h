// Whether a writer's compaction published a new file set while a reader that holds no lock read the
// directory. A publish renames its files into place, a new snapshot.json always among them, while
// "compact.commit" exists. So a read that started with no marker present after opening
// snapshot.json, and ended with no marker present and the same snapshot.json in place, overlapped
// no publish: it read one set whole.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "common/file.h"

namespace varnoke {

class PublishWatch {
 public:
  // A watch over `dir`, taken before the reader reads anything; none while a publish is in
  // progress. Throws IoError when snapshot.json exists but cannot be opened.
  static std::optional<PublishWatch> begin(const std::filesystem::path& dir);

  // True when no publish has begun or ended since begin().
  bool unchanged() const;

 private:
  PublishWatch(std::filesystem::path dir, File snapshot) : dir_(std::move(dir)), snapshot_(std::move(snapshot)) {}

  std::filesystem::path dir_;
  // Held open, so that no later snapshot.json can be given its inode number; closed when there was none.
  File snapshot_;
};

}  // namespace varnoke

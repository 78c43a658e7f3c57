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

  // A watch over `dir` while the marker of a publish that no writer carries on any more (its writer
  // is gone) stays in place, taken when none of the files it names is renamed yet or all are: the
  // directory then holds one file set whole. None when the marker is gone by now (take begin()
  // again), or when it names files some of which are renamed and some not (`torn` is set then: no
  // whole set is in place until a writable open finishes the publish). Throws IoError as begin().
  static std::optional<PublishWatch> begin_interrupted(const std::filesystem::path& dir, bool& torn);

  // True when no publish has begun or ended since begin(); for a watch begin_interrupted() took,
  // when at most the publish it found was finished since (which renames the files of an old set
  // whole, snapshot.json among them).
  bool unchanged() const;

 private:
  PublishWatch(std::filesystem::path dir, File snapshot, File marker)
      : dir_(std::move(dir)), snapshot_(std::move(snapshot)), marker_(std::move(marker)) {}

  std::filesystem::path dir_;
  // Held open, so that no later snapshot.json can be given its inode number; closed when there was none.
  File snapshot_;
  // The marker begin_interrupted() found, held open for the same reason; closed for begin().
  File marker_;
};

}  // namespace varnoke

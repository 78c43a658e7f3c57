#include "persist/publish_watch.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/error.h"
#include "persist/compaction.h"
#include "persist/snapshot.h"

namespace varnoke {

namespace {

bool publishing(const std::filesystem::path& dir) {
  struct stat info {};
  return ::stat((dir / kCompactCommitName).c_str(), &info) == 0 || errno != ENOENT;
}

}  // namespace

std::optional<PublishWatch> PublishWatch::begin(const std::filesystem::path& dir) {
  File snapshot;
  try {
    snapshot = File::open((dir / kSnapshotFileName).string(), OpenMode::Read);
  } catch (const IoError& error) {
    if (error.os_errno() != ENOENT) throw;
  }
  if (publishing(dir)) return std::nullopt;
  return PublishWatch(dir, std::move(snapshot));
}

bool PublishWatch::unchanged() const {
  if (publishing(dir_)) return false;
  struct stat now {};
  if (::stat((dir_ / kSnapshotFileName).c_str(), &now) != 0) return errno == ENOENT && !snapshot_.is_open();
  struct stat then {};
  if (!snapshot_.is_open() || ::fstat(snapshot_.fd(), &then) != 0) return false;
  return now.st_dev == then.st_dev && now.st_ino == then.st_ino;
}

}  // namespace varnoke

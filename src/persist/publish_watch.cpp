/*
 * Detects a replaced file by comparing a name's device and inode with those of a handle kept open.
 * A closed handle stands for an absent name. The handles are taken before the reading, and
 * unchanged() looks the names up again after it.
 */
#include "persist/publish_watch.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "common/error.h"
#include "persist/compaction.h"
#include "persist/snapshot.h"

namespace varnoke {

namespace {

// Whether `path` names the file `held` is open on, for `held` open; absent, for `held` closed.
// A name that cannot be looked up counts as changed.
bool names_held_file(const std::filesystem::path& path, const File& held) {
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) return errno == ENOENT && !held.is_open();
  struct stat then {};
  if (!held.is_open() || ::fstat(held.fd(), &then) != 0) return false;
  return now.st_dev == then.st_dev && now.st_ino == then.st_ino;
}

// snapshot.json held open; closed when there is none.
File open_snapshot(const std::filesystem::path& dir) {
  try {
    return File::open((dir / kSnapshotFileName).string(), OpenMode::Read);
  } catch (const IoError& error) {
    if (error.os_errno() != ENOENT) throw;
  }
  return File();
}

}  // namespace

std::optional<PublishWatch> PublishWatch::begin(const std::filesystem::path& dir) {
  File snapshot = open_snapshot(dir);
  // Looked up after snapshot.json is opened: in the other order a publish could start in between,
  // and its new snapshot would be held as the old one.
  if (!names_held_file(dir / kCompactCommitName, File())) return std::nullopt;
  return PublishWatch(dir, std::move(snapshot), File());
}

std::optional<PublishWatch> PublishWatch::begin_interrupted(const std::filesystem::path& dir, bool& torn) {
  File snapshot = open_snapshot(dir);
  File marker;
  std::string list;
  try {
    marker = File::open((dir / kCompactCommitName).string(), OpenMode::Read);
    list = marker.read_all();
  } catch (const IoError& error) {
    // `torn` keeps the caller's value here.
    if (error.os_errno() == ENOENT) return std::nullopt;
    throw;
  }
  torn = published_set(dir, list) == PublishedSet::Torn;
  if (torn) return std::nullopt;
  return PublishWatch(dir, std::move(snapshot), std::move(marker));
}

bool PublishWatch::unchanged() const {
  const bool marker_kept = marker_.is_open() && names_held_file(dir_ / kCompactCommitName, marker_);
  // The marker is looked up before the snapshot: in the other order, a publish that renamed
  // snapshot.json and removed its marker between the two lookups would go unnoticed.
  if (!marker_kept && !names_held_file(dir_ / kCompactCommitName, File())) return false;
  return names_held_file(dir_ / kSnapshotFileName, snapshot_);
}

}  // namespace varnoke

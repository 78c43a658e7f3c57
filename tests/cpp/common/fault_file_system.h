// A file system for tests over one database directory: it counts the calls of each kind, can fail
// any one of them, and can cut the power after any call. After a cut every call fails, and
// cut_power() leaves the directory as a crash may: a file's sync makes only that file's bytes
// durable (a file never synced comes back empty), and a name made, renamed or removed is durable
// only once its own directory is synced; until then a cut may lose the change or keep it, also when
// a later one is kept (CutNames says which the cut keeps).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/file.h"

namespace varnoke::testing {

enum class FileCall : std::uint8_t { Open, Read, Write, Sync, Rename, Remove, SyncDirectory };
inline constexpr std::array<FileCall, 7> kFileCalls = {FileCall::Open,         FileCall::Read,   FileCall::Write,
                                                       FileCall::Sync,         FileCall::Rename, FileCall::Remove,
                                                       FileCall::SyncDirectory};
const char* file_call_name(FileCall kind);

// The real file system without its syncs, which a test cannot need (it never cuts the real power)
// and which make up most of the time of runs that open and compact hundreds of times.
class UnsyncedFileSystem : public FileSystem {
 public:
  int sync(int, bool) override { return 0; }
  int sync_directory(int) override { return 0; }
};

// Which of the name changes since a directory's last sync a power cut keeps.
enum class CutNames : std::uint8_t {
  Synced,      // none: the directory as its last sync left it
  All,         // every one (the system wrote them out on its own)
  AllButFirst  // every one but the oldest, which a later one overtook
};
inline constexpr std::array<CutNames, 3> kCutNames = {CutNames::Synced, CutNames::All, CutNames::AllButFirst};
const char* cut_names_name(CutNames names);

// Syncs only update the model of what is durable.
class FaultFileSystem : public FileSystem {
 public:
  // Takes what is on disk in `dir` now as durable.
  explicit FaultFileSystem(std::string dir);

  // Call `n` (from 1) of `kind`, counted from now, fails with EIO; the others go through.
  void fail_call(FileCall kind, std::uint64_t n);
  // The power goes right after call `n` (from 1) of any kind, counted from now.
  void cut_after(std::uint64_t n);
  void reset_counts();
  std::uint64_t calls(FileCall kind) const { return counts_[static_cast<std::size_t>(kind)]; }
  std::uint64_t total_calls() const { return total_; }
  bool injected() const { return injected_; }

  // Rewrites the directory to what survives the cut.
  void cut_power(CutNames names = CutNames::Synced);
  // Writes what survives the cut into the directory `to` (made when missing) instead, leaving the
  // directory as it is.
  void write_crash_image(const std::string& to, CutNames names) const;
  // The names that survive a cut, each with its file's generation.
  std::map<std::string, std::uint64_t> names_after_cut(CutNames names) const;

  int open(int dir_fd, const char* path, int flags, unsigned mode) override;
  long pread(int fd, void* buffer, std::size_t size, std::uint64_t offset) override;
  long pwrite(int fd, const void* buffer, std::size_t size, std::uint64_t offset) override;
  long append(int fd, const void* buffer, std::size_t size) override;
  int truncate(int fd, std::uint64_t size) override;
  int sync(int fd, bool data_only) override;
  int sync_directory(int fd) override;
  int rename(const char* from, const char* to) override;
  int remove(const char* path) override;

 private:
  // A change of a name in a directory since the directory was last synced: the name now holds the
  // file of `generation`, or (0) names nothing any more.
  struct NameChange {
    std::string name;
    std::uint64_t generation = 0;
  };
  // What a directory holds durably, and the changes of its names since its last sync.
  struct Directory {
    std::map<std::string, std::uint64_t> durable;
    std::vector<NameChange> pending;
  };

  // False (errno EIO) when this call is to fail.
  bool admit(FileCall kind);
  std::uint64_t generation_of(int fd);
  // The tracked directory that holds `path` (relative to `dir_fd`), with the name in it; none
  // outside the tracked directories.
  std::pair<Directory*, std::string> locate(int dir_fd, const char* path);
  void record_listing(const std::string& path, Directory& directory);

  std::string dir_;
  std::array<std::uint64_t, kFileCalls.size()> counts_{};
  std::uint64_t total_ = 0;
  std::optional<std::pair<FileCall, std::uint64_t>> fail_;
  std::optional<std::uint64_t> cut_after_;
  bool powered_ = true;
  bool injected_ = false;
  // Files are told apart by a generation per inode, so a reused inode is a new file.
  std::map<std::uint64_t, std::uint64_t> generation_by_inode_;
  std::uint64_t next_generation_ = 0;
  // By path: the database directory and the directories inside it.
  std::map<std::string, Directory> directories_;
  std::map<std::uint64_t, std::string> durable_bytes_;
};

}  // namespace varnoke::testing

// A file system for tests over one database directory: it counts the calls of each kind, can fail
// any one of them, and can cut the power after any call. After a cut every call fails, and
// cut_power() leaves the directory as a crash would in the worst case: only names its last synced
// listing holds, each with the bytes its file last synced (empty when never synced).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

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
  void cut_power();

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
  // False (errno EIO) when this call is to fail.
  bool admit(FileCall kind);
  std::uint64_t generation_of(int fd);
  void record_listing();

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
  std::map<std::string, std::uint64_t> durable_names_;
  std::map<std::uint64_t, std::string> durable_bytes_;
};

}  // namespace varnoke::testing

#include "fault_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace varnoke::testing {

namespace {

namespace fs = std::filesystem;

std::string read_whole(int fd) {
  std::string out;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

std::optional<std::uint64_t> inode_at(int dir_fd, const char* path) {
  struct stat info {};
  if (::fstatat(dir_fd, path, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return info.st_ino;
}

}  // namespace

const char* file_call_name(FileCall kind) {
  switch (kind) {
    case FileCall::Open: return "open";
    case FileCall::Read: return "read";
    case FileCall::Write: return "write";
    case FileCall::Sync: return "sync";
    case FileCall::Rename: return "rename";
    case FileCall::Remove: return "remove";
    case FileCall::SyncDirectory: return "directory sync";
  }
  return "?";
}

FaultFileSystem::FaultFileSystem(std::string dir) : dir_(std::move(dir)) {
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (!entry.is_regular_file()) continue;
    const std::uint64_t generation = ++next_generation_;
    generation_by_inode_[*inode_at(AT_FDCWD, entry.path().c_str())] = generation;
    durable_names_[entry.path().filename().string()] = generation;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    durable_bytes_[generation] = bytes.str();
  }
}

void FaultFileSystem::fail_call(FileCall kind, std::uint64_t n) { fail_ = std::pair(kind, n); }

void FaultFileSystem::cut_after(std::uint64_t n) { cut_after_ = n; }

void FaultFileSystem::reset_counts() {
  counts_ = {};
  total_ = 0;
}

bool FaultFileSystem::admit(FileCall kind) {
  if (powered_ && cut_after_ && total_ >= *cut_after_) powered_ = false;
  if (!powered_) {
    injected_ = true;
    errno = EIO;
    return false;
  }
  const std::uint64_t n = ++counts_[static_cast<std::size_t>(kind)];
  ++total_;
  if (fail_ && fail_->first == kind && fail_->second == n) {
    injected_ = true;
    errno = EIO;
    return false;
  }
  return true;
}

std::uint64_t FaultFileSystem::generation_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return 0;
  auto [it, added] = generation_by_inode_.try_emplace(info.st_ino, 0);
  if (added) it->second = ++next_generation_;
  return it->second;
}

int FaultFileSystem::open(int dir_fd, const char* path, int flags, unsigned mode) {
  if (!admit(FileCall::Open)) return -1;
  const bool existed = inode_at(dir_fd, path).has_value();
  const int fd = FileSystem::open(dir_fd, path, flags, mode);
  if (fd >= 0 && !existed) {
    struct stat info {};
    if (::fstat(fd, &info) == 0) generation_by_inode_[info.st_ino] = ++next_generation_;
  }
  return fd;
}

long FaultFileSystem::pread(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  return admit(FileCall::Read) ? FileSystem::pread(fd, buffer, size, offset) : -1;
}

long FaultFileSystem::pwrite(int fd, const void* buffer, std::size_t size, std::uint64_t offset) {
  return admit(FileCall::Write) ? FileSystem::pwrite(fd, buffer, size, offset) : -1;
}

long FaultFileSystem::append(int fd, const void* buffer, std::size_t size) {
  return admit(FileCall::Write) ? FileSystem::append(fd, buffer, size) : -1;
}

int FaultFileSystem::truncate(int fd, std::uint64_t size) {
  return admit(FileCall::Write) ? FileSystem::truncate(fd, size) : -1;
}

int FaultFileSystem::sync(int fd, bool) {
  if (!admit(FileCall::Sync)) return -1;
  durable_bytes_[generation_of(fd)] = read_whole(fd);
  return 0;
}

int FaultFileSystem::sync_directory(int fd) {
  if (!admit(FileCall::SyncDirectory)) return -1;
  struct stat synced {
  }, ours{};
  if (::fstat(fd, &synced) == 0 && ::stat(dir_.c_str(), &ours) == 0 && synced.st_ino == ours.st_ino) record_listing();
  return 0;
}

int FaultFileSystem::rename(const char* from, const char* to) {
  return admit(FileCall::Rename) ? FileSystem::rename(from, to) : -1;
}

int FaultFileSystem::remove(const char* path) { return admit(FileCall::Remove) ? FileSystem::remove(path) : -1; }

void FaultFileSystem::record_listing() {
  durable_names_.clear();
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    durable_names_[entry.path().filename().string()] = generation_of(fd);
    ::close(fd);
  }
}

void FaultFileSystem::cut_power() {
  powered_ = false;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.is_regular_file()) fs::remove(entry.path());
  }
  for (const auto& [name, generation] : durable_names_) {
    std::ofstream out(fs::path(dir_) / name, std::ios::binary);
    const auto it = durable_bytes_.find(generation);
    if (it != durable_bytes_.end()) out << it->second;
  }
}

}  // namespace varnoke::testing

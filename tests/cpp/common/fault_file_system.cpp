/*
 * Models which bytes and names of a directory tree survive a power cut, while the real files
 * change as usual. Each overridden call first passes admit, which counts it and decides whether it
 * fails; the calls that go through then update the model where they matter to it. A file is known
 * by a generation number: its sync stores its bytes under that number, while creating, renaming or
 * removing it queues a name change that a directory sync settles. write_crash_image joins the
 * surviving names with the stored bytes.
 */
#include "fault_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace varnoke::testing {

namespace {

namespace fs = std::filesystem;

// The file's bytes, also when `fd` was opened for writing only.
std::string read_whole(int written_fd) {
  // Going through /proc reaches the same file even after its name was changed or removed, and
  // yields a separate descriptor with read access.
  const int fd = ::open(("/proc/self/fd/" + std::to_string(written_fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) {
      ::close(fd);
      return out;
    }
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

std::optional<std::uint64_t> inode_at(int dir_fd, const char* path) {
  struct stat info {};
  if (::fstatat(dir_fd, path, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return info.st_ino;
}

// An empty result matches no key of directories_, so a descriptor that cannot be resolved counts
// as untracked.
std::string path_of_fd(int fd) {
  std::error_code ec;
  const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? std::string() : path.string();
}

}  // namespace

const char* cut_names_name(CutNames names) {
  switch (names) {
    case CutNames::Synced: return "synced names";
    case CutNames::All: return "all names";
    case CutNames::AllButFirst: return "all names but the first unsynced";
  }
  return "?";
}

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

// directories_ is looked up by path text, so the root is made canonical here, as locate does with
// parents; otherwise a symlink in the path would make every lookup miss.
FaultFileSystem::FaultFileSystem(std::string dir) : dir_(fs::weakly_canonical(dir).string()) {
  std::vector<std::string> paths = {dir_};
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    if (entry.is_directory()) paths.push_back(entry.path().string());
  }
  for (const std::string& path : paths) {
    Directory& directory = directories_[path];
    for (const auto& entry : fs::directory_iterator(path)) {
      if (!entry.is_regular_file()) continue;
      const std::uint64_t generation = ++next_generation_;
      generation_by_inode_[*inode_at(AT_FDCWD, entry.path().c_str())] = generation;
      directory.durable[entry.path().filename().string()] = generation;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      durable_bytes_[generation] = bytes.str();
    }
  }
}

void FaultFileSystem::fail_call(FileCall kind, std::uint64_t n) { fail_ = std::pair(kind, n); }

void FaultFileSystem::cut_after(std::uint64_t n) { cut_after_ = n; }

// admit compares the numbers given to fail_call and cut_after with these counts. The armed
// failure, the power state and the injected flag stay as they are.
void FaultFileSystem::reset_counts() {
  counts_ = {};
  total_ = 0;
}

// The cut is tested before the call is counted: with cut_after(3), the third call still goes
// through and the fourth finds total_ at 3 and fails. Calls refused for lack of power are not
// counted.
bool FaultFileSystem::admit(FileCall kind) {
  if (powered_ && cut_after_ && total_ >= *cut_after_) powered_ = false;
  if (!powered_) {
    injected_ = true;
    errno = EIO;
    return false;
  }
  const std::uint64_t n = ++counts_[static_cast<std::size_t>(kind)];
  ++total_;
  // The failing call has been counted already, so it fails once: with fail_call(Write, 2) the
  // second write fails and the third passes.
  if (fail_ && fail_->first == kind && fail_->second == n) {
    injected_ = true;
    errno = EIO;
    return false;
  }
  return true;
}

// Generations start at 1, which leaves 0 free to mean that there is no file, or here that fstat
// failed.
std::uint64_t FaultFileSystem::generation_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return 0;
  auto [it, added] = generation_by_inode_.try_emplace(info.st_ino, 0);
  if (added) it->second = ++next_generation_;
  return it->second;
}

int FaultFileSystem::open(int dir_fd, const char* path, int flags, unsigned mode) {
  if (!admit(FileCall::Open)) return -1;
  // Must be asked before the real open, which may itself create the name.
  const bool existed = inode_at(dir_fd, path).has_value();
  const int fd = FileSystem::open(dir_fd, path, flags, mode);
  if (fd >= 0 && !existed) {
    struct stat info {};
    if (::fstat(fd, &info) == 0) {
      const std::uint64_t generation = ++next_generation_;
      generation_by_inode_[info.st_ino] = generation;
      auto [directory, name] = locate(dir_fd, path);
      if (directory != nullptr) directory->pending.push_back(NameChange{name, generation});
    }
  }
  return fd;
}

long FaultFileSystem::pread(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  return admit(FileCall::Read) ? FileSystem::pread(fd, buffer, size, offset) : -1;
}

// The bytes reach the real file but not durable_bytes_, so a cut loses them unless the file is
// synced afterwards. The same holds for append and truncate.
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
  // Stores the whole current content, replacing what an earlier sync stored; a refused sync leaves
  // that earlier content as the durable one.
  durable_bytes_[generation_of(fd)] = read_whole(fd);
  return 0;
}

// Only the synced directory's own entries become durable, not those of the directories in it.
int FaultFileSystem::sync_directory(int fd) {
  if (!admit(FileCall::SyncDirectory)) return -1;
  const std::string path = path_of_fd(fd);
  const auto it = directories_.find(path);
  if (it != directories_.end()) record_listing(path, it->second);
  return 0;
}

int FaultFileSystem::rename(const char* from, const char* to) {
  if (!admit(FileCall::Rename)) return -1;
  // Taken before the rename, after which `from` no longer leads to the file.
  const std::optional<std::uint64_t> inode = inode_at(AT_FDCWD, from);
  const int result = FileSystem::rename(from, to);
  if (result != 0 || !inode) return result;
  auto [it, added] = generation_by_inode_.try_emplace(*inode, 0);
  if (added) it->second = ++next_generation_;
  // Two changes, one in each directory, each durable with its own directory's sync.
  if (auto [directory, name] = locate(AT_FDCWD, from); directory != nullptr) {
    directory->pending.push_back(NameChange{name, 0});
  }
  if (auto [directory, name] = locate(AT_FDCWD, to); directory != nullptr) {
    directory->pending.push_back(NameChange{name, it->second});
  }
  return result;
}

int FaultFileSystem::remove(const char* path) {
  if (!admit(FileCall::Remove)) return -1;
  const int result = FileSystem::remove(path);
  if (result != 0) return result;
  if (auto [directory, name] = locate(AT_FDCWD, path); directory != nullptr) {
    directory->pending.push_back(NameChange{name, 0});
  }
  return result;
}

// Only the parent is resolved through symlinks. The last component may already be gone, as after a
// rename or removal, and is kept as written.
std::pair<FaultFileSystem::Directory*, std::string> FaultFileSystem::locate(int dir_fd, const char* path) {
  fs::path full(path);
  if (full.is_relative()) full = (dir_fd == AT_FDCWD ? fs::current_path() : fs::path(path_of_fd(dir_fd))) / full;
  full = full.lexically_normal();
  std::error_code ec;
  const fs::path parent = fs::weakly_canonical(full.parent_path(), ec);
  if (ec) return {nullptr, ""};
  const auto it = directories_.find(parent.string());
  if (it == directories_.end()) return {nullptr, ""};
  return {&it->second, full.filename().string()};
}

// Rebuilds the durable names from what is on disk, which already reflects the pending changes, so
// those are dropped. Each file is opened because generation_of works on a descriptor.
void FaultFileSystem::record_listing(const std::string& path, Directory& directory) {
  directory.durable.clear();
  directory.pending.clear();
  for (const auto& entry : fs::directory_iterator(path)) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    directory.durable[entry.path().filename().string()] = generation_of(fd);
    ::close(fd);
  }
}

std::map<std::string, std::uint64_t> FaultFileSystem::names_after_cut(CutNames names) const {
  std::map<std::string, std::uint64_t> out;
  for (const auto& [path, directory] : directories_) {
    const std::string prefix = fs::relative(path, dir_).lexically_normal().string();
    std::map<std::string, std::uint64_t> kept = directory.durable;
    // Say `a` is durable with generation 4 and is renamed to `b`, which queues {a, 0} and {b, 4}.
    // Synced starts past the end and keeps a; All starts at 0 and leaves only b; AllButFirst
    // starts at 1, skips the erasure and leaves both names on generation 4.
    const std::size_t first = names == CutNames::Synced ? directory.pending.size() : names == CutNames::All ? 0 : 1;
    for (std::size_t i = first; i < directory.pending.size(); ++i) {
      const NameChange& change = directory.pending[i];
      if (change.generation == 0) {
        kept.erase(change.name);
      } else {
        kept[change.name] = change.generation;
      }
    }
    for (const auto& [name, generation] : kept) out[prefix == "." ? name : prefix + "/" + name] = generation;
  }
  return out;
}

// `to` may be the tracked directory itself, as in cut_power. Clearing it first loses nothing,
// since names and bytes come from the model in memory, and it makes names that did not survive
// disappear. The directories are made before the files because ofstream creates none.
void FaultFileSystem::write_crash_image(const std::string& to, CutNames names) const {
  for (const auto& [path, directory] : directories_) {
    fs::create_directories(fs::path(to) / fs::relative(path, dir_));
    for (const auto& entry : fs::directory_iterator(fs::path(to) / fs::relative(path, dir_))) {
      if (entry.is_regular_file()) fs::remove(entry.path());
    }
  }
  for (const auto& [name, generation] : names_after_cut(names)) {
    std::ofstream out(fs::path(to) / name, std::ios::binary);
    const auto it = durable_bytes_.find(generation);
    // Without stored bytes the file stays as ofstream created it: present but empty.
    if (it != durable_bytes_.end()) out << it->second;
  }
}

// The rewrite uses the standard library directly and not the overridden calls, so it works
// although the power is already off for them.
void FaultFileSystem::cut_power(CutNames names) {
  powered_ = false;
  write_crash_image(dir_, names);
}

}  // namespace varnoke::testing

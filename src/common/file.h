// Files of a database directory: an RAII descriptor with positioned I/O and syncs, a read-only memory
// map, the advisory directory lock, renames and removals, and the one publish of rewritten files.
// Every failure throws IoError (throw_os_error for a failed system call, std::bad_alloc when it was
// refused for want of memory). Every call that opens, reads, writes, syncs, renames or removes goes
// through the FileSystem in place, which tests replace to fail any one call or to cut the power;
// reads through a memory map do not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace varnoke {

// The system calls behind every file operation. Each returns what the system call returns, with
// errno set on failure. This one calls the system; a test derives from it.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // openat(2); `dir_fd` is AT_FDCWD for a plain path.
  virtual int open(int dir_fd, const char* path, int flags, unsigned mode);
  virtual long pread(int fd, void* buffer, std::size_t size, std::uint64_t offset);
  virtual long pwrite(int fd, const void* buffer, std::size_t size, std::uint64_t offset);
  // write(2) at the end of a file opened for appending.
  virtual long append(int fd, const void* buffer, std::size_t size);
  virtual int truncate(int fd, std::uint64_t size);
  // fdatasync or fsync of a file.
  virtual int sync(int fd, bool data_only);
  // fsync of a directory: makes its renames, creations and removals durable.
  virtual int sync_directory(int fd);
  virtual int rename(const char* from, const char* to);
  virtual int remove(const char* path);
};

// The file system every File and helper below calls.
FileSystem& file_system();

// Puts `replacement` in place of the current file system for the life of the guard (tests).
class FileSystemSwap {
 public:
  explicit FileSystemSwap(FileSystem& replacement);
  ~FileSystemSwap();
  FileSystemSwap(const FileSystemSwap&) = delete;
  FileSystemSwap& operator=(const FileSystemSwap&) = delete;

 private:
  FileSystem* previous_;
};

enum class OpenMode : std::uint8_t {
  Read,       // read-only; the file must exist
  ReadWrite,  // read and write; the file must exist
  Create,     // read and write; created (mode 0666 less umask) when missing, never truncated
  Truncate,   // read and write; created when missing, emptied when present
  Append,     // write-only; created when missing; every write lands at the end
  Exclusive,  // read and write; created (mode 0666 less umask); fails when the name is taken, by a link too
};

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Neither open follows a symbolic link in the last component of the path: a link where a file
  // is opened fails with IoError "<path> is a symbolic link: database files are never opened
  // through one", and nothing outside is read or written.
  static File open(const std::string& path, OpenMode mode);
  // Opens `name` inside the directory `dir`; a file it creates gets `permissions` less umask.
  static File open_in(const File& dir, const std::string& name, OpenMode mode, unsigned permissions = 0666);
  // A new, empty temporary file `name` inside the directory `dir`: a stale file or link under the
  // name is removed first, then the file is created exclusively.
  static File create_temp(const std::string& dir, const std::string& name);
  // A read-only descriptor on a directory, for open_in and for syncing the directory itself.
  static File open_directory(const std::string& path);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

  // Reads up to `size` bytes at `offset`; fewer only when the file ends first. Returns the count.
  std::size_t pread(void* buffer, std::size_t size, std::uint64_t offset) const;
  // Reads exactly `size` bytes at `offset`; throws IoError when the file ends first.
  void pread_exact(void* buffer, std::size_t size, std::uint64_t offset) const;
  // Writes all of `bytes` at `offset`.
  void pwrite(std::string_view bytes, std::uint64_t offset) const;
  // Writes all of `bytes` at the end of the file.
  void append(std::string_view bytes) const;
  // The whole file from offset 0.
  std::string read_all() const;

  std::uint64_t size() const;
  void truncate(std::uint64_t size) const;
  // fdatasync, repeated while interrupted.
  void sync_data() const;
  // fsync, repeated while interrupted.
  void sync() const;

 private:
  int fd_ = -1;
};

// A read-only mapping of a whole file; an empty file maps to an empty view.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  static MappedFile open(const std::string& path);
  // Maps the current length of an open file (a private mapping).
  static MappedFile map(const File& file);
  // Maps `length` bytes of an open file, which may run past its end, shared: bytes written to the
  // file later, within the length, read through the mapping as they are written. A page the file
  // does not reach must never be read (the read faults).
  static MappedFile map_ahead(const File& file, std::uint64_t length);

  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(data_); }
  std::size_t size() const { return size_; }
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// An exclusive advisory lock on a lock file (db.lock), held until the object is dropped. The lock
// belongs to the open file description, so a second acquire of the same file is refused also
// within one process. A forked child does not share it: its copy of the descriptor is pointed
// elsewhere at the fork, so the lock goes when the parent drops it, and the child can never
// release it under the parent.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept : file_(std::move(other.file_)) {}
  FileLock& operator=(FileLock&& other) noexcept;

  // Creates the file when missing (mode 0666 less umask, never truncated) and locks it without
  // waiting for a holder of the lock. Throws IoError("database is locked by another process") when
  // another holder has it; a moment's shared hold of held_elsewhere() is waited out.
  static FileLock acquire(const std::string& path);

  // Whether another open file description holds the lock of `path` now. Tests it by taking it
  // shared for a moment, never for writing; a file that is missing has no holder, one that cannot
  // be opened or tested counts as held.
  static bool held_elsewhere(const std::string& path);

  bool is_held() const { return file_.is_open(); }
  int fd() const { return file_.fd(); }

 private:
  explicit FileLock(File file) : file_(std::move(file)) {}
  File file_;
};

// Whether a name exists at `path`; a symbolic link counts, dangling or not (opening it then fails
// with a clear error rather than the file being taken for missing).
bool path_exists(const std::string& path);
// Removes `path`; false when there was none.
bool remove_file(const std::string& path);
// Cuts `path` to `size` bytes.
void truncate_file(const std::string& path, std::uint64_t size);
// Makes the directory's entries durable.
void sync_directory(const std::string& dir);

// A rewritten file written and synced under `temp`, to be renamed over `name` (both inside one
// directory, relative to it).
struct StagedFile {
  std::string temp;
  std::string name;
};

// Writes `bytes` to the temporary file `temp` inside `dir` (made by File::create_temp) and syncs it,
// ready for publish_files.
void write_synced(const std::string& dir, const std::string& temp, std::string_view bytes);

// The one publish of rewritten files: renames every staged file over its name in order, then syncs
// the directory once, so none of the renames can come undone after a power cut. A staged file
// already gone counts as renamed when `missing_done` (a publish finished again after a crash).
void publish_files(const std::string& dir, std::span<const StagedFile> files, bool missing_done = false);

// Replaces `path` with `bytes`: writes a temporary file in the same directory, syncs it and publishes
// it. On failure `path` is untouched and the temporary removed.
void write_file_atomic(const std::string& path, std::string_view bytes);

}  // namespace varnoke

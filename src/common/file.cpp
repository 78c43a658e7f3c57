/*
 * Does the file work of a database directory: positioned reads and writes, appends, syncs, memory
 * maps, the lock on a lock file, and replacing files by rename. Opens, reads, writes, syncs,
 * renames and removals go through the object current_file_system points to, while mapping,
 * locking, fstat and close call the system directly. A replacement keeps one order: write a
 * temporary file, sync it, close it, rename it over the name, sync the directory. Descriptors of
 * held locks also sit in a process-wide list under a mutex, from which a forked child gives up its
 * copies.
 */
#include "common/file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "common/error.h"

namespace varnoke {

namespace {

// Reads errno, so it must come straight after the failed call, before anything else can overwrite
// it.
[[noreturn]] void throw_errno() { throw_os_error(errno); }

int open_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::Read: return O_RDONLY;
    case OpenMode::ReadWrite: return O_RDWR;
    case OpenMode::Create: return O_RDWR | O_CREAT;
    case OpenMode::Truncate: return O_RDWR | O_CREAT | O_TRUNC;
    case OpenMode::Append: return O_WRONLY | O_CREAT | O_APPEND;
    case OpenMode::Exclusive: return O_RDWR | O_CREAT | O_EXCL;
  }
  return O_RDONLY;
}

// Every file of a database is opened this way: never through a symbolic link in the last
// component, which a planted link could point at a file outside.
File open_at(int dir_fd, const std::string& path, OpenMode mode, unsigned permissions = 0666) {
  // O_CLOEXEC keeps the descriptor out of programs this process executes; an inherited copy of a
  // lock file's descriptor would keep its flock alive.
  const int fd = file_system().open(dir_fd, path.c_str(), open_flags(mode) | O_CLOEXEC | O_NOFOLLOW, permissions);
  if (fd >= 0) return File(fd);
  if (errno == ELOOP) throw IoError(path + " is a symbolic link: database files are never opened through one", ELOOP);
  throw_errno();
}

FileSystem real_file_system;
// A plain pointer read without a lock by the file operations, so swap it only while no other
// thread is working on files.
FileSystem* current_file_system = &real_file_system;

// `call` must return 0 on success and set errno otherwise. EINTR repeats it without limit; another
// error throws.
template <typename Call>
void retry_interrupted(Call call) {
  while (call() != 0) {
    if (errno != EINTR) throw_errno();
  }
}

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".", so the result can always be opened as
// a directory.
std::string parent_directory(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

}  // namespace

// ---- FileSystem ----

int FileSystem::open(int dir_fd, const char* path, int flags, unsigned mode) {
  return ::openat(dir_fd, path, flags, static_cast<mode_t>(mode));
}

long FileSystem::pread(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  return ::pread(fd, buffer, size, static_cast<off_t>(offset));
}

long FileSystem::pwrite(int fd, const void* buffer, std::size_t size, std::uint64_t offset) {
  return ::pwrite(fd, buffer, size, static_cast<off_t>(offset));
}

long FileSystem::append(int fd, const void* buffer, std::size_t size) { return ::write(fd, buffer, size); }

int FileSystem::truncate(int fd, std::uint64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)); }

int FileSystem::sync(int fd, bool data_only) { return data_only ? ::fdatasync(fd) : ::fsync(fd); }

int FileSystem::sync_directory(int fd) { return ::fsync(fd); }

int FileSystem::rename(const char* from, const char* to) { return ::rename(from, to); }

int FileSystem::remove(const char* path) { return ::unlink(path); }

FileSystem& file_system() { return *current_file_system; }

FileSystemSwap::FileSystemSwap(FileSystem& replacement) : previous_(current_file_system) {
  current_file_system = &replacement;
}

// Restores what was in place when this guard was made, so nested guards must end in reverse order.
FileSystemSwap::~FileSystemSwap() { current_file_system = previous_; }

// ---- File ----

File::~File() {
  // A failure of this close goes unreported; a writer that must learn of it calls close() first.
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File File::open(const std::string& path, OpenMode mode) { return open_at(AT_FDCWD, path, mode); }

File File::open_in(const File& dir, const std::string& name, OpenMode mode, unsigned permissions) {
  return open_at(dir.fd(), name, mode, permissions);
}

File File::create_temp(const std::string& dir, const std::string& name) {
  remove_file(join(dir, name));
  return open_in(open_directory(dir), name, OpenMode::Exclusive);
}

File File::open_directory(const std::string& path) {
  int fd = file_system().open(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) throw_errno();
  return File(fd);
}

void File::close() {
  if (fd_ < 0) return;
  int fd = fd_;
  // Cleared before the system call, so that if this throws, the destructor does not close the
  // number again, which by then may belong to another file.
  fd_ = -1;
  // Linux has already released the descriptor when close reports EINTR, so the call is neither
  // repeated nor counted as failed.
  if (::close(fd) != 0 && errno != EINTR) throw_errno();
}

std::size_t File::pread(void* buffer, std::size_t size, std::uint64_t offset) const {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    // A read may return less than asked: with size 10 and a first read of 4, the next asks for 6
    // bytes at offset + 4. Only a return of 0, the end of the file, stops the loop early.
    const long n = file_system().pread(fd_, out + done, size - done, offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno();
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void File::pread_exact(void* buffer, std::size_t size, std::uint64_t offset) const {
  if (pread(buffer, size, offset) != size) throw IoError("failed to fill whole buffer");
}

void File::pwrite(std::string_view bytes, std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const long n = file_system().pwrite(fd_, bytes.data() + done, bytes.size() - done, offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno();
    }
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) throw IoError("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
}

void File::append(std::string_view bytes) const {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) throw_errno();
  // With O_APPEND the kernel places each write at the end. Otherwise the descriptor's own position
  // is moved there once, and the writes below advance it.
  if ((flags & O_APPEND) == 0 && ::lseek(fd_, 0, SEEK_END) < 0) throw_errno();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const long n = file_system().append(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno();
    }
    if (n == 0) throw IoError("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
}

std::string File::read_all() const {
  std::string out(size(), '\0');
  // The file may have shrunk since size() was taken, so the string is cut to the bytes really
  // read. Bytes added after size() are not included.
  out.resize(pread(out.data(), out.size(), 0));
  return out;
}

std::uint64_t File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw_errno();
  return static_cast<std::uint64_t>(st.st_size);
}

void File::truncate(std::uint64_t size) const {
  retry_interrupted([&] { return file_system().truncate(fd_, size); });
}

void File::sync_data() const {
  retry_interrupted([&] { return file_system().sync(fd_, true); });
}

void File::sync() const {
  retry_interrupted([&] { return file_system().sync(fd_, false); });
}

MappedFile::~MappedFile() {
  // A null pointer marks the empty view, which has no mapping to release.
  if (data_ != nullptr) ::munmap(data_, size_);
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

// The temporary File closes when this returns; a mapping stays valid without its descriptor.
MappedFile MappedFile::open(const std::string& path) { return map(File::open(path, OpenMode::Read)); }

MappedFile MappedFile::map(const File& file) {
  MappedFile mapped;
  std::uint64_t size = file.size();
  // mmap refuses a length of 0, so an empty file yields the default, empty view.
  if (size == 0) return mapped;
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd(), 0);
  if (data == MAP_FAILED) throw_errno();
  mapped.data_ = data;
  mapped.size_ = size;
  return mapped;
}

MappedFile MappedFile::map_ahead(const File& file, std::uint64_t length) {
  MappedFile mapped;
  if (length == 0) return mapped;
  void* data = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file.fd(), 0);
  if (data == MAP_FAILED) throw_errno();
  mapped.data_ = data;
  mapped.size_ = length;
  return mapped;
}

namespace {

// The descriptors of the held locks. A fork copies them into the child, where they would keep the
// parent's lock alive after the parent let go of it; the child's copies are pointed at /dev/null.
std::mutex held_locks_mutex;
// Plain numbers, not owners: the File inside each FileLock closes the descriptor. Guarded by
// held_locks_mutex.
std::vector<int> held_locks;

// Call this before the descriptor is closed. A number left in the list could be reused for another
// file, which the next fork would then point at /dev/null in the child.
void forget_held_lock(int fd) {
  const std::lock_guard<std::mutex> guard(held_locks_mutex);
  std::erase(held_locks, fd);
}

void release_locks_in_child() {
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    // dup3 replaces the descriptor under the same number, so a FileLock copied into the child
    // still closes a valid descriptor of its own, not some unrelated file.
    for (const int fd : held_locks) ::dup3(null_fd, fd, O_CLOEXEC);  // drops the child's reference only
    ::close(null_fd);
    held_locks.clear();
  }
  // The mutex was locked by the prepare handler before the fork, and the child inherits it locked;
  // left so, the child's next lock or unlock would hang.
  held_locks_mutex.unlock();
}

void remember_held_lock(int fd) {
  static std::once_flag registered;
  // Registered once per process, since handlers add up. Holding the mutex across the fork means
  // the child never sees the list half changed by another thread.
  std::call_once(registered, [] {
    ::pthread_atfork([] { held_locks_mutex.lock(); }, [] { held_locks_mutex.unlock(); }, release_locks_in_child);
  });
  const std::lock_guard<std::mutex> guard(held_locks_mutex);
  held_locks.push_back(fd);
}

}  // namespace

FileLock::~FileLock() {
  // This body runs before the member file_ is destroyed, so the number leaves the list while the
  // descriptor is still open.
  if (file_.is_open()) forget_held_lock(file_.fd());
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (file_.is_open()) forget_held_lock(file_.fd());
    // Closes the old descriptor, which drops its lock. The number taken over stays in the list, as
    // the lock is still held under it.
    file_ = std::move(other.file_);
  }
  return *this;
}

namespace {

// flock(2) retried while interrupted: 0, or the errno of its failure.
int try_flock(int fd, int operation) {
  // LOCK_NB makes a conflicting lock come back at once as EWOULDBLOCK instead of waiting.
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

FileLock FileLock::acquire(const std::string& path) {
  File file = File::open(path, OpenMode::Create);
  // flock locks belong to the open file description, so a second open in this process is refused
  // too (fcntl record locks would be shared by the whole process). A reader's test holds the lock
  // shared for a moment; a writer holds it exclusively, so that a shared lock is then refused too.
  constexpr int kTestWaits = 1000;  // of 1 ms each, for tests of the lock that came one on another
  // Up to 1001 attempts with 1000 sleeps of 1 ms between them, so about a second at least before
  // giving up on shared holders.
  for (int waits = 0;; ++waits) {
    const int error = try_flock(file.fd(), LOCK_EX);
    if (error == 0) break;
    if (error != EWOULDBLOCK) throw_os_error(error);
    // The exclusive lock was refused, so a shared one is tried to learn why. If that fails too, a
    // writer holds the lock and waiting is pointless; if it succeeds, only momentary tests stood
    // in the way, and it is released before the next attempt.
    if (waits == kTestWaits || try_flock(file.fd(), LOCK_SH) != 0) {
      throw IoError("database is locked by another process");
    }
    ::flock(file.fd(), LOCK_UN);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Listed only once the lock is held. If this throws, `file` closes on the way out and the lock
  // goes with it.
  remember_held_lock(file.fd());
  return FileLock(std::move(file));
}

bool FileLock::held_elsewhere(const std::string& path) {
  File file;
  try {
    file = File::open(path, OpenMode::Read);
  } catch (const IoError& error) {
    // Only a missing file means no holder. Other failures that arrive as IoError, a symbolic link
    // included, answer true, the cautious side.
    return error.os_errno() != ENOENT;
  }
  // Closing the file lets the shared lock go.
  return try_flock(file.fd(), LOCK_SH) != 0;
}

bool path_exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool remove_file(const std::string& path) {
  if (file_system().remove(path.c_str()) == 0) return true;
  // Absence is an ordinary result, which lets create_temp remove a stale name without checking for
  // it first.
  if (errno == ENOENT) return false;
  throw_errno();
}

void truncate_file(const std::string& path, std::uint64_t size) {
  File::open(path, OpenMode::ReadWrite).truncate(size);
}

void sync_directory(const std::string& dir) {
  const File directory = File::open_directory(dir);
  retry_interrupted([&] { return file_system().sync_directory(directory.fd()); });
}

void write_synced(const std::string& dir, const std::string& temp, std::string_view bytes) {
  File file = File::create_temp(dir, temp);
  file.pwrite(bytes, 0);
  // Synced before any rename, or a power cut could leave the final name on a file whose contents
  // never reached the disk.
  file.sync();
  file.close();
}

void publish_files(const std::string& dir, std::span<const StagedFile> files, bool missing_done) {
  for (const StagedFile& file : files) {
    // Say a publish of two files stopped after the first rename. Run again with `missing_done`,
    // the first rename fails with ENOENT and is passed over, and the second is carried out. Any
    // other failure throws at once, leaving the earlier renames in place.
    if (file_system().rename(join(dir, file.temp).c_str(), join(dir, file.name).c_str()) != 0 &&
        !(missing_done && errno == ENOENT)) {
      throw_errno();
    }
  }
  sync_directory(dir);
}

void write_file_atomic(const std::string& path, std::string_view bytes) {
  static std::atomic<std::uint64_t> counter{0};
  const std::string dir = parent_directory(path);
  // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
  // name.
  const std::string name = path.substr(path.find_last_of('/') + 1);
  StagedFile staged;
  staged.name = name;
  File file;
  for (;;) {
    // The process id separates processes and the atomic counter separates threads and calls,
    // giving names such as "meta.tmp.812.0". A leftover file from an earlier process with the same
    // id only costs another turn of the loop.
    staged.temp = name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    // A name of its own, never removed first: the next one is tried while one is taken.
    try {
      file = File::open(join(dir, staged.temp), OpenMode::Exclusive);
      break;
    } catch (const IoError& error) {
      if (error.os_errno() != EEXIST) throw;
    }
  }
  try {
    file.pwrite(bytes, 0);
    file.sync();
    // Closed explicitly so that a close error throws before the rename, while the old file is
    // still in place.
    file.close();
    publish_files(dir, std::span<const StagedFile>(&staged, 1));
  } catch (...) {
    // Calls the file system directly rather than remove_file, which could throw and replace the
    // error being handled.
    file_system().remove(join(dir, staged.temp).c_str());
    throw;
  }
}

}  // namespace varnoke

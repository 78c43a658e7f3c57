#include "common/file.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.h"

namespace varnoke {

namespace {

[[noreturn]] void throw_errno() { throw IoError::from_errno(errno); }

int open_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::Read: return O_RDONLY;
    case OpenMode::ReadWrite: return O_RDWR;
    case OpenMode::Create: return O_RDWR | O_CREAT;
    case OpenMode::Truncate: return O_RDWR | O_CREAT | O_TRUNC;
    case OpenMode::Append: return O_WRONLY | O_CREAT | O_APPEND;
  }
  return O_RDONLY;
}

template <typename Call>
void retry_interrupted(Call call) {
  while (call() != 0) {
    if (errno != EINTR) throw_errno();
  }
}

std::string parent_directory(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

File::~File() {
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

File File::open(const std::string& path, OpenMode mode) {
  int fd = ::open(path.c_str(), open_flags(mode) | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno();
  return File(fd);
}

File File::open_in(const File& dir, const std::string& name, OpenMode mode) {
  int fd = ::openat(dir.fd(), name.c_str(), open_flags(mode) | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) throw_errno();
  return File(fd);
}

File File::open_directory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno();
  return File(fd);
}

void File::close() {
  if (fd_ < 0) return;
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) throw_errno();
}

std::size_t File::pread(void* buffer, std::size_t size, std::uint64_t offset) const {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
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
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno();
    }
    if (n == 0) throw IoError("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
}

void File::append(std::string_view bytes) const {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) throw_errno();
  if ((flags & O_APPEND) == 0 && ::lseek(fd_, 0, SEEK_END) < 0) throw_errno();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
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
  out.resize(pread(out.data(), out.size(), 0));
  return out;
}

std::uint64_t File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw_errno();
  return static_cast<std::uint64_t>(st.st_size);
}

void File::truncate(std::uint64_t size) const {
  retry_interrupted([&] { return ::ftruncate(fd_, static_cast<off_t>(size)); });
}

void File::sync_data() const {
  retry_interrupted([&] { return ::fdatasync(fd_); });
}

void File::sync() const {
  retry_interrupted([&] { return ::fsync(fd_); });
}

MappedFile::~MappedFile() {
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

MappedFile MappedFile::open(const std::string& path) {
  return map(File::open(path, OpenMode::Read));
}

MappedFile MappedFile::map(const File& file) {
  MappedFile mapped;
  std::uint64_t size = file.size();
  if (size == 0) return mapped;
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd(), 0);
  if (data == MAP_FAILED) throw_errno();
  mapped.data_ = data;
  mapped.size_ = size;
  return mapped;
}

FileLock FileLock::acquire(const std::string& path) {
  File file = File::open(path, OpenMode::Create);
  // flock locks belong to the open file description, so a second open in this process is refused
  // too (fcntl record locks would be shared by the whole process).
  while (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) throw IoError("database is locked by another process");
    throw_errno();
  }
  return FileLock(std::move(file));
}

void write_file_atomic(const std::string& path, std::string_view bytes) {
  static std::atomic<std::uint64_t> counter{0};
  std::string temp;
  File file;
  for (;;) {
    temp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      file = File(fd);
      break;
    }
    if (errno != EEXIST) throw_errno();
  }
  try {
    file.pwrite(bytes, 0);
    file.sync();
    file.close();
    if (::rename(temp.c_str(), path.c_str()) != 0) throw_errno();
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  File::open_directory(parent_directory(path)).sync();
}

}  // namespace varnoke

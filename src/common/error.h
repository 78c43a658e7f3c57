// The engine's exception hierarchy. Every failure that a caller may see is one of these; the Python
// binding is the only place that catches them all and maps each to its Python exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace varnoke {

// An error value returned to the caller as OSError with its message (node-write refusals and the like).
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// A JSON text refused by the reader. `line` is 0 when the error has no position.
class JsonError : public Error {
 public:
  JsonError(std::string message, std::size_t line, std::size_t column);
  // The error at byte `index` of `text`: line counted from 1, column the bytes since the last line
  // feed before it.
  static JsonError at(std::string_view text, std::size_t index, std::string message);
  const std::string& message() const { return message_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

 private:
  std::string message_;
  std::size_t line_;
  std::size_t column_;
};

// `text` between single quotes for a message, cut after its first 64 bytes (at the start of a UTF-8
// sequence) with "..." when longer: an item a batch call refuses for its size is named so.
std::string quoted_for_message(std::string_view text);

// Rethrows the Error being handled, of the same kind (a JsonError keeps its position), with `prefix`
// before its message: a batch call names the item it refuses so. Call only while an Error is handled.
[[noreturn]] void rethrow_with_prefix(const std::string& prefix);

// A failed operating-system call ("No such file or directory (os error 2)") or an I/O failure with a
// message of our own ("database is locked by another process"). `os_errno` is 0 for the latter.
class IoError : public Error {
 public:
  explicit IoError(const std::string& message, int os_errno = 0) : Error(message), os_errno_(os_errno) {}
  static IoError from_errno(int os_errno);
  int os_errno() const { return os_errno_; }

 private:
  int os_errno_;
};

// Throws for a failed system call: std::bad_alloc when the kernel refused it for want of memory
// (ENOMEM: a map or a directory listing past the address-space limit), which reaches Python as
// MemoryError; IoError::from_errno otherwise.
[[noreturn]] void throw_os_error(int os_errno);

enum class SqlErrorKind : std::uint8_t;  // the 13 variants, defined in sql/sql_error.h

// An error of the SQL front end or of statement execution; what() is its display text. Build it
// with the factories of sql/sql_error.h, which render the message template of its kind.
class SqlError : public Error {
 public:
  SqlError(const std::string& message, SqlErrorKind kind) : Error(message), kind_(kind) {}
  // A ready display text; the kind is InvalidValue.
  explicit SqlError(const std::string& message) : SqlError(message, SqlErrorKind{5}) {}
  SqlErrorKind kind() const { return kind_; }

 private:
  SqlErrorKind kind_;
};

// A fatal failure (a log or payload write that did not reach the disk). Never caught inside the
// engine; the binding raises it as its panic exception.
class InternalAbort : public std::runtime_error {
 public:
  explicit InternalAbort(const std::string& message) : std::runtime_error(message) {}
};

// A long call stopped by the host's interrupt (common/interrupt.h). Not an Error, so that nothing
// that handles engine errors swallows it; the host's poll has already recorded what the host reports
// (KeyboardInterrupt).
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted") {}
};

}  // namespace varnoke

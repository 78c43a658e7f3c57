#include "common/error.h"

#include <cstring>

namespace varnoke {

namespace {
std::string with_position(const std::string& message, std::size_t line, std::size_t column) {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}
}  // namespace

JsonError::JsonError(std::string message, std::size_t line, std::size_t column)
    : Error(with_position(message, line, column)), message_(std::move(message)), line_(line), column_(column) {}

IoError IoError::from_errno(int os_errno) {
  return IoError(std::string(std::strerror(os_errno)) + " (os error " + std::to_string(os_errno) + ")", os_errno);
}

void abort_with_errno(const std::string& text, int os_errno) {
  throw InternalAbort(text + ": " + IoError::from_errno(os_errno).what());
}

}  // namespace varnoke

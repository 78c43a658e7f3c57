/*
 * Builds the text of the library's errors: a JSON error carries its position both in its text and
 * as separate fields, so a prefix can be added later without repeating the position.
 */
#include "common/error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace varnoke {

namespace {
std::string with_position(const std::string& message, std::size_t line, std::size_t column) {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}
}  // namespace

// The base is initialized first, so it reads `message` before the move empties it.
JsonError::JsonError(std::string message, std::size_t line, std::size_t column)
    : Error(with_position(message, line, column)), message_(std::move(message)), line_(line), column_(column) {}

JsonError JsonError::at(std::string_view text, std::size_t index, std::string message) {
  std::string_view before = text.substr(0, index);
  std::size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  const auto line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return JsonError(std::move(message), line, index - line_start);
}

std::string quoted_for_message(std::string_view text) {
  constexpr std::size_t kShown = 64;
  if (text.size() <= kShown) return "'" + std::string(text) + "'";
  // Backs up while the first dropped byte continues a UTF-8 character, so none is split.
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return "'" + std::string(text.substr(0, cut)) + "...'";
}

// Call only inside a catch handler: a bare `throw` with no current exception terminates. Other
// exception types pass through unchanged.
void rethrow_with_prefix(const std::string& prefix) {
  try {
    throw;
  } catch (const JsonError& error) {
    throw JsonError(prefix + error.message(), error.line(), error.column());
  } catch (const Error& error) {
    throw Error(prefix + error.what());
  }
}

IoError IoError::from_errno(int os_errno) {
  return IoError(std::string(std::strerror(os_errno)) + " (os error " + std::to_string(os_errno) + ")", os_errno);
}

void throw_os_error(int os_errno) {
  if (os_errno == ENOMEM) throw std::bad_alloc();
  throw IoError::from_errno(os_errno);
}

}  // namespace varnoke

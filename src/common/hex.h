// Hexadecimal digits, read the one way every reader of them reads them.
#pragma once

namespace varnoke {

// The value of a hexadecimal digit (0-9, a-f, A-F); -1 for any other byte.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lower-case digit of a value 0-15.
constexpr char lower_hex_digit(unsigned value) { return "0123456789abcdef"[value & 15U]; }

}  // namespace varnoke

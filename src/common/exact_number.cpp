#include "common/exact_number.h"

#include "common/json_value.h"

namespace varnoke {

namespace {

// The value of a number whose double is whole and at most 2^64 in size.
__int128 wide_value(const ExactNumber& n) {
  switch (n.kind) {
    case ExactNumber::Kind::Unsigned: return static_cast<__int128>(n.bits);
    case ExactNumber::Kind::Negative: return static_cast<__int128>(static_cast<std::int64_t>(n.bits));
    case ExactNumber::Kind::Float: break;
  }
  return static_cast<__int128>(n.approx);
}

}  // namespace

ExactNumber ExactNumber::of(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::UInt: return integer(value.as_u64());
    case json::Kind::Int: return integer(value.as_i64());
    default: break;
  }
  return floating(value.as_f64());
}

json::Value ExactNumber::value() const {
  switch (kind) {
    case Kind::Unsigned: return json::Value(bits);
    case Kind::Negative: return json::Value(static_cast<std::int64_t>(bits));
    case Kind::Float: break;
  }
  return json::Value(approx);
}

std::partial_ordering compare_rounded(const ExactNumber& a, const ExactNumber& b) {
  // Two floats of one double are one number; an integer's double is at most 2^64 in size, so a
  // float equal to it converts exactly.
  if (!a.is_integer() && !b.is_integer()) return std::partial_ordering::equivalent;
  const __int128 x = wide_value(a);
  const __int128 y = wide_value(b);
  return x < y ? std::partial_ordering::less
               : (x > y ? std::partial_ordering::greater : std::partial_ordering::equivalent);
}

}  // namespace varnoke

// The scalar SQL functions of computed columns: text, date-time, UUID and JSON functions. They never
// fail: unknown names and unfit arguments give null (the date parts give 0 for a text that is not an
// RFC 3339 date-time). Date-times are read and written in UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json_value.h"

namespace varnoke {

enum class ScalarFunction : std::uint8_t {
  Len,  // LEN and LENGTH
  Lower,
  Upper,
  Trim,
  Ltrim,
  Rtrim,
  Concat,
  Replace,
  Substring,
  Now,
  UuidV4,
  UuidV5,
  Year,
  Month,
  Day,
  Hour,
  Minute,
  Second,
  Quarter,
  Dow,
  DateTrunc,
  AgeDays,
  AgeHours,
  JsonArrayLength,
};

// The function named `name` after full Unicode upper-casing; none for an unknown name.
std::optional<ScalarFunction> scalar_function_id(std::string_view name);

// True for the argument positions that name a column: they are resolved against the document (once,
// here); the other positions are literals and used as given.
bool scalar_argument_is_column(ScalarFunction fn, std::size_t position);

// Evaluates `fn` on `args`; `document` (may be null) resolves the column positions.
json::Value eval_scalar_function(ScalarFunction fn, std::span<const json::Value> args, const json::Object* document);
// The same by name; null for an unknown name.
json::Value eval_scalar_function(std::string_view name, std::span<const json::Value> args,
                                 const json::Object* document);

// A string equal to the name of a top-level member of `document` stands for that member's value;
// anything else stands for itself.
const json::Value& resolve_function_arg(const json::Value& arg, const json::Object* document);

// Lower-case hyphenated UUIDs. The namespace text may be 32 hex digits, the hyphenated form, that form
// in braces, or "urn:uuid:" and the hyphenated form; anything else means the DNS namespace.
std::string uuid_v5_string(std::string_view namespace_text, std::string_view name);
std::string new_uuid_v4_string();

// A UTC instant: whole seconds since the Unix epoch (floored) and the nanoseconds within that second.
struct UtcDateTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  bool operator==(const UtcDateTime&) const = default;
};

// RFC 3339 with its offset (T, t or a space between date and time; Z, z or ±HH:MM), converted to UTC.
std::optional<UtcDateTime> parse_rfc3339(std::string_view text);
// YYYY-MM-DDTHH:MM:SS, a fraction of 3, 6 or 9 digits when not zero, then +00:00.
std::string format_rfc3339(UtcDateTime t);

// Truncates to the unit (second, minute, hour, day, month, quarter, year; compared after lower-casing);
// any other unit leaves the date-time unchanged. Written as format_rfc3339.
std::string date_trunc_text(std::string_view unit, UtcDateTime t);

// Seconds since the epoch of a number (floats truncated, clamped to the signed range) or of a text in
// RFC 3339, "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M:%S" (UTC) or "%Y-%m-%d" (midnight UTC).
std::optional<std::int64_t> timestamp_epoch_seconds(const json::Value& value);
// The same for MATCH row expressions, except the date-only form: a text of exactly 10 bytes split at
// every "-" into three integers (month and day not range-checked), so "2024-1-1" has no value.
std::optional<std::int64_t> parse_timestamp_value(const json::Value& value);

// Date parts of an RFC 3339 text, in UTC; none when the text does not parse.
std::optional<std::int64_t> timestamp_year(std::string_view text);
std::optional<std::int64_t> timestamp_month(std::string_view text);
std::optional<std::int64_t> timestamp_day(std::string_view text);
std::optional<std::int64_t> timestamp_hour(std::string_view text);
std::optional<std::int64_t> timestamp_minute(std::string_view text);
std::optional<std::int64_t> timestamp_second(std::string_view text);
std::optional<std::int64_t> timestamp_quarter(std::string_view text);
std::optional<std::int64_t> timestamp_dow(std::string_view text);  // Sunday 0 … Saturday 6

// Whole seconds since the epoch by the system clock; 0 before the epoch.
std::int64_t now_epoch_seconds();

}  // namespace varnoke

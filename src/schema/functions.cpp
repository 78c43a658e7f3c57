/*
 * Evaluates SQL scalar functions over JSON values and provides the timestamp and UUID routines
 * behind them. A name is turned into a `ScalarFunction`, arguments that stand in a column position
 * are looked up in the document, and the result comes back as a JSON value, with null for missing
 * or unsuitable input in most functions. Timestamps pass through one path: text is scanned into
 * `Fields`, checked and reduced to UTC seconds by `epoch_of`, and split again by `civil_of` for
 * date parts, truncation and formatting. No state is kept between calls.
 */
#include "schema/functions.h"

#include <uuid/uuid.h>

#include <date/date.h>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>

#include "common/hex.h"
#include "common/unicode.h"

namespace varnoke {

namespace {

// ---------------------------------------------------------------- names

struct NamedFunction {
  // Must be upper-case ASCII, because lookup folds only the caller's spelling and compares it with
  // this as it stands.
  std::string_view name;
  ScalarFunction fn;
};

// Several names may share a function, as LEN and LENGTH do. The search is linear and takes the
// first match.
constexpr std::array<NamedFunction, 25> kFunctions = {{
    {"LEN", ScalarFunction::Len},
    {"LENGTH", ScalarFunction::Len},
    {"LOWER", ScalarFunction::Lower},
    {"UPPER", ScalarFunction::Upper},
    {"TRIM", ScalarFunction::Trim},
    {"LTRIM", ScalarFunction::Ltrim},
    {"RTRIM", ScalarFunction::Rtrim},
    {"CONCAT", ScalarFunction::Concat},
    {"REPLACE", ScalarFunction::Replace},
    {"SUBSTRING", ScalarFunction::Substring},
    {"NOW", ScalarFunction::Now},
    {"UUIDV4", ScalarFunction::UuidV4},
    {"UUIDV5", ScalarFunction::UuidV5},
    {"YEAR", ScalarFunction::Year},
    {"MONTH", ScalarFunction::Month},
    {"DAY", ScalarFunction::Day},
    {"HOUR", ScalarFunction::Hour},
    {"MINUTE", ScalarFunction::Minute},
    {"SECOND", ScalarFunction::Second},
    {"QUARTER", ScalarFunction::Quarter},
    {"DOW", ScalarFunction::Dow},
    {"DATE_TRUNC", ScalarFunction::DateTrunc},
    {"AGE_DAYS", ScalarFunction::AgeDays},
    {"AGE_HOURS", ScalarFunction::AgeHours},
    {"JSON_ARRAY_LENGTH", ScalarFunction::JsonArrayLength},
}};

// Bytes from 0x80 up occur in UTF-8 only within multi-byte characters, so their absence lets the
// lookup use byte-wise case folding.
bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Folds `name` only; a lower-case letter in `upper` would never match.
bool equals_ascii_upper(std::string_view name, std::string_view upper) {
  if (name.size() != upper.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// ---------------------------------------------------------------- text

std::uint64_t char_count(std::string_view s) {
  std::uint64_t n = 0;
  for (char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are passed over, so each character
    // counts once, by its first byte. "é" is C3 A9 and counts 1.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Byte offset after skipping `chars` characters from the start (clamped to the end).
std::size_t skip_chars(std::string_view s, std::uint64_t chars) {
  std::size_t pos = 0;
  // `next_char` moves `pos` past a whole character, so the offset never splits one.
  while (chars > 0 && pos < s.size()) {
    unicode::next_char(s, pos);
    --chars;
  }
  return pos;
}

// Steps over whole characters, so Unicode spaces that take several bytes are trimmed too. `pos`
// follows `next` only once the character is known to be a space.
std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!unicode::is_whitespace(unicode::next_char(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

// Walks forward, since characters are decoded from their first byte. For "a b " `end` goes to 1,
// stays there over the inner space, then goes to 3. A text of spaces alone leaves it at 0 and
// gives an empty result.
std::string_view trim_end(std::string_view s) {
  std::size_t end = 0;  // end of the last non-space character
  std::size_t pos = 0;
  while (pos < s.size()) {
    bool space = unicode::is_whitespace(unicode::next_char(s, pos));
    if (!space) end = pos;
  }
  return s.substr(0, end);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  // An empty pattern matches before every character and at the end: "ab" with "-" becomes "-a-b-",
  // and an empty text becomes "-". It needs its own loop because `find` would keep returning the
  // same position.
  if (from.empty()) {
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t start = pos;
      unicode::next_char(text, pos);
      out += to;
      out.append(text.substr(start, pos - start));
    }
    out += to;
    return out;
  }
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out += to;
    // The search resumes behind the match, so matches do not overlap and inserted text is not
    // searched again: replacing "aa" by "b" in "aaa" gives "ba".
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// A SUBSTRING position: an unsigned integer as it is; a negative or fractional number counts as 1.
std::optional<std::uint64_t> substring_number(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  return v.is_u64() ? v.as_u64() : 1;
}

// Positions count characters from 1, and a start of 0 means the same as 1. For "héllo", 2 and 3,
// one character is skipped and the next three, four bytes long, give "éll". A start or length
// beyond the text is clamped, giving a shorter or empty string.
json::Value substring(std::string_view text, std::uint64_t start, std::uint64_t length) {
  std::size_t begin = skip_chars(text, start == 0 ? 0 : start - 1);
  std::string_view rest = text.substr(begin);
  return json::Value(std::string(rest.substr(0, skip_chars(rest, length))));
}

// ---------------------------------------------------------------- date-time

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
  std::uint32_t nanos;
  unsigned weekday;  // Sunday 0
};

// Rounds toward negative infinity where C++ division truncates: -1 by 86400 gives -1, not 0. Times
// before 1970 depend on this to land on the right day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Splits UTC seconds into calendar fields. Flooring keeps the second of the day within 0 to 86399:
// -1 becomes day -1 and second 86399, which is 1969-12-31 23:59:59.
Civil civil_of(UtcDateTime t) {
  std::int64_t days = floor_div(t.seconds, 86400);
  std::int64_t sod = t.seconds - days * 86400;
  date::sys_days day{date::days{days}};
  date::year_month_day ymd{day};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(sod / 3600),
               static_cast<unsigned>(sod / 60 % 60),
               static_cast<unsigned>(sod % 60),
               t.nanos,
               date::weekday{day}.c_encoding()};
}

// Days since the epoch of a valid calendar date; none for an invalid one.
std::optional<std::int64_t> days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  date::year_month_day ymd{date::year{static_cast<int>(year)}, date::month{month}, date::day{day}};
  // Rejects days the month does not have, such as 30 February, or 29 February outside a leap year.
  if (!ymd.ok()) return std::nullopt;
  return date::sys_days{ymd}.time_since_epoch().count();
}

// Reads fixed-width and variable-width decimal fields from the front of a text.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  // Between min_width and max_width digits.
  bool digits(std::size_t min_width, std::size_t max_width, unsigned& out) {
    std::size_t n = 0;
    unsigned v = 0;
    // Stops at `max_width` even if more digits follow, leaving them for the next read. Digits
    // already taken stay consumed when too few were found, so callers give up on a failure instead
    // of retrying.
    while (n < max_width && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      v = v * 10 + static_cast<unsigned>(s_[pos_] - '0');
      ++pos_;
      ++n;
    }
    out = v;
    return n >= min_width;
  }
  bool fixed(std::size_t width, unsigned& out) { return digits(width, width, out); }
  // Moves on only when the character matches, so a caller can try several alternatives at the same
  // place.
  bool literal(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::optional<char> peek() const { return pos_ < s_.size() ? std::optional<char>(s_[pos_]) : std::nullopt; }
  // Does not check for the end; call it only after `peek` has returned a character.
  void advance() { ++pos_; }
  bool at_end() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Fields as scanned, before any range check; parts that a form lacks stay 0, which makes a bare
// date midnight.
struct Fields {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
};

// Seconds since the epoch of local fields, or none when a field is out of range. A leap second (60)
// counts as 59.
std::optional<std::int64_t> epoch_of(const Fields& f) {
  if (f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  auto days = days_from_civil(f.year, f.month, f.day);
  if (!days) return std::nullopt;
  unsigned second = f.second == 60 ? 59 : f.second;
  // The day count is a signed 64-bit value and carries the sum, so dates before 1970 come out
  // negative. 1970-01-02 01:00:00 gives 86400 + 3600 = 90000.
  return *days * 86400 + f.hour * 3600 + f.minute * 60 + second;
}

// "." and one or more digits; nanoseconds from the first nine.
bool read_fraction(Scanner& sc, std::uint32_t& nanos) {
  unsigned digit;
  std::uint32_t value = 0;
  int count = 0;
  while (sc.digits(1, 1, digit)) {
    // Digits after the ninth are consumed but dropped, so a longer fraction is cut off, not
    // rounded.
    if (count < 9) value = value * 10 + digit;
    ++count;
  }
  if (count == 0) return false;
  // Scales short fractions up to nanoseconds: ".5" reads as 5 and, after eight more factors of
  // ten, is 500000000.
  for (int i = count; i < 9; ++i) value *= 10;
  nanos = value;
  return true;
}

// Z, z or ±HH:MM as seconds east of UTC.
std::optional<std::int64_t> read_offset(Scanner& sc) {
  auto c = sc.peek();
  // A text that ends without an offset is refused here; this is what separates RFC 3339 input from
  // the naive forms.
  if (!c) return std::nullopt;
  if (*c == 'Z' || *c == 'z') {
    sc.advance();
    return 0;
  }
  if (*c != '+' && *c != '-') return std::nullopt;
  sc.advance();
  unsigned hours, minutes;
  if (!sc.fixed(2, hours) || !sc.literal(':') || !sc.fixed(2, minutes)) return std::nullopt;
  if (hours > 23 || minutes > 59) return std::nullopt;
  // Held as a signed 64-bit number before the sign is applied, since negating the unsigned sum
  // would wrap around.
  std::int64_t offset = hours * 3600 + minutes * 60;
  return *c == '-' ? -offset : offset;
}

// One of the naive strftime forms, read as UTC.
enum class NaiveForm { DateTimeSeconds, DateTimeMinutes, DateSpaceTime, DateOnly };

std::optional<std::int64_t> parse_naive(std::string_view text, NaiveForm form) {
  Scanner sc(text);
  Fields f;
  // Widths are upper limits here, so "2024-1-5" is accepted, while `parse_rfc3339` insists on full
  // width. A short year is taken literally: "24" is the year 24.
  if (!sc.digits(1, 4, f.year) || !sc.literal('-') || !sc.digits(1, 2, f.month) || !sc.literal('-') ||
      !sc.digits(1, 2, f.day)) {
    return std::nullopt;
  }
  if (form != NaiveForm::DateOnly) {
    if (!sc.literal(form == NaiveForm::DateSpaceTime ? ' ' : 'T')) return std::nullopt;
    if (!sc.digits(1, 2, f.hour) || !sc.literal(':') || !sc.digits(1, 2, f.minute)) return std::nullopt;
    if (form != NaiveForm::DateTimeMinutes && (!sc.literal(':') || !sc.digits(1, 2, f.second))) return std::nullopt;
  }
  // Leftover text fails the form, which is why the forms can be tried one after another:
  // "2024-01-05T10:20:30" is no match for the form without seconds.
  if (!sc.at_end()) return std::nullopt;
  return epoch_of(f);
}

// Fields are taken after conversion to UTC, not as written: "2024-01-01T01:00:00+02:00" is 23:00
// on 31 December 2023, so its year is 2023. Text without an offset gives none.
template <class Part>
std::optional<std::int64_t> date_part(std::string_view text, Part part) {
  auto t = parse_rfc3339(text);
  if (!t) return std::nullopt;
  return part(civil_of(*t));
}

json::Value date_part_value(ScalarFunction fn, std::string_view text) {
  std::optional<std::int64_t> part;
  switch (fn) {
    case ScalarFunction::Year: part = timestamp_year(text); break;
    case ScalarFunction::Month: part = timestamp_month(text); break;
    case ScalarFunction::Day: part = timestamp_day(text); break;
    case ScalarFunction::Hour: part = timestamp_hour(text); break;
    case ScalarFunction::Minute: part = timestamp_minute(text); break;
    case ScalarFunction::Second: part = timestamp_second(text); break;
    case ScalarFunction::Quarter: part = timestamp_quarter(text); break;
    default: part = timestamp_dow(text); break;
  }
  // Text that does not parse gives 0 here, whereas a first argument that is no text has already
  // made the caller return null.
  return json::Value(part.value_or(0));
}

UtcDateTime now_utc() {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Flooring keeps the nanoseconds within 0 to 999999999 even for a clock set before 1970.
  std::int64_t seconds = floor_div(ns, 1000000000);
  return UtcDateTime{seconds, static_cast<std::uint32_t>(ns - seconds * 1000000000)};
}

json::Value age(const json::Value& arg, std::int64_t unit_seconds) {
  auto t = timestamp_epoch_seconds(arg);
  if (!t) return json::Value();
  // 128 bits are needed because a numeric timestamp may lie at either limit of the 64-bit range,
  // where the plain subtraction would overflow.
  __int128 diff = static_cast<__int128>(now_epoch_seconds()) - *t;
  __int128 q = diff / unit_seconds;  // truncates toward zero
  // Brings the quotient back into range before the cast. An age of 129600 seconds is 1 day or 36
  // hours, and a timestamp in the future gives a negative or zero age.
  q = std::clamp<__int128>(q, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  return json::Value(static_cast<std::int64_t>(q));
}

// ---------------------------------------------------------------- UUID

// 32 hex digits, with hyphens after the 8th, 12th, 16th and 20th when `hyphenated`.
bool parse_uuid_digits(std::string_view s, bool hyphenated, uuid_t out) {
  std::size_t pos = 0;
  for (int byte = 0; byte < 16; ++byte) {
    // These byte numbers are half the digit counts 8, 12, 16 and 20, as each byte takes two
    // digits.
    if (hyphenated && (byte == 4 || byte == 6 || byte == 8 || byte == 10)) {
      if (pos >= s.size() || s[pos] != '-') return false;
      ++pos;
    }
    if (pos + 2 > s.size()) return false;
    int hi = hex_digit(s[pos]), lo = hex_digit(s[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    // On a failure further on the bytes written so far remain, so `out` counts only when the
    // result is true.
    out[byte] = static_cast<unsigned char>(hi * 16 + lo);
    pos += 2;
  }
  // Refuses trailing characters, which the loop itself would not notice.
  return pos == s.size();
}

bool parse_uuid(std::string_view s, uuid_t out) {
  // The length selects the form: 32 bare digits, 36 with hyphens, 38 for those in braces and 45
  // for the nine-byte "urn:uuid:" prefix plus 36. The prefix has to be in lower case.
  if (s.size() == 32) return parse_uuid_digits(s, false, out);
  if (s.size() == 36) return parse_uuid_digits(s, true, out);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return parse_uuid_digits(s.substr(1, 36), true, out);
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") return parse_uuid_digits(s.substr(9), true, out);
  return false;
}

std::string unparse(const uuid_t uu) {
  // Writes 36 characters and a terminating zero, hence the buffer of 37.
  char buf[37];
  uuid_unparse_lower(uu, buf);
  return std::string(buf, 36);
}

const json::Value* arg_at(std::span<const json::Value> args, std::size_t i) {
  return i < args.size() ? &args[i] : nullptr;
}

// The argument at `i`, resolved against the document when that position names a column.
const json::Value* arg(ScalarFunction fn, std::span<const json::Value> args, std::size_t i,
                       const json::Object* document) {
  const json::Value* v = arg_at(args, i);
  // A missing argument stays null, and a literal position is returned untouched even if its text
  // equals a member's name.
  if (v == nullptr || !scalar_argument_is_column(fn, i)) return v;
  return &resolve_function_arg(*v, document);
}

// Null for an argument that is missing or not a string. The pointer leads into `args` or the
// document, so it is valid only as long as they are.
const std::string* text_arg(ScalarFunction fn, std::span<const json::Value> args, std::size_t i,
                            const json::Object* document) {
  const json::Value* v = arg(fn, args, i, document);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- public

std::optional<ScalarFunction> scalar_function_id(std::string_view name) {
  if (is_ascii(name)) {
    for (const auto& f : kFunctions) {
      if (equals_ascii_upper(name, f.name)) return f.fn;
    }
    return std::nullopt;
  }
  // Some non-ASCII letters have an ASCII capital, as U+017F has S, so such a name can still match
  // after full Unicode upper-casing.
  std::string upper = unicode::to_upper(name);
  for (const auto& f : kFunctions) {
    if (upper == f.name) return f.fn;
  }
  return std::nullopt;
}

bool scalar_argument_is_column(ScalarFunction fn, std::size_t position) {
  switch (fn) {
    case ScalarFunction::Concat: return true;
    case ScalarFunction::Now:
    case ScalarFunction::UuidV4:
    case ScalarFunction::UuidV5: return false;
    // The first argument is the unit, so a column named "day" cannot replace it; the timestamp
    // comes second.
    case ScalarFunction::DateTrunc: return position == 1;
    // For the other functions only the first argument is looked up, which keeps the search and
    // replacement texts of REPLACE literal.
    default: return position == 0;
  }
}

const json::Value& resolve_function_arg(const json::Value& arg, const json::Object* document) {
  if (document == nullptr || !arg.is_string()) return arg;
  const json::Value* member = document->find(arg.as_string());
  // A string that names no member stands for itself. A member that is present but null does
  // replace the name, so the function then sees null.
  return member != nullptr ? *member : arg;
}

json::Value eval_scalar_function(std::string_view name, std::span<const json::Value> args,
                                 const json::Object* document) {
  auto fn = scalar_function_id(name);
  if (!fn) return json::Value();
  return eval_scalar_function(*fn, args, document);
}

json::Value eval_scalar_function(ScalarFunction fn, std::span<const json::Value> args, const json::Object* document) {
  switch (fn) {
    case ScalarFunction::Concat: {
      std::string out;
      for (std::size_t i = 0; i < args.size(); ++i) {
        const json::Value* v = arg(fn, args, i, document);
        // Values other than strings add nothing and do not make the result null; with no arguments
        // the result is an empty string.
        if (v->is_string()) out += v->as_string();
      }
      return json::Value(std::move(out));
    }
    case ScalarFunction::Now: return json::Value(format_rfc3339(now_utc()));
    case ScalarFunction::UuidV4: return json::Value(new_uuid_v4_string());
    case ScalarFunction::UuidV5: {
      const std::string* ns = text_arg(fn, args, 0, document);
      const std::string* name = text_arg(fn, args, 1, document);
      if (ns == nullptr || name == nullptr) return json::Value();
      return json::Value(uuid_v5_string(*ns, *name));
    }
    case ScalarFunction::AgeDays:
    case ScalarFunction::AgeHours: {
      const json::Value* v = arg(fn, args, 0, document);
      if (v == nullptr) return json::Value();
      return age(*v, fn == ScalarFunction::AgeDays ? 86400 : 3600);
    }
    case ScalarFunction::JsonArrayLength: {
      const json::Value* v = arg(fn, args, 0, document);
      if (v == nullptr || !v->is_array()) return json::Value();
      return json::Value(static_cast<std::uint64_t>(v->as_array().size()));
    }
    case ScalarFunction::DateTrunc: {
      const std::string* unit = text_arg(fn, args, 0, document);
      const std::string* text = text_arg(fn, args, 1, document);
      if (unit == nullptr || text == nullptr) return json::Value();
      auto t = parse_rfc3339(*text);
      if (!t) return json::Value();
      return json::Value(date_trunc_text(*unit, *t));
    }
    default: break;
  }
  // The remaining functions all work on a text first argument, so null, a number or a missing
  // argument ends here for all of them.
  const std::string* text = text_arg(fn, args, 0, document);
  if (text == nullptr) return json::Value();
  switch (fn) {
    case ScalarFunction::Len: return json::Value(char_count(*text));
    case ScalarFunction::Lower: return json::Value(unicode::to_lower(*text));
    case ScalarFunction::Upper: return json::Value(unicode::to_upper(*text));
    case ScalarFunction::Trim: return json::Value(std::string(trim_end(trim_start(*text))));
    case ScalarFunction::Ltrim: return json::Value(std::string(trim_start(*text)));
    case ScalarFunction::Rtrim: return json::Value(std::string(trim_end(*text)));
    case ScalarFunction::Replace: {
      const std::string* from = text_arg(fn, args, 1, document);
      const std::string* to = text_arg(fn, args, 2, document);
      if (from == nullptr || to == nullptr) return json::Value();
      return json::Value(replace_all(*text, *from, *to));
    }
    case ScalarFunction::Substring: {
      // Taken straight from the list, since start and length are never column names. Anything but
      // a number makes the whole result null.
      const json::Value* start = arg_at(args, 1);
      const json::Value* length = arg_at(args, 2);
      if (start == nullptr || length == nullptr) return json::Value();
      auto s = substring_number(*start), l = substring_number(*length);
      if (!s || !l) return json::Value();
      return substring(*text, *s, *l);
    }
    // Only the date-part functions are left at this point.
    default: return date_part_value(fn, *text);
  }
}

std::string uuid_v5_string(std::string_view namespace_text, std::string_view name) {
  uuid_t ns;
  // A namespace in none of the accepted forms is replaced by this fixed one, so a UUID always
  // results.
  if (!parse_uuid(namespace_text, ns)) parse_uuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8", ns);
  uuid_t out;
  // Hashes namespace and name, so equal inputs give the same UUID on every call.
  uuid_generate_sha1(out, ns, name.data(), name.size());
  return unparse(out);
}

std::string new_uuid_v4_string() {
  uuid_t out;
  uuid_generate_random(out);
  return unparse(out);
}

// Accepts only the full form with date, time and offset in fixed widths; the naive forms are left
// to `parse_naive`. Ranges are checked last, in `epoch_of`, once the whole text has been consumed.
std::optional<UtcDateTime> parse_rfc3339(std::string_view text) {
  Scanner sc(text);
  Fields f;
  if (!sc.fixed(4, f.year) || !sc.literal('-') || !sc.fixed(2, f.month) || !sc.literal('-') || !sc.fixed(2, f.day)) {
    return std::nullopt;
  }
  if (!sc.literal('T') && !sc.literal('t') && !sc.literal(' ')) return std::nullopt;
  if (!sc.fixed(2, f.hour) || !sc.literal(':') || !sc.fixed(2, f.minute) || !sc.literal(':') ||
      !sc.fixed(2, f.second)) {
    return std::nullopt;
  }
  // The fraction is optional, but a point without digits after it fails the whole text.
  if (sc.literal('.') && !read_fraction(sc, f.nanos)) return std::nullopt;
  auto offset = read_offset(sc);
  if (!offset || !sc.at_end()) return std::nullopt;
  auto local = epoch_of(f);
  if (!local) return std::nullopt;
  // The offset is east of UTC and so is subtracted: 02:00:00+02:00 on 1970-01-01 gives 7200 - 7200
  // = 0. It is whole seconds, so the nanoseconds stay as read.
  return UtcDateTime{*local - *offset, f.nanos};
}

std::string format_rfc3339(UtcDateTime t) {
  Civil c = civil_of(t);
  char buf[64];
  std::string out;
  // A year that fits four digits has no sign; others get one to stay readable, as in "+10000" or
  // "-0001".
  if (c.year >= 0 && c.year <= 9999) {
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(c.year));
  } else {
    std::snprintf(buf, sizeof buf, "%c%04lld", c.year < 0 ? '-' : '+',
                  static_cast<long long>(c.year < 0 ? -c.year : c.year));
  }
  out += buf;
  std::snprintf(buf, sizeof buf, "-%02u-%02uT%02u:%02u:%02u", c.month, c.day, c.hour, c.minute, c.second);
  out += buf;
  if (t.nanos != 0) {
    // Takes the shortest of three, six or nine digits that loses nothing: 500000000 gives ".500",
    // while 1500 needs all nine and gives ".000001500". Zero prints no fraction.
    if (t.nanos % 1000000 == 0) {
      std::snprintf(buf, sizeof buf, ".%03u", t.nanos / 1000000);
    } else if (t.nanos % 1000 == 0) {
      std::snprintf(buf, sizeof buf, ".%06u", t.nanos / 1000);
    } else {
      std::snprintf(buf, sizeof buf, ".%09u", t.nanos);
    }
    out += buf;
  }
  out += "+00:00";
  return out;
}

// Truncates in UTC. Units up to a day are subtracted directly, since UTC days here have 86400
// seconds; longer units vary in length and are rebuilt from the calendar. The unit's case does not
// matter.
std::string date_trunc_text(std::string_view unit, UtcDateTime t) {
  std::string u = unicode::to_lower(unit);
  Civil c = civil_of(t);
  std::int64_t day_start = t.seconds - (c.hour * 3600 + c.minute * 60 + c.second);
  auto first_of_month = [&](unsigned month) { return UtcDateTime{*days_from_civil(c.year, month, 1) * 86400, 0}; };
  if (u == "second") return format_rfc3339({t.seconds, 0});
  if (u == "minute") return format_rfc3339({t.seconds - c.second, 0});
  if (u == "hour") return format_rfc3339({t.seconds - c.minute * 60 - c.second, 0});
  if (u == "day") return format_rfc3339({day_start, 0});
  if (u == "month") return format_rfc3339(first_of_month(c.month));
  // Rounds the month down to 1, 4, 7 or 10: August gives 7 / 3 = 2, then 2 * 3 + 1 = 7, July.
  if (u == "quarter") return format_rfc3339(first_of_month((c.month - 1) / 3 * 3 + 1));
  if (u == "year") return format_rfc3339(first_of_month(1));
  // An unknown unit returns the time unshortened, with its nanoseconds.
  return format_rfc3339(t);
}

namespace {

// Midnight UTC of a 10-byte "Y-M-D" text split at every "-" into three signed decimal integers,
// by the Fliegel-Van Flandern day number; month and day are not range-checked.
std::optional<std::int64_t> split_date_seconds(std::string_view text) {
  if (text.size() != 10) return std::nullopt;
  std::int64_t parts[3];
  std::size_t count = 0;
  std::size_t begin = 0;
  while (true) {
    const std::size_t dash = text.find('-', begin);
    std::string_view part = text.substr(begin, dash == std::string_view::npos ? std::string_view::npos : dash - begin);
    // Stops a fourth part before it could be stored beyond the end of `parts`.
    if (count == 3) return std::nullopt;
    // `from_chars` takes no plus sign, so one is removed first. A minus cannot reach it, as every
    // "-" splits the text and a leading one yields an empty part.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[count]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    ++count;
    if (dash == std::string_view::npos) break;
    begin = dash + 1;
  }
  if (count != 3) return std::nullopt;
  const std::int64_t y = parts[0], m = parts[1], d = parts[2];
  // Relies on division truncating toward zero: (m - 14) / 12 is -1 for January and February and 0
  // from March to December, moving the first two months to the year before. For 1970-01-01 the
  // terms are 2472377 + 336 - 51 + 1 - 32075 = 2440588, so the result is 0.
  const std::int64_t jdn = (1461 * (y + 4800 + (m - 14) / 12)) / 4 + (367 * (m - 2 - 12 * ((m - 14) / 12))) / 12 -
                           (3 * ((y + 4900 + (m - 14) / 12) / 100)) / 4 + d - 32075;
  constexpr std::int64_t kEpochDay = 2440588;  // 1970-01-01
  return (jdn - kEpochDay) * 86400;
}

// Selects how a text with a date alone is read; all other input is treated alike.
enum class DateOnlyForm { Strftime, SplitTenBytes };

std::optional<std::int64_t> epoch_seconds(const json::Value& value, DateOnlyForm date_only) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  switch (value.kind()) {
    // An unsigned value above the signed range is held at the maximum, where a plain conversion
    // would turn it negative.
    case json::Kind::UInt: return value.as_u64() > static_cast<std::uint64_t>(kMax) ? kMax : value.as_i64();
    case json::Kind::Int: return value.as_i64();
    case json::Kind::Double: {
      double d = value.as_f64();
      // Converting NaN or an out-of-range double to an integer is undefined, so these cases are
      // settled before the cast. The upper literal rounds to 2^63 as a double, hence `>=`. Other
      // values lose their fraction: 1.9 gives 1.
      if (std::isnan(d)) return 0;
      if (d >= 9223372036854775807.0) return kMax;
      if (d <= -9223372036854775808.0) return kMin;
      return static_cast<std::int64_t>(d);
    }
    case json::Kind::String: break;
    default: return std::nullopt;
  }
  std::string_view text = value.as_string();
  // The form with an offset goes first; its fraction of a second is dropped. Text without an
  // offset then falls to the naive forms.
  if (auto t = parse_rfc3339(text)) return t->seconds;
  for (NaiveForm form : {NaiveForm::DateTimeSeconds, NaiveForm::DateTimeMinutes, NaiveForm::DateSpaceTime}) {
    if (auto s = parse_naive(text, form)) return s;
  }
  if (date_only == DateOnlyForm::SplitTenBytes) return split_date_seconds(text);
  return parse_naive(text, NaiveForm::DateOnly);
}

}  // namespace

// Here "2024-1-5" is a date and "2024-02-30" is not.
std::optional<std::int64_t> timestamp_epoch_seconds(const json::Value& value) {
  return epoch_seconds(value, DateOnlyForm::Strftime);
}

// Reads date-only text by `split_date_seconds`, so "2024-1-5" fails for its length, while
// "2024-02-30" counts on to 1 March.
std::optional<std::int64_t> parse_timestamp_value(const json::Value& value) {
  return epoch_seconds(value, DateOnlyForm::SplitTenBytes);
}

std::optional<std::int64_t> timestamp_year(std::string_view text) {
  return date_part(text, [](const Civil& c) { return c.year; });
}
std::optional<std::int64_t> timestamp_month(std::string_view text) {
  return date_part(text, [](const Civil& c) { return static_cast<std::int64_t>(c.month); });
}
std::optional<std::int64_t> timestamp_day(std::string_view text) {
  return date_part(text, [](const Civil& c) { return static_cast<std::int64_t>(c.day); });
}
std::optional<std::int64_t> timestamp_hour(std::string_view text) {
  return date_part(text, [](const Civil& c) { return static_cast<std::int64_t>(c.hour); });
}
std::optional<std::int64_t> timestamp_minute(std::string_view text) {
  return date_part(text, [](const Civil& c) { return static_cast<std::int64_t>(c.minute); });
}
std::optional<std::int64_t> timestamp_second(std::string_view text) {
  return date_part(text, [](const Civil& c) { return static_cast<std::int64_t>(c.second); });
}
std::optional<std::int64_t> timestamp_quarter(std::string_view text) {
  // Months 1 to 3 give 1 and so on: May is (5 - 1) / 3 + 1 = 2.
  return date_part(text, [](const Civil& c) { return static_cast<std::int64_t>((c.month - 1) / 3 + 1); });
}
std::optional<std::int64_t> timestamp_dow(std::string_view text) {
  return date_part(text, [](const Civil& c) { return static_cast<std::int64_t>(c.weekday); });
}

std::int64_t now_epoch_seconds() {
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 reads as 0, so callers never get a negative time.
  return seconds < 0 ? 0 : seconds;
}

}  // namespace varnoke

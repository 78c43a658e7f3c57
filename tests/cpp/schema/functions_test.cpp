/*
 * Drives the scalar functions by name through eval_scalar_function, mostly from tables of
 * arguments and expected JSON text, and calls the timestamp and UUID helpers directly. Bad
 * arguments show up as values, often null, rather than as exceptions. Several timestamp readers of
 * different strictness are pinned side by side: the RFC 3339 parser demands a full date, time and
 * offset, while the epoch readers also take numbers, dates alone and times without an offset. The
 * age tests read the real clock, so their inputs leave room for time passing between calls.
 */
#include "schema/functions.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace varnoke {
namespace {

using json::Value;

// Without a document, string arguments stand for themselves. With one, a string that names a
// member may be replaced by that member's value, depending on the function and the argument's
// position.
Value call(std::string_view name, std::vector<Value> args, const json::Object* document = nullptr) {
  return eval_scalar_function(name, args, document);
}

// The JSON text keeps the quotes of strings, so the expected column tells the number 5 from the
// string "5" and null from empty text.
std::string text_of(const Value& v) { return json::to_string(v); }

std::string rfc3339_at(std::int64_t seconds) { return format_rfc3339(UtcDateTime{seconds, 0}); }

// Function names match in either case. Case mapping follows Unicode: sharp s becomes two letters,
// and a sigma at the end of a word takes its final form. Trimming removes Unicode spaces such as
// U+00A0 and U+2003 at the ends but leaves inner ones. CONCAT skips arguments that are not
// strings.
TEST(ScalarFunctions, Text) {
  struct Case {
    const char* name;
    std::vector<Value> args;
    const char* result;
  };
  // Lengths and positions count characters, not bytes. SUBSTRING starts at 1, with 0 read as 1,
  // and a start past the end gives empty text. REPLACE scans left to right without overlap, so
  // "aaa" with "aa" to "b" is "ba"; an empty pattern inserts before each character and at the end.
  // Some literals are split because a hex escape would otherwise swallow a following "e", "B" or
  // "b".
  const Case cases[] = {
      {"UPPER",
       {"stra\xc3\x9f"
        "e"},
       R"("STRASSE")"},
      {"upper", {"ab"}, R"("AB")"},
      {"LOWER",
       {"\xc3\x80"
        "B"},
       "\"\xc3\xa0"
       "b\""},
      {"LOWER", {"\xce\x9f\xce\x94\xce\x9f\xce\xa3"}, "\"\xce\xbf\xce\xb4\xce\xbf\xcf\x82\""},  // final sigma
      {"LEN", {"h\xc3\xa9llo"}, "5"},
      {"len", {"h\xc3\xa9llo"}, "5"},
      {"Length", {""}, "0"},
      {"LEN", {5}, "null"},
      {"LEN", {}, "null"},
      {"TRIM", {"\xc2\xa0 x y\t\n"}, R"("x y")"},
      {"LTRIM", {"  x  "}, R"("x  ")"},
      {"RTRIM", {"  x \xe2\x80\x83"}, R"("  x")"},
      {"TRIM", {" \t "}, R"("")"},
      {"CONCAT", {"a", 5, "b", nullptr, Value(json::Array{})}, R"("ab")"},
      {"CONCAT", {}, R"("")"},
      {"REPLACE", {"abc", "", "x"}, R"("xaxbxcx")"},
      {"REPLACE", {"aaa", "aa", "b"}, R"("ba")"},
      {"REPLACE", {"h\xc3\xa9", "", "-"}, "\"-h-\xc3\xa9-\""},
      {"REPLACE", {"abc", "b"}, "null"},
      {"REPLACE", {"abc", 1, "x"}, "null"},
      {"SUBSTRING", {"hello", 2, 3}, R"("ell")"},
      {"SUBSTRING", {"hello", 0, 2}, R"("he")"},
      {"SUBSTRING", {"hello", 1, 2}, R"("he")"},
      {"SUBSTRING", {"hello", 9, 2}, R"("")"},
      {"SUBSTRING", {"hello", 2, 0}, R"("")"},
      {"SUBSTRING", {"hello", -2, 2.5}, R"("h")"},
      {"SUBSTRING", {"h\xc3\xa9llo", 2, 2}, "\"\xc3\xa9l\""},
      {"SUBSTRING", {"hello", "2", 2}, "null"},
      {"SUBSTRING", {"hello", 2}, "null"},
      {"JSON_ARRAY_LENGTH", {Value(json::Array{1, 2, 3})}, "3"},
      {"JSON_ARRAY_LENGTH", {"[1,2,3]"}, "null"},
      {"NOPE", {"x"}, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(call(c.name, c.args)), c.result) << c.name;
  }
}

TEST(ScalarFunctions, ArgumentsResolveAgainstTheDocument) {
  // The member "name" holds the text of another member's name, which shows that resolution takes
  // one step: "name" becomes "id" and is not followed on to 5.
  json::Object document;
  document.set("name", "id");
  document.set("id", 5);
  // "id" resolves to the number 5, which UPPER cannot take, so the result is null.
  EXPECT_TRUE(call("UPPER", {"id"}, &document).is_null());
  EXPECT_EQ(call("UPPER", {"name"}, &document), Value("ID"));
  EXPECT_EQ(call("CONCAT", {"name", "!"}, &document), Value("id!"));
  // Literal positions stay as given.
  EXPECT_EQ(call("REPLACE", {"name", "id", "name"}, &document), Value("name"));
  // Neither argument of UUIDV5 is resolved, so the result is the same with and without the
  // document.
  EXPECT_EQ(call("UUIDV5", {"name", "x"}, &document), call("UUIDV5", {"name", "x"}));
  Value arg("name");
  EXPECT_EQ(resolve_function_arg(arg, &document), Value("id"));
  // Comparing addresses proves that no copy is made: the result refers to the argument itself and
  // is valid only as long as it is.
  EXPECT_EQ(&resolve_function_arg(arg, nullptr), &arg);
}

TEST(ScalarFunctions, DateParts) {
  struct Case {
    const char* name;
    Value arg;
    const char* result;
  };
  // Parts are taken in UTC: 23:30 at -02:00 on 31 December is 01:30 on 1 January 2025, which
  // changes year, month, day and hour. A string that does not parse gives 0, while a value that is
  // not a string gives null. Days of the week count from Sunday as 0. A lowercase "t" and "z" or a
  // space as separator are accepted; a missing offset, an offset without a colon, hour 24 and
  // trailing text are not.
  const Case cases[] = {
      {"YEAR", "2024-12-31T23:30:00-02:00", "2025"},
      {"YEAR", "2024-12-31", "0"},
      {"YEAR", 2024, "null"},
      {"MONTH", "2024-12-31T23:30:00-02:00", "1"},
      {"DAY", "2024-12-31T23:30:00-02:00", "1"},
      {"HOUR", "2024-12-31T23:30:00-02:00", "1"},
      {"MINUTE", "2024-12-31T23:30:00-02:00", "30"},
      {"SECOND", "2024-12-31T23:30:59.999Z", "59"},
      {"QUARTER", "2024-11-02T00:00:00Z", "4"},
      {"QUARTER", "2024-01-02T00:00:00Z", "1"},
      {"DOW", "2024-01-07T12:00:00Z", "0"},
      {"DOW", "2024-01-08T12:00:00Z", "1"},
      {"DOW", "2024-01-13T12:00:00+00:00", "6"},
      {"YEAR", "2024-06-01t08:00:00z", "2024"},
      {"YEAR", "2024-06-01 08:00:00+05:30", "2024"},
      {"YEAR", "2024-02-30T00:00:00Z", "0"},
      {"YEAR", "2024-06-01T24:00:00Z", "0"},
      {"YEAR", "2024-06-01T08:00:00", "0"},
      {"YEAR", "2024-06-01T08:00:00+0100", "0"},
      {"YEAR", "2024-06-01T08:00:00Z ", "0"},
      {"MONTH", nullptr, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(call(c.name, {c.arg})), c.result) << c.name << " " << text_of(c.arg);
  }
  EXPECT_TRUE(call("YEAR", {}).is_null());
  EXPECT_EQ(timestamp_year("2024-12-31T23:30:00-02:00"), 2025);
  // The helper reports unreadable text as nullopt, where the YEAR function gives 0.
  EXPECT_EQ(timestamp_year("nope"), std::nullopt);
}

TEST(ScalarFunctions, Rfc3339) {
  auto t = parse_rfc3339("2024-03-15T10:30:00.250Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->seconds, 1710498600);
  EXPECT_EQ(t->nanos, 250000000u);
  // Fractions are written with three, six or nine digits, the shortest that loses nothing:
  // 250000000 ns is .250 and 1000 ns is .000001.
  EXPECT_EQ(format_rfc3339(*t), "2024-03-15T10:30:00.250+00:00");
  EXPECT_EQ(format_rfc3339({0, 1000}), "1970-01-01T00:00:00.000001+00:00");
  // Nanoseconds count forward from the second even before 1970, so -1 s plus 123456789 ns is
  // 23:59:59.123456789, not a time before 23:59:59.
  EXPECT_EQ(format_rfc3339({-1, 123456789}), "1969-12-31T23:59:59.123456789+00:00");
  EXPECT_EQ(parse_rfc3339("2024-03-15T10:30:00.1234567891Z")->nanos, 123456789u);
  EXPECT_EQ(parse_rfc3339("1970-01-01T01:00:00+01:00")->seconds, 0);
  EXPECT_EQ(parse_rfc3339("2024-03-15T10:30:00.Z"), std::nullopt);
  EXPECT_EQ(parse_rfc3339("2024-03-15T10:30:00+24:00"), std::nullopt);
  EXPECT_EQ(parse_rfc3339("24-03-15T10:30:00Z"), std::nullopt);
}

TEST(ScalarFunctions, DateTrunc) {
  struct Case {
    Value unit;
    Value text;
    const char* result;
  };
  // Truncation happens after conversion to UTC, so 01:30 at +02:00 on 17 May falls on 16 May. An
  // unknown unit such as "week" returns the timestamp untruncated, its fraction kept. Unreadable
  // text gives null here, not the 0 of the date parts.
  const Case cases[] = {
      {"MONTH", "2024-03-15T10:30:00.250Z", R"("2024-03-01T00:00:00+00:00")"},
      {"week", "2024-03-15T10:30:00.250Z", R"("2024-03-15T10:30:00.250+00:00")"},
      {"quarter", "2024-05-17T10:30:00+02:00", R"("2024-04-01T00:00:00+00:00")"},
      {"year", "2024-05-17T10:30:00Z", R"("2024-01-01T00:00:00+00:00")"},
      {"day", "2024-05-17T01:30:00+02:00", R"("2024-05-16T00:00:00+00:00")"},
      {"hour", "2024-05-17T10:30:12.5Z", R"("2024-05-17T10:00:00+00:00")"},
      {"minute", "2024-05-17T10:30:12.5Z", R"("2024-05-17T10:30:00+00:00")"},
      {"second", "2024-05-17T10:30:12.5Z", R"("2024-05-17T10:30:12+00:00")"},
      {"day", "2024-05-17", "null"},
      {1, "2024-05-17T10:30:12Z", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(call("DATE_TRUNC", {c.unit, c.text})), c.result) << text_of(c.unit);
  }
  EXPECT_TRUE(call("DATE_TRUNC", {"day"}).is_null());
}

TEST(ScalarFunctions, EpochSeconds) {
  struct Case {
    Value value;
    std::optional<std::int64_t> seconds;
  };
  // Numbers outside the int64 range clamp to its ends, and doubles truncate toward zero: -12.9 is
  // -12. Text with a fraction rounds down instead, so half a second before 1970 is -1. Text
  // without an offset is read as UTC.
  const Case cases[] = {
      {Value(std::uint64_t{1700000000}), 1700000000},
      {Value(std::uint64_t{18446744073709551615u}), INT64_MAX},
      {Value(-5), -5},
      {Value(12.9), 12},
      {Value(-12.9), -12},
      {Value(1e30), INT64_MAX},
      {Value(-1e30), INT64_MIN},
      {"1970-01-02T00:00:00+01:00", 82800},
      {"1970-01-02T00:00:00", 86400},
      {"1970-01-02T00:01", 86460},
      {"1970-01-02 00:00:01", 86401},
      {"1970-01-02", 86400},
      {"1970-1-2", 86400},
      {"1970-01-02T00:00:00.9Z", 86400},
      {"1969-12-31T23:59:59.5Z", -1},
      {"2024-02-30", std::nullopt},
      {"yesterday", std::nullopt},
      {Value(), std::nullopt},
      {Value(true), std::nullopt},
      {Value(json::Array{1}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timestamp_epoch_seconds(c.value), c.seconds) << text_of(c.value);
  }
}

// The MATCH row form differs only in its date-only step: a text of exactly 10 bytes in three
// "-"-separated integers, month and day not range-checked.
TEST(ScalarFunctions, MatchRowTimestamps) {
  struct Case {
    Value value;
    std::optional<std::int64_t> seconds;
  };
  // Out-of-range months and days roll over instead of failing, as the dates beside them show.
  // "1970-1-2" is 8 bytes long and is refused, though timestamp_epoch_seconds reads it.
  // "yesterday!" has exactly 10 bytes, so it passes the length test and fails on its content.
  const Case cases[] = {
      {Value(-5), -5},
      {Value(12.9), 12},
      {"1970-01-02T00:00:00+01:00", 82800},
      {"1970-01-02T00:01", 86460},
      {"1970-01-02 00:00:01", 86401},
      {"1970-01-02", 86400},
      {"2024-01-01", 1704067200},
      {"1970-1-2", std::nullopt},
      {"2024-1-1", std::nullopt},
      {"2024-02-30", 1709251200},  // 2024-03-01
      {"2024-13-01", 1735689600},  // 2025-01-01
      {"1970-00-01", -2678400},    // 1969-12-01
      {"1970-+1-02", 86400},
      {"0001-01-01", -62135596800},
      {"1970-01-0x", std::nullopt},
      {"1970--1-02", std::nullopt},
      {"1970-01-02-", std::nullopt},
      {"19700-1-02", 559504886400},
      {"1970-01-0", std::nullopt},
      {"yesterday!", std::nullopt},
      {Value(true), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_timestamp_value(c.value), c.seconds) << text_of(c.value);
  }
}

TEST(ScalarFunctions, Ages) {
  std::int64_t now = now_epoch_seconds();
  // The extra 100 seconds keep the age at 3 whole days even if the clock moves between reading now
  // and the call.
  EXPECT_EQ(call("AGE_DAYS", {now - 3 * 86400 - 100}), Value(3));
  EXPECT_EQ(call("AGE_HOURS", {rfc3339_at(now - 90 * 60)}), Value(1));
  // 10.5 hours ahead. Division truncates toward zero, so the age is -10 hours and 0 days; rounding
  // down would give -11 and -1. The spare half hour also absorbs the time the test takes.
  Value future = rfc3339_at(now + 10 * 3600 + 1800);
  EXPECT_EQ(call("AGE_DAYS", {future}), Value(0));
  EXPECT_EQ(call("AGE_HOURS", {future}), Value(std::int64_t{-10}));
  EXPECT_TRUE(call("AGE_HOURS", {future}).is_i64());
  std::int64_t midnight = 1704067200;  // 2024-01-01T00:00:00Z
  // The expected value reads the clock again, so the two sides agree unless a UTC midnight falls
  // between the readings.
  EXPECT_EQ(call("AGE_DAYS", {"2024-01-01"}), Value((now_epoch_seconds() - midnight) / 86400));
  EXPECT_TRUE(call("AGE_DAYS", {"yesterday"}).is_null());
  EXPECT_TRUE(call("AGE_DAYS", {}).is_null());
  EXPECT_TRUE(call("AGE_DAYS", {nullptr}).is_null());
}

TEST(ScalarFunctions, NowAndUuids) {
  // The fraction may be absent or have three, six or nine digits, matching what format_rfc3339
  // writes.
  std::regex rfc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  Value now = call("NOW", {});
  ASSERT_TRUE(now.is_string());
  EXPECT_TRUE(std::regex_match(now.as_string(), rfc)) << now.as_string();

  // The fixed 4 is the version digit, and [89ab] holds the variant bits of a random UUID.
  std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  Value a = call("uuidv4", {}), b = call("UUIDV4", {});
  EXPECT_TRUE(std::regex_match(a.as_string(), v4)) << a.as_string();
  EXPECT_NE(a, b);

  const std::string expected = "4cd605e7-afa2-5360-b5b9-c5e9fb5c76f4";  // uuid5(NAMESPACE_URL, "x")
  // Four spellings of one namespace, hyphenated, braced in capitals, bare digits and URN, must all
  // hash to the same UUID.
  for (const char* ns : {"6ba7b811-9dad-11d1-80b4-00c04fd430c8", "{6BA7B811-9DAD-11D1-80B4-00C04FD430C8}",
                         "6ba7b8119dad11d180b400c04fd430c8", "urn:uuid:6ba7b811-9dad-11d1-80b4-00c04fd430c8"}) {
    EXPECT_EQ(call("UUIDV5", {ns, "x"}), Value(expected)) << ns;
  }
  const std::string dns_x = "05b16a01-46c6-56dd-bd6e-c6dfb4a1427a";
  // A namespace that cannot be read falls back to one fixed namespace instead of failing. That
  // covers an id one digit short and a URN prefix in capitals, though capital hex digits are
  // accepted above.
  EXPECT_EQ(uuid_v5_string("not a uuid", "x"), dns_x);
  EXPECT_EQ(uuid_v5_string("6ba7b811-9dad-11d1-80b4-00c04fd430c", "x"), dns_x);
  EXPECT_EQ(uuid_v5_string("URN:UUID:6ba7b811-9dad-11d1-80b4-00c04fd430c8", "x"), dns_x);
  EXPECT_TRUE(call("UUIDV5", {"x"}).is_null());
  EXPECT_TRUE(call("UUIDV5", {"x", 1}).is_null());
}

}  // namespace
}  // namespace varnoke

// Reading and replacing one member of a stored payload's JSON text without parsing the document.
// Only members of the top-level object count: a member matches when its key is written exactly as
// a quote, the name (bytes as given, nothing escaped), a quote and a colon, with no space before
// the colon; the last such member of the top-level object wins. Members of nested objects never
// match. Scanning runs backwards from the end of the text, so it also works on the tail of a
// payload, and it never reads outside the text.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnoke {

namespace json {
class Value;
class Object;
}  // namespace json

// Byte range [begin, end) of a member's value within the text.
struct FieldSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool compact = false;  // the text is known to be its value's compact text (else: not known)
};

// One past the JSON value that starts at `at` (no space before it), or none when it cannot be
// delimited within the text. A number or a literal ends before the byte that ends it.
std::optional<std::size_t> json_value_end(std::string_view text, std::size_t at);

// The values of the named top-level members that are found and whose value parses, by name.
json::Object json_field_value(std::string_view text, std::span<const std::string_view> names);
json::Object json_field_value(std::string_view text, std::span<const std::string> names);
// One name: its value as the parsed document holds it (json_member_values), or none.
std::optional<json::Value> json_field_value(std::string_view text, std::string_view name);

// Where the value of the top-level member `name` lies, when it is found and can be delimited.
std::optional<FieldSpan> json_field_span(std::string_view text, std::string_view name);

// Exact member reads: the whole top-level object is walked forwards the way the JSON reader reads
// it, so a key counts by its name whatever the spacing, and the last member of a name wins. The
// walk gives up (false) on a text it cannot vouch for: not an object, a key with an escape, or a
// shape it cannot delimit; the caller then parses the whole text. `spans[k]` is the span of the
// value of `names[k]`, none when the object has no such member. `written_last` says the names are
// likely among the text's last members (the answer is the same, found sooner).
bool json_member_spans(std::string_view text, std::span<const std::string_view> names,
                       std::span<std::optional<FieldSpan>> spans, bool written_last = false);

// json_member_spans for the last bytes of an object's text (a tail of it, or all of it), read from
// the end: true only when the scan vouches for every name, having met each one's last member or read
// back to the object's start; false when the tail cannot tell (a backslash before a quote or in a
// key, a name not met in it), and the caller then reads the whole text.
bool json_member_spans_in_tail(std::string_view tail, std::span<const std::string_view> names,
                               std::span<std::optional<FieldSpan>> spans);

// json_member_spans for a text whose keys may hold escapes: a key counts by the name it spells. False
// only for a text that is not an object the walk can delimit.
bool json_member_spans_by_name(std::string_view text, std::span<const std::string_view> names,
                               std::span<std::optional<FieldSpan>> spans);

// The names of the top-level members in written order, repeats kept, each as the name its key
// spells; false when the text is not an object the walk can delimit (a text the JSON reader reads
// as an object always is).
bool json_member_names(std::string_view text, std::vector<std::string>& names);

// The values of the named top-level members as the parsed document holds them (the last member of
// a name wins, a key counts by the name it spells), by name; none when the text does not parse as
// an object. Only the wanted values are parsed when the text allows it.
std::optional<json::Object> json_member_values(std::string_view text, std::span<const std::string> names);

}  // namespace varnoke

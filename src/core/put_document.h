// The caller's JSON text of a put, read once: validity, whether it is an object, and the spans of
// its top-level members. The text is checked by one scan that builds nothing; the JSON reader runs
// only when the scan cannot vouch for the text (it then gives the exact error) or when an index
// asks for the parsed value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/container/inlined_vector.h"

namespace varnoke {

namespace json {
class Value;
}

// The top-level members an UPDATE's splice set in a text: their names and new value texts.
struct SplicedMembers {
  absl::InlinedVector<std::string_view, 8> names;
  absl::InlinedVector<std::string_view, 8> values;
};

class PutDocument {
 public:
  // One top-level member: its key as written (between the quotes) and its value's text.
  struct Member {
    std::string_view key;
    std::string_view value;
    bool key_escaped;  // the key holds a backslash escape, so `key` is not its name
    bool tight;        // the colon follows the key's closing quote directly
  };

  // Throws JsonError when `text` is not exactly one JSON value.
  explicit PutDocument(std::string_view text);
  // A text already known to be a JSON object (a payload as stored); nothing is scanned now.
  enum Trusted { kTrusted };
  PutDocument(std::string_view text, Trusted);
  ~PutDocument();
  PutDocument(const PutDocument&) = delete;
  PutDocument& operator=(const PutDocument&) = delete;

  std::string_view text() const { return text_; }
  bool is_object() const { return is_object_; }
  // The object has no member at all.
  bool empty_object() const;
  // A top-level member of that (decoded) name exists.
  bool has_member(std::string_view name) const;
  // The value of the last top-level `_collection` when it is a string.
  std::optional<std::string> collection() const;
  // The value text of the last top-level member of that name when the scan listed the members and
  // no key is escaped; none when it is absent or not known so.
  std::optional<std::string_view> last_member_text(std::string_view name) const;
  // The value text of the last top-level member written exactly as "`name`": (no space before
  // the colon, no escape in the name); what byte-level edits of the text can replace.
  std::optional<std::string_view> raw_member_value(std::string_view name) const;
  // The parsed value (parsed on first use).
  const json::Value& value() const;

  // Whether this text is exactly what UPDATE's splice makes of `before`, a stored object text: the
  // value of the last member of each name replaced, the names `before` lacks appended before its
  // closing '}' as `"name":value` (after a ',' unless it has no member), every other byte kept.
  // False for any other text, or when a key holds an escape. When true, `out` lists the members
  // whose value changed or that were added (views of this text), none when the text is the same.
  bool spliced_from(std::string_view before, SplicedMembers& out) const;
  // Whether the text is '{', its members written `"key":value` with ',' between them, and '}', with
  // no space between: the form of a packed payload's text, which a splice of it keeps.
  bool compact_members() const;

 private:
  bool scan();
  void parse_now();

  std::string_view text_;
  absl::InlinedVector<Member, 16> members_;
  bool is_object_ = false;
  bool members_known_ = false;  // members_ lists the top-level members
  bool keys_escaped_ = false;
  mutable std::unique_ptr<json::Value> value_;
};

// Writes into `out` (replacing what it held) the text a put of `doc` under `slug` stores at time
// `now`: the caller's text with `_updated_unix` set to `now` (replaced in place or appended) and
// `_created_unix` (as `created`), `_id` and `_key` appended when the object has none of its own.
// One allocation at most, no re-serialising.
void write_stamped_text(std::string_view slug, const PutDocument& doc, std::int64_t now, std::int64_t created,
                        std::string& out);

}  // namespace varnoke

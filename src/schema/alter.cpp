/*
 * Converts table alterations to and from JSON. Reading accepts two forms, an object with the tag
 * under "op" and an array with the tag first; both find the variant's index from the tag, collect
 * pointers to the members in the order of kMembers, and leave type checks and construction to
 * build. Writing produces the object form only. That index ties the tables, build and the variant
 * `v` together, so a change to the order of one must be made in all.
 */
#include "schema/alter.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json_cursor.h"
#include "common/json_value.h"

namespace varnoke {

namespace {

constexpr std::array<std::string_view, 5> kTags = {"add_column", "drop_column", "rename_column", "rename_table",
                                                   "alter_column_type"};
// Used only in the message about a wrong number of array items.
constexpr std::array<std::string_view, 5> kVariantNames = {"AddColumn", "DropColumn", "RenameColumn", "RenameTable",
                                                           "AlterColumnType"};
// Member names of each variant, in written order.
const std::array<std::vector<std::string_view>, 5> kMembers = {{
    {"def"},
    {"name", "if_exists"},
    {"old_name", "new_name"},
    {"new_name"},
    {"name", "ty"},
}};

// The leading comma is right for every member, because "op" is always written before them. The
// name is not escaped, so it must be plain text like the fixed names passed here.
void member(std::string& out, std::string_view name) {
  out.append(",\"");
  out.append(name);
  out.append("\":");
}

[[noreturn]] void fail(std::string message) { throw JsonError(std::move(message), 0, 0); }

std::string text_of(const json::Value& value, std::string_view name) {
  if (!value.is_string()) fail("invalid type for `" + std::string(name) + "`, expected a string");
  return value.as_string();
}

template <class T>
T read_record(const json::Value& value, T (*read)(JsonCursor&)) {
  // The existing readers work on a cursor over text, so the parsed value is written out as JSON
  // again and read back by them.
  return JsonCursor::read_whole(json::to_string(value), read);
}

// Indexes `m` without a check: both callers must pass exactly the members kMembers lists for the
// variant, in that order.
AlterTableOp build(std::size_t variant, const std::vector<const json::Value*>& m) {
  switch (variant) {
    case 0: return {AlterTableOp::AddColumn{read_record(*m[0], deserialize_field_def)}};
    case 1:
      // Checked before the name is read, so when both have the wrong type the error is about
      // `if_exists`.
      if (!m[1]->is_bool()) fail("invalid type for `if_exists`, expected a boolean");
      return {AlterTableOp::DropColumn{text_of(*m[0], "name"), m[1]->as_bool()}};
    case 2: return {AlterTableOp::RenameColumn{text_of(*m[0], "old_name"), text_of(*m[1], "new_name")}};
    case 3: return {AlterTableOp::RenameTable{text_of(*m[0], "new_name")}};
    // Stands for index 4, the last one variant_of can return.
    default:
      return {AlterTableOp::AlterColumnType{text_of(*m[0], "name"), read_record(*m[1], deserialize_column_type)}};
  }
}

std::size_t variant_of(const json::Value& tag) {
  if (!tag.is_string()) fail("invalid type: " + json::to_string(tag) + ", expected variant identifier");
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == tag.as_string()) return i;
  }
  fail("unknown variant `" + tag.as_string() +
       "`, expected one of `add_column`, `drop_column`, `rename_column`, `rename_table`, `alter_column_type`");
}

// Members are looked up by name, so their order in the object does not matter and extra ones are
// ignored. All listed ones are required, `if_exists` too; the first one missing in written order
// is reported.
AlterTableOp read_named(const json::Object& object) {
  const json::Value* tag = object.find("op");
  if (tag == nullptr) fail("missing field `op`");
  std::size_t variant = variant_of(*tag);
  std::vector<const json::Value*> members;
  for (std::string_view name : kMembers[variant]) {
    const json::Value* value = object.find(name);
    if (value == nullptr) fail("missing field `" + std::string(name) + "`");
    members.push_back(value);
  }
  return build(variant, members);
}

// Reads, for example, ["drop_column", "a", true], where "a" is the name and true is `if_exists`.
AlterTableOp read_positional(const json::Array& items) {
  if (items.empty()) fail("missing field `op`");
  std::size_t variant = variant_of(items[0]);
  const std::size_t count = kMembers[variant].size();
  // The tag is not counted: ["drop_column", "a"] fails with "invalid length 1" where 2 elements
  // are expected. The empty array was refused above, so the subtraction cannot wrap.
  if (items.size() - 1 != count) {
    fail("invalid length " + std::to_string(items.size() - 1) +
         ", expected struct variant AlterTableOp::" + std::string(kVariantNames[variant]) + " with " +
         std::to_string(count) + (count == 1 ? " element" : " elements"));
  }
  std::vector<const json::Value*> members;
  for (std::size_t i = 1; i < items.size(); ++i) members.push_back(&items[i]);
  return build(variant, members);
}

}  // namespace

std::string AlterTableOp::to_json() const {
  std::string out = "{\"op\":";
  // Relies on the alternatives of `v` standing in the same order as kTags.
  json::write_string(kTags[v.index()], out);
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, AddColumn>) {
          member(out, "def");
          write_field_def(op.def, out);
        } else if constexpr (std::is_same_v<T, DropColumn>) {
          member(out, "name");
          json::write_string(op.name, out);
          member(out, "if_exists");
          out.append(op.if_exists ? "true" : "false");
        } else if constexpr (std::is_same_v<T, RenameColumn>) {
          member(out, "old_name");
          json::write_string(op.old_name, out);
          member(out, "new_name");
          json::write_string(op.new_name, out);
        } else if constexpr (std::is_same_v<T, RenameTable>) {
          member(out, "new_name");
          json::write_string(op.new_name, out);
        } else {
          // The last branch has no type test, so an alternative newly added to `v` would land here
          // and be treated as a column type change.
          member(out, "name");
          json::write_string(op.name, out);
          member(out, "ty");
          json::write_string(column_type_name(op.ty), out);
        }
      },
      v);
  out.push_back('}');
  return out;
}

AlterTableOp deserialize_alter_table_op(std::string_view text) {
  // Must outlive the calls below, which work with pointers into this tree.
  json::Value value = json::parse(text);
  if (value.is_object()) return read_named(value.as_object());
  if (value.is_array()) return read_positional(value.as_array());
  fail("invalid type: " + json::to_string(value) + ", expected internally tagged enum AlterTableOp");
}

}  // namespace varnoke

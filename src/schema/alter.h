// One ALTER TABLE change (`AlterTableOp`) and its JSON form, which the log's `alter_table` entries
// hold: an object whose first member "op" is the variant's tag, its members following by name.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "schema/column.h"

namespace varnoke {

struct AlterTableOp {
  struct AddColumn {
    FieldDef def;
    bool operator==(const AddColumn&) const = default;
  };
  struct DropColumn {
    std::string name;
    bool if_exists = false;
    bool operator==(const DropColumn&) const = default;
  };
  struct RenameColumn {
    std::string old_name, new_name;
    bool operator==(const RenameColumn&) const = default;
  };
  struct RenameTable {
    std::string new_name;
    bool operator==(const RenameTable&) const = default;
  };
  struct AlterColumnType {
    std::string name;
    ColumnType ty = ColumnType::Text;
    bool operator==(const AlterColumnType&) const = default;
  };
  using Variant = std::variant<AddColumn, DropColumn, RenameColumn, RenameTable, AlterColumnType>;
  Variant v;

  bool operator==(const AlterTableOp&) const = default;

  // Compact JSON, every member written; cannot fail.
  std::string to_json() const;
};

// Reads the named form ("op" anywhere, unknown members skipped) or the positional form (the tag,
// then the members in order). Throws JsonError; only whitespace may follow the value.
AlterTableOp deserialize_alter_table_op(std::string_view text);

}  // namespace varnoke

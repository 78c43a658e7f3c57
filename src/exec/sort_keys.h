// The keys of the general Sort step, read node by node: only the named members of a payload, held
// without building JSON values where the text allows it, and compared by the value order
// (plan/value_order.h) of the values they stand for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "common/json_value.h"
#include "core/node_data.h"
#include "exec/member_reads.h"
#include "plan/columns.h"
#include "plan/value_order.h"

namespace varnoke {

class Database;

class SortKeyReader {
 public:
  using Visit = absl::FunctionRef<void(std::size_t position, std::span<const SortValue> keys)>;

  // Plain member names are read from the payload text; when any name is an encoded column, every
  // name is read from the whole document. `names` must outlive the reader.
  SortKeyReader(const Database& db, std::span<const std::string> names);

  // Reads the keys of each id in order and calls visit(position, keys), keys[j] being the key of
  // names[j]; the keys are valid during the call only. `_key` alone, when the first node was put
  // with its slug's key, is read from the slugs of such nodes. Over a large set, members whose
  // first values read are numbers or strings are read from the kept number and text columns where
  // those hold a number or a string for each of them.
  void read_each(std::span<const NodeId> ids, Visit visit);

 private:
  static constexpr std::size_t kBatchReadMin = 64;  // sets this large fetch their payloads together

  bool columns_expected(std::span<const NodeId> ids);
  void read_through_columns(std::span<const NodeId> ids, Visit visit);
  bool slug_keys_expected(std::span<const NodeId> ids) const;
  void read_slug_keys(std::span<const NodeId> ids, Visit visit);
  void hold_members(bool read);
  void hold_document(NodeId id);

  const Database& db_;
  std::span<const std::string> names_;
  std::optional<MemberReader> members_;
  std::vector<std::optional<Column>> paths_;        // documents: JSON-path names decoded, none for members
  std::vector<std::optional<json::Value>> values_;  // documents: the values the keys view
  std::vector<SortValue> keys_;
  std::vector<char> texts_expected_;  // columns: per name, read through its text column (else number)
};

}  // namespace varnoke

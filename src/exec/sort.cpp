#include "exec/sort.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/database.h"
#include "core/index_probes.h"
#include "core/payload_reads.h"
#include "exec/frame.h"
#include "exec/index_order.h"
#include "exec/stable_sort.h"
#include "exec/step_kinds.h"
#include "plan/columns.h"
#include "plan/raw_scan.h"
#include "plan/value_order.h"

namespace varnoke {

namespace {

constexpr std::size_t kBatchReadMin = 64;
constexpr std::uint32_t kPreviewMax = 512 + 16384;  // longer payloads are first read from their tail
constexpr std::uint32_t kNoPosition = std::numeric_limits<std::uint32_t>::max();

// The count of the Take that follows with only row-shaping steps between; none otherwise.
std::optional<std::uint64_t> limit_after(std::span<const Step> steps, std::size_t position) {
  for (std::size_t i = position + 1; i < steps.size(); ++i) {
    if (auto* take = std::get_if<Step::Take>(&steps[i].v)) return take->count;
    if (!step_is<Step::GroupBy, Step::Having, Step::Distinct, Step::Select>(steps[i])) return std::nullopt;
  }
  return std::nullopt;
}

// Lists the set in index order. Ids of one key keep their order in the set, as in the stable general
// sort, and an id the set holds twice is listed twice.
bool try_index_walk(EvalFrame& f, std::size_t position, const Step::Sort& sort) {
  if (sort.keys.size() != 1 || !f.scan_collection || !f.members_only) return false;
  const SortKey& key = sort.keys.front();
  const auto index = ordered_index(f.db, *f.scan_collection, key.column);
  if (!index || !index_order_is_exact(f.db, *f.scan_collection, *index, key.column)) return false;

  const std::size_t n = f.ids.size();
  absl::flat_hash_map<NodeId, std::uint32_t> first_at;  // id -> its first position in the set
  first_at.reserve(n);
  std::vector<std::uint32_t> next_at(n, kNoPosition);  // position -> the id's next position
  for (std::size_t i = n; i-- > 0;) {
    auto [it, inserted] = first_at.try_emplace(f.ids[i], static_cast<std::uint32_t>(i));
    if (!inserted) {
      next_at[i] = it->second;
      it->second = static_cast<std::uint32_t>(i);
    }
  }

  const std::uint64_t limit = limit_after(f.steps, position).value_or(n);
  std::vector<NodeId> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, n)));
  if (limit == 0) {
    f.ids = std::move(out);
    return true;
  }
  std::vector<std::uint32_t> positions;
  ordered_index_scan_all(*index, !key.ascending, [&](const ScalarKey&, IdRange ids) {
    positions.clear();
    for (NodeId id : ids) {
      auto it = first_at.find(id);
      if (it == first_at.end()) continue;
      for (std::uint32_t p = it->second; p != kNoPosition; p = next_at[p]) positions.push_back(p);
    }
    std::sort(positions.begin(), positions.end());
    for (std::uint32_t p : positions) {
      out.push_back(f.ids[p]);
      if (out.size() >= limit) return false;
    }
    return true;
  });
  f.ids = std::move(out);
  return true;
}

// Key values of every id, row-major: values[i * k + j] is key j of id i (none when absent).
using KeyValues = std::vector<std::optional<json::Value>>;

void take_found(json::Object& found, const std::vector<std::string>& names, KeyValues& values, std::size_t row) {
  for (std::size_t j = 0; j < names.size(); ++j) {
    if (values[row + j]) continue;
    if (const json::Value* v = found.find(names[j])) values[row + j] = *v;
  }
}

void read_batched(const EvalFrame& f, const std::vector<std::string>& names, KeyValues& values) {
  const auto payloads = f.db.fetch_payloads(f.ids);
  for (std::size_t i = 0; i < f.ids.size(); ++i) {
    auto it = payloads.find(f.ids[i]);
    if (it == payloads.end()) continue;
    json::Object found = payload_field_values(f.db, it->second, names);
    take_found(found, names, values, i * names.size());
  }
}

void read_documents(const EvalFrame& f, const std::vector<std::string>& names, KeyValues& values) {
  for (std::size_t i = 0; i < f.ids.size(); ++i) {
    const auto doc = f.db.node_payload_value(f.ids[i]);
    if (!doc) continue;
    for (std::size_t j = 0; j < names.size(); ++j) values[i * names.size() + j] = json_path_text(names[j], *doc);
  }
}

// Plain names read from the payload text: the tail of a long JSON payload first, then, for what the
// tail does not hold, the whole text (a member in the middle must not read as absent).
void read_plain(const EvalFrame& f, const std::vector<std::string>& names, KeyValues& values) {
  std::string scratch;
  for (std::size_t i = 0; i < f.ids.size(); ++i) {
    const NodeId id = f.ids[i];
    const auto at = f.db.payload_location(id);
    if (!at) continue;
    const std::size_t row = i * names.size();
    if (at->length > kPreviewMax) {
      const auto preview = f.db.payload_preview(id);
      if (!preview) continue;
      if (payload_kind(preview->head) == PayloadKind::Json) {
        json::Object found = json_field_value(preview->tail, names);
        take_found(found, names, values, row);
      }
    }
    bool complete = true;
    for (std::size_t j = 0; j < names.size(); ++j) complete = complete && values[row + j].has_value();
    if (complete) continue;
    const auto text = f.db.payload_json(id, scratch);
    if (!text) continue;
    json::Object found = json_field_value(*text, names);
    take_found(found, names, values, row);
  }
}

void general_sort(EvalFrame& f, const Step::Sort& sort) {
  const std::size_t n = f.ids.size();
  const std::size_t k = sort.keys.size();
  if (n < 2 || k == 0) return;
  std::vector<std::string> names;
  names.reserve(k);
  bool all_plain = true;
  for (const SortKey& key : sort.keys) {
    names.push_back(key.column);
    all_plain = all_plain && is_plain_field(key.column);
  }

  KeyValues values(n * k);
  if (!all_plain) {
    read_documents(f, names, values);
  } else if (n >= kBatchReadMin) {
    read_batched(f, names, values);
  } else {
    read_plain(f, names, values);
  }

  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  stable_sort_by(order, [&](std::uint32_t a, std::uint32_t b) {
    for (std::size_t j = 0; j < k; ++j) {
      const auto& va = values[a * k + j];
      const auto& vb = values[b * k + j];
      const auto c = compare_values(va ? &*va : nullptr, vb ? &*vb : nullptr);
      if (c == 0) continue;
      return sort.keys[j].ascending ? c < 0 : c > 0;
    }
    return false;
  });
  std::vector<NodeId> sorted;
  sorted.reserve(n);
  for (std::uint32_t i : order) sorted.push_back(f.ids[i]);
  f.ids = std::move(sorted);
}

}  // namespace

void apply_sort(EvalFrame& f, std::size_t position, const Step::Sort& sort) {
  if (f.ids.empty()) return;
  if (try_index_walk(f, position, sort)) return;
  general_sort(f, sort);
}

}  // namespace varnoke

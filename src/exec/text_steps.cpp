#include "exec/text_steps.h"

#include <optional>
#include <string>
#include <vector>

#include <roaring/roaring.hh>

#include "common/flat_table.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "common/raw_scan.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "core/index_build.h"
#include "exec/access_path.h"
#include "exec/field_filters.h"
#include "exec/frame.h"
#include "exec/step_kinds.h"
#include "storage/gin_file.h"
#include "text/analyze.h"
#include "text/bm25.h"
#include "text/like.h"

namespace varnoke {

namespace {

// The count of a Take that follows the step, past the row-shaping steps; none otherwise.
std::optional<std::uint64_t> look_ahead_limit(std::span<const Step> steps, std::size_t position) {
  for (std::size_t i = position + 1; i < steps.size(); ++i) {
    if (step_is<Step::GroupBy, Step::Having, Step::Distinct, Step::Select>(steps[i])) continue;
    if (const auto* take = std::get_if<Step::Take>(&steps[i].v)) return take->count;
    return std::nullopt;
  }
  return std::nullopt;
}

bool like_text_matches(const Step::Like& like, const json::Value& value) {
  if (!value.is_string()) return false;
  return like.case_insensitive ? ilike_matches(value.as_string(), like.pattern)
                               : like_matches(value.as_string(), like.pattern);
}

// A top-level member is read out of the payload text without parsing the rest of it; any other
// field by `reader`, made at the first payload that needs it.
bool like_node_matches(const Database& db, NodeId id, const Step::Like& like, bool top_level,
                       std::optional<FieldReader>& reader) {
  if (top_level) {
    std::string scratch;
    const std::optional<std::string_view> text = db.payload_json(id, scratch);
    if (!text) return false;
    const std::optional<json::Value> value = json_field_value(*text, like.field);
    return value && like_text_matches(like, *value);
  }
  const std::optional<json::Value> doc = db.node_payload_value(id);
  if (!doc) return false;
  if (!reader) reader.emplace(like.field);
  return like_holds(like, *reader, &*doc);
}

// The rows holding every trigram of the pattern (empty when one has none). Each distinct key is
// asked for once; the windows are hashed as they are cut, never listed.
Roaring rows_with_all(const GinStore& store, std::string_view pattern) {
  std::vector<std::uint32_t> keys;
  SafeHashSet<std::uint32_t> seen;
  for_each_like_pattern_trigram(pattern, [&](std::string_view gram) {
    const std::uint32_t key = fnv1a_32(gram);
    if (seen.insert(key).second) keys.push_back(key);
  });
  std::optional<Roaring> rows;
  for (const std::uint32_t key : keys) {
    std::optional<Roaring> postings = store.postings_of_key(key);
    if (!postings) return Roaring();
    if (rows) {
      *rows &= *postings;
    } else {
      rows = std::move(*postings);
    }
    if (rows->isEmpty()) break;
  }
  return rows ? std::move(*rows) : Roaring();
}

// What an index on the field says about a node before the matcher runs. The pattern's trigrams are
// looked at only when there is an index to select by.
class Preselection {
 public:
  Preselection(const StepMark& mark, const Step::Like& like) {
    if (mark.gin == nullptr && mark.signatures == nullptr) return;
    has_trigram_ = like_pattern_has_trigram(like.pattern);
    if (!has_trigram_) return;  // no trigram to select by: every node goes to the matcher
    gin_ = mark.gin;
    if (gin_ != nullptr) {
      for (std::uint32_t row : rows_with_all(*gin_, like.pattern)) {
        if (const auto id = gin_->row_id(row)) gin_candidates_.push_back(*id);
      }
      gin_candidates_.insert(gin_candidates_.end(), gin_->keyless().begin(), gin_->keyless().end());
      gin_selected_ = FlatSet<NodeId>(gin_candidates_.begin(), gin_candidates_.end());
      return;
    }
    signatures_ = mark.signatures;
    for_each_like_pattern_trigram(like.pattern, [&](std::string_view gram) { add_trigram_bit(query_, gram); });
  }

  // Whether the pattern has a trigram; known only where the field has an index.
  bool has_trigram() const { return has_trigram_; }

  // False only when the index rules the node out. Under GIN the selected nodes are the rows holding
  // every trigram and the keyless texts (a node without a text never matches); a node the
  // signatures do not hold is left to the matcher.
  bool may_match(NodeId id) const {
    if (gin_ != nullptr) return gin_selected_.contains(id);
    if (signatures_ != nullptr) {
      auto it = signatures_->signatures.find(id);
      return it == signatures_->signatures.end() ||
             ((query_[0] & ~it->second[0]) == 0 && (query_[1] & ~it->second[1]) == 0);
    }
    return true;
  }

  // The nodes the index holds that may match: in row order, then the keyless ones (GIN), or in
  // the set's order (signatures).
  std::vector<NodeId> candidates() const {
    if (gin_ != nullptr) return gin_candidates_;
    std::vector<NodeId> out;
    if (signatures_ != nullptr) {
      for (const auto& [id, signature] : signatures_->signatures) {
        if (may_match(id)) out.push_back(id);
      }
    }
    return out;
  }

 private:
  const GinStore* gin_ = nullptr;
  std::vector<NodeId> gin_candidates_;
  FlatSet<NodeId> gin_selected_;
  const TrigramSignatureSet* signatures_ = nullptr;
  std::array<std::uint64_t, 2> query_{};
  bool has_trigram_ = false;
};

// Every node an index on the field holds, for a pattern without trigrams.
std::vector<NodeId> indexed_nodes(const StepMark& mark) {
  std::vector<NodeId> out;
  if (const GinStore* store = mark.gin) {
    for (std::uint64_t row = 0; row < store->row_count(); ++row) {
      if (const auto id = store->row_id(row)) out.push_back(*id);
    }
    out.insert(out.end(), store->keyless().begin(), store->keyless().end());
  } else if (const TrigramSignatureSet* set = mark.signatures) {
    for (const auto& [id, signature] : set->signatures) out.push_back(id);
  }
  return out;
}

}  // namespace

bool like_holds(const Step::Like& like, const FieldReader& reader, const json::Value* doc) {
  if (doc == nullptr) return false;
  json::Value scratch;
  const json::Value* v = reader.read(*doc, scratch);
  if (v == nullptr || !v->is_string()) return false;
  return like.case_insensitive ? ilike_matches(v->as_string(), like.pattern)
                               : like_matches(v->as_string(), like.pattern);
}

void apply_like(EvalFrame& f, std::size_t position, const Step::Like& like) {
  const std::optional<std::uint64_t> limit = look_ahead_limit(f.steps, position);
  const bool top_level = is_plain_field(like.field) && reads_top_level_member(like.field);
  const StepMark& mark = f.mark(position);
  const Preselection index(mark, like);
  std::vector<NodeId> tested;
  if (!f.started) {
    // Without an index on the field both are empty.
    tested = index.has_trigram() ? index.candidates() : indexed_nodes(mark);
  } else {
    tested = std::move(f.ids);
  }
  std::optional<FieldReader> reader;
  std::vector<NodeId> kept;
  for (NodeId id : tested) {
    if (limit && kept.size() >= *limit) break;
    if (index.may_match(id) && like_node_matches(f.db, id, like, top_level, reader)) kept.push_back(id);
  }
  f.ids = std::move(kept);
}

void apply_bm25_filter(EvalFrame& f, const Step::Bm25Filter& filter, const StepMark& mark) {
  if (!f.started) f.ids = f.db.all_slugs();
  const Bm25Index* index = mark.bm25;
  if (index == nullptr) {
    f.ids.clear();
    return;
  }
  const absl::flat_hash_map<NodeId, double> scores = index->score_map(filter.query, f.ids);
  std::erase_if(f.ids, [&](NodeId id) {
    auto it = scores.find(id);
    return it == scores.end() || !(it->second > filter.threshold);
  });
}

}  // namespace varnoke

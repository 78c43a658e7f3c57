#include "exec/text_steps.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <roaring/roaring.hh>

#include "common/flat_table.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "core/index_build.h"
#include "exec/access_path.h"
#include "exec/column_values.h"
#include "exec/field_filters.h"
#include "exec/frame.h"
#include "exec/member_reads.h"
#include "exec/step_kinds.h"
#include "plan/columns.h"
#include "storage/gin_store.h"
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

// The nodes of a large set whose top-level member `field` matches, in order, from the kept text
// column: each distinct text is tested once; a node whose member is no string never matches, and
// one the column does not answer is read.
std::vector<NodeId> column_matches(const Database& db, std::span<const NodeId> ids, const std::string& field,
                                   const LikeMatcher& matcher) {
  const ColumnValues values = column_values(db, ids, std::span(&field, 1), {}, false);
  const TextColumns::Column& texts = *values.text_columns.front();
  const std::vector<std::uint32_t>& codes = values.texts.front();
  enum Verdict : std::uint8_t { kUntested, kMatch, kNoMatch };
  std::vector<Verdict> verdicts(texts.text_count(), kUntested);
  const auto matches_code = [&](std::uint32_t code) {
    if (verdicts[code] == kUntested) verdicts[code] = matcher.matches(texts.text(code)) ? kMatch : kNoMatch;
    return verdicts[code] == kMatch;
  };
  std::vector<NodeId> kept;
  MemberReader reader(db, field);
  visit_in_order(
      ids, values.unanswered, reader,
      [&](std::size_t at) {
        if (codes[at] != TextColumns::kNotText && matches_code(codes[at])) kept.push_back(ids[at]);
      },
      [&](std::size_t at, bool read) {
        const std::optional<std::string_view> text = read ? reader.string(0) : std::nullopt;
        if (text && matcher.matches(*text)) kept.push_back(ids[at]);
      });
  return kept;
}

// The nodes of `ids` whose field text matches, in order, until `limit` matched. A top-level member
// is read by a MemberReader, which looks the payloads of the next run up while it reads one; any
// other field from the parsed payload, by a reader made once.
std::vector<NodeId> matching_nodes(const Database& db, std::span<const NodeId> ids, const Step::Like& like,
                                   std::optional<std::uint64_t> limit) {
  std::vector<NodeId> kept;
  const LikeMatcher matcher(like.pattern, like.case_insensitive);
  if ((limit && *limit == 0) || ids.empty()) return kept;
  if (is_plain_field(like.field) && reads_top_level_member(like.field)) {
    if (!limit && ids.size() >= TextColumns::kMinRows) return column_matches(db, ids, like.field, matcher);
    MemberReader reader(db, like.field);
    // Runs no longer than the rows still wanted, so that the reads stop soon after the last one.
    constexpr std::size_t kRun = 256;
    for (std::size_t start = 0; start < ids.size() && !(limit && kept.size() >= *limit);) {
      std::size_t run = kRun;
      if (limit) run = std::clamp<std::size_t>(static_cast<std::size_t>(*limit - kept.size()), 16, kRun);
      const std::span<const NodeId> part = ids.subspan(start, std::min(run, ids.size() - start));
      reader.read_each(part, [&](NodeId id, bool read) {
        if (!read || (limit && kept.size() >= *limit)) return;
        const std::optional<std::string_view> text = reader.string(0);
        if (text && matcher.matches(*text)) kept.push_back(id);
      });
      start += part.size();
    }
    return kept;
  }
  const FieldReader field(like.field);
  for (NodeId id : ids) {
    if (limit && kept.size() >= *limit) break;
    const std::optional<json::Value> doc = db.node_payload_value(id);
    if (!doc) continue;
    json::Value scratch;
    const json::Value* v = field.read(*doc, scratch);
    if (v != nullptr && v->is_string() && matcher.matches(v->as_string())) kept.push_back(id);
  }
  return kept;
}

// The rows holding every trigram of the pattern (empty when one has none). Each distinct key is
// asked for once; the bitmaps are intersected rarest first, from a copy of the rarest only, and the
// work stops at the first empty intersection.
Roaring rows_with_all(const GinStore& store, std::string_view pattern) {
  std::vector<std::uint32_t> keys;
  SafeHashSet<std::uint32_t> seen;
  for_each_like_pattern_trigram(pattern, [&](std::string_view gram) {
    const std::uint32_t key = fnv1a_32(gram);
    if (seen.insert(key).second) keys.push_back(key);
  });
  std::vector<const Roaring*> lists;
  lists.reserve(keys.size());
  for (const std::uint32_t key : keys) {
    auto it = store.postings.find(key);
    if (it == store.postings.end()) return Roaring();
    lists.push_back(&it->second);
  }
  if (lists.empty()) return Roaring();
  std::sort(lists.begin(), lists.end(),
            [](const Roaring* a, const Roaring* b) { return a->cardinality() < b->cardinality(); });
  Roaring rows = *lists.front();
  for (std::size_t i = 1; i < lists.size() && !rows.isEmpty(); ++i) rows &= *lists[i];
  return rows;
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
      gin_candidates_ = gin_like_candidates(*gin_, like.pattern);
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

std::vector<NodeId> gin_like_candidates(const GinStore& store, std::string_view pattern) {
  const Roaring rows = rows_with_all(store, pattern);
  std::vector<NodeId> out;
  out.reserve(rows.cardinality() + store.keyless().size());
  for (std::uint32_t row : rows) {
    if (const auto id = store.row_id(row)) out.push_back(*id);
  }
  out.insert(out.end(), store.keyless().begin(), store.keyless().end());
  return out;
}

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
  const StepMark& mark = f.mark(position);
  // A set the Collection route took from the index already holds only the nodes it selects.
  const Preselection index(mark.preselected ? StepMark{} : mark, like);
  std::vector<NodeId> tested;
  if (!f.started) {
    // Without an index on the field both are empty.
    tested = index.has_trigram() ? index.candidates() : indexed_nodes(mark);
  } else {
    tested = std::move(f.ids);
    std::erase_if(tested, [&](NodeId id) { return !index.may_match(id); });
  }
  f.ids = matching_nodes(f.db, tested, like, limit);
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

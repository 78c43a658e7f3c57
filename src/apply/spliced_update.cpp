#include "apply/spliced_update.h"

#include <algorithm>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "apply/column_types.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/json_scan.h"
#include "common/raw_scan.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "core/member_edit.h"
#include "core/write_scope.h"
#include "exec/pipeline.h"
#include "schema/table_schema.h"

namespace varnoke {

namespace {

// The node's slug and payload text; none when it is not held or has no readable text.
std::optional<UpdateTarget> target_of(const Database& db, NodeId id, std::string& scratch) {
  NodeView node = db.node_data(id);
  if (!node) return std::nullopt;
  std::optional<std::string_view> text = db.payload_store().json_text(node->payload_offset, node->payload_len, scratch);
  if (!text) return std::nullopt;
  return UpdateTarget{std::string(node->slug), std::string(*text)};
}

// The ids in their first-seen order, each once.
std::vector<NodeId> distinct(std::vector<NodeId> ids) {
  absl::flat_hash_set<NodeId> seen;
  reserve_whole(seen, ids.size());  // a failed growth leaves the set whole
  std::erase_if(ids, [&](NodeId id) { return !seen.insert(id).second; });
  return ids;
}

}  // namespace

std::vector<UpdateTarget> collect_update_targets(const Database& db, std::span<const Step> steps) {
  // Node records are requested this many ids ahead, and their slugs and payloads half as many.
  constexpr std::size_t kAhead = 16;
  const std::vector<NodeId> ids = distinct(run_steps(db, steps));
  std::vector<UpdateTarget> targets;
  targets.reserve(ids.size());
  std::string scratch;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i + kAhead < ids.size()) db.nodes().prefetch(ids[i + kAhead]);
    if (i + kAhead / 2 < ids.size()) {
      if (const auto at = db.nodes().prefetch_slug(ids[i + kAhead / 2]))
        db.payload_store().prefetch(at->offset, at->length);
    }
    if (std::optional<UpdateTarget> target = target_of(db, ids[i], scratch)) targets.push_back(std::move(*target));
  }
  return targets;
}

namespace {

// The assignments with one value text per name (the last assignment of a name wins), plus
// `_updated_unix`, which always ends as the statement's time.
void build_edits(const UpdateAssignments& assignments, std::int64_t now_ms, SplicedTexts& edits) {
  auto set = [&](std::string_view name, std::string value) {
    auto at = std::find(edits.names.begin(), edits.names.end(), name);
    if (at != edits.names.end()) {
      edits.values[static_cast<std::size_t>(at - edits.names.begin())] = std::move(value);
      return;
    }
    edits.names.emplace_back(name);
    edits.values.push_back(std::move(value));
  };
  for (const auto& [name, value] : assignments) set(name, json::to_string(value));
  set("_updated_unix", std::to_string(now_ms));
}

bool object_is_empty(std::string_view text, std::size_t close) {
  std::size_t open = text.find('{');
  if (open == std::string_view::npos) return true;
  for (std::size_t i = open + 1; i < close; ++i) {
    if (!json::lex::is_ws(text[i])) return false;
  }
  return true;
}

// How the members to edit are found: by their keys as written (the common text, whose edit the
// stores can apply member by member), or by the names the keys spell, escapes read.
enum class KeyMatch : std::uint8_t { Written, Spelled };

// Edits the top-level members in place when the text's object can be walked exactly as the reader
// reads it; none otherwise. Every other byte of the text is kept.
std::optional<std::string> splice_members(std::string_view text, std::span<const std::string_view> names,
                                          const SplicedTexts& edits, KeyMatch match = KeyMatch::Written) {
  std::vector<std::optional<FieldSpan>> spans(names.size());
  const bool walked = match == KeyMatch::Written ? json_member_spans(text, names, spans)
                                                 : json_member_spans_by_name(text, names, spans);
  if (!walked) return std::nullopt;
  std::size_t close = text.rfind('}');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::pair<FieldSpan, std::size_t>> replaced;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    if (spans[k]) replaced.emplace_back(*spans[k], k);
  }
  std::sort(replaced.begin(), replaced.end(),
            [](const auto& a, const auto& b) { return a.first.begin < b.first.begin; });
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t at = 0;
  for (const auto& [span, k] : replaced) {
    out.append(text.substr(at, span.begin - at));
    out.append(edits.values[k]);
    at = span.end;
  }
  out.append(text.substr(at, close - at));
  bool comma = !object_is_empty(text, close);
  for (std::size_t k = 0; k < spans.size(); ++k) {
    if (spans[k]) continue;
    if (comma) out.push_back(',');
    comma = true;
    json::write(json::Value(edits.names[k]), out);
    out.push_back(':');
    out.append(edits.values[k]);
  }
  out.append(text.substr(close));
  return out;
}

// The node's text with the edits spliced in, stored as an UPDATE stores it: member by member where
// the keys are matched as written, else (keys with escapes) as a put of the new text. False when
// the node has no object text to edit.
bool store_spliced(Database& db, NodeId id, const SplicedTexts& edits, std::span<const std::string_view> names,
                   std::span<const std::string_view> values, std::string& scratch, bool* changed) {
  std::optional<UpdateTarget> target = target_of(db, id, scratch);
  if (!target) return false;
  if (std::optional<std::string> text = splice_members(target->text, names, edits)) {
    db.apply_member_edit(target->slug, *text, names, values, changed);
    return true;
  }
  if (std::optional<std::string> text = splice_members(target->text, names, edits, KeyMatch::Spelled)) {
    db.apply_put(target->slug, *text, changed);
    return true;
  }
  return false;
}

void check_against_schema(const Database& db, const UpdateTarget& first, const UpdateAssignments& assignments) {
  std::optional<json::Value> collection = json_field_value(first.text, "_collection");
  if (!collection || !collection->is_string()) return;
  if (const TableSchema* schema = db.indexes().schema(collection->as_string()))
    check_field_types(schema->fields, assignments);
}

std::vector<std::string_view> views_of(const std::vector<std::string>& texts) {
  return std::vector<std::string_view>(texts.begin(), texts.end());
}

}  // namespace

std::optional<SplicedTexts> spliced_update_texts(const Database& db, std::span<const Step> steps,
                                                 const UpdateAssignments& assignments, std::int64_t now_ms) {
  std::vector<UpdateTarget> targets = collect_update_targets(db, steps);
  if (targets.empty()) return std::nullopt;
  check_against_schema(db, targets.front(), assignments);

  SplicedTexts out;
  build_edits(assignments, now_ms, out);
  const std::vector<std::string_view> names = views_of(out.names);
  out.targets.reserve(targets.size());
  for (UpdateTarget& target : targets) {
    std::optional<std::string> text = splice_members(target.text, names, out);
    const bool spliced = text.has_value();
    if (!text) text = splice_members(target.text, names, out, KeyMatch::Spelled);
    if (text) out.targets.push_back(UpdateTarget{std::move(target.slug), std::move(*text), spliced});
  }
  return out;
}

void store_update_texts(Database& db, const SplicedTexts& texts, std::size_t& stored, bool& partial) {
  const std::vector<std::string_view> names = views_of(texts.names);
  const std::vector<std::string_view> values = views_of(texts.values);
  const std::vector<UpdateTarget>& rewritten = texts.targets;
  constexpr std::size_t kAhead = 8;  // node records are requested this many texts ahead
  WriteScope scope(db, {.defer_index = true});
  // A put of the new text keeps every index, the spatial meta included, in step with it.
  for (std::size_t i = 0; i < rewritten.size(); ++i) {
    if (i + kAhead < rewritten.size()) db.nodes().prefetch(seahash(rewritten[i + kAhead].slug));
    const UpdateTarget& target = rewritten[i];
    bool changed = false;
    try {
      if (target.spliced) {
        db.apply_member_edit(target.slug, target.text, names, values, &changed);
      } else {
        db.apply_put(target.slug, target.text, &changed);
      }
    } catch (const std::bad_alloc&) {
      // The node holds its new text with its indexes part way: it counts as stored.
      if (changed) stored = i + 1;
      partial = changed;
      throw;
    }
    stored = i + 1;
  }
  scope.close();
}

std::optional<PreparedUpdate> prepare_update(const Database& db, std::span<const Step> steps,
                                             const UpdateAssignments& assignments, std::int64_t now_ms) {
  std::vector<NodeId> ids = distinct(run_steps(db, steps));
  std::string scratch;
  std::size_t first = 0;
  std::optional<UpdateTarget> first_target;
  while (first < ids.size() && !(first_target = target_of(db, ids[first], scratch))) ++first;
  if (!first_target) return std::nullopt;
  check_against_schema(db, *first_target, assignments);

  PreparedUpdate update;
  build_edits(assignments, now_ms, update.edits);
  update.collection = db.nodes().collection_of(ids[first]).value_or(std::string_view());
  ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(first));
  update.ids = std::move(ids);
  return update;
}

std::uint64_t store_update(Database& db, const PreparedUpdate& update, UpdateProgress* progress) {
  constexpr std::size_t kAhead = 8;  // payloads and member-list entries are requested this many ids ahead
  const std::vector<std::string_view> names = views_of(update.edits.names);
  const std::vector<std::string_view> values = views_of(update.edits.values);
  std::optional<CodedMemberEdit> coded = CodedMemberEdit::prepare(db, update.collection, names, values);
  const std::span<const NodeId> targets(update.ids);
  std::vector<std::optional<NodeModel::PayloadPlace>> places;
  if (coded) places = coded->places(db, targets);
  if (progress != nullptr) progress->stored.reserve(targets.size());  // no allocation once storing

  WriteScope scope(db, {.defer_index = true});
  std::string scratch;
  std::uint64_t rewritten = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    bool changed = false;
    bool done = false;
    try {
      if (coded) {
        if (i + kAhead < targets.size()) coded->prefetch(db, targets[i + kAhead], places[i + kAhead]);
        done = coded->apply(db, targets[i], places[i]);
      } else if (i + kAhead < targets.size()) {
        db.nodes().prefetch(targets[i + kAhead]);
      }
      if (!done) {
        done = store_spliced(db, targets[i], update.edits, names, values, scratch, &changed);
        if (coded) coded->text_stored();
      }
    } catch (const std::bad_alloc&) {
      // The node holds its new text with its indexes part way: it counts as stored.
      if (progress != nullptr && changed) {
        progress->stored.push_back(targets[i]);
        progress->partial = true;
      }
      throw;
    }
    if (!done) continue;
    ++rewritten;
    if (progress != nullptr) progress->stored.push_back(targets[i]);
  }
  scope.close();
  return rewritten;
}

std::uint64_t apply_spliced_update(Database& db, std::span<const Step> steps, const UpdateAssignments& assignments,
                                   std::int64_t now_ms) {
  const std::optional<PreparedUpdate> update = prepare_update(db, steps, assignments, now_ms);
  return update ? store_update(db, *update) : 0;
}

}  // namespace varnoke

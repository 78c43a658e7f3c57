// UPDATE ... SET by splicing: the assigned top-level members are edited in each matching stored
// text, and the new texts are stored as they are. A statement logged as one `update` entry
// prepares, logs and stores through store_update, as replay of the entry does at its time; one
// logged as a put per node builds every text first, logs them and stores them as puts
// (store_update_texts).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "common/node_id.h"
#include "plan/step.h"

namespace varnoke {

class Database;

using UpdateAssignments = std::vector<std::pair<std::string, json::Value>>;

struct UpdateTarget {
  std::string slug;
  std::string text;      // the payload as JSON text
  bool spliced = false;  // only the assigned members and `_updated_unix` differ from the stored text
};

// The new texts of an UPDATE, with the members it edits in each: the assigned names (the last
// assignment of a name wins) and `_updated_unix`, with their value texts.
struct SplicedTexts {
  std::vector<UpdateTarget> targets;
  std::vector<std::string> names;
  std::vector<std::string> values;
};

// The matched nodes with their payload texts, each once, in pipeline order. Nodes a paged handle
// serves from its topology files count like the others.
std::vector<UpdateTarget> collect_update_targets(const Database& db, std::span<const Step> steps);

// The new text of every matched node whose text can be written again, `_updated_unix` set to
// `now_ms`; none when no node matches. Changes nothing. The first node's declared table checks the
// assigned values (SqlError).
std::optional<SplicedTexts> spliced_update_texts(const Database& db, std::span<const Step> steps,
                                                 const UpdateAssignments& assignments, std::int64_t now_ms);

// An UPDATE made ready to store: the matched nodes from the first with an object text on, each
// once, in pipeline order, and the members it edits in each (`targets` left empty). Built without
// changing anything, so that a live statement can log its entry in between.
struct PreparedUpdate {
  std::vector<NodeId> ids;
  SplicedTexts edits;
  std::string collection;  // the first node's
};

// None when no node matches. The first node's declared table checks the assigned values (SqlError).
std::optional<PreparedUpdate> prepare_update(const Database& db, std::span<const Step> steps,
                                             const UpdateAssignments& assignments, std::int64_t now_ms);

// What store_update stored before a failure: the nodes that hold their new text, in order, and
// whether the last of them holds it with its indexes part way.
struct UpdateProgress {
  std::vector<NodeId> stored;
  bool partial = false;
};

// The apply function of an `update` entry, live after its append and at replay, and of an UPDATE
// no log needs (a memory database): each node, in order, is stored as store_update_texts stores its
// spliced text, a coded payload edited as it is where nothing needs the text. Returns the number of
// nodes rewritten; `progress`, when given, follows the stores (see UpdateProgress).
std::uint64_t store_update(Database& db, const PreparedUpdate& update, UpdateProgress* progress = nullptr);

// prepare_update, then store_update: an `update` entry replayed, or an UPDATE in a memory database.
std::uint64_t apply_spliced_update(Database& db, std::span<const Step> steps, const UpdateAssignments& assignments,
                                   std::int64_t now_ms);

// Stores each text as the replay of its logged put stores it (a spliced text as the edit it is,
// keeping the upkeep of the members it leaves alone), with the index upkeep deferred to the end.
// `stored` counts the texts stored so far, so that a caller whose store ran out of memory knows how
// many went in; `partial` is set when the last of them went in with its indexes part way.
void store_update_texts(Database& db, const SplicedTexts& texts, std::size_t& stored, bool& partial);

}  // namespace varnoke

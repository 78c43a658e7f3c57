// UPDATE ... SET by splicing: the assigned top-level members are edited in each matching stored
// text, and the new texts are stored as they are. A statement builds the texts, logs them (one
// `update` entry, or one put per node) and stores them; replay of an `update` entry builds and
// stores the same texts at the entry's time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/json_value.h"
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

// An UPDATE whose new texts no log entry needs (no log is open: a memory database, or a replay):
// each matched node, in pipeline order, is stored as store_update_texts stores its spliced text, a
// coded payload edited as it is where nothing needs the text. Returns the number of nodes
// rewritten. The first node's declared table checks the assigned values (SqlError) before
// anything changes.
std::uint64_t apply_unlogged_update(Database& db, std::span<const Step> steps, const UpdateAssignments& assignments,
                                    std::int64_t now_ms);

// Stores each text as it is (a put that logs nothing), with the index upkeep deferred to the end.
// A spliced text keeps the upkeep of the members it leaves alone. `stored` counts the texts stored
// so far, so that a caller whose store ran out of memory knows how many went in; `partial` is set
// when the last of them went in with its indexes part way.
void store_update_texts(Database& db, const SplicedTexts& texts, std::size_t& stored, bool& partial);

}  // namespace varnoke

// How the secondary indexes follow node writes. Ordered indexes change in place at every put and
// removal, never deferred; the full-text and search families rebuilt whole are recorded in the
// pending sets while a batch defers them and rebuilt once when the batch flushes.
#pragma once

#include "common/json_value.h"
#include "core/index_set.h"
#include "core/node_data.h"
#include "schema/scalar_key.h"

namespace varnoke {

class Database;
class PutDocument;
struct PreviousVersion;

// A node was stored (`node` is its new record, `doc` its stored payload). Every ordered index of
// the previous version's collection loses the id under the key of the previous payload (read from
// the store; an unreadable one counts as an object without members); every ordered index of the
// new payload's "_collection" gains it under the new key (a re-put moves it to the end of its
// key's list). A previous version whose members were edited only in part (an UPDATE) is read only
// for the indexes of the edited members.
void btree_node_written(Database& db, NodeId id, PutDocument& doc, const NodeRef& node,
                        const PreviousVersion* previous);
// A node was removed: every ordered index of its collection loses the id under its payload's key.
void btree_node_removed(Database& db, NodeId id, const NodeData& removed);
// A node is about to be listed under `key` by the ordered index `index`, its member being `member`
// (null when it has none): the index's record of number spellings (core/number_spellings.h) takes
// the number, or is dropped when the nodes under that key would write two numbers.
void note_number_keyed(Database& db, const CollectionField& index, ScalarKeyView key, const json::Value* member);

// A node was stored: each BM25 index and GIN store of a field takes the node's new text of that
// field in place of its old one (a payload without the field as a top-level string drops the node),
// and the trigram signatures follow its string leaves. Costs only the node's own texts; a previous
// version whose members were edited only in part (an UPDATE) is read only for the indexes of the
// edited members, the others keeping the node's entries.
void text_indexes_node_written(Database& db, NodeId id, PutDocument& doc, const PreviousVersion* previous);
// A node was removed: it leaves every BM25 index, GIN store and trigram signature set.
void text_indexes_node_removed(Database& db, NodeId id, const NodeData& removed);

// Rebuilds, each once, the BM25 fields, then the GIN fields, then the search indexes of the
// collections recorded in the pending sets, leaving the sets empty.
void rebuild_pending_indexes(Database& db);

}  // namespace varnoke

#include "apply/memory_transaction.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "apply/index_declarations.h"
#include "common/error.h"
#include "core/database.h"
#include "core/database_loader.h"
#include "core/txn_journal.h"

namespace varnoke {

namespace {

// The node's text as it was, stored again; a node that was not held is removed.
void put_back_node(Database& db, const TxnJournal::NodeBefore& before) {
  if (!before.payload) {
    db.apply_remove(before.slug);
    return;
  }
  std::string scratch;
  const std::optional<std::string_view> text =
      db.payload_store().json_text(before.payload->offset, before.payload->length, scratch);
  // A memory database holds every payload it stored.
  if (!text) throw InternalAbort("a failed COMMIT cannot read back a payload it replaced");
  db.apply_put(before.slug, *text);
}

// The journal's changes undone latest first, each through the apply function of its kind, then the
// member lists' order and the edge store put back.
void take_back(Database& db, const TxnJournal& journal) {
  const std::vector<TxnJournal::Change>& changes = journal.changes();
  for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
    std::visit(
        [&](const auto& before) {
          using T = std::decay_t<decltype(before)>;
          if constexpr (std::is_same_v<T, TxnJournal::NodeBefore>) {
            put_back_node(db, before);
          } else if constexpr (std::is_same_v<T, TxnJournal::VectorBefore>) {
            DatabaseLoader::restore_vector(db, before.slug, before.field, before.data);
          } else {
            restore_declarations(db, before.collection, before.schema);
          }
        },
        *change);
  }
  DatabaseLoader::restore_member_places(db, journal);
  db.finish_edge_savepoint(true);
}

}  // namespace

void run_memory_transaction(Database& db, absl::FunctionRef<void()> statements) {
  if (!db.dir().empty()) {
    statements();
    return;
  }
  db.open_journal();
  try {
    statements();
  } catch (...) {
    const std::unique_ptr<TxnJournal> journal = db.close_journal();
    take_back(db, *journal);
    throw;
  }
  db.close_journal();
  db.finish_edge_savepoint(false);
}

}  // namespace varnoke

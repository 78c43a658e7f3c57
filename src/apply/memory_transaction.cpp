#include "apply/memory_transaction.h"

#include <memory>
#include <type_traits>
#include <variant>

#include "apply/index_declarations.h"
#include "core/database.h"
#include "core/txn_journal.h"

namespace varnoke {

namespace {

// The journal's changes undone latest first, each through the apply function of its kind, then the
// member lists' order and the edge store put back.
void take_back(Database& db, const TxnJournal& journal) {
  const std::vector<TxnJournal::Change>& changes = journal.changes();
  for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
    std::visit(
        [&](const auto& before) {
          using T = std::decay_t<decltype(before)>;
          if constexpr (std::is_same_v<T, TxnJournal::NodeBefore>) {
            if (before.text) {
              db.apply_put(before.slug, *before.text);
            } else {
              db.apply_remove(before.slug);
            }
          } else if constexpr (std::is_same_v<T, TxnJournal::VectorBefore>) {
            db.restore_vector(before.slug, before.field, before.data);
          } else {
            restore_declarations(db, before.collection, before.schema);
          }
        },
        *change);
  }
  db.restore_member_places(journal);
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

// A COMMIT of a memory database, all or nothing. A database on a directory takes a failed COMMIT
// back by reading its files again (persist/write_call.h); a memory database has none, so its COMMIT
// keeps a journal of what each change replaces (core/txn_journal.h) and plays it back.
#pragma once

#include "absl/functional/function_ref.h"

namespace varnoke {

class Database;

// Runs `statements`, the held statements of a COMMIT. In a database without a directory, when they
// throw, everything they changed in memory is taken back before the exception goes on: documents,
// vectors (also those of slugs without a document), edges and their metadata, schemas and the
// indexes that follow them, each vector field's HNSW settings and graph, and the order of each
// collection's members. A database on a directory runs them as they are.
void run_memory_transaction(Database& db, absl::FunctionRef<void()> statements);

}  // namespace varnoke

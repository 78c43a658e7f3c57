// A handle's writing call is all or nothing: one that fails after it may have changed the state is
// taken back whole, so that the handle answers what a reopen of its directory answers.
//
// The engine logs each change before it applies it, and a batch, a statement or a COMMIT applies
// its changes as it logs them. A call can therefore fail with memory ahead of what the directory
// will hold: a log write that lost held frames (a full disk), a vector or edge metadata file that
// refused a record after its log entry, a COMMIT whose later statement is refused, memory that ran
// out part way. Rather than undo each kind of change in memory, the call is cut out of the
// directory's files and the handle's state is read back from them, as a reopen reads it.
#pragma once

#include <memory>

#include "absl/functional/function_ref.h"

namespace varnoke {

class Database;
struct DatabaseOptions;

// Runs `call`, a writing call of the handle that holds `db` (opened with `options`). When `call`
// throws after it may have changed the state (it logged a change, or left the log no longer
// following memory), the call is taken back: the log and the vector files are cut back to where
// they ended when it began (a file it made is removed), and `db` is replaced by the database its
// directory then holds, opened as reopen_database opens it under the same lock (null, a closed
// handle, when that fails too), with the handle's log settings (WAL_FORMAT, WAL_MODE, WAL_SYNC) and
// search breadth kept; `taken_back` is called and the call's exception is rethrown. Otherwise a
// failed call's log is still cut back to where it began (a COMMIT that changed nothing leaves no
// empty unit), and its exception rethrown as it is. A database without a directory, or a read-only
// one, has nothing to go back to: its calls run as they are.
void run_write_call(std::unique_ptr<Database>& db, const DatabaseOptions& options, absl::FunctionRef<void()> call,
                    absl::FunctionRef<void()> taken_back);

}  // namespace varnoke

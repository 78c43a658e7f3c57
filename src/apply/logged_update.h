// UPDATE's spliced route as the statement runs it: logged as one `update` entry (logical mode) or as
// a put per node (physical mode), and stored by the apply functions of those entries; with no log,
// the `update` entry's apply function alone.
#pragma once

#include <cstdint>

#include "apply/spliced_update.h"
#include "plan/step.h"

namespace varnoke {

class Database;

// Logged as one entry, the statement is prepared (nothing changes when it is refused, also when its
// WHERE clause would not read back from the log), logged, then stored by store_update as replay
// stores it. Logged as puts, every new text is built before anything is logged or stored, then the
// texts are logged and stored as puts. When memory runs out part way, the log is brought to hold
// what memory holds (the stored nodes' puts); where it cannot, the handle takes no further change.
// Returns the number of nodes rewritten.
std::uint64_t logged_spliced_update(Database& db, const StepList& steps, const UpdateAssignments& assignments,
                                    std::int64_t now_ms);

}  // namespace varnoke

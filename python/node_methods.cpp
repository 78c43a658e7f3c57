// The node methods of DB: put, get, remove, contains, put_many and the bulk-load scope.
#include <optional>

#include "common/hash.h"
#include "core/database.h"
#include "interrupts.h"
#include "methods.h"
#include "types.h"

namespace varnoke::py::db_methods {

Ref put(Call& call) {
  std::string_view key = call.str(0);
  std::string_view json = call.str(1);
  Database& db = call.db();
  call.reading_json({1}, [&] { db.put_node(key, json); });
  return none();
}

Ref get(Call& call) {
  std::string_view key = call.str(0);
  const Database& db = call.db();
  // A remote payload read may wait on the store; the others do not wait.
  std::optional<Interruptible> interruptible;
  if (db.mode() == DatabaseMode::Remote) interruptible.emplace(call);
  // Kept per thread: a coded payload is written out into it on every read.
  thread_local std::string scratch;
  auto text = db.payload_json(seahash(key), scratch);
  Ref result = text ? new_str(*text) : none();
  constexpr std::size_t kKeptScratch = 1u << 16;
  if (scratch.capacity() > kKeptScratch) std::string().swap(scratch);
  return result;
}

Ref remove(Call& call) {
  std::string_view key = call.str(0);
  // A closed handle changes nothing.
  if (Database* db = call.handle()->database.get()) db->remove_node(key);
  return none();
}

Ref contains(Call& call) {
  std::string_view key = call.str(0);
  return new_bool(call.db().contains_node(seahash(key)));
}

Ref put_many(Call& call) {
  StrTuples<2> pairs = call.pairs(0);
  Database& db = call.db();
  return new_u64(db.put_many(pairs.tuples));
}

Ref begin_bulk(Call& call) {
  call.db().begin_bulk();
  return none();
}

Ref end_bulk(Call& call) {
  call.db().end_bulk();
  return none();
}

}  // namespace varnoke::py::db_methods

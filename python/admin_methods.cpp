// Introspection and maintenance methods of DB: node_count, all_slugs, collection_names,
// schema_ddl, compact, trim_memory and memory_report.
#include "core/database.h"
#include "interrupts.h"
#include "methods.h"
#include "persist/compaction.h"
#include "stmt/ddl_text.h"
#include "types.h"

namespace varnoke::py::db_methods {

Ref collection_names(Call& call) {
  std::vector<std::string> names = call.db().sorted_collection_names();
  return str_list(names);
}

Ref schema_ddl(Call& call) {
  std::string_view collection = call.str(0);
  return optional_str(stmt::table_schema_ddl(call.db(), collection));
}

Ref node_count(Call& call) { return new_u64(call.db().node_count()); }

// The inner call picks out nodes by id; the outer one turns those ids into the strings that go
// back to Python.
Ref all_slugs(Call& call) {
  const Database& db = call.db();
  std::vector<std::string> slugs = db.collect_slugs_of_ids(db.all_slugs());
  return str_list(slugs);
}

Ref compact(Call& call) {
  // Fetching the database first means a closed handle raises here, before interrupt handling is
  // set up.
  Database& db = call.db();
  Interruptible interruptible(call);  // compaction stops before it publishes, never after
  compact_database(db);
  return none();
}

Ref trim_memory(Call& call) {
  call.db().trim_memory();
  return none();
}

Ref memory_report(Call& call) {
  const auto report = call.db().memory_report();
  Ref dict = Ref::checked(PyDict_New());
  for (const auto& [name, bytes] : report) {
    Ref value = new_u64(bytes);
    // The dict takes its own reference to the value, so `value` can drop its reference at the end
    // of each pass. On failure the throw releases the partly filled dict as well.
    if (PyDict_SetItemString(dict.get(), name.c_str(), value.get()) != 0) throw PythonError{};
  }
  return dict;
}

}  // namespace varnoke::py::db_methods

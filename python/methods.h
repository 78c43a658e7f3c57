// The methods of DB.
//
// Each method is a body `Ref name(Call& call)`. Its row in the method table (method_table.cpp:
// name, parameter list, borrow, body, docstring) gives it an entry function that runs the calling
// protocol around it: the arguments are bound to the row's parameter list with Python's binding
// errors, the row's borrow of the handle is held for the whole call, and every exception leaves as
// its Python exception (errors.h). The body converts its arguments in signature order with the
// conversions of `call` (a TypeError names the parameter), then takes the database with
// `call.db()` (OSError "DB is closed" on a closed handle), calls the engine and returns a new
// reference:
//
//   Ref put(Call& call) {
//     std::string_view key = call.str(0);
//     std::string_view json = call.str(1);
//     call.db().put_node(key, json);
//     return none();
//   }
//
// Each body lives in the file of its group (node_methods.cpp, edge_methods.cpp, vector_methods.cpp,
// query_methods.cpp, text_methods.cpp, admin_methods.cpp, s3_open.cpp).
#pragma once

#include <array>
#include <cstddef>

#include "call.h"
#include "py.h"

namespace varnoke::py {

using MethodBody = Ref (*)(Call&);

struct MethodRow {
  const char* name;
  const char* params;  // the parameter list of the text signature ("sql, params=None"); "" for none
  Borrow borrow;       // None: a static method
  MethodBody body;
  const char* doc;  // the docstring after the signature line; "" for none
};

// In the order of the class's method table.
inline constexpr std::size_t kDbMethodCount = 42;
extern const std::array<MethodRow, kDbMethodCount> kDbMethods;

namespace db_methods {

// Static constructors (db_type.cpp; open_s3 in s3_open.cpp).
Ref open_s3(Call& call);
Ref open_paged(Call& call);
Ref open_read_only(Call& call);

// Nodes, bulk scopes, vectors.
Ref put(Call& call);
Ref get(Call& call);
Ref remove(Call& call);
Ref contains(Call& call);
Ref put_many(Call& call);
Ref begin_bulk(Call& call);
Ref end_bulk(Call& call);
Ref put_vector(Call& call);
Ref get_vector(Call& call);
Ref set_hnsw_ef_search(Call& call);

// Edges.
Ref link(Call& call);
Ref link_meta(Call& call);
Ref unlink(Call& call);
Ref link_many(Call& call);
Ref unlink_where(Call& call);
Ref update_edge(Call& call);
Ref edges_from(Call& call);
Ref edges_to(Call& call);
Ref edges_between(Call& call);

// Queries and statements.
Ref query(Call& call);
Ref prepare(Call& call);
Ref query_prepared(Call& call);
Ref explain(Call& call);
Ref execute(Call& call);
Ref show(Call& call);

// Introspection and maintenance.
Ref collection_names(Call& call);
Ref edge_schema(Call& call);
Ref edge_types_from_collection(Call& call);
Ref schema_ddl(Call& call);
Ref node_count(Call& call);
Ref edge_count(Call& call);
Ref all_slugs(Call& call);
Ref bm25_search(Call& call);
Ref compact(Call& call);
Ref trim_memory(Call& call);
Ref memory_report(Call& call);

// The handle itself (db_type.cpp).
Ref close(Call& call);
Ref enter(Call& call);
Ref exit(Call& call);

}  // namespace db_methods
}  // namespace varnoke::py

// The edge methods of DB: linking, unlinking and updating edges, the edge listings as EdgeHit
// lists, and the edge summaries (edge_count, edge_schema, edge_types_from_collection).
#include "core/database.h"
#include "core/edge_row.h"
#include "methods.h"
#include "types.h"

namespace varnoke::py::db_methods {

namespace {

// The open database, or none on a closed handle (where link and unlink change nothing).
Database* open_database(Call& call) { return call.handle()->database.get(); }

}  // namespace

Ref link(Call& call) {
  // All three arguments are read before the handle is looked at, so a bad argument raises even
  // when the DB is closed.
  std::string_view from = call.str(0), to = call.str(1), edge_type = call.str(2);
  if (Database* db = open_database(call)) db->link(from, to, edge_type);
  return none();
}

Ref link_meta(Call& call) {
  std::string_view from = call.str(0), to = call.str(1), edge_type = call.str(2), meta_json = call.str(3);
  // Unlike link, this has no branch that quietly skips a closed handle; the database is taken
  // through call.db().
  Database& db = call.db();
  // The 3 is the zero-based position of meta_json, the same index given to call.str above; the two
  // must change together.
  call.reading_json({3}, [&] { db.link_meta(from, to, edge_type, meta_json); });
  return none();
}

Ref unlink(Call& call) {
  std::string_view from = call.str(0), to = call.str(1), edge_type = call.str(2);
  if (Database* db = open_database(call)) db->unlink(from, to, edge_type);
  return none();
}

Ref link_many(Call& call) {
  // The triples are converted whole before the database is touched, so a bad third item leaves no
  // edges linked from the first two. The local must outlive link_many, because its items keep
  // alive the strings that the views in tuples point into.
  StrTuples<3> edges = call.triples(0);
  call.db().link_many(edges.tuples);
  return none();
}

Ref unlink_where(Call& call) {
  std::string_view from = call.str(0), to = call.str(1), edge_type = call.str(2), props_json = call.str(3);
  Database& db = call.db();
  return new_u64(call.reading_json({3}, [&] { return db.unlink_where(from, to, edge_type, props_json); }));
}

Ref update_edge(Call& call) {
  std::string_view from = call.str(0), to = call.str(1), edge_type = call.str(2), props_json = call.str(3),
                   sets_json = call.str(4);
  Database& db = call.db();
  // Two arguments hold JSON here, props_json at 3 and sets_json at 4, so both positions are
  // listed.
  return new_u64(call.reading_json({3, 4}, [&] { return db.update_edge(from, to, edge_type, props_json, sets_json); }));
}

Ref edges_from(Call& call) {
  std::string_view key = call.str(0);
  return edge_hit_list(call.db().edges_from(key));
}

Ref edges_to(Call& call) {
  std::string_view key = call.str(0);
  return edge_hit_list(call.db().edges_to(key));
}

Ref edges_between(Call& call) {
  std::string_view from_collection = call.str(0), to_collection = call.str(1);
  return edge_hit_list(call.db().edges_between(from_collection, to_collection));
}

Ref edge_count(Call& call) { return new_u64(call.db().edge_count()); }

// str_triple_list takes a span and copies each text into a new Python str, so the schema need only
// last until this statement ends.
Ref edge_schema(Call& call) { return str_triple_list(call.db().edge_schema()); }

Ref edge_types_from_collection(Call& call) {
  std::string_view collection = call.str(0);
  return str_list(call.db().edge_types_from_collection(collection));
}

}  // namespace varnoke::py::db_methods

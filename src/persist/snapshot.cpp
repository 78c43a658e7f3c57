#include "persist/snapshot.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>

#include "common/coding.h"
#include "common/error.h"
#include "common/file.h"
#include "common/json_cursor.h"
#include "common/record_json.h"
#include "plan/plan_json.h"
#include "vector/hnsw_json.h"

namespace varnoke {

namespace {

constexpr std::string_view kMagic{"VRSNAP\0\0", 8};

// ---- Reading records ----------------------------------------------------------------------

using record_json::FieldSpec;
using record_json::Presence;

// One snapshot record, its refusals placed as the snapshot reader has always placed them.
template <class F>
void read_record(JsonCursor& c, std::span<const FieldSpec> fields, std::string_view record, F&& read_field) {
  record_json::read_record(c, record_json::RecordFields{fields}, record, {}, std::forward<F>(read_field),
                           record_json::RefusalAt::AtBracketPastColon);
}

template <class T, class F>
std::vector<T> read_list(JsonCursor& c, F&& read_elem) {
  std::vector<T> out;
  record_json::read_list(c, [&] { out.push_back(read_elem(c)); });
  return out;
}

// A float the writer may have written as null (not finite): null reads back as NaN.
double read_float_or_null(JsonCursor& c) {
  return record_json::read_optional<double>(c, [&] { return c.read_f64(); })
      .value_or(std::numeric_limits<double>::quiet_NaN());
}

SpatialMeta read_spatial_meta(JsonCursor& c) {
  static constexpr FieldSpec kFields[] = {
      {"centroid_lat", Presence::Required}, {"centroid_lon", Presence::Required},
      {"bbox_min_lat", Presence::Required}, {"bbox_min_lon", Presence::Required},
      {"bbox_max_lat", Presence::Required}, {"bbox_max_lon", Presence::Required},
  };
  SpatialMeta meta;
  double* slots[] = {&meta.centroid_lat, &meta.centroid_lon, &meta.bbox_min_lat,
                     &meta.bbox_min_lon, &meta.bbox_max_lat, &meta.bbox_max_lon};
  read_record(c, kFields, "struct SpatialMeta", [&](std::size_t i) { *slots[i] = read_float_or_null(c); });
  return meta;
}

SnapNode read_node(JsonCursor& c) {
  static constexpr FieldSpec kFields[] = {
      {"slug", Presence::Required},           {"payload", Presence::Optional},
      {"payload_offset", Presence::Optional}, {"payload_len", Presence::Optional},
      {"collection", Presence::Optional},     {"spatial_meta", Presence::Optional},
  };
  SnapNode node;
  read_record(c, kFields, "struct SnapNode", [&](std::size_t i) {
    switch (i) {
      case 0: node.slug = c.read_text(); break;
      case 1: node.payload = c.read_value(); break;
      case 2: node.payload_offset = c.read_u64(); break;
      case 3: node.payload_len = c.read_u32(); break;
      case 4: node.collection = c.read_text(); break;
      case 5: node.spatial_meta = read_spatial_meta(c); break;
    }
  });
  return node;
}

SnapEdge read_edge(JsonCursor& c) {
  static constexpr FieldSpec kFields[] = {
      {"from", Presence::Required},
      {"to", Presence::Required},
      {"edge_type", Presence::Required},
      {"meta", Presence::Optional},
  };
  SnapEdge edge;
  read_record(c, kFields, "struct SnapEdge", [&](std::size_t i) {
    switch (i) {
      case 0: edge.from = c.read_text(); break;
      case 1: edge.to = c.read_text(); break;
      case 2: edge.edge_type = c.read_text(); break;
      case 3: edge.meta = c.read_value(); break;
    }
  });
  return edge;
}

SnapVector read_vector(JsonCursor& c) {
  static constexpr FieldSpec kFields[] = {
      {"slug", Presence::Required},
      {"field", Presence::Required},
      {"data", Presence::Required},
  };
  SnapVector vector;
  read_record(c, kFields, "struct SnapVector", [&](std::size_t i) {
    switch (i) {
      case 0: vector.slug = c.read_text(); break;
      case 1: vector.field = c.read_text(); break;
      case 2:
        vector.data = read_list<float>(c, [](JsonCursor& e) { return static_cast<float>(read_float_or_null(e)); });
        break;
    }
  });
  return vector;
}

SnapHnsw read_hnsw(JsonCursor& c) {
  static constexpr FieldSpec kFields[] = {
      {"field", Presence::Required},     {"version", Presence::Defaulted},
      {"m", Presence::Defaulted},        {"ef_construction", Presence::Defaulted},
      {"metric", Presence::Defaulted},   {"graph", Presence::Required},
  };
  SnapHnsw hnsw;
  read_record(c, kFields, "struct SnapHnsw", [&](std::size_t i) {
    switch (i) {
      case 0: hnsw.field = c.read_text(); break;
      case 1: hnsw.version = c.read_u32(); break;
      case 2: hnsw.m = c.read_u64(); break;
      case 3: hnsw.ef_construction = c.read_u64(); break;
      case 4: hnsw.metric = deserialize_metric(c); break;
      case 5: hnsw.graph = deserialize_hnsw_graph(c); break;
    }
  });
  return hnsw;
}

// One [key, ids] pair; `read_key` and `read_ids` read its two elements at the cursor.
template <class K, class I>
void read_entry_pair(JsonCursor& c, K&& read_key, I&& read_ids) {
  constexpr std::string_view kPair = "a tuple of size 2";
  record_json::read_tuple(
      c, 2, kPair, kPair,
      [&](std::size_t i) {
        if (i == 0) {
          read_key();
        } else {
          read_ids();
        }
      },
      record_json::RefusalAt::AtBracketPastColon);
}

std::pair<ScalarKey, std::vector<NodeId>> read_btree_entry(JsonCursor& c) {
  std::pair<ScalarKey, std::vector<NodeId>> entry;
  read_entry_pair(
      c, [&] { entry.first = deserialize_scalar_key(c); },
      [&] { entry.second = read_list<NodeId>(c, [](JsonCursor& e) { return e.read_u64(); }); });
  return entry;
}

// ---- Passing over entry lists ---------------------------------------------------------------
// Id lists hold millions of plain decimal ids; a byte scan checks those, and whatever else a list
// holds is read the full way, so a skipped list fails exactly where and how a full read would.

constexpr std::string_view kU64Max = "18446744073709551615";

bool is_json_ws(char ch) { return ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r'; }

// How many decimal digits [p, end) starts with; eight at a time while eight bytes remain.
std::size_t digit_run(const char* p, const char* end) {
  const char* q = p;
  while (end - q >= 8) {
    const std::uint64_t bytes = load_u64(q);
    // Each byte becomes 0x33 exactly when it is a digit: high nibble 3, and 3 again after adding 6.
    const std::uint64_t high = 0xF0F0F0F0F0F0F0F0ull;
    const std::uint64_t nibbles = (bytes & high) | (((bytes + 0x0606060606060606ull) & high) >> 4);
    const std::uint64_t other = nibbles ^ 0x3333333333333333ull;
    if (other != 0) return static_cast<std::size_t>(q - p) + static_cast<std::size_t>(__builtin_ctzll(other) / 8);
    q += 8;
  }
  while (q < end && *q >= '0' && *q <= '9') ++q;
  return static_cast<std::size_t>(q - p);
}

// The length of the plain decimal u64 that [p, end) starts with, or 0 when it starts otherwise.
std::size_t plain_u64_length(const char* p, const char* end) {
  const std::size_t n = digit_run(p, end);
  if (n == 0 || n > kU64Max.size() || (n > 1 && *p == '0')) return 0;
  if (p + n < end && (p[n] == '.' || p[n] == 'e' || p[n] == 'E')) return 0;
  // Twenty digits fit when they start with "1" and a second digit below 8; closer calls are rare.
  if (n == kU64Max.size() && (p[0] != '1' || p[1] >= '8')) {
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] != kU64Max[i]) return p[i] < kU64Max[i] ? n : 0;
    }
  }
  return n;
}

// Where the run of plain ids and separators starting just inside an id list at `pos` ends (after
// its last id), and whether it holds any.
struct IdRun {
  std::size_t end = 0;
  bool any = false;
};

IdRun plain_id_run(std::string_view text, std::size_t pos) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin + pos;
  IdRun run{pos, false};
  while (true) {
    if (run.any) {
      while (p < end && is_json_ws(*p)) ++p;
      if (p == end || *p != ',') return run;
      ++p;
    }
    while (p < end && is_json_ws(*p)) ++p;
    const std::size_t n = plain_u64_length(p, end);
    if (n == 0) return run;
    p += n;
    run = {static_cast<std::size_t>(p - begin), true};
  }
}

void skip_id_list(JsonCursor& c, std::string_view text) {
  c.begin_seq("a sequence");
  const IdRun run = plain_id_run(text, c.position());
  while (c.position() < run.end) c.eat();
  bool first = !run.any;
  while (c.next_element(first)) c.read_u64();
  c.end_seq();
  c.leave();
}

void skip_btree_entries(JsonCursor& c, std::string_view text) {
  c.begin_seq("a sequence");
  bool first = true;
  while (c.next_element(first)) {
    read_entry_pair(c, [&] { deserialize_scalar_key(c); }, [&] { skip_id_list(c, text); });
  }
  c.end_seq();
  c.leave();
}

// What read_btree needs to pass an entry list over: the whole text and the caller's choice.
struct EntrySkip {
  std::string_view text;
  const SnapshotReadOptions& options;
};

SnapBtree read_btree(JsonCursor& c, const EntrySkip& skip) {
  static constexpr FieldSpec kFields[] = {
      {"collection_hash", Presence::Required},
      {"field", Presence::Required},
      {"entries", Presence::Required},
  };
  SnapBtree btree;
  bool named = false;  // collection and field read before the entries
  read_record(c, kFields, "struct SnapBtree", [&](std::size_t i) {
    switch (i) {
      case 0: btree.collection_hash = c.read_u64(); break;
      case 1:
        btree.field = c.read_text();
        named = true;
        break;
      case 2:
        if (named && skip.options.skip_entries && skip.options.skip_entries(btree.collection_hash, btree.field)) {
          skip_btree_entries(c, skip.text);
        } else {
          btree.entries = read_list<std::pair<ScalarKey, std::vector<NodeId>>>(c, read_btree_entry);
        }
        break;
    }
  });
  return btree;
}

Snapshot read_snapshot(JsonCursor& c, const EntrySkip& skip) {
  static constexpr FieldSpec kFields[] = {
      {"version", Presence::Required},          {"is_disk_backed", Presence::Defaulted},
      {"has_vector_files", Presence::Defaulted}, {"topology_in_files", Presence::Defaulted},
      {"nodes", Presence::Required},            {"edges", Presence::Required},
      {"schemas", Presence::Optional},          {"vectors", Presence::Optional},
      {"hnsw_indexes", Presence::Optional},     {"btree_indexes", Presence::Optional},
      {"gin_indexes", Presence::Ignored},
  };
  Snapshot s;
  read_record(c, kFields, "struct Snapshot", [&](std::size_t i) {
    switch (i) {
      case 0: s.version = c.read_u32(); break;
      case 1: s.is_disk_backed = c.read_bool(); break;
      case 2: s.has_vector_files = c.read_bool(); break;
      case 3: s.topology_in_files = c.read_bool(); break;
      case 4: s.nodes = read_list<SnapNode>(c, read_node); break;
      case 5: s.edges = read_list<SnapEdge>(c, read_edge); break;
      case 6: s.schemas = read_list<TableSchema>(c, deserialize_table_schema); break;
      case 7: s.vectors = read_list<SnapVector>(c, read_vector); break;
      case 8: s.hnsw_indexes = read_list<SnapHnsw>(c, read_hnsw); break;
      case 9: s.btree_indexes = read_list<SnapBtree>(c, [&](JsonCursor& e) { return read_btree(e, skip); }); break;
    }
  });
  return s;
}

// ---- Writing ------------------------------------------------------------------------------

using record_json::member;

void write_u64(std::uint64_t v, std::string& out) { out += std::to_string(v); }
void write_bool(bool b, std::string& out) { out += b ? "true" : "false"; }

template <class T, class F>
void write_list(const std::vector<T>& items, std::string& out, F&& write_item) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    write_item(items[i], out);
  }
  out += ']';
}

void write_spatial_meta(const SpatialMeta& meta, std::string& out) {
  const std::pair<std::string_view, double> members[] = {
      {"centroid_lat", meta.centroid_lat}, {"centroid_lon", meta.centroid_lon},
      {"bbox_min_lat", meta.bbox_min_lat}, {"bbox_min_lon", meta.bbox_min_lon},
      {"bbox_max_lat", meta.bbox_max_lat}, {"bbox_max_lon", meta.bbox_max_lon},
  };
  out += '{';
  bool first = true;
  for (const auto& [name, value] : members) {
    member(out, name, first);
    first = false;
    json::write_f64(value, out);
  }
  out += '}';
}

void write_node(const SnapNode& node, std::string& out) {
  out += '{';
  member(out, "slug", true);
  json::write_string(node.slug, out);
  if (node.payload) {
    member(out, "payload");
    json::write(*node.payload, out);
  }
  if (node.payload_offset) {
    member(out, "payload_offset");
    write_u64(*node.payload_offset, out);
  }
  if (node.payload_len) {
    member(out, "payload_len");
    write_u64(*node.payload_len, out);
  }
  if (node.collection) {
    member(out, "collection");
    json::write_string(*node.collection, out);
  }
  if (node.spatial_meta) {
    member(out, "spatial_meta");
    write_spatial_meta(*node.spatial_meta, out);
  }
  out += '}';
}

void write_edge(const SnapEdge& edge, std::string& out) {
  out += '{';
  member(out, "from", true);
  json::write_string(edge.from, out);
  member(out, "to");
  json::write_string(edge.to, out);
  member(out, "edge_type");
  json::write_string(edge.edge_type, out);
  if (edge.meta) {
    member(out, "meta");
    json::write(*edge.meta, out);
  }
  out += '}';
}

void write_vector(const SnapVector& vector, std::string& out) {
  out += '{';
  member(out, "slug", true);
  json::write_string(vector.slug, out);
  member(out, "field");
  json::write_string(vector.field, out);
  member(out, "data");
  write_list(vector.data, out, [](float v, std::string& o) { json::write_f32(v, o); });
  out += '}';
}

void write_hnsw(const SnapHnsw& hnsw, std::string& out) {
  out += '{';
  member(out, "field", true);
  json::write_string(hnsw.field, out);
  member(out, "version");
  write_u64(hnsw.version, out);
  member(out, "m");
  write_u64(hnsw.m, out);
  member(out, "ef_construction");
  write_u64(hnsw.ef_construction, out);
  member(out, "metric");
  json::write_string(metric_name(hnsw.metric), out);
  member(out, "graph");
  write_hnsw_graph(hnsw.graph, out);
  out += '}';
}

void write_btree(const SnapBtree& btree, std::string& out) {
  out += '{';
  member(out, "collection_hash", true);
  write_u64(btree.collection_hash, out);
  member(out, "field");
  json::write_string(btree.field, out);
  member(out, "entries");
  write_list(btree.entries, out, [](const std::pair<ScalarKey, std::vector<NodeId>>& entry, std::string& o) {
    o += '[';
    write_scalar_key(entry.first, o);
    o += ',';
    write_list(entry.second, o, [](NodeId id, std::string& p) { write_u64(id, p); });
    o += ']';
  });
  out += '}';
}

}  // namespace

std::string write_snapshot_json(const Snapshot& snapshot) {
  std::string out;
  out += '{';
  member(out, "version", true);
  write_u64(snapshot.version, out);
  member(out, "is_disk_backed");
  write_bool(snapshot.is_disk_backed, out);
  member(out, "has_vector_files");
  write_bool(snapshot.has_vector_files, out);
  member(out, "topology_in_files");
  write_bool(snapshot.topology_in_files, out);
  member(out, "nodes");
  write_list(snapshot.nodes, out, write_node);
  member(out, "edges");
  write_list(snapshot.edges, out, write_edge);
  if (snapshot.schemas) {
    member(out, "schemas");
    write_list(*snapshot.schemas, out, [](const TableSchema& s, std::string& o) { o += s.to_json(); });
  }
  if (snapshot.vectors) {
    member(out, "vectors");
    write_list(*snapshot.vectors, out, write_vector);
  }
  if (snapshot.hnsw_indexes) {
    member(out, "hnsw_indexes");
    write_list(*snapshot.hnsw_indexes, out, write_hnsw);
  }
  if (snapshot.btree_indexes) {
    member(out, "btree_indexes");
    write_list(*snapshot.btree_indexes, out, write_btree);
  }
  out += '}';
  return out;
}

Snapshot read_snapshot_json(std::string_view text, const SnapshotReadOptions& options) {
  return JsonCursor::read_whole(text, [&](JsonCursor& c) { return read_snapshot(c, EntrySkip{text, options}); });
}

std::string snapshot_header() {
  std::string header(kMagic);
  put_u64(header, kSnapshotVersion);
  return header;
}

SnapshotStart find_snapshot_json(std::string_view first_bytes) {
  if (first_bytes.size() < kSnapshotHeaderSize || first_bytes.substr(0, kMagic.size()) != kMagic) return {};
  return {kSnapshotHeaderSize, read_u32_at(first_bytes, 8)};
}

std::string snapshot_version_error(std::uint32_t version) {
  return "this database was written by a newer varnoke (snapshot format v" + std::to_string(version) +
         "; this build supports up to v" + std::to_string(kSnapshotVersion) +
         "). Your data is intact — this is a version check, not corruption.\n"
         "  → Upgrade varnoke to the version that wrote it, then open normally.\n"
         "  → Or open it with that newer varnoke and run `varnoke migrate <db>` to rewrite it in a format this "
         "build can read.";
}

void write_snapshot_file(const std::string& dir, const Snapshot& snapshot) {
  write_file_atomic(dir + "/" + std::string(kSnapshotFileName), snapshot_header() + write_snapshot_json(snapshot));
}

std::optional<Snapshot> read_snapshot_file(const std::string& dir, const SnapshotReadOptions& options) {
  const std::string path = dir + "/" + std::string(kSnapshotFileName);
  File file;
  try {
    file = File::open(path, OpenMode::Read);
  } catch (const IoError& e) {
    if (e.os_errno() == ENOENT) return std::nullopt;
    throw;
  }
  char head[kSnapshotHeaderSize];
  std::size_t got = 0;
  try {
    got = file.pread(head, sizeof head, 0);
  } catch (const IoError&) {
    got = 0;
  }
  const SnapshotStart start = find_snapshot_json(std::string_view(head, got));
  if (start.header_version && *start.header_version > kSnapshotVersion) {
    throw IoError(snapshot_version_error(*start.header_version));
  }
  const MappedFile mapped = MappedFile::map(file);
  std::string_view text = mapped.bytes();
  text.remove_prefix(std::min(start.offset, text.size()));
  Snapshot snapshot;
  try {
    snapshot = read_snapshot_json(text, options);
  } catch (const JsonError& e) {
    throw IoError(std::string("parsing snapshot: ") + e.what());
  }
  if (snapshot.version > kSnapshotVersion) throw IoError(snapshot_version_error(snapshot.version));
  return snapshot;
}

}  // namespace varnoke

#include "plan/plan_json.h"

#include <array>
#include <charconv>
#include <span>
#include <utility>

#include "common/error.h"
#include "common/json_cursor.h"
#include "common/record_json.h"

namespace varnoke {

namespace {

using Kind = record_json::VariantKind;
using VariantInfo = record_json::VariantName;

constexpr std::array<VariantInfo, 48> kStepVariants = {{
    {"One", Kind::Newtype},          {"Many", Kind::Newtype},          {"Collection", Kind::Newtype},
    {"All", Kind::Unit},             {"Forward", Kind::Newtype},       {"Backward", Kind::Newtype},
    {"Hops", Kind::Newtype},         {"HopsTyped", Kind::Struct},      {"Leaves", Kind::Unit},
    {"Roots", Kind::Unit},           {"WhereEq", Kind::Tuple},         {"WhereNeq", Kind::Tuple},
    {"WhereGt", Kind::Tuple},        {"WhereLt", Kind::Tuple},         {"WhereGte", Kind::Tuple},
    {"WhereLte", Kind::Tuple},       {"WhereBetween", Kind::Tuple},    {"WhereIn", Kind::Tuple},
    {"ArrayContains", Kind::Tuple},  {"Like", Kind::Tuple},            {"StDWithin", Kind::Tuple},
    {"StContainsPoint", Kind::Tuple}, {"StWithin", Kind::Newtype},     {"StContains", Kind::Newtype},
    {"StIntersects", Kind::Newtype}, {"StDistance", Kind::Tuple},      {"StLength", Kind::Tuple},
    {"StPerimeter", Kind::Tuple},    {"StArea", Kind::Tuple},          {"VectorNear", Kind::Struct},
    {"SearchFilter", Kind::Tuple},   {"Bm25Filter", Kind::Tuple},      {"ScoreProject", Kind::Newtype},
    {"WhereIsNull", Kind::Tuple},    {"WhereNot", Kind::Newtype},      {"WhereOr", Kind::Newtype},
    {"Intersect", Kind::Newtype},    {"Union", Kind::Newtype},         {"Subtract", Kind::Newtype},
    {"GroupBy", Kind::Newtype},      {"Having", Kind::Newtype},        {"Distinct", Kind::Unit},
    {"Sort", Kind::Newtype},         {"SortByVector", Kind::Struct},   {"SortByExpr", Kind::Struct},
    {"Skip", Kind::Newtype},         {"Take", Kind::Newtype},          {"Select", Kind::Newtype},
}};

constexpr std::array<VariantInfo, 15> kScoreVariants = {{
    {"Lit", Kind::Newtype},
    {"Field", Kind::Newtype},
    {"Bm25", Kind::Struct},
    {"Bm25Norm", Kind::Struct},
    {"SearchScore", Kind::Struct},
    {"VectorCosine", Kind::Struct},
    {"VectorL2", Kind::Struct},
    {"VectorDot", Kind::Struct},
    {"VectorL1", Kind::Struct},
    {"StDistance", Kind::Struct},
    {"Add", Kind::Tuple},
    {"Sub", Kind::Tuple},
    {"Mul", Kind::Tuple},
    {"Div", Kind::Tuple},
    {"Neg", Kind::Newtype},
}};

constexpr std::array<VariantInfo, 7> kCondOpVariants = {{
    {"Eq", Kind::Unit},
    {"Neq", Kind::Unit},
    {"Lt", Kind::Unit},
    {"Gt", Kind::Unit},
    {"Lte", Kind::Unit},
    {"Gte", Kind::Unit},
    {"ILike", Kind::Unit},
}};

constexpr std::array<VariantInfo, 4> kMetricVariants = {{
    {"Cosine", Kind::Unit},
    {"L2", Kind::Unit},
    {"Dot", Kind::Unit},
    {"L1", Kind::Unit},
}};

template <std::size_t N>
std::optional<std::size_t> find_variant(const std::array<VariantInfo, N>& table, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].name == name) return i;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- writing

void write_u64(std::uint64_t v, std::string& out) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void write_text(std::string_view s, std::string& out) { json::write_string(s, out); }

template <class T, class F>
void write_list(const std::vector<T>& items, std::string& out, F&& write_item) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    write_item(items[i]);
  }
  out += ']';
}

void write_f32_list(const std::vector<float>& items, std::string& out) {
  write_list(items, out, [&](float f) { json::write_f32(f, out); });
}

void write_polygon(const Polygon& polygon, std::string& out) {
  write_list(polygon, out, [&](const GeoPoint& p) {
    out += '[';
    json::write_f64(p.lat, out);
    out += ',';
    json::write_f64(p.lon, out);
    out += ']';
  });
}

// A tag object's opening: {"Name":
void open_tag(std::string_view name, std::string& out) {
  out += "{\"";
  out += name;
  out += "\":";
}

// Writes the members of a struct variant's content object; each `member` call appends one member.
class StructWriter {
 public:
  explicit StructWriter(std::string& out) : out_(out) { out_ += '{'; }
  std::string& member(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
    return out_;
  }
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

struct ScoreWriter {
  std::string& out;

  void operator()(const ScoreExpr::Lit& e) {
    open_tag("Lit", out);
    json::write_f64(e.value, out);
  }
  void operator()(const ScoreExpr::Field& e) {
    open_tag("Field", out);
    write_text(e.name, out);
  }
  void operator()(const ScoreExpr::Bm25& e) {
    open_tag("Bm25", out);
    StructWriter w(out);
    write_text(e.field, w.member("field"));
    write_text(e.query, w.member("query"));
    w.close();
  }
  void operator()(const ScoreExpr::Bm25Norm& e) {
    open_tag("Bm25Norm", out);
    StructWriter w(out);
    write_text(e.field, w.member("field"));
    write_text(e.query, w.member("query"));
    json::write_f64(e.k, w.member("k"));
    w.close();
  }
  void operator()(const ScoreExpr::SearchScore& e) {
    open_tag("SearchScore", out);
    StructWriter w(out);
    write_text(e.query, w.member("query"));
    w.close();
  }
  void vector(std::string_view name, const std::string& field, const std::vector<float>& query) {
    open_tag(name, out);
    StructWriter w(out);
    write_text(field, w.member("field"));
    write_f32_list(query, w.member("query"));
    w.close();
  }
  void operator()(const ScoreExpr::VectorCosine& e) { vector("VectorCosine", e.field, e.query); }
  void operator()(const ScoreExpr::VectorL2& e) { vector("VectorL2", e.field, e.query); }
  void operator()(const ScoreExpr::VectorDot& e) { vector("VectorDot", e.field, e.query); }
  void operator()(const ScoreExpr::VectorL1& e) { vector("VectorL1", e.field, e.query); }
  void operator()(const ScoreExpr::StDistance& e) {
    open_tag("StDistance", out);
    StructWriter w(out);
    write_text(e.field, w.member("field"));
    json::write_f64(e.lat, w.member("lat"));
    json::write_f64(e.lon, w.member("lon"));
    w.close();
  }
  void binary(std::string_view name, const ScoreExpr& left, const ScoreExpr& right) {
    open_tag(name, out);
    out += '[';
    serialize_score_expr(left, out);
    out += ',';
    serialize_score_expr(right, out);
    out += ']';
  }
  void operator()(const ScoreExpr::Add& e) { binary("Add", *e.left, *e.right); }
  void operator()(const ScoreExpr::Sub& e) { binary("Sub", *e.left, *e.right); }
  void operator()(const ScoreExpr::Mul& e) { binary("Mul", *e.left, *e.right); }
  void operator()(const ScoreExpr::Div& e) { binary("Div", *e.left, *e.right); }
  void operator()(const ScoreExpr::Neg& e) {
    open_tag("Neg", out);
    serialize_score_expr(*e.operand, out);
  }
};

// Tuple content: `[` a, b, … `]`.
class TupleWriter {
 public:
  explicit TupleWriter(std::string& out) : out_(out) { out_ += '['; }
  std::string& next() {
    if (!first_) out_ += ',';
    first_ = false;
    return out_;
  }
  void close() { out_ += ']'; }

 private:
  std::string& out_;
  bool first_ = true;
};

struct StepWriter {
  std::string& out;

  void unit(std::string_view name) {
    out += '"';
    out += name;
    out += '"';
  }
  void field_f64(std::string_view name, const std::string& field, double v) {
    open_tag(name, out);
    TupleWriter t(out);
    write_text(field, t.next());
    json::write_f64(v, t.next());
    t.close();
  }
  void field_value(std::string_view name, const std::string& field, const json::Value& v) {
    open_tag(name, out);
    TupleWriter t(out);
    write_text(field, t.next());
    json::write(v, t.next());
    t.close();
  }
  void field_values(std::string_view name, const std::string& field, const std::vector<json::Value>& values) {
    open_tag(name, out);
    TupleWriter t(out);
    write_text(field, t.next());
    write_list(values, t.next(), [&](const json::Value& v) { json::write(v, out); });
    t.close();
  }
  void steps(std::string_view name, const StepList& list) {
    open_tag(name, out);
    serialize_step_list(list, out);
  }
  void texts(std::string_view name, const std::vector<std::string>& list) {
    open_tag(name, out);
    write_list(list, out, [&](const std::string& s) { write_text(s, out); });
  }
  void number(std::string_view name, std::uint64_t v) {
    open_tag(name, out);
    write_u64(v, out);
  }
  void polygon(std::string_view name, const Polygon& p) {
    open_tag(name, out);
    write_polygon(p, out);
  }

  void operator()(const Step::One& s) { number("One", s.id); }
  void operator()(const Step::Many& s) {
    open_tag("Many", out);
    write_list(s.ids, out, [&](std::uint64_t id) { write_u64(id, out); });
  }
  void operator()(const Step::Collection& s) { number("Collection", s.hash); }
  void operator()(const Step::All&) { unit("All"); }
  void operator()(const Step::Forward& s) { number("Forward", s.type_hash); }
  void operator()(const Step::Backward& s) { number("Backward", s.type_hash); }
  void operator()(const Step::Hops& s) { number("Hops", s.limit); }
  void operator()(const Step::HopsTyped& s) {
    open_tag("HopsTyped", out);
    StructWriter w(out);
    write_u64(s.type_hash, w.member("type_hash"));
    write_u64(s.min_depth, w.member("min_depth"));
    write_u64(s.max_depth, w.member("max_depth"));
    w.close();
  }
  void operator()(const Step::Leaves&) { unit("Leaves"); }
  void operator()(const Step::Roots&) { unit("Roots"); }
  void operator()(const Step::WhereEq& s) { field_value("WhereEq", s.field, s.value); }
  void operator()(const Step::WhereNeq& s) { field_value("WhereNeq", s.field, s.value); }
  void operator()(const Step::WhereGt& s) { field_f64("WhereGt", s.field, s.bound); }
  void operator()(const Step::WhereLt& s) { field_f64("WhereLt", s.field, s.bound); }
  void operator()(const Step::WhereGte& s) { field_f64("WhereGte", s.field, s.bound); }
  void operator()(const Step::WhereLte& s) { field_f64("WhereLte", s.field, s.bound); }
  void operator()(const Step::WhereBetween& s) {
    open_tag("WhereBetween", out);
    TupleWriter t(out);
    write_text(s.field, t.next());
    json::write_f64(s.low, t.next());
    json::write_f64(s.high, t.next());
    t.close();
  }
  void operator()(const Step::WhereIn& s) { field_values("WhereIn", s.field, s.values); }
  void operator()(const Step::ArrayContains& s) { field_values("ArrayContains", s.field, s.values); }
  void operator()(const Step::Like& s) {
    open_tag("Like", out);
    TupleWriter t(out);
    write_text(s.field, t.next());
    write_text(s.pattern, t.next());
    t.next() += s.case_insensitive ? "true" : "false";
    t.close();
  }
  void operator()(const Step::StDWithin& s) {
    open_tag("StDWithin", out);
    TupleWriter t(out);
    json::write_f64(s.lat, t.next());
    json::write_f64(s.lon, t.next());
    json::write_f64(s.radius_m, t.next());
    t.close();
  }
  void operator()(const Step::StContainsPoint& s) {
    open_tag("StContainsPoint", out);
    TupleWriter t(out);
    json::write_f64(s.lat, t.next());
    json::write_f64(s.lon, t.next());
    t.close();
  }
  void operator()(const Step::StWithin& s) { polygon("StWithin", s.polygon); }
  void operator()(const Step::StContains& s) { polygon("StContains", s.polygon); }
  void operator()(const Step::StIntersects& s) { polygon("StIntersects", s.polygon); }
  void operator()(const Step::StDistance& s) {
    open_tag("StDistance", out);
    TupleWriter t(out);
    write_text(s.field, t.next());
    json::write_f64(s.lat, t.next());
    json::write_f64(s.lon, t.next());
    json::write_f64(s.limit_m, t.next());
    t.close();
  }
  void operator()(const Step::StLength& s) { field_f64("StLength", s.field, s.min_m); }
  void operator()(const Step::StPerimeter& s) { field_f64("StPerimeter", s.field, s.min_m); }
  void operator()(const Step::StArea& s) { field_f64("StArea", s.field, s.min_m2); }
  void operator()(const Step::VectorNear& s) {
    open_tag("VectorNear", out);
    StructWriter w(out);
    write_text(s.field, w.member("field"));
    write_f32_list(s.query, w.member("query"));
    write_u64(s.k, w.member("k"));
    w.close();
  }
  void operator()(const Step::SearchFilter& s) {
    open_tag("SearchFilter", out);
    TupleWriter t(out);
    write_text(s.query, t.next());
    if (s.typo) {
      write_u64(*s.typo, t.next());
    } else {
      t.next() += "null";
    }
    t.close();
  }
  void operator()(const Step::Bm25Filter& s) {
    open_tag("Bm25Filter", out);
    TupleWriter t(out);
    write_text(s.field, t.next());
    write_text(s.query, t.next());
    json::write_f64(s.threshold, t.next());
    t.close();
  }
  void operator()(const Step::ScoreProject& s) {
    open_tag("ScoreProject", out);
    write_list(s.projections, out, [&](const ScoreProjection& p) {
      TupleWriter t(out);
      serialize_score_expr(p.expr, t.next());
      write_text(p.column, t.next());
      t.close();
    });
  }
  void operator()(const Step::WhereIsNull& s) {
    open_tag("WhereIsNull", out);
    TupleWriter t(out);
    write_text(s.field, t.next());
    t.next() += s.negated ? "true" : "false";
    t.close();
  }
  void operator()(const Step::WhereNot& s) {
    open_tag("WhereNot", out);
    serialize_step(*s.step, out);
  }
  void operator()(const Step::WhereOr& s) {
    open_tag("WhereOr", out);
    write_list(s.branches, out, [&](const StepList& branch) { serialize_step_list(branch, out); });
  }
  void operator()(const Step::Intersect& s) { steps("Intersect", s.steps); }
  void operator()(const Step::Union& s) { steps("Union", s.steps); }
  void operator()(const Step::Subtract& s) { steps("Subtract", s.steps); }
  void operator()(const Step::GroupBy& s) { texts("GroupBy", s.columns); }
  void operator()(const Step::Having& s) { steps("Having", s.steps); }
  void operator()(const Step::Distinct&) { unit("Distinct"); }
  void operator()(const Step::Sort& s) {
    open_tag("Sort", out);
    write_list(s.keys, out, [&](const SortKey& k) {
      TupleWriter t(out);
      write_text(k.column, t.next());
      t.next() += k.ascending ? "true" : "false";
      t.close();
    });
  }
  void operator()(const Step::SortByVector& s) {
    open_tag("SortByVector", out);
    StructWriter w(out);
    write_text(s.field, w.member("field"));
    write_f32_list(s.query, w.member("query"));
    write_text(metric_name(s.metric), w.member("metric"));
    w.close();
  }
  void operator()(const Step::SortByExpr& s) {
    open_tag("SortByExpr", out);
    StructWriter w(out);
    serialize_score_expr(s.expr, w.member("expr"));
    w.member("ascending") += s.ascending ? "true" : "false";
    w.close();
  }
  void operator()(const Step::Skip& s) { number("Skip", s.count); }
  void operator()(const Step::Take& s) { number("Take", s.count); }
  void operator()(const Step::Select& s) { texts("Select", s.columns); }
};

// Closes a tag object around a variant's content.
void close_tag(std::string& out, bool is_object) {
  if (is_object) out += '}';
}

// ---------------------------------------------------------------- reading

using record_json::length_text;
using record_json::read_list;
using record_json::read_tuple;

// Struct content: an object with the named members in any order (unknown ones skipped, repeats and
// omissions refused) or an array of the values in declared order.
template <class F>
void read_struct(JsonCursor& c, std::span<const std::string_view> fields, std::string_view expected,
                 std::string_view length, F&& read_field) {
  record_json::read_record(c, fields, fields.size(), expected, length, std::forward<F>(read_field));
}

std::vector<float> read_f32_list(JsonCursor& c) {
  std::vector<float> out;
  read_list(c, [&] { out.push_back(c.read_f32()); });
  return out;
}

std::vector<json::Value> read_value_list(JsonCursor& c) {
  std::vector<json::Value> out;
  read_list(c, [&] { out.push_back(c.read_value()); });
  return out;
}

std::vector<std::string> read_text_list(JsonCursor& c) {
  std::vector<std::string> out;
  read_list(c, [&] { out.push_back(c.read_text()); });
  return out;
}

StepList read_step_list(JsonCursor& c) {
  StepList out;
  read_list(c, [&] { out.push_back(deserialize_step(c)); });
  return out;
}

Polygon read_polygon(JsonCursor& c) {
  Polygon out;
  read_list(c, [&] {
    GeoPoint p{};
    read_tuple(c, 2, "an array of length 2", "an array of length 2", [&](std::size_t i) {
      (i == 0 ? p.lat : p.lon) = c.read_f64();
    });
    out.push_back(p);
  });
  return out;
}

using record_json::end_tag;
using record_json::read_tag;

// A variant without data: its name, or a tag object whose content is null.
template <std::size_t N>
std::size_t read_unit_enum(JsonCursor& c, const std::array<VariantInfo, N>& table) {
  auto [id, object] = read_tag(c, table);
  if (object) {
    c.read_unit();
    end_tag(c);
  }
  return id;
}

constexpr std::string_view kFieldQuery[] = {"field", "query"};
constexpr std::string_view kFieldQueryK[] = {"field", "query", "k"};
constexpr std::string_view kQuery[] = {"query"};
constexpr std::string_view kFieldLatLon[] = {"field", "lat", "lon"};
constexpr std::string_view kHopsTyped[] = {"type_hash", "min_depth", "max_depth"};
constexpr std::string_view kVectorNear[] = {"field", "query", "k"};
constexpr std::string_view kSortByVector[] = {"field", "query", "metric"};
constexpr std::string_view kSortByExpr[] = {"expr", "ascending"};
constexpr std::string_view kCaseCondFields[] = {"var", "field", "op", "val"};
constexpr std::string_view kPlainCaseFields[] = {"branches", "else_val"};

std::string score_text(std::string_view kind, std::string_view name) {
  return std::string(kind) + " ScoreExpr::" + std::string(name);
}

template <class T>
T read_vector_expr(JsonCursor& c, std::string_view name) {
  T e;
  std::string expected = score_text("struct variant", name);
  read_struct(c, kFieldQuery, expected, length_text(expected, 2), [&](std::size_t i) {
    if (i == 0) e.field = c.read_text();
    else e.query = read_f32_list(c);
  });
  return e;
}

ScoreExpr read_binary(JsonCursor& c, std::size_t id) {
  std::string_view name = kScoreVariants[id].name;
  std::string expected = score_text("tuple variant", name);
  std::optional<ScoreExpr> left, right;
  read_tuple(c, 2, expected, length_text(expected, 2), [&](std::size_t i) {
    (i == 0 ? left : right).emplace(deserialize_score_expr(c));
  });
  Box<ScoreExpr> l(std::move(*left)), r(std::move(*right));
  switch (id) {
    case 10: return ScoreExpr::Add{std::move(l), std::move(r)};
    case 11: return ScoreExpr::Sub{std::move(l), std::move(r)};
    case 12: return ScoreExpr::Mul{std::move(l), std::move(r)};
    default: return ScoreExpr::Div{std::move(l), std::move(r)};
  }
}

ScoreExpr read_score_content(JsonCursor& c, std::size_t id) {
  std::string_view name = kScoreVariants[id].name;
  switch (id) {
    case 0: return ScoreExpr::Lit{c.read_f64()};
    case 1: return ScoreExpr::Field{c.read_text()};
    case 2: {
      ScoreExpr::Bm25 e;
      std::string expected = score_text("struct variant", name);
      read_struct(c, kFieldQuery, expected, length_text(expected, 2), [&](std::size_t i) {
        (i == 0 ? e.field : e.query) = c.read_text();
      });
      return e;
    }
    case 3: {
      ScoreExpr::Bm25Norm e{};
      std::string expected = score_text("struct variant", name);
      read_struct(c, kFieldQueryK, expected, length_text(expected, 3), [&](std::size_t i) {
        if (i == 2) e.k = c.read_f64();
        else (i == 0 ? e.field : e.query) = c.read_text();
      });
      return e;
    }
    case 4: {
      ScoreExpr::SearchScore e;
      std::string expected = score_text("struct variant", name);
      read_struct(c, kQuery, expected, length_text(expected, 1), [&](std::size_t) { e.query = c.read_text(); });
      return e;
    }
    case 5: return read_vector_expr<ScoreExpr::VectorCosine>(c, name);
    case 6: return read_vector_expr<ScoreExpr::VectorL2>(c, name);
    case 7: return read_vector_expr<ScoreExpr::VectorDot>(c, name);
    case 8: return read_vector_expr<ScoreExpr::VectorL1>(c, name);
    case 9: {
      ScoreExpr::StDistance e{};
      std::string expected = score_text("struct variant", name);
      read_struct(c, kFieldLatLon, expected, length_text(expected, 3), [&](std::size_t i) {
        if (i == 0) e.field = c.read_text();
        else (i == 1 ? e.lat : e.lon) = c.read_f64();
      });
      return e;
    }
    case 14: return ScoreExpr::Neg{Box<ScoreExpr>(deserialize_score_expr(c))};
    default: return read_binary(c, id);
  }
}

std::string step_text(std::string_view kind, std::size_t id) {
  return std::string(kind) + " Step::" + std::string(kStepVariants[id].name);
}

// Reads tuple content of step `id` with `n` elements.
template <class F>
void read_step_tuple(JsonCursor& c, std::size_t id, std::size_t n, F&& read_elem) {
  std::string expected = step_text("tuple variant", id);
  read_tuple(c, n, expected, length_text(expected, n), read_elem);
}

template <class F>
void read_step_struct(JsonCursor& c, std::size_t id, std::span<const std::string_view> fields, F&& read_field) {
  std::string expected = step_text("struct variant", id);
  read_struct(c, fields, expected, length_text(expected, fields.size()), read_field);
}

template <class T, double T::*Member>
T read_text_and_f64(JsonCursor& c, std::size_t id) {
  T s{};
  read_step_tuple(c, id, 2, [&](std::size_t i) {
    if (i == 0) s.field = c.read_text();
    else s.*Member = c.read_f64();
  });
  return s;
}

template <class T>
T read_text_and_value(JsonCursor& c, std::size_t id) {
  T s{};
  read_step_tuple(c, id, 2, [&](std::size_t i) {
    if (i == 0) s.field = c.read_text();
    else s.value = c.read_value();
  });
  return s;
}

template <class T>
T read_text_and_values(JsonCursor& c, std::size_t id) {
  T s{};
  read_step_tuple(c, id, 2, [&](std::size_t i) {
    if (i == 0) s.field = c.read_text();
    else s.values = read_value_list(c);
  });
  return s;
}

Step unit_step(std::size_t id) {
  switch (id) {
    case 3: return Step::All{};
    case 8: return Step::Leaves{};
    case 9: return Step::Roots{};
    default: return Step::Distinct{};
  }
}

Step read_step_content(JsonCursor& c, std::size_t id) {
  switch (id) {
    case 0: return Step::One{c.read_u64()};
    case 1: {
      Step::Many s;
      read_list(c, [&] { s.ids.push_back(c.read_u64()); });
      return s;
    }
    case 2: return Step::Collection{c.read_u64()};
    case 4: return Step::Forward{c.read_u64()};
    case 5: return Step::Backward{c.read_u64()};
    case 6: return Step::Hops{c.read_u32()};
    case 7: {
      Step::HopsTyped s{};
      read_step_struct(c, id, kHopsTyped, [&](std::size_t i) {
        if (i == 0) s.type_hash = c.read_u64();
        else (i == 1 ? s.min_depth : s.max_depth) = c.read_u32();
      });
      return s;
    }
    case 10: return read_text_and_value<Step::WhereEq>(c, id);
    case 11: return read_text_and_value<Step::WhereNeq>(c, id);
    case 12: return read_text_and_f64<Step::WhereGt, &Step::WhereGt::bound>(c, id);
    case 13: return read_text_and_f64<Step::WhereLt, &Step::WhereLt::bound>(c, id);
    case 14: return read_text_and_f64<Step::WhereGte, &Step::WhereGte::bound>(c, id);
    case 15: return read_text_and_f64<Step::WhereLte, &Step::WhereLte::bound>(c, id);
    case 16: {
      Step::WhereBetween s{};
      read_step_tuple(c, id, 3, [&](std::size_t i) {
        if (i == 0) s.field = c.read_text();
        else (i == 1 ? s.low : s.high) = c.read_f64();
      });
      return s;
    }
    case 17: return read_text_and_values<Step::WhereIn>(c, id);
    case 18: return read_text_and_values<Step::ArrayContains>(c, id);
    case 19: {
      Step::Like s{};
      read_step_tuple(c, id, 3, [&](std::size_t i) {
        if (i == 2) s.case_insensitive = c.read_bool();
        else (i == 0 ? s.field : s.pattern) = c.read_text();
      });
      return s;
    }
    case 20: {
      Step::StDWithin s{};
      read_step_tuple(c, id, 3, [&](std::size_t i) { (i == 0 ? s.lat : i == 1 ? s.lon : s.radius_m) = c.read_f64(); });
      return s;
    }
    case 21: {
      Step::StContainsPoint s{};
      read_step_tuple(c, id, 2, [&](std::size_t i) { (i == 0 ? s.lat : s.lon) = c.read_f64(); });
      return s;
    }
    case 22: return Step::StWithin{read_polygon(c)};
    case 23: return Step::StContains{read_polygon(c)};
    case 24: return Step::StIntersects{read_polygon(c)};
    case 25: {
      Step::StDistance s{};
      read_step_tuple(c, id, 4, [&](std::size_t i) {
        if (i == 0) s.field = c.read_text();
        else (i == 1 ? s.lat : i == 2 ? s.lon : s.limit_m) = c.read_f64();
      });
      return s;
    }
    case 26: return read_text_and_f64<Step::StLength, &Step::StLength::min_m>(c, id);
    case 27: return read_text_and_f64<Step::StPerimeter, &Step::StPerimeter::min_m>(c, id);
    case 28: return read_text_and_f64<Step::StArea, &Step::StArea::min_m2>(c, id);
    case 29: {
      Step::VectorNear s{};
      read_step_struct(c, id, kVectorNear, [&](std::size_t i) {
        if (i == 0) s.field = c.read_text();
        else if (i == 1) s.query = read_f32_list(c);
        else s.k = c.read_u64("usize");
      });
      return s;
    }
    case 30: {
      Step::SearchFilter s;
      read_step_tuple(c, id, 2, [&](std::size_t i) {
        if (i == 0) {
          s.query = c.read_text();
        } else if (c.peek_ws() == 'n') {
          c.read_unit();
        } else {
          s.typo = c.read_u32();
        }
      });
      return s;
    }
    case 31: {
      Step::Bm25Filter s{};
      read_step_tuple(c, id, 3, [&](std::size_t i) {
        if (i == 2) s.threshold = c.read_f64();
        else (i == 0 ? s.field : s.query) = c.read_text();
      });
      return s;
    }
    case 32: {
      Step::ScoreProject s;
      read_list(c, [&] {
        std::optional<ScoreExpr> expr;
        std::string column;
        read_tuple(c, 2, "a tuple of size 2", "a tuple of size 2", [&](std::size_t i) {
          if (i == 0) expr.emplace(deserialize_score_expr(c));
          else column = c.read_text();
        });
        s.projections.push_back(ScoreProjection{std::move(*expr), std::move(column)});
      });
      return s;
    }
    case 33: {
      Step::WhereIsNull s{};
      read_step_tuple(c, id, 2, [&](std::size_t i) {
        if (i == 0) s.field = c.read_text();
        else s.negated = c.read_bool();
      });
      return s;
    }
    case 34: return Step::WhereNot{Box<Step>(deserialize_step(c))};
    case 35: {
      Step::WhereOr s;
      read_list(c, [&] { s.branches.push_back(read_step_list(c)); });
      return s;
    }
    case 36: return Step::Intersect{read_step_list(c)};
    case 37: return Step::Union{read_step_list(c)};
    case 38: return Step::Subtract{read_step_list(c)};
    case 39: return Step::GroupBy{read_text_list(c)};
    case 40: return Step::Having{read_step_list(c)};
    case 42: {
      Step::Sort s;
      read_list(c, [&] {
        SortKey k{};
        read_tuple(c, 2, "a tuple of size 2", "a tuple of size 2", [&](std::size_t i) {
          if (i == 0) k.column = c.read_text();
          else k.ascending = c.read_bool();
        });
        s.keys.push_back(std::move(k));
      });
      return s;
    }
    case 43: {
      Step::SortByVector s{};
      read_step_struct(c, id, kSortByVector, [&](std::size_t i) {
        if (i == 0) s.field = c.read_text();
        else if (i == 1) s.query = read_f32_list(c);
        else s.metric = deserialize_metric(c);
      });
      return s;
    }
    case 44: {
      std::optional<ScoreExpr> expr;
      bool ascending = false;
      read_step_struct(c, id, kSortByExpr, [&](std::size_t i) {
        if (i == 0) expr.emplace(deserialize_score_expr(c));
        else ascending = c.read_bool();
      });
      return Step::SortByExpr{std::move(*expr), ascending};
    }
    case 45: return Step::Skip{c.read_u64("usize")};
    case 46: return Step::Take{c.read_u64("usize")};
    case 47: return Step::Select{read_text_list(c)};
    default: break;
  }
  // Unit variants in object form carry null.
  c.read_unit();
  return unit_step(id);
}


}  // namespace

// ---------------------------------------------------------------- public

std::string_view cond_op_name(CondOp op) { return kCondOpVariants[static_cast<std::size_t>(op)].name; }

std::optional<std::size_t> step_variant_id(std::string_view name) { return find_variant(kStepVariants, name); }
std::optional<std::size_t> score_expr_variant_id(std::string_view name) { return find_variant(kScoreVariants, name); }
std::optional<std::size_t> cond_op_variant_id(std::string_view name) { return find_variant(kCondOpVariants, name); }
std::optional<std::size_t> metric_variant_id(std::string_view name) { return find_variant(kMetricVariants, name); }

void serialize_step(const Step& step, std::string& out) {
  std::visit(StepWriter{out}, step.v);
  close_tag(out, kStepVariants[step.index()].kind != Kind::Unit);
}

void serialize_step_list(const StepList& steps, std::string& out) {
  write_list(steps, out, [&](const Step& s) { serialize_step(s, out); });
}

void serialize_score_expr(const ScoreExpr& expr, std::string& out) {
  std::visit(ScoreWriter{out}, expr.v);
  out += '}';
}

void serialize_case_cond(const CaseCond& cond, std::string& out) {
  StructWriter w(out);
  write_text(cond.var, w.member("var"));
  write_text(cond.field, w.member("field"));
  write_text(cond_op_name(cond.op), w.member("op"));
  json::write(cond.val, w.member("val"));
  w.close();
}

void serialize_plain_case(const PlainCase& plain_case, std::string& out) {
  StructWriter w(out);
  write_list(plain_case.branches, w.member("branches"), [&](const std::pair<CaseCond, json::Value>& branch) {
    out += '[';
    serialize_case_cond(branch.first, out);
    out += ',';
    json::write(branch.second, out);
    out += ']';
  });
  json::write(plain_case.else_val, w.member("else_val"));
  w.close();
}

Step deserialize_step(JsonCursor& c) {
  auto [id, object] = read_tag(c, kStepVariants);
  if (!object) return unit_step(id);
  Step step = read_step_content(c, id);
  end_tag(c);
  return step;
}

ScoreExpr deserialize_score_expr(JsonCursor& c) {
  auto [id, object] = read_tag(c, kScoreVariants);
  ScoreExpr expr = read_score_content(c, id);
  end_tag(c);
  return expr;
}

CondOp deserialize_cond_op(JsonCursor& c) { return static_cast<CondOp>(read_unit_enum(c, kCondOpVariants)); }

Metric deserialize_metric(JsonCursor& c) { return static_cast<Metric>(read_unit_enum(c, kMetricVariants)); }

CaseCond deserialize_case_cond(JsonCursor& c) {
  CaseCond cond;
  read_struct(c, kCaseCondFields, "struct CaseCond", "struct CaseCond with 4 elements", [&](std::size_t i) {
    switch (i) {
      case 0: cond.var = c.read_text(); break;
      case 1: cond.field = c.read_text(); break;
      case 2: cond.op = deserialize_cond_op(c); break;
      default: cond.val = c.read_value(); break;
    }
  });
  return cond;
}

PlainCase deserialize_plain_case(JsonCursor& c) {
  PlainCase pc;
  read_struct(c, kPlainCaseFields, "struct PlainCase", "struct PlainCase with 2 elements", [&](std::size_t i) {
    if (i == 1) {
      pc.else_val = c.read_value();
      return;
    }
    pc.branches.clear();
    read_list(c, [&] {
      std::pair<CaseCond, json::Value> branch;
      read_tuple(c, 2, "a tuple of size 2", "a tuple of size 2", [&](std::size_t j) {
        if (j == 0) branch.first = deserialize_case_cond(c);
        else branch.second = c.read_value();
      });
      pc.branches.push_back(std::move(branch));
    });
  });
  return pc;
}

StepList parse_step_list(std::string_view text) { return JsonCursor::read_whole(text, read_step_list); }

Step parse_step(std::string_view text) { return JsonCursor::read_whole(text, deserialize_step); }

ScoreExpr parse_score_expr(std::string_view text) { return JsonCursor::read_whole(text, deserialize_score_expr); }

PlainCase parse_plain_case(std::string_view text) { return JsonCursor::read_whole(text, deserialize_plain_case); }

Metric parse_metric(std::string_view text) { return JsonCursor::read_whole(text, deserialize_metric); }

}  // namespace varnoke

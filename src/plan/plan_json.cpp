/*
 * Turns steps, score expressions and CASE parts into JSON text and back, driven by one
 * compile-time row of member pointers per variant. To write, the variant's index picks the name
 * and a visit picks the row, which decides between a bare string, a lone value, an array and an
 * object. To read, the tag yields an index, the index picks a reader from an array, and that
 * reader fills one slot per member before building the struct. Nested values go through Codec,
 * whose specialisations call back into the public functions. Name tables must follow the order of
 * the variant alternatives.
 */
#include "plan/plan_json.h"

#include <array>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/error.h"
#include "common/json_cursor.h"
#include "common/record_json.h"
#include "plan/json_codec.h"

namespace varnoke {

namespace {

using Kind = record_json::VariantKind;
using VariantInfo = record_json::VariantName;

// The position in this table is the enumerator's value: cond_op_name indexes by the enum and
// deserialize_cond_op casts the position back. "Lte" is entry 4, so it reads as
// static_cast<CondOp>(4) and that value writes "Lte" again. Entries must therefore keep the order
// of CondOp.
constexpr std::array<VariantInfo, 7> kCondOpVariants = {{
    {"Eq", Kind::Unit},
    {"Neq", Kind::Unit},
    {"Lt", Kind::Unit},
    {"Gt", Kind::Unit},
    {"Lte", Kind::Unit},
    {"Gte", Kind::Unit},
    {"ILike", Kind::Unit},
}};

// Positions are cast straight to Metric when read, so this order must match the enum; a swapped
// pair would still compile and read one metric as the other.
constexpr std::array<VariantInfo, 4> kMetricVariants = {{
    {"Cosine", Kind::Unit},
    {"L2", Kind::Unit},
    {"Dot", Kind::Unit},
    {"L1", Kind::Unit},
}};

// Compares whole names byte for byte, so "eq" does not find "Eq". The returned position doubles as
// the variant index or the enum value, and an unknown name gives nullopt rather than an error.
template <std::size_t N>
std::optional<std::size_t> find_variant(const std::array<VariantInfo, N>& table, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].name == name) return i;
  }
  return std::nullopt;
}

// A variant without data: its name, or a tag object whose content is null.
template <std::size_t N>
std::size_t read_unit_enum(JsonCursor& c, const std::array<VariantInfo, N>& table) {
  auto [id, object] = record_json::read_tag(c, table);
  // Both `"Eq"` and `{"Eq":null}` give id 0. In the second form the null and the end of the object
  // are still unread, and must be consumed here so that the cursor stands after the whole value.
  if (object) {
    c.read_unit();
    record_json::end_tag(c);
  }
  return id;
}

// ---------------------------------------------------------------- values

// Records and variants write and read their members with the member types' codecs
// (plan/json_codec.h), the plan vocabulary's own below.

// A member of a record, tuple or newtype content: its JSON name (records only), its place in the
// struct, and its codec.
template <class S, class M, class C>
struct Member {
  // Empty for members made by element(), whose array forms go by position and do not read it.
  std::string_view name;
  M S::*ptr;
  using Type = M;
  using Coder = C;
};

// `C` replaces the member type's codec where the JSON form differs from it (a usize count).
template <class C = void, class S, class M>
constexpr auto member(std::string_view name, M S::*ptr) {
  // With C left at void the member type's own Codec is taken. Codec<M> is merely named at this
  // point, so it need not be complete until its read or write is used.
  return Member<S, M, std::conditional_t<std::is_void_v<C>, Codec<M>, C>>{name, ptr};
}
template <class C = void, class S, class M>
constexpr auto element(M S::*ptr) {
  return member<C>({}, ptr);
}

template <class Members, class F>
void for_each_member(const Members& members, F&& f) {
  // The comma fold runs f from left to right, so members are visited in the order of the tuple;
  // the written order of values and keys rests on this.
  std::apply([&](const auto&... m) { (f(m), ...); }, members);
}

template <class S, class M>
void write_member(const S& s, const M& m, std::string& out) {
  // `m.ptr` binds tighter than `.*`, so this selects from s the field that m points to, and the
  // codec stored in m's type writes it.
  M::Coder::write(s.*m.ptr, out);
}

// Writes the members as `[a,b,…]`.
template <class S, class Members>
void write_elements(const S& s, const Members& members, std::string& out) {
  out += '[';
  // The separator goes before each value except the first, so an empty member list gives `[]` and
  // no comma trails.
  bool first = true;
  for_each_member(members, [&](const auto& m) {
    if (!first) out += ',';
    first = false;
    write_member(s, m, out);
  });
  out += ']';
}

// Writes the members as `{"a":…,"b":…}`.
template <class S, class Members>
void write_named(const S& s, const Members& members, std::string& out) {
  out += '{';
  bool first = true;
  for_each_member(members, [&](const auto& m) {
    record_json::member(out, m.name, first);
    first = false;
    write_member(s, m, out);
  });
  out += '}';
}

// Declared without a body, so anything but a std::tuple of members fails to compile.
template <class Members>
struct SlotsOf;
template <class... Ms>
struct SlotsOf<std::tuple<Ms...>> {
  using Type = std::tuple<std::optional<typename Ms::Type>...>;
};

// Reads members one at a time (member `i` into slot `i`), then builds the struct from them; the
// caller's reader has refused a missing member before the build.
template <class S, class Members>
class MemberSlots {
 public:
  // Turns the run-time position i into compile-time indices, because each slot has its own type
  // and codec.
  void read(JsonCursor& c, std::size_t i) { read_one(c, i, std::make_index_sequence<std::tuple_size_v<Members>>{}); }
  S build() {
    // Fills S by brace initialisation, slot 0 into its first field and so on, so the members must
    // be listed in the order in which S declares them. Every slot must hold a value, as an empty
    // optional may not be dereferenced. The values are moved out, so build() is meant to run once.
    return std::apply([](auto&... slot) { return S{std::move(*slot)...}; }, slots_);
  }

 private:
  // The fold tests every index but reads for the matching one alone: with i = 1 and three members,
  // slot 1 consumes a value from the cursor and the other two do nothing. An i beyond the last
  // member would read nothing.
  template <std::size_t... I>
  void read_one(JsonCursor& c, std::size_t i, std::index_sequence<I...>) {
    ((i == I ? (void)std::get<I>(slots_).emplace(std::tuple_element_t<I, Members>::Coder::read(c)) : (void)0), ...);
  }

  // Optionals let the members arrive in any order and spare their types a default constructor.
  typename SlotsOf<Members>::Type slots_;
};

// Tuple content: an array of exactly the members' values.
template <class S, class Members>
S read_elements(JsonCursor& c, const Members&, std::string_view expected, std::string_view length) {
  // The member tuple is passed just to deduce its type; the codecs are found through that type,
  // not through the argument.
  MemberSlots<S, Members> slots;
  record_json::read_tuple(c, std::tuple_size_v<Members>, expected, length, [&](std::size_t i) { slots.read(c, i); });
  return slots.build();
}

// Record content: an object with the named members in any order (unknown ones skipped, repeats and
// omissions refused) or an array of the values in declared order.
template <class S, class Members>
S read_named(JsonCursor& c, const Members& members, std::string_view expected, std::string_view length) {
  // The names are taken in tuple order, so the position that read_record passes back for a key is
  // also the number of its slot.
  const auto names =
      std::apply([](const auto&... m) { return std::array<std::string_view, sizeof...(m)>{m.name...}; }, members);
  MemberSlots<S, Members> slots;
  record_json::read_record(c, names, names.size(), expected, length, [&](std::size_t i) { slots.read(c, i); });
  return slots.build();
}

// A plain two-member struct written as a pair `[a,b]`; `kExpected` names it in refusals.
template <class S, auto kFirst, auto kSecond, const std::string_view& kExpected>
struct PairCodec {
  static constexpr auto members = std::tuple{element(kFirst), element(kSecond)};
  static void write(const S& s, std::string& out) { write_elements(s, members, out); }
  // The same text serves for a value of the wrong type and for an array of the wrong length.
  static S read(JsonCursor& c) { return read_elements<S>(c, members, kExpected, kExpected); }
};

// These texts are passed to PairCodec by reference, since a std::string_view cannot be a template
// argument by value. They need static storage for that, which a constant at namespace scope has.
constexpr std::string_view kPointText = "an array of length 2";
constexpr std::string_view kPairText = "a tuple of size 2";

// A count held in a u64 whose JSON form names it usize.
struct UsizeCodec {
  // The digits are those of a plain u64; the reader differs just in naming the type usize to the
  // cursor.
  static void write(std::uint64_t v, std::string& out) { json_codec::write_u64(v, out); }
  static std::uint64_t read(JsonCursor& c) { return c.read_u64("usize"); }
};

using CaseBranch = std::pair<CaseCond, json::Value>;

}  // namespace

// A column is written as its name and decoded as it is read.
template <>
struct Codec<Column> {
  static void write(const Column& v, std::string& out) { json::write_string(v.name(), out); }
  static Column read(JsonCursor& c) { return Column(c.read_text()); }
};
// Writing gives the bare name, while reading also takes the object form with null content, so text
// can change shape on a round trip without changing meaning.
template <>
struct Codec<CondOp> {
  static void write(CondOp v, std::string& out) { json::write_string(cond_op_name(v), out); }
  static CondOp read(JsonCursor& c) { return deserialize_cond_op(c); }
};
// Goes through the functions declared in the header, which lets the rows below refer to nested
// steps before the reader and writer of Step are defined. Steps within steps recurse along this
// path.
template <>
struct Codec<Step> : json_codec::FunctionCodec<Step, serialize_step, deserialize_step> {};
template <>
struct Codec<ScoreExpr> : json_codec::FunctionCodec<ScoreExpr, serialize_score_expr, deserialize_score_expr> {};
template <>
struct Codec<CaseCond> : json_codec::FunctionCodec<CaseCond, serialize_case_cond, deserialize_case_cond> {};
// A box leaves no trace in the JSON: the inner value is written in its place, and reading boxes a
// newly read one. The box must hold a value when it is written.
template <class T>
struct Codec<Box<T>> {
  static void write(const Box<T>& v, std::string& out) { Codec<T>::write(*v, out); }
  static Box<T> read(JsonCursor& c) { return Box<T>(Codec<T>::read(c)); }
};
// Latitude comes first, so latitude 52.5 with longitude 13.4 is the pair `[52.5,13.4]`. GeoJSON
// positions use the opposite order, so coordinates copied from there must be swapped.
template <>
struct Codec<GeoPoint> : PairCodec<GeoPoint, &GeoPoint::lat, &GeoPoint::lon, kPointText> {};
// The expression stands before the column it belongs to; a pair carries no names, so the position
// alone tells them apart.
template <>
struct Codec<ScoreProjection>
    : PairCodec<ScoreProjection, &ScoreProjection::expr, &ScoreProjection::column, kPairText> {};
template <>
struct Codec<SortKey> : PairCodec<SortKey, &SortKey::column, &SortKey::ascending, kPairText> {};
// A std::pair is no aggregate, but the brace initialisation in MemberSlots::build calls its
// two-value constructor, so the same code serves.
template <>
struct Codec<CaseBranch> : PairCodec<CaseBranch, &CaseBranch::first, &CaseBranch::second, kPairText> {};

namespace {

// ---------------------------------------------------------------- variant forms

// The JSON form of one variant: a unit variant is its name as a string; every other variant is
// `{"Name":content}`, the content being the one member's value (newtype), an array of the members'
// values (tuple) or an object of the named members (struct).
template <Kind K, class... Ms>
struct Form {
  // Static, so the kind can be tested in `if constexpr` from the type alone.
  static constexpr Kind kind = K;
  std::tuple<Ms...> members;
};

constexpr Form<Kind::Unit> unit() { return {}; }
template <class M>
constexpr Form<Kind::Newtype, M> newtype(M m) {
  // The outer braces initialise the Form and the inner ones its tuple of members.
  return {{m}};
}
template <class... Ms>
constexpr Form<Kind::Tuple, Ms...> tuple(Ms... ms) {
  return {{ms...}};
}
template <class... Ms>
constexpr Form<Kind::Struct, Ms...> record(Ms... ms) {
  return {{ms...}};
}
template <class S, class... Ms>
constexpr auto tuple_of(Ms S::*... ptrs) {
  // S is deduced from every pointer at once, so a row that mixes fields of two structs does not
  // compile. Members needing a codec of their own cannot use this shortcut and name it through
  // element() or member().
  return tuple(element(ptrs)...);
}

template <class S>
struct NoForm : std::false_type {};
template <class S>
constexpr int no_form() {
  // The condition depends on S, so it fires just when a variant without a row is used; a plain
  // false could be rejected even if no such variant existed.
  static_assert(NoForm<S>::value, "every variant of Step and ScoreExpr needs its JSON form below");
  return 0;
}

// The JSON form of each variant, its members in declared order: every alternative of Step and
// ScoreExpr has one row below, which drives both the writer and the reader.
template <class S>
constexpr auto form = no_form<S>();

using St = Step;
// Rows are found by type, so their order among themselves is free. Each must still come before
// kVariants is first instantiated below, or the general template would be used for it.
template <>
constexpr auto form<St::One> = newtype(element(&St::One::id));
template <>
constexpr auto form<St::Many> = newtype(element(&St::Many::ids));
template <>
constexpr auto form<St::Collection> = newtype(element(&St::Collection::hash));
template <>
constexpr auto form<St::All> = unit();
template <>
constexpr auto form<St::Forward> = newtype(element(&St::Forward::type_hash));
template <>
constexpr auto form<St::Backward> = newtype(element(&St::Backward::type_hash));
template <>
constexpr auto form<St::Hops> = newtype(element(&St::Hops::limit));
// As a record it is written with its keys, for example `"min_depth":1`, but it can also be read
// from an array, whose values then must follow this order: type hash, minimum, maximum.
template <>
constexpr auto form<St::HopsTyped> = record(member("type_hash", &St::HopsTyped::type_hash),
                                            member("min_depth", &St::HopsTyped::min_depth),
                                            member("max_depth", &St::HopsTyped::max_depth));
template <>
constexpr auto form<St::Leaves> = unit();
template <>
constexpr auto form<St::Roots> = unit();
// Tuple content has no keys, so the order of the pointers is the stored format. Swapping two
// members of the same type here and in the struct would still compile, yet read existing text into
// the wrong fields.
template <>
constexpr auto form<St::WhereEq> = tuple_of(&St::WhereEq::field, &St::WhereEq::value);
template <>
constexpr auto form<St::WhereNeq> = tuple_of(&St::WhereNeq::field, &St::WhereNeq::value);
template <>
constexpr auto form<St::WhereGt> = tuple_of(&St::WhereGt::field, &St::WhereGt::bound);
template <>
constexpr auto form<St::WhereLt> = tuple_of(&St::WhereLt::field, &St::WhereLt::bound);
template <>
constexpr auto form<St::WhereGte> = tuple_of(&St::WhereGte::field, &St::WhereGte::bound);
template <>
constexpr auto form<St::WhereLte> = tuple_of(&St::WhereLte::field, &St::WhereLte::bound);
// Exactly three values, with the lower bound before the upper; nothing at this level compares the
// two.
template <>
constexpr auto form<St::WhereBetween> = tuple_of(&St::WhereBetween::field, &St::WhereBetween::low,
                                                 &St::WhereBetween::high);
template <>
constexpr auto form<St::WhereIn> = tuple_of(&St::WhereIn::field, &St::WhereIn::values);
template <>
constexpr auto form<St::ArrayContains> = tuple_of(&St::ArrayContains::field, &St::ArrayContains::values);
template <>
constexpr auto form<St::Like> = tuple_of(&St::Like::field, &St::Like::pattern, &St::Like::case_insensitive);
template <>
constexpr auto form<St::StDWithin> = tuple_of(&St::StDWithin::lat, &St::StDWithin::lon, &St::StDWithin::radius_m);
template <>
constexpr auto form<St::StContainsPoint> = tuple_of(&St::StContainsPoint::lat, &St::StContainsPoint::lon);
template <>
constexpr auto form<St::StWithin> = newtype(element(&St::StWithin::polygon));
template <>
constexpr auto form<St::StContains> = newtype(element(&St::StContains::polygon));
template <>
constexpr auto form<St::StIntersects> = newtype(element(&St::StIntersects::polygon));
template <>
constexpr auto form<St::StDistance> = tuple_of(&St::StDistance::field, &St::StDistance::lat, &St::StDistance::lon,
                                               &St::StDistance::limit_m);
template <>
constexpr auto form<St::StLength> = tuple_of(&St::StLength::field, &St::StLength::min_m);
template <>
constexpr auto form<St::StPerimeter> = tuple_of(&St::StPerimeter::field, &St::StPerimeter::min_m);
template <>
constexpr auto form<St::StArea> = tuple_of(&St::StArea::field, &St::StArea::min_m2);
// k is a count, hence the usize codec; field and query use the codecs of their types.
template <>
constexpr auto form<St::VectorNear> = record(member("field", &St::VectorNear::field),
                                             member("query", &St::VectorNear::query),
                                             member<UsizeCodec>("k", &St::VectorNear::k));
template <>
constexpr auto form<St::SearchFilter> = tuple_of(&St::SearchFilter::query, &St::SearchFilter::typo);
template <>
constexpr auto form<St::Bm25Filter> = tuple_of(&St::Bm25Filter::field, &St::Bm25Filter::query,
                                               &St::Bm25Filter::threshold);
template <>
constexpr auto form<St::ScoreProject> = newtype(element(&St::ScoreProject::projections));
template <>
constexpr auto form<St::WhereIsNull> = tuple_of(&St::WhereIsNull::field, &St::WhereIsNull::negated);
template <>
constexpr auto form<St::WhereNot> = newtype(element(&St::WhereNot::step));
template <>
constexpr auto form<St::WhereOr> = newtype(element(&St::WhereOr::branches));
template <>
constexpr auto form<St::Intersect> = newtype(element(&St::Intersect::steps));
template <>
constexpr auto form<St::Union> = newtype(element(&St::Union::steps));
template <>
constexpr auto form<St::Subtract> = newtype(element(&St::Subtract::steps));
template <>
constexpr auto form<St::GroupBy> = newtype(element(&St::GroupBy::columns));
template <>
constexpr auto form<St::Having> = newtype(element(&St::Having::steps));
template <>
constexpr auto form<St::Distinct> = unit();
template <>
constexpr auto form<St::Sort> = newtype(element(&St::Sort::keys));
template <>
constexpr auto form<St::SortByVector> = record(member("field", &St::SortByVector::field),
                                               member("query", &St::SortByVector::query),
                                               member("metric", &St::SortByVector::metric));
template <>
constexpr auto form<St::SortByExpr> = record(member("expr", &St::SortByExpr::expr),
                                             member("ascending", &St::SortByExpr::ascending));
// A newtype holds its value directly, so a count of 10 is written `{"Skip":10}`, with no array or
// object around the number.
template <>
constexpr auto form<St::Skip> = newtype(element<UsizeCodec>(&St::Skip::count));
template <>
constexpr auto form<St::Take> = newtype(element<UsizeCodec>(&St::Take::count));
template <>
constexpr auto form<St::Select> = newtype(element(&St::Select::columns));

using Se = ScoreExpr;
template <>
constexpr auto form<Se::Lit> = newtype(element(&Se::Lit::value));
template <>
constexpr auto form<Se::Field> = newtype(element(&Se::Field::name));
template <>
constexpr auto form<Se::Bm25> = record(member("field", &Se::Bm25::field), member("query", &Se::Bm25::query));
template <>
constexpr auto form<Se::Bm25Norm> = record(member("field", &Se::Bm25Norm::field), member("query", &Se::Bm25Norm::query),
                                           member("k", &Se::Bm25Norm::k));
// Kept as a record though it has a single member: the content is `{"query":…}`, not the bare query
// that a newtype would give.
template <>
constexpr auto form<Se::SearchScore> = record(member("query", &Se::SearchScore::query));
// Shared by the four vector scores, whose JSON differs in the variant name alone; V must have
// members called field and query.
template <class V>
constexpr auto vector_form = record(member("field", &V::field), member("query", &V::query));
template <>
constexpr auto form<Se::VectorCosine> = vector_form<Se::VectorCosine>;
template <>
constexpr auto form<Se::VectorL2> = vector_form<Se::VectorL2>;
template <>
constexpr auto form<Se::VectorDot> = vector_form<Se::VectorDot>;
template <>
constexpr auto form<Se::VectorL1> = vector_form<Se::VectorL1>;
template <>
constexpr auto form<Se::StDistance> = record(member("field", &Se::StDistance::field),
                                             member("lat", &Se::StDistance::lat), member("lon", &Se::StDistance::lon));
// The content is `[left,right]`, and the order matters for the operators that do not commute.
template <class B>
constexpr auto binary_form = tuple_of(&B::left, &B::right);
template <>
constexpr auto form<Se::Add> = binary_form<Se::Add>;
template <>
constexpr auto form<Se::Sub> = binary_form<Se::Sub>;
template <>
constexpr auto form<Se::Mul> = binary_form<Se::Mul>;
template <>
constexpr auto form<Se::Div> = binary_form<Se::Div>;
template <>
constexpr auto form<Se::Neg> = newtype(element(&Se::Neg::operand));

// Per variant type: its names (in variant order) and the prefix of its names in refusals.
template <class W>
struct Family;
template <>
struct Family<Step> {
  // A reference to the shared table, indexed by the variant's position; its order must be that of
  // Step::Variant.
  static constexpr const auto& names = kStepNames;
  static constexpr std::string_view prefix = "Step::";
};
template <>
struct Family<ScoreExpr> {
  static constexpr const auto& names = kScoreExprNames;
  static constexpr std::string_view prefix = "ScoreExpr::";
};

template <class W, std::size_t I>
using Alternative = std::variant_alternative_t<I, typename W::Variant>;

// Names and kinds in variant order, for the tag reader.
template <class W, std::size_t... I>
constexpr auto variant_infos(std::index_sequence<I...>) {
  return std::array<VariantInfo, sizeof...(I)>{{{Family<W>::names[I], form<Alternative<W, I>>.kind}...}};
}
template <class W>
constexpr auto kVariants = variant_infos<W>(std::make_index_sequence<std::variant_size_v<typename W::Variant>>{});

template <class S, Kind K, class... Ms>
void write_content(const S& s, const Form<K, Ms...>& f, std::string& out) {
  // Unit variants are written by write_alternative and do not come here, so the last branch is the
  // struct form.
  if constexpr (K == Kind::Newtype) {
    write_member(s, std::get<0>(f.members), out);
  } else if constexpr (K == Kind::Tuple) {
    write_elements(s, f.members, out);
  } else {
    write_named(s, f.members, out);
  }
}

template <class S>
void write_alternative(const S& s, std::string_view name, std::string& out) {
  if constexpr (std::decay_t<decltype(form<S>)>::kind == Kind::Unit) {
    json::write_string(name, out);
  } else {
    out += "{\"";
    // The name is appended without escaping, so the name tables may hold no quote, backslash or
    // control character.
    out += name;
    out += "\":";
    write_content(s, form<S>, out);
    out += '}';
  }
}

template <class W>
void write_variant(const W& value, std::string& out) {
  // The index selects the name and the visit below selects the type, so the two agree just as long
  // as the name table follows the variant order.
  const std::string_view name = Family<W>::names[value.index()];
  std::visit([&](const auto& s) { write_alternative(s, name, out); }, value.v);
}

// "<kind> variant <Family>::<Name>", what refusals of the content expect.
template <class W>
std::string variant_text(Kind kind, std::string_view name) {
  // For WhereEq in the Step family the text ends in `variant Step::WhereEq`.
  return std::string(record_json::kind_text(kind)) + " " + std::string(Family<W>::prefix) + std::string(name);
}

template <class W, class S, Kind K, class... Ms>
S read_content(JsonCursor& c, const Form<K, Ms...>& f, std::string_view name) {
  // No expected text is built for a newtype: its content is the member's value itself, so refusals
  // come from that member's codec.
  if constexpr (K == Kind::Newtype) {
    return S{std::tuple_element_t<0, std::tuple<Ms...>>::Coder::read(c)};
  } else {
    // Both texts are passed on as views, so they stay in locals that outlive the read.
    const std::string expected = variant_text<W>(K, name);
    const std::string length = record_json::length_text(expected, sizeof...(Ms));
    if constexpr (K == Kind::Tuple) {
      return read_elements<S>(c, f.members, expected, length);
    } else {
      return read_named<S>(c, f.members, expected, length);
    }
  }
}

// Reads the rest of variant I after its tag; `object` tells whether the tag opened an object (the
// tag reader refuses a bare name for a variant with content).
template <class W, std::size_t I>
W read_alternative(JsonCursor& c, bool object) {
  using S = Alternative<W, I>;
  // Decided at compile time: the unit branch has no members to read, and the other branch relies
  // on the tag reader having opened an object.
  if constexpr (std::decay_t<decltype(form<S>)>::kind == Kind::Unit) {
    if (object) {
      c.read_unit();  // a unit variant in object form carries null
      record_json::end_tag(c);
    }
    return S{};
  } else {
    // The value is held in a local because the tag object still has to be closed after its
    // content, before the result is returned.
    W value = read_content<W, S>(c, form<S>, Family<W>::names[I]);
    record_json::end_tag(c);
    return value;
  }
}

template <class W, std::size_t... I>
constexpr auto alternative_readers(std::index_sequence<I...>) {
  // Every reader returns W, whichever alternative it builds, which is what lets them share one
  // array of plain function pointers.
  return std::array<W (*)(JsonCursor&, bool), sizeof...(I)>{&read_alternative<W, I>...};
}

template <class W>
W read_variant(JsonCursor& c) {
  // Built from the same variant size as kVariants, so an id found in that table is a valid index
  // here, and entry id reads the alternative whose name was matched.
  static constexpr auto kReaders =
      alternative_readers<W>(std::make_index_sequence<std::variant_size_v<typename W::Variant>>{});
  const auto [id, object] = record_json::read_tag(c, kVariants<W>);
  return kReaders[id](c, object);
}

// Used without a tag: a condition is a bare object with these four keys, written in this order,
// which is also the order in which an array form is read.
constexpr auto kCaseCondMembers = std::tuple{member("var", &CaseCond::var), member("field", &CaseCond::field),
                                             member("op", &CaseCond::op), member("val", &CaseCond::val)};
// else_val is written unconditionally and required when read; leaving it out is refused like any
// other missing member.
constexpr auto kPlainCaseMembers =
    std::tuple{member("branches", &PlainCase::branches), member("else_val", &PlainCase::else_val)};

}  // namespace

// ---------------------------------------------------------------- public

std::string_view cond_op_name(CondOp op) { return kCondOpVariants[static_cast<std::size_t>(op)].name; }

// The result equals the index that write_variant uses to name a step, as both follow the order of
// Step::Variant.
std::optional<std::size_t> step_variant_id(std::string_view name) { return find_variant(kVariants<Step>, name); }
std::optional<std::size_t> cond_op_variant_id(std::string_view name) { return find_variant(kCondOpVariants, name); }
std::optional<std::size_t> metric_variant_id(std::string_view name) { return find_variant(kMetricVariants, name); }

void serialize_step(const Step& step, std::string& out) { write_variant(step, out); }

// The list codec writes the brackets and commas and hands each element to Codec<Step>, and so to
// serialize_step.
void serialize_step_list(const StepList& steps, std::string& out) { Codec<StepList>::write(steps, out); }

void serialize_score_expr(const ScoreExpr& expr, std::string& out) { write_variant(expr, out); }

void serialize_case_cond(const CaseCond& cond, std::string& out) { write_named(cond, kCaseCondMembers, out); }

void serialize_plain_case(const PlainCase& plain_case, std::string& out) {
  write_named(plain_case, kPlainCaseMembers, out);
}

// Nested steps return here through Codec<Step>, so one call consumes a step with all that it
// contains.
Step deserialize_step(JsonCursor& c) { return read_variant<Step>(c); }

ScoreExpr deserialize_score_expr(JsonCursor& c) { return read_variant<ScoreExpr>(c); }

// The cast holds because the id is a position in the table, which is kept in enum order.
CondOp deserialize_cond_op(JsonCursor& c) { return static_cast<CondOp>(read_unit_enum(c, kCondOpVariants)); }

Metric deserialize_metric(JsonCursor& c) { return static_cast<Metric>(read_unit_enum(c, kMetricVariants)); }

CaseCond deserialize_case_cond(JsonCursor& c) {
  // The count in the second text is written by hand, unlike those of the variants, which come from
  // the row. It must change together with kCaseCondMembers, as must the 2 in the reader of
  // PlainCase below.
  return read_named<CaseCond>(c, kCaseCondMembers, "struct CaseCond", "struct CaseCond with 4 elements");
}

PlainCase deserialize_plain_case(JsonCursor& c) {
  return read_named<PlainCase>(c, kPlainCaseMembers, "struct PlainCase", "struct PlainCase with 2 elements");
}

StepList parse_step_list(std::string_view text) {
  // The lambda names the list codec directly, as no cursor-level reader for a whole list is
  // declared in the header; the other whole-text readers pass such a function instead.
  return JsonCursor::read_whole(text, [](JsonCursor& c) { return Codec<StepList>::read(c); });
}
Step parse_step(std::string_view text) { return JsonCursor::read_whole(text, deserialize_step); }
ScoreExpr parse_score_expr(std::string_view text) { return JsonCursor::read_whole(text, deserialize_score_expr); }
PlainCase parse_plain_case(std::string_view text) { return JsonCursor::read_whole(text, deserialize_plain_case); }
Metric parse_metric(std::string_view text) { return JsonCursor::read_whole(text, deserialize_metric); }

}  // namespace varnoke

/*
 * Reads INSERT INTO into a column list and rows, then builds one document per row: its slug, its
 * vector columns and its payload as sorted JSON text. build_insert_document checks the row against
 * the columns, lists the payload members as names with a source, and hands the list to
 * write_payload, which sorts it and writes the values straight from the row. No json::Object is
 * built for the payload itself.
 */
#include "sql/insert.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "absl/container/inlined_vector.h"

#include "sql/column_value.h"
#include "sql/literals.h"
#include "sql/parser.h"
#include "sql/sql_error.h"

namespace varnoke::sql {

namespace {

std::vector<json::Value> parse_row(Parser& p) {
  p.expect_lparen();
  std::vector<json::Value> row{parse_value(p)};
  while (p.eat(TokenKind::Comma)) row.push_back(parse_value(p));
  p.expect_rparen();
  return row;
}

// A payload member: its name and where its value comes from (a row index or one of the two
// system members).
struct PayloadMember {
  // A view, not a copy: the column names must outlive the member list.
  std::string_view name;
  std::size_t source;
};
using PayloadMembers = absl::InlinedVector<PayloadMember, 16>;
// The two largest indexes stand for the system members; no row is long enough to have a value
// there.
constexpr std::size_t kCollectionMember = SIZE_MAX;
constexpr std::size_t kIdMember = SIZE_MAX - 1;
constexpr std::size_t kInsertionSortLimit = 32;

// As json::write, without its per-call buffer set-up for the scalar kinds a row mostly holds.
void write_member_value(const json::Value& value, std::string& out) {
  switch (value.kind()) {
    case json::Kind::Null: out.append("null"); return;
    case json::Kind::Bool: out.append(value.as_bool() ? "true" : "false"); return;
    case json::Kind::UInt:
    case json::Kind::Int: {
      // The longest 64-bit values take 20 characters, such as 18446744073709551615 or
      // -9223372036854775808, so to_chars cannot run out of room and its error code is not looked
      // at.
      char buf[24];
      char* end = value.kind() == json::Kind::UInt ? std::to_chars(buf, buf + sizeof buf, value.as_u64()).ptr
                                                   : std::to_chars(buf, buf + sizeof buf, value.as_i64()).ptr;
      out.append(buf, end);
      return;
    }
    case json::Kind::Double: json::write_f64(value.as_f64(), out); return;
    case json::Kind::String: json::write_string(value.as_string(), out); return;
    default: json::write(value, out); return;
  }
}

// The members as compact JSON object text, sorted by name; of members sharing a name the last
// one written counts. Byte for byte what writing the equivalent json::Object gives.
void write_payload(PayloadMembers& members, const std::string& collection, const std::string& slug,
                   const std::vector<json::Value>& row, std::string& out) {
  auto by_name = [](const PayloadMember& a, const PayloadMember& b) { return a.name < b.name; };
  if (members.size() <= kInsertionSortLimit) {
    // A stable insertion sort: rows have few columns, and this one allocates nothing.
    for (std::size_t i = 1; i < members.size(); ++i) {
      // Swapping only on strictly smaller names keeps members of the same name in the order they
      // were added, which the duplicate rule below relies on.
      for (std::size_t j = i; j > 0 && by_name(members[j], members[j - 1]); --j) std::swap(members[j], members[j - 1]);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), by_name);
  }
  out.reserve(64 + collection.size() + 2 * slug.size() + 24 * members.size());
  out.push_back('{');
  bool first = true;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Skips all but the last of a run of equal names: columns b, a, a with values 1, 2, 3 sort to
    // a=2, a=3, b=1 and write "a":3,"b":1 after the system members.
    if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
    // The index cannot tell whether a comma is due, since member 0 may have been skipped.
    if (!first) out.push_back(',');
    first = false;
    json::write_string(members[i].name, out);
    out.push_back(':');
    switch (members[i].source) {
      case kCollectionMember: json::write_string(collection, out); break;
      case kIdMember: json::write_string(slug, out); break;
      default: write_member_value(row[members[i].source], out); break;
    }
  }
  out.push_back('}');
}

}  // namespace

void check_collection_column(const std::string& collection, const json::Value& value) {
  if (value.is_string() && value.as_string() == collection) return;
  throw sql_error::invalid_value("_collection must be the table name '" + collection + "', got " +
                                 json::to_string(value));
}

ParsedInsert parse_insert_into(Parser& p) {
  ParsedInsert insert;
  p.expect_keyword(Keyword::Into, "INTO");
  insert.collection = parse_table_name(p);
  p.expect_lparen();
  insert.columns.push_back(p.expect_ident());
  while (p.eat(TokenKind::Comma)) insert.columns.push_back(p.expect_ident());
  p.expect_rparen();
  p.expect_keyword(Keyword::Values, "VALUES");
  insert.rows.push_back(parse_row(p));
  while (p.eat(TokenKind::Comma)) {
    insert.rows.push_back(parse_row(p));
    // Tested after each further row, so 1000000 rows pass and row 1000001 throws before the rest
    // of the text is parsed.
    if (insert.rows.size() > kMaxInsertRows) {
      throw sql_error::invalid_value("INSERT has too many rows (> " + std::to_string(kMaxInsertRows) + ")");
    }
  }
  return insert;
}

Statement build_insert_statement(ParsedInsert insert) {
  if (insert.rows.size() == 1) {
    InsertDocument document = build_insert_document(insert.collection, insert.columns, std::move(insert.rows[0]));
    return Statement::Insert{std::move(insert.collection), std::move(document)};
  }
  std::vector<InsertDocument> documents;
  documents.reserve(insert.rows.size());
  for (auto& row : insert.rows) {
    documents.push_back(build_insert_document(insert.collection, insert.columns, std::move(row)));
  }
  return Statement::InsertMany{std::move(insert.collection), std::move(documents)};
}

InsertDocument build_insert_document(const std::string& collection, const std::vector<std::string>& columns,
                                     std::vector<json::Value> row) {
  // Must come first: the loops below index row by column position.
  if (columns.size() != row.size()) throw sql_error::field_count_mismatch(columns.size(), row.size());
  InsertDocument document;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] != "_key") continue;
    if (!row[i].is_string()) throw sql_error::invalid_value("_key must be a string, got " + json::to_string(row[i]));
    // Collection users with key '42' gives the slug users/42; without a _key column the slug stays
    // empty and no system _id member is added.
    document.slug = collection + "/" + row[i].as_string();
    break;
  }
  PayloadMembers members;
  members.reserve(columns.size() + 2);
  // System members go in ahead of the columns, so a listed _id or _collection column sorts after
  // them and its value is the one written.
  members.push_back({"_collection", kCollectionMember});
  if (!document.slug.empty()) members.push_back({"_id", kIdMember});
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // A false result keeps the column out of the payload.
    if (!file_column_value(columns[i], row[i], document.vectors)) continue;
    if (columns[i] == "_collection") check_collection_column(collection, row[i]);
    members.push_back({columns[i], i});
  }
  write_payload(members, collection, document.slug, row, document.payload);
  return document;
}

}  // namespace varnoke::sql

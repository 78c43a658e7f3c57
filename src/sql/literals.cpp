/*
 * Turns tokens at the parser's current position into strings, numbers, vectors, JSON values and
 * encoded column paths. The readers build on one another: counts go through the number reader,
 * vectors through the list reader, and the value reader hands over to the list and geometry
 * readers. They consume tokens as they go and do not put them back on an error, so a caller that
 * wants to choose between forms has to peek first. Written and bound vector elements pass the same
 * narrowing check.
 */
#include "sql/literals.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "sql/char_class.h"
#include "sql/number_text.h"
#include "sql/sql_error.h"

namespace varnoke::sql {

namespace {

// Milliseconds since the Unix epoch, now.
json::Value now_millis() {
  // Read while the statement is parsed, so the time is fixed in the parsed value, and two NOW() in
  // one statement may differ.
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return json::Value(static_cast<std::int64_t>(ms));
}

json::Value geometry_from_geojson(Parser& p) {
  p.expect_lparen();
  // The text may also come from a $n bound to a string.
  std::string text = parse_string_literal(p);
  p.expect_rparen();
  json::Value value;
  try {
    value = json::parse(text);
  } catch (const JsonError& e) {
    throw geojson_invalid_json_error(e);
  }
  // Only the presence of the members is tested, not the value of "type" or the shape of the
  // coordinates. {"type":"Point","coordinates":[1,2]} passes.
  bool geometry =
      value.get("type") != nullptr && (value.get("coordinates") != nullptr || value.get("geometries") != nullptr);
  if (!geometry) {
    throw sql_error::invalid_value(
        "ST_GeomFromGeoJSON: not a valid GeoJSON geometry (must have \"type\" and \"coordinates\" or \"geometries\")");
  }
  return value;
}

json::Value number_list_value(Parser& p) {
  json::Array out;
  // Elements are narrowed to 32 bits and widened again, so a written 0.1 is held as about
  // 0.100000001.
  for (float f : parse_number_list(p)) out.emplace_back(static_cast<double>(f));
  return json::Value(std::move(out));
}

}  // namespace

float vector_element(double x) {
  float f = static_cast<float>(x);
  // Tests the narrowed value: 1e39 is finite as a double but beyond the largest float, about
  // 3.4e38, and is refused.
  if (!std::isfinite(f)) throw sql_error::invalid_value("vector element out of f32 range: " + float_debug_text(x));
  return f;
}

std::string parse_string_literal(Parser& p) {
  const Token& token = p.advance();
  switch (token.kind) {
    case TokenKind::Str: return token.text;
    case TokenKind::Param: {
      const json::Value& v = p.param(token.param);
      if (!v.is_string()) throw sql_error::param_type(token.param, "string");
      return v.as_string();
    }
    // The token has been consumed by now, so the error is built from the token itself and not from
    // the parser's position.
    default: throw Parser::error_at(token, "string literal");
  }
}

std::string parse_encoded_argument(Parser& p, std::string_view function) {
  std::string text = parse_string_literal(p);
  // `a_b` passes and `a__b` is refused, because the doubled underscore would read as a further
  // part of the name.
  if (text.find("__") != std::string::npos) {
    throw sql_error::invalid_value(std::string(function) + " argument must not contain \"__\"");
  }
  return text;
}

double parse_number(Parser& p) {
  const Token& token = p.advance();
  switch (token.kind) {
    case TokenKind::Num: return token.number;
    case TokenKind::Param: {
      const json::Value& v = p.param(token.param);
      if (!v.is_number()) throw sql_error::param_type(token.param, "number");
      return v.as_f64();
    }
    default: throw Parser::error_at(token, "number");
  }
}

ExactNumber parse_compared_number(Parser& p) {
  // Takes the exact form, since a double cannot hold every 64-bit integer: 9007199254740993 would
  // turn into 9007199254740992.
  if (p.at(TokenKind::Num)) return p.advance().exact;
  if (p.at(TokenKind::Param)) {
    const Token& token = p.advance();
    const json::Value& v = p.param(token.param);
    if (!v.is_number()) throw sql_error::param_type(token.param, "number");
    return ExactNumber::of(v);
  }
  // Reached only for a token that is neither Num nor Param, so parse_number always throws here;
  // the call reuses its error.
  return ExactNumber::floating(parse_number(p));
}

std::uint64_t parse_count(Parser& p) {
  double x = parse_number(p);
  // -0.5 is refused and not rounded to 0, whereas -0 passes, as it does not compare less than 0.0.
  // 2.9 gives 2.
  if (!std::isfinite(x) || x < 0.0) {
    throw sql_error::invalid_value("expected non-negative integer, got " + float_display_text(x));
  }
  constexpr double kLimit = 18446744073709551616.0;  // 2^64
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so the limit must be
  // tested before the cast.
  if (x >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

json::Value parse_value(Parser& p) {
  const Token& current = p.peek();
  if (current.is(TokenKind::Ident)) {
    // NOW and ST_GEOMFROMGEOJSON are ordinary identifiers, matched in any case. Another identifier
    // falls through to the error at the end.
    std::string upper = to_upper_unicode(current.text);
    if (upper == "NOW") {
      p.advance();
      p.expect_lparen();
      p.expect_rparen();
      return now_millis();
    }
    if (upper == "ST_GEOMFROMGEOJSON") {
      p.advance();
      return geometry_from_geojson(p);
    }
  }
  // Decided on the peeked token, because parse_number_list consumes the bracket itself.
  if (current.is(TokenKind::LBracket)) return number_list_value(p);
  const Token& token = p.advance();
  switch (token.kind) {
    case TokenKind::Kw:
      if (token.keyword == Keyword::Null) return json::Value(nullptr);
      if (token.keyword == Keyword::True) return json::Value(true);
      if (token.keyword == Keyword::False) return json::Value(false);
      break;
    case TokenKind::Str: return json::Value(token.text);
    case TokenKind::Num:
      // The lexer turns a run of digits too long for a double into infinity, which JSON cannot
      // hold.
      if (!std::isfinite(token.number)) throw sql_error::invalid_number(float_display_text(token.number));
      return json::Value(token.number);
    case TokenKind::Param: return p.param(token.param);
    default: break;
  }
  throw Parser::error_at(token, "value");
}

json::Value parse_compared_value(Parser& p) {
  const Token& current = p.peek();
  // Only integer literals take this way; floats, $n and the other forms go on to parse_value with
  // nothing consumed.
  if (current.is(TokenKind::Num) && current.exact.is_integer()) return p.advance().exact.value();
  return parse_value(p);
}

std::vector<float> parse_number_list(Parser& p) {
  p.expect_lbracket();
  std::vector<float> out;
  for (;;) {
    // Commas are skipped wherever they stand, so `[1 2]` and `[1,,2]` both give two elements and
    // `[]` gives none. A $n inside the brackets is refused.
    const Token& token = p.peek();
    switch (token.kind) {
      case TokenKind::Num:
        out.push_back(vector_element(token.number));
        p.advance();
        break;
      case TokenKind::Comma: p.advance(); break;
      case TokenKind::RBracket: p.advance(); return out;
      // The lexer joins a minus to a digit that follows it directly, so this case serves `- 5`
      // with a space between.
      case TokenKind::Dash: {
        p.advance();
        const Token& next = p.advance();
        if (!next.is(TokenKind::Num)) throw sql_error::expected("number after -", next.debug_fmt());
        out.push_back(vector_element(-next.number));
        break;
      }
      default: throw sql_error::expected("number or ]", token.debug_fmt());
    }
  }
}

std::vector<float> convert_param_vector(const json::Array& values, std::uint64_t n) {
  std::vector<float> out;
  out.reserve(values.size());
  for (const json::Value& v : values) {
    if (!v.is_number()) throw sql_error::param_type(n, "array of numbers");
    out.push_back(vector_element(v.as_f64()));
  }
  return out;
}

std::vector<float> parse_vector(Parser& p) {
  if (!p.at(TokenKind::Param)) return parse_number_list(p);
  std::uint64_t n = p.advance().param;
  const json::Value& v = p.param(n);
  if (!v.is_array()) throw sql_error::param_type(n, "array of numbers");
  return convert_param_vector(v.as_array(), n);
}

std::string path_key_text(Parser& p) {
  const Token& token = p.peek();
  switch (token.kind) {
    // A keyword key loses its case: `->ORDER` gives order, while `->'ORDER'` keeps the capitals.
    case TokenKind::Kw: return std::string(as_str(p.advance().keyword));
    case TokenKind::Ident:
    case TokenKind::Str: return p.advance().text;
    default: return std::string();
  }
}

std::string parse_json_path(Parser& p, std::string column) {
  // `data->a->b` gives "__JP_OBJ__data__a__b" and `data->a->>b` gives "__JP_TEXT__data__a__b".
  if (!p.at(TokenKind::Arrow) && !p.at(TokenKind::LongArrow)) return column;
  std::string path = std::move(column);
  bool text_form = false;
  for (;;) {
    if (p.eat(TokenKind::Arrow)) {
      path += "__";
      path += path_key_text(p);
    } else if (p.eat(TokenKind::LongArrow)) {
      path += "__";
      path += path_key_text(p);
      text_form = true;
      // `->>` ends the path; an arrow after its key is left for the caller.
      break;
    } else {
      break;
    }
  }
  return (text_form ? "__JP_TEXT__" : "__JP_OBJ__") + path;
}

std::optional<std::string> parse_from_target(Parser& p) {
  if (p.eat_keyword(Keyword::All)) return std::nullopt;
  if (!p.at(TokenKind::Ident)) throw p.error_here("collection name or ALL");
  std::string name = p.advance().text;
  if (!p.eat(TokenKind::Dot)) return name;
  // The name after the dot is read before the schema is checked, so a missing name is reported
  // first. The schema, public in any ASCII case, is dropped from the result.
  std::string inner = p.expect_ident();
  if (!equals_ignore_ascii_case(name, "public")) throw sql_error::schema_not_found(name);
  return inner;
}

SqlError geojson_invalid_json_error(const JsonError& error) {
  return sql_error::invalid_value(std::string("ST_GeomFromGeoJSON: invalid JSON: ") + error.what());
}

}  // namespace varnoke::sql

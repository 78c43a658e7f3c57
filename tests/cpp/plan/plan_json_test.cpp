/*
 * Fixes the JSON form of plans: steps, score expressions, CASE conditions and metrics are parsed,
 * written back and compared with values built in C++. The example tables are tied to their models
 * by position, so examples, models and the alternatives of the variant have to keep one order.
 * Other accepted spellings are checked by the text they are written back as or by the value they
 * give. Refused input goes through error_of, which turns the exception into text so that its
 * wording, line and column can be compared. The nesting tests generate deep input on both sides of
 * the limit.
 */
#include "plan/plan_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/error.h"
#include "common/json_cursor.h"

namespace varnoke {
namespace {

// The serializers append to the string they are given, so each call here starts with a fresh one;
// reusing a string without clearing it would join two texts.
std::string write_step(const Step& s) {
  std::string out;
  serialize_step(s, out);
  return out;
}

std::string write_expr(const ScoreExpr& e) {
  std::string out;
  serialize_score_expr(e, out);
  return out;
}

// Runs f and returns the text of the JsonError it throws. An exception of another type is not
// caught here and fails the test by itself. Input that is accepted by mistake gives "<no error>",
// which then shows up in the comparison.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const JsonError& e) {
    return e.what();
  }
  return "<no error>";
}

std::string step_error(std::string_view text) {
  return error_of([&] { parse_step(text); });
}
std::string expr_error(std::string_view text) {
  return error_of([&] { parse_score_expr(text); });
}
std::string case_error(std::string_view text) {
  return error_of([&] { parse_plain_case(text); });
}

// One text per step, in the order of the alternatives of Step::Variant: the position of an entry
// is the index its parsed step must report. step_model lists the same steps in the same order, and
// one test picks entries by number, so a new step has to be inserted at the same place in both
// lists. The texts are in the exact form the writer gives, down to 18.0 for a float bound and 30
// for an integer one.
constexpr const char* kStepExamples[] = {
    R"({"One":123})",
    R"({"Many":[17,42]})",
    R"({"Collection":901})",
    R"("All")",
    R"({"Forward":77})",
    R"({"Backward":77})",
    R"({"Hops":3})",
    R"({"HopsTyped":{"type_hash":77,"min_depth":1,"max_depth":3}})",
    R"("Leaves")",
    R"("Roots")",
    R"({"WhereEq":["age",30]})",
    R"({"WhereNeq":["status","closed"]})",
    R"({"WhereGt":["age",30]})",
    R"({"WhereLt":["price",9.5]})",
    R"({"WhereGte":["age",18.0]})",
    R"({"WhereLte":["age",65.0]})",
    R"({"WhereBetween":["age",18.0,65.0]})",
    R"({"WhereIn":["city",["Oslo","Rome"]]})",
    R"({"ArrayContains":["tags",["red","blue"]]})",
    R"({"Like":["name","Al%",true]})",
    R"({"StDWithin":[48.5,11.5,250.0]})",
    R"({"StContainsPoint":[48.5,11.5]})",
    R"({"StWithin":[[48.0,11.0],[48.0,12.0],[49.0,12.0],[48.0,11.0]]})",
    R"({"StContains":[[48.0,11.0],[48.0,12.0],[49.0,12.0]]})",
    R"({"StIntersects":[[48.0,11.0],[49.0,12.0]]})",
    R"({"StDistance":["location",48.5,11.5,800.0]})",
    R"({"StLength":["route",500.0]})",
    R"({"StPerimeter":["site",120.0]})",
    R"({"StArea":["site",900.0]})",
    R"({"VectorNear":{"field":"embedding","query":[0.25,-1.0,3.5],"k":10}})",
    R"({"SearchFilter":["graph database",2]})",
    R"({"Bm25Filter":["body","graph database",0.5]})",
    R"({"ScoreProject":[[{"Bm25":{"field":"body","query":"graph"}},"score"]]})",
    R"({"WhereIsNull":["email",false]})",
    R"({"WhereNot":{"WhereEq":["status","closed"]}})",
    R"({"WhereOr":[[{"WhereEq":["city","Oslo"]}],[{"WhereGt":["age",65.0]}]]})",
    R"({"Intersect":[{"Collection":902},{"WhereEq":["active",true]}]})",
    R"({"Union":[{"Collection":902}]})",
    R"({"Subtract":[{"Many":[17]}]})",
    R"({"GroupBy":["city"]})",
    R"({"Having":[{"WhereGt":["total",100.0]}]})",
    R"("Distinct")",
    R"({"Sort":[["age",false],["name",true]]})",
    R"({"SortByVector":{"field":"embedding","query":[1.0,0.0],"metric":"Cosine"}})",
    R"({"SortByExpr":{"expr":{"Field":"rating"},"ascending":false}})",
    R"({"Skip":20})",
    R"({"Take":10})",
    R"({"Select":["name","age"]})",
};

TEST(PlanJsonStep, EveryExampleRoundTripsByteForByte) {
  for (std::size_t i = 0; i < std::size(kStepExamples); ++i) {
    std::string_view text = kStepExamples[i];
    SCOPED_TRACE(text);
    Step step = parse_step(text);
    // Comparing the position with the index catches an entry in the wrong place as well as a name
    // that is mapped to the wrong step.
    EXPECT_EQ(step.index(), i);
    EXPECT_EQ(write_step(step), text);
    // The copy matters for steps that hold other steps, such as WhereNot and WhereOr: their
    // contents have to be copied and compared too.
    Step copy = step;
    EXPECT_EQ(copy, step);
  }
  // The number in SearchFilter is optional. The table covers it with 2, so the null form is
  // checked here.
  EXPECT_EQ(write_step(parse_step(R"({"SearchFilter":["graph database",null]})")),
            R"({"SearchFilter":["graph database",null]})");
}

// The model of each example, in the same order: the text is what the writer produces for the model
// and what the reader makes of the text, field for field.
Step step_model(std::size_t i) {
  // The first ring ends on its starting point, the second does not, and the third has just two
  // points. All three pass through reader and writer as they are: a ring is neither closed nor
  // rejected for being short.
  const Polygon square{{48.0, 11.0}, {48.0, 12.0}, {49.0, 12.0}, {48.0, 11.0}};
  const Polygon triangle{{48.0, 11.0}, {48.0, 12.0}, {49.0, 12.0}};
  const Polygon segment{{48.0, 11.0}, {49.0, 12.0}};
  const ScoreExpr bm25 = ScoreExpr::Bm25{"body", "graph"};
  // The kind of a number literal is part of the model. WhereGt holds the integer 30 because its
  // text says 30, and WhereGte the float 18.0; with 18 instead, the written text would lose its
  // fraction and no longer match.
  const Step models[] = {
      Step::One{123},
      Step::Many{{17, 42}},
      Step::Collection{901},
      Step::All{},
      Step::Forward{77},
      Step::Backward{77},
      Step::Hops{3},
      Step::HopsTyped{77, 1, 3},
      Step::Leaves{},
      Step::Roots{},
      Step::WhereEq{"age", 30},
      Step::WhereNeq{"status", "closed"},
      Step::WhereGt{"age", 30},
      Step::WhereLt{"price", 9.5},
      Step::WhereGte{"age", 18.0},
      Step::WhereLte{"age", 65.0},
      Step::WhereBetween{"age", 18.0, 65.0},
      Step::WhereIn{"city", {"Oslo", "Rome"}},
      Step::ArrayContains{"tags", {"red", "blue"}},
      Step::Like{"name", "Al%", true},
      Step::StDWithin{48.5, 11.5, 250.0},
      Step::StContainsPoint{48.5, 11.5},
      Step::StWithin{square},
      Step::StContains{triangle},
      Step::StIntersects{segment},
      Step::StDistance{"location", 48.5, 11.5, 800.0},
      Step::StLength{"route", 500.0},
      Step::StPerimeter{"site", 120.0},
      Step::StArea{"site", 900.0},
      Step::VectorNear{"embedding", {0.25f, -1.0f, 3.5f}, 10},
      Step::SearchFilter{"graph database", 2u},
      Step::Bm25Filter{"body", "graph database", 0.5},
      Step::ScoreProject{{ScoreProjection{bm25, "score"}}},
      Step::WhereIsNull{"email", false},
      Step::WhereNot{Step(Step::WhereEq{"status", "closed"})},
      Step::WhereOr{{{Step::WhereEq{"city", "Oslo"}}, {Step::WhereGt{"age", 65.0}}}},
      Step::Intersect{{Step::Collection{902}, Step::WhereEq{"active", true}}},
      Step::Union{{Step::Collection{902}}},
      Step::Subtract{{Step::Many{{17}}}},
      Step::GroupBy{{"city"}},
      Step::Having{{Step::WhereGt{"total", 100.0}}},
      Step::Distinct{},
      Step::Sort{{{"age", false}, {"name", true}}},
      Step::SortByVector{"embedding", {1.0f, 0.0f}, Metric::Cosine},
      Step::SortByExpr{ScoreExpr::Field{"rating"}, false},
      Step::Skip{20},
      Step::Take{10},
      Step::Select{{"name", "age"}},
  };
  // Stops the build when one list gets an entry the other lacks; otherwise an index taken from the
  // examples could run past the models.
  static_assert(std::size(models) == std::size(kStepExamples));
  return models[i];
}

TEST(PlanJsonStep, EveryExampleIsItsModel) {
  // Ties the table to the type: an alternative added to the variant without an example does not
  // compile, so a new step cannot be left out of these tests.
  static_assert(std::size(kStepExamples) == std::variant_size_v<Step::Variant>);
  for (std::size_t i = 0; i < std::size(kStepExamples); ++i) {
    SCOPED_TRACE(kStepExamples[i]);
    const Step model = step_model(i);
    EXPECT_EQ(model.index(), i);
    // Writer and reader are each compared with the model. A round trip alone would still pass if
    // both of them swapped the same two fields.
    EXPECT_EQ(write_step(model), kStepExamples[i]);
    EXPECT_EQ(parse_step(kStepExamples[i]), model);
  }
}

TEST(PlanJsonStep, ExamplesReadIntoTheModel) {
  // These numbers are positions in kStepExamples, for instance 7 for HopsTyped and 29 for
  // VectorNear. An example inserted before them moves them, and the numbers here have to follow.
  EXPECT_EQ(parse_step(kStepExamples[7]), Step(Step::HopsTyped{77, 1, 3}));
  EXPECT_EQ(parse_step(kStepExamples[29]), Step(Step::VectorNear{"embedding", {0.25f, -1.0f, 3.5f}, 10}));
  EXPECT_EQ(parse_step(kStepExamples[22]),
            Step(Step::StWithin{{{48.0, 11.0}, {48.0, 12.0}, {49.0, 12.0}, {48.0, 11.0}}}));
  EXPECT_EQ(parse_step(kStepExamples[34]), Step(Step::WhereNot{Step(Step::WhereEq{"status", "closed"})}));
  EXPECT_EQ(parse_step(kStepExamples[43]), Step(Step::SortByVector{"embedding", {1.0f, 0.0f}, Metric::Cosine}));
  EXPECT_EQ(parse_step(kStepExamples[44]), Step(Step::SortByExpr{ScoreExpr::Field{"rating"}, false}));
  EXPECT_EQ(parse_step(R"({"SearchFilter":["q",null]})"), Step(Step::SearchFilter{"q", std::nullopt}));
  EXPECT_EQ(parse_step(R"({"SearchFilter":["q",0]})"), Step(Step::SearchFilter{"q", 0u}));
  // A filter with the number 0 and one without a number are different steps, just as 0 and null
  // are different in the text.
  EXPECT_NE(Step(Step::SearchFilter{"q", 0u}), Step(Step::SearchFilter{"q", std::nullopt}));
}

TEST(PlanJsonStep, StepListRoundTrips) {
  const std::string text = R"([{"Collection":901},{"WhereGt":["age",30.0]},{"Sort":[["age",false]]},{"Take":10}])";
  StepList steps = parse_step_list(text);
  ASSERT_EQ(steps.size(), 4u);
  std::string out;
  serialize_step_list(steps, out);
  EXPECT_EQ(out, text);
  out.clear();
  serialize_step_list(StepList{}, out);
  EXPECT_EQ(out, "[]");
}

TEST(PlanJsonStep, LenientForms) {
  struct Case {
    const char* text;
    const char* written;
  };
  // Each text is accepted, and the second string is the single form it is written back in. A step
  // without data may come as an object holding null. A step with named fields takes them in a
  // different order, skips a member it does not know (note), and also accepts an array in declared
  // order. Bounds and compared values keep their number kind, 30 or 30.0, but coordinates and
  // vector elements are floats, so 1 comes back as 1.0. Object values get sorted keys.
  const Case cases[] = {
      {R"({"All":null})", R"("All")"},
      {R"({"WhereGt":["age",30]})", R"({"WhereGt":["age",30]})"},
      {R"({"WhereGt":["age",30.0]})", R"({"WhereGt":["age",30.0]})"},
      {R"({"WhereEq":["age",30.0]})", R"({"WhereEq":["age",30.0]})"},
      {R"({"WhereEq":["age",30]})", R"({"WhereEq":["age",30]})"},
      {R"({"One":18446744073709551615})", R"({"One":18446744073709551615})"},
      {R"({"HopsTyped":{"max_depth":3,"type_hash":77,"note":[1,{"x":[]}],"min_depth":1}})",
       R"({"HopsTyped":{"type_hash":77,"min_depth":1,"max_depth":3}})"},
      {R"({"HopsTyped":[77,1,3]})", R"({"HopsTyped":{"type_hash":77,"min_depth":1,"max_depth":3}})"},
      {R"({"WhereEq":["x",{"b":1,"a":2}]})", R"({"WhereEq":["x",{"a":2,"b":1}]})"},
      {R"({"SortByVector":{"field":"e","query":[],"metric":{"L2":null}}})",
       R"({"SortByVector":{"field":"e","query":[],"metric":"L2"}})"},
      {" { \"Take\" :\n 10 } ", R"({"Take":10})"},
      {R"({"Many":[]})", R"({"Many":[]})"},
      {R"({"WhereOr":[]})", R"({"WhereOr":[]})"},
      {R"({"Leaves":null})", R"("Leaves")"},
      {R"({"Distinct":null})", R"("Distinct")"},
      {R"({"StDWithin":[1,2,3]})", R"({"StDWithin":[1.0,2.0,3.0]})"},
      {R"({"VectorNear":{"k":2,"query":[1],"field":"e"}})", R"({"VectorNear":{"field":"e","query":[1.0],"k":2}})"},
      {R"({"VectorNear":["e",[1],2]})", R"({"VectorNear":{"field":"e","query":[1.0],"k":2}})"},
      {R"({"SortByVector":["e",[],"Dot"]})", R"({"SortByVector":{"field":"e","query":[],"metric":"Dot"}})"},
      {R"({"SortByExpr":{"ascending":true,"expr":{"Lit":1}}})",
       R"({"SortByExpr":{"expr":{"Lit":1.0},"ascending":true}})"},
      {R"({"SortByExpr":[{"Lit":1},true]})", R"({"SortByExpr":{"expr":{"Lit":1.0},"ascending":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(write_step(parse_step(c.text)), c.written);
  }
}

TEST(PlanJsonStep, WriterForms) {
  // A double is written plainly at 1e15 and with an exponent at 1e16; among small values, 0.00001
  // is still plain and 0.000001 is not. The plain form of a whole number ends in .0, which makes
  // it read back as a float and not as an integer.
  EXPECT_EQ(write_step(Step::WhereGt{"a", 1e16}), R"({"WhereGt":["a",1e+16]})");
  EXPECT_EQ(write_step(Step::WhereGt{"a", 1e15}), R"({"WhereGt":["a",1000000000000000.0]})");
  EXPECT_EQ(write_step(Step::WhereGt{"a", 0.00001}), R"({"WhereGt":["a",0.00001]})");
  EXPECT_EQ(write_step(Step::WhereGt{"a", 0.000001}), R"({"WhereGt":["a",1e-6]})");
  // The sign of zero is kept, which a comparison of the two numbers would not notice since -0.0
  // equals 0.0.
  EXPECT_EQ(write_step(Step::WhereGt{"a", -0.0}), R"({"WhereGt":["a",-0.0]})");
  // Vector elements are 32-bit floats and are written with the few digits that identify them: 0.1f
  // gives 0.1, not the longer digits of the same value as a double. The switch to an exponent also
  // differs from that of doubles, as 0.000001 stays plain here.
  EXPECT_EQ(write_step(Step::VectorNear{"v", {0.1f, 0.000001f, 1e13f}, 1}),
            R"({"VectorNear":{"field":"v","query":[0.1,0.000001,1e+13],"k":1}})");
  // Quote, backslash, newline and the control byte 0x01 are escaped. The byte 0x7f and the two
  // UTF-8 bytes of the accented letter go out unchanged.
  EXPECT_EQ(write_step(Step::WhereEq{"q\"b\\n\n\x01\x7f\xc3\xa9", nullptr}),
            "{\"WhereEq\":[\"q\\\"b\\\\n\\n\\u0001\x7f\xc3\xa9\",null]}");
}

TEST(PlanJsonStep, NonFiniteFloatsAreWrittenNullAndRefused) {
  // JSON has no infinity and no NaN, so the writer puts null in their place, and the reader does
  // not accept null as a number. Such a step can be written but not read back, and a caller that
  // stores plans has to keep these values out.
  std::string text = write_step(Step::WhereGt{"age", std::numeric_limits<double>::infinity()});
  EXPECT_EQ(text, R"({"WhereGt":["age",null]})");
  // The column is that of the last byte read: null takes columns 19 to 22 of this text.
  EXPECT_EQ(step_error(text), "invalid type: null, expected f64 at line 1 column 22");
  text = write_step(Step::VectorNear{"v", {std::nanf("")}, 1});
  EXPECT_EQ(text, R"({"VectorNear":{"field":"v","query":[null],"k":1}})");
  EXPECT_EQ(step_error(text), "invalid type: null, expected f32 at line 1 column 40");
}

TEST(PlanJsonStep, Refusals) {
  // The whole message is compared, so a change in wording or in the reported position breaks the
  // test as much as accepting the input would.
  struct Case {
    const char* text;
    const char* message;
  };
  // The wrong kind of value is an "invalid type" (123.0 for an integer), and the right kind out of
  // range an "invalid value" (-1, or 4294967296 where 32 bits are expected). A short tuple is
  // reported by its length, a long one as trailing characters at the extra element. A missing
  // field is noticed at the closing brace, a repeated one at its second name. An object has to
  // hold exactly one step, so both {} and a second member are refused. Columns restart after a
  // newline, as the text with the lone minus shows.
  const Case cases[] = {
      {R"("One")", "invalid type: unit variant, expected newtype variant at line 1 column 5"},
      {R"("WhereEq")", "invalid type: unit variant, expected tuple variant at line 1 column 9"},
      {R"("HopsTyped")", "invalid type: unit variant, expected struct variant at line 1 column 11"},
      {R"({"One":123.0})", "invalid type: floating point `123.0`, expected u64 at line 1 column 12"},
      {R"({"One":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 10"},
      {R"({"One":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"One":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 10"},
      {R"({"Hops":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
      {R"({"Take":true})", "invalid type: boolean `true`, expected usize at line 1 column 12"},
      {R"({"WhereBetween":["age",18.0]})",
       "invalid length 2, expected tuple variant Step::WhereBetween with 3 elements at line 1 column 28"},
      {R"({"WhereEq":["age",30,1]})", "trailing characters at line 1 column 22"},
      {R"({"WhereEq":["age",30,]})", "trailing comma at line 1 column 22"},
      {R"({"WhereEq":{"field":"age"}})", "invalid type: map, expected tuple variant Step::WhereEq at line 1 column 11"},
      {R"({"HopsTyped":{"type_hash":77,"min_depth":1}})", "missing field `max_depth` at line 1 column 43"},
      {R"({"HopsTyped":5})", "invalid type: integer `5`, expected struct variant Step::HopsTyped at line 1 column 14"},
      {R"({"HopsTyped":[77,1]})",
       "invalid length 2, expected struct variant Step::HopsTyped with 3 elements at line 1 column 19"},
      {R"({"VectorNear":{"field":"e","query":[],"k":1,"k":2}})", "duplicate field `k` at line 1 column 47"},
      {R"({"SearchFilter":["q"]})",
       "invalid length 1, expected tuple variant Step::SearchFilter with 2 elements at line 1 column 21"},
      {R"({"Sort":[["a"]]})", "invalid length 1, expected a tuple of size 2 at line 1 column 14"},
      {R"({"StWithin":[[1.0,2.0,3.0]]})", "trailing characters at line 1 column 23"},
      {R"({"Like":["a","b",1]})", "invalid type: integer `1`, expected a boolean at line 1 column 18"},
      {R"({"Many":5})", "invalid type: integer `5`, expected a sequence at line 1 column 9"},
      {R"({"All":1})", "invalid type: integer `1`, expected unit at line 1 column 8"},
      {R"({"SortByVector":{"field":"e","query":[],"metric":"l2"}})",
       "unknown variant `l2`, expected one of `Cosine`, `L2`, `Dot`, `L1` at line 1 column 53"},
      {R"({"One":1,"Many":[2]})", "expected value at line 1 column 8"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"One" 1})", "expected `:` at line 1 column 8"},
      {R"({"One":)", "EOF while parsing a value at line 1 column 7"},
      {R"({"One":1)", "EOF while parsing an object at line 1 column 8"},
      {R"({"Many":[1,)", "EOF while parsing a value at line 1 column 11"},
      {R"({"Many":[1)", "EOF while parsing a list at line 1 column 10"},
      {R"(5)", "expected value at line 1 column 1"},
      {"{\"One\":\n  -}", "invalid number at line 2 column 4"},
      {R"({"Many":[-1]})", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"Skip":-1})", "invalid value: integer `-1`, expected usize at line 1 column 10"},
      {R"({"VectorNear":{"field":"e","query":[],"k":-1}})",
       "invalid value: integer `-1`, expected usize at line 1 column 44"},
      {R"({"HopsTyped":{"type_hash":-1,"min_depth":1,"max_depth":1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 28"},
      {R"({"HopsTyped":{"type_hash":1,"min_depth":4294967296,"max_depth":1}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
      {R"({"SearchFilter":["q",4294967296]})", "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
      {R"({"SearchFilter":["q","1"]})", "invalid type: string \"1\", expected u32 at line 1 column 24"},
      {R"({"WhereIsNull":["f",null]})", "invalid type: null, expected a boolean at line 1 column 24"},
      {R"({"Bm25Filter":["f","q",true]})", "invalid type: boolean `true`, expected f64 at line 1 column 27"},
      {R"({"StDistance":["f",1.0,2.0]})",
       "invalid length 3, expected tuple variant Step::StDistance with 4 elements at line 1 column 27"},
      {R"({"ScoreProject":[[{"Lit":1.0}]]})", "invalid length 1, expected a tuple of size 2 at line 1 column 30"},
      {R"({"ScoreProject":[[{"Lit":1.0},1]]})", "invalid type: integer `1`, expected a string at line 1 column 31"},
      {R"({"StWithin":[[1.0]]})", "invalid length 1, expected an array of length 2 at line 1 column 18"},
      {R"({"SortByExpr":{"ascending":true}})", "missing field `expr` at line 1 column 32"},
      {R"({"SortByVector":{"field":"e","query":[],"metric":"Manhattan"}})",
       "unknown variant `Manhattan`, expected one of `Cosine`, `L2`, `Dot`, `L1` at line 1 column 60"},
      {R"({"WhereNot":"One"})", "invalid type: unit variant, expected newtype variant at line 1 column 17"},
      {R"({"WhereOr":[5]})", "invalid type: integer `5`, expected a sequence at line 1 column 13"},
      {R"({"Intersect":{}})", "invalid type: map, expected a sequence at line 1 column 13"},
      {R"({"GroupBy":[1]})", "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"({"WhereIn":["f",{}]})", "invalid type: map, expected a sequence at line 1 column 16"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(step_error(c.text), c.message) << c.text;
  }
}

TEST(PlanJsonStep, UnknownVariantListsAllNames) {
  // Names are matched with regard to case. The message lists them in the order of the variant, and
  // the same order gives the ids: Select is the 48th name and has id 47.
  EXPECT_EQ(step_error(R"({"one":123})"),
            "unknown variant `one`, expected one of `One`, `Many`, `Collection`, `All`, `Forward`, `Backward`, "
            "`Hops`, `HopsTyped`, `Leaves`, `Roots`, `WhereEq`, `WhereNeq`, `WhereGt`, `WhereLt`, `WhereGte`, "
            "`WhereLte`, `WhereBetween`, `WhereIn`, `ArrayContains`, `Like`, `StDWithin`, `StContainsPoint`, "
            "`StWithin`, `StContains`, `StIntersects`, `StDistance`, `StLength`, `StPerimeter`, `StArea`, "
            "`VectorNear`, `SearchFilter`, `Bm25Filter`, `ScoreProject`, `WhereIsNull`, `WhereNot`, `WhereOr`, "
            "`Intersect`, `Union`, `Subtract`, `GroupBy`, `Having`, `Distinct`, `Sort`, `SortByVector`, "
            "`SortByExpr`, `Skip`, `Take`, `Select` at line 1 column 6");
  EXPECT_EQ(step_variant_id("Select"), 47u);
  EXPECT_EQ(step_variant_id("select"), std::nullopt);
}

TEST(PlanJsonStep, StoredListTrailingText) {
  EXPECT_EQ(parse_step_list(" [\"All\"] \n").size(), 1u);
  // Whitespace around a stored list is accepted, anything else after it is not. The list takes
  // columns 1 to 7, the space is 8 and x is 9.
  EXPECT_EQ(error_of([] { parse_step_list(R"(["All"] x)"); }), "trailing characters at line 1 column 9");
}

// Builds a list with one step wrapped in depth negations. The brackets open depth + 1 levels: the
// list itself and one object for each WhereNot. The innermost step is a bare string and opens
// none.
std::string nested_where_not(int depth) {
  std::string text = "[";
  for (int i = 0; i < depth; ++i) text += R"({"WhereNot":)";
  text += R"("All")";
  text.append(static_cast<std::size_t>(depth), '}');
  return text + "]";
}

TEST(PlanJsonStep, NestingBudget) {
  // 126 objects inside the list make 127 levels, the deepest that is read. The output is compared
  // as well, so the writer has to cope with the same depth.
  StepList steps = parse_step_list(nested_where_not(126));
  std::string out;
  serialize_step_list(steps, out);
  EXPECT_EQ(out, nested_where_not(126));
  // With one more object the 128th level is refused where it opens. Each wrapper is 12 characters
  // long, so after the opening bracket and 126 wrappers, 1 + 126 * 12 = 1513 characters, the next
  // brace is at column 1514.
  EXPECT_EQ(error_of([] { parse_step_list(nested_where_not(127)); }), "recursion limit exceeded at line 1 column 1514");
  // A hostile stored list nested far deeper is refused at the limit, without deep recursion.
  EXPECT_NE(error_of([] { parse_step_list(nested_where_not(200000)); }).find("recursion limit exceeded"),
            std::string::npos);
}

// ---------------------------------------------------------------- score expressions

constexpr const char* kExprExamples[] = {
    R"({"Lit":2.0})",
    R"({"Field":"rating"})",
    R"({"Bm25":{"field":"body","query":"graph database"}})",
    R"({"Bm25Norm":{"field":"body","query":"graph database","k":1.5}})",
    R"({"SearchScore":{"query":"graph database"}})",
    R"({"VectorCosine":{"field":"embedding","query":[0.25,-1.0,3.5]}})",
    R"({"VectorL2":{"field":"embedding","query":[0.25,-1.0,3.5]}})",
    R"({"VectorDot":{"field":"embedding","query":[1.0,0.0]}})",
    R"({"VectorL1":{"field":"embedding","query":[1.0,0.0]}})",
    R"({"StDistance":{"field":"location","lat":48.5,"lon":11.5}})",
    R"({"Add":[{"Field":"rating"},{"Lit":1.0}]})",
    R"({"Sub":[{"Lit":1.0},{"Field":"age"}]})",
    R"({"Mul":[{"Lit":0.5},{"Bm25":{"field":"body","query":"graph"}}]})",
    R"({"Div":[{"Field":"likes"},{"Field":"views"}]})",
    R"({"Neg":{"StDistance":{"field":"location","lat":0.0,"lon":0.0}}})",
};

TEST(PlanJsonScore, EveryExampleRoundTripsByteForByte) {
  for (std::size_t i = 0; i < std::size(kExprExamples); ++i) {
    std::string_view text = kExprExamples[i];
    SCOPED_TRACE(text);
    ScoreExpr e = parse_score_expr(text);
    EXPECT_EQ(e.index(), i);
    EXPECT_EQ(write_expr(e), text);
  }
  // Has operators inside an operator, so that operands which are themselves expressions with
  // operands are read and written.
  const char* nested =
      R"({"Add":[{"Mul":[{"Lit":0.7},{"Bm25":{"field":"body","query":"graph"}}]},{"Mul":[{"Lit":0.3},{"VectorCosine":{"field":"embedding","query":[1.0,0.0]}}]}]})";
  ScoreExpr e = parse_score_expr(nested);
  EXPECT_EQ(write_expr(e), nested);
  // Built by hand so that the comparison has to go down through both levels of operands. The
  // vector elements 1 and 0 become floats and so match 1.0 and 0.0 in the text.
  ScoreExpr built = ScoreExpr::Add{
      ScoreExpr(ScoreExpr::Mul{ScoreExpr(ScoreExpr::Lit{0.7}), ScoreExpr(ScoreExpr::Bm25{"body", "graph"})}),
      ScoreExpr(
          ScoreExpr::Mul{ScoreExpr(ScoreExpr::Lit{0.3}), ScoreExpr(ScoreExpr::VectorCosine{"embedding", {1, 0}})})};
  EXPECT_EQ(e, built);
}

ScoreExpr expr_model(std::size_t i) {
  // An operator holds its operands in a Box, as a type cannot contain itself by value. The
  // parameter is taken by value and moved, so the box gets its own expression.
  const auto boxed = [](ScoreExpr e) { return Box<ScoreExpr>(std::move(e)); };
  const ScoreExpr models[] = {
      ScoreExpr::Lit{2.0},
      ScoreExpr::Field{"rating"},
      ScoreExpr::Bm25{"body", "graph database"},
      ScoreExpr::Bm25Norm{"body", "graph database", 1.5},
      ScoreExpr::SearchScore{"graph database"},
      ScoreExpr::VectorCosine{"embedding", {0.25f, -1.0f, 3.5f}},
      ScoreExpr::VectorL2{"embedding", {0.25f, -1.0f, 3.5f}},
      ScoreExpr::VectorDot{"embedding", {1.0f, 0.0f}},
      ScoreExpr::VectorL1{"embedding", {1.0f, 0.0f}},
      ScoreExpr::StDistance{"location", 48.5, 11.5},
      ScoreExpr::Add{boxed(ScoreExpr::Field{"rating"}), boxed(ScoreExpr::Lit{1.0})},
      ScoreExpr::Sub{boxed(ScoreExpr::Lit{1.0}), boxed(ScoreExpr::Field{"age"})},
      ScoreExpr::Mul{boxed(ScoreExpr::Lit{0.5}), boxed(ScoreExpr::Bm25{"body", "graph"})},
      ScoreExpr::Div{boxed(ScoreExpr::Field{"likes"}), boxed(ScoreExpr::Field{"views"})},
      ScoreExpr::Neg{boxed(ScoreExpr::StDistance{"location", 0.0, 0.0})},
  };
  static_assert(std::size(models) == std::size(kExprExamples));
  return models[i];
}

TEST(PlanJsonScore, EveryExampleIsItsModel) {
  // Together with the check in expr_model this keeps examples, models and alternatives equal in
  // number, so an expression added without a test does not compile.
  static_assert(std::size(kExprExamples) == std::variant_size_v<ScoreExpr::Variant>);
  for (std::size_t i = 0; i < std::size(kExprExamples); ++i) {
    SCOPED_TRACE(kExprExamples[i]);
    const ScoreExpr model = expr_model(i);
    EXPECT_EQ(model.index(), i);
    EXPECT_EQ(write_expr(model), kExprExamples[i]);
    EXPECT_EQ(parse_score_expr(kExprExamples[i]), model);
  }
}

TEST(PlanJsonScore, LenientForms) {
  // A literal is held as a double, so the integer 2 is written back as 2.0. This differs from the
  // bound of a WhereGt step, which stays an integer.
  EXPECT_EQ(write_expr(parse_score_expr(R"({"Lit":2})")), R"({"Lit":2.0})");
  // The fields come in the opposite order and boost is not a field of Bm25; it is skipped, so text
  // with additional members still reads.
  EXPECT_EQ(parse_score_expr(R"({"Bm25":{"query":"q","field":"f","boost":3}})"), ScoreExpr(ScoreExpr::Bm25{"f", "q"}));
  // In the array form position decides, so the field comes before the query, and leaving one out
  // is an error.
  EXPECT_EQ(parse_score_expr(R"({"Bm25":["f","q"]})"), ScoreExpr(ScoreExpr::Bm25{"f", "q"}));
  EXPECT_EQ(parse_score_expr(R"({ "Lit" : 2.0 })"), ScoreExpr(ScoreExpr::Lit{2.0}));
  EXPECT_EQ(write_expr(parse_score_expr(R"({"VectorL2":{"field":"e","query":[]}})")),
            R"({"VectorL2":{"field":"e","query":[]}})");
}

TEST(PlanJsonScore, Refusals) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Operators are tuples and take an array of exactly two operands: one is an invalid length, a
  // third is trailing characters, and an object is refused at once. The other expressions with
  // several fields take an object or an array. A bare name is refused for each shape because no
  // expression here is without data. The literal 1e400 does not fit a double and is an error
  // rather than infinity. An operand is parsed as an expression itself, so the number 5 is no
  // substitute for a Lit.
  const Case cases[] = {
      {R"({"Bm25":{"field":"f"}})", "missing field `query` at line 1 column 21"},
      {R"({"Bm25":{"field":"f","field":"g","query":"q"}})", "duplicate field `field` at line 1 column 28"},
      {R"({"Bm25":["f"]})",
       "invalid length 1, expected struct variant ScoreExpr::Bm25 with 2 elements at line 1 column 13"},
      {R"({"SearchScore":[]})",
       "invalid length 0, expected struct variant ScoreExpr::SearchScore with 1 element at line 1 column 17"},
      {R"({"Add":[{"Lit":1.0}]})",
       "invalid length 1, expected tuple variant ScoreExpr::Add with 2 elements at line 1 column 20"},
      {R"({"Add":[{"Lit":1.0},{"Lit":2.0},{"Lit":3.0}]})", "trailing characters at line 1 column 33"},
      {R"({"Add":{"Lit":1.0}})", "invalid type: map, expected tuple variant ScoreExpr::Add at line 1 column 7"},
      {R"({"Bm25":"f"})", "invalid type: string \"f\", expected struct variant ScoreExpr::Bm25 at line 1 column 11"},
      {R"({"Field":1})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"Lit":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 10"},
      {R"({"Lit":null})", "invalid type: null, expected f64 at line 1 column 11"},
      {R"({"Bm25Norm":{"field":"f","query":"q","k":"1"}})",
       "invalid type: string \"1\", expected f64 at line 1 column 44"},
      {R"({"VectorDot":{"field":"f","query":"q"}})",
       "invalid type: string \"q\", expected a sequence at line 1 column 37"},
      {R"({"VectorDot":{"field":"f","query":[true]}})",
       "invalid type: boolean `true`, expected f32 at line 1 column 39"},
      {R"("Lit")", "invalid type: unit variant, expected newtype variant at line 1 column 5"},
      {R"("Add")", "invalid type: unit variant, expected tuple variant at line 1 column 5"},
      {R"("Bm25")", "invalid type: unit variant, expected struct variant at line 1 column 6"},
      {R"({"lit":1.0})",
       "unknown variant `lit`, expected one of `Lit`, `Field`, `Bm25`, `Bm25Norm`, `SearchScore`, `VectorCosine`, "
       "`VectorL2`, `VectorDot`, `VectorL1`, `StDistance`, `Add`, `Sub`, `Mul`, `Div`, `Neg` at line 1 column 6"},
      {R"({"Lit":1.0,"Field":"x"})", "expected value at line 1 column 10"},
      {R"({"Lit":1e400})", "number out of range at line 1 column 12"},
      {R"({"Neg":"Lit"})", "invalid type: unit variant, expected newtype variant at line 1 column 12"},
      {R"({"Div":[{"Lit":1.0},5]})", "expected value at line 1 column 21"},
      {R"({"StDistance":{"field":"f","lat":1.0}})", "missing field `lon` at line 1 column 37"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expr_error(c.text), c.message) << c.text;
  }
  // For a bare string the name is looked up before its shape is judged, so an unknown name is
  // reported as unknown. The first 40 characters end just before the list of names.
  EXPECT_EQ(expr_error(R"("Nope")").substr(0, 40), "unknown variant `Nope`, expected one of ");
}

TEST(PlanJsonScore, NonFiniteLiteral) {
  std::string text = write_expr(ScoreExpr::Lit{std::numeric_limits<double>::infinity()});
  EXPECT_EQ(text, R"({"Lit":null})");
  // The null written for infinity is no valid literal, so the expression does not survive a round
  // trip.
  EXPECT_NE(expr_error(text), "<no error>");
  // One coordinate that is not a number does not affect the other, which is written as usual.
  EXPECT_EQ(write_expr(ScoreExpr::StDistance{"g", NAN, 1.0}), R"({"StDistance":{"field":"g","lat":null,"lon":1.0}})");
}

// Wraps a literal in depth negations. The literal is an object too, so the text opens depth + 1
// levels, the same as nested_where_not does with its list.
std::string nested_neg(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"Neg":)";
  text += R"({"Lit":1.0})";
  return text + std::string(static_cast<std::size_t>(depth), '}');
}

TEST(PlanJsonScore, NestingBudget) {
  EXPECT_EQ(write_expr(parse_score_expr(nested_neg(126))), nested_neg(126));  // 127 levels
  // Each wrapper takes 7 characters, so 127 of them fill 889 columns and the brace of the literal,
  // the 128th level, is at 890.
  EXPECT_EQ(expr_error(nested_neg(127)), "recursion limit exceeded at line 1 column 890");
  std::string add = R"({"Lit":1.0})";
  // An Add opens two levels, its object and its array. 70 of them around a literal make 141
  // levels, which is over the limit although the number of operators is well below it.
  for (int i = 0; i < 70; ++i) add = R"({"Add":[)" + add + R"(,{"Lit":1.0}]})";
  EXPECT_NE(expr_error(add).find("recursion limit exceeded"), std::string::npos);
}

// ---------------------------------------------------------------- conditions, metrics, CASE

TEST(PlanJsonCase, OperatorsAndMetrics) {
  // The names below are in the same order, and the loop uses the position as the expected id, so
  // both arrays have to follow the ids.
  const CondOp ops[] = {CondOp::Eq, CondOp::Neq, CondOp::Lt, CondOp::Gt, CondOp::Lte, CondOp::Gte, CondOp::ILike};
  const char* op_names[] = {"Eq", "Neq", "Lt", "Gt", "Lte", "Gte", "ILike"};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(cond_op_name(ops[i]), op_names[i]);
    const std::string text = "\"" + std::string(op_names[i]) + "\"";
    JsonCursor c(text);
    EXPECT_EQ(deserialize_cond_op(c), ops[i]);
    EXPECT_EQ(cond_op_variant_id(op_names[i]), i);
  }
  const Metric metrics[] = {Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1};
  const char* metric_names[] = {"Cosine", "L2", "Dot", "L1"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(parse_metric("\"" + std::string(metric_names[i]) + "\""), metrics[i]);
    EXPECT_EQ(metric_variant_id(metric_names[i]), i);
  }
  EXPECT_EQ(parse_metric(R"({"Dot":null})"), Metric::Dot);

  auto metric_error = [](std::string_view t) { return error_of([&] { parse_metric(t); }); };
  EXPECT_EQ(metric_error(R"("l2")"),
            "unknown variant `l2`, expected one of `Cosine`, `L2`, `Dot`, `L1` at line 1 column 4");
  EXPECT_EQ(metric_error(R"("cosine")").substr(0, 20), "unknown variant `cos");
  // A metric carries no data, so the object form accepts null and nothing else as its value.
  EXPECT_EQ(metric_error(R"({"Dot":1})"), "invalid type: integer `1`, expected unit at line 1 column 8");
  // The object must end after its first member. The error is placed at the last letter of the
  // first null, column 11, before the second name is looked at.
  EXPECT_EQ(metric_error(R"({"Dot":null,"L1":null})"), "expected value at line 1 column 11");
  EXPECT_EQ(metric_error(R"({})"), "expected value at line 1 column 2");
  EXPECT_EQ(metric_error(R"(3)"), "expected value at line 1 column 1");
  // Operator names are matched with regard to case too, so "gte" does not stand for Gte.
  JsonCursor c(R"("gte")");
  EXPECT_EQ(error_of([&] { deserialize_cond_op(c); }),
            "unknown variant `gte`, expected one of `Eq`, `Neq`, `Lt`, `Gt`, `Lte`, `Gte`, `ILike` at line 1 column 5");
}

// The exact text the writer gives for the CASE built in the next test. It is 159 characters long,
// and a refusal further down counts on that: with a space and an x added, the stray x is at column
// 161.
constexpr const char* kCaseExample =
    R"({"branches":[[{"var":"","field":"status","op":"Eq","val":"a"},"active"],[{"var":"","field":"status","op":"ILike","val":"pend%"},"pending"]],"else_val":"other"})";

TEST(PlanJsonCase, ExampleRoundTrips) {
  PlainCase pc;
  pc.branches.push_back({CaseCond{"", "status", CondOp::Eq, "a"}, "active"});
  pc.branches.push_back({CaseCond{"", "status", CondOp::ILike, "pend%"}, "pending"});
  pc.else_val = "other";
  std::string out;
  serialize_plain_case(pc, out);
  EXPECT_EQ(out, kCaseExample);
  EXPECT_EQ(parse_plain_case(kCaseExample), pc);
  // Whitespace before and after the object is accepted, including a newline in front and a tab at
  // the end.
  EXPECT_EQ(parse_plain_case(std::string(" \n") + kCaseExample + "\t"), pc);

  out.clear();
  serialize_case_cond(CaseCond{"p", "age", CondOp::Gte, 18}, out);
  EXPECT_EQ(out, R"({"var":"p","field":"age","op":"Gte","val":18})");
}

TEST(PlanJsonCase, LenientForms) {
  CaseCond first{"", "status", CondOp::Eq, "a"};
  // A condition is read through a cursor, since it is normally a part of a larger text. The other
  // two readers used in this group, for CASE and metric, take the text itself.
  auto read_cond = [](std::string_view text) {
    JsonCursor c(text);
    return deserialize_case_cond(c);
  };
  // Members may come in a different order and the unknown one is skipped together with its nested
  // value. The two forms after it, an array by position and an operator given as an object, must
  // give the same condition.
  EXPECT_EQ(read_cond(R"({"val":"a","op":"Eq","field":"status","var":"","extra":{"x":[1]}})"), first);
  EXPECT_EQ(read_cond(R"(["","status","Eq","a"])"), first);
  EXPECT_EQ(read_cond(R"({"var":"","field":"status","op":{"Eq":null},"val":"a"})"), first);
  PlainCase empty = parse_plain_case(R"({"branches":[],"else_val":null})");
  EXPECT_TRUE(empty.branches.empty());
  EXPECT_TRUE(empty.else_val.is_null());
  // A CASE may be an array as well: the branches first, then the else value. With no branches, the
  // else value is what remains.
  EXPECT_EQ(parse_plain_case(R"([[],1])").else_val, json::Value(1));
}

TEST(PlanJsonCase, Refusals) {
  // A complete condition, 40 characters long, so that the errors below come from what surrounds
  // it. After the 14 characters in front, the bracket that closes the branch too early is at
  // column 55; with two values added, the one too many is at column 58.
  const std::string cond = R"({"var":"","field":"f","op":"Eq","val":1})";
  struct Case {
    std::string text;
    const char* message;
  };
  // A branch is a pair of condition and result, so fewer or more elements are refused, and so is a
  // plain number in its place. Both members of the CASE are required: a CASE without an else value
  // has to say null. An error inside a condition is reported with its position in the whole text.
  const Case cases[] = {
      {R"({"branches":[[{"var":"","field":"f","val":1},2]],"else_val":null})",
       "missing field `op` at line 1 column 44"},
      {R"({"branches":[[)" + cond + R"(]],"else_val":null})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 55"},
      {R"({"branches":[[)" + cond + R"(,1,2]],"else_val":null})", "trailing characters at line 1 column 58"},
      {R"({"branches":[]})", "missing field `else_val` at line 1 column 15"},
      {R"({"branches":[],"branches":[],"else_val":1})", "duplicate field `branches` at line 1 column 25"},
      {R"({"branches":{},"else_val":1})", "invalid type: map, expected a sequence at line 1 column 12"},
      {R"({"branches":[5],"else_val":1})", "invalid type: integer `5`, expected a tuple of size 2 at line 1 column 14"},
      {R"({"branches":[[5,1]],"else_val":1})",
       "invalid type: integer `5`, expected struct CaseCond at line 1 column 15"},
      {R"({"branches":[[{"var":1,"field":"f","op":"Eq","val":1},1]],"else_val":1})",
       "invalid type: integer `1`, expected a string at line 1 column 22"},
      {R"([[]])", "invalid length 1, expected struct PlainCase with 2 elements at line 1 column 4"},
      {R"("x")", "invalid type: string \"x\", expected struct PlainCase at line 1 column 3"},
      {std::string(kCaseExample) + " x", "trailing characters at line 1 column 161"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(case_error(c.text), c.message) << c.text;
  }
  // In the array form a condition needs its four elements; the shortage is noticed at the closing
  // bracket, column 13.
  JsonCursor short_cond(R"(["","f","Eq"])");
  EXPECT_EQ(error_of([&] { deserialize_case_cond(short_cond); }),
            "invalid length 3, expected struct CaseCond with 4 elements at line 1 column 13");
}

TEST(PlanJsonValue, StringsAndNumbersInValues) {
  // The two escapes after the accented letter are a surrogate pair and have to combine into one
  // character, which is 4 bytes in UTF-8. The object at the end counts as a single element, hence
  // six values.
  Step s = parse_step(
      R"({"WhereIn":["f",["\u00e9\ud83d\ude00\n",-5,-0,1.5e2,18446744073709551616,{"a":[true,false,null]}]]})");
  const auto& values = std::get<Step::WhereIn>(s.v).values;
  ASSERT_EQ(values.size(), 6u);
  EXPECT_EQ(values[0], json::Value("\xc3\xa9\xf0\x9f\x98\x80\n"));
  EXPECT_EQ(values[1], json::Value(std::int64_t{-5}));
  // An integer has no negative zero, so -0 is read as a float; otherwise its sign would be lost.
  EXPECT_TRUE(values[2].is_f64());
  EXPECT_TRUE(std::signbit(values[2].as_f64()));
  EXPECT_EQ(values[3], json::Value(150.0));
  // This is 2^64, one more than the largest unsigned 64-bit integer, so it becomes a double
  // instead of an error.
  EXPECT_EQ(values[4], json::Value(18446744073709551616.0));
  // The first half of a surrogate pair stands alone here. The text ends where the second escape
  // should begin, and the error is placed at the last hex digit, column 23.
  EXPECT_EQ(step_error(R"({"WhereEq":["f","\ud800"]})"), "unexpected end of hex escape at line 1 column 23");
  EXPECT_EQ(step_error(R"({"WhereEq":["f","\q"]})"), "invalid escape at line 1 column 19");
  // A control character has to be escaped inside a string; the raw byte is refused even though the
  // same character written as an escape would be accepted.
  EXPECT_EQ(step_error("{\"WhereEq\":[\"f\",\"\x01\"]}"),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18");
  EXPECT_EQ(step_error("{\"WhereEq\":[\"f\",\"\xff\"]}"), "invalid unicode code point at line 1 column 18");
  // A number may not start with a superfluous zero, and the next check shows that a decimal point
  // needs a digit after it. Both errors are placed at the first character that does not fit.
  EXPECT_EQ(step_error(R"({"WhereEq":["f",01]})"), "invalid number at line 1 column 18");
  EXPECT_EQ(step_error(R"({"WhereEq":["f",1.]})"), "invalid number at line 1 column 19");
  EXPECT_EQ(step_error(R"({"WhereEq":["f",nul]})"), "expected ident at line 1 column 20");
}

}  // namespace
}  // namespace varnoke

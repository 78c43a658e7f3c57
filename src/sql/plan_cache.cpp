#include "sql/plan_cache.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <utility>
#include <variant>

#include "sql/literals.h"
#include "sql/parser.h"
#include "sql/text_cache.h"

namespace varnoke::sql {

namespace {

constexpr std::size_t kCacheSlots = 16;
// Query texts often differ only in their literals (the words of a search, a key): a caller
// cycling through a few hundred of them keeps finding their pipelines.
constexpr std::size_t kQueryCacheSlots = 256;

TextCache<std::shared_ptr<const StepList>, kQueryCacheSlots>& plan_cache() {
  thread_local TextCache<std::shared_ptr<const StepList>, kQueryCacheSlots> cache;
  return cache;
}

TextCache<std::shared_ptr<const QueryPlan>, kCacheSlots>& graph_plan_cache() {
  thread_local TextCache<std::shared_ptr<const QueryPlan>, kCacheSlots> cache;
  return cache;
}

bool ascii_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// NOW() is read when the text is parsed, so a pipeline built from a text that may call it holds
// that moment. Any "now" in any letter case counts (after any character, within a string too)
// unless an ASCII letter, digit or underscore follows it: then it runs on into a longer word
// ("knows"), which no call can be. No other letters upper-case to N, O and W.
bool may_read_clock(std::string_view text) {
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    if ((text[i] | 0x20) == 'n' && (text[i + 1] | 0x20) == 'o' && (text[i + 2] | 0x20) == 'w' &&
        (i + 3 == text.size() || !ascii_word_char(text[i + 3]))) {
      return true;
    }
  }
  return false;
}

// A pipeline whose one VECTOR_NEAR step takes its query vector from $param; the step's own vector
// is left empty.
struct VectorNearPlan {
  std::shared_ptr<const StepList> steps;
  std::size_t step = 0;
  std::uint64_t param = 0;
};

TextCache<VectorNearPlan, kCacheSlots>& vector_near_cache() {
  thread_local TextCache<VectorNearPlan, kCacheSlots> cache;
  return cache;
}

bool cacheable_text(std::string_view text) { return text.size() <= kMaxCachedQueryText && !may_read_clock(text); }

// The position of the pipeline's only VECTOR_NEAR step, if it has exactly one.
std::optional<std::size_t> sole_vector_near(const StepList& steps) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!std::holds_alternative<Step::VectorNear>(steps[i].v)) continue;
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

// The position of the one VECTOR_NEAR step of a parse that read one value, as that step's vector:
// any other vector there gives the same pipeline with that vector in the step.
std::optional<std::size_t> vector_near_read(const QueryPlan& plan, const ParamUse& use) {
  if (use.reads != 1 || use.vector_nears != 1 || use.vector_near_param == 0) return std::nullopt;
  const auto* steps = std::get_if<QueryPlan::Steps>(&plan.v);
  return steps != nullptr ? sole_vector_near(steps->steps) : std::nullopt;
}

// `steps` with the vector of step `at` converted from `value` (an array) by the parse's own
// conversion, so a refused vector fails with the parse's error.
QueryPlan with_vector(StepList steps, std::size_t at, const json::Value& value, std::uint64_t param) {
  std::get<Step::VectorNear>(steps[at].v).query = convert_param_vector(value.as_array(), param);
  return QueryPlan{QueryPlan::Steps{std::move(steps)}};
}

void remember_vector_near_plan(std::string_view text, const QueryPlan& plan, const ParamUse& use) {
  if (!cacheable_text(text)) return;
  const std::optional<std::size_t> at = vector_near_read(plan, use);
  if (!at) return;
  auto kept = std::make_shared<StepList>(std::get<QueryPlan::Steps>(plan.v).steps);
  std::get<Step::VectorNear>((*kept)[*at].v).query.clear();
  vector_near_cache().remember(text, VectorNearPlan{std::move(kept), *at, use.vector_near_param});
}

// Equal values that bind alike: the same kinds and content, numbers bit for bit (0.0 and -0.0
// differ; a NaN equals the same NaN).
bool same_value(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_f64()) return std::bit_cast<std::uint64_t>(a.as_f64()) == std::bit_cast<std::uint64_t>(b.as_f64());
  if (a.is_array()) {
    return std::equal(a.as_array().begin(), a.as_array().end(), b.as_array().begin(), b.as_array().end(), same_value);
  }
  if (a.is_object()) {
    return std::equal(
        a.as_object().begin(), a.as_object().end(), b.as_object().begin(), b.as_object().end(),
        [](const json::Member& x, const json::Member& y) { return x.name == y.name && same_value(x.value, y.value); });
  }
  return a == b;
}

bool tokens_may_read_clock(const std::vector<Token>& tokens) {
  return std::any_of(tokens.begin(), tokens.end(), [](const Token& token) {
    return (token.kind == TokenKind::Ident || token.kind == TokenKind::Str) && may_read_clock(token.text);
  });
}

}  // namespace

QueryPlan parse_query_with_params(std::string_view text, const std::vector<json::Value>& params) {
  if (const VectorNearPlan* kept = vector_near_cache().find(text); kept != nullptr && kept->param <= params.size()) {
    if (const json::Value& value = params[kept->param - 1]; value.is_array())
      return with_vector(*kept->steps, kept->step, value, kept->param);
  }
  ParamUse use;
  QueryPlan plan = parse_query(text, params, &use);
  remember_vector_near_plan(text, plan, use);
  return plan;
}

std::optional<StepList> vector_near_steps(std::string_view text, std::vector<float> vector) {
  const VectorNearPlan* kept = vector_near_cache().find(text);
  if (kept == nullptr || kept->param != 1) return std::nullopt;
  StepList steps = *kept->steps;
  std::get<Step::VectorNear>(steps[kept->step].v).query = std::move(vector);
  return steps;
}

std::shared_ptr<const StepList> find_query_steps(std::string_view text) {
  const auto* steps = plan_cache().find(text);
  return steps != nullptr ? *steps : nullptr;
}

void remember_query_steps(std::string_view text, std::shared_ptr<const StepList> steps) {
  if (!cacheable_text(text)) return;
  plan_cache().remember(text, std::move(steps));
}

std::shared_ptr<const QueryPlan> find_graph_plan(std::string_view text) {
  const auto* plan = graph_plan_cache().find(text);
  return plan != nullptr ? *plan : nullptr;
}

void remember_graph_plan(std::string_view text, std::shared_ptr<const QueryPlan> plan) {
  if (!cacheable_text(text)) return;
  graph_plan_cache().remember(text, std::move(plan));
}

PreparedPlan::PreparedPlan(std::vector<Token> tokens)
    : tokens_(std::move(tokens)), reusable_(!tokens_may_read_clock(tokens_)) {}

std::shared_ptr<const QueryPlan> PreparedPlan::plan(std::vector<json::Value> params) {
  if (plan_ && std::equal(params.begin(), params.end(), params_.begin(), params_.end(), same_value)) return plan_;
  if (std::shared_ptr<const QueryPlan> swapped = plan_ ? with_new_vector(params) : nullptr) return swapped;
  ParamUse use;
  auto built = std::make_shared<const QueryPlan>(build_query_plan(tokens_, params, &use));
  if (reusable_) {
    plan_ = built;
    params_ = std::move(params);
    vector_step_ = vector_near_read(*plan_, use);
    vector_param_ = use.vector_near_param;
  }
  return built;
}

// The kept plan with the vector bound to its one VECTOR_NEAR taken from `params`, when that vector
// is the only value the plan read, every other value is the same and the new one is an array; null
// otherwise.
std::shared_ptr<const QueryPlan> PreparedPlan::with_new_vector(const std::vector<json::Value>& params) const {
  if (!vector_step_) return nullptr;
  const std::size_t at = vector_param_ - 1;
  if (params.size() != params_.size() || at >= params.size() || !params[at].is_array()) return nullptr;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i != at && !same_value(params[i], params_[i])) return nullptr;
  }
  return std::make_shared<const QueryPlan>(
      with_vector(std::get<QueryPlan::Steps>(plan_->v).steps, *vector_step_, params[at], vector_param_));
}

}  // namespace varnoke::sql

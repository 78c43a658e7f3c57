// LIKE and ILIKE: unanchored containment of a pattern's literal pieces, in order. '%' is the only
// wildcard; every other character, '_' and '\' included, stands for itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnoke {

// Case-sensitive, on the bytes.
bool like_matches(std::string_view text, std::string_view pattern);

// Case-insensitive: both sides lower-cased (final sigma folded) before the containment test.
bool ilike_matches(std::string_view text, std::string_view pattern);

// One pattern tested against many texts, with the answers of like_matches / ilike_matches: a
// case-sensitive pattern is cut into its pieces once.
class LikeMatcher {
 public:
  LikeMatcher(std::string_view pattern, bool case_insensitive);
  bool matches(std::string_view text) const;

 private:
  std::string pattern_;
  bool case_insensitive_;
  std::vector<std::string> pieces_;  // case-sensitive: the pattern's pieces, in order
};

// The part of a pattern its pieces come from: Unicode white space trimmed from both ends, then every
// '%' stripped from both ends.
std::string_view like_pattern_body(std::string_view pattern);

// Calls `f(piece)` for each non-empty '%'-separated piece of `body`, in order.
template <class F>
void for_each_like_piece(std::string_view body, F&& f) {
  while (!body.empty()) {
    auto cut = body.find('%');
    auto piece = body.substr(0, cut);
    if (!piece.empty()) f(piece);
    if (cut == std::string_view::npos) break;
    body.remove_prefix(cut + 1);
  }
}

}  // namespace varnoke

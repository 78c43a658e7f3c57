// LIKE and ILIKE: unanchored containment of a pattern's literal pieces, in order. '%' is the only
// wildcard; every other character, '_' and '\' included, stands for itself.
#pragma once

#include <string_view>

namespace varnoke {

// Case-sensitive, on the bytes.
bool like_matches(std::string_view text, std::string_view pattern);

// Case-insensitive: both sides lower-cased (final sigma folded) before the containment test.
bool ilike_matches(std::string_view text, std::string_view pattern);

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

// Text analysis shared by the full-text structures: Unicode lower-casing, word terms (BM25, search
// index) and character trigrams (GIN postings, trigram signatures). Every function is pure and
// cannot fail.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

namespace varnoke {

struct PositionedTerm {
  std::string term;
  std::uint64_t position;  // ordinal among the kept terms, from 0

  bool operator==(const PositionedTerm&) const = default;
};

// Appends the Unicode default full lower-case mapping of `text` to `out`: one-to-many where Unicode
// says so, capital sigma by its final-form context.
void lower_case(std::string_view text, std::string& out);

// As lower_case, then every final sigma folded into the medial form. Used wherever two texts are
// compared: whether a sigma ends a word depends on its neighbours, so a pattern piece and the text
// containing it may lower-case the same letter differently.
void lower_case_folded(std::string_view text, std::string& out);

// Lower-cased runs of word characters (letters, digits, Alphabetic, Nd/Nl/No) of at least 3 UTF-8
// bytes, in text order, repeats kept.
std::vector<std::string> tokenize_words(std::string_view text);

// Where a term lies in the buffer it was cut into.
struct WordSpan {
  std::uint32_t start;
  std::uint32_t length;

  bool operator==(const WordSpan&) const = default;
};

// Bytes that may be read from the start of any term cut_words leaves, however short the term.
inline constexpr std::size_t kWordLoadBytes = 8;

// Cuts `text` into the terms tokenize_words would return and returns how many there are: they are
// the first that many spans of `words` (grown as needed; entries past them mean nothing), in
// `lowered`, which is given the lower-cased text (an ASCII text byte for byte, cut 64 bytes at a
// time; any other text's terms back to back) and at least kWordLoadBytes from each term's start.
std::size_t cut_words(std::string_view text, std::string& lowered, std::vector<WordSpan>& words);

// As tokenize_words, each term with its index in the result.
std::vector<PositionedTerm> tokenize_with_positions(std::string_view text);

// The three-character windows of the lower-cased text padded with one space at each end; none for a
// text of fewer than 3 characters. Final sigma is folded (see lower_case_folded).
std::vector<std::string> trigrams(std::string_view text);

// Trigrams that every text accepted by like_matches / ilike_matches for `pattern` contains: the
// windows of each literal piece of at least 3 characters, in pattern order, repeats kept. Pieces
// are unanchored, so no padding is added. Final sigma is folded as in trigrams().
std::vector<std::string> like_pattern_trigrams(std::string_view pattern);
// Calls `f` with each of those trigrams in the same order, without listing them.
void for_each_like_pattern_trigram(std::string_view pattern, absl::FunctionRef<void(std::string_view)> f);
// Whether like_pattern_trigrams(pattern) is non-empty.
bool like_pattern_has_trigram(std::string_view pattern);

// The distinct 32-bit FNV-1a hashes of trigrams(text): the keys a GIN index files the text under.
std::vector<std::uint32_t> trigram_keys(std::string_view text);

// The distinct strings of `items`, each once, in order of first appearance.
std::vector<std::string> trigram_set(std::span<const std::string> items);

}  // namespace varnoke

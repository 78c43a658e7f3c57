#include "text/analyze.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "text/like.h"

namespace varnoke {
namespace {

using Strings = std::vector<std::string>;

struct TokenCase {
  std::string text;
  Strings terms;
};

// The terms cut_words leaves in the first spans of `words`, which may hold a former text's; the
// buffer holds kWordLoadBytes from each term's start, which its readers load at once.
Strings cut_terms(std::string_view text, std::vector<WordSpan> words = {}) {
  std::string lowered = "former";
  const std::size_t count = cut_words(text, lowered, words);
  Strings terms;
  for (std::size_t i = 0; i < count; ++i) {
    terms.push_back(lowered.substr(words[i].start, words[i].length));
    EXPECT_GE(lowered.size(), words[i].start + kWordLoadBytes) << text;
  }
  return terms;
}

TEST(TextTokenize, WordsTable) {
  const std::vector<TokenCase> cases = {
      {"The Quick-brown fox, 2024 édition!", {"the", "quick", "brown", "fox", "2024", "édition"}},
      {"a b cd é ab1", {"ab1"}},       // 'cd' and 'é' are 2 bytes
      {"日", {"日"}},                  // one ideograph is 3 bytes
      {"日本", {"日本"}},              // ideographs are not separated
      {"x²", {"x²"}},                  // U+00B2 is No
      {"ΟΔΟΣ", {"οδος"}},              // final sigma U+03C2
      {"ΣΑΣ ΟΔΟΣ.", {"σας", "οδος"}},  // '.' is case-ignorable: still final
      {"ΟΔΟΣΤΑΣΗ", {"οδοσταση"}},      // medial sigma
      {"Ⅻ  ⅻ", {"ⅻ", "ⅻ"}},            // Nl, lower-cased
      {"tab\tsep\u00a0nbsp", {"tab", "sep", "nbsp"}},
      {"a\u0301bcd", {"bcd"}},  // a non-Alphabetic mark separates
      {"", {}},
      {"-- !! ..", {}},
      {"ab cd ef", {}},
      {"ABC!de_FGHI9 xy\nZZ 0x1F", {"abc", "fghi9", "0x1f"}},
      {"ends in a word", {"ends", "word"}},
      {"K\u212Aelvin", {"kkelvin"}},  // the Kelvin sign lower-cases to ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenize_words(c.text), c.terms) << c.text;
    EXPECT_EQ(cut_terms(c.text), c.terms) << c.text;
  }
}

// The ASCII cut reads 64 bytes at a time: runs across, ending at and starting at block edges, a
// text ending in a word of any length, and spans left from a longer text read again.
TEST(TextTokenize, CutWordsAcrossBlocks) {
  std::vector<WordSpan> reused;
  std::string lowered;
  cut_words(std::string(500, 'a') + " " + std::string(500, ' '), lowered, reused);
  for (std::size_t n = 0; n < 200; ++n) {
    for (std::size_t split = 0; split < 70; split += 13) {
      std::string text(n, 'X');
      for (std::size_t i = split; i < n; i += 7) text[i] = i % 2 == 0 ? ' ' : '-';
      ASSERT_EQ(cut_terms(text, reused), tokenize_words(text)) << text;
    }
  }
  EXPECT_EQ(cut_terms(std::string(63, ' ') + "Abc9" + std::string(60, '.') + "xYz"), (Strings{"abc9", "xyz"}));
  EXPECT_EQ(cut_terms(std::string(130, 'Q')), (Strings{std::string(130, 'q')}));
  EXPECT_EQ(cut_terms(std::string(100, 'b') + "\xc3\xa9"), (Strings{std::string(100, 'b') + "\xc3\xa9"}));
}

TEST(TextTokenize, AsciiAndUnicodePathsAgree) {
  // The same words, once pure ASCII and once with a (too short) non-ASCII word that forces ICU.
  const Strings expected = {"hello", "world", "foo", "bar", "42x"};
  EXPECT_EQ(tokenize_words("Hello WORLD, foo_bar 42x"), expected);
  EXPECT_EQ(tokenize_words("Hello WORLD, foo_bar 42x é"), expected);
}

TEST(TextTokenize, PositionsCountKeptTermsOnly) {
  EXPECT_EQ(tokenize_with_positions("a big dog"), (std::vector<PositionedTerm>{{"big", 0}, {"dog", 1}}));
  EXPECT_EQ(tokenize_with_positions("the the"), (std::vector<PositionedTerm>{{"the", 0}, {"the", 1}}));
  EXPECT_EQ(tokenize_with_positions("ab Über x ünd"), (std::vector<PositionedTerm>{{"über", 0}, {"ünd", 1}}));
  EXPECT_TRUE(tokenize_with_positions("").empty());
}

TEST(TextTrigrams, Windows) {
  const std::vector<TokenCase> cases = {
      {"", {}},
      {"ab", {}},
      {"abc", {" ab", "abc", "bc "}},
      {"ABC", {" ab", "abc", "bc "}},
      {"Hi there", {" hi", "hi ", "i t", " th", "the", "her", "ere", "re "}},
      {"日本語", {" 日本", "日本語", "本語 "}},
      // U+0130 lower-cases to 'i' + U+0307: one character becomes two.
      {"aİ", {" ai", "ai\u0307", "i\u0307 "}},
      // Final sigma is folded, so the word-final and medial forms give the same trigram.
      {"ΟΔΟΣ", {" οδ", "οδο", "δοσ", "οσ "}},
      {"οδος", {" οδ", "οδο", "δοσ", "οσ "}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trigrams(c.text), c.terms) << c.text;
  }
}

TEST(TextTrigrams, LikePatternTable) {
  const std::vector<TokenCase> cases = {
      {"%ABC%", {"abc"}},
      {"%abcd%xyz%", {"abc", "bcd", "xyz"}},
      {"%ab%cdef%", {"cde", "def"}},
      {"%ab%", {}},
      {"%%", {}},
      {"", {}},
      {"a%b", {}},
      {"%abc%%%def%", {"abc", "def"}},
      {"%a_c%", {"a_c"}},
      // Unanchored: no padding at either end.
      {"abc", {"abc"}},
      {"  abc\u3000", {"abc"}},
      {"% abc%", {" ab", "abc"}},
      {"%éé%", {}},  // 4 bytes but 2 characters
      {"%é日本%", {"é日本"}},
      {"%ΟΔΟΣ%", {"οδο", "δοσ"}},
      {"%aİ%", {"ai\u0307"}},  // two characters, three once lower-cased
  };
  for (const auto& c : cases) {
    EXPECT_EQ(like_pattern_trigrams(c.text), c.terms) << c.text;
    EXPECT_EQ(like_pattern_has_trigram(c.text), !c.terms.empty()) << c.text;
  }
}

TEST(TextTrigrams, SetKeepsFirstOccurrence) {
  EXPECT_EQ(trigram_set(Strings{" ab", "abc", "abc", " ab"}), (Strings{" ab", "abc"}));
  EXPECT_TRUE(trigram_set(Strings{}).empty());
}

// Trigram pre-selection may only ever drop texts the matcher would reject: every pattern trigram
// must be among the text's trigrams whenever LIKE or ILIKE accepts the pair.
TEST(TextTrigrams, PreselectionNeverDropsAMatch) {
  struct Pair {
    std::string text;
    std::string pattern;
  };
  const std::vector<Pair> pairs = {
      {"ΟΔΟΣΤΑΣΗ", "%ΟΔΟΣ%"},  // the piece ends in Σ, the text continues with a letter
      {"ΟΔΟΣΤΑΣΗ", "ΟΔΟΣ%ΑΣΗ"}, {"οδοσταση", "%ΟΔΟΣ%"}, {"ΜΙΑ ΟΔΟΣ", "%α οδοσ"},
      {"xxAbCxx", "abc"},       {"aİb", "%İb%"},        {"Hello there", "%LO TH%"},
  };
  for (const auto& p : pairs) {
    ASSERT_TRUE(like_matches(p.text, p.pattern) || ilike_matches(p.text, p.pattern)) << p.text << " / " << p.pattern;
    const auto have = trigrams(p.text);
    for (const auto& t : like_pattern_trigrams(p.pattern)) {
      EXPECT_NE(std::find(have.begin(), have.end(), t), have.end()) << p.text << " / " << p.pattern << " lacks " << t;
    }
  }
}

TEST(TextLowerCase, FullMappingAndFold) {
  std::string out = "keep:";
  lower_case("ΣΑΣ İ ABC", out);
  EXPECT_EQ(out, "keep:σας i\u0307 abc");
  out.clear();
  lower_case_folded("ΣΑΣ ς", out);
  EXPECT_EQ(out, "σασ σ");
}

}  // namespace
}  // namespace varnoke

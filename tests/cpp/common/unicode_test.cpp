#include "common/unicode.h"

#include <gtest/gtest.h>

#include <string>

#include "common/utf8.h"

namespace varnoke::unicode {
namespace {

TEST(DebugQuoted, EscapesLikeADebugString) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"people/alice", "\"people/alice\""},
      {"", "\"\""},
      {"it's", "\"it's\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\0\t\r\n", 4), "\"\\0\\t\\r\\n\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // non-ASCII printable as itself
      {"e\xcc\x81", "\"e\\u{301}\""},                                // combining acute (Grapheme_Extend)
      {"a\xc2\xa0"
       "b",
       "\"a\\u{a0}b\""},                             // no-break space (Zs)
      {"\xe2\x80\xa8", "\"\\u{2028}\""},             // line separator (Zl)
      {"\xe2\x80\x8b", "\"\\u{200b}\""},             // zero-width space (Cf)
      {"\xee\x80\x80", "\"\\u{e000}\""},             // private use (Co)
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.expected) << c.text;
}

TEST(DebugQuoted, InvalidBytesBecomeReplacementCharacters) { EXPECT_EQ(debug_quoted("a\xff"), "\"a\xef\xbf\xbd\""); }

TEST(CharacterProperties, FollowUnicode) {
  EXPECT_TRUE(is_alphabetic(U'a'));
  EXPECT_TRUE(is_alphabetic(U'\u017f'));  // long s
  EXPECT_FALSE(is_alphabetic(U'1'));
  EXPECT_FALSE(is_alphabetic(U'\u0663'));  // Arabic-Indic digit three
  EXPECT_TRUE(is_alphanumeric(U'\u0663'));
  EXPECT_TRUE(is_alphanumeric(U'\u2167'));  // Roman numeral eight (Nl)
  EXPECT_FALSE(is_alphanumeric(U'_'));
  EXPECT_TRUE(is_whitespace(U'\u00a0'));
  EXPECT_TRUE(is_whitespace(U'\u0085'));
  EXPECT_TRUE(is_whitespace(U'\t'));
  EXPECT_FALSE(is_whitespace(U'\u200b'));
}

TEST(CaseMapping, IsFullMapping) {
  EXPECT_EQ(to_lower("ABC"), "abc");
  EXPECT_EQ(to_lower("\xc3\x84"
                     "B"),
            "\xc3\xa4"
            "b");                                                                               // Ä -> ä
  EXPECT_EQ(to_lower("\xce\x9f\xce\x94\xce\x9f\xce\xa3"), "\xce\xbf\xce\xb4\xce\xbf\xcf\x82");  // final sigma
  EXPECT_EQ(to_upper("stra\xc3\x9f"
                     "e"),
            "STRASSE");                      // ß becomes two letters
  EXPECT_EQ(to_upper("\xc5\xbfum"), "SUM");  // ſum
}

TEST(NextChar, DecodesAndRecovers) {
  std::string text = "a\xc3\xa9\xf0\x9f\x98\x80\xc3";
  std::size_t pos = 0;
  EXPECT_EQ(next_char(text, pos), U'a');
  EXPECT_EQ(next_char(text, pos), U'\u00e9');
  EXPECT_EQ(next_char(text, pos), U'\U0001f600');
  EXPECT_EQ(next_char(text, pos), U'\ufffd');  // truncated sequence
  EXPECT_EQ(pos, text.size());
  std::string round;
  for (char32_t c : {U'a', U'\u00e9', U'\U0001f600'}) append_utf8(c, round);
  EXPECT_EQ(round, "a\xc3\xa9\xf0\x9f\x98\x80");
  // Each byte that does not decode becomes one U+FFFD; valid text comes back unchanged.
  EXPECT_EQ(utf8_lossy(text), "a\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd");
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80x"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx");  // a surrogate
  EXPECT_EQ(utf8_lossy(round), round);
}

// Every code point length, read back through the validator and the decoder of a sequence.
TEST(Utf8Sequence, DecodesWhatTheValidatorAccepts) {
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001f600', U'\U0010ffff'}) {
    std::string bytes;
    append_utf8(c, bytes);
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = c < 0x80 ? 1 : utf8_sequence_length(p, p + bytes.size());
    EXPECT_EQ(n, bytes.size());
    EXPECT_EQ(utf8_encoded_length(c), bytes.size());
    EXPECT_EQ(utf8_sequence_value(p, n), c);
  }
}

TEST(EscapeControls, EscapesEveryControlByteAndKeepsTheRest) {
  EXPECT_EQ(escape_controls("a\nb\rc\td\x01\x1f\x7f"
                            "e \xc3\xa9"),
            "a\\nb\\rc\\td\\x01\\x1f\\x7fe \xc3\xa9");
  EXPECT_EQ(escape_controls(std::string_view("\0x", 2)), "\\x00x");
}

}  // namespace
}  // namespace varnoke::unicode

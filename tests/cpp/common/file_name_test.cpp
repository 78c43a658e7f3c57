/*
 * Checks file_name_component against fixed pairs of name and component, then by decoding
 * components back into names. The round trip shows that escaping loses nothing, which is what
 * keeps two names from landing on one file.
 */
#include "common/file_name.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace varnoke {
namespace {

// Inverse of file_name_component, to show that no two names share a component.
std::string decode(const std::string& component) {
  std::string out;
  for (std::size_t i = 0; i < component.size(); ++i) {
    if (component[i] == '%') {
      // Expects two hex digits after each percent sign: for "%2F" it parses "2F" to 47, a slash,
      // and the loop's own step then moves past the last digit.
      out += static_cast<char>(std::stoi(component.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += component[i];
    }
  }
  return out;
}

TEST(FileNameComponent, PlainNamesMapToThemselves) {
  for (const char* name : {"embedding", "Field_1", "a.b-c", "x.", "a..b", "0"}) {
    EXPECT_EQ(file_name_component(name), name);
  }
}

TEST(FileNameComponent, EscapesEverythingElse) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // A dot is escaped only in front, so ".." gives "%2E.". The percent sign is escaped too, or a
  // literal "%2F" would collide with an escaped slash.
  const Case cases[] = {
      {".hidden", "%2Ehidden"},
      {".", "%2E"},
      {"..", "%2E."},
      {"../etc/passwd", "%2E.%2Fetc%2Fpasswd"},
      {"a/b", "a%2Fb"},
      {"50%", "50%25"},
      {"%2F", "%252F"},
      {"sp ace", "sp%20ace"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"caf\xc3\xa9", "caf%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_component(c.name), c.expected) << c.name;
}

TEST(FileNameComponent, IsReversibleAndSafe) {
  const std::string names[] = {"a/b", "a%2Fb", "%", "%25", ".x", "%2Ex", "x", "..", "\xff\x01", "a b"};
  std::set<std::string> seen;
  for (const auto& name : names) {
    std::string component = file_name_component(name);
    EXPECT_EQ(decode(component), name);
    EXPECT_TRUE(seen.insert(component).second) << component;
    EXPECT_EQ(component.find('/'), std::string::npos);
    EXPECT_NE(component.front(), '.');
  }
}

}  // namespace
}  // namespace varnoke

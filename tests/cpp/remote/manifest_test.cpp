/*
 * Covers the path from a key prefix to a verified object: building keys, parsing the manifest, and
 * fetching through `RemoteStore`. The parser tests accept object and array forms and match
 * fragments of the error text for bad input. The fetch tests put a map behind the store interface,
 * then change its contents or force a failure status between calls, so the order of the steps in
 * that test matters. Size and checksum are compared with a `Segment` when one is given.
 */
#include "remote/manifest.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/error.h"

namespace varnoke {
namespace {

TEST(ObjectKey, JoinsPrefixAndNameAsKeySegments) {
  // Empty segments vanish, so "/db//x/" becomes "db/x". Segments of one or two dots are kept but
  // percent-encoded, so the key holds no literal dot segment.
  const std::pair<const char*, const char*> cases[] = {
      {"", "manifest.json"},       {"db", "db/manifest.json"},
      {"db/", "db/manifest.json"}, {"/db//x/", "db/x/manifest.json"},
      {"///", "manifest.json"},    {"a/./b/..", "a/%2E/b/%2E%2E/manifest.json"},
  };
  for (const auto& [prefix, key] : cases) EXPECT_EQ(object_key(prefix, "manifest.json"), key) << prefix;
}

TEST(Manifest, ReadsObjectsAndArraysAndRefusesWhatIsNotAManifest) {
  // Fields may come in any order, and unknown ones such as `extra` and `other` are skipped. A
  // segment may be an object or an array of name, size and checksum, in that order.
  const Manifest m = parse_manifest(
      R"( {"segments": [{"name": "payloads.bin", "size": 70000, "crc32": 1, "extra": [1]},
                        ["gin.bin", 12, 0], ["payloads.bin", 5, 0], ["search.bin", 13, 0]],
           "version": 2, "generation": 18446744073709551615, "created_unix": 0, "other": {}} )");
  EXPECT_EQ(m.generation, 18446744073709551615ull);
  ASSERT_NE(m.find("payloads.bin"), nullptr);
  EXPECT_EQ(m.find("payloads.bin")->size, 70000u);  // the first one counts
  EXPECT_EQ(m.find("nodes.bin"), nullptr);

  // Each pair is an input and a piece of the expected message. An empty piece is found in any
  // text, so those rows only require that a `JsonError` is thrown. 4294967296 is one more than a
  // 32-bit field can hold.
  const std::pair<const char*, const char*> refused[] = {
      {"", "EOF"},
      {R"({"version": 1, "generation": 1, "segments": []})", "missing field `created_unix`"},
      {R"({"version": 1, "version": 1, "generation": 1, "segments": [], "created_unix": 0})",
       "duplicate field `version`"},
      {R"({"version": -1, "generation": 1, "segments": [], "created_unix": 0})", "integer `-1`, expected u32"},
      {R"({"version": 1.5, "generation": 1, "segments": [], "created_unix": 0})", "floating point `1.5`"},
      {R"({"version": 4294967296, "generation": 1, "segments": [], "created_unix": 0})", ""},
      {"[1, 1, []]", "struct Manifest with 4 elements"},
      {"[1, 1, [], 0, 5]", ""},
      {"[1, 1, [[\"a\", 1]], 0]", "struct Segment with 3 elements"},
      {"[1, 1, [7], 0]", "struct Segment"},
      {"\"text\"", "struct Manifest"},
      {"[1, 1, [], 0] x", "trailing"},
  };
  for (const auto& [text, fragment] : refused) {
    try {
      parse_manifest(text);
      // Records a failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << text;
    } catch (const JsonError& e) {
      EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << text << ": " << e.what();
    }
  }
}

// A store held in a map, answering like S3.
class MapStore final : public ObjectStore {
 public:
  std::map<std::string, std::string> objects;
  // When set, this status is returned for any key, even one that is in the map.
  std::optional<GetResult::Status> failure;

  // The range is ignored and the whole body returned; the calls in this test compare complete
  // objects.
  GetResult get(const std::string& key, const std::optional<ByteRange>&) override {
    GetResult result;
    if (failure) {
      result.status = *failure;
      result.error = "broken";
    } else if (auto it = objects.find(key); it != objects.end()) {
      result.status = GetResult::Status::Ok;
      result.body = it->second;
    } else {
      result.status = GetResult::Status::NotFound;
      result.error = "no such key";
    }
    return result;
  }
  std::string location() const override { return "map"; }
};

// Returns the text of an `IoError`, or "no error" if the call came back normally. Other exception
// types pass through and fail the test.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const IoError& e) {
    return e.what();
  }
  return "no error";
}

TEST(RemoteStore, ReportsEachFailureWithItsMessage) {
  auto store = std::make_shared<MapStore>();
  const RemoteStore remote(store, "p/");
  // A missing manifest is an empty result, not an error. A missing object, `y.bin` further down,
  // is an error.
  EXPECT_EQ(remote.load_manifest(), std::nullopt);
  store->objects["p/manifest.json"] = "{}";
  EXPECT_EQ(message_of([&] { remote.load_manifest(); }).rfind("parsing manifest: missing field `version`", 0), 0u);
  store->objects["p/x.bin"] = "abc";
  // A checksum of 0 means that none is checked: `unchecked` passes although the CRC-32 of "abc" is
  // 891568578. `longer` has the wrong size only, and `altered` has the right size and a wrong
  // checksum, so each reaches its own message.
  const Segment unchecked{"x.bin", 3, 0}, checked{"x.bin", 3, 891568578}, longer{"x.bin", 4, 0}, altered{"x.bin", 3, 7};
  EXPECT_EQ(remote.fetch_object("x.bin", &unchecked), "abc");
  EXPECT_EQ(remote.fetch_object("x.bin", &checked), "abc");
  EXPECT_EQ(message_of([&] { remote.fetch_object("x.bin", &longer); }),
            "fetching x.bin: the object holds 3 bytes, the manifest says 4");
  EXPECT_EQ(message_of([&] { remote.fetch_object("x.bin", &altered); }),
            "fetching x.bin: the object's CRC-32 is 891568578, the manifest says 7");
  EXPECT_EQ(message_of([&] { remote.fetch_object("y.bin"); }), "fetching y.bin: no such key");
  store->failure = GetResult::Status::Failed;
  EXPECT_EQ(message_of([&] { remote.load_manifest(); }), "checking manifest: broken");
  EXPECT_EQ(message_of([&] { remote.fetch_object("x.bin"); }), "fetching x.bin: broken");
  // The status picks the verb: a failed request says "checking" or "fetching", while one cut off
  // partway says "reading".
  store->failure = GetResult::Status::Cut;
  EXPECT_EQ(message_of([&] { remote.load_manifest(); }), "reading manifest: broken");
  EXPECT_EQ(message_of([&] { remote.fetch_object("x.bin"); }), "reading x.bin: broken");
}

}  // namespace
}  // namespace varnoke

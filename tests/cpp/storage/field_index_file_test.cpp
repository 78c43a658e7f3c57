/*
 * Checks the on-disk field index, a sorted map from scalar keys to node id lists, by comparing
 * encoder output with bytes built by hand and by reading intact and damaged files back. The
 * helpers at the top build such bytes and open them from memory through from_bytes, while tests of
 * the stricter path write them to a temporary directory and use open. The middle tests cover
 * lookups, ranges, key order and odd encodings, then damage that must end in a refusal or an
 * IoError. The last ones count callbacks to learn when a recorded length and CRC replace the
 * checks of single entries.
 */
#include "storage/field_index_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/hash.h"
#include "temp_dir.h"

namespace varnoke {
namespace {

using testing::TempDir;
using testing::write_bytes;

// Copies the integer's bytes as they lie in memory, so the result is little-endian only on a
// little-endian host; the two helpers below work the same way.
std::string le32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string le64(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string f64(double v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
// The explicit length keeps the two trailing NULs, which a constructor taking only the literal
// would cut off.
const std::string kMagic("VRFIDX\0\0", 8);

// A file laid out by hand from encoded keys (tag byte and value) and their id lists.
std::string file_of(const std::vector<std::pair<std::string, std::vector<NodeId>>>& entries) {
  const std::uint64_t n = entries.size();
  std::string keys;
  std::uint64_t key_sizes = 0, id_count = 0;
  for (const auto& [key, ids] : entries) key_sizes += key.size();
  // Header of 16 bytes, then 24 per entry, then the keys, padded so that the ids start on a
  // multiple of 8. With 11 key bytes the padding is (8 - 3) % 8 = 5; the outer % 8 turns 8 into 0
  // when the keys already fill whole words.
  const std::uint64_t id_area = 16 + 24 * n + key_sizes + (8 - key_sizes % 8) % 8;
  std::string out = kMagic + le64(n);
  for (const auto& [key, ids] : entries) {
    // An entry is key offset (8 bytes), key length (4), id offset (8) and id count (4), so its
    // fields lie at +0, +8, +12 and +20, the offsets the damage tests patch. Both offsets count
    // from the start of the file, and keys and id_count must still hold the totals of the earlier
    // entries here, which is why they grow only afterwards.
    out += le64(16 + 24 * n + keys.size()) + le32(static_cast<std::uint32_t>(key.size())) +
           le64(id_area + 8 * id_count) + le32(static_cast<std::uint32_t>(ids.size()));
    keys += key;
    id_count += ids.size();
  }
  out += keys + std::string((8 - key_sizes % 8) % 8, '\0');
  for (const auto& [key, ids] : entries) {
    for (NodeId id : ids) out += le64(id);
  }
  return out;
}

std::string num(double d) { return "\x02" + f64(d); }
std::string str(std::string_view s) { return "\x03" + std::string(s); }
// The length is needed here too: without it the string would be empty instead of holding the
// single tag byte 0.
const std::string kNull("\x00", 1);
std::string boolean(bool b) { return std::string("\x01") + (b ? '\x01' : '\x00'); }

// Turns the empty result of from_bytes into an exception so that tests can use the file directly.
// An IoError thrown by from_bytes itself, as for a cut entry table, passes through unchanged.
FieldIndexFile open_bytes(const std::string& bytes) {
  std::optional<FieldIndexFile> file = FieldIndexFile::from_bytes(MappedBytes::owned(bytes));
  if (!file) throw std::runtime_error("not a field index file");
  return std::move(*file);
}

// Fills the view's members directly, so that the exact bits of d, such as the sign of -0.0 or a
// NaN, reach the lookup without going through ScalarKeyView::number.
ScalarKeyView raw_number(double d) { return ScalarKeyView{ScalarKind::Number, false, d, {}}; }

TEST(FieldIndexFile, EncoderMatchesTheLayoutByteForByte) {
  // The string is listed before the number on purpose: the expected bytes have the number first,
  // so the file's order comes from the keys and not from the input.
  const BtreeIndex index = btree_index_from_entries({{ScalarKey::str("a"), {5, 9}}, {ScalarKey::number(1.0), {7}}});
  const std::string bytes = encode_field_index_file(index);
  // Two entries end at 16 + 48 = 64, where the 9-byte number key starts; the 2-byte string key
  // follows at 73 and ends at 75, and 5 bytes of padding bring the ids to 80. The first key has
  // one id, so the second list starts at 88. The tag and the letter are separate literals because
  // "\x03a" would be read as one hex escape.
  EXPECT_EQ(bytes, kMagic + le64(2) +                             //
                       le64(64) + le32(9) + le64(80) + le32(1) +  //
                       le64(73) + le32(2) + le64(88) + le32(2) +  //
                       "\x02" + f64(1.0) +
                       "\x03"
                       "a" +
                       std::string(5, '\0') +  //
                       le64(7) + le64(5) + le64(9));
  EXPECT_EQ(encode_field_index_file(BtreeIndex()), kMagic + le64(0));
  // Null and booleans, and a key area that is already a multiple of 8 (no padding).
  const BtreeIndex kinds = btree_index_from_entries(
      {{ScalarKey::null(), {1}}, {ScalarKey::boolean(true), {2}}, {ScalarKey::str("abcd"), {3}}});
  // The key sizes are 1 + 2 + 5 = 8. Agreement with file_of also shows that the hand-built files
  // of the later tests follow the encoder's layout.
  EXPECT_EQ(encode_field_index_file(kinds), file_of({{kNull, {1}}, {boolean(true), {2}}, {str("abcd"), {3}}}));
}

TEST(FieldIndexFile, OpensFromDiskAndAnswersLookupsRangesAndScans) {
  TempDir dir;
  // Listed in the order the file keeps: null, false, true, numbers, then strings, with a prefix
  // before its extensions. Positions 0 to 6 below refer to this list.
  const BtreeIndex index = btree_index_from_entries({{ScalarKey::null(), {1}},
                                                     {ScalarKey::boolean(false), {2}},
                                                     {ScalarKey::boolean(true), {3, 4}},
                                                     {ScalarKey::number(-1.5), {5}},
                                                     {ScalarKey::number(10), {6}},
                                                     {ScalarKey::str("b"), {7}},
                                                     {ScalarKey::str("ba"), {8, 9}}});
  write_bytes(dir.file("fieldidx_42_6964.bin"), encode_field_index_file(index));
  std::optional<FieldIndexFile> file = FieldIndexFile::open(dir.file("fieldidx_42_6964.bin"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->count(), 7u);
  EXPECT_EQ(file->lookup(ScalarKeyView::boolean(true)), (std::vector<NodeId>{3, 4}));
  EXPECT_EQ(file->lookup(ScalarKeyView::str("ba")), (std::vector<NodeId>{8, 9}));
  EXPECT_EQ(file->lookup(ScalarKeyView::null()), (std::vector<NodeId>{1}));
  EXPECT_FALSE(file->lookup(ScalarKeyView::str("bb")));
  EXPECT_FALSE(file->lookup(ScalarKeyView::number(0)));
  // The pair tells whether the key was found and the first position not below it. Four keys (null,
  // false, true, -1.5) sort before 0, hence 4; "z" is above all seven keys, hence 7, the count,
  // which is not a valid entry position.
  EXPECT_EQ(file->lower_bound(ScalarKeyView::number(0)), std::make_pair(false, std::uint64_t{4}));
  EXPECT_EQ(file->lower_bound(ScalarKeyView::str("z")), std::make_pair(false, std::uint64_t{7}));
  EXPECT_EQ(file->key_at(5).as_str(), "b");

  using B = KeyBound;
  struct Case {
    B lower, upper;
    std::vector<NodeId> ids;
  };
  // Bounds may be of different kinds and need not be present as keys: excluding the absent 0
  // starts at 10, and a range from false upwards runs on through numbers and strings. The ids come
  // out list after list in key order.
  const Case cases[] = {
      {B::included(ScalarKey::number(10)), B::included(ScalarKey::number(10)), {6}},
      {B::excluded(ScalarKey::number(10)), B::excluded(ScalarKey::number(10)), {}},
      {B::included(ScalarKey::number(10)), B::excluded(ScalarKey::number(10)), {}},
      {B::included(ScalarKey::str("b")), B::included(ScalarKey::number(0)), {}},  // lower above upper
      {B::included(ScalarKey::boolean(false)), B::unbounded(), {2, 3, 4, 5, 6, 7, 8, 9}},
      {B::unbounded(), B::excluded(ScalarKey::boolean(true)), {1, 2}},
      {B::excluded(ScalarKey::number(0)), B::included(ScalarKey::str("b")), {6, 7}},
      {B::unbounded(), B::unbounded(), {1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) EXPECT_EQ(file->range(c.lower, c.upper), c.ids);

  const auto ascending = file->all_ids(false);
  const auto descending = file->all_ids(true);
  ASSERT_EQ(ascending.size(), 7u);
  ASSERT_EQ(descending.size(), 7u);
  // Descending order reverses the keys only; the list of a key keeps its own order, so true gives
  // {3, 4} both ways.
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(ascending[i].first, descending[6 - i].first);
    EXPECT_EQ(ascending[i].second, descending[6 - i].second);
  }
  EXPECT_EQ(ascending[3].first.as_number(), -1.5);
}

TEST(FieldIndexFile, HeaderOnlyFileHoldsNothing) {
  const FieldIndexFile file = open_bytes(kMagic + le64(0));
  EXPECT_FALSE(file.lookup(ScalarKeyView::null()));
  EXPECT_TRUE(file.range(KeyBound::unbounded(), KeyBound::unbounded()).empty());
  EXPECT_TRUE(file.all_ids(false).empty());
  EXPECT_EQ(file.lower_bound(ScalarKeyView::null()), std::make_pair(false, std::uint64_t{0}));
}

TEST(FieldIndexFile, OpenReturnsNothingForAbsentShortOrForeignFiles) {
  TempDir dir;
  EXPECT_FALSE(FieldIndexFile::open(dir.file("absent.bin")));
  // Ten bytes: the magic is right but the count is cut short. The foreign file below is the
  // reverse, a full 16-byte header with another magic. In each case open gives an empty result and
  // does not throw.
  write_bytes(dir.file("short.bin"), kMagic + "\x01\x02");
  EXPECT_FALSE(FieldIndexFile::open(dir.file("short.bin")));
  write_bytes(dir.file("foreign.bin"), std::string("VRGIN001") + le64(0));
  EXPECT_FALSE(FieldIndexFile::open(dir.file("foreign.bin")));
  write_bytes(dir.file("empty.bin"), "");
  EXPECT_FALSE(FieldIndexFile::open(dir.file("empty.bin")));
}

TEST(FieldIndexFile, WellFormedOnlyAsTheWriterLaysItOut) {
  const BtreeIndex index = btree_index_from_entries({{ScalarKey::null(), {4}},
                                                     {ScalarKey::boolean(true), {3}},
                                                     {ScalarKey::number(1.0), {7}},
                                                     {ScalarKey::str("a"), {5, 9}},
                                                     {ScalarKey::str("bc"), {1}}});
  const std::string clean = encode_field_index_file(index);
  EXPECT_TRUE(open_bytes(clean).well_formed());
  EXPECT_TRUE(open_bytes(kMagic + le64(0)).well_formed());
  // The five keys take 1 + 2 + 9 + 2 + 3 = 17 bytes from 136, so 7 bytes of padding put the ids at
  // 160, and six ids end the file at 208.
  const std::uint64_t entries = 16, keys = 16 + 24 * 5;
  // Overwrites in place and keeps the length, so a case differs from the clean file only in the
  // bytes it names.
  const auto with = [&](std::uint64_t at, const std::string& bytes) {
    std::string out = clean;
    out.replace(at, bytes.size(), bytes);
    return out;
  };
  // Each case breaks one rule of the layout. The id offset of entry 3, for example, moves from 184
  // to 208 - 16 = 192, still inside the file but no longer where entry 2's list ends; the id count
  // of entry 4 makes its list run from 200 to 216, past the end. Later lines pick cases by
  // position, the first one and index 3, so the order of this list matters.
  const std::vector<std::pair<const char*, std::string>> damaged = {
      {"key offset", with(entries + 24, le64(keys + 2))},
      {"key length", with(entries + 24 + 8, le32(1))},
      {"id offset", with(entries + 3 * 24 + 12, le64(clean.size() - 16))},
      {"id count", with(entries + 4 * 24 + 20, le32(2))},
      {"null tag with a value", file_of({{kNull + "x", {1}}})},
      {"bool byte", with(keys + 2, "\x02")},
      {"unknown tag", with(keys + 1 + 2 + 9 + 1 + 1, "\x07")},
      {"keys out of order", file_of({{str("b"), {1}}, {str("a"), {2}}})},
      {"repeated key", file_of({{num(2.0), {1}}, {num(2.0), {2}}})},
      {"invalid UTF-8", file_of({{str("\xff"), {1}}})},
      {"padding", with(keys + 1 + 2 + 9 + 2 + 3, "\x01")},
      {"trailing byte", clean + "x"},
  };
  // open_bytes has to accept all of these files, or it would throw here; finding the damage is
  // left to well_formed.
  for (const auto& [what, bytes] : damaged) EXPECT_FALSE(open_bytes(bytes).well_formed()) << what;
  // open() checks the header, the first and the last entry; any other entry when a read first
  // needs it, against its neighbours. Every case is refused by one or the other.
  TempDir dir;
  for (const auto& [what, bytes] : damaged) {
    write_bytes(dir.file("damaged.bin"), bytes);
    const std::optional<FieldIndexFile> file = FieldIndexFile::open(dir.file("damaged.bin"));
    if (file) EXPECT_THROW(file->all_ids(false), IoError) << what;
  }
  write_bytes(dir.file("damaged.bin"), damaged.front().second);
  const std::optional<FieldIndexFile> file = FieldIndexFile::open(dir.file("damaged.bin"));
  ASSERT_TRUE(file);  // entry 1's key offset: a middle entry, which entry 2 checks against too
  // Entry 1 now claims to end at 138 + 2 = 140 while entry 2 starts at 139, so the message names
  // entry 2. The second round shows that a failed check is not remembered as done: the same read
  // must fail again with the same message.
  for (int read = 0; read < 2; ++read) {
    try {
      file->lookup(ScalarKeyView::boolean(true));
      ADD_FAILURE() << "read a damaged entry";
    } catch (const IoError& error) {
      EXPECT_STREQ(error.what(), "field index file damaged: entry 2 is not laid out as the writer lays it out");
    }
  }
  write_bytes(dir.file("damaged.bin"), damaged[3].second);  // the last entry's id count
  EXPECT_FALSE(FieldIndexFile::open(dir.file("damaged.bin")));
  // One byte short of the full entry table. open gives an empty result for this, while from_bytes
  // throws an IoError for the same kind of cut in a later test.
  write_bytes(dir.file("cut.bin"), clean.substr(0, 16 + 24 * 5 - 1));
  EXPECT_FALSE(FieldIndexFile::open(dir.file("cut.bin")));
  write_bytes(dir.file("clean.bin"), clean);
  const std::optional<FieldIndexFile> intact = FieldIndexFile::open(dir.file("clean.bin"));
  ASSERT_TRUE(intact);
  EXPECT_EQ(intact->all_ids(true).size(), 5u);
  EXPECT_EQ(intact->id_total(), 6u);
}

TEST(FieldIndexFile, NumbersFollowTheTotalOrderOfTheirBits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A number key shorter than 9 bytes reads as null, which sorts first.
  const FieldIndexFile file = open_bytes(file_of(
      {{"\x02\x01\x02", {6}}, {num(-inf), {1}}, {num(-0.0), {2}}, {num(0.0), {3}}, {num(inf), {4}}, {num(nan), {5}}}));
  EXPECT_EQ(file.lookup(raw_number(0.0)), std::vector<NodeId>{3});
  EXPECT_EQ(file.lookup(raw_number(-0.0)), std::vector<NodeId>{2});
  EXPECT_EQ(file.lookup(raw_number(nan)), std::vector<NodeId>{5});
  EXPECT_EQ(file.lookup(ScalarKeyView::null()), std::vector<NodeId>{6});
  EXPECT_EQ(file.range(KeyBound::excluded(ScalarKey::number(1e308)), KeyBound::unbounded()),
            (std::vector<NodeId>{4, 5}));
  // Excluding 0.0 still leaves -0.0 (id 2) in the range, because it sorts just below.
  EXPECT_EQ(file.range(KeyBound::unbounded(), KeyBound::excluded(ScalarKey::number(0.0))),
            (std::vector<NodeId>{6, 1, 2}));
  EXPECT_EQ(file.key_at(0).kind(), ScalarKind::Null);
  EXPECT_TRUE(std::isnan(file.key_at(5).as_number()));
}

TEST(FieldIndexFile, KeyDecodingOfOddEncodings) {
  // These keys are not in sorted order, which does no harm as key_at reads by position. An empty
  // key or an unknown tag decodes as null, a boolean without its value byte as false, and a byte
  // that is not UTF-8 becomes U+FFFD, the three bytes EF BF BD.
  const FieldIndexFile file = open_bytes(file_of({{"", {1}},
                                                  {"\x01", {2}},
                                                  {boolean(true), {3}},
                                                  {"\x07xyz", {4}},
                                                  {str("\xff"
                                                       "a"),
                                                   {5}}}));
  EXPECT_EQ(file.key_at(0).kind(), ScalarKind::Null);
  EXPECT_EQ(file.key_at(1).as_bool(), false);
  EXPECT_EQ(file.key_at(2).as_bool(), true);
  EXPECT_EQ(file.key_at(3).kind(), ScalarKind::Null);
  EXPECT_EQ(file.key_at(4).as_str(),
            "\xEF\xBF\xBD"
            "a");
}

TEST(FieldIndexFile, DamagedFilesGiveIoErrorsNeverReadsOutside) {
  const BtreeIndex index = btree_index_from_entries(
      {{ScalarKey::str("a"), {5, 9}}, {ScalarKey::number(1.0), {7}}, {ScalarKey::str("bc"), {1}}});
  const std::string clean = encode_field_index_file(index);
  EXPECT_THROW(open_bytes(clean.substr(0, 16 + 24 * 3 - 1)), IoError);

  std::string key_outside = clean;
  key_outside.replace(16, 8, le64(1u << 20));
  EXPECT_THROW(open_bytes(key_outside).lookup(ScalarKeyView::number(1.0)), IoError);
  std::string ids_outside = clean;
  // Entry 0 is the number 1.0, the lowest key. Its single 8-byte id would now start 4 bytes before
  // the end of the file and reach 4 bytes past it.
  ids_outside.replace(16 + 12, 8, le64(clean.size() - 4));
  const FieldIndexFile damaged = open_bytes(ids_outside);
  EXPECT_THROW(damaged.lookup(ScalarKeyView::number(1.0)), IoError);
  EXPECT_THROW(damaged.all_ids(false), IoError);
  // Damage to one entry's id offset does not spoil the others here: "a" still answers, although a
  // read over all entries throws.
  EXPECT_EQ(damaged.lookup(ScalarKeyView::str("a")), (std::vector<NodeId>{5, 9}));

  // Every truncation and every overwritten byte: results or IoError, nothing else.
  auto exercise = [](const std::string& bytes) {
    // No result is compared. A run passes when the calls return or throw one of the two caught
    // types; any other exception would escape and fail the test.
    try {
      const FieldIndexFile file = open_bytes(bytes);
      file.lookup(ScalarKeyView::str("a"));
      file.lookup(ScalarKeyView::number(1.0));
      file.range(KeyBound::unbounded(), KeyBound::unbounded());
      file.all_ids(true);
    } catch (const IoError&) {
    } catch (const std::runtime_error&) {  // not a field index file any more
    }
  };
  for (std::size_t keep = 0; keep < clean.size(); ++keep) exercise(clean.substr(0, keep));
  for (std::size_t pos = 0; pos < clean.size(); ++pos) {
    std::string bytes = clean;
    bytes[pos] = '\xff';
    exercise(bytes);
  }
}

// 4000 keys of four ids each, opened from disk with node checks that count their calls and refuse
// the id `refused`.
struct CountedFile {
  // Raised by callbacks that hold a reference to this object, so it must stay where it is while
  // the file is in use; a moved or copied one would leave them counting in the old place.
  int key_checks = 0;
  int id_checks = 0;
  std::optional<FieldIndexFile> file;
};

std::string four_thousand_keys() {
  std::vector<std::pair<ScalarKey, std::vector<NodeId>>> entries;
  for (int k = 0; k < 4000; ++k) {
    // Key k owns ids 4k + 1 to 4k + 4, so key 10 has 41 to 44 and id 8001 is the first one of key
    // 2000. Ids start at 1, which leaves 0 free to mean that nothing is refused.
    const NodeId first = 4 * static_cast<NodeId>(k) + 1;
    entries.emplace_back(ScalarKey::number(k), std::vector<NodeId>{first, first + 1, first + 2, first + 3});
  }
  return encode_field_index_file(btree_index_from_entries(std::move(entries)));
}

// Fills an argument instead of returning a value because ASSERT_TRUE needs a void function. A
// failed assertion leaves only this helper, not the calling test.
void open_counted(CountedFile& counted, const TempDir& dir, const std::string& bytes, NodeId refused) {
  write_bytes(dir.file("f.bin"), bytes);
  counted.file = FieldIndexFile::open(dir.file("f.bin"));
  ASSERT_TRUE(counted.file);
  counted.file->set_node_checks(
      FieldIndexFile::NodeChecks{[&counted](ScalarKeyView, NodeId) { return ++counted.key_checks, true; },
                                 [&counted, refused](std::span<const NodeId> ids) {
                                   // Called with a whole id list, so the counter counts lists and
                                   // not single ids.
                                   ++counted.id_checks;
                                   return std::find(ids.begin(), ids.end(), refused) == ids.end();
                                 }});
}

// Once the reads would check about a pass over the file's worth of entries one by one, a file found
// as its writer recorded it counts as checked whole; one found otherwise goes on entry by entry, so
// damage the checks of an entry find is still found.
TEST(FieldIndexFile, AFileFoundAsWrittenStandsForTheChecksOfItsEntries) {
  TempDir dir;
  const std::string clean = four_thousand_keys();
  const std::uint32_t crc = crc32(clean);
  struct Case {
    const char* name;
    std::uint32_t recorded_crc;
    NodeId refused;  // an id the node checks refuse, as after damage to it
    bool checked_one_by_one;
  };
  for (const Case& c : {Case{"as written", crc, 0, false}, Case{"another crc", crc ^ 1, 0, true},
                        Case{"no record", 0, 0, true}, Case{"an id the nodes refuse", crc ^ 1, 8001, true}}) {
    SCOPED_TRACE(c.name);
    CountedFile counted;
    open_counted(counted, dir, clean, c.refused);
    // A recorded CRC of 0 stands for a file without a record: trust_written is then not called at
    // all.
    if (c.recorded_crc != 0) counted.file->trust_written(clean.size(), c.recorded_crc);
    // A lookup checks the entries it reads: far less than a pass over the file.
    EXPECT_EQ(counted.file->lookup(ScalarKeyView::number(10.0)), (std::vector<NodeId>{41, 42, 43, 44}));
    EXPECT_EQ(counted.id_checks, 1);
    if (c.refused != 0) {
      // The lookup above passed because key 10 does not hold 8001; the full read reaches key 2000
      // and must fail there.
      EXPECT_THROW(counted.file->all_ids(false), IoError);
      continue;
    }
    EXPECT_EQ(counted.file->all_ids(false).size(), 4000u);
    if (c.checked_one_by_one) {
      // The total includes the one check made by the lookup, so all_ids added 3999: an entry
      // already checked is not checked again.
      EXPECT_EQ(counted.id_checks, 4000);
    } else {
      EXPECT_LT(counted.id_checks, 100);
      EXPECT_LT(counted.key_checks, 100);
    }
  }
  // The recorded length and CRC are of the bytes: damage the entry checks would not see is no
  // reason to trust the file.
  CountedFile counted;
  std::string damaged = clean;
  // Flips one bit in the upper half of the last 8-byte id. Length, offsets and counts stay as they
  // were and the callbacks accept the id, so only the CRC tells this file from the recorded one.
  damaged[damaged.size() - 3] ^= 1;  // an id of the last entry
  open_counted(counted, dir, damaged, 0);
  counted.file->trust_written(clean.size(), crc);
  counted.file->all_ids(false);
  EXPECT_EQ(counted.id_checks, 4000);
}

// A read announced as whole (a GROUP BY walk over the index) compares the file first: found as
// written, none of its entries is checked one by one; found otherwise, every entry is, and damage
// an entry's checks find is still found.
TEST(FieldIndexFile, AWholeReadComparesTheFileBeforeCheckingEntries) {
  TempDir dir;
  const std::string clean = four_thousand_keys();
  const std::uint32_t crc = crc32(clean);
  struct Case {
    const char* name;
    std::uint32_t recorded_crc;
    NodeId refused;
    // -1 marks the case in which the read must throw, so no count is compared.
    int id_checks;  // after the whole read
  };
  for (const Case& c : {Case{"as written", crc, 0, 0}, Case{"another crc", crc ^ 1, 0, 4000},
                        Case{"no record", 0, 0, 4000}, Case{"an id the nodes refuse", crc ^ 1, 8001, -1}}) {
    SCOPED_TRACE(c.name);
    CountedFile counted;
    open_counted(counted, dir, clean, c.refused);
    if (c.recorded_crc != 0) counted.file->trust_written(clean.size(), c.recorded_crc);
    // Announced before the first read. Without it, the previous test allows some entries to be
    // checked before the file is compared; here a matching file must show exactly 0 checks of both
    // kinds.
    counted.file->expect_whole_read();
    if (c.id_checks < 0) {
      EXPECT_THROW(counted.file->all_ids(false), IoError);
      continue;
    }
    EXPECT_EQ(counted.file->all_ids(false).size(), 4000u);
    EXPECT_EQ(counted.id_checks, c.id_checks);
    EXPECT_EQ(counted.key_checks, c.id_checks);
  }
}

}  // namespace
}  // namespace varnoke

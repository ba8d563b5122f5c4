/*
 * Drives key insertion through InsertKey on a real database file and checks the resulting B-tree
 * both as a list of pairs and byte for byte. The fixture creates and opens a database with five
 * key sections; each test inserts keys, reads the ISAM status, then has CheckKeySection walk the
 * tree or compares flushed pages with images built by PageHead and AppendItem. Numbered keys carry
 * the record number i + 1, a rule that the insertion helper, the expected lists and the hand-built
 * pages share. The comparison test needs no database and calls Compare directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/tree_check.h"
#include "engine/core/status.h"
#include "engine/data/database.h"
#include "engine/isam/isam.h"
#include "engine/pager/page.h"
#include "testing/engine_test_support.h"

namespace tsfx::engine {
namespace {

using testing::EngineTest;

// Sections 1 .. 5 of the host's key lengths; 1 and 3 allow duplicates.
constexpr uint8_t kLengths[] = {30, 15, 8, 20, 30};
constexpr bool kDuplicates[] = {true, false, true, false, false};

// Zero padding makes byte order agree with numeric order for 0 to 9999: 7 gives "k0007", which
// sorts before "k0010". The five characters and the terminator fit the buffer.
std::string KeyName(int i) {
  char text[8];
  std::snprintf(text, sizeof text, "k%04d", i);
  return text;
}

// An item as it lies on disk for key length L.
void AppendItem(std::vector<uint8_t>& out, int key_length, int32_t record, int32_t child,
                const std::string& key) {
  // The layout is record number, child page, one length byte, then the key padded with zeros to
  // the section's length, so an item takes key_length + 9 bytes. The key must not exceed
  // key_length: resize would cut it while the length byte kept the longer size.
  uint8_t field[4];
  PutInt32(field, record);
  out.insert(out.end(), field, field + 4);
  PutInt32(field, child);
  out.insert(out.end(), field, field + 4);
  out.push_back(static_cast<uint8_t>(key.size()));
  std::string padded = key;
  padded.resize(static_cast<size_t>(key_length), '\0');
  out.insert(out.end(), padded.begin(), padded.end());
}

// Six bytes stand before the first item: a two-byte item count and the four-byte page number of
// the child left of all items, 0 in a leaf.
std::vector<uint8_t> PageHead(int count, int32_t left_child) {
  std::vector<uint8_t> out(6);
  PutUint16(&out[0], static_cast<uint16_t>(count));
  PutInt32(&out[2], left_child);
  return out;
}

class BtreeInsertTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    KeyLayoutTable layout{};
    // The layout table counts from 0 while sections count from 1, so entry k describes section k +
    // 1.
    for (int k = 0; k < 5; ++k) layout[static_cast<size_t>(k)] = {kLengths[k], kDuplicates[k]};
    CreateDatabase("TREE", 221, 5, layout);
    ASSERT_ISAM_OK();
    OpenDatabase(db_, "TREE", false, false, false, false);
    ASSERT_ISAM_OK();
  }
  void TearDown() override {
    // SetUp may stop at a failed assertion before the database is open, hence the null check. The
    // close comes before the base class tears down the environment.
    if (db_ != nullptr) CloseDatabase(db_);
    EngineTest::TearDown();
  }

  SectionDescriptor& Section(int key) { return db_->Section(key); }

  // Inserts KeyName(i) with record number i + 1 for every i.
  void InsertNamed(int key, const std::vector<int>& numbers) {
    for (int i : numbers) {
      // The status is checked after each insertion, so a failure names the key that caused it. A
      // failed assertion leaves this helper only; the calling test runs on.
      InsertKey(db_, static_cast<int16_t>(key), i + 1, KeyName(i));
      ASSERT_ISAM_OK() << KeyName(i);
    }
  }

  void ExpectTreeHolds(int key, const std::vector<int>& numbers) {
    const TreeCheckResult check = CheckKeySection(*db_, key);
    ASSERT_TRUE(check.ok) << check.problem;
    std::vector<std::pair<std::string, int32_t>> expected;
    for (int i : numbers) expected.emplace_back(KeyName(i), i + 1);
    // Sorting pairs by string, then record number, gives the same order as the tree, so the
    // numbers may be passed in any order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(check.items, expected);
  }

  // The used bytes of page n of a key as the file holds them after a flush.
  std::vector<uint8_t> PageOnDisk(int key, int32_t page) {
    // Without the flush, changed pages might still be only in the pool and the file would show
    // older bytes.
    FlushDatabase(db_);
    EXPECT_ISAM_OK();
    const std::vector<uint8_t> file = testing::ReadHostFile("TREE.IX");
    // Page n of a section lies n index rows after the section's start; row 0 holds the section
    // header, so tree pages begin at 1.
    const int64_t at = int64_t{page} * db_->IndexRowSize + Section(key).SectionStart;
    if (at + 6 > static_cast<int64_t>(file.size())) return {};
    const int count = GetUint16(&file[static_cast<size_t>(at)]);
    // Only the counted items are returned, leaving out whatever the rest of the page holds. In
    // section 3 (length 8) a page with one item gives 6 + 17 = 23 bytes. A page beyond the end of
    // the file gives an empty vector.
    const int64_t used = 6 + int64_t{count} * (Section(key).KeyLength + 9);
    return {file.begin() + at, file.begin() + at + used};
  }

  IsamDatabase* db_ = nullptr;
};

TEST_F(BtreeInsertTest, FirstKeyMakesPageOneTheRoot) {
  InsertKey(db_, 3, 7, "abc");
  ASSERT_ISAM_OK();
  EXPECT_EQ(Section(3).RootPage, 1);
  EXPECT_EQ(Section(3).StoredKeyCount, 1);
  std::vector<uint8_t> expected = PageHead(1, 0);
  AppendItem(expected, 8, 7, 0, "abc");
  EXPECT_EQ(PageOnDisk(3, 1), expected);
  // The header reached the file as well.
  const std::vector<uint8_t> file = testing::ReadHostFile("TREE.IX");
  // The header is read at the section's start, with no page offset added.
  const size_t header = static_cast<size_t>(Section(3).SectionStart);
  EXPECT_EQ(GetInt32(&file[header + key_header::kRootPage]), 1);
  EXPECT_EQ(GetInt32(&file[header + key_header::kStoredKeyCount]), 1);
}

struct LengthCase {
  int16_t key;
  size_t length;  // of the key handed over
  int16_t error;  // 0: stored, cut to 30
};

class KeyLengthTest : public BtreeInsertTest, public ::testing::WithParamInterface<LengthCase> {};

// A 31-byte key for section 1 loses its final 'y' and is stored as 30 times 'x', while a 30-byte
// key keeps the 'y'. For section 2 the same 31 bytes are cut to 30, still over its length of 15,
// and are refused. A refused key must leave the section without a root and with a count of 0.
TEST_P(KeyLengthTest, CutsTo30ThenChecksTheSectionsLength) {
  const LengthCase c = GetParam();
  std::string key(c.length, 'x');
  if (!key.empty()) key.back() = 'y';  // lost when the key is cut
  InsertKey(db_, c.key, 5, key);
  if (c.error != 0) {
    EXPECT_ISAM_ERROR(c.error);
    EXPECT_EQ(Section(c.key).RootPage, 0);
    EXPECT_EQ(Section(c.key).StoredKeyCount, 0);
    return;
  }
  ASSERT_ISAM_OK();
  const TreeCheckResult check = CheckKeySection(*db_, c.key);
  ASSERT_TRUE(check.ok) << check.problem;
  const std::string stored = key.substr(0, std::min<size_t>(c.length, 30));
  EXPECT_EQ(check.items, (std::vector<std::pair<std::string, int32_t>>{{stored, 5}}));
}

INSTANTIATE_TEST_SUITE_P(Lengths, KeyLengthTest,
                         ::testing::Values(LengthCase{1, 31, 0}, LengthCase{1, 30, 0},
                                           LengthCase{1, 0, 0}, LengthCase{2, 15, 0},
                                           LengthCase{2, 16, kErrKeyTooLong},
                                           LengthCase{2, 31, kErrKeyTooLong},
                                           LengthCase{3, 9, kErrKeyTooLong}));

TEST_F(BtreeInsertTest, DuplicateSectionRefusesOnlyTheSamePair) {
  InsertKey(db_, 1, 7, "same");
  ASSERT_ISAM_OK();
  InsertKey(db_, 1, 7, "same");
  EXPECT_ISAM_ERROR(kErrDuplicateKey);
  InsertKey(db_, 1, 8, "same");
  EXPECT_ISAM_OK();
  // Record 6 arrives last but must be listed first, which shows that equal keys are ordered by
  // record number and not by arrival.
  InsertKey(db_, 1, 6, "same");
  EXPECT_ISAM_OK();
  EXPECT_EQ(Section(1).StoredKeyCount, 3);
  const TreeCheckResult check = CheckKeySection(*db_, 1);
  ASSERT_TRUE(check.ok) << check.problem;
  EXPECT_EQ(check.items,
            (std::vector<std::pair<std::string, int32_t>>{{"same", 6}, {"same", 7}, {"same", 8}}));
}

TEST_F(BtreeInsertTest, UniqueSectionRefusesTheKeyWhateverTheRecord) {
  InsertKey(db_, 2, 7, "same");
  ASSERT_ISAM_OK();
  for (int32_t record : {7, 8, 6}) {
    InsertKey(db_, 2, record, "same");
    EXPECT_ISAM_ERROR(kErrDuplicateKey);
  }
  EXPECT_EQ(Section(2).StoredKeyCount, 1);
  // A prefix and an extension are other keys.
  InsertKey(db_, 2, 9, "sam");
  EXPECT_ISAM_OK();
  InsertKey(db_, 2, 9, "samex");
  EXPECT_ISAM_OK();
}

TEST_F(BtreeInsertTest, RefusesKeyNumbersOutsideTheDatabase) {
  // Just below and just above the range 1 to 5, a negative number, and 257, which would turn into
  // 1 if narrowed to eight bits; the count of section 1 is checked at the end for that reason.
  constexpr int16_t kOutsideKeys[] = {0, 6, -1, 257};
  for (int16_t key : kOutsideKeys) {
    SCOPED_TRACE(key);
    InsertKey(db_, key, 1, "a");
    EXPECT_ISAM_ERROR(kErrBadKeyNumber);
  }
  EXPECT_EQ(Section(1).StoredKeyCount, 0);
}

TEST(CompareTest, OrdersUnsignedBytesThenLengthThenRecord) {
  EXPECT_EQ(Compare("ab", "ab", 1, 1, true), 0);
  EXPECT_EQ(Compare("ab", "ab", 1, 2, true), -1);
  EXPECT_EQ(Compare("ab", "ab", 3, 2, true), 1);
  EXPECT_EQ(Compare("ab", "ab", 3, 2, false), 0);
  // The length decides before the record number does, so the larger record 9 does not lift "a"
  // above "ab".
  EXPECT_EQ(Compare("a", "ab", 9, 1, true), -1);
  EXPECT_EQ(Compare("ab", "a", 1, 9, true), 1);
  EXPECT_EQ(Compare("", "", 1, 1, false), 0);
  // As a signed char 0xE9 is negative and would sort before "z"; compared as unsigned bytes it
  // comes after.
  EXPECT_EQ(Compare("\xe9", "z", 1, 1, true), 1);
  EXPECT_EQ(Compare("b", "ab", 1, 1, true), 1);
  // Subtracting these two records in 32 bits would wrap round to +1 and reverse the order, so only
  // a true comparison passes.
  EXPECT_EQ(Compare("ab", "ab", INT32_MIN, INT32_MAX, true), -1);
}

// 62 keys fill the root leaf; the 63rd splits it 31 / 1 / 31 wherever it
// falls, which always gives the same three pages.
struct SplitCase {
  int key;
  int last;  // the key inserted last: 0 .. 62
};

class RootSplitTest : public BtreeInsertTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(RootSplitTest, SplitsTheFullRoot31Up31) {
  const auto [key, last] = GetParam();
  std::vector<int> first;
  for (int i = 0; i <= 62; ++i) {
    if (i != last) first.push_back(i);
  }
  InsertNamed(key, first);
  // 62 keys must still fit on one page; otherwise the last insertion would not be the one that
  // splits.
  ASSERT_EQ(Section(key).SlotCount, 1);
  InsertNamed(key, {last});

  const int length = kLengths[key - 1];
  EXPECT_EQ(Section(key).SlotCount, 3);
  EXPECT_EQ(Section(key).RootPage, 3);
  EXPECT_EQ(Section(key).StoredKeyCount, 63);
  std::vector<uint8_t> left = PageHead(31, 0);
  std::vector<uint8_t> right = PageHead(31, 0);
  // Of keys 0 to 62, 0 to 30 stay left, 31 goes up and 32 to 62 go right. Records are one above
  // the key number, so the right page starts with key 32 and record 33.
  for (int i = 0; i < 31; ++i) {
    AppendItem(left, length, i + 1, 0, KeyName(i));
    AppendItem(right, length, i + 33, 0, KeyName(i + 32));
  }
  // The old root stays as page 1 and becomes the left child; the new root, page 3, holds key 31
  // with record 32 and points to page 2 on its right.
  std::vector<uint8_t> root = PageHead(1, 1);
  AppendItem(root, length, 32, 2, KeyName(31));
  EXPECT_EQ(PageOnDisk(key, 1), left);
  EXPECT_EQ(PageOnDisk(key, 2), right);
  EXPECT_EQ(PageOnDisk(key, 3), root);
}

INSTANTIATE_TEST_SUITE_P(Positions, RootSplitTest,
                         ::testing::Values(SplitCase{1, 62}, SplitCase{1, 0}, SplitCase{1, 31},
                                           SplitCase{3, 30}, SplitCase{3, 31}, SplitCase{3, 32},
                                           SplitCase{3, 7}, SplitCase{5, 50}));

// A full leaf with room in its sibling hands items over instead of
// splitting: 31 + 62 + the new item + the separator become 47 / 1 / 47.
struct ShiftCase {
  const char* name;
  std::vector<int> fill;  // fills one leaf of the split tree of keys 0, 10, .., 620
  int last;
  int separator;  // the root's single key afterwards
};

class SiblingShiftTest : public BtreeInsertTest, public ::testing::WithParamInterface<ShiftCase> {};

TEST_P(SiblingShiftTest, FullLeafSharesWithItsSibling) {
  const ShiftCase& c = GetParam();
  std::vector<int> all;
  for (int i = 0; i <= 62; ++i) all.push_back(i * 10);
  InsertNamed(3, all);
  // The split leaves 0 to 300 on page 1, 310 in the root and 320 to 620 on page 2, each leaf with
  // 31 items. An unchanged slot count later proves that no further page was taken.
  ASSERT_EQ(Section(3).SlotCount, 3);
  InsertNamed(3, c.fill);
  InsertNamed(3, {c.last});
  all.insert(all.end(), c.fill.begin(), c.fill.end());
  all.push_back(c.last);

  EXPECT_EQ(Section(3).SlotCount, 3);
  ExpectTreeHolds(3, all);
  const std::vector<uint8_t> root = PageOnDisk(3, 3);
  ASSERT_EQ(root.size(), 6u + 17u);
  EXPECT_EQ(GetUint16(&root[0]), 1);
  // The first item starts at byte 6; after its record number and child, byte 14 holds the key's
  // length and byte 15 its first character.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&root[15]), root[14]), KeyName(c.separator));
  EXPECT_EQ(GetUint16(&PageOnDisk(3, 1)[0]), 47);
  EXPECT_EQ(GetUint16(&PageOnDisk(3, 2)[0]), 47);
}

// Both ends are included when the step reaches them: 630 to 930 by 10 gives 31 keys, just enough
// to take a leaf from 31 to 62.
std::vector<int> Range(int from, int to, int step) {
  std::vector<int> out;
  for (int i = from; i <= to; i += step) out.push_back(i);
  return out;
}

// Multiples of ten are already in the split tree, and inserting the same pair again would be
// refused. From 1 to 34 this leaves 31 numbers, which fills a leaf of 31.
std::vector<int> NotTens(int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) {
    if (i % 10 != 0) out.push_back(i);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Siblings, SiblingShiftTest,
    ::testing::Values(
        // The right leaf (320 .. 620) is its parent's last child: the left one takes.
        ShiftCase{"LeftSibling", Range(630, 930, 10), 940, 470},
        // The left leaf (0, 10 .. 300) filled with 1 .. 34 gives to the right
        // one: 0 .. 35, 40, .., 140 stay, 150 goes up.
        ShiftCase{"RightSibling", NotTens(1, 34), 35, 150}),
    [](const ::testing::TestParamInfo<ShiftCase>& p) { return p.param.name; });

// A middle child shares with its right sibling even when the left one has
// room as well (here: the left one is full, which would force a split).
TEST_F(BtreeInsertTest, MiddleLeafSharesWithItsRightSibling) {
  std::vector<int> all = Range(0, 620, 10);
  InsertNamed(3, all);
  const std::vector<int> fill_first = NotTens(1, 34);
  InsertNamed(3, fill_first);           // leaf 1 full
  InsertNamed(3, Range(630, 940, 10));  // leaf 2 full, then split: 1 / 2 / 4
  // Key 940 finds page 2 full and its left sibling full too, so page 2 splits: 320 to 620 stay,
  // 630 goes up and 640 to 940 move to page 4.
  ASSERT_EQ(Section(3).SlotCount, 4);
  const std::vector<int> fill_middle = NotTens(321, 354);
  InsertNamed(3, fill_middle);  // leaf 2 full
  // Page 2 (62 items), the new key, separator 630 and page 4 (31 items) make 95, shared as 47 / 1
  // / 47: 320 to 355 and 360 to 460 stay, 470 goes up.
  InsertNamed(3, {355});

  EXPECT_EQ(Section(3).SlotCount, 4);
  for (const std::vector<int>* more : {&fill_first, &fill_middle}) {
    all.insert(all.end(), more->begin(), more->end());
  }
  for (int i : Range(630, 940, 10)) all.push_back(i);
  all.push_back(355);
  ExpectTreeHolds(3, all);
  // Separator 310 and the full page 1 are untouched; only the second separator changes, from 630
  // to 470, still pointing to page 4.
  std::vector<uint8_t> root = PageHead(2, 1);
  AppendItem(root, 8, 311, 2, KeyName(310));
  AppendItem(root, 8, 471, 4, KeyName(470));
  EXPECT_EQ(PageOnDisk(3, 3), root);
  EXPECT_EQ(GetUint16(&PageOnDisk(3, 1)[0]), 62);
  EXPECT_EQ(GetUint16(&PageOnDisk(3, 2)[0]), 47);
  EXPECT_EQ(GetUint16(&PageOnDisk(3, 4)[0]), 47);
}

}  // namespace
}  // namespace tsfx::engine

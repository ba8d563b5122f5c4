/*
 * Tests CheckKeySection on index files with known faults, made in two ways. TreeCheckTest builds a
 * real tree through the engine, closes the database, patches the bytes of its index file and opens
 * it again, while CraftedTreeCheckTest writes a whole index image from a description of its pages.
 * In both, the file is replaced while the database is closed, so that the check starts from the
 * changed bytes. A damaged case passes only if the report contains the expected text, so finding
 * some other fault is a failure. Sound trees of both kinds are checked as well.
 */
#include "engine/btree/tree_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/core/status.h"
#include "engine/data/database.h"
#include "engine/isam/isam.h"
#include "engine/pager/page.h"
#include "testing/engine_test_support.h"

namespace tsfx::engine {
namespace {

using testing::EngineTest;

constexpr int kKeyLength = 8;
// An item is a 4-byte record number, a 4-byte right child, a length byte and the key bytes: 9 + 8
// = 17 bytes here.
constexpr int kItemSize = kKeyLength + 9;
// A page holds at most 62 items, so 200 keys cannot fit in a root alone.
constexpr int kKeys = 200;  // two levels

// The zero-padded digits make byte order agree with number order: c0009 sorts before c0010.
std::string KeyName(int i) {
  char text[8];
  std::snprintf(text, sizeof text, "c%04d", i);
  return text;
}

// The index file of a one-key database (rows of one page) and its tree.
struct IndexImage {
  std::vector<uint8_t> bytes;
  int32_t root = 0;
  int32_t leaf = 0;  // the root's LeftChild

  uint8_t* Header() { return bytes.data(); }
  // The header takes the first page-sized slot, so page n starts n page sizes into the file.
  uint8_t* Page(int32_t page) {
    return bytes.data() + static_cast<size_t>(page) * PageSize(kKeyLength);
  }
  // Items count from 1 and follow a 6-byte head (2-byte item count, 4-byte left child): item 2
  // starts at 6 + 17 = 23.
  uint8_t* Item(int32_t page, int i) { return Page(page) + 6 + (i - 1) * kItemSize; }
  uint8_t* KeyBytes(int32_t page, int i) { return Item(page, i) + 9; }
  int Count(int32_t page) { return GetUint16(Page(page)); }
};

struct Corruption {
  const char* name;
  std::function<void(IndexImage&)> apply;
  const char* problem;  // part of the report
};

class TreeCheckTest : public EngineTest, public ::testing::WithParamInterface<Corruption> {
 protected:
  // Leaves the database closed and its index file in image_, ready to be patched. The file is read
  // only after the close, when the engine is done with it.
  void SetUp() override {
    EngineTest::SetUp();
    KeyLayoutTable layout{};
    layout[0] = {kKeyLength, true};
    CreateDatabase("CHECK", 64, 1, layout);
    ASSERT_ISAM_OK();
    Open();
    for (int i = 0; i < kKeys; ++i) {
      InsertKey(db_, 1, i + 1, KeyName(i));
      ASSERT_ISAM_OK();
    }
    CloseDatabase(db_);
    ASSERT_ISAM_OK();
    image_.bytes = testing::ReadHostFile("CHECK.IX");
    image_.root = GetInt32(image_.Header() + key_header::kRootPage);
    // This page is a leaf only because the tree has two levels; with more keys it could be an
    // inner page and the damage cases would miss their targets.
    image_.leaf = GetInt32(image_.Page(image_.root) + 2);
  }
  void TearDown() override {
    if (db_ != nullptr) CloseDatabase(db_);
    EngineTest::TearDown();
  }
  void Open() {
    OpenDatabase(db_, "CHECK", false, false, false, false);
    ASSERT_ISAM_OK();
  }

  IsamDatabase* db_ = nullptr;
  IndexImage image_;
};

// A plain test can share the parameterised fixture because SetUp and TearDown do not call
// GetParam.
TEST_F(TreeCheckTest, IntactTreeGivesItsItemsInOrder) {
  Open();
  const TreeCheckResult check = CheckKeySection(*db_, 1);
  ASSERT_TRUE(check.ok) << check.problem;
  ASSERT_EQ(check.items.size(), static_cast<size_t>(kKeys));
  for (int i = 0; i < kKeys; ++i) {
    EXPECT_EQ(check.items[static_cast<size_t>(i)], std::make_pair(KeyName(i), i + 1));
  }
  EXPECT_EQ(check.depth, 2);
  // Inserts alone left no page free, so the pages reached are the whole section.
  EXPECT_EQ(check.pages, db_->Section(1).SlotCount);
  // 31 is half of the 62 items a page can hold.
  EXPECT_GE(check.min_items, 31);
  // The database has one key, so section 2 is refused by its number.
  EXPECT_FALSE(CheckKeySection(*db_, 2).ok);
}

TEST_P(TreeCheckTest, FindsTheDamage) {
  GetParam().apply(image_);
  testing::WriteHostFile("CHECK.IX", image_.bytes);
  Open();
  const TreeCheckResult check = CheckKeySection(*db_, 1);
  EXPECT_FALSE(check.ok);
  EXPECT_NE(check.problem.find(GetParam().problem), std::string::npos) << check.problem;
}

// Each change avoids tripping an earlier check. A first byte of 0 puts leaf item 2 below item 1,
// while 'z' in the last item keeps the leaf in order and breaks only the bound set by the
// separator. When the root's first right child is pointed at the first leaf, that leaf was already
// walked as the left child, so its mark gives it away before a key is compared.
INSTANTIATE_TEST_SUITE_P(
    Damage, TreeCheckTest,
    ::testing::Values(
        Corruption{"ItemsOutOfOrder", [](IndexImage& f) { f.KeyBytes(f.leaf, 2)[0] = 0; },
                   "out of order"},
        Corruption{"ItemBeyondItsSeparator",
                   [](IndexImage& f) { f.KeyBytes(f.leaf, f.Count(f.leaf))[0] = 'z'; },
                   "not before the separator"},
        Corruption{"SubtreeReachedTwice",
                   [](IndexImage& f) { PutInt32(f.Item(f.root, 1) + 4, f.leaf); }, "reached twice"},
        Corruption{"MissingChild", [](IndexImage& f) { PutInt32(f.Item(f.root, 1) + 4, 0); },
                   "child pointer"},
        Corruption{"KeyLongerThanTheSection", [](IndexImage& f) { f.Item(f.leaf, 1)[8] = 9; },
                   "key too long"},
        Corruption{
            "WrongStoredKeyCount",
            [](IndexImage& f) { PutInt32(f.Header() + key_header::kStoredKeyCount, kKeys + 1); },
            "StoredKeyCount"},
        Corruption{"PageNeitherUsedNorFree",
                   [](IndexImage& f) {
                     // The added page exists only in the count: neither pass reaches it, so it is
                     // still unmarked at the end.
                     PutInt32(f.Header() + key_header::kSlotCount,
                              GetInt32(f.Header() + key_header::kSlotCount) + 1);
                   },
                   "neither in the tree nor free"},
        Corruption{"TreePageInTheFreeChain",
                   [](IndexImage& f) {
                     // The chain itself must pass, or the walk would never start: the leaf becomes
                     // its only page, FreeCount is 1 and the link -1 ends it. The link overwrites
                     // the leaf's item count, but the walk stops at the mark before it fetches the
                     // page.
                     PutInt32(f.Header() + key_header::kFirstFree, f.leaf);
                     PutInt32(f.Header() + key_header::kFreeCount, 1);
                     PutInt32(f.Page(f.leaf), -1);
                   },
                   "in the free chain"},
        Corruption{"FreeChainShorterThanFreeCount",
                   [](IndexImage& f) { PutInt32(f.Header() + key_header::kFreeCount, 1); },
                   "FreeCount"}),
    [](const ::testing::TestParamInfo<Corruption>& p) { return p.param.name; });

// Trees built page by page, for damage that no change of a real tree gives
// in one byte: each is sound but for the one fault its case names.
struct CraftedItem {
  std::string key;
  int32_t record;
  int32_t right_child = 0;
};

struct CraftedPage {
  int32_t left_child = 0;
  std::vector<CraftedItem> items = {};
  // Lets a case store a count that disagrees with the items written, such as 63 over a single
  // item.
  int item_count = -1;  // the count stored, when not items.size()
};

struct CraftedIndex {
  std::vector<CraftedPage> pages = {};  // pages 1, 2, ...
  int32_t root = 1;
  // These must be the page numbers just after the tree's, such as {2, 3} behind one tree page. The
  // image has room for pages.size() + free_chain.size() pages, and a larger number would put its
  // link beyond the buffer.
  std::vector<int32_t> free_chain = {};  // free pages behind the tree, in chain order
  int32_t free_link_of_last = -1;        // the link the last free page holds
  int32_t stored_key_count = -1;         // -1: the items of every page

  // Page n of the crafted image; free pages are filled in as empty pages.
  std::vector<uint8_t> Image() const {
    const auto slots = static_cast<int32_t>(pages.size() + free_chain.size());
    // One slot more than there are pages, for the header. Whatever is not written below stays 0.
    std::vector<uint8_t> bytes(static_cast<size_t>(slots + 1) * PageSize(kKeyLength), 0);
    uint8_t* header = bytes.data();
    int32_t stored = 0;
    for (size_t n = 0; n < pages.size(); ++n) {
      const CraftedPage& page = pages[n];
      uint8_t* at = bytes.data() + (n + 1) * PageSize(kKeyLength);
      const int count =
          page.item_count >= 0 ? page.item_count : static_cast<int>(page.items.size());
      PutUint16(at, static_cast<uint16_t>(count));
      PutInt32(at + 2, page.left_child);
      for (size_t i = 0; i < page.items.size(); ++i) {
        uint8_t* item = at + 6 + i * kItemSize;
        PutInt32(item, page.items[i].record);
        PutInt32(item + 4, page.items[i].right_child);
        item[8] = static_cast<uint8_t>(page.items[i].key.size());
        // A key must have at most kKeyLength bytes, or the copy would run into the next item.
        std::copy(page.items[i].key.begin(), page.items[i].key.end(), item + 9);
      }
      // Counts the items written, not item_count, so a case with a false page count still has a
      // true total.
      stored += static_cast<int32_t>(page.items.size());
    }
    for (size_t i = 0; i < free_chain.size(); ++i) {
      // Each free page links to the next one listed: {2, 3} with a last link of 2 gives 2, 3, 2,
      // which is a cycle.
      const int32_t link = i + 1 < free_chain.size() ? free_chain[i + 1] : free_link_of_last;
      PutInt32(bytes.data() + static_cast<size_t>(free_chain[i]) * PageSize(kKeyLength), link);
    }
    PutInt32(header + key_header::kFirstFree, free_chain.empty() ? -1 : free_chain[0]);
    PutInt32(header + key_header::kFreeCount, static_cast<int32_t>(free_chain.size()));
    PutInt32(header + key_header::kSlotCount, slots);
    PutInt32(header + key_header::kSlotSize, PageSize(kKeyLength));
    PutInt32(header + key_header::kRootPage, root);
    // Agrees with the layout the fixture creates the database with.
    header[key_header::kAllowDuplicates] = 1;
    PutInt32(header + key_header::kStoredKeyCount,
             stored_key_count >= 0 ? stored_key_count : stored);
    return bytes;
  }
};

struct CraftedCase {
  const char* name;
  CraftedIndex index;
  const char* problem;  // part of the report
};

void PrintTo(const CraftedCase& c, std::ostream* out) { *out << c.name; }

class CraftedTreeCheckTest : public EngineTest, public ::testing::WithParamInterface<CraftedCase> {
 protected:
  // Creates the database but does not open it, because Check must replace the index file first.
  void SetUp() override {
    EngineTest::SetUp();
    KeyLayoutTable layout{};
    layout[0] = {kKeyLength, true};
    CreateDatabase("CRAFT", 64, 1, layout);
    ASSERT_ISAM_OK();
  }
  void TearDown() override {
    if (db_ != nullptr) CloseDatabase(db_);
    EngineTest::TearDown();
  }

  // The check of the crafted index file.
  TreeCheckResult Check(const CraftedIndex& index) {
    testing::WriteHostFile("CRAFT.IX", index.Image());
    OpenDatabase(db_, "CRAFT", false, false, false, false);
    // Not an ASSERT, since a fatal assertion cannot be used in a function that returns a value.
    EXPECT_ISAM_OK();
    // The default result says ok, so a damaged case still fails if the open did; a sound case
    // relies on the expectation above.
    if (db_ == nullptr) return {};
    return CheckKeySection(*db_, 1);
  }

  IsamDatabase* db_ = nullptr;
};

// Root "m" over the leaves "a" and "x".
CraftedIndex TwoLevels() { return {{{2, {{"m", 1, 3}}}, {0, {{"a", 2}}}, {0, {{"x", 3}}}}}; }

// The second tree is a single root leaf, with pages 2 and 3 in the free chain.
TEST_F(CraftedTreeCheckTest, SoundCraftedTreesPass) {
  // Each damaged case below is one of these with one fault.
  for (CraftedIndex index : {TwoLevels(), CraftedIndex{{{0, {{"m", 1}}}}, 1, {2, 3}}}) {
    const TreeCheckResult check = Check(index);
    EXPECT_TRUE(check.ok) << check.problem;
    // The next round replaces the index file and opens the database again, so this one has to be
    // closed first.
    CloseDatabase(db_);
    ASSERT_ISAM_OK();
  }
}

TEST_P(CraftedTreeCheckTest, FindsTheDamage) {
  const TreeCheckResult check = Check(GetParam().index);
  EXPECT_FALSE(check.ok);
  EXPECT_NE(check.problem.find(GetParam().problem), std::string::npos) << check.problem;
}

// Replaces page n, counted from 1. The index is taken by value, so each case damages its own copy.
CraftedIndex WithPage(CraftedIndex index, size_t n, CraftedPage page) {
  index.pages[n - 1] = std::move(page);
  return index;
}

// In the first case leaf 2 sets the depth to 2 and leaf 4 is then met at level 3; its key p lies
// between m and t, so only the depth is wrong. A count outside 1 .. 62 is reported before items or
// children are looked at, which is why the empty root is named and not its child. TwoLevels has
// three pages, so 4 is the first child number out of range.
INSTANTIATE_TEST_SUITE_P(
    Damage, CraftedTreeCheckTest,
    ::testing::Values(
        // The right subtree of the root is one level deeper than the left.
        CraftedCase{"LeafAtTheWrongDepth",
                    {{{2, {{"m", 1, 3}}},
                      {0, {{"a", 2}}},
                      {4, {{"t", 3, 5}}},
                      {0, {{"p", 4}}},
                      {0, {{"x", 5}}}}},
                    "page 4: leaf at another depth"},
        CraftedCase{"NoItemsBelowTheRoot", WithPage(TwoLevels(), 3, {0, {}}),
                    "page 3 holds 0 items"},
        CraftedCase{"MoreItemsThanAPageHolds", WithPage(TwoLevels(), 3, {0, {{"x", 3}}, 63}),
                    "page 3 holds 63 items"},
        CraftedCase{"EmptyRootOverChildren", WithPage(TwoLevels(), 1, {2, {}}),
                    "page 1 holds 0 items"},
        CraftedCase{"ChildBeyondTheSection", WithPage(TwoLevels(), 1, {2, {{"m", 1, 4}}}),
                    "child page 4 out of range"},
        CraftedCase{"NegativeChild", WithPage(TwoLevels(), 1, {-1, {{"m", 1, 3}}}),
                    "child page -1 out of range"},
        CraftedCase{"RootBeyondTheSection",
                    [] {
                      CraftedIndex index = TwoLevels();
                      // The root goes through the same range test as a child, which is why the
                      // report calls it a child page.
                      index.root = 7;
                      return index;
                    }(),
                    "child page 7 out of range"},
        CraftedCase{"FreeChainCycle", CraftedIndex{{{0, {{"m", 1}}}}, 1, {2, 3}, 2},
                    "free chain returns to page 2"},
        CraftedCase{"FreeChainLinkBeyondTheSection", CraftedIndex{{{0, {{"m", 1}}}}, 1, {2, 3}, 9},
                    "free chain holds page 9"}),
    [](const ::testing::TestParamInfo<CraftedCase>& p) { return p.param.name; });

}  // namespace
}  // namespace tsfx::engine

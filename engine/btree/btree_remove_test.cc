/*
 * Exercises key removal from a B-tree through the engine's key calls, checking the tree's
 * structure after each batch as well as the status of each call. A fixture creates and opens a
 * database with two key sections, and its helpers derive both key text and record number from one
 * integer, so a test can name a pair by number. The tests cover removal from leaves and inner
 * pages, pairs that are not stored, reuse of freed pages, and DOS failures in the middle of a
 * change.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/tree_check.h"
#include "engine/core/status.h"
#include "engine/data/database.h"
#include "engine/isam/isam.h"
#include "engine/pager/page.h"
#include "engine/pager/page_pool.h"
#include "platform/dos/dos_services.h"
#include "testing/engine_test_support.h"

namespace tsfx::engine {
namespace {

using testing::EngineTest;

constexpr int kDuplicateKey = 1;  // key length 15, duplicates allowed
constexpr int kUniqueKey = 2;     // key length 8, unique

// Zero padding makes byte order equal numeric order, so neighbouring numbers are neighbouring
// keys: 9 gives r00009, 10 gives r00010.
std::string KeyName(int i) {
  char text[8];
  std::snprintf(text, sizeof text, "r%05d", i);
  return text;
}

class BtreeRemoveTest : public EngineTest {
 protected:
  explicit BtreeRemoveTest(int32_t reserve = testing::kDefaultReserve)
      : EngineTest(testing::kDefaultHeapSize, reserve) {}

  void SetUp() override {
    EngineTest::SetUp();
    Create();
  }
  void TearDown() override {
    if (db_ != nullptr) CloseDatabase(db_);
    EngineTest::TearDown();
  }

  void Create() {
    KeyLayoutTable layout{};
    // The layout counts from 0 and key numbers from 1, so entry 0 describes kDuplicateKey.
    layout[0] = {15, true};
    layout[1] = {8, false};
    CreateDatabase("TREE", 64, 2, layout);
    ASSERT_ISAM_OK();
    Open();
  }
  void Open() {
    OpenDatabase(db_, "TREE", false, false, false, false);
    ASSERT_ISAM_OK();
  }
  void Reopen() {
    CloseDatabase(db_);
    ASSERT_ISAM_OK();
    Open();
  }

  SectionDescriptor& Section(int key) { return db_->Section(key); }

  // KeyName(i) with record number i + 1.
  void Insert(int key, const std::vector<int>& numbers) {
    // ASSERT ends only this helper, not the test that called it, so later checks still run after a
    // failure here.
    for (int i : numbers) {
      InsertKey(db_, static_cast<int16_t>(key), i + 1, KeyName(i));
      ASSERT_ISAM_OK() << KeyName(i);
    }
  }
  void Remove(int key, const std::vector<int>& numbers) {
    for (int i : numbers) {
      RemoveKey(db_, static_cast<int16_t>(key), i + 1, KeyName(i));
      ASSERT_ISAM_OK() << KeyName(i);
    }
  }

  TreeCheckResult Check(int key) {
    TreeCheckResult check = CheckKeySection(*db_, key);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(check.ok) << check.problem;
    return check;
  }

  // Gives 0 .. count - 1 in an order fixed by the seed, so a failure can be repeated with the same
  // standard library.
  static std::vector<int> Shuffled(int count, uint32_t seed) {
    std::vector<int> numbers(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) numbers[static_cast<size_t>(i)] = i;
    std::mt19937 random(seed);
    std::shuffle(numbers.begin(), numbers.end(), random);
    return numbers;
  }

  IsamDatabase* db_ = nullptr;
};

TEST_F(BtreeRemoveTest, RemovesFromLeafAndInnerPages) {
  Insert(kDuplicateKey, Shuffled(400, 1));
  ASSERT_EQ(Check(kDuplicateKey).depth, 2);
  const PageBuffer* root = FetchPage(*db_, Section(kDuplicateKey).RootPage, kDuplicateKey);
  ASSERT_NE(root, nullptr);
  // Record numbers are one above the key's number. The number is copied out here because the page
  // buffer may be reused once Remove fetches pages.
  const int separator = root->Item(1).RecordNumber() - 1;
  // The root's first separator, then keys all around it and at both ends.
  Remove(kDuplicateKey, {separator, separator - 1, separator + 1, 0, 399});
  const TreeCheckResult after = Check(kDuplicateKey);
  EXPECT_EQ(after.items.size(), 395u);
  EXPECT_GE(after.min_items, 31);
  EXPECT_EQ(Section(kDuplicateKey).StoredKeyCount, 395);
  for (const auto& [key, record] : after.items) {
    EXPECT_NE(record, separator + 1);
    EXPECT_NE(record, 1);
  }
}

struct MissingCase {
  const char* name;
  int16_t key;
  std::string text;
  int32_t record;
};

class MissingPairTest : public BtreeRemoveTest,
                        public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingPairTest, LeavesTheTreeAsItWas) {
  const MissingCase& c = GetParam();
  Insert(c.key, Shuffled(300, 2));
  FlushDatabase(db_);
  ASSERT_ISAM_OK();
  // Taken after a flush, so the bytes compared at the end show whether the refused removal changed
  // the index file.
  const std::vector<uint8_t> file = testing::ReadHostFile("TREE.IX");
  const TreeCheckResult before = Check(c.key);

  RemoveKey(db_, c.key, c.record, c.text);
  EXPECT_ISAM_ERROR(kErrKeyNotFound);

  const TreeCheckResult after = Check(c.key);
  EXPECT_EQ(after.items, before.items);
  EXPECT_EQ(Section(c.key).StoredKeyCount, 300);
  FlushDatabase(db_);
  ASSERT_ISAM_OK();
  EXPECT_EQ(testing::ReadHostFile("TREE.IX"), file);
}

// KeyName(100) is stored with record 101, so each case misses by the key, the record or both. The
// last one has the right record but nine characters in a section of eight.
INSTANTIATE_TEST_SUITE_P(
    Pairs, MissingPairTest,
    ::testing::Values(MissingCase{"AbsentKey", kDuplicateKey, "r00100x", 101},
                      MissingCase{"KeyOfAnotherRecord", kDuplicateKey, KeyName(100), 102},
                      MissingCase{"UniqueKeyOfAnotherRecord", kUniqueKey, KeyName(100), 102},
                      MissingCase{"BeforeAll", kUniqueKey, "", 1},
                      MissingCase{"AfterAll", kUniqueKey, "zzzzzzzz", 1},
                      MissingCase{"LongerThanTheSection", kUniqueKey, KeyName(100) + "abc", 101}),
    [](const ::testing::TestParamInfo<MissingCase>& p) { return p.param.name; });

TEST_F(BtreeRemoveTest, MissingPairInAnEmptyTree) {
  RemoveKey(db_, kUniqueKey, 1, "a");
  EXPECT_ISAM_ERROR(kErrKeyNotFound);
  // A refused removal must not allocate a page for a tree that has none.
  EXPECT_EQ(Section(kUniqueKey).SlotCount, 0);
  RemoveKey(db_, 3, 1, "a");
  EXPECT_ISAM_ERROR(kErrBadKeyNumber);
}

TEST_F(BtreeRemoveTest, EmptiedTreeIsReusedWithoutGrowingTheFile) {
  constexpr int kMany = 5000;  // three levels
  const std::vector<int> numbers = Shuffled(kMany, 3);
  Insert(kDuplicateKey, numbers);
  const int32_t pages = Section(kDuplicateKey).SlotCount;
  ASSERT_GE(Check(kDuplicateKey).depth, 3);
  Reopen();
  // Measured after closing and reopening, as at the end of the test, so both sizes describe a file
  // in the same state.
  const int64_t file_size = testing::HostFileSize("TREE.IX");

  const std::vector<int> order = Shuffled(kMany, 4);
  // The slices stay in range because 5000 is a multiple of 500; another kMany must keep that.
  for (size_t done = 0; done < order.size(); done += 500) {
    Remove(kDuplicateKey,
           std::vector<int>(order.begin() + static_cast<std::ptrdiff_t>(done),
                            order.begin() + static_cast<std::ptrdiff_t>(done + 500)));
    const TreeCheckResult check = Check(kDuplicateKey);
    EXPECT_EQ(check.items.size(), order.size() - done - 500);
    // A tree of one page is exempt, since a root may hold fewer than 31 items.
    if (check.depth > 1) {
      EXPECT_GE(check.min_items, 31);
    }
  }
  EXPECT_EQ(Section(kDuplicateKey).RootPage, 0);
  EXPECT_EQ(Section(kDuplicateKey).StoredKeyCount, 0);
  // Every page the tree ever took must now be on the free list, the last root included.
  EXPECT_EQ(Section(kDuplicateKey).FreeCount, pages);
  Reopen();
  EXPECT_EQ(Section(kDuplicateKey).FreeCount, pages);

  // The same insertion order as the first time, so the tree should need the same number of pages
  // and use up the free list exactly.
  Insert(kDuplicateKey, numbers);
  EXPECT_EQ(Section(kDuplicateKey).SlotCount, pages);
  EXPECT_EQ(Section(kDuplicateKey).FreeCount, 0);
  EXPECT_EQ(Check(kDuplicateKey).items.size(), static_cast<size_t>(kMany));
  Reopen();
  EXPECT_EQ(testing::HostFileSize("TREE.IX"), file_size);
}

// A DOS failure at any call of an insertion that splits, or of a removal
// that merges and shrinks the root, is reported as such and never counts the
// key. The pool holds six buffers, so pages are written back and read again.
class BtreeFaultTest : public BtreeRemoveTest {
 protected:
  BtreeFaultTest() : BtreeRemoveTest(testing::kSixBufferReserve) {}

  // Two leaves of 31 under a root; with full_leaves, both hold 62.
  void Prepare(bool full_leaves) {
    CloseDatabase(db_);
    ASSERT_ISAM_OK();
    Create();
    // A leaf holds 62 items, so the 63rd key splits it: numbers 0 to 30 go left, 31 becomes the
    // separator and 32 to 62 go right.
    Insert(kDuplicateKey, Shuffled(63, 5));
    if (full_leaves) {
      for (int i = 0; i < 31; ++i) {
        // The suffix sorts each key right after its plain form and before the next number, so
        // r00000a to r00030a all land in the left leaf and bring it to 62.
        InsertKey(db_, kDuplicateKey, 1, KeyName(i) + "a");
        ASSERT_ISAM_OK();
      }
      // These 31 keys lie above all others and fill the right leaf, giving 62 + 1 + 62 = 125
      // pairs.
      Insert(kDuplicateKey, Range(63, 93));
    }
    Reopen();
  }

  static std::vector<int> Range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i <= to; ++i) out.push_back(i);
    return out;
  }
};

TEST_F(BtreeFaultTest, EveryFailingDosCallIsReported) {
  constexpr uint16_t kAccessDenied = 5;
  for (const bool removing : {false, true}) {
    const int32_t stored = removing ? 63 : 125;
    // Fails the first call, then the second, and so on, each on a newly built tree, until the
    // operation finishes before call n is reached.
    for (int n = 1;; ++n) {
      Prepare(!removing);
      ASSERT_EQ(Section(kDuplicateKey).StoredKeyCount, stored);
      dos().FailNthCall(n, kAccessDenied);
      if (removing) {
        // Leaves 30 items in the left leaf, too few, and the right one has none to spare at 31.
        // They merge with the separator into one page of 62, which frees a leaf and the old root.
        RemoveKey(db_, kDuplicateKey, 1, KeyName(0));
      } else {
        // The highest key goes to the full right leaf and splits it; the root has room for the new
        // separator, so the depth stays 2.
        InsertKey(db_, kDuplicateKey, 95, KeyName(94));
      }
      const bool fired = dos().fired();
      // Disarmed before anything else runs, or a failure still pending could strike the checks
      // below or the next Prepare.
      dos().DisarmAll();
      if (!fired) {
        ASSERT_ISAM_OK() << "removing " << removing;
        EXPECT_EQ(Section(kDuplicateKey).StoredKeyCount, removing ? 62 : 126);
        const TreeCheckResult check = Check(kDuplicateKey);
        EXPECT_EQ(check.depth, removing ? 1 : 2);
        EXPECT_EQ(Section(kDuplicateKey).FreeCount, removing ? 2 : 0);
        // Guards against a run that passes without having injected failures: at least three calls
        // must have failed before this one.
        EXPECT_GT(n, 3);
        break;
      }
      EXPECT_FALSE(IsamSuccess) << "call " << n << " removing " << removing;
      EXPECT_NE(IsamError, 0);
      // A failed read or write must not pass for an answer about the key itself.
      EXPECT_NE(IsamError, kErrDuplicateKey);
      EXPECT_NE(IsamError, kErrKeyNotFound);
      EXPECT_EQ(Section(kDuplicateKey).StoredKeyCount, stored);
      // Bounds the loop should the injected failure fire on every round.
      ASSERT_LT(n, 500);
    }
  }
}

}  // namespace
}  // namespace tsfx::engine

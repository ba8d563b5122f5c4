#include "engine/btree/tree_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/core/status.h"
#include "engine/data/database.h"
#include "engine/index/page.h"
#include "engine/isam/isam.h"
#include "testing/engine_test_support.h"

namespace tsfx::engine {
namespace {

using testing::EngineTest;

constexpr int kKeyLength = 8;
constexpr int kItemSize = kKeyLength + 9;
constexpr int kKeys = 200;  // two levels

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
  uint8_t* Page(int32_t page) {
    return bytes.data() + static_cast<size_t>(page) * PageSize(kKeyLength);
  }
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

TEST_F(TreeCheckTest, IntactTreeGivesItsItemsInOrder) {
  Open();
  const TreeCheckResult check = CheckKeySection(*db_, 1);
  ASSERT_TRUE(check.ok) << check.problem;
  ASSERT_EQ(check.items.size(), static_cast<size_t>(kKeys));
  for (int i = 0; i < kKeys; ++i) {
    EXPECT_EQ(check.items[static_cast<size_t>(i)], std::make_pair(KeyName(i), i + 1));
  }
  EXPECT_EQ(check.depth, 2);
  EXPECT_EQ(check.pages, db_->Section(1).SlotCount);
  EXPECT_GE(check.min_items, 31);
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
                     PutInt32(f.Header() + key_header::kSlotCount,
                              GetInt32(f.Header() + key_header::kSlotCount) + 1);
                   },
                   "neither in the tree nor free"},
        Corruption{"TreePageInTheFreeChain",
                   [](IndexImage& f) {
                     PutInt32(f.Header() + key_header::kFirstFree, f.leaf);
                     PutInt32(f.Header() + key_header::kFreeCount, 1);
                     PutInt32(f.Page(f.leaf), -1);
                   },
                   "in the free chain"},
        Corruption{"FreeChainShorterThanFreeCount",
                   [](IndexImage& f) { PutInt32(f.Header() + key_header::kFreeCount, 1); },
                   "FreeCount"}),
    [](const ::testing::TestParamInfo<Corruption>& p) { return p.param.name; });

}  // namespace
}  // namespace tsfx::engine

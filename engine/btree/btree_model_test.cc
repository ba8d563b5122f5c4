// Random insertions and removals in all five key sections, checked against
// an ordered set after every operation and, through the tree checker,
// periodically; the database is closed and opened again in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/tree_check.h"
#include "engine/core/status.h"
#include "engine/data/database.h"
#include "engine/isam/isam.h"
#include "testing/key_model.h"

namespace tsfx::engine {
namespace {

using testing::KeyModelTest;
using testing::kModelKeys;
using Pair = testing::ModelPair;

constexpr std::array<bool, kModelKeys> kDuplicates = {true, false, true, false, true};
constexpr int kOperations = 90000;
constexpr int kCheckEvery = 7500;
constexpr int kReopenEvery = 30000;

class BtreeModelTest : public KeyModelTest {
 protected:
  BtreeModelTest() : KeyModelTest(kDuplicates, 20240601) {}

  // Mostly a stored pair (the one at or after a random probe), else the
  // probe itself, which is seldom stored.
  void Remove(int key) {
    std::set<Pair>& model = Model(key);
    Pair pair{RandomKey(key), Uniform(1, 100)};
    if (!model.empty() && Uniform(0, 3) != 0) {
      auto it = model.lower_bound(pair);
      pair = it == model.end() ? *model.begin() : *it;
    }
    RemoveExpecting(key, pair);
  }

  void RemoveExpecting(int key, const Pair& pair) {
    RemoveKey(db_, static_cast<int16_t>(key), pair.second, pair.first);
    const std::string cut = Cut(pair.first);
    std::set<Pair>& model = Model(key);
    if (model.erase({cut, pair.second}) != 0) {
      ASSERT_ISAM_OK();
    } else {
      ASSERT_EQ(IsamError, kErrKeyNotFound);
    }
  }

  void CheckAll() {
    dos().ClearLog();
    for (int key = 1; key <= kModelKeys; ++key) {
      const TreeCheckResult check = CheckKeySection(*db_, key);
      ASSERT_TRUE(check.ok) << "key " << key << ": " << check.problem;
      const std::set<Pair>& model = Model(key);
      ASSERT_EQ(check.items, std::vector<Pair>(model.begin(), model.end())) << "key " << key;
      if (check.depth > 1) {
        EXPECT_GE(check.min_items, 31) << "key " << key;
      }
      max_depth_ = std::max(max_depth_, check.depth);
    }
  }

  int max_depth_ = 0;
};

TEST_P(BtreeModelTest, MatchesAnOrderedSet) {
  // Growing (three insertions to one removal), then shrinking (the reverse).
  for (int i = 1; i <= kOperations; ++i) {
    const int key = RandomSection();
    const bool growing = i <= kOperations * 2 / 3;
    if (Uniform(0, 3) != 0 ? growing : !growing) {
      ASSERT_NO_FATAL_FAILURE(Insert(key));
    } else {
      ASSERT_NO_FATAL_FAILURE(Remove(key));
    }
    if (i % kCheckEvery == 0) {
      ASSERT_NO_FATAL_FAILURE(CheckAll()) << "after " << i;
    }
    if (i % kReopenEvery == 0) {
      ASSERT_NO_FATAL_FAILURE(Reopen());
    }
  }
  EXPECT_GE(max_depth_, 3);

  // Everything goes: every section ends empty with all its pages free.
  for (int key = 1; key <= kModelKeys; ++key) {
    std::vector<Pair> rest(Model(key).begin(), Model(key).end());
    std::shuffle(rest.begin(), rest.end(), random_);
    for (const Pair& pair : rest) ASSERT_NO_FATAL_FAILURE(RemoveExpecting(key, pair));
  }
  ASSERT_NO_FATAL_FAILURE(CheckAll());
  Reopen();
  for (int key = 1; key <= kModelKeys; ++key) {
    const SectionDescriptor& section = db_->Section(key);
    EXPECT_EQ(section.RootPage, 0);
    EXPECT_EQ(section.StoredKeyCount, 0);
    EXPECT_EQ(section.FreeCount, section.SlotCount);
  }
  ASSERT_NO_FATAL_FAILURE(CheckAll());
}

INSTANTIATE_TEST_SUITE_P(Pools, BtreeModelTest,
                         ::testing::Values(testing::kDefaultReserve, testing::kSixBufferReserve),
                         testing::PoolName);

}  // namespace
}  // namespace tsfx::engine

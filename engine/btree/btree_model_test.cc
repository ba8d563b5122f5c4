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
#include "testing/engine_test_support.h"

namespace tsfx::engine {
namespace {

using testing::EngineTest;

constexpr int kKeys = 5;
constexpr std::array<uint8_t, kKeys> kLengths = {30, 15, 8, 20, 30};
constexpr std::array<bool, kKeys> kDuplicates = {true, false, true, false, true};
// Section 3 (short pages) gets most of the traffic, so that its tree grows
// to three levels with full inner pages.
constexpr std::array<int, kKeys> kWeights = {2, 2, 9, 2, 1};
constexpr int kOperations = 90000;
constexpr int kCheckEvery = 7500;
constexpr int kReopenEvery = 30000;

using Pair = std::pair<std::string, int32_t>;

class BtreeModelTest : public EngineTest, public ::testing::WithParamInterface<int32_t> {
 protected:
  BtreeModelTest() : EngineTest(testing::kDefaultHeapSize, GetParam()), random_(20240601) {}

  void SetUp() override {
    EngineTest::SetUp();
    KeyLayoutTable layout{};
    for (size_t k = 0; k < kKeys; ++k) layout[k] = {kLengths[k], kDuplicates[k]};
    CreateDatabase("MODEL", 221, kKeys, layout);
    ASSERT_ISAM_OK();
    Open();
  }
  void TearDown() override {
    if (db_ != nullptr) CloseDatabase(db_);
    EngineTest::TearDown();
  }

  void Open() {
    OpenDatabase(db_, "MODEL", false, false, false, false);
    ASSERT_ISAM_OK();
  }
  void Reopen() {
    CloseDatabase(db_);
    ASSERT_ISAM_OK();
    Open();
  }

  int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  // Short keys collide often; bytes above 0x7F test the unsigned order.
  std::string RandomKey(int key) {
    static constexpr char kAlphabet[] = {'a', 'b', 'c', '\0', '\xe9'};
    const int limit = kLengths[static_cast<size_t>(key - 1)];
    const int length = Uniform(0, 9) == 0 ? limit + 1 : Uniform(0, limit);
    std::string text(static_cast<size_t>(length), 'a');
    for (char& c : text) c = kAlphabet[Uniform(0, 4)];
    return text;
  }

  std::set<Pair>& Model(int key) { return model_[static_cast<size_t>(key - 1)]; }

  bool Stored(int key, const std::string& text, int32_t record) {
    const std::set<Pair>& model = Model(key);
    if (kDuplicates[static_cast<size_t>(key - 1)]) return model.count({text, record}) != 0;
    const auto it = model.lower_bound({text, INT32_MIN});
    return it != model.end() && it->first == text;
  }

  void Insert(int key) {
    const std::string text = RandomKey(key);
    const int32_t record = Uniform(1, 100);
    InsertKey(db_, static_cast<int16_t>(key), record, text);
    const std::string cut = text.substr(0, 30);
    if (cut.size() > kLengths[static_cast<size_t>(key - 1)]) {
      ASSERT_EQ(IsamError, kErrKeyTooLong);
    } else if (Stored(key, cut, record)) {
      ASSERT_EQ(IsamError, kErrDuplicateKey);
    } else {
      ASSERT_ISAM_OK();
      Model(key).insert({cut, record});
    }
  }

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
    const std::string cut = pair.first.substr(0, 30);
    std::set<Pair>& model = Model(key);
    if (model.erase({cut, pair.second}) != 0) {
      ASSERT_ISAM_OK();
    } else {
      ASSERT_EQ(IsamError, kErrKeyNotFound);
    }
  }

  void CheckAll() {
    dos().ClearLog();
    for (int key = 1; key <= kKeys; ++key) {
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

  int RandomSection() {
    int pick = Uniform(1, 16);
    for (int key = 1;; ++key) {
      pick -= kWeights[static_cast<size_t>(key - 1)];
      if (pick <= 0) return key;
    }
  }

  IsamDatabase* db_ = nullptr;
  std::mt19937 random_;
  std::array<std::set<Pair>, kKeys> model_;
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
  for (int key = 1; key <= kKeys; ++key) {
    std::vector<Pair> rest(Model(key).begin(), Model(key).end());
    std::shuffle(rest.begin(), rest.end(), random_);
    for (const Pair& pair : rest) ASSERT_NO_FATAL_FAILURE(RemoveExpecting(key, pair));
  }
  ASSERT_NO_FATAL_FAILURE(CheckAll());
  Reopen();
  for (int key = 1; key <= kKeys; ++key) {
    const SectionDescriptor& section = db_->Section(key);
    EXPECT_EQ(section.RootPage, 0);
    EXPECT_EQ(section.StoredKeyCount, 0);
    EXPECT_EQ(section.FreeCount, section.SlotCount);
  }
  ASSERT_NO_FATAL_FAILURE(CheckAll());
}

INSTANTIATE_TEST_SUITE_P(Pools, BtreeModelTest,
                         ::testing::Values(testing::kDefaultReserve, testing::kSixBufferReserve),
                         [](const ::testing::TestParamInfo<int32_t>& p) {
                           return p.param == testing::kSixBufferReserve ? "SixBuffers"
                                                                        : "ManyBuffers";
                         });

}  // namespace
}  // namespace tsfx::engine

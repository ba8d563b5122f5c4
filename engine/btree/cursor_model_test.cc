// Random insertions, removals, lookups and cursor walks in both directions in
// all five key sections, every answer checked against an ordered set; the
// cursors are held across the changes and across closing and opening the
// database again.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

constexpr std::array<bool, kModelKeys> kDuplicates = {true, false, true, false, false};
constexpr int kCursorsPerSection = 3;
constexpr int kOperations = 60000;
constexpr int kReopenEvery = 15000;
constexpr int kInterleavedOperations = 40000;
constexpr int kInterleavedReopenEvery = 7000;

class CursorModelTest : public KeyModelTest {
 protected:
  CursorModelTest() : KeyModelTest(kDuplicates, 20240917) {}

  void SetUp() override {
    KeyModelTest::SetUp();
    for (int key = 1; key <= kModelKeys; ++key) {
      for (int c = 0; c < kCursorsPerSection; ++c) {
        cursors_[Index(key)][static_cast<size_t>(c)] = KeyCursor(static_cast<int16_t>(key));
      }
    }
  }

  // Mostly a stored pair: the one a cursor of the section stands on (so
  // that cursors lose their pairs), or the one at or after a random probe.
  void Remove(int key) {
    std::set<Pair>& model = Model(key);
    if (model.empty()) return;
    Pair pair = *model.begin();
    const KeyCursor& cursor = RandomCursor(key);
    if (cursor.Position == CursorPosition::kOnPair && Uniform(0, 1) == 0) {
      pair = {cursor.Key, cursor.RecordNumber};
    } else {
      const auto it = model.lower_bound({RandomKey(key), Uniform(1, 100)});
      if (it != model.end()) pair = *it;
    }
    RemoveKey(db_, static_cast<int16_t>(key), pair.second, pair.first);
    if (model.erase(pair) != 0) {
      ASSERT_ISAM_OK();
    } else {
      ASSERT_EQ(IsamError, kErrKeyNotFound);
    }
  }

  void Find(int key) {
    // Half the time a stored key: the first at or after a random probe.
    std::string text = RandomKey(key);
    const std::set<Pair>& model = Model(key);
    const auto stored = model.lower_bound({Cut(text), INT32_MIN});
    if (stored != model.end() && Uniform(0, 1) == 0) text = stored->first;
    std::vector<int32_t> records;
    FindKey(db_, static_cast<int16_t>(key), text, records);
    if (TooLong(key, text)) {
      ASSERT_EQ(IsamError, kErrKeyTooLong);
      ASSERT_TRUE(records.empty());
      return;
    }
    std::vector<int32_t> expected;
    for (auto it = model.lower_bound({Cut(text), INT32_MIN});
         it != model.end() && it->first == Cut(text); ++it) {
      expected.push_back(it->second);
    }
    if (expected.empty()) {
      ASSERT_EQ(IsamError, kErrKeyNotFound);
    } else {
      ASSERT_ISAM_OK();
    }
    ASSERT_EQ(records, expected);
  }

  KeyCursor& RandomCursor(int key) {
    return cursors_[Index(key)][static_cast<size_t>(Uniform(0, kCursorsPerSection - 1))];
  }

  // Where the model says the cursor goes; nullopt: off the end.
  std::optional<Pair> ModelStep(int key, const KeyCursor& cursor, bool forward) {
    const std::set<Pair>& model = Model(key);
    const Pair at{cursor.Key, cursor.RecordNumber};
    if (forward) {
      if (cursor.Position == CursorPosition::kAfterLast) return std::nullopt;
      const auto it =
          cursor.Position == CursorPosition::kBeforeFirst ? model.begin() : model.upper_bound(at);
      if (it == model.end()) return std::nullopt;
      return *it;
    }
    if (cursor.Position == CursorPosition::kBeforeFirst) return std::nullopt;
    const auto it =
        cursor.Position == CursorPosition::kAfterLast ? model.end() : model.lower_bound(at);
    if (it == model.begin()) return std::nullopt;
    return *std::prev(it);
  }

  void ExpectLanded(const KeyCursor& cursor, const std::optional<Pair>& expected,
                    CursorPosition end) {
    if (!expected) {
      ASSERT_EQ(IsamError, kErrNoMoreKeys);
      ASSERT_EQ(cursor.Position, end);
      return;
    }
    ASSERT_ISAM_OK();
    ASSERT_EQ(cursor.Position, CursorPosition::kOnPair);
    ASSERT_EQ(Pair(cursor.Key, cursor.RecordNumber), *expected);
  }

  // A few steps of one cursor, started now and then from a seek, the first
  // or the last pair.
  void Walk(int key) {
    KeyCursor& cursor = RandomCursor(key);
    const std::set<Pair>& model = Model(key);
    switch (Uniform(0, 5)) {
      case 0: {
        const std::string text = RandomKey(key);
        FindKeyAtOrAfter(db_, cursor, text);
        if (TooLong(key, text)) {
          ASSERT_EQ(IsamError, kErrKeyTooLong);
          break;
        }
        const auto it = model.lower_bound({Cut(text), INT32_MIN});
        ASSERT_NO_FATAL_FAILURE(
            ExpectLanded(cursor, it == model.end() ? std::nullopt : std::optional<Pair>(*it),
                         CursorPosition::kAfterLast));
        break;
      }
      case 1:
        FirstKey(db_, cursor);
        ASSERT_NO_FATAL_FAILURE(
            ExpectLanded(cursor, model.empty() ? std::nullopt : std::optional<Pair>(*model.begin()),
                         CursorPosition::kAfterLast));
        break;
      case 2:
        LastKey(db_, cursor);
        ASSERT_NO_FATAL_FAILURE(ExpectLanded(
            cursor, model.empty() ? std::nullopt : std::optional<Pair>(*model.rbegin()),
            CursorPosition::kBeforeFirst));
        break;
      default:
        break;
    }
    const bool forward = Uniform(0, 1) == 0;
    for (int steps = Uniform(1, 80); steps > 0; --steps) {
      const std::optional<Pair> expected = ModelStep(key, cursor, forward);
      forward ? NextKey(db_, cursor) : PreviousKey(db_, cursor);
      ASSERT_NO_FATAL_FAILURE(ExpectLanded(
          cursor, expected, forward ? CursorPosition::kAfterLast : CursorPosition::kBeforeFirst));
      ++steps_;
    }
  }

  // A pair next to where the cursor stands (its key, or a random one when
  // it stands on none), inserted and checked as Insert checks it.
  void InsertNear(int key, const KeyCursor& cursor) {
    const std::string text =
        cursor.Position == CursorPosition::kOnPair ? cursor.Key : RandomKey(key);
    const int32_t record = Uniform(1, 100);
    InsertKey(db_, static_cast<int16_t>(key), record, text);
    if (TooLong(key, text)) {
      ASSERT_EQ(IsamError, kErrKeyTooLong);
    } else if (Stored(key, Cut(text), record)) {
      ASSERT_EQ(IsamError, kErrDuplicateKey);
    } else {
      ASSERT_ISAM_OK();
      Model(key).insert({Cut(text), record});
    }
  }

  // The cursor's own pair or one of the few stored beside it.
  void RemoveNear(int key, const KeyCursor& cursor) {
    std::set<Pair>& model = Model(key);
    if (model.empty()) return;
    auto it = cursor.Position == CursorPosition::kOnPair
                  ? model.lower_bound({cursor.Key, cursor.RecordNumber})
                  : model.begin();
    for (int shift = Uniform(-3, 3); shift < 0 && it != model.begin(); ++shift) --it;
    for (int shift = Uniform(0, 3); shift > 0 && it != model.end(); --shift) ++it;
    if (it == model.end()) it = std::prev(model.end());
    const Pair pair = *it;
    RemoveKey(db_, static_cast<int16_t>(key), pair.second, pair.first);
    ASSERT_ISAM_OK();
    model.erase(pair);
  }

  // The count and the bounded reading of a random key against the model.
  void CountAndRead(int key) {
    const std::string text = Cut(RandomKey(key));
    if (TooLong(key, text)) return;
    const std::set<Pair>& model = Model(key);
    std::vector<int32_t> expected;
    for (auto it = model.lower_bound({text, INT32_MIN}); it != model.end() && it->first == text;
         ++it) {
      expected.push_back(it->second);
    }
    ASSERT_EQ(CountKey(db_, static_cast<int16_t>(key), text),
              static_cast<int32_t>(expected.size()));
    ASSERT_ISAM_OK();
    std::vector<int32_t> records;
    bool more = false;
    const int32_t limit = Uniform(0, 4);
    FindKeyUpTo(db_, static_cast<int16_t>(key), text, kFromFirstRecord, limit, records, more);
    const size_t given = std::min(expected.size(), static_cast<size_t>(limit));
    if (expected.empty()) {
      ASSERT_EQ(IsamError, kErrKeyNotFound);
    } else {
      ASSERT_ISAM_OK();
    }
    ASSERT_EQ(records, std::vector<int32_t>(expected.begin(),
                                            expected.begin() + static_cast<ptrdiff_t>(given)));
    ASSERT_EQ(more, given < expected.size());
  }

  // One to three steps of a cursor in one direction, each checked.
  void Steps(int key, KeyCursor& cursor) {
    const bool forward = Uniform(0, 1) == 0;
    for (int steps = Uniform(1, 3); steps > 0; --steps) {
      const std::optional<Pair> expected = ModelStep(key, cursor, forward);
      forward ? NextKey(db_, cursor) : PreviousKey(db_, cursor);
      ASSERT_NO_FATAL_FAILURE(ExpectLanded(
          cursor, expected, forward ? CursorPosition::kAfterLast : CursorPosition::kBeforeFirst));
      ++steps_;
    }
  }

  std::array<std::array<KeyCursor, kCursorsPerSection>, kModelKeys> cursors_;
  int64_t steps_ = 0;
};

TEST_P(CursorModelTest, MatchesAnOrderedSet) {
  // Growing (changes are three insertions to one removal), then shrinking.
  int max_depth = 0;
  for (int i = 1; i <= kOperations; ++i) {
    const int key = RandomSection();
    const bool growing = i <= kOperations * 2 / 3;
    const int pick = Uniform(0, 9);
    if (pick < 5) {
      if (Uniform(0, 3) != 0 ? growing : !growing) {
        ASSERT_NO_FATAL_FAILURE(Insert(key)) << "operation " << i;
      } else {
        ASSERT_NO_FATAL_FAILURE(Remove(key)) << "operation " << i;
      }
    } else if (pick < 7) {
      ASSERT_NO_FATAL_FAILURE(Find(key)) << "operation " << i;
    } else {
      ASSERT_NO_FATAL_FAILURE(Walk(key)) << "operation " << i;
    }
    if (i % kReopenEvery == 0) {
      for (int k = 1; k <= kModelKeys; ++k) {
        const TreeCheckResult check = CheckKeySection(*db_, k);
        ASSERT_TRUE(check.ok) << check.problem;
        max_depth = std::max(max_depth, check.depth);
      }
      ASSERT_NO_FATAL_FAILURE(Reopen());
    }
  }
  EXPECT_GE(max_depth, 3);
  EXPECT_GT(steps_, 100000);
}

// Changes between single steps: the walk a cursor kept from its last step
// must never be followed past a change. Most changes fall next to a
// cursor's pair, in its own leaf or the pages above it; the sections first
// grow, then shrink again.
TEST_P(CursorModelTest, StepsInterleavedWithChanges) {
  for (int i = 1; i <= kInterleavedOperations; ++i) {
    const int key = RandomSection();
    KeyCursor& cursor = RandomCursor(key);
    const bool growing = i <= kInterleavedOperations / 2;
    const int pick = Uniform(0, 19);
    if (pick < 8) {
      ASSERT_NO_FATAL_FAILURE(Steps(key, cursor)) << "operation " << i;
    } else if (pick < 10) {
      ASSERT_NO_FATAL_FAILURE(Insert(key)) << "operation " << i;
    } else if (pick < 15) {
      if (Uniform(0, 3) != 0 ? growing : !growing) {
        ASSERT_NO_FATAL_FAILURE(InsertNear(key, cursor)) << "operation " << i;
      } else {
        ASSERT_NO_FATAL_FAILURE(RemoveNear(key, cursor)) << "operation " << i;
      }
    } else if (pick < 17) {
      ASSERT_NO_FATAL_FAILURE(Walk(key)) << "operation " << i;
    } else if (pick < 19) {
      ASSERT_NO_FATAL_FAILURE(CountAndRead(key)) << "operation " << i;
    } else {
      ASSERT_NO_FATAL_FAILURE(Find(key)) << "operation " << i;
    }
    if (i % kInterleavedReopenEvery == 0) {
      for (int k = 1; k <= kModelKeys; ++k) {
        const TreeCheckResult check = CheckKeySection(*db_, k);
        ASSERT_TRUE(check.ok) << check.problem;
      }
      ASSERT_NO_FATAL_FAILURE(Reopen());
    }
  }
  EXPECT_GT(steps_, 30000);
}

INSTANTIATE_TEST_SUITE_P(Pools, CursorModelTest,
                         ::testing::Values(testing::kDefaultReserve, testing::kSixBufferReserve),
                         testing::PoolName);

}  // namespace
}  // namespace tsfx::engine

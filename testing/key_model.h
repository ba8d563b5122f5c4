// A fixture for the model tests of the key sections: a database of the
// host's five key lengths, an ordered set beside each section that says what
// the section must hold, random keys that collide often, and insertions
// checked against the set. The test is run for a pool of many buffers and
// for one of six (PoolName names the two).
#ifndef TSFX_TESTING_KEY_MODEL_H_
#define TSFX_TESTING_KEY_MODEL_H_

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "engine/core/status.h"
#include "engine/data/database.h"
#include "engine/isam/isam.h"
#include "testing/engine_test_support.h"

namespace tsfx::engine::testing {

inline constexpr int kModelKeys = 5;
inline constexpr std::array<uint8_t, kModelKeys> kModelLengths = {30, 15, 8, 20, 30};
// Section 3 (short pages) gets most of the traffic, so that its tree grows
// to three levels.
inline constexpr std::array<int, kModelKeys> kModelWeights = {2, 2, 9, 2, 1};

using ModelPair = std::pair<std::string, int32_t>;

// The test's parameter is the memory reserve of the engine's start.
class KeyModelTest : public EngineTest, public ::testing::WithParamInterface<int32_t> {
 protected:
  KeyModelTest(std::array<bool, kModelKeys> duplicates, std::mt19937::result_type seed)
      : EngineTest(kDefaultHeapSize, GetParam()), duplicates_(duplicates), random_(seed) {}

  void SetUp() override {
    EngineTest::SetUp();
    KeyLayoutTable layout{};
    for (size_t k = 0; k < kModelKeys; ++k) layout[k] = {kModelLengths[k], duplicates_[k]};
    CreateDatabase("MODEL", 221, kModelKeys, layout);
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

  static size_t Index(int key) { return static_cast<size_t>(key - 1); }
  std::set<ModelPair>& Model(int key) { return model_[Index(key)]; }

  // Short keys collide often; bytes 0x00 and above 0x7F test the unsigned
  // order; one key in ten is too long for its section (cut to 30 first).
  std::string RandomKey(int key) {
    static constexpr char kAlphabet[] = {'a', 'b', 'c', '\0', '\xe9'};
    const int limit = kModelLengths[Index(key)];
    const int length = Uniform(0, 9) == 0 ? limit + 1 : Uniform(0, limit);
    std::string text(static_cast<size_t>(length), 'a');
    for (char& c : text) c = kAlphabet[Uniform(0, 4)];
    return text;
  }

  static std::string Cut(const std::string& text) { return text.substr(0, 30); }
  static bool TooLong(int key, const std::string& text) {
    return Cut(text).size() > kModelLengths[Index(key)];
  }

  // Whether the section refuses the pair as stored already.
  bool Stored(int key, const std::string& text, int32_t record) {
    const std::set<ModelPair>& model = Model(key);
    if (duplicates_[Index(key)]) return model.count({text, record}) != 0;
    const auto it = model.lower_bound({text, INT32_MIN});
    return it != model.end() && it->first == text;
  }

  // A random pair inserted, the outcome checked against the model.
  void Insert(int key) {
    const std::string text = RandomKey(key);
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

  // A section picked by the weights.
  int RandomSection() {
    int pick = Uniform(1, 16);
    for (int key = 1;; ++key) {
      pick -= kModelWeights[Index(key)];
      if (pick <= 0) return key;
    }
  }

  IsamDatabase* db_ = nullptr;
  const std::array<bool, kModelKeys> duplicates_;
  std::mt19937 random_;
  std::array<std::set<ModelPair>, kModelKeys> model_;
};

inline std::string PoolName(const ::testing::TestParamInfo<int32_t>& p) {
  return p.param == kSixBufferReserve ? "SixBuffers" : "ManyBuffers";
}

}  // namespace tsfx::engine::testing

#endif  // TSFX_TESTING_KEY_MODEL_H_

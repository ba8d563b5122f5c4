// The public calls that tell a caller what the engine and a database's key
// sections are, the engine-wide settings, the named form of OpenDatabase,
// and the code of a damaged index page beside that of a damaged free chain.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/status.h"
#include "engine/data/database.h"
#include "engine/isam/isam.h"
#include "testing/database_fixture.h"
#include "testing/engine_test_support.h"

namespace tsfx::engine {
namespace {

using testing::EngineTest;

constexpr char kName[] = "PUB";
constexpr int16_t kKeys = 3;

// Entry n - 1 describes key n: key 1 is 8 long and unique, keys 2 and 3 take duplicates. The
// counting test needs that to insert "a" twice under key 2.
KeyLayoutTable Layout() {
  KeyLayoutTable layout{};
  layout[0] = {8, false};
  layout[1] = {15, true};
  layout[2] = {30, true};
  return layout;
}

// SetUp creates the database but leaves it closed, so that each test chooses the options it opens
// with, damages the file first or passes a null handle.
class PublicCallsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    CreateDatabase(kName, 221, kKeys, Layout());
    ASSERT_ISAM_OK();
  }
  void TearDown() override {
    // db_ is still null in a test that did not open the database.
    if (db_ != nullptr) CloseDatabase(db_);
    EngineTest::TearDown();
  }
  // A failed ASSERT in here returns from this helper only; callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void Open(OpenOptions options = {}) {
    OpenDatabase(db_, kName, options);
    ASSERT_ISAM_OK();
  }

  IsamDatabase* db_ = nullptr;
};

TEST_F(PublicCallsTest, EngineStartedFollowsStartAndStop) {
  EXPECT_TRUE(EngineStarted());
  StopEngine();
  ASSERT_ISAM_OK();
  EXPECT_FALSE(EngineStarted());
  StartEngine(false, testing::kDefaultReserve, 0);
  ASSERT_ISAM_OK();
  EXPECT_TRUE(EngineStarted());
}

TEST_F(PublicCallsTest, ServicesAndHeapAreThoseHandedToTheUnit) {
  EXPECT_EQ(EngineDos(), &dos());
  EXPECT_EQ(EngineHeap(), &heap());
  StopUnit();
  EXPECT_EQ(EngineDos(), nullptr);
  EXPECT_EQ(EngineHeap(), nullptr);
  // Started again before the base fixture's TearDown runs.
  StartUnit();
}

TEST_F(PublicCallsTest, SettingsHoldUntilStartEngineClearsTheHook) {
  int calls = 0;
  // The hook holds a reference to the local calls, so it must be gone before the test returns; the
  // StartEngine below clears it.
  SetProgressHook([&](int16_t, int32_t, int32_t, uint8_t*, uint16_t) { ++calls; });
  SetAddEmptyKeys(true);
  ASSERT_TRUE(ProgressHook());
  ProgressHook()(0, 1, 1, nullptr, 0);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(AddsEmptyKeys());
  StopEngine();
  StartEngine(false, testing::kDefaultReserve, 0);
  ASSERT_ISAM_OK();
  EXPECT_FALSE(ProgressHook());
  // The restart is checked for the hook only; this engine-wide setting is put back by hand so that
  // it does not reach later tests.
  SetAddEmptyKeys(false);
  EXPECT_FALSE(AddsEmptyKeys());
}

TEST_F(PublicCallsTest, KeySectionsAreDescribedAsCreated) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const KeyLayoutTable layout = Layout();
  for (int16_t key = 1; key <= kKeys; ++key) {
    // Keys are numbered from 1, the layout table from 0.
    const KeyLayout& expected = layout[static_cast<size_t>(key - 1)];
    EXPECT_EQ(KeyLength(db_, key), expected.KeyLength) << key;
    EXPECT_EQ(KeyAllowsDuplicates(db_, key), expected.AllowDuplicates) << key;
    EXPECT_EQ(StoredKeyCount(db_, key), 0) << key;
    EXPECT_ISAM_OK();
  }
  // The count is of stored pairs, not of distinct keys: "a" with records 1 and 2 makes two under
  // key 2. Removing the pair with record 1 leaves one.
  InsertKey(db_, 2, 1, "a");
  InsertKey(db_, 2, 2, "a");
  InsertKey(db_, 3, 1, "b");
  ASSERT_ISAM_OK();
  EXPECT_EQ(StoredKeyCount(db_, 1), 0);
  EXPECT_EQ(StoredKeyCount(db_, 2), 2);
  EXPECT_EQ(StoredKeyCount(db_, 3), 1);
  RemoveKey(db_, 2, 1, "a");
  ASSERT_ISAM_OK();
  EXPECT_EQ(StoredKeyCount(db_, 2), 1);
}

// Every section call refuses what the guard refuses, and gives 0 (false).
struct RefusalCase {
  const char* name;
  bool open;  // the database open, else the handle is nullptr
  int16_t key;
  bool started;
  int16_t code;
};

class SectionRefusalTest : public PublicCallsTest,
                           public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SectionRefusalTest, GivesNothingAndTheGuardsCode) {
  const RefusalCase c = GetParam();
  if (c.open) {
    ASSERT_NO_FATAL_FAILURE(Open());
  }
  IsamDatabase* handle = db_;
  if (!c.started) {
    StopEngine();
    ASSERT_ISAM_OK();
  }
  // 0 and false can also be true answers (key 1 allows no duplicates), so the code is checked
  // after each call.
  EXPECT_EQ(KeyLength(handle, c.key), 0);
  EXPECT_ISAM_ERROR(c.code);
  EXPECT_FALSE(KeyAllowsDuplicates(handle, c.key));
  EXPECT_ISAM_ERROR(c.code);
  EXPECT_EQ(StoredKeyCount(handle, c.key), 0);
  EXPECT_ISAM_ERROR(c.code);
  if (!c.started) StartEngine(false, testing::kDefaultReserve, 0);
}

// 257 is 0x0101: cut to its low byte it would pass for key 1, so the guard has to compare the
// whole number. EngineNotStarted passes a null handle too and still expects the engine's code,
// which fixes the order of the guard's checks.
INSTANTIATE_TEST_SUITE_P(
    Refusals, SectionRefusalTest,
    ::testing::Values(RefusalCase{"KeyZero", true, 0, true, kErrBadKeyNumber},
                      RefusalCase{"KeyPastTheLast", true, kKeys + 1, true, kErrBadKeyNumber},
                      RefusalCase{"KeyNegative", true, -1, true, kErrBadKeyNumber},
                      RefusalCase{"KeyWhoseLowByteIsValid", true, 257, true, kErrBadKeyNumber},
                      RefusalCase{"NoDatabase", false, 1, true, kErrBadDatabaseHandle},
                      RefusalCase{"EngineNotStarted", false, 1, false, kErrEngineNotStarted}),
    [](const ::testing::TestParamInfo<RefusalCase>& p) { return p.param.name; });

TEST_F(PublicCallsTest, NamedOptionsOpenAsTheRowOfBooleansDoes) {
  struct Case {
    OpenOptions options;
    bool read_only;
    bool journaling;
  };
  // Read-only wins over journaling: {true, true} opens with ReadOnly set and Journaling off.
  for (const Case& c : {Case{{false, false}, false, false}, Case{{false, true}, false, true},
                        Case{{true, false}, true, false}, Case{{true, true}, true, false}}) {
    ASSERT_NO_FATAL_FAILURE(Open(c.options));
    EXPECT_EQ(db_->ReadOnly, c.read_only);
    EXPECT_EQ(db_->Journaling, c.journaling);
    CloseDatabase(db_);
    ASSERT_ISAM_OK();
  }
}

// A damaged page of a key section's tree has a code of its own; a damaged
// chain of the section's free pages keeps the free chain's.
struct DamageCase {
  const char* name;
  bool page;    // damage page 1 (the root), else the section header's chain
  bool insert;  // the call that meets it: InsertKey, else FindKey
  int16_t code;
};

class DamagedSectionTest : public PublicCallsTest,
                           public ::testing::WithParamInterface<DamageCase> {};

// The damage is written while the database is closed, so that the second Open and the call after
// it work from the bytes on disk.
TEST_P(DamagedSectionTest, GivesTheCodeOfWhatIsDamaged) {
  const DamageCase c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Open());
  if (c.page) {
    // Gives key 1 a root page to damage. In the free chain case the section stays empty, and the
    // insertion has to ask for a page, which leads it to the chain.
    InsertKey(db_, 1, 1, "a");
    ASSERT_ISAM_OK();
  }
  // Read while the handle is still open; it is the offset of page 1 in the index file.
  const int32_t row = db_->IndexRowSize;
  CloseDatabase(db_);
  ASSERT_ISAM_OK();
  if (c.page) {
    testing::PutLe32At("PUB.IX", row, 63);  // page 1 of key 1 counts more items than fit
  } else {
    // The header now claims one free page and names page 99 as the first, in a section that has no
    // pages yet.
    testing::PutLe32At("PUB.IX", key_header::kFirstFree, 99);  // no page 99
    testing::PutLe32At("PUB.IX", key_header::kFreeCount, 1);
  }
  ASSERT_NO_FATAL_FAILURE(Open());
  if (c.insert) {
    InsertKey(db_, 1, 2, "b");
  } else {
    std::vector<int32_t> records;
    FindKey(db_, 1, "a", records);
  }
  EXPECT_ISAM_ERROR(c.code);
}

// The free chain is paired with an insertion only, since a lookup takes no page from it.
INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedSectionTest,
    ::testing::Values(DamageCase{"PageMetByALookup", true, false, kErrDamagedIndexPage},
                      DamageCase{"PageMetByAnInsertion", true, true, kErrDamagedIndexPage},
                      DamageCase{"FreeChainMetByAnInsertion", false, true, kErrFreeChainDamaged}),
    [](const ::testing::TestParamInfo<DamageCase>& p) { return p.param.name; });

}  // namespace
}  // namespace tsfx::engine

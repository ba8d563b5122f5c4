// The counts of a section header at the ends of their 32-bit range: a key
// change or a slot taken or given back that would carry a count past its
// limit is refused with a code, and the count never wraps. Each case opens a
// database whose header was set to the limit on disk.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/core/status.h"
#include "engine/data/database.h"
#include "engine/isam/isam.h"
#include "testing/database_fixture.h"

namespace tsfx::engine {
namespace {

using testing::DatabaseTest;
using testing::PutLe32At;
using testing::ReadHostFile;

// TEST has one key (length 30, duplicates allowed); its header is at 0.
constexpr int16_t kKey = 1;

struct LimitCase {
  const char* name;
  // Builds the database through the engine, before the header is changed.
  std::function<void(IsamDatabase*)> arrange;
  const char* file;  // "TEST.DAT" or "TEST.IX"
  int header_field;  // offset of the field in the header (both at 0)
  int32_t value;
  std::function<void(IsamDatabase*)> act;
  int16_t code;
  bool files_unchanged;  // the refusal comes before the first change
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

class HeaderLimitTest : public DatabaseTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(HeaderLimitTest, RefusesToCarryACountPastItsLimit) {
  const LimitCase& c = GetParam();
  CreateHostDatabase("TEST", 1);
  IsamDatabase* db = OpenOk();
  ASSERT_NE(db, nullptr);
  c.arrange(db);
  CloseDatabase(db);
  ASSERT_ISAM_OK();
  PutLe32At(c.file, c.header_field, c.value);
  const std::vector<uint8_t> data_before = ReadHostFile("TEST.DAT");
  const std::vector<uint8_t> index_before = ReadHostFile("TEST.IX");

  db = OpenOk();
  ASSERT_NE(db, nullptr);
  c.act(db);
  EXPECT_ISAM_ERROR(c.code);
  CloseDatabase(db);
  ASSERT_ISAM_OK();
  if (c.files_unchanged) {
    EXPECT_EQ(ReadHostFile("TEST.DAT"), data_before);
    EXPECT_EQ(ReadHostFile("TEST.IX"), index_before);
  }
}

// A live record of the database's length.
std::vector<uint8_t> LiveRecord(uint8_t fill) {
  std::vector<uint8_t> r(testing::kHostRecordLength, fill);
  r[0] = r[1] = r[2] = r[3] = 0;
  return r;
}

void InsertA(IsamDatabase* db) {
  InsertKey(db, kKey, 1, "a");
  ASSERT_ISAM_OK();
}
void InsertAAndRemoveIt(IsamDatabase* db) {
  InsertA(db);
  RemoveKey(db, kKey, 1, "a");
  ASSERT_ISAM_OK();
}
void InsertTwoRecordsRemoveFirst(IsamDatabase* db) {
  int32_t number = 0;
  for (const uint8_t fill : {uint8_t{1}, uint8_t{2}}) {
    InsertRecord(db, number, LiveRecord(fill).data());
    ASSERT_ISAM_OK();
  }
  RemoveRecord(db, 1);
  ASSERT_ISAM_OK();
}
void InsertOneRecord(IsamDatabase* db) {
  int32_t number = 0;
  InsertRecord(db, number, LiveRecord(1).data());
  ASSERT_ISAM_OK();
}

INSTANTIATE_TEST_SUITE_P(
    Limits, HeaderLimitTest,
    ::testing::Values(
        LimitCase{"KeyInsertedWithStoredKeyCountAtItsMost", InsertA, "TEST.IX",
                  key_header::kStoredKeyCount, INT32_MAX,
                  [](IsamDatabase* db) { InsertKey(db, kKey, 2, "b"); }, kErrKeyCountAtLimit, true},
        LimitCase{"KeyRemovedWithStoredKeyCountAtItsLeast", InsertA, "TEST.IX",
                  key_header::kStoredKeyCount, INT32_MIN,
                  [](IsamDatabase* db) { RemoveKey(db, kKey, 1, "a"); }, kErrKeyCountAtLimit, true},
        LimitCase{"PageTakenFromAChainCountingTheLeast", InsertAAndRemoveIt, "TEST.IX",
                  key_header::kFreeCount, INT32_MIN,
                  [](IsamDatabase* db) { InsertKey(db, kKey, 2, "b"); }, kErrFreeChainDamaged,
                  true},
        LimitCase{"PageFreedIntoAChainCountingTheMost", InsertA, "TEST.IX", key_header::kFreeCount,
                  INT32_MAX, [](IsamDatabase* db) { RemoveKey(db, kKey, 1, "a"); },
                  kErrFreeChainDamaged, false},
        LimitCase{"RecordSlotTakenFromAChainCountingTheLeast", InsertTwoRecordsRemoveFirst,
                  "TEST.DAT", data_header::kFreeCount, INT32_MIN,
                  [](IsamDatabase* db) {
                    int32_t number = 0;
                    InsertRecord(db, number, LiveRecord(3).data());
                  },
                  kErrFreeChainDamaged, true},
        LimitCase{"RecordSlotFreedIntoAChainCountingTheMost", InsertOneRecord, "TEST.DAT",
                  data_header::kFreeCount, INT32_MAX, [](IsamDatabase* db) { RemoveRecord(db, 1); },
                  kErrFreeChainDamaged, true}),
    [](const ::testing::TestParamInfo<LimitCase>& p) { return p.param.name; });

}  // namespace
}  // namespace tsfx::engine

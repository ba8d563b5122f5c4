/*
 * Checks inserting, reading, removing and counting records against both the calls' results and the
 * bytes of the data file. The header fills slot 0, so record n starts at n * 221, and the expected
 * positions and file images build on that. One group of tests works on three small records, a
 * parameterized one makes an insertion fail at a chosen write, and the last works where positions
 * reach the end of the signed 32-bit range.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/status.h"
#include "engine/data/database.h"
#include "engine/isam/isam.h"
#include "platform/dos/dos_services.h"
#include "platform/dos/fault_injecting_dos.h"
#include "testing/database_fixture.h"
#include "testing/engine_test_support.h"

namespace tsfx::engine::testing {
namespace {

using platform::DosService;
namespace dos_error = platform::dos_error;

// -1 as a little-endian 32-bit link, the mark that ends the free chain.
const std::vector<uint8_t> kFreeLinkEnd = {0xFF, 0xFF, 0xFF, 0xFF};

// An open database named TEST with the host's layout and three records
// filled with 'a', 'b' and 'c'.
class RecordsTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    CreateHostDatabase();
    db_ = OpenOk();
    constexpr uint8_t kFills[] = {'a', 'b', 'c'};
    // Fills slots 1 to 3, so the next appended record gets number 4.
    for (uint8_t fill : kFills) Insert(db_, fill);
  }
  void TearDown() override {
    if (db_ != nullptr) CloseDatabase(db_);
    DatabaseTest::TearDown();
  }

  // Does not check the status. After a failed read the zeroed buffer would normally show up in the
  // caller's comparison.
  std::vector<uint8_t> Read(int32_t number) {
    std::vector<uint8_t> r(kHostRecordLength);
    ReadRecord(db_, number, r.data(), false);
    return r;
  }

  // The file is compared after closing because an insertion writes the flag and the record but not
  // the counts; these stay in memory until the header is written.
  void CloseAndExpectFile(const std::vector<uint8_t>& expected) {
    CloseDatabase(db_);
    EXPECT_ISAM_OK();
    EXPECT_EQ(ReadHostFile("TEST.DAT"), expected);
  }

  IsamDatabase* db_ = nullptr;
};

TEST_F(RecordsTest, NumbersCountAndReuseOfReleasedSlots) {
  EXPECT_EQ(UsedRecordCount(db_), 3);
  EXPECT_EQ(Read(2), Record('b'));

  RemoveRecord(db_, 2);
  ASSERT_ISAM_OK();
  EXPECT_EQ(UsedRecordCount(db_), 2);
  // The released slot holds the end of the chain; its other bytes stay.
  std::vector<uint8_t> released = Record('b');
  std::copy(kFreeLinkEnd.begin(), kFreeLinkEnd.end(), released.begin());
  // ReadRecord does not ask whether a slot is in use, so a released one reads without an error.
  EXPECT_EQ(Read(2), released);

  // Slot 2 is taken from the chain, which is then empty, so the following insertion appends slot
  // 4.
  EXPECT_EQ(Insert(db_, 'd'), 2);
  EXPECT_EQ(UsedRecordCount(db_), 3);
  EXPECT_EQ(Insert(db_, 'e'), 4);
  EXPECT_EQ(Read(1), Record('a'));
  EXPECT_EQ(Read(2), Record('d'));
  EXPECT_EQ(Read(3), Record('c'));

  CloseAndExpectFile(Concat(
      {HeaderRecord({.slot_count = 4}), Record('a'), Record('d'), Record('c'), Record('e')}));
}

// Releasing 3 and then 1 makes the chain 1, 3, end. Insertions take it from the front and append
// slot 4 once it is used up.
TEST_F(RecordsTest, RemovedSlotsAreReusedLastReleasedFirst) {
  RemoveRecord(db_, 3);
  RemoveRecord(db_, 1);
  ASSERT_ISAM_OK();
  EXPECT_EQ(UsedRecordCount(db_), 1);

  EXPECT_EQ(Insert(db_, 'x'), 1);
  EXPECT_EQ(Insert(db_, 'y'), 3);
  EXPECT_EQ(Insert(db_, 'z'), 4);
  CloseAndExpectFile(Concat(
      {HeaderRecord({.slot_count = 4}), Record('x'), Record('b'), Record('y'), Record('z')}));
}

TEST_F(RecordsTest, RemovingOutsideTheSlotsChangesNothing) {
  // Flushed first so that Modified starts out false. The number is checked before the transaction
  // is made, hence no DOS call and no flag.
  FlushDatabase(db_);
  dos().ClearLog();
  for (int32_t number : {0, -1, 4, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE(number);
    RemoveRecord(db_, number);
    EXPECT_ISAM_ERROR(kErrBadRecordNumber);
  }
  EXPECT_TRUE(dos().log().empty());
  EXPECT_FALSE(db_->Modified);
  EXPECT_EQ(UsedRecordCount(db_), 3);
}

TEST_F(RecordsTest, ModifiedFlagIsWrittenOnceUntilTheNextFlush) {
  FlushDatabase(db_);
  ASSERT_EQ(ReadHostFile("TEST.DAT")[20], 0);
  dos().ClearLog();

  Insert(db_, 'd');
  // Byte 20 of the header is the modified flag. It goes out ahead of the first change, then the
  // whole record at 4 * 221 = 884.
  EXPECT_EQ(Writes(), (std::vector<Write>{{"TEST.DAT", 20, 1}, {"TEST.DAT", 4 * 221, 221}}));
  EXPECT_EQ(ReadHostFile("TEST.DAT")[20], 1);
  dos().ClearLog();

  Insert(db_, 'e');
  RemoveRecord(db_, 1);
  // The flag is already set, so only the changes are written: record 5 in full, and for the
  // removal just the 4-byte link at the start of slot 1.
  EXPECT_EQ(Writes(), (std::vector<Write>{{"TEST.DAT", 5 * 221, 221}, {"TEST.DAT", 221, 4}}));

  FlushDatabase(db_);
  EXPECT_EQ(ReadHostFile("TEST.DAT")[20], 0);
  dos().ClearLog();
  RemoveRecord(db_, 2);
  EXPECT_EQ(Writes(), (std::vector<Write>{{"TEST.DAT", 20, 1}, {"TEST.DAT", 2 * 221, 4}}));
}

TEST_F(RecordsTest, ReadingPastTheEndFails) {
  std::vector<uint8_t> buffer(kHostRecordLength, 0x55);
  // The position is checked, not the slot count: record 4 would start at 884, which is
  // addressable, so the read is tried and finds the file's end.
  for (int32_t number : {4, 1000}) {
    ReadRecord(db_, number, buffer.data(), false);
    EXPECT_ISAM_ERROR(kErrShortRead);
  }
  // Positions that do not fit 32 bits are refused before any DOS call.
  dos().ClearLog();
  // The last number is 9717121; times 221 it gives 2147483741, above INT32_MAX (2147483647).
  for (int32_t number : {-1, INT32_MIN, INT32_MAX, INT32_MAX / 221 + 1}) {
    SCOPED_TRACE(number);
    ReadRecord(db_, number, buffer.data(), true);
    EXPECT_ISAM_ERROR(kErrShortRead);
  }
  EXPECT_TRUE(dos().log().empty());
}

// A failed insertion leaves the header counts as they were: the next
// insertion gets the slot the failed one would have had. A record cut short
// in a reused slot has overwritten that slot's link with its zero bytes: the
// chain is then refused (kErrFreeChainDamaged), never followed.
struct InsertFault {
  const char* name;
  bool release_slot_2_first;
  std::function<void(DatabaseTest&)> arm;
  int16_t code;
  // 0 means that the insertion after the fault must succeed; any other value is the code it must
  // fail with.
  int16_t next_code = 0;
};

class InsertFaultTest : public RecordsTest, public ::testing::WithParamInterface<InsertFault> {};

TEST_P(InsertFaultTest, LeavesTheCountsAsTheyWere) {
  const InsertFault& p = GetParam();
  if (p.release_slot_2_first) RemoveRecord(db_, 2);
  // Clears the modified flag, so that the failing insertion writes the flag first and the record
  // second. The faults below count on that order.
  FlushDatabase(db_);
  ASSERT_ISAM_OK();
  // A copy, because the insertion changes the descriptor in place.
  const SectionDescriptor before = db_->Section(0);
  p.arm(*this);

  int32_t number = 77;
  const std::vector<uint8_t> r = Record('x');
  InsertRecord(db_, number, r.data());

  EXPECT_ISAM_ERROR(p.code);
  // The caller's number is assigned only after the record is written, so a failure leaves 77 in
  // it.
  EXPECT_EQ(number, 77);
  const SectionDescriptor& after = db_->Section(0);
  EXPECT_EQ(after.SlotCount, before.SlotCount);
  EXPECT_EQ(after.FirstFree, before.FirstFree);
  EXPECT_EQ(after.FreeCount, before.FreeCount);
  dos().DisarmAll();

  if (p.next_code != 0) {
    InsertRecord(db_, number, r.data());
    EXPECT_ISAM_ERROR(p.next_code);
    return;
  }
  EXPECT_EQ(Insert(db_, 'y'), p.release_slot_2_first ? 2 : 4);
  EXPECT_EQ(ReadHostFile("TEST.DAT")[20], 1);  // the flag reached the disk after all
}

// With 1 + 100 bytes allowed, 100 of the record's 221 bytes land, enough to overwrite a reused
// slot's link. FreeChainLinkZero arms no fault: a link of 0 is neither a slot number nor the end
// mark -1, so both insertions are refused.
INSTANTIATE_TEST_SUITE_P(
    Faults, InsertFaultTest,
    ::testing::Values(
        // The flag write (1 byte) passes, the record comes up short.
        InsertFault{"DiskFullInAppendedRecord", false,
                    [](DatabaseTest& fixture) { fixture.faults().LimitWrites(1 + 100); },
                    kErrShortWrite},
        InsertFault{"DiskFullInReusedRecord", true,
                    [](DatabaseTest& fixture) { fixture.faults().LimitWrites(1 + 100); },
                    kErrShortWrite, kErrFreeChainDamaged},
        InsertFault{"WriteErrorInReusedRecord", true,
                    [](DatabaseTest& fixture) {
                      // The second write is the record. It fails outright, the link in slot 2
                      // survives, and the next insertion can reuse that slot.
                      fixture.faults().FailNth(DosService::kWrite, 2, dos_error::kAccessDenied);
                    },
                    kErrDosFailure},
        InsertFault{"ModifiedFlagNotWritten", false,
                    [](DatabaseTest& fixture) {
                      // The first write is the flag, so the insertion fails before the record is
                      // written.
                      fixture.faults().FailNth(DosService::kWrite, 1, dos_error::kAccessDenied);
                    },
                    kErrDosFailure},
        InsertFault{"FreeChainLinkZero", true,
                    [](DatabaseTest&) { PutLe32At("TEST.DAT", 2 * 221, 0); }, kErrFreeChainDamaged,
                    kErrFreeChainDamaged}),
    CaseName<InsertFaultTest::ParamType>);

TEST_F(RecordsTest, FullDiskLeavesTheFileConsistent) {
  // One byte goes to the flag, which leaves 49 for the record in slot 4.
  dos().LimitWrites(50);
  int32_t number = 0;
  const std::vector<uint8_t> r = Record('x');
  InsertRecord(db_, number, r.data());
  EXPECT_ISAM_ERROR(kErrShortWrite);
  dos().DisarmAll();

  CloseDatabase(db_);
  ASSERT_ISAM_OK();
  // Only the header and slots 1 to 3 are compared; bytes of the cut record may remain behind them.
  EXPECT_EQ(ReadHostBytes("TEST.DAT", 0, 4 * 221),
            Concat({HeaderRecord({.slot_count = 3}), Record('a'), Record('b'), Record('c')}));
}

// Positions on disk are signed 32-bit: the last slot that fits ends at or
// below 2^31 - 1, and nothing is ever placed beyond it.
class RecordsNearTheLimitTest : public DatabaseTest {
 protected:
  // 2^31 / 221 is 9717120, so the last slot is 9717119 and ends at byte 2147483519. One slot more
  // would end at 2147483740, beyond INT32_MAX.
  static constexpr int32_t kLastSlot = int32_t{(int64_t{1} << 31) / kHostRecordLength - 1};
  static_assert(int64_t{kLastSlot + 1} * kHostRecordLength - 1 <= INT32_MAX);
  static_assert(int64_t{kLastSlot + 2} * kHostRecordLength - 1 > INT32_MAX);

  void SetUp() override {
    DatabaseTest::SetUp();
    CreateHostDatabase("BIG", 0);
    // Patched before the database is opened, so the first insertion appends exactly kLastSlot.
    PutLe32At("BIG.DAT", 8, kLastSlot - 1);  // a sparse file: slots up to there are empty
    db_ = OpenOk("BIG");
  }
  void TearDown() override {
    if (db_ != nullptr) CloseDatabase(db_);
    DatabaseTest::TearDown();
  }
  IsamDatabase* db_ = nullptr;
};

TEST_F(RecordsNearTheLimitTest, PositionsNeverWrap) {
  ASSERT_NE(db_, nullptr);
  EXPECT_EQ(Insert(db_, 'l'), kLastSlot);
  EXPECT_EQ(HostFileSize("BIG.DAT"), int64_t{kLastSlot + 1} * kHostRecordLength);

  int32_t number = 0;
  const std::vector<uint8_t> r = Record('m');
  // The allocation itself succeeds; the position is refused afterwards and the slot given back,
  // which is why SlotCount must still be kLastSlot.
  InsertRecord(db_, number, r.data());
  EXPECT_ISAM_ERROR(kErrShortWrite);
  EXPECT_EQ(db_->Section(0).SlotCount, kLastSlot);

  std::vector<uint8_t> buffer(kHostRecordLength);
  ReadRecord(db_, kLastSlot, buffer.data(), false);
  ASSERT_ISAM_OK();
  EXPECT_EQ(buffer, Record('l'));
  for (int32_t beyond : {kLastSlot + 1, INT32_MAX}) {
    ReadRecord(db_, beyond, buffer.data(), false);
    EXPECT_ISAM_ERROR(kErrShortRead);
  }

  RemoveRecord(db_, kLastSlot);
  ASSERT_ISAM_OK();
  // Releasing and reusing the slot writes its link and its record at the highest position in use.
  EXPECT_EQ(Insert(db_, 'n'), kLastSlot);
  CloseDatabase(db_);
  ASSERT_ISAM_OK();
  DataHeader closed{.key_count = 0, .slot_count = kLastSlot};
  EXPECT_EQ(ReadHostBytes("BIG.DAT", 0, kHostRecordLength), HeaderRecord(closed));
  // 1000 bytes are asked for but one record of 221 is expected, which also shows that the file
  // ends with the last slot.
  EXPECT_EQ(ReadHostBytes("BIG.DAT", int64_t{kLastSlot} * kHostRecordLength, 1000), Record('n'));
}

}  // namespace
}  // namespace tsfx::engine::testing

/*
 * Checks slot allocation and release against real files, for the data section and the key
 * sections. The fixture builds an empty two-key database by hand; the tests then call AllocateSlot
 * and ReleaseSlot and compare three things: the section descriptor, the bytes found in the host
 * file, and the DOS calls logged in between. Damaged chains and sizes near the 32-bit limit are
 * planted directly in the descriptor, so no large file is needed. Refused or failed calls must
 * leave the slot counts and the chain as they were, which is what lets a caller try again.
 */
#include "engine/data/slots.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/core/isam_file.h"
#include "engine/core/status.h"
#include "platform/dos/dos_services.h"
#include "platform/dos/fault_injecting_dos.h"
#include "testing/engine_test_support.h"

namespace tsfx::engine {
namespace {

using platform::DosService;
using platform::FaultInjectingDos;
using testing::CaseName;
using testing::EngineTest;
namespace dos_error = platform::dos_error;

// Names a parameterised case after its table entry.
constexpr int32_t kRecordLength = 40;
constexpr int32_t kUntouched = 77;  // the caller's slot variable before a call

// A new database built by hand: a data file of records of 40 bytes holding
// its header record only, and an index file of two keys (lengths 30 and 8)
// holding row 0 only.
class SlotTest : public EngineTest {
 protected:
  // Leaves the state every test starts from: no slots handed out, empty chains, and both files
  // holding just their slot 0. Slots count from 1, so data slot 1 begins at byte 40 and page 1 of
  // a key lies in row 1.
  void SetUp() override {
    EngineTest::SetUp();
    db_ = AllocateDatabaseHandle();
    ASSERT_NE(db_, nullptr);
    db_->KeyCount = 2;
    ASSERT_TRUE(AllocateSectionTable(*db_));
    db_->Section(0).SlotSize = kRecordLength;
    int32_t start = 0;
    // The keys' pages lie side by side in one index row. Key 1 gets 62 x 30 + 564 = 2424 bytes
    // from offset 0, key 2 gets 62 x 8 + 564 = 1060 bytes from offset 2424, so a row is 3484
    // bytes.
    for (const int k : {1, 2}) {
      SectionDescriptor& d = db_->Section(k);
      d.KeyLength = k == 1 ? 30 : 8;
      d.SlotSize = 62 * d.KeyLength + 564;
      d.SectionStart = start;
      start += d.SlotSize;
    }
    db_->IndexRowSize = start;
    InitFile(db_->DataFile, "TEST.DAT");
    InitFile(db_->IndexFile, "TEST.IX");
    ASSERT_TRUE(CreateFile(db_->DataFile));
    ASSERT_TRUE(CreateFile(db_->IndexFile));
    ASSERT_TRUE(WriteZerosAt(db_->DataFile, 0, kRecordLength));
    ASSERT_TRUE(WriteZerosAt(db_->IndexFile, 0, db_->IndexRowSize));
  }

  void TearDown() override {
    // Faults still armed by a test must go first, or they could strike the calls that close the
    // files.
    dos().DisarmAll();
    // SetUp stops early when no handle was given, and TearDown still runs then.
    if (db_ != nullptr) {
      CloseFile(db_->DataFile);
      CloseFile(db_->IndexFile);
      FreeSectionTable(*db_);
      FreeDatabaseHandle(db_);
    }
    EngineTest::TearDown();
  }

  SectionDescriptor& Section(int section) { return db_->Section(section); }
  static const char* FileOf(int section) { return section == 0 ? "TEST.DAT" : "TEST.IX"; }

  // The slot handed out, or nullopt with the status set.
  std::optional<int32_t> Allocate(int section) {
    // Clears the status so that a test checking it after this call sees what this call left, not
    // an earlier error.
    ResetStatus();
    int32_t slot = kUntouched;
    if (!AllocateSlot(*db_, slot, section)) {
      EXPECT_EQ(slot, kUntouched) << "the caller's variable changed on failure";
      return std::nullopt;
    }
    return slot;
  }

  // Plants a link through the engine's own write, bypassing ReleaseSlot, so the descriptor is
  // unaffected. The position is narrowed to 32 bits unchecked: callers must pass a slot whose
  // position fits and is not negative.
  void WriteLink(int section, int32_t slot, int32_t link) {
    uint8_t bytes[4];
    PutInt32(bytes, link);
    ASSERT_TRUE(WriteAt(SectionFile(*db_, section),
                        static_cast<int32_t>(SlotPosition(*db_, slot, section)), 4, bytes));
  }

  // Reads the link from the host file rather than through the engine, so a test sees what really
  // reached the disk. A slot beyond the end fails the test and gives 0, which is no valid link,
  // instead of reading past the buffer.
  int32_t LinkOnDisk(int section, int32_t slot) {
    const std::vector<uint8_t> file = testing::ReadHostFile(FileOf(section));
    const auto position = static_cast<size_t>(SlotPosition(*db_, slot, section));
    EXPECT_LE(position + 4, file.size());
    return position + 4 <= file.size() ? GetInt32(&file[position]) : 0;
  }

  // Sums the byte counts of the write calls logged since the last ClearLog, so a test clears the
  // log just before the step it measures.
  int64_t BytesWritten() {
    int64_t total = 0;
    for (const platform::DosCall& call : dos().log()) {
      if (call.service == DosService::kWrite) total += call.count;
    }
    return total;
  }

  IsamDatabase* db_ = nullptr;
};

TEST_F(SlotTest, ReleasedSlotsAreTakenBackLastReleasedFirst) {
  for (const int section : {0, 2}) {
    SCOPED_TRACE(::testing::Message() << "section " << section);
    SectionDescriptor& d = Section(section);
    EXPECT_FALSE(d.HeaderDirty);
    for (int32_t expected = 1; expected <= 5; ++expected) EXPECT_EQ(Allocate(section), expected);
    EXPECT_TRUE(d.HeaderDirty);
    EXPECT_FALSE(d.SlotReused);
    const int32_t size = d.SlotSize;
    // Fills slot 5 with a pattern before its release, to show that only the first four bytes
    // change. In the data file this write also extends the file over slots 1 to 5, since appending
    // them wrote nothing.
    const std::vector<uint8_t> old(static_cast<size_t>(size), 0xA5);
    ASSERT_TRUE(WriteAt(SectionFile(*db_, section),
                        static_cast<int32_t>(SlotPosition(*db_, 5, section)), size, old.data()));

    // Releasing 5 and then 2 builds the chain 2 -> 5 -> -1. The allocations below take 2, then 5,
    // and with the chain empty append slot 6.
    ASSERT_TRUE(ReleaseSlot(*db_, 5, section));
    ASSERT_TRUE(ReleaseSlot(*db_, 2, section));

    EXPECT_EQ(d.FirstFree, 2);
    EXPECT_EQ(d.FreeCount, 2);
    EXPECT_EQ(LinkOnDisk(section, 2), 5);
    EXPECT_EQ(LinkOnDisk(section, 5), -1);
    const std::vector<uint8_t> file = testing::ReadHostFile(FileOf(section));
    const auto slot5 = static_cast<size_t>(SlotPosition(*db_, 5, section));
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + static_cast<ptrdiff_t>(slot5 + 4),
                                   file.begin() + static_cast<ptrdiff_t>(slot5) + size),
              std::vector<uint8_t>(old.begin() + 4, old.end()))
        << "a released slot keeps its bytes behind the link";

    EXPECT_EQ(Allocate(section), 2);
    EXPECT_TRUE(d.SlotReused);
    EXPECT_EQ(Allocate(section), 5);
    EXPECT_EQ(d.FirstFree, -1);
    EXPECT_EQ(d.FreeCount, 0);
    EXPECT_EQ(Allocate(section), 6);
    EXPECT_FALSE(d.SlotReused);
    EXPECT_EQ(d.SlotCount, 6);
  }
}

// A new data slot is only counted; its bytes reach the file when the record is written. The file
// therefore still holds just the 40-byte header record after two allocations.
TEST_F(SlotTest, DataSlotsAreAppendedWithoutWritingTheFile) {
  dos().ClearLog();
  EXPECT_EQ(Allocate(0), 1);
  EXPECT_EQ(Allocate(0), 2);
  EXPECT_TRUE(dos().log().empty());
  EXPECT_EQ(testing::HostFileSize("TEST.DAT"), kRecordLength);
}

TEST_F(SlotTest, FirstPageOfAnyKeyAppendsOneZeroRowForAllKeys) {
  const int32_t row = db_->IndexRowSize;
  // Stale bytes already lie where row 1 belongs, although IndexRowCount is still 0. The count
  // decides, not the file's size: the row must be written over with zeros and the file must stay
  // two rows long.
  const std::vector<uint8_t> stale(static_cast<size_t>(row), 0xEE);
  ASSERT_TRUE(WriteAt(db_->IndexFile, row, row, stale.data()));
  dos().ClearLog();

  EXPECT_EQ(Allocate(1), 1);
  EXPECT_EQ(db_->IndexRowCount, 1);
  EXPECT_EQ(BytesWritten(), row);
  std::vector<uint8_t> file = testing::ReadHostFile("TEST.IX");
  ASSERT_EQ(file.size(), static_cast<size_t>(2 * row));
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + row, file.end()),
            std::vector<uint8_t>(static_cast<size_t>(row), 0));

  dos().ClearLog();
  // Page 1 of key 2 lies in the row that key 1 just had appended, so nothing is written. Its page
  // 2 needs row 2, which brings the file to three rows, 10452 bytes.
  EXPECT_EQ(Allocate(2), 1);
  EXPECT_EQ(BytesWritten(), 0);
  EXPECT_EQ(db_->IndexRowCount, 1);
  EXPECT_EQ(testing::HostFileSize("TEST.IX"), 2 * row);

  EXPECT_EQ(Allocate(2), 2);
  EXPECT_EQ(db_->IndexRowCount, 2);
  EXPECT_EQ(testing::HostFileSize("TEST.IX"), 3 * row);
}

struct RowFault {
  const char* name;
  std::function<void(FaultInjectingDos&)> arm;
  int16_t error;
  friend void PrintTo(const RowFault& c, std::ostream* os) { *os << c.name; }
};

class FailedRowTest : public SlotTest, public ::testing::WithParamInterface<RowFault> {};

// AppendSlot raises IndexRowCount and SlotCount only after the whole row is written. The retry
// therefore writes the same row again over anything a partial write left, and the file ends at
// exactly two rows.
TEST_P(FailedRowTest, LeavesTheCountsUnchanged) {
  GetParam().arm(dos());
  EXPECT_EQ(Allocate(1), std::nullopt);
  EXPECT_ISAM_ERROR(GetParam().error);
  EXPECT_EQ(Section(1).SlotCount, 0);
  EXPECT_EQ(db_->IndexRowCount, 0);

  dos().DisarmAll();
  EXPECT_EQ(Allocate(1), 1);
  EXPECT_EQ(db_->IndexRowCount, 1);
  EXPECT_EQ(testing::HostFileSize("TEST.IX"), 2 * db_->IndexRowSize);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedRowTest,
    ::testing::Values(RowFault{"DiskFull", [](FaultInjectingDos& d) { d.LimitWrites(100); },
                               kErrShortWrite},
                      RowFault{"FirstWrite",
                               [](FaultInjectingDos& d) {
                                 // Access denied is expected as the general kErrDosFailure, while
                                 // an invalid handle in the cases below keeps an error code of its
                                 // own.
                                 d.FailNth(DosService::kWrite, 1, dos_error::kAccessDenied);
                               },
                               kErrDosFailure},
                      RowFault{"SecondPieceOfTheRow",
                               [](FaultInjectingDos& d) {
                                 d.FailNth(DosService::kWrite, 2, dos_error::kInvalidHandle);
                               },
                               kErrInvalidHandle},
                      RowFault{"Seek",
                               [](FaultInjectingDos& d) {
                                 d.FailNth(DosService::kSeek, 1, dos_error::kInvalidHandle);
                               },
                               kErrInvalidHandle}),
    CaseName<RowFault>);

// A free chain of four slots ever allocated whose head, and the link stored
// where the head slot would lie, are planted: a bad head carries a good
// link, so that only the head can be refused.
struct ChainCase {
  const char* name;
  int32_t head;
  int32_t link;
  bool accepted;
  friend void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }
};

class FreeChainTest : public SlotTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(FreeChainTest, HeadAndLinkMustBeMinusOneOrAnAllocatedSlot) {
  const ChainCase& c = GetParam();
  for (const int section : {0, 1}) {
    SCOPED_TRACE(::testing::Message() << "section " << section);
    for (int i = 0; i < 4; ++i) ASSERT_NE(Allocate(section), std::nullopt);
    SectionDescriptor& d = Section(section);
    // Head -2 gives a negative position where nothing can be written, so its link is not planted.
    // Head 0 does have a position: its link goes over the start of the header record or of row 0.
    if (SlotPosition(*db_, c.head, section) >= 0) WriteLink(section, c.head, c.link);
    d.FirstFree = c.head;
    d.FreeCount = 1;
    // The copy is taken after planting, to compare with after a refusal. HeaderDirty is left out
    // of the comparison because AllocateSlot sets it before it checks the chain.
    const SectionDescriptor before = d;

    const std::optional<int32_t> slot = Allocate(section);

    if (c.accepted) {
      EXPECT_ISAM_OK();
      EXPECT_EQ(slot, c.head);
      // The link read from the slot becomes the new head. In LinkToLastSlot that leaves head 4
      // with FreeCount 0: allocation does not compare the count with the chain's length.
      EXPECT_EQ(d.FirstFree, c.link);
      EXPECT_EQ(d.FreeCount, 0);
      EXPECT_EQ(d.SlotCount, 4);
      continue;
    }
    EXPECT_EQ(slot, std::nullopt);
    EXPECT_ISAM_ERROR(kErrFreeChainDamaged);
    EXPECT_EQ(d.FirstFree, before.FirstFree);
    EXPECT_EQ(d.FreeCount, before.FreeCount);
    EXPECT_EQ(d.SlotCount, before.SlotCount);
    EXPECT_EQ(d.SlotReused, before.SlotReused);
  }
}

// With four slots allocated, 5 is the first number out of range and 4 the last one in it, so both
// sides of the upper limit are tried for the link. 0 and -2 lie on either side of the end mark -1.
INSTANTIATE_TEST_SUITE_P(Chains, FreeChainTest,
                         ::testing::Values(ChainCase{"HeadZero", 0, -1, false},
                                           ChainCase{"HeadBelowMinusOne", -2, -1, false},
                                           ChainCase{"HeadAboveSlotCount", 5, -1, false},
                                           ChainCase{"LinkZero", 3, 0, false},
                                           ChainCase{"LinkBelowMinusOne", 3, -2, false},
                                           ChainCase{"LinkAboveSlotCount", 3, 5, false},
                                           ChainCase{"LinkEndOfChain", 4, -1, true},
                                           ChainCase{"LinkToLastSlot", 1, 4, true}),
                         CaseName<ChainCase>);

TEST_F(SlotTest, ChainHeadWhoseSlotLiesBeyondTheLastPositionIsRefused) {
  // Slot 2^22 + 1 of 1024 bytes lies at 2^32 + 1024: wrapped to 32 bits it
  // would be slot 1, whose link is a valid end of chain. No file holds such a
  // slot, so the head is damaged.
  SectionDescriptor& d = Section(0);
  d.SlotSize = 1024;
  // The count is set above the planted head so that the head passes the slot range check, and only
  // the check of its position can refuse it.
  d.SlotCount = (1 << 22) + 5;
  WriteLink(0, 1, -1);
  d.FirstFree = (1 << 22) + 1;
  d.FreeCount = 1;

  EXPECT_EQ(Allocate(0), std::nullopt);
  EXPECT_ISAM_ERROR(kErrFreeChainDamaged);
  EXPECT_EQ(d.FirstFree, (1 << 22) + 1);
  EXPECT_EQ(d.FreeCount, 1);
}

// ReleaseSlot writes the link before it touches FirstFree and FreeCount. In the other order a
// failed write would leave the chain's head on a slot that holds no link.
TEST_F(SlotTest, ReleaseWhoseLinkCannotBeWrittenLeavesTheChain) {
  for (int i = 0; i < 3; ++i) ASSERT_NE(Allocate(0), std::nullopt);
  dos().FailNth(DosService::kWrite, 1, dos_error::kAccessDenied);
  ResetStatus();
  EXPECT_FALSE(ReleaseSlot(*db_, 2, 0));
  EXPECT_ISAM_ERROR(kErrDosFailure);
  EXPECT_EQ(Section(0).FirstFree, -1);
  EXPECT_EQ(Section(0).FreeCount, 0);
}

// Appends near the end of the 32-bit file positions.
struct LimitCase {
  const char* name;
  int section;
  int32_t record_length;  // section 0
  int32_t slot_count;
  int32_t index_row_count;  // key sections
  bool accepted;
  friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

class PositionLimitTest : public SlotTest, public ::testing::WithParamInterface<LimitCase> {};

// Plants the counts alone, without files of that size, and allocates once. No bytes may be written
// even when the slot is accepted: data slots are appended without a write, and the accepted key
// page lies in a row already counted.
TEST_P(PositionLimitTest, NoSlotIsAppendedWhoseBytesLieBeyondTheLastPosition) {
  const LimitCase& c = GetParam();
  SectionDescriptor& d = Section(c.section);
  if (c.section == 0) d.SlotSize = c.record_length;
  d.SlotCount = c.slot_count;
  db_->IndexRowCount = c.index_row_count;
  dos().ClearLog();

  const std::optional<int32_t> slot = Allocate(c.section);

  EXPECT_EQ(BytesWritten(), 0);
  if (c.accepted) {
    EXPECT_EQ(slot, c.slot_count + 1);
    return;
  }
  EXPECT_EQ(slot, std::nullopt);
  EXPECT_ISAM_ERROR(kErrShortWrite);
  EXPECT_EQ(d.SlotCount, c.slot_count);
  EXPECT_EQ(db_->IndexRowCount, c.index_row_count);
}

// The last row of 2424 + 1060 bytes that ends at or before 2^31 - 1.
constexpr int32_t kLastRow = static_cast<int32_t>((int64_t{1} << 31) / (2424 + 1060) - 1);

// DataSlotRunningPastTheEnd asks for slot 2147483 of 1000 bytes, which begins at 2147483000,
// inside the limit, but ends beyond it; one slot lower fits. DataSlotCountAtItsMaximum needs the
// next slot number worked out in 64 bits, as INT32_MAX + 1 would overflow. kLastRow is 616383, so
// the row after it would end at 2147485340, past 2^31 - 1.
INSTANTIATE_TEST_SUITE_P(
    Limits, PositionLimitTest,
    ::testing::Values(
        // Slot 2^26 - 1 of 32 bytes ends at 2^31 - 1; the next one would begin at 2^31.
        LimitCase{"DataSlotAtTwoToThe31", 0, 32, (1 << 26) - 1, 0, false},
        LimitCase{"DataSlotRunningPastTheEnd", 0, 1000, INT32_MAX / 1000 - 1, 0, false},
        LimitCase{"DataSlotCountAtItsMaximum", 0, 21, INT32_MAX, 0, false},
        LimitCase{"DataSlotWellInside", 0, 1000, INT32_MAX / 1000 - 2, 0, true},
        LimitCase{"RowBeyondTheLastRow", 1, 0, kLastRow, kLastRow, false},
        LimitCase{"PageInAnExistingLastRow", 2, 0, kLastRow - 1, kLastRow, true}),
    CaseName<LimitCase>);

}  // namespace
}  // namespace tsfx::engine

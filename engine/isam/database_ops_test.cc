/*
 * Checks how databases are created, opened, flushed and closed, judging by the bytes in the files,
 * the log of DOS calls, the engine status, the open handles and the free heap. Most tests arrange
 * files or heap, arm a fault if they need one, make one engine call and then look at what it left
 * behind. Faults are armed by counting calls of a service or bytes written, so a change in the
 * order or number of the engine's DOS calls moves a fault to another step. The status is shared
 * engine state and is therefore checked right after the call it belongs to.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/core/engine_state.h"
#include "engine/core/status.h"
#include "engine/data/database.h"
#include "engine/isam/internal.h"
#include "engine/isam/isam.h"
#include "platform/dos/dos_services.h"
#include "platform/dos/fault_injecting_dos.h"
#include "testing/database_fixture.h"
#include "testing/engine_test_support.h"

namespace tsfx::engine::testing {
namespace {

using platform::DosService;
namespace dos_error = platform::dos_error;

// Three bytes that no creation writes, so a file still holding them was not touched and one
// holding anything else was replaced.
const std::vector<uint8_t> kOldFile = {'o', 'l', 'd'};

// Plants a data, an index and a journal file under the name the tests create, so that deleting
// leftovers is exercised along with creating.
void WriteOldFiles() {
  for (const char* name : {"TEST.DAT", "TEST.IX", "TEST.DIA"}) WriteHostFile(name, kOldFile);
}

// True when none of the three files exists; a single leftover makes it false.
bool NoTestFiles() {
  return !HostFileExists("TEST.DAT") && !HostFileExists("TEST.IX") && !HostFileExists("TEST.DIA");
}

// ---------------------------------------------------------------------------
// Creating

using CreateDatabaseTest = DatabaseTest;

TEST_F(CreateDatabaseTest, HostLayoutGivesExactFiles) {
  std::vector<KeyLayout> keys = HostKeys();
  // Key 2 gets a duplicate setting that differs from its neighbours' description in HostKeys, so
  // the exact comparison below also covers that flag in the section header.
  keys[1].AllowDuplicates = false;
  WriteOldFiles();

  CreateDatabase("TEST", kHostRecordLength, 5, TableOf(keys));

  ASSERT_ISAM_OK();
  const std::vector<uint8_t> index = ReadHostFile("TEST.IX");
  // A section is 62 * (key length + 9) + 6 bytes. Lengths 30, 15, 8, 20 and 30 give 2424 + 1494 +
  // 1060 + 1804 + 2424 = 9206, which is row 0 and the whole new file.
  ASSERT_EQ(index.size(), 9206u);
  EXPECT_EQ(index, NewIndexFile(keys));
  // Offset 12 of a section header holds the slot size. Key 5 has length 30, so it is 62 * 39 + 6 =
  // 2424.
  EXPECT_EQ(GetLe32(index, 6782 + 12), 2424);  // the last section starts at 6782
  EXPECT_EQ(ReadHostFile("TEST.DAT"), HeaderRecord({.record_length = 221, .key_count = 5}));
  // The old journal must go as well: left beside a new database, it would be classified by the
  // next open as if it belonged to it.
  EXPECT_FALSE(HostFileExists("TEST.DIA"));
  EXPECT_EQ(dos().open_handles(), 0);
}

// The shortest record is as long as the header, 21 bytes, so the data file is the header with no
// zeros behind it. The old index file is still deleted although no new one follows.
TEST_F(CreateDatabaseTest, NoKeysMakesTheDataFileOnly) {
  WriteOldFiles();

  CreateDatabase("TEST", kMinRecordLength, 0, KeyLayoutTable{});

  ASSERT_ISAM_OK();
  EXPECT_EQ(ReadHostFile("TEST.DAT"), HeaderRecord({.record_length = 21, .key_count = 0}));
  EXPECT_FALSE(HostFileExists("TEST.IX"));
  EXPECT_FALSE(HostFileExists("TEST.DIA"));
}

// The first part names the data file and the second the index file; the third is split off and
// dropped, so no file may appear under it.
TEST_F(CreateDatabaseTest, SecondNamePartNamesTheIndexFile) {
  CreateDatabase("DATA;KEYS;SAVED", kHostRecordLength, 5, TableOf(HostKeys()));

  ASSERT_ISAM_OK();
  EXPECT_TRUE(HostFileExists("DATA.DAT"));
  EXPECT_EQ(ReadHostFile("KEYS.IX"), NewIndexFile(HostKeys()));
  EXPECT_FALSE(HostFileExists("SAVED.IX"));
}

TEST_F(CreateDatabaseTest, BadKeyLengthDeletesBothNewFiles) {
  // The values just outside 1 to 30 on both sides, and one far above.
  constexpr uint8_t kBadLengths[] = {0, 31, 200};
  for (uint8_t bad : kBadLengths) {
    SCOPED_TRACE(static_cast<int>(bad));
    WriteOldFiles();
    std::vector<KeyLayout> keys = HostKeys();
    // Key 3 is the bad one, so two sections are already laid out when the creation gives up. By
    // then the data file is complete and closed and the index file is open, and the clean-up has
    // to handle both states.
    keys[2].KeyLength = bad;

    CreateDatabase("TEST", kHostRecordLength, 5, TableOf(keys));

    EXPECT_ISAM_ERROR(kErrBadKeyLength);
    EXPECT_TRUE(NoTestFiles());
    EXPECT_EQ(dos().open_handles(), 0);
  }
}

TEST_F(CreateDatabaseTest, NoMemoryForSectionTableStillDeletesOldFiles) {
  WriteOldFiles();
  const uint32_t free_before = heap().TotalFree();
  // The size check passes when the largest free block equals the handle's size. The old files are
  // therefore deleted before the section table fails to fit, unlike the refusals below, which come
  // before any delete.
  SqueezeHeap(sizeof(IsamDatabase));  // the handle fits, its table does not

  CreateDatabase("TEST", kHostRecordLength, 5, TableOf(HostKeys()));

  EXPECT_ISAM_ERROR(kErrNoMemoryForSections);
  EXPECT_TRUE(NoTestFiles());
  ReleaseHeap();
  // Equal totals show that the handle, which had been allocated before the table failed, was given
  // back.
  EXPECT_EQ(heap().TotalFree(), free_before);
}

// Refused parameters: the last failing check gives the code and no file is
// touched.
struct CreateRefusal {
  const char* name;
  int32_t record_length;
  // Unsigned on purpose: 65535 would be -1 as a signed 16-bit number and would slip under the
  // upper limit.
  uint16_t key_count;
  // Leaves no room for the handle. That check comes last in CreateCore, so its code replaces those
  // of the other two.
  bool squeeze_heap;
  int16_t code;
};

class CreateRefusalTest : public DatabaseTest,
                          public ::testing::WithParamInterface<CreateRefusal> {};

TEST_P(CreateRefusalTest, TouchesNoFile) {
  const CreateRefusal& p = GetParam();
  WriteOldFiles();
  if (p.squeeze_heap) SqueezeHeap(0);
  // Emptied after the set-up, so that whatever is in the log afterwards comes from the refused
  // creation.
  dos().ClearLog();

  CreateDatabase("TEST", p.record_length, p.key_count, TableOf(HostKeys()));

  EXPECT_ISAM_ERROR(p.code);
  // Not even a delete may be logged: the parameter checks have to stay ahead of the deletion of
  // old files, or a refused call would destroy an existing database.
  EXPECT_TRUE(dos().log().empty());
  for (const char* name : {"TEST.DAT", "TEST.IX", "TEST.DIA"}) {
    EXPECT_EQ(ReadHostFile(name), kOldFile) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Checks, CreateRefusalTest,
    ::testing::Values(CreateRefusal{"Length20", 20, 5, false, kErrRecordTooShort},
                      CreateRefusal{"NegativeLength", -300, 5, false, kErrRecordTooShort},
                      CreateRefusal{"NineKeys", 21, 9, false, kErrTooManyKeys},
                      CreateRefusal{"KeyCountAsUnsigned", 221, 65535, false, kErrTooManyKeys},
                      CreateRefusal{"KeysWinOverLength", 20, 9, false, kErrTooManyKeys},
                      CreateRefusal{"NoHandleMemory", 221, 5, true, kErrNoMemoryForHandle},
                      CreateRefusal{"MemoryWinsOverAll", 20, 9, true, kErrNoMemoryForHandle}),
    CaseName<CreateRefusalTest::ParamType>);

// A failed creation leaves neither file, whatever failed. The calls of a
// creation with five keys: delete x3; create DAT; seek+write x2 (zeros,
// header); close; create IX; seek + 6 writes (row 0); seek+write x5
// (headers); close.
struct CreateFault {
  const char* name;
  // Writes are counted across both files: 1 and 2 belong to the data file, 3 to 8 to row 0, 9 to
  // 13 to the five key headers. Failing write 5 thus hits row 0, and write 13 the last header. A
  // limit of 221 + 21 + 5000 bytes lets the data file through and runs out within the 9206 bytes
  // of row 0.
  std::function<void(platform::FaultInjectingDos&)> arm;
  int16_t code;
};

class CreateFaultTest : public DatabaseTest, public ::testing::WithParamInterface<CreateFault> {};

TEST_P(CreateFaultTest, LeavesNoFile) {
  WriteOldFiles();
  // Taken before the creation, so that a handle or section table left allocated by a failure shows
  // up as missing heap.
  const uint32_t free_before = heap().TotalFree();
  GetParam().arm(dos());

  CreateDatabase("TEST", kHostRecordLength, 5, TableOf(HostKeys()));

  // Without this a case whose counted call no longer happens would test nothing but an undisturbed
  // creation.
  EXPECT_TRUE(dos().fired());
  EXPECT_ISAM_ERROR(GetParam().code);
  EXPECT_TRUE(NoTestFiles());
  EXPECT_EQ(dos().open_handles(), 0);
  EXPECT_EQ(heap().TotalFree(), free_before);
}

INSTANTIATE_TEST_SUITE_P(
    FailureRows, CreateFaultTest,
    ::testing::Values(
        CreateFault{"DataFileNotCreated",
                    [](auto& d) { d.FailNth(DosService::kCreate, 1, dos_error::kPathNotFound); },
                    kErrPathNotFound},
        CreateFault{"DataFileZerosNotWritten",
                    [](auto& d) { d.FailNth(DosService::kWrite, 1, dos_error::kAccessDenied); },
                    kErrDosFailure},
        CreateFault{"DataHeaderNotWritten",
                    [](auto& d) { d.FailNth(DosService::kWrite, 2, dos_error::kAccessDenied); },
                    kErrDosFailure},
        CreateFault{"DataDiskFull", [](auto& d) { d.LimitWrites(100); }, kErrShortWrite},
        CreateFault{"DataFileNotClosed",
                    [](auto& d) { d.FailNth(DosService::kClose, 1, dos_error::kInvalidHandle); },
                    kErrInvalidHandle},
        CreateFault{
            "IndexFileNotCreated",
            [](auto& d) { d.FailNth(DosService::kCreate, 2, dos_error::kTooManyOpenFiles); },
            kErrTooManyOpenFiles},
        CreateFault{"IndexRowZeroNotWritten",
                    [](auto& d) { d.FailNth(DosService::kWrite, 5, dos_error::kAccessDenied); },
                    kErrDosFailure},
        CreateFault{"IndexDiskFull", [](auto& d) { d.LimitWrites(221 + 21 + 5000); },
                    kErrShortWrite},
        CreateFault{"LastKeyHeaderNotWritten",
                    [](auto& d) { d.FailNth(DosService::kWrite, 13, dos_error::kAccessDenied); },
                    kErrDosFailure},
        CreateFault{"IndexFileNotClosed",
                    [](auto& d) { d.FailNth(DosService::kClose, 2, dos_error::kInvalidHandle); },
                    kErrInvalidHandle}),
    CaseName<CreateFaultTest::ParamType>);

// Every DOS call of a creation failing in turn: the creation either succeeds
// with the exact files or leaves neither, and nothing stays open or allocated.
TEST_F(CreateDatabaseTest, EveryFaultPointLeavesAllOrNothing) {
  const std::vector<uint8_t> data = HeaderRecord({});
  const std::vector<uint8_t> index = NewIndexFile(HostKeys());
  const uint32_t free_before = heap().TotalFree();
  int n = 1;
  // Has no upper bound: it ends at the first n that lies beyond the last DOS call of a creation.
  // Counted from the list above CreateFault, that is 28 calls, so n should stop at 29.
  for (;; ++n) {
    SCOPED_TRACE(n);
    dos().FailNthCall(n, dos_error::kAccessDenied);
    CreateDatabase("TEST", kHostRecordLength, 5, TableOf(HostKeys()));
    // Read before disarming, since it decides whether this round still had a fault point to test.
    const bool fired = dos().fired();
    dos().DisarmAll();
    if (!fired) break;
    // A creation can succeed although a call failed: the three deletes at the start may fail, and
    // DeleteQuietly resets the status. From the second round on they may also find files left by a
    // successful round.
    if (IsamSuccess) {
      EXPECT_EQ(ReadHostFile("TEST.DAT"), data);
      EXPECT_EQ(ReadHostFile("TEST.IX"), index);
    } else {
      EXPECT_TRUE(NoTestFiles());
    }
    EXPECT_EQ(dos().open_handles(), 0);
    EXPECT_EQ(heap().TotalFree(), free_before);
  }
  // Guards against a loop that ends early because faults stopped firing; the rounds before it
  // would then prove little.
  EXPECT_GT(n, 20);
  // The last round ran without a fault, so its creation has to succeed.
  ASSERT_ISAM_OK();
}

// ---------------------------------------------------------------------------
// Opening

class OpenDatabaseTest : public DatabaseTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the creation needs the engine and its DOS to be ready.
    DatabaseTest::SetUp();
    CreateHostDatabase();
  }
};

TEST_F(OpenDatabaseTest, BuildsTheSectionTable) {
  dos().ClearLog();
  IsamDatabase* db = OpenOk();
  ASSERT_NE(db, nullptr);

  EXPECT_EQ(db->Signature, kDatabaseSignature);
  EXPECT_EQ(db->KeyCount, 5);
  // The sum of the five page sizes, built up while the sections are read; each section starts at
  // the sum of those before it.
  EXPECT_EQ(db->IndexRowSize, 9206);
  EXPECT_EQ(db->IndexRowCount, 0);
  const int32_t starts[] = {0, 2424, 3918, 4978, 6782};
  const uint8_t lengths[] = {30, 15, 8, 20, 30};
  for (int k = 1; k <= 5; ++k) {
    EXPECT_EQ(db->Section(k).SectionStart, starts[k - 1]);
    EXPECT_EQ(db->Section(k).KeyLength, lengths[k - 1]);
  }
  EXPECT_EQ(db->Section(0).SlotSize, kHostRecordLength);
  EXPECT_FALSE(db->Modified || db->ReadOnly || db->Journaling);
  EXPECT_TRUE(IsRegistered(db));
  // Without journaling no journal file is made.
  for (const platform::DosCall& c : dos().log()) EXPECT_NE(c.service, DosService::kCreate);
  EXPECT_FALSE(HostFileExists("TEST.DIA"));
  // The data and the index file. The journal was not found and none is made without journaling, so
  // it takes no handle.
  EXPECT_EQ(dos().open_handles(), 2);

  CloseDatabase(db);
  EXPECT_ISAM_OK();
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(dos().open_handles(), 0);
}

TEST_F(OpenDatabaseTest, RowCountIsTheLargestSlotCount) {
  // Slot counts of keys 2 and 4, at offset 8 of their sections. The larger comes first, so taking
  // the last value seen instead of the largest would give 3, or 0 from key 5.
  PutLe32At("TEST.IX", 2424 + 8, 7);
  PutLe32At("TEST.IX", 4978 + 8, 3);
  IsamDatabase* db = OpenOk();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->IndexRowCount, 7);
  CloseDatabase(db);
}

// A refused open leaves nothing open, allocated or created.
struct OpenRefusal {
  const char* name;
  // The page size cases undo 62 * (length + 9) + 6. 1495 - 6 is no multiple of 62; 564 - 6 = 62 *
  // 9 gives length 0; 62 * 40 + 6 gives 31; 6 - 62 * 10 gives -19. INT32_MIN works because the
  // subtraction is done in 64 bits. Key count byte 0x80 is read as signed and so is negative.
  std::function<void(DatabaseTest&)> arrange;
  int16_t code;
};

class OpenRefusalTest : public OpenDatabaseTest,
                        public ::testing::WithParamInterface<OpenRefusal> {};

TEST_P(OpenRefusalTest, LeavesNothingBehind) {
  // Must come before arrange, because one case squeezes the heap there; it is compared again once
  // that memory has been released.
  const uint32_t free_before = heap().TotalFree();
  GetParam().arrange(*this);
  // Must come after arrange, which may already have changed or removed the data file. The
  // comparison is about what the refused open does to it.
  const std::vector<uint8_t> data_before = ReadHostFile("TEST.DAT");

  IsamDatabase* db = nullptr;
  OpenDatabase(db, "TEST", false, false, false, false);

  EXPECT_ISAM_ERROR(GetParam().code);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(dos().open_handles(), 0);
  // Registration is the last step that can fail in OpenDataAndIndex, so a refused database must
  // not appear in the registry.
  EXPECT_EQ(Engine.open_databases, nullptr);
  EXPECT_FALSE(HostFileExists("TEST.DIA"));
  EXPECT_EQ(ReadHostFile("TEST.DAT"), data_before);
  dos().DisarmAll();
  ReleaseHeap();
  EXPECT_EQ(heap().TotalFree(), free_before);
}

// Opens: journal (not found), data file, index file.
INSTANTIATE_TEST_SUITE_P(
    FailureRows, OpenRefusalTest,
    ::testing::Values(
        OpenRefusal{"DataFileMissing", [](auto&) { RemoveHostFile("TEST.DAT"); }, kErrFileNotFound},
        OpenRefusal{"DataFileOf20Bytes",
                    [](auto&) { WriteHostFile("TEST.DAT", std::vector<uint8_t>(20, 0)); },
                    kErrShortRead},
        OpenRefusal{"NineKeys", [](auto&) { CorruptByte("TEST.DAT", 16, 9); }, kErrBadKeyCount},
        OpenRefusal{"NegativeKeyCount", [](auto&) { CorruptByte("TEST.DAT", 16, 0x80); },
                    kErrBadKeyCount},
        OpenRefusal{"RecordLengthBelow21", [](auto&) { PutLe32At("TEST.DAT", 12, 20); },
                    kErrRecordTooShort},
        OpenRefusal{"IndexFileMissing", [](auto&) { RemoveHostFile("TEST.IX"); },
                    kErrCannotOpenDatabase},
        OpenRefusal{"IndexOpenDenied",
                    [](auto& fixture) {
                      // The third open is the index file, after the journal and the data file.
                      // Access denied is not one of the two codes that are kept, so it turns into
                      // the general one.
                      fixture.faults().FailNth(DosService::kOpen, 3, dos_error::kAccessDenied);
                    },
                    kErrCannotOpenDatabase},
        OpenRefusal{"IndexOpenTooManyFiles",
                    [](auto& fixture) {
                      fixture.faults().FailNth(DosService::kOpen, 3, dos_error::kTooManyOpenFiles);
                    },
                    kErrTooManyOpenFiles},
        OpenRefusal{"IndexOpenDriveNotReady",
                    [](auto& fixture) {
                      // A critical error rather than an ordinary DOS error code; drive not ready
                      // is the other code that is passed on unchanged.
                      fixture.faults().CriticalErrorOnNth(DosService::kOpen, 3,
                                                          platform::critical_error::kDriveNotReady);
                    },
                    kErrDriveNotReady},
        OpenRefusal{"PageSizeNotWhole", [](auto&) { PutLe32At("TEST.IX", 2424 + 12, 1495); },
                    kErrBadPageSize},
        OpenRefusal{"PageSizeForKeyLength0", [](auto&) { PutLe32At("TEST.IX", 3918 + 12, 564); },
                    kErrBadSectionHeader},
        OpenRefusal{"PageSizeForKeyLength31",
                    [](auto&) { PutLe32At("TEST.IX", 6782 + 12, 62 * 40 + 6); },
                    kErrBadSectionHeader},
        OpenRefusal{"NegativePageSize", [](auto&) { PutLe32At("TEST.IX", 12, 6 - 62 * 10); },
                    kErrBadSectionHeader},
        OpenRefusal{"LowestPageSize", [](auto&) { PutLe32At("TEST.IX", 12, INT32_MIN); },
                    kErrBadPageSize},
        OpenRefusal{"KeyHeaderUnreadable",
                    [](auto& fixture) {
                      // With no journal the first read is the data header, so the third falls
                      // among the key headers. Unlike a failed open of the index file, a failed
                      // read keeps its own code.
                      fixture.faults().FailNth(DosService::kRead, 3, dos_error::kAccessDenied);
                    },
                    kErrDosFailure},
        OpenRefusal{"ModifiedFlagSet", [](auto&) { CorruptByte("TEST.DAT", 20, 1); },
                    kErrCannotOpenDatabase},
        OpenRefusal{"NoMemoryForHandle", [](auto& fixture) { fixture.SqueezeHeap(0); },
                    kErrNoMemoryForRegistry}),
    CaseName<OpenRefusalTest::ParamType>);

// A journal file left behind is classified: one byte is clean, B + 3 bytes
// with the end tag at offset 1 (B = (KeyCount + 1) div 8 + 1) hold nothing to
// undo, anything else an unfinished change, which a read-only open refuses.
struct JournalCase {
  const char* name;
  // Decides the length of a complete journal: 5 keys give B = 6 div 8 + 1 = 1, so 4 bytes; 7 keys
  // give B = 8 div 8 + 1 = 2, so 5 bytes. The same 4 bytes are therefore complete with 5 keys and
  // unfinished with 7.
  size_t key_count;
  std::vector<uint8_t> journal;
  bool read_only;
  int16_t code;
};

class JournalAtOpenTest : public DatabaseTest, public ::testing::WithParamInterface<JournalCase> {};

TEST_P(JournalAtOpenTest, IsClassified) {
  const JournalCase& p = GetParam();
  CreateHostDatabase("TEST", p.key_count);
  // Has to follow the creation, which deletes any journal of that name.
  WriteHostFile("TEST.DIA", p.journal);
  const uint32_t free_before = heap().TotalFree();

  IsamDatabase* db = nullptr;
  // Opened without journaling, so a journal that is found is dealt with, closed and, if the open
  // is read-write, deleted.
  OpenDatabase(db, "TEST", p.read_only, false, false, false);

  if (p.code == 0) {
    ASSERT_ISAM_OK();
    EXPECT_EQ(dos().open_handles(), p.key_count > 0 ? 2 : 1);  // the journal is closed
    CloseDatabase(db);
    EXPECT_ISAM_OK();
  } else {
    EXPECT_ISAM_ERROR(p.code);
    EXPECT_EQ(db, nullptr);
  }
  EXPECT_EQ(dos().open_handles(), 0);
  EXPECT_EQ(heap().TotalFree(), free_before);
  // Only a read-write open that dealt with the journal deletes it.
  if (p.read_only) {
    // Holds for refused and accepted opens alike: clean-up deletes a journal only if this open
    // made it.
    EXPECT_EQ(ReadHostFile("TEST.DIA"), p.journal);
  } else {
    EXPECT_FALSE(HostFileExists("TEST.DIA"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Classes, JournalAtOpenTest,
    ::testing::Values(
        JournalCase{"CleanIsDeleted", 5, {0}, false, 0},
        JournalCase{"CompleteIsDeleted", 5, {0, 0xD0, 0x07, 0}, false, 0},
        JournalCase{"CleanIsKeptReadOnly", 5, {0}, true, 0},
        JournalCase{"CompleteIsKeptReadOnly", 5, {0, 0xD0, 0x07, 0}, true, 0},
        JournalCase{"CompleteWithSevenKeys", 7, {0, 0xD0, 0x07, 0, 0}, true, 0},
        JournalCase{"ShortIsUnfinished", 5, {0, 0xD0, 0x07}, true, kErrUnfinishedJournal},
        JournalCase{"OtherTagIsUnfinished", 5, {0, 0xD1, 0x07, 0}, true, kErrUnfinishedJournal},
        JournalCase{
            "SevenKeysNeedTwoBitmapBytes", 7, {0, 0xD0, 0x07, 0}, true, kErrUnfinishedJournal},
        JournalCase{"EmptyIsUnfinished", 5, {}, true, kErrUnfinishedJournal}),
    CaseName<JournalAtOpenTest::ParamType>);

// ---------------------------------------------------------------------------
// Flushing and closing

TEST_F(OpenDatabaseTest, FlushOfUnmodifiedDatabaseMakesNoCall) {
  IsamDatabase* db = OpenOk();
  // Cleared after the open, whose own calls would otherwise be in the log. FlushCore returns on an
  // unmodified database before it reaches any file.
  dos().ClearLog();

  FlushDatabase(db);

  EXPECT_ISAM_OK();
  EXPECT_TRUE(dos().log().empty());
  CloseDatabase(db);
}

TEST_F(OpenDatabaseTest, FlushWritesTheHeadersAndCommits) {
  IsamDatabase* db = OpenOk();
  const int32_t number = Insert(db, 0x41);
  // The insert has already put the modified mark on disk, at offset 20 of the header. Until a
  // flush or close clears it, an open would refuse the file.
  EXPECT_EQ(ReadHostFile("TEST.DAT")[20], 1);
  dos().ClearLog();

  FlushDatabase(db);

  ASSERT_ISAM_OK();
  // One write of the 21-byte header and none to the index file: a record was inserted but no key,
  // so no page or key header is waiting to be written.
  EXPECT_EQ(Writes(), (std::vector<Write>{{"TEST.DAT", 0, 21}}));
  int commits = 0;
  for (const platform::DosCall& c : dos().log()) commits += c.service == DosService::kCommit;
  EXPECT_EQ(commits, 2);  // data and index file
  EXPECT_FALSE(db->Modified);
  // The record follows the header record directly, at offset 221, and the header counts one slot.
  EXPECT_EQ(ReadHostFile("TEST.DAT"), Concat({HeaderRecord({.slot_count = 1}), Record(0x41)}));
  EXPECT_EQ(number, 1);
  CloseDatabase(db);
}

TEST_F(OpenDatabaseTest, CloseWritesHeaderZeroEvenUnchanged) {
  IsamDatabase* db = OpenOk();
  dos().ClearLog();

  CloseDatabase(db);

  ASSERT_ISAM_OK();
  EXPECT_EQ(db, nullptr);
  // Header 0 is written without looking at whether it changed, whereas the unchanged key headers
  // cause no write.
  EXPECT_EQ(Writes(), (std::vector<Write>{{"TEST.DAT", 0, 21}}));
  EXPECT_EQ(ReadHostFile("TEST.DAT"), HeaderRecord({}));
  EXPECT_EQ(ReadHostFile("TEST.IX"), NewIndexFile(HostKeys()));
  EXPECT_EQ(dos().open_handles(), 0);
  EXPECT_EQ(Engine.open_databases, nullptr);
}

TEST_F(OpenDatabaseTest, ReadOnlyCloseWritesNothing) {
  IsamDatabase* db = OpenOk("TEST", /*read_only=*/true);
  EXPECT_TRUE(db->ReadOnly);
  dos().ClearLog();

  CloseDatabase(db);

  ASSERT_ISAM_OK();
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(dos().open_handles(), 0);
}

TEST_F(OpenDatabaseTest, SecondCloseIsRefused) {
  IsamDatabase* db = OpenOk();
  // CloseDatabase sets the caller's pointer to nullptr, so a copy is needed to present the old
  // handle again.
  IsamDatabase* copy = db;
  CloseDatabase(db);
  ASSERT_ISAM_OK();

  CloseDatabase(copy);

  // ReleaseDatabase zeroes the signature before freeing the handle, so the guard refuses the copy
  // and the registry is not consulted.
  EXPECT_ISAM_ERROR(kErrBadDatabaseHandle);
}

TEST_F(OpenDatabaseTest, UnregisteredHandleIsNotClosed) {
  IsamDatabase stranger;
  // The right signature gets this handle past the guard, which leaves the registry check in
  // CloseCore to refuse it.
  stranger.Signature = kDatabaseSignature;
  IsamDatabase* db = &stranger;
  dos().ClearLog();

  CloseDatabase(db);

  EXPECT_ISAM_ERROR(kErrNotRegistered);
  // The pointer is left alone: nothing was released, so it must not be cleared.
  EXPECT_EQ(db, &stranger);
  EXPECT_TRUE(dos().log().empty());
}

TEST_F(OpenDatabaseTest, FailedHeaderWriteKeepsTheDatabaseOpen) {
  IsamDatabase* db = OpenOk();
  Insert(db, 0x42);
  // Armed after the insert, so the first write counted is the one of header 0 during the close.
  dos().FailNth(DosService::kWrite, 1, dos_error::kAccessDenied);

  CloseDatabase(db);

  EXPECT_ISAM_ERROR(kErrDosFailure);
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(IsRegistered(db));
  EXPECT_EQ(db->Signature, kDatabaseSignature);
  // The mark from the insert is still on disk, since the write that would have cleared it failed.
  EXPECT_EQ(ReadHostFile("TEST.DAT")[20], 1);

  // The fault fires once, so the same handle can simply be closed again; keeping it open after a
  // failed header write is what makes this possible.
  CloseDatabase(db);
  ASSERT_ISAM_OK();
  EXPECT_EQ(ReadHostFile("TEST.DAT"), Concat({HeaderRecord({.slot_count = 1}), Record(0x42)}));
}

// A key section header whose write failed stays to be written: the next
// close writes it instead of forgetting it.
TEST_F(OpenDatabaseTest, FailedKeyHeaderWriteIsWrittenByTheNextClose) {
  IsamDatabase* db = OpenOk();
  InsertKey(db, 1, 7, "KEY");
  ASSERT_ISAM_OK();
  // Closing writes page 1 of key 1, then its header.
  dos().FailNth(DosService::kWrite, 2, dos_error::kAccessDenied);

  CloseDatabase(db);
  EXPECT_ISAM_ERROR(kErrDosFailure);
  ASSERT_NE(db, nullptr);
  CloseDatabase(db);
  ASSERT_ISAM_OK();

  const std::vector<uint8_t> index = ReadHostFile("TEST.IX");
  // The section of key 1 starts at offset 0 of the index file, so the header offsets can be used
  // without adding a section start.
  EXPECT_EQ(GetLe32(index, key_header::kSlotCount), 1);
  EXPECT_EQ(GetLe32(index, key_header::kRootPage), 1);
  EXPECT_EQ(GetLe32(index, key_header::kStoredKeyCount), 1);
}

TEST_F(DatabaseTest, CloseAllReportsTheFirstErrorAndClosesTheRest) {
  IsamDatabase* dbs[3];
  const char* names[3] = {"A", "B", "C"};
  for (int i = 0; i < 3; ++i) {
    // Without keys a database has just the data file, so closing it takes one write. That makes
    // write 2 of the run the header of B.
    CreateHostDatabase(names[i], 0);
    dbs[i] = OpenOk(names[i]);
    Insert(dbs[i], static_cast<uint8_t>(0x61 + i));
  }
  // Newest first: C, then B (whose header write fails), then A.
  dos().FailNth(DosService::kWrite, 2, dos_error::kAccessDenied);

  CloseAllDatabases();

  EXPECT_ISAM_ERROR(kErrDosFailure);
  ASSERT_NE(Engine.open_databases, nullptr);
  // B remains as the single entry. CloseAllDatabases reads the next node before closing, because
  // closing releases the current one, and so it still gets from B to A.
  EXPECT_EQ(Engine.open_databases->database, dbs[1]);
  EXPECT_EQ(Engine.open_databases->next, nullptr);
  EXPECT_EQ(dos().open_handles(), 1);
  const DataHeader closed{.key_count = 0, .slot_count = 1};
  EXPECT_EQ(ReadHostFile("A.DAT"), Concat({HeaderRecord(closed), Record(0x61)}));
  EXPECT_EQ(ReadHostFile("C.DAT"), Concat({HeaderRecord(closed), Record(0x63)}));
  // Still marked as modified, while A and C were closed with the mark cleared.
  EXPECT_EQ(ReadHostFile("B.DAT")[20], 1);

  // A second call picks up what the first had to leave open, now that the fault is spent.
  CloseAllDatabases();
  EXPECT_ISAM_OK();
  EXPECT_EQ(ReadHostFile("B.DAT"), Concat({HeaderRecord(closed), Record(0x62)}));
}

// ---------------------------------------------------------------------------
// The call guard of every public operation

struct GuardedCall {
  const char* name;
  // Takes the handle as an argument, so the same table serves both a stopped engine with a valid
  // handle and a running engine with bad handles.
  std::function<void(IsamDatabase*)> call;
};

const GuardedCall kHandleCalls[] = {
    {"FlushDatabase", [](IsamDatabase* db) { FlushDatabase(db); }},
    {"CloseDatabase", [](IsamDatabase* db) { CloseDatabase(db); }},
    {"InsertRecord",
     [](IsamDatabase* db) {
       int32_t n = 0;
       const std::vector<uint8_t> r(kHostRecordLength, 0);
       InsertRecord(db, n, r.data());
     }},
    {"ReadRecord",
     [](IsamDatabase* db) {
       std::vector<uint8_t> r(kHostRecordLength);
       ReadRecord(db, 1, r.data(), false);
     }},
    {"ReadRecordWithoutClass",
     [](IsamDatabase* db) {
       std::vector<uint8_t> r(kHostRecordLength);
       ReadRecord(db, 1, r.data(), true);
     }},
    {"RemoveRecord", [](IsamDatabase* db) { RemoveRecord(db, 1); }},
    {"UsedRecordCount", [](IsamDatabase* db) { EXPECT_EQ(UsedRecordCount(db), 0); }},
};

TEST_F(DatabaseTest, EveryOperationNeedsAStartedEngine) {
  StopEngine();
  ASSERT_ISAM_OK();
  dos().ClearLog();

  CreateDatabase("TEST", kHostRecordLength, 5, TableOf(HostKeys()));
  EXPECT_ISAM_ERROR(kErrEngineNotStarted);
  IsamDatabase* opened = nullptr;
  OpenDatabase(opened, "TEST", false, false, false, false);
  EXPECT_ISAM_ERROR(kErrEngineNotStarted);
  IsamDatabase valid;
  // With a valid signature the handle gives no reason for a refusal, so the code can only come
  // from the stopped engine.
  valid.Signature = kDatabaseSignature;
  for (const GuardedCall& c : kHandleCalls) {
    SCOPED_TRACE(c.name);
    c.call(&valid);
    EXPECT_ISAM_ERROR(kErrEngineNotStarted);
  }
  EXPECT_TRUE(dos().log().empty());
  EXPECT_TRUE(NoTestFiles());
}

TEST_F(OpenDatabaseTest, EveryOperationNeedsAValidHandle) {
  IsamDatabase* db = OpenOk();
  IsamDatabase* closed = db;
  CloseDatabase(db);
  IsamDatabase zeroed;
  dos().ClearLog();
  // A null pointer, a handle that never received a signature, and one whose signature was cleared
  // by closing.
  for (IsamDatabase* handle : {static_cast<IsamDatabase*>(nullptr), &zeroed, closed}) {
    for (const GuardedCall& c : kHandleCalls) {
      SCOPED_TRACE(c.name);
      c.call(handle);
      EXPECT_ISAM_ERROR(kErrBadDatabaseHandle);
    }
  }
  // The guard refuses before any file is touched; the log was cleared after the close, which
  // writes a header itself.
  EXPECT_TRUE(dos().log().empty());
}

}  // namespace
}  // namespace tsfx::engine::testing

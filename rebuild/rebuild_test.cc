// The rebuild's set-up and copy pass: which files it leaves after a success
// and after each kind of failure, and what it copies.
#include "rebuild/rebuild.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/engine_state.h"
#include "engine/core/status.h"
#include "engine/isam/internal.h"
#include "engine/isam/isam.h"
#include "platform/dos/dos_services.h"
#include "testing/rebuild_fixture.h"

namespace tsfx::rebuild::testing {
namespace {

using engine::testing::HostFileExists;
using engine::testing::HostFileSize;
using engine::testing::ReadHostFile;
using engine::testing::WriteHostFile;
using platform::DosService;
namespace dos_error = platform::dos_error;

// Old records by their state; 'L' live, 'D' released.
std::vector<Bytes> OldRecords(const std::string& states) {
  std::vector<Bytes> records;
  int n = 0;
  for (const char state : states) {
    ++n;
    records.push_back(state == 'L' ? LiveRecord(n) : ReleasedRecord(n, -1));
  }
  return records;
}

std::vector<Bytes> Kept(const std::vector<Bytes>& records, const std::vector<bool>& kept) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < records.size(); ++i) {
    if (kept[i]) out.push_back(records[i]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Complete rebuilds.

struct CopyCase {
  const char* name;
  const char* old_file;  // "BASE.DAT" or "BASE.SAV"
  const char* states;
  size_t trailing_bytes;
  bool refuse_all;

  friend void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }
};

class CopyPassTest : public RebuildTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyPassTest, CopiesTheKeptRecordsInOrder) {
  const CopyCase& c = GetParam();
  const std::vector<Bytes> old_records = OldRecords(c.states);
  WriteHostFile(c.old_file, OldFileImage(old_records, c.trailing_bytes));
  std::vector<bool> kept;
  for (const char s : std::string(c.states)) kept.push_back(s == 'L' && !c.refuse_all);
  const uint32_t free_before = heap().TotalFree();

  if (c.refuse_all) {
    Rebuild("BASE", [](uint8_t* old_record, uint8_t* new_record, uint16_t length) {
      KeepLive(old_record, new_record, length);
      return false;
    });
  } else {
    Rebuild();
  }

  ASSERT_ISAM_OK();
  EXPECT_EQ(ReadHostFile("BASE.DAT"), NewFileImage(Kept(old_records, kept)));
  EXPECT_EQ(HostFileSize("BASE.IX"), kIndexRowSize);
  EXPECT_FALSE(HostFileExists("BASE.SAV"));
  EXPECT_FALSE(HostFileExists("BASE.MSG"));
  EXPECT_EQ(hook_calls_, CompleteRunCalls(kept));
  EXPECT_EQ(heap().TotalFree(), free_before);
  EXPECT_EQ(dos().open_handles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rebuild, CopyPassTest,
                         ::testing::Values(
                             // Old records 1, 3, 4 become records 1, 2, 3.
                             CopyCase{"GapsClose", "BASE.DAT", "LDLL", 0, false},
                             // A rebuild that failed after its rename is run again.
                             CopyCase{"ResumesFromSavedCopy", "BASE.SAV", "LLDL", 0, false},
                             CopyCase{"HeaderRecordOnly", "BASE.DAT", "", 0, false},
                             CopyCase{"PartialLastRecordDropped", "BASE.DAT", "LL", 100, false},
                             CopyCase{"FilterRefusesEverything", "BASE.DAT", "LLL", 0, true}),
                         CaseName<CopyPassTest::ParamType>);

// The saved copy is read one record per DOS read, and each kept record is
// one write at its slot: nothing else touches the records.
TEST_F(RebuildTest, CopyPassReadsEachRecordOnceAndWritesEachKeptRecordOnce) {
  const std::vector<Bytes> records = OldRecords("LDLLDL");
  WriteHostFile("BASE.DAT", OldFileImage(records));
  dos().ClearLog();

  Rebuild();

  ASSERT_ISAM_OK();
  std::vector<int64_t> read_positions;
  std::vector<int64_t> record_writes;
  for (const platform::DosCall& call : dos().log()) {
    if (call.service == DosService::kRead && call.path == "BASE.SAV") {
      EXPECT_EQ(call.count, static_cast<uint32_t>(kLength));
      read_positions.push_back(call.position);
    }
    if (call.service == DosService::kWrite && call.path == "BASE.DAT" && call.position >= kLength) {
      EXPECT_EQ(call.count, static_cast<uint32_t>(kLength));
      record_writes.push_back(call.position);
    }
  }
  // The header, six records, and the read that finds the end.
  std::vector<int64_t> expected_reads;
  for (int64_t n = 0; n <= 7; ++n) expected_reads.push_back(n * kLength);
  EXPECT_EQ(read_positions, expected_reads);
  EXPECT_EQ(record_writes,
            (std::vector<int64_t>{1 * kLength, 2 * kLength, 3 * kLength, 4 * kLength}));
}

// Shorter than one record, not even a header: the copy pass stops at once.
TEST_F(RebuildTest, SavedCopyShorterThanOneRecordStopsTheCopyPass) {
  const Bytes old_image(100, 0);
  WriteHostFile("BASE.DAT", old_image);

  Rebuild();

  EXPECT_ISAM_ERROR(engine::kErrShortRead);
  EXPECT_EQ(ReadHostFile("BASE.SAV"), old_image);
  EXPECT_EQ(ReadHostFile("BASE.DAT"), UnfinishedFileImage({}));
  EXPECT_FALSE(HostFileExists("BASE.IX"));
  EXPECT_TRUE(hook_calls_.empty());
}

// ---------------------------------------------------------------------------
// Set-up failures leave every file as it was.

struct SetUpCase {
  const char* name;
  std::vector<const char*> files;  // present before, with some content
  int32_t new_length;
  int32_t old_length;
  bool refuse_rename;  // DOS denies the rename (a read-only or busy file)
  int16_t code;

  friend void PrintTo(const SetUpCase& c, std::ostream* os) { *os << c.name; }
};

class SetUpFailureTest : public RebuildTest, public ::testing::WithParamInterface<SetUpCase> {};

TEST_P(SetUpFailureTest, ChangesNothing) {
  const SetUpCase& c = GetParam();
  for (const char* file : c.files) WriteHostFile(file, OldFileImage(OldRecords("LDL")));
  const auto before = DirectorySnapshot();
  if (c.refuse_rename) dos().FailNth(DosService::kRename, 1, dos_error::kAccessDenied);
  dos().ClearLog();

  RebuildDatabase("BASE", c.new_length, kKeys, HostKeyLayout(), c.old_length, EmptyKey, KeepLive);

  EXPECT_ISAM_ERROR(c.code);
  EXPECT_EQ(DirectorySnapshot(), before);
  EXPECT_TRUE(hook_calls_.empty());
  EXPECT_EQ(dos().open_handles(), 0);
  if (c.code == engine::kErrRecordTooLong) {
    EXPECT_TRUE(dos().log().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rebuild, SetUpFailureTest,
    ::testing::Values(
        SetUpCase{"NewRecordTooLong",
                  {"BASE.DAT", "BASE.IX"},
                  65536,
                  kLength,
                  false,
                  engine::kErrRecordTooLong},
        SetUpCase{
            "OldRecordTooLong", {"BASE.DAT"}, kLength, 65536, false, engine::kErrRecordTooLong},
        SetUpCase{"SavedCopyAndDataFile",
                  {"BASE.DAT", "BASE.SAV", "BASE.IX"},
                  kLength,
                  kLength,
                  false,
                  engine::kErrSavedCopyExists},
        SetUpCase{
            "NothingToRebuild", {"BASE.IX"}, kLength, kLength, false, engine::kErrNothingToRebuild},
        SetUpCase{"RenameRefused",
                  {"BASE.DAT", "BASE.IX"},
                  kLength,
                  kLength,
                  true,
                  engine::kErrCannotRename}),
    CaseName<SetUpFailureTest::ParamType>);

// ---------------------------------------------------------------------------
// A separate save name where DOS cannot rename to: the data file is copied.

class SeparateSaveNameTest : public RebuildTest {
 protected:
  static constexpr char kName[] = "BASE;IDX;OTHERDIR/BASE";

  void SetUp() override {
    RebuildTest::SetUp();
    std::filesystem::create_directory("OTHERDIR");
    WriteHostFile("BASE.DAT", old_image_);
    WriteHostFile("IDX.IX", Bytes(100, 0x33));
    // As a rename to another file system fails.
    dos().FailNth(DosService::kRename, 1, dos_error::kNotSameDevice);
    dos().ClearLog();
  }

  // Whether the call log holds these calls in this order (others between).
  bool LogHolds(const std::vector<std::pair<DosService, std::string>>& calls) {
    size_t next = 0;
    for (const platform::DosCall& call : dos().log()) {
      if (next < calls.size() && call.service == calls[next].first &&
          call.path == calls[next].second) {
        ++next;
      }
    }
    return next == calls.size();
  }

  const std::vector<Bytes> old_records_ = OldRecords("LDL");
  const Bytes old_image_ = OldFileImage(old_records_);
};

TEST_F(SeparateSaveNameTest, CopiesTheDataFileToTheSaveName) {
  Rebuild(kName);

  ASSERT_ISAM_OK();
  EXPECT_TRUE(LogHolds({{DosService::kRename, "BASE.DAT"},
                        {DosService::kDelete, "IDX.IX"},
                        {DosService::kCreate, "OTHERDIR/BASE.SAV"},
                        {DosService::kDelete, "BASE.DAT"},
                        {DosService::kCreate, "BASE.DAT"},
                        {DosService::kCreate, "IDX.IX"},
                        {DosService::kOpen, "OTHERDIR/BASE.SAV"},
                        {DosService::kDelete, "OTHERDIR/BASE.SAV"}}));
  EXPECT_EQ(ReadHostFile("BASE.DAT"), NewFileImage({old_records_[0], old_records_[2]}));
  EXPECT_EQ(HostFileSize("IDX.IX"), kIndexRowSize);
  EXPECT_FALSE(HostFileExists("OTHERDIR/BASE.SAV"));
  EXPECT_FALSE(HostFileExists("BASE.IX"));
  EXPECT_FALSE(HostFileExists("BASE.SAV"));
}

// The copy and its directory entry are on disk before the data file goes:
// a power cut between the two leaves one of them whole.
TEST_F(SeparateSaveNameTest, CommitsTheCopyBeforeTheDataFileIsDeleted) {
  Rebuild(kName);

  ASSERT_ISAM_OK();
  EXPECT_TRUE(LogHolds({{DosService::kCreate, "OTHERDIR/BASE.SAV"},
                        {DosService::kCommit, "OTHERDIR/BASE.SAV"},
                        {DosService::kDelete, "BASE.DAT"}}));
}

TEST_F(SeparateSaveNameTest, FailedCopyKeepsTheDataFile) {
  dos().FailNth(DosService::kWrite, 1, dos_error::kAccessDenied);

  Rebuild(kName);

  EXPECT_ISAM_ERROR(engine::kErrDosFailure);
  EXPECT_EQ(ReadHostFile("BASE.DAT"), old_image_);
  EXPECT_TRUE(HostFileExists("OTHERDIR/BASE.SAV"));
  EXPECT_FALSE(HostFileExists("IDX.IX"));
  EXPECT_EQ(dos().open_handles(), 0);
}

// The same with a save name on a file system of its own (a tmpfs), where
// the rename really fails with "not same device".
TEST_F(RebuildTest, SaveNameOnAnotherFileSystemIsReachedByCopying) {
  char templ[] = "/dev/shm/tsfx-XXXXXX";
  struct stat here {};
  struct stat there {};
  if (mkdtemp(templ) == nullptr) {
    GTEST_SKIP() << "not tested: a saved copy on another file system; needs a writable /dev/shm";
  }
  const std::string other = templ;
  if (stat(".", &here) != 0 || stat(other.c_str(), &there) != 0 || here.st_dev == there.st_dev) {
    std::filesystem::remove_all(other);
    GTEST_SKIP() << "not tested: a saved copy on another file system; needs /dev/shm on a file "
                    "system other than the scratch directory's (a tmpfs)";
  }
  const std::vector<Bytes> records = OldRecords("LDL");
  WriteHostFile("BASE.DAT", OldFileImage(records));

  Rebuild("BASE;IDX;" + other + "/BASE");

  EXPECT_ISAM_OK();
  const auto rename = std::find_if(dos().log().begin(), dos().log().end(), [](const auto& call) {
    return call.service == DosService::kRename;
  });
  ASSERT_NE(rename, dos().log().end());
  EXPECT_TRUE(rename->result.carry && rename->result.ax == dos_error::kNotSameDevice);
  EXPECT_EQ(ReadHostFile("BASE.DAT"), NewFileImage({records[0], records[2]}));
  EXPECT_EQ(HostFileSize("IDX.IX"), kIndexRowSize);
  EXPECT_FALSE(HostFileExists(other + "/BASE.SAV"));
  std::filesystem::remove_all(other);
}

// ---------------------------------------------------------------------------
// Failures during the passes: the new index file is deleted, the new data
// file closed with what it holds (marked as not closed properly while the
// copy pass had not committed it), and the saved copy kept until the copy
// pass has committed the new data file.

struct PassFailureCase {
  const char* name;
  int16_t code;
  int fail_before_record;  // > 0: the fault is armed when the filter sees this record
  bool disk_full;          // the fault: writes come up short, else the next read fails
  std::optional<HookCall> stop_at;
  int records_stored;  // new records on disk afterwards
  bool saved_copy_kept;

  friend void PrintTo(const PassFailureCase& c, std::ostream* os) { *os << c.name; }
};

class PassFailureTest : public RebuildTest,
                        public ::testing::WithParamInterface<PassFailureCase> {};

TEST_P(PassFailureTest, KeepsTheRecordsAndDeletesTheNewIndex) {
  const PassFailureCase& c = GetParam();
  const std::vector<Bytes> records = OldRecords("LLLLL");
  const Bytes old_image = OldFileImage(records);
  WriteHostFile("BASE.DAT", old_image);
  if (c.stop_at) StopHookAt(*c.stop_at);
  int seen = 0;
  const uint32_t free_before = heap().TotalFree();

  Rebuild("BASE", [&](uint8_t* old_record, uint8_t* new_record, uint16_t length) {
    if (++seen == c.fail_before_record) {
      if (c.disk_full) {
        dos().LimitWrites(100);
      } else {
        dos().FailNth(DosService::kRead, 1, dos_error::kAccessDenied);
      }
    }
    return KeepLive(old_record, new_record, length);
  });

  EXPECT_ISAM_ERROR(c.code);
  dos().DisarmAll();
  EXPECT_EQ(dos().open_handles(), 0);
  EXPECT_EQ(engine::Engine.open_databases, nullptr);
  EXPECT_EQ(heap().TotalFree(), free_before);
  EXPECT_FALSE(HostFileExists("BASE.IX"));
  EXPECT_FALSE(HostFileExists("BASE.MSG"));
  const std::vector<Bytes> stored(records.begin(), records.begin() + c.records_stored);
  const Bytes data = ReadHostFile("BASE.DAT");
  if (c.disk_full) {
    // The header could not be written either: the records stand at their
    // slots all the same.
    const Bytes expected = NewFileImage(stored);
    ASSERT_GE(data.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin() + kLength, expected.end(), data.begin() + kLength));
  } else {
    // Stopped before its copy pass committed, the new data file does not
    // look finished.
    EXPECT_EQ(data, c.saved_copy_kept ? UnfinishedFileImage(stored) : NewFileImage(stored));
  }
  if (!c.saved_copy_kept) {
    EXPECT_FALSE(HostFileExists("BASE.SAV"));
    return;
  }
  EXPECT_EQ(ReadHostFile("BASE.SAV"), old_image);

  // Run again, the saved copy and the partly filled data file are both
  // there: nothing is touched until the data file is removed.
  const auto before = DirectorySnapshot();
  Rebuild();
  EXPECT_ISAM_ERROR(engine::kErrSavedCopyExists);
  EXPECT_EQ(DirectorySnapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Rebuild, PassFailureTest,
    ::testing::Values(PassFailureCase{"DiskFullInCopyPass", engine::kErrShortWrite, 3, true,
                                      std::nullopt, 2, true},
                      PassFailureCase{"ReadFailsInCopyPass", engine::kErrDosFailure, 2, false,
                                      std::nullopt, 2, true},
                      PassFailureCase{"HookStopsCopyPass", engine::kErrStoppedByHook, 0, false,
                                      HookCall{0, 2, 2}, 2, true},
                      PassFailureCase{"HookStopsKeyPass", engine::kErrStoppedByHook, 0, false,
                                      HookCall{2, 1, 0}, 5, false}),
    CaseName<PassFailureTest::ParamType>);

// ---------------------------------------------------------------------------
// A DOS failure at any point never loses the records: they are in the old
// data file, in the saved copy, or in the new data file; and nothing stays
// open or allocated.

TEST_F(RebuildTest, NoDosFailureLosesTheRecords) {
  engine::SetProgressHook(nullptr);
  const std::vector<Bytes> records = OldRecords("LDLLD");
  const Bytes old_image = OldFileImage(records);
  const Bytes rebuilt = NewFileImage({records[0], records[2], records[3]});
  const uint32_t free_before = heap().TotalFree();
  for (int n = 1;; ++n) {
    SCOPED_TRACE("DOS call " + std::to_string(n));
    for (const auto& [path, bytes] : DirectorySnapshot()) std::filesystem::remove(path);
    WriteHostFile("BASE.DAT", old_image);
    const int handles_before = dos().open_handles();
    dos().ClearLog();
    dos().FailNthCall(n, dos_error::kAccessDenied);

    Rebuild();

    const bool injected = dos().fired();
    const bool succeeded = engine::IsamSuccess;
    dos().DisarmAll();
    // What the exit handler does: a database whose final close failed is
    // closed now.
    engine::CloseAllDatabases();
    // A close refused by DOS leaves its handle behind; nothing else may.
    const bool close_refused =
        std::any_of(dos().log().begin(), dos().log().end(), [](const platform::DosCall& call) {
          return call.injected && call.service == DosService::kClose;
        });
    EXPECT_LE(dos().open_handles() - handles_before, close_refused ? 1 : 0);
    EXPECT_EQ(engine::Engine.open_databases, nullptr);
    EXPECT_EQ(heap().TotalFree(), free_before);
    const Bytes data = ReadHostFile("BASE.DAT");
    const bool saved = HostFileExists("BASE.SAV");
    if (succeeded) {
      EXPECT_EQ(data, rebuilt);
      EXPECT_FALSE(saved);
      EXPECT_EQ(HostFileSize("BASE.IX"), kIndexRowSize);
    } else {
      EXPECT_TRUE(data == old_image || (saved && ReadHostFile("BASE.SAV") == old_image) ||
                  (!saved && data == rebuilt))
          << engine::testing::DescribeStatus();
    }
    if (!injected) {
      EXPECT_TRUE(succeeded);
      break;
    }
  }
}

}  // namespace
}  // namespace tsfx::rebuild::testing

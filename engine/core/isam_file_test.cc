/*
 * Checks the engine's file layer against DOS services that can be told to fail, comparing results,
 * engine status and the log of DOS calls. The fixture opens F.DAT through a recorder set between
 * the engine and those services, then clears log and status so that a test sees only its own
 * calls. Tables of cases drive most suites: one entry arms a fault or picks arguments, the test
 * body makes the call and compares what it left behind. The status is global and holds on to the
 * first failure, so a test that goes on after an expected error calls ResetStatus first.
 */
#include "engine/core/isam_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/core/engine_state.h"
#include "engine/core/status.h"
#include "engine/isam/isam.h"
#include "platform/dos/fault_injecting_dos.h"
#include "platform/dos/host_dos.h"
#include "platform/dos/host_runner.h"
#include "platform/textfile/text_file.h"
#include "testing/engine_test_support.h"

namespace tsfx::engine {
namespace {

using platform::DosService;
using testing::EngineTest;

constexpr int kFileSize = 100;

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  // The second term breaks the 256-byte period of i * 7. Byte 0 is 0, but byte 256 is 1792 + 1 = 1
  // modulo 256, so a block that lands 256 bytes off does not compare equal.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

// Lists of calls are compared as names, so that a mismatch prints readable text.
std::vector<std::string> Names(const std::vector<DosService>& services) {
  std::vector<std::string> names;
  for (DosService service : services) names.emplace_back(platform::DosServiceName(service));
  return names;
}

// Sits between the engine and the fault-injecting services and keeps the
// access and sharing mode of every open.
class OpenModeRecorder : public platform::DosServicesWrapper {
 public:
  using DosServicesWrapper::DosServicesWrapper;
  platform::DosResult Open(const std::string& path, uint8_t mode) override {
    // The mode is recorded before the call is passed on, so an open that fails is recorded too;
    // the mapping test depends on this.
    modes.push_back(mode);
    return DosServicesWrapper::Open(path, mode);
  }
  std::vector<uint8_t> modes;
};

// F.DAT holds kFileSize bytes and is open for reading and writing; the log
// and the status are clear.
class FileLayerTest : public EngineTest {
 protected:
  // The recorder has to be installed before OpenFile, and the closing Rearm removes that open from
  // the log and from the recorded modes.
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    ClearRunTimeState();
    recorder_ = std::make_unique<OpenModeRecorder>(&dos());
    Engine.dos = recorder_.get();
    testing::WriteHostFile("F.DAT", Pattern(kFileSize));
    InitFile(file_, "F.DAT");
    ASSERT_TRUE(OpenFile(file_, /*shared=*/false, /*readOnly=*/false));
    Rearm();
  }

  // Faults are disarmed first, so that one left over from the test cannot hit the closing of
  // F.DAT. With that file closed, any handle still open was leaked by the test.
  void TearDown() override {
    dos().DisarmAll();
    if (file_.is_open()) CloseFile(file_);
    EXPECT_EQ(dos().open_handles(), 0);
    ClearRunTimeState();
    // The engine must stop pointing at the recorder before the fixture destroys it. The recorder
    // is null when SetUp gave up early.
    if (recorder_) Engine.dos = &dos();
    EngineTest::TearDown();
  }

  // Both calls are made for their side effect and their results dropped, so that no pending error
  // passes from one test to the next.
  static void ClearRunTimeState() {
    (void)platform::IoResult();
    (void)platform::TakeLastCriticalErrorCode();
  }

  // A fresh log and status before the call under test.
  void Rearm() {
    dos().ClearLog();
    recorder_->modes.clear();
    // Some cases expect LastDosError and LastDosFunction to be 0 after a successful call, which
    // holds only if nothing earlier has left a value there.
    ResetStatus();
  }

  // DOS 3.20 from the next start on: no commit service.
  void RestartOnOldDos() {
    // The version is set before the restart because the engine decides on commit_available when it
    // starts. F.DAT stays open throughout, and Rearm drops the calls made by stopping and
    // starting.
    dos().SetVersion({3, 20});
    StopEngine();
    ASSERT_ISAM_OK();
    StartEngine(false, testing::kDefaultReserve, 0);
    ASSERT_ISAM_OK();
    ASSERT_FALSE(Engine.commit_available);
    Rearm();
  }

  // The file services called, in order (clock and version reads left out).
  std::vector<std::string> FileCalls() {
    std::vector<DosService> services;
    for (const platform::DosCall& call : dos().log()) {
      if (call.service != DosService::kGetTime && call.service != DosService::kGetVersion) {
        services.push_back(call.service);
      }
    }
    return Names(services);
  }

  // Bytes asked, and positions, of the logged calls of one service.
  std::vector<uint32_t> CountsOf(DosService service) {
    std::vector<uint32_t> counts;
    for (const platform::DosCall& call : dos().log()) {
      if (call.service == service) counts.push_back(call.count);
    }
    return counts;
  }
  std::vector<int64_t> PositionsOf(DosService service) {
    std::vector<int64_t> positions;
    for (const platform::DosCall& call : dos().log()) {
      if (call.service == service) positions.push_back(call.position);
    }
    return positions;
  }

  IsamFile& file() { return file_; }
  const std::vector<uint8_t>& open_modes() const { return recorder_->modes; }

 private:
  IsamFile file_;
  std::unique_ptr<OpenModeRecorder> recorder_;
};

// One failing call of the file layer. With inject 0 nothing fails at the DOS
// level and every write is cut short after 10 bytes.
struct MappingCase {
  const char* name;
  DosService service;
  // DOS error given to the first call of the service.
  uint16_t inject;
  uint16_t last_dos_error;
  int16_t code;  // 0: a failure that is no error
  // Expected LastDosFunction: the DOS function number in the high byte, its subfunction or mode in
  // the low byte. 0x3D42 is an open (0x3D) with mode 0x42.
  uint16_t function;
  // Receives the fixture's open F.DAT; helpers that need a closed or different file ignore it and
  // set up their own.
  bool (*call)(IsamFile& open_file);
};
void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

// Used only where the open is made to fail, so nothing here closes f.
bool OpenF(bool shared, bool read_only) {
  IsamFile f;
  InitFile(f, "F.DAT");
  return OpenFile(f, shared, read_only);
}

bool ExistsF(IsamFile&) {
  IsamFile f;
  InitFile(f, "F.DAT");
  return FileExists(f);
}
bool ExistsMissing(IsamFile&) { return FileExistsByName("MISSING.DAT"); }
bool CreateNew(IsamFile&) {
  IsamFile f;
  InitFile(f, "NEW.DAT");
  return CreateFile(f);
}
// The four open helpers cover each pair of flags. Read and write adds 2 to the mode and shared
// adds 0x40, which gives 0x02, 0x00, 0x40 and 0x42 in the table below.
bool OpenReadWrite(IsamFile&) { return OpenF(false, false); }
bool OpenReadOnly(IsamFile&) { return OpenF(false, true); }
bool OpenSharedReadOnly(IsamFile&) { return OpenF(true, true); }
bool OpenSharedReadWrite(IsamFile&) { return OpenF(true, false); }
bool Close(IsamFile& f) { return CloseFile(f); }
bool DeleteF(IsamFile&) {
  IsamFile f;
  InitFile(f, "F.DAT");
  return DeleteFile(f);
}
bool RenameF(IsamFile& f) { return RenameFile(f, "G.DAT"); }
bool Seek(IsamFile& f) { return SeekFile(f, 10); }
// The size is found by seeking to the end of the file, so its cases inject errors into the seek
// service and expect function 0x4202.
bool Size(IsamFile& f) {
  int32_t size = 0;
  return FileSize(f, size);
}
bool Read(IsamFile& f) {
  uint8_t buffer[10];
  uint16_t got = 0;
  return ReadFile(f, buffer, sizeof buffer, got);
}
// Asks for 200 bytes of a 100-byte file. DOS itself reports no error for this; ReadExact turns the
// missing bytes into kErrShortRead.
bool ReadPastEnd(IsamFile& f) {
  uint8_t buffer[2 * kFileSize];
  return ReadExact(f, buffer, sizeof buffer);
}
// The 50 bytes exceed the 10-byte limit set by the test, so the same call serves both the injected
// errors and the short write.
bool Write(IsamFile& f) {
  const uint8_t buffer[50] = {};
  return WriteFile(f, buffer, sizeof buffer);
}

constexpr int16_t kNoError = 0;

// The same DOS code can map differently from one operation to another: 2 is kErrFileNotFound for
// an open, a delete or a rename, but kErrDosFailure for a create. Codes without a meaning of their
// own for the operation end as kErrDosFailure.
const MappingCase kMappingCases[] = {
    {"FileExistsFailureIsNoError", DosService::kGetAttributes, 3, 3, kNoError, 0x4300, ExistsF},
    {"FileExistsByNameOfMissingFile", DosService::kGetAttributes, 0, 2, kNoError, 0x4300,
     ExistsMissing},
    {"CreatePathNotFound", DosService::kCreate, 3, 3, kErrPathNotFound, 0x3C00, CreateNew},
    {"CreateTooManyOpenFiles", DosService::kCreate, 4, 4, kErrTooManyOpenFiles, 0x3C00, CreateNew},
    {"CreateOther", DosService::kCreate, 2, 2, kErrDosFailure, 0x3C00, CreateNew},
    {"OpenFileNotFound", DosService::kOpen, 2, 2, kErrFileNotFound, 0x3D02, OpenReadWrite},
    {"OpenPathNotFound", DosService::kOpen, 3, 3, kErrPathNotFound, 0x3D00, OpenReadOnly},
    {"OpenTooManyOpenFiles", DosService::kOpen, 4, 4, kErrTooManyOpenFiles, 0x3D40,
     OpenSharedReadOnly},
    {"OpenInvalidAccess", DosService::kOpen, 12, 12, kErrInvalidAccess, 0x3D42,
     OpenSharedReadWrite},
    {"OpenOther", DosService::kOpen, 5, 5, kErrDosFailure, 0x3D02, OpenReadWrite},
    {"CloseInvalidHandle", DosService::kClose, 6, 6, kErrInvalidHandle, 0x3E00, Close},
    {"CloseOther", DosService::kClose, 31, 31, kErrDosFailure, 0x3E00, Close},
    {"DeleteFileNotFound", DosService::kDelete, 2, 2, kErrFileNotFound, 0x4100, DeleteF},
    {"DeletePathNotFound", DosService::kDelete, 3, 3, kErrPathNotFound, 0x4100, DeleteF},
    {"DeleteOther", DosService::kDelete, 5, 5, kErrDosFailure, 0x4100, DeleteF},
    {"RenameFileNotFound", DosService::kRename, 2, 2, kErrFileNotFound, 0x5600, RenameF},
    {"RenamePathNotFound", DosService::kRename, 3, 3, kErrPathNotFound, 0x5600, RenameF},
    {"RenameNotSameDevice", DosService::kRename, 17, 17, kErrPathNotFound, 0x5600, RenameF},
    {"RenameOther", DosService::kRename, 5, 5, kErrDosFailure, 0x5600, RenameF},
    {"SeekInvalidHandle", DosService::kSeek, 6, 6, kErrInvalidHandle, 0x4200, Seek},
    {"SeekOther", DosService::kSeek, 1, 1, kErrDosFailure, 0x4200, Seek},
    {"FileSizeInvalidHandle", DosService::kSeek, 6, 6, kErrInvalidHandle, 0x4202, Size},
    {"FileSizeOther", DosService::kSeek, 1, 1, kErrDosFailure, 0x4202, Size},
    {"ReadInvalidHandle", DosService::kRead, 6, 6, kErrInvalidHandle, 0x3F00, Read},
    {"ReadOther", DosService::kRead, 5, 5, kErrDosFailure, 0x3F00, Read},
    {"ReadExactShort", DosService::kRead, 0, 0, kErrShortRead, 0x3F00, ReadPastEnd},
    {"WriteInvalidHandle", DosService::kWrite, 6, 6, kErrInvalidHandle, 0x4000, Write},
    {"WriteOther", DosService::kWrite, 5, 5, kErrDosFailure, 0x4000, Write},
    {"WriteShort", DosService::kWrite, 0, 0, kErrShortWrite, 0x4000, Write},
};

class FileLayerMappingTest : public FileLayerTest,
                             public ::testing::WithParamInterface<MappingCase> {};

TEST_P(FileLayerMappingTest, MapsTheDosError) {
  const MappingCase& c = GetParam();
  if (c.inject != 0) {
    dos().FailNth(c.service, 1, c.inject);
  } else {
    // Set for each case without an injected error; it affects only the one that writes.
    dos().LimitWrites(10);
  }
  EXPECT_FALSE(c.call(file()));
  if (c.inject != 0) {
    // Shows that the injected fault was really reached and that the call did not fail for some
    // other reason.
    EXPECT_TRUE(dos().fired());
  }
  if (c.code == kNoError) {
    // The call returns false while the status stays good, yet LastDosError and LastDosFunction
    // below still hold the details of the failed DOS call.
    EXPECT_ISAM_OK();
  } else {
    EXPECT_ISAM_ERROR(c.code);
  }
  EXPECT_EQ(LastDosError, c.last_dos_error);
  EXPECT_EQ(LastDosFunction, c.function);
  if (c.service == DosService::kOpen) {
    // Exactly one open was tried, and the low byte of the reported function is the mode DOS was
    // given.
    EXPECT_EQ(open_modes(), std::vector<uint8_t>{static_cast<uint8_t>(c.function & 0xFF)});
  }
}

// The case name becomes part of the test name, so names must be unique within a table and fit for
// an identifier.
INSTANTIATE_TEST_SUITE_P(EveryOperation, FileLayerMappingTest, ::testing::ValuesIn(kMappingCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A rename to another file system (a tmpfs) is refused by the host as DOS
// refuses a rename to another drive: kErrPathNotFound, and the file stays.
TEST_F(FileLayerTest, RenameToAnotherFileSystemIsPathNotFound) {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char templ[] = "/dev/shm/tsfx-XXXXXX";
  struct stat here {};
  struct stat there {};
  if (mkdtemp(templ) == nullptr) {
    GTEST_SKIP() << "not tested: a rename to another file system; needs a writable /dev/shm";
  }
  const std::string other = templ;
  // Different device numbers show that the two directories lie on different file systems. When
  // they do not, the && below skips the rename altogether.
  const bool apart =
      stat(".", &here) == 0 && stat(other.c_str(), &there) == 0 && here.st_dev != there.st_dev;
  testing::WriteHostFile("G.DAT", Pattern(10));
  IsamFile moved;
  InitFile(moved, "G.DAT");
  const bool renamed = apart && RenameFile(moved, other + "/G.DAT");
  const int16_t code = IsamError;
  // The outcome is saved above and the directory removed here, ahead of the skip and the checks,
  // so that it goes away on every path from here on.
  std::filesystem::remove_all(other);
  if (!apart) {
    GTEST_SKIP() << "not tested: a rename to another file system; needs /dev/shm on a file "
                    "system other than the scratch directory's (a tmpfs)";
  }
  EXPECT_FALSE(renamed);
  EXPECT_EQ(code, kErrPathNotFound);
  EXPECT_EQ(LastDosError, platform::dos_error::kNotSameDevice);
  EXPECT_TRUE(testing::HostFileExists("G.DAT"));
}

// The failed open of MISSING.DAT sets error 2 and function 0x3D00. Neither the successful
// FileExists nor the failed read with error 6 may replace them, so a caller that checks late still
// sees the original cause.
TEST_F(FileLayerTest, KeepsTheFirstDosFailure) {
  IsamFile missing;
  InitFile(missing, "MISSING.DAT");
  EXPECT_FALSE(OpenFile(missing, /*shared=*/false, /*readOnly=*/true));
  EXPECT_TRUE(FileExists(file()));
  dos().FailNth(DosService::kRead, 1, 6);
  EXPECT_FALSE(Read(file()));
  EXPECT_FALSE(IsamSuccess);
  EXPECT_EQ(LastDosError, 2);
  EXPECT_EQ(LastDosFunction, 0x3D00);
}

TEST_F(FileLayerTest, SuccessfulCallsKeepTheirPromises) {
  const std::string long_name(70, 'N');
  IsamFile named;
  // A stale handle, to show that InitFile marks the file as closed whatever the variable held
  // before.
  named.Handle = 9;
  InitFile(named, long_name);
  EXPECT_EQ(named.path(), long_name.substr(0, 64));
  EXPECT_FALSE(named.is_open());

  int32_t size = 0;
  ASSERT_TRUE(FileSize(file(), size));
  EXPECT_EQ(size, kFileSize);
  uint8_t byte;
  // Starts at 1 so that the 0 checked below must have been stored by ReadFile. A read at the end
  // of the file succeeds with no bytes.
  uint16_t got = 1;
  ASSERT_TRUE(ReadFile(file(), &byte, 1, got));
  EXPECT_EQ(got, 0) << "the size leaves the position at the end";

  testing::WriteHostFile("R.DAT", {1});
  IsamFile renamed;
  InitFile(renamed, "R.DAT");
  // The new name is cut to 64 characters just as InitFile cuts a path, and the IsamFile keeps its
  // old path after the rename.
  ASSERT_TRUE(RenameFile(renamed, long_name));
  EXPECT_EQ(renamed.path(), "R.DAT");
  EXPECT_TRUE(testing::HostFileExists(long_name.substr(0, 64)));
  EXPECT_ISAM_OK();
  EXPECT_TRUE(CloseFile(file()));
  EXPECT_FALSE(file().is_open());
}

// A condition pending when a read is made, and what the read reports.
struct PendingCase {
  const char* name;
  // Runs after SetUp, so the condition is in place before the read under test and cannot disturb
  // the opening of F.DAT.
  void (*arm)(platform::FaultInjectingDos& dos);
  int16_t code;
  uint16_t last_dos_error;
  uint16_t io_result_after;  // the run time's pending I/O result afterwards
};
void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }

// A drive that is not ready gets its own code and leaves LastDosError at 0. Other critical errors
// count as the read's own failure and show kFailOnInt24. The last two cases set a flag directly,
// with no fault injected into DOS.
const PendingCase kPendingCases[] = {
    {"DriveNotReadyDuringRead",
     [](platform::FaultInjectingDos& dos) { dos.CriticalErrorOnNth(DosService::kRead, 1, 2); },
     kErrDriveNotReady, 0, 0},
    {"OtherCriticalErrorIsTheReadsOwn",
     [](platform::FaultInjectingDos& dos) { dos.CriticalErrorOnNth(DosService::kRead, 1, 0x0C); },
     kErrDosFailure, platform::dos_error::kFailOnInt24, 0},
    {"CriticalFlagLeavesTheIoResultPending",
     [](platform::FaultInjectingDos&) {
       Flags.critical_error = true;
       platform::SetIoResult(152);
     },
     kErrDriveNotReady, 0, 152},
    {"GeneralFailureFlag", [](platform::FaultInjectingDos&) { Flags.general_failure = true; },
     kErrDosFailure, 0, 0},
};

class PendingConditionTest : public FileLayerTest,
                             public ::testing::WithParamInterface<PendingCase> {};

TEST_P(PendingConditionTest, IsReportedByTheNextDosCall) {
  const PendingCase& c = GetParam();
  c.arm(dos());
  uint8_t buffer[10];
  EXPECT_FALSE(ReadExact(file(), buffer, sizeof buffer));
  EXPECT_ISAM_ERROR(c.code);
  EXPECT_EQ(LastDosError, c.last_dos_error);
  EXPECT_EQ(LastDosFunction, 0x3F00);
  EXPECT_EQ(platform::IoResult(), c.io_result_after);
  // Reporting the condition uses up both flags; otherwise the second read below would fail again.
  EXPECT_FALSE(Flags.critical_error);
  EXPECT_FALSE(Flags.general_failure);
  ResetStatus();
  // The file has 100 bytes, so another ten are there wherever the first read left the position.
  EXPECT_TRUE(ReadExact(file(), buffer, sizeof buffer)) << "the condition was cleared";
}

INSTANTIATE_TEST_SUITE_P(Conditions, PendingConditionTest, ::testing::ValuesIn(kPendingCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The result of the call carries its critical error: "drive not ready" is
// reported even where the handler that answered never passed it to the hook.
TEST_F(FileLayerTest, DriveNotReadyTheResultCarriesIsReported) {
  struct AnswerFail : platform::CriticalErrorHandler {
    platform::CriticalAction OnCriticalError(uint8_t) override {
      return platform::CriticalAction::kFail;
    }
  } answer_fail;
  // The handler in place is put back right after the read, because answer_fail lives only as long
  // as this function.
  platform::CriticalErrorHandler* const hook = dos().GetCriticalErrorVector();
  dos().SetCriticalErrorVector(&answer_fail);
  dos().CriticalErrorOnNth(DosService::kRead, 1, platform::critical_error::kDriveNotReady);
  uint8_t buffer[10];
  EXPECT_FALSE(ReadExact(file(), buffer, sizeof buffer));
  dos().SetCriticalErrorVector(hook);
  EXPECT_ISAM_ERROR(kErrDriveNotReady);
  EXPECT_EQ(LastDosError, 0);
  // The flag stays clear because the replaced handler did not set it; the error came from the
  // result of the read alone.
  EXPECT_FALSE(Flags.critical_error);
}

// The run time's pending I/O result belongs to its text files: the file
// layer neither reports nor clears it.
TEST_F(FileLayerTest, PendingIoResultIsLeftToTheTextFiles) {
  platform::SetIoResult(kIoDriveNotReady);
  uint8_t buffer[10];
  // Succeeds although the pending value says "drive not ready", and the last check finds that
  // value still there.
  EXPECT_TRUE(ReadExact(file(), buffer, sizeof buffer));
  EXPECT_ISAM_OK();
  EXPECT_EQ(platform::IoResult(), kIoDriveNotReady);
}

// A DOS transfer count has 16 bits, so 70000 bytes need two calls: 65520 bytes at position 10,
// then 4480 at 10 + 65520 = 65530. The file ends at 70010.
TEST_F(FileLayerTest, BlockTransfersGoInPiecesOf65520Bytes) {
  const std::vector<uint8_t> data = Pattern(70000);
  ASSERT_TRUE(WriteAt(file(), 10, 70000, data.data()));
  EXPECT_EQ(CountsOf(DosService::kWrite), (std::vector<uint32_t>{65520, 4480}));
  EXPECT_EQ(PositionsOf(DosService::kWrite), (std::vector<int64_t>{10, 65530}));
  EXPECT_EQ(testing::HostFileSize("F.DAT"), 70010);

  Rearm();
  std::vector<uint8_t> back(70000);
  ASSERT_TRUE(ReadAt(file(), 10, 70000, back.data()));
  EXPECT_EQ(CountsOf(DosService::kRead), (std::vector<uint32_t>{65520, 4480}));
  EXPECT_EQ(PositionsOf(DosService::kRead), (std::vector<int64_t>{10, 65530}));
  // Compared as a plain bool so that a failure does not print the contents of two large vectors.
  EXPECT_TRUE(back == data);
}

// Transfers that cannot be done within a file of at most 2^31 - 1 bytes.
struct RangeCase {
  const char* name;
  int32_t position;
  int32_t count;
};
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

// In the first case 2147483642 + 10 passes the limit of 2147483647 by 5 and would overflow a
// 32-bit sum, so the range has to be checked without forming that sum in 32 bits.
const RangeCase kRangeCases[] = {
    {"PastTheLargestPosition", 0x7FFFFFFF - 5, 10},
    {"NegativePosition", -1, 10},
    {"NegativeCount", 0, -1},
};

class BlockRangeTest : public FileLayerTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(BlockRangeTest, IsRefusedWithoutTouchingTheFile) {
  const RangeCase& c = GetParam();
  std::vector<uint8_t> buffer(1u << 16);
  EXPECT_FALSE(ReadAt(file(), c.position, c.count, buffer.data()));
  EXPECT_ISAM_ERROR(kErrShortRead);
  // The first failure would otherwise stay in the status and hide the code of the next call.
  ResetStatus();
  EXPECT_FALSE(WriteAt(file(), c.position, c.count, buffer.data()));
  EXPECT_ISAM_ERROR(kErrShortWrite);
  ResetStatus();
  EXPECT_FALSE(WriteZerosAt(file(), c.position, c.count));
  EXPECT_ISAM_ERROR(kErrShortWrite);
  // The refusal comes before any DOS file call, so not even a seek is made.
  EXPECT_TRUE(FileCalls().empty());
  EXPECT_EQ(testing::ReadHostFile("F.DAT"), Pattern(kFileSize));
}

INSTANTIATE_TEST_SUITE_P(Ranges, BlockRangeTest, ::testing::ValuesIn(kRangeCases),
                         [](const auto& p) { return std::string(p.param.name); });

struct FitCase {
  const char* name;
  int64_t first;
  int64_t length;
  bool fits;
};
void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

// A transfer fits when neither number is negative and first + length is at most kMaxFileLength.
// Starting 4 below the limit, 4 bytes fit; starting 3 below it, they end one byte too far.
// FarBeyond needs 64-bit parameters: cut to 32 bits, 2^40 would become 0 and seem to fit.
const FitCase kFitCases[] = {
    {"Nothing", 0, 0, true},
    {"TheLongestFile", 0, kMaxFileLength, true},
    {"ByteAfterTheLongestFile", 0, kMaxFileLength + 1, false},
    {"EndingAtTheLongestFile", kMaxFileLength - 4, 4, true},
    {"EndingOneByteBeyond", kMaxFileLength - 3, 4, false},
    {"NothingAtTheLastPosition", kMaxFileLength, 0, true},
    {"NothingBeyondTheLastPosition", kMaxFileLength + 1, 0, false},
    {"NegativePosition", -1, 1, false},
    {"NegativeLength", 1, -1, false},
    {"FarBeyond", int64_t{1} << 40, 1, false},
};

class PositionFitsTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(PositionFitsTest, KeepsTransfersWithinTheLongestFile) {
  EXPECT_EQ(PositionFits(GetParam().first, GetParam().length), GetParam().fits);
}

INSTANTIATE_TEST_SUITE_P(Ranges, PositionFitsTest, ::testing::ValuesIn(kFitCases),
                         [](const auto& p) { return std::string(p.param.name); });

struct ZeroCase {
  int32_t count;
  // Byte counts of the expected write calls, in order.
  std::vector<uint32_t> writes;
  int64_t size_after;
};

class WriteZerosTest : public FileLayerTest, public ::testing::WithParamInterface<ZeroCase> {};

TEST_P(WriteZerosTest, FillsInPiecesOf1536Bytes) {
  const ZeroCase& c = GetParam();
  constexpr int32_t kSize = 10000;
  constexpr int32_t kAt = 100;
  const std::vector<uint8_t> ones(kSize, 0xFF);
  // The file is filled with 0xFF first, so that a zero too many, too few or in the wrong place
  // shows up.
  ASSERT_TRUE(WriteAt(file(), 0, kSize, ones.data()));
  Rearm();

  ASSERT_TRUE(WriteZerosAt(file(), kAt, c.count));
  EXPECT_EQ(CountsOf(DosService::kWrite), c.writes);
  // Count 1537 clears bytes 100 to 1636 and leaves the size at 10000. Count 0 still makes one
  // write of no bytes, which in DOS cuts the file at the current position, leaving 100.
  std::vector<uint8_t> expected(ones.begin(), ones.begin() + c.size_after);
  for (int32_t i = kAt; i < kAt + c.count; ++i) expected[static_cast<size_t>(i)] = 0;
  EXPECT_TRUE(testing::ReadHostFile("F.DAT") == expected);
}

INSTANTIATE_TEST_SUITE_P(Counts, WriteZerosTest,
                         ::testing::Values(ZeroCase{3 * 1536, {1536, 1536, 1536}, 10000},
                                           ZeroCase{1537, {1536, 1}, 10000}, ZeroCase{0, {0}, 100}),
                         [](const auto& p) { return "Count" + std::to_string(p.param.count); });

// A commit that meets "drive not ready" reports it, and the duplicate made
// to commit the other way is closed again.
TEST_F(FileLayerTest, CriticalErrorOnCommitLeavesNoDuplicateOpen) {
  dos().CriticalErrorOnNth(DosService::kCommit, 1, platform::critical_error::kDriveNotReady);

  bool done = false;
  EXPECT_FALSE(CommitFile(file(), done, /*no_reopen=*/false));

  EXPECT_ISAM_ERROR(kErrDriveNotReady);
  // The one handle left is the fixture's F.DAT.
  EXPECT_EQ(dos().open_handles(), 1);
  EXPECT_TRUE(file().is_open());
}

struct CommitCase {
  const char* name;
  bool old_dos;
  bool fail_commit;
  bool refuse_duplicate;
  bool no_reopen;
  std::vector<DosService> calls;
  // Expected value of CommitFile's out parameter, separate from its result: the reopening case
  // succeeds with done false.
  bool done;
  int16_t code;
  uint16_t last_dos_error;
  uint16_t function;
};
void PrintTo(const CommitCase& c, std::ostream* os) { *os << c.name; }

class CommitFileTest : public FileLayerTest, public ::testing::WithParamInterface<CommitCase> {};

TEST_P(CommitFileTest, WritesTheFileToDisk) {
  const CommitCase& c = GetParam();
  if (c.old_dos) RestartOnOldDos();
  // An ASSERT in the helper ends only the helper, so the test has to stop here itself.
  if (HasFatalFailure()) return;
  if (c.fail_commit) dos().FailNth(DosService::kCommit, 1, 6);
  dos().RefuseDuplicate(c.refuse_duplicate);

  // Starts as the opposite of the expected value, so a CommitFile that left it untouched would
  // fail the check.
  bool done = !c.done;
  const bool result = CommitFile(file(), done, c.no_reopen);
  EXPECT_EQ(result, c.code == kNoError);
  if (c.code == kNoError) {
    EXPECT_ISAM_OK();
  } else {
    EXPECT_ISAM_ERROR(c.code);
  }
  EXPECT_EQ(done, c.done);
  EXPECT_EQ(FileCalls(), Names(c.calls));
  EXPECT_EQ(LastDosError, c.last_dos_error);
  EXPECT_EQ(LastDosFunction, c.function);
  if (!c.calls.empty() && c.calls.back() == DosService::kOpen) {
    EXPECT_EQ(open_modes(), std::vector<uint8_t>{0x02}) << "read and write, not shared";
  }

  // Holds for each way: a duplicate has been closed again, and a reopened file has replaced its
  // old handle.
  EXPECT_EQ(dos().open_handles(), 1);
  ASSERT_TRUE(file().is_open());
  ResetStatus();
  const uint8_t mark[4] = {1, 2, 3, 4};
  // Appends 4 bytes at the end, which needs a valid handle with write access even after the file
  // was closed and reopened.
  EXPECT_TRUE(WriteAt(file(), kFileSize, sizeof mark, mark)) << "the file stays writable";
}

using S = DosService;
// The ways are tried in order: commit service, duplicate and close, close and reopen. A failed
// commit followed by a good duplicate leaves LastDosError at 0, while a refused duplicate stays
// visible as error 4 in function 0x4500 even when reopening succeeds. With no_reopen set, the
// refusal is final and the call fails.
INSTANTIATE_TEST_SUITE_P(
    Ways, CommitFileTest,
    ::testing::Values(
        CommitCase{"CommitService", false, false, false, false, {S::kCommit}, true, kNoError, 0, 0},
        CommitCase{"FailedCommitDuplicates",
                   false,
                   true,
                   false,
                   false,
                   {S::kCommit, S::kDuplicate, S::kClose},
                   true,
                   kNoError,
                   0,
                   0x3E00},
        CommitCase{"OldDosDuplicatesAndCloses",
                   true,
                   false,
                   false,
                   false,
                   {S::kDuplicate, S::kClose},
                   true,
                   kNoError,
                   0,
                   0x3E00},
        CommitCase{"RefusedDuplicateWithoutReopen",
                   true,
                   false,
                   true,
                   true,
                   {S::kDuplicate},
                   false,
                   kErrCannotDuplicateHandle,
                   4,
                   0x4500},
        CommitCase{"RefusedDuplicateReopens",
                   true,
                   false,
                   true,
                   false,
                   {S::kDuplicate, S::kClose, S::kOpen},
                   false,
                   kNoError,
                   4,
                   0x4500}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tsfx::engine

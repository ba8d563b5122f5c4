/*
 * Drives a TextFile against host files through a layer that logs DOS calls and can make a chosen
 * one fail. A test sets up its fault, runs the file operations and then reads the outcome with
 * IoResult, which also clears it. That read matters between steps, because the result slot is
 * shared by the whole process and a result left there turns later operations into no-ops.
 */
#include "platform/textfile/text_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/dos/fault_injecting_dos.h"
#include "platform/dos/host_dos.h"
#include "platform/dos/host_runner.h"
#include "testing/dos_support.h"

namespace tsfx::platform {
namespace {

using ::testing::ElementsAre;
using testing::ReadHostFile;
using testing::WriteHostFile;

class TextFileTest : public ::testing::Test {
 protected:
  // The result slot outlives a test, and a value left in it would make the first Rewrite do
  // nothing.
  void SetUp() override {
    (void)IoResult();
    (void)TakeLastCriticalErrorCode();
  }
  void TearDown() override { (void)IoResult(); }

  // Byte counts of the writes in the log.
  std::vector<uint32_t> LoggedWrites() const {
    std::vector<uint32_t> counts;
    for (const DosCall& call : dos_.log()) {
      if (call.service == DosService::kWrite) counts.push_back(call.count);
    }
    return counts;
  }

  // The order matters: log_ is destroyed first, so a file that a test leaves open is still closed
  // through live services.
  testing::ScratchDirectory scratch_;
  HostDos host_;
  FaultInjectingDos dos_{&host_};
  TextFile log_{&dos_};
};

TEST_F(TextFileTest, WritesExactlyTheBytesItIsGiven) {
  log_.Rewrite("dup.msg");
  log_.Write("Key 1: ");
  log_.WriteBytes(std::vector<uint8_t>{0x00, 0xFF, 0x82, 'x'});
  log_.WriteLineEnd();
  log_.Close();
  EXPECT_EQ(IoResult(), 0);
  // The length is given because the text holds a zero byte, where a plain C string would end: 7 +
  // 4 + 2 = 13.
  EXPECT_EQ(ReadHostFile("DUP.MSG"), std::string("Key 1: \0\xFF\x82x\r\n", 13));
}

TEST_F(TextFileTest, RewriteReplacesAnExistingFile) {
  WriteHostFile("DUP.MSG", "a much longer old log");
  log_.Rewrite("DUP.MSG");
  log_.Write("new");
  log_.Close();
  EXPECT_EQ(IoResult(), 0);
  EXPECT_EQ(ReadHostFile("DUP.MSG"), "new");
}

TEST_F(TextFileTest, EmptyTextMakesNoDosWrite) {
  log_.Rewrite("DUP.MSG");
  log_.Write("abc");
  log_.Write("");
  log_.Close();
  EXPECT_EQ(IoResult(), 0);
  EXPECT_THAT(LoggedWrites(), ElementsAre(3u));  // a 0-byte DOS write would truncate
  EXPECT_EQ(ReadHostFile("DUP.MSG"), "abc");
}

TEST_F(TextFileTest, LongWritesGoOutInPiecesDosCanCount) {
  log_.Rewrite("BIG.MSG");
  log_.Write(std::string(70000, 'k'));
  EXPECT_EQ(IoResult(), 0);
  // A DOS write counts at most 65535 bytes, so 70000 goes out as 65535 + 4465.
  EXPECT_THAT(LoggedWrites(), ElementsAre(65535u, 4465u));
}

TEST_F(TextFileTest, FullDiskIs101) {
  log_.Rewrite("DUP.MSG");
  // Only 3 of the 5 bytes are taken, and WriteRaw turns the short count into 101.
  dos_.LimitWrites(3);
  log_.Write("hello");
  EXPECT_EQ(IoResult(), kIoDiskWriteError);
  EXPECT_EQ(ReadHostFile("DUP.MSG"), "hel");
}

TEST_F(TextFileTest, FileThatIsNotOpenIs103) {
  log_.Write("x");
  EXPECT_EQ(IoResult(), kIoFileNotOpen);
  log_.Close();
  EXPECT_EQ(IoResult(), kIoFileNotOpen);
}

TEST_F(TextFileTest, FailedCreateGivesTheDosError) {
  log_.Rewrite("NODIR\\DUP.MSG");
  EXPECT_EQ(IoResult(), dos_error::kPathNotFound);
  EXPECT_FALSE(log_.IsOpen());
}

TEST_F(TextFileTest, CriticalDriveNotReadyIs152) {
  dos_.CriticalErrorOnNth(DosService::kCreate, 1, critical_error::kDriveNotReady);
  log_.Rewrite("DUP.MSG");
  EXPECT_EQ(IoResult(), 152);

  // The failed create left no handle and its result has been read, so the same object can start
  // again; this time the fault hits the write.
  log_.Rewrite("DUP.MSG");
  dos_.CriticalErrorOnNth(DosService::kWrite, 1, critical_error::kDriveNotReady);
  log_.Write("x");
  EXPECT_EQ(IoResult(), 152);
}

// A "drive not ready" that an engine file met earlier leaves its code with
// the default handler; a later failure of the log with no code of its own
// (another handler answered "fail") must not take that stale code.
TEST_F(TextFileTest, CriticalCodeOfAnEarlierFailureIsNotTaken) {
  dos_.CriticalErrorOnNth(DosService::kGetAttributes, 1, critical_error::kDriveNotReady);
  (void)dos_.GetAttributes("OTHER.DAT");
  log_.Rewrite("DUP.MSG");
  // Rewrite and Write each drop the old code before their DOS call, so this failure finds none and
  // becomes the general 150 + 12 = 162.
  dos_.FailNth(DosService::kWrite, 1, dos_error::kFailOnInt24);
  log_.Write("x");
  EXPECT_EQ(IoResult(), kIoCriticalErrorBase + critical_error::kGeneralFailure);
}

// Services whose INT 24h chain ends at a handler of their own, which keeps
// the code apart from the host's: a text file learns it only by asking the
// services it was given.
class OwnCriticalCode : public DosServicesWrapper, public CriticalErrorHandler {
 public:
  using DosServicesWrapper::DosServicesWrapper;
  CriticalErrorHandler* GetCriticalErrorVector() override { return this; }
  CriticalAction OnCriticalError(uint8_t error_code) override {
    code_ = error_code;
    return CriticalAction::kFail;
  }
  // Hands the code over once and leaves 0, so a second take finds nothing.
  uint8_t TakeCriticalErrorCode() override { return std::exchange(code_, 0); }

 private:
  uint8_t code_ = 0;
};

TEST_F(TextFileTest, CriticalCodeComesFromTheServicesTheFileWasGiven) {
  constexpr uint8_t kWriteFault = 0x0A;
  // Each result is 150 plus the code: 0x0A is 10, giving 160.
  const struct {
    DosService service;
    uint8_t code;
    uint16_t io_result;
  } cases[] = {
      {DosService::kCreate, critical_error::kDriveNotReady, 152},
      {DosService::kWrite, kWriteFault, 160},
      {DosService::kClose, critical_error::kGeneralFailure, 162},
  };
  OwnCriticalCode own(&host_);
  FaultInjectingDos dos(&own);
  for (const auto& c : cases) {
    SCOPED_TRACE(DosServiceName(c.service));
    // A fresh file for each case: after a failed write the pending result makes Close do nothing,
    // and the destructor releases the handle before the next case.
    TextFile log(&dos);
    dos.CriticalErrorOnNth(c.service, 1, c.code);
    log.Rewrite("DUP.MSG");
    log.Write("x");
    log.Close();
    EXPECT_EQ(IoResult(), c.io_result);
    EXPECT_EQ(TakeLastCriticalErrorCode(), 0);  // the host's code was never set
  }
}

TEST_F(TextFileTest, PendingResultBlocksLaterOperationsUntilRead) {
  log_.Rewrite("DUP.MSG");
  dos_.FailNth(DosService::kWrite, 1, dos_error::kAccessDenied);
  log_.Write("a");
  const size_t calls_after_failure = dos_.log().size();
  log_.Write("b");
  log_.WriteLineEnd();
  log_.Close();
  EXPECT_EQ(dos_.log().size(), calls_after_failure);  // nothing reached DOS
  // Close returned early too, so the handle is kept and the write of "c" below still works.
  EXPECT_TRUE(log_.IsOpen());

  EXPECT_EQ(IoResult(), dos_error::kAccessDenied);
  EXPECT_EQ(IoResult(), 0);  // reading cleared it
  log_.Write("c");
  log_.Close();
  EXPECT_EQ(IoResult(), 0);
  EXPECT_EQ(ReadHostFile("DUP.MSG"), "c");
}

TEST_F(TextFileTest, SetIoResultKeepsTheFirstPendingResult) {
  SetIoResult(101);
  SetIoResult(103);
  EXPECT_EQ(IoResult(), 101);
  EXPECT_EQ(IoResult(), 0);
}

TEST_F(TextFileTest, DestructionClosesTheFileWithoutLeavingAResult) {
  {
    // Not closed by hand: leaving the block runs the destructor, which discards what DOS reports.
    TextFile scoped(&dos_);
    scoped.Rewrite("DUP.MSG");
    EXPECT_EQ(dos_.open_handles(), 1);
  }
  EXPECT_EQ(dos_.open_handles(), 0);
  EXPECT_EQ(IoResult(), 0);
}

}  // namespace
}  // namespace tsfx::platform

/*
 * Checks the wrapper against real files: the fixture puts it over a HostDos and a scratch
 * directory, and the tests compare what the caller is given with the file contents, the log and
 * the counters. Most tests arm a fault, make calls around the point where it should fire, and then
 * show that later calls get through or keep failing as armed. Since countdowns start at arming,
 * the order of the arming call and the calls around it is part of what is tested.
 */
#include "platform/dos/fault_injecting_dos.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dos/host_dos.h"
#include "platform/dos/host_runner.h"
#include "testing/dos_support.h"

namespace tsfx::platform {
namespace {

using testing::Bytes;
using ::testing::ElementsAre;
using testing::HostFileSize;
using testing::ReadHostFile;
using testing::RunInChild;
using testing::WriteHostFile;

// Answers every critical error the same way and remembers the code.
class FixedAnswer : public CriticalErrorHandler {
 public:
  explicit FixedAnswer(CriticalAction answer) : answer_(answer) {}
  CriticalAction OnCriticalError(uint8_t error_code) override {
    seen.push_back(error_code);
    return answer_;
  }
  // One entry per call of the handler, so a test can check how often it ran as well as with which
  // code.
  std::vector<uint8_t> seen;

 private:
  CriticalAction answer_;
};

// Each test gets its own directory, host and wrapper, so counts, log and armed faults start empty.
class FaultInjectingDosTest : public ::testing::Test {
 protected:
  // Takes out any critical error code left from earlier, so that a test reads only the one it
  // caused.
  void SetUp() override { (void)TakeLastCriticalErrorCode(); }

  uint16_t CreateFile(const std::string& path) {
    // Goes through the wrapper, so each file made this way adds one counted call and one log
    // entry. The check is an EXPECT because an ASSERT cannot be used in a function that returns a
    // value; after a failure, the AX returned is no handle.
    const DosResult r = dos_.Create(path, 0);
    EXPECT_THAT(r, DosOk());
    return r.ax;
  }
  // Denying nothing to others lets a test hold the same file open several times at once.
  DosResult OpenFile(const std::string& path) { return dos_.Open(path, open_mode::kShareDenyNone); }
  DosResult WriteText(uint16_t handle, std::string_view text) {
    return dos_.Write(handle, Bytes(text));
  }
  // The services of the log, in order.
  std::vector<DosService> LoggedServices() const {
    std::vector<DosService> services;
    for (const DosCall& call : dos_.log()) services.push_back(call.service);
    return services;
  }

  // The order matters: dos_ points to host_, so host_ has to be built before it and destroyed
  // after it, and the directory outlasts both.
  testing::ScratchDirectory scratch_;
  HostDos host_;
  FaultInjectingDos dos_{&host_};
};

TEST_F(FaultInjectingDosTest, PassesEveryCallThroughWhenNothingIsArmed) {
  const uint16_t handle = CreateFile("PLAIN.DAT");
  EXPECT_THAT(WriteText(handle, "abc"), DosAx(3));
  EXPECT_THAT(dos_.Close(handle), DosOk());
  EXPECT_EQ(ReadHostFile("PLAIN.DAT"), "abc");
  EXPECT_EQ(dos_.GetVersion().major, 5);
  EXPECT_FALSE(dos_.fired());
  // Create, write, close and get version; reading the file back does not go through the wrapper.
  EXPECT_EQ(dos_.calls(), 4);
}

TEST_F(FaultInjectingDosTest, FailNthFailsThatCallOnceCountingFromNow) {
  WriteHostFile("A.DAT", "");
  EXPECT_THAT(OpenFile("A.DAT"), DosOk());  // before arming: not counted
  // Stores one call to let pass. The next open uses it up, the attribute query leaves it alone,
  // and the second open fails.
  dos_.FailNth(DosService::kOpen, 2, dos_error::kTooManyOpenFiles);
  EXPECT_THAT(OpenFile("A.DAT"), DosOk());
  EXPECT_FALSE(dos_.fired());
  EXPECT_THAT(dos_.GetAttributes("A.DAT"), DosOk());  // another service: not counted
  EXPECT_THAT(OpenFile("A.DAT"), DosFails(4));
  EXPECT_TRUE(dos_.fired());
  EXPECT_TRUE(dos_.log().back().injected);
  EXPECT_THAT(OpenFile("A.DAT"), DosOk());
  // Four opens, of which the failed one adds no handle.
  EXPECT_EQ(dos_.open_handles(), 3);
}

TEST_F(FaultInjectingDosTest, PersistentFailureFailsEveryLaterCallOfTheService) {
  const uint16_t handle = CreateFile("A.DAT");
  dos_.FailNth(DosService::kWrite, 2, dos_error::kAccessDenied, /*persistent=*/true);
  EXPECT_THAT(WriteText(handle, "a"), DosAx(1));
  // The failed writes stop at the wrapper, which is why the file ends with only the first letter.
  EXPECT_THAT(WriteText(handle, "b"), DosFails(5));
  EXPECT_THAT(WriteText(handle, "c"), DosFails(5));
  EXPECT_THAT(dos_.Seek(handle, seek_origin::kStart, 0), DosOk());
  EXPECT_EQ(ReadHostFile("A.DAT"), "a");
}

TEST_F(FaultInjectingDosTest, FailNthCallCountsEveryServiceThatCanFail) {
  const uint16_t handle = CreateFile("A.DAT");
  dos_.FailNthCall(3, dos_error::kGeneralFailure);
  EXPECT_THAT(WriteText(handle, "a"), DosOk());                     // 1
  dos_.GetTime();                                                   // cannot fail: not counted
  EXPECT_THAT(dos_.Seek(handle, seek_origin::kStart, 0), DosOk());  // 2
  // The error is injected, yet the target has closed the handle. That is why the second close,
  // with nothing armed any more, gets the host's own invalid-handle error.
  EXPECT_THAT(dos_.Close(handle), DosFails(31));                    // 3
  // DOS releases a handle whatever its close reports.
  EXPECT_EQ(dos_.open_handles(), 0);
  EXPECT_THAT(dos_.Close(handle), DosFails(dos_error::kInvalidHandle));
}

// The host's own services are armed, failed and logged as DOS's are, so
// that a sweep reaches the lease, the access and the handle count.
TEST_F(FaultInjectingDosTest, HostServicesFailWhenArmedAndAreLogged) {
  const uint16_t handle = CreateFile("A.DAT");
  FileAccess access;
  // Five separate countdowns, each used up by the first call of its own service, so the order of
  // the calls below does not matter to them.
  dos_.FailNth(DosService::kTakeLease, 1, dos_error::kSharingViolation);
  dos_.FailNth(DosService::kGetLeaseState, 1, dos_error::kInvalidHandle);
  dos_.FailNth(DosService::kGetFileAccess, 1, dos_error::kFileNotFound);
  dos_.FailNth(DosService::kSetFileAccess, 1, dos_error::kAccessDenied);
  dos_.FailNth(DosService::kSetHandleCount, 1, dos_error::kTooManyOpenFiles);
  EXPECT_THAT(dos_.TakeLease(handle), DosFails(dos_error::kSharingViolation));
  EXPECT_THAT(dos_.GetLeaseState(handle), DosFails(dos_error::kInvalidHandle));
  EXPECT_THAT(dos_.GetFileAccess("A.DAT", access), DosFails(dos_error::kFileNotFound));
  EXPECT_THAT(dos_.SetFileAccess("A.DAT", access), DosFails(dos_error::kAccessDenied));
  EXPECT_THAT(dos_.SetHandleCount(5), DosFails(dos_error::kTooManyOpenFiles));
  // Disarmed after one, they reach the host.
  EXPECT_THAT(dos_.TakeLease(handle), DosAx(1));
  EXPECT_THAT(dos_.GetLeaseState(handle), DosAx(lease_state::kHeld));
  // The injected failure above left access as it was; this call fills it in, and the next one
  // writes the same access back.
  EXPECT_THAT(dos_.GetFileAccess("A.DAT", access), DosOk());
  EXPECT_THAT(dos_.SetFileAccess("A.DAT", access), DosOk());
  EXPECT_THAT(dos_.SetHandleCount(5), DosOk());
  // The log holds 11 entries: the create, five failed calls and five real ones. Without the
  // create, the sequence of five should appear twice.
  std::vector<DosService> host_services = LoggedServices();
  host_services.erase(host_services.begin());  // the create
  const std::vector<DosService> once = {DosService::kTakeLease, DosService::kGetLeaseState,
                                        DosService::kGetFileAccess, DosService::kSetFileAccess,
                                        DosService::kSetHandleCount};
  std::vector<DosService> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(host_services, twice);
  EXPECT_STREQ(DosServiceName(DosService::kSetHandleCount), "SetHandleCount(67h)");
}

TEST_F(FaultInjectingDosTest, LimitWritesCutsWritesShortAsAFullDisk) {
  const uint16_t handle = CreateFile("FULL.DAT");
  dos_.LimitWrites(10);
  // The budget goes from 10 to 4 here without a cut. The next write asks for 6 and gets 4, and the
  // one after it gets 0 without reaching the host.
  EXPECT_THAT(WriteText(handle, "012345"), DosAx(6));
  EXPECT_FALSE(dos_.fired());
  EXPECT_THAT(WriteText(handle, "6789ab"), DosAx(4));
  EXPECT_TRUE(dos_.fired());
  EXPECT_THAT(WriteText(handle, "cd"), DosAx(0));
  EXPECT_EQ(ReadHostFile("FULL.DAT"), "0123456789");
  // A truncation still works on a full disk.
  dos_.Seek(handle, seek_origin::kStart, 4);
  // A DOS write of 0 bytes cuts the file at the current position, here 4, and is let through
  // although the budget is used up.
  EXPECT_THAT(dos_.Write(handle, {}), DosAx(0));
  EXPECT_EQ(HostFileSize("FULL.DAT"), 4);
}

TEST_F(FaultInjectingDosTest, CriticalErrorGoesThroughTheCurrentChainAndFailsWith83) {
  const uint16_t handle = CreateFile("A.DAT");
  // The engine installs its hook through the services it is given.
  struct Hook : CriticalErrorHandler {
    CriticalErrorHandler* previous = nullptr;
    uint8_t seen = 0;
    CriticalAction OnCriticalError(uint8_t code) override {
      seen = code;
      return previous->OnCriticalError(code);
    }
  } hook;
  // Read before the hook is installed; read afterwards, it would be the hook itself, which would
  // then call itself without end.
  hook.previous = dos_.GetCriticalErrorVector();
  dos_.SetCriticalErrorVector(&hook);
  // The wrapper keeps no vector of its own, so the hook has to turn up in the host.
  EXPECT_EQ(host_.GetCriticalErrorVector(), &hook);

  dos_.CriticalErrorOnNth(DosService::kWrite, 1, critical_error::kDriveNotReady);
  EXPECT_THAT(WriteText(handle, "a"), DosFails(83));
  EXPECT_EQ(hook.seen, critical_error::kDriveNotReady);
  // The hook passes the error on, so the handler at the end of the chain has noted the code as
  // well.
  EXPECT_EQ(TakeLastCriticalErrorCode(), critical_error::kDriveNotReady);
  EXPECT_THAT(WriteText(handle, "b"), DosAx(1));  // once only
  EXPECT_EQ(ReadHostFile("A.DAT"), "b");
  // The hook is a local and ends before the fixture's host does, so the host must not keep
  // pointing to it.
  dos_.SetCriticalErrorVector(hook.previous);
}

TEST_F(FaultInjectingDosTest, InjectedCriticalCodeIsTakenThroughTheServicesWithoutADosCall) {
  // The file does not exist, but the query fails with 83 rather than a not-found error, since the
  // injected failure stops it before the host.
  dos_.CriticalErrorOnNth(DosService::kGetAttributes, 1, critical_error::kDriveNotReady);
  EXPECT_THAT(dos_.GetAttributes("A.DAT"), DosFails(83));
  // Saved after the failed query, so the comparison covers just the two reads of the code that
  // follow.
  const int calls = dos_.calls();
  const size_t logged = dos_.log().size();
  EXPECT_EQ(dos_.TakeCriticalErrorCode(), critical_error::kDriveNotReady);
  EXPECT_EQ(dos_.TakeCriticalErrorCode(), 0);  // reading cleared it
  EXPECT_EQ(dos_.calls(), calls);
  EXPECT_EQ(dos_.log().size(), logged);
}

TEST_F(FaultInjectingDosTest, CriticalErrorAnswersRetryAndIgnore) {
  const uint16_t handle = CreateFile("A.DAT");
  FixedAnswer retry(CriticalAction::kRetry);
  dos_.SetCriticalErrorVector(&retry);
  dos_.CriticalErrorOnNth(DosService::kWrite, 1, critical_error::kGeneralFailure);
  // The handler asks for a retry, so the write is made for real and its one byte arrives.
  EXPECT_THAT(WriteText(handle, "a"), DosAx(1));
  EXPECT_THAT(retry.seen, ElementsAre(critical_error::kGeneralFailure));

  FixedAnswer ignore(CriticalAction::kIgnore);
  dos_.SetCriticalErrorVector(&ignore);
  // Armed again because the first critical error was used up by the retried write.
  dos_.CriticalErrorOnNth(DosService::kWrite, 1, critical_error::kGeneralFailure);
  // Ignore reports success with 0 bytes, and the host is not called, so the file still holds only
  // the first write.
  EXPECT_THAT(WriteText(handle, "b"), DosAx(0));
  EXPECT_EQ(ReadHostFile("A.DAT"), "a");
}

TEST_F(FaultInjectingDosTest, ReportsTheVersionItIsGiven) {
  EXPECT_EQ(dos_.GetVersion().major, 5);
  // The major number comes first: this is 3.20.
  dos_.SetVersion({3, 20});
  EXPECT_EQ(dos_.GetVersion().major, 3);
  EXPECT_EQ(dos_.GetVersion().minor, 20);
  dos_.DisarmAll();
  EXPECT_EQ(dos_.GetVersion().major, 5);
}

TEST_F(FaultInjectingDosTest, RefusedDuplicationFailsWith4) {
  const uint16_t handle = CreateFile("A.DAT");
  dos_.RefuseDuplicate(true);
  EXPECT_THAT(dos_.Duplicate(handle), DosFails(4));
  EXPECT_TRUE(dos_.fired());
  // No count runs out here; duplication works again only because the switch is set back.
  dos_.RefuseDuplicate(false);
  EXPECT_THAT(dos_.Duplicate(handle), DosOk());
}

TEST_F(FaultInjectingDosTest, CrashEndsTheProcessJustBeforeTheNthCall) {
  // The crash ends the whole process, so it has to happen in a child. The 0 returned at the end
  // would show that the crash did not come.
  const int child = RunInChild([this] {
    dos_.CrashAtCall(3, 77);
    const uint16_t handle = dos_.Create("CRASH.DAT", 0).ax;  // 1
    dos_.GetTime();                                          // 2
    dos_.Write(handle, Bytes("lost"));                       // 3: never made
    return 0;
  });
  EXPECT_EQ(child, 77);
  // The file exists but is empty: the create reached the host and the write did not.
  EXPECT_EQ(HostFileSize("CRASH.DAT"), 0);
}

TEST_F(FaultInjectingDosTest, LogRecordsEachCallWithPathAndPosition) {
  const uint16_t handle = CreateFile("log.dat");
  // The position goes from 0 to 5 here, to 2 with the seek and back to 5 with the 3-byte read, so
  // the last write is logged at 5.
  WriteText(handle, "01234");
  dos_.Seek(handle, seek_origin::kStart, 2);
  uint8_t buffer[3];
  dos_.Read(handle, buffer);
  WriteText(handle, "xy");
  dos_.Close(handle);
  dos_.Rename("LOG.DAT", "LOG.SAV");

  EXPECT_THAT(
      LoggedServices(),
      ElementsAre(DosService::kCreate, DosService::kWrite, DosService::kSeek, DosService::kRead,
                  DosService::kWrite, DosService::kClose, DosService::kRename));
  const std::vector<DosCall>& log = dos_.log();
  EXPECT_EQ(log[0].handle, handle);
  // Logged exactly as the caller spelled it, in lower case; the rename below uses capitals and is
  // logged that way.
  EXPECT_EQ(log[1].path, "log.dat");
  EXPECT_EQ(log[1].position, 0);
  EXPECT_EQ(log[1].count, 5u);
  EXPECT_THAT(log[1].result, DosAx(5));
  EXPECT_EQ(log[3].position, 2);
  EXPECT_EQ(log[3].count, 3u);
  EXPECT_EQ(log[4].position, 5);
  EXPECT_EQ(log[5].handle, handle);
  // The close entry still has the path, although closing removes it from the tracked handles.
  EXPECT_EQ(log[5].path, "log.dat");
  EXPECT_EQ(log[6].path, "LOG.DAT");
  EXPECT_EQ(log[6].path2, "LOG.SAV");
  EXPECT_FALSE(log[6].injected);
  dos_.ClearLog();
  EXPECT_TRUE(dos_.log().empty());
}

TEST_F(FaultInjectingDosTest, CountsOpenHandlesAndTracksDuplicates) {
  const uint16_t handle = CreateFile("A.DAT");
  EXPECT_EQ(dos_.open_handles(), 1);
  const uint16_t dup = dos_.Duplicate(handle).ax;
  EXPECT_EQ(dos_.open_handles(), 2);
  EXPECT_EQ(dos_.PathOf(dup), "A.DAT");
  WriteText(dup, "abc");  // moves the shared file pointer
  WriteText(handle, "d");
  // The three bytes went through the duplicate, yet the write through the original is logged at 3,
  // which shows that both use one position.
  EXPECT_EQ(dos_.log().back().position, 3);
  // Closing one of the two drops only its own entry, so the original still counts as open.
  dos_.Close(dup);
  EXPECT_EQ(dos_.open_handles(), 1);
  EXPECT_EQ(dos_.PathOf(dup), "");
  dos_.Close(handle);
  EXPECT_EQ(dos_.open_handles(), 0);
}

TEST_F(FaultInjectingDosTest, DisarmAllClearsEveryFault) {
  const uint16_t handle = CreateFile("A.DAT");
  dos_.FailNth(DosService::kWrite, 1, 5, /*persistent=*/true);
  dos_.FailNthCall(1, 5);
  dos_.CriticalErrorOnNth(DosService::kWrite, 1, critical_error::kDriveNotReady);
  dos_.LimitWrites(0);
  dos_.RefuseDuplicate(true);
  // The persistent failure wins over the other faults, but this one write also uses up the
  // any-service failure and the critical error. The budget of 0 is not reached.
  EXPECT_THAT(WriteText(handle, "a"), DosFails(5));
  // Armed only now, since the failing write above would otherwise have ended the test process.
  dos_.CrashAtCall(1);
  dos_.DisarmAll();
  EXPECT_FALSE(dos_.fired());
  // Would end the process, fail or write nothing if the crash, the persistent failure or the
  // budget of 0 were still armed. The duplication after it shows that the refusal is gone too.
  EXPECT_THAT(WriteText(handle, "b"), DosAx(1));
  EXPECT_THAT(dos_.Duplicate(handle), DosOk());
}

}  // namespace
}  // namespace tsfx::platform

// Every host call the DOS services make goes through HostCalls: a test that
// fails one of them sees the DOS error a DOS program would see, and a
// critical one reaches the INT 24h chain like any other.
#include "platform/dos/host_calls.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/dos/host_dos.h"
#include "platform/dos/host_path.h"
#include "testing/dos_support.h"

namespace tsfx::platform {
namespace {

using testing::ReadHostFile;
using testing::WriteHostFile;

// The calls beyond the data transfers, each failed with its errno when armed.
enum class Call { kStatus, kOpen, kLock, kRecordLock, kRename, kLink, kUnlink, kListDirectory };

// Stands between HostDos and the real calls. An armed call returns -1 with its errno and never
// reaches the kernel, so the host's files stay as they were; the rest go on to the base class.
class FailingCalls : public HostCalls {
 public:
  // A failure stays armed for the object's lifetime and is not used up by the first call, so a
  // retry meets it again.
  void Fail(Call call, int error) { failures_.push_back({call, error}); }

  int Status(int dirfd, const char* path, int flags, struct statx& status) override {
    return Failed(Call::kStatus) ? -1 : HostCalls::Status(dirfd, path, flags, status);
  }
  int Open(const char* path, int flags, mode_t mode) override {
    return Failed(Call::kOpen) ? -1 : HostCalls::Open(path, flags, mode);
  }
  int Lock(int fd, int operation) override {
    return Failed(Call::kLock) ? -1 : HostCalls::Lock(fd, operation);
  }
  int RecordLock(int fd, int command, struct flock& lock) override {
    return Failed(Call::kRecordLock) ? -1 : HostCalls::RecordLock(fd, command, lock);
  }
  int Rename(const char* from, const char* to, unsigned int flags) override {
    return Failed(Call::kRename) ? -1 : HostCalls::Rename(from, to, flags);
  }
  int Link(const char* from, const char* to) override {
    return Failed(Call::kLink) ? -1 : HostCalls::Link(from, to);
  }
  int Unlink(const char* path) override {
    return Failed(Call::kUnlink) ? -1 : HostCalls::Unlink(path);
  }
  int ListDirectory(const char* path, std::vector<std::string>& names) override {
    return Failed(Call::kListDirectory) ? -1 : HostCalls::ListDirectory(path, names);
  }

 private:
  // Sets errno as a failing system call would, just before the override returns -1. Where one call
  // is armed twice, the first entry wins.
  bool Failed(Call call) {
    for (const auto& [failing, error] : failures_) {
      if (failing == call) {
        errno = error;
        return true;
      }
    }
    return false;
  }
  std::vector<std::pair<Call, int>> failures_;
};

struct FailedCallCase {
  const char* name;
  // More than one entry where a service falls back on a second call: the rename row fails Rename
  // with EINVAL, then the Link tried in its place.
  std::vector<std::pair<Call, int>> failures;
  std::function<DosResult(HostDos&)> dos_call;
  uint16_t dos_error;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailedCallCase; without it a failing case would be printed as raw bytes.
void PrintTo(const FailedCallCase& c, std::ostream* os) { *os << c.name; }

// The EIO rows expect kFailOnInt24, as no critical-error handler is installed to answer otherwise.
// The other rows expect an ordinary DOS error. The last row asks for base.dat where the file is
// BASE.DAT, so that the lookup has to list the directory.
const FailedCallCase kFailedCalls[] = {
    {"StatusIoErrorIsCritical",
     {{Call::kStatus, EIO}},
     [](HostDos& dos) { return dos.GetAttributes("BASE.DAT"); },
     dos_error::kFailOnInt24},
    {"OpenOutOfDescriptors",
     {{Call::kOpen, EMFILE}},
     [](HostDos& dos) { return dos.Open("BASE.DAT", open_mode::kReadOnly); },
     dos_error::kTooManyOpenFiles},
    {"FlockHeldElsewhere",
     {{Call::kLock, EWOULDBLOCK}},
     [](HostDos& dos) { return dos.Open("BASE.DAT", open_mode::kReadWrite); },
     dos_error::kSharingViolation},
    {"RecordLockHeldElsewhere",
     {{Call::kRecordLock, EAGAIN}},
     [](HostDos& dos) { return dos.Open("BASE.DAT", open_mode::kReadWrite); },
     dos_error::kSharingViolation},
    {"RenameAcrossFileSystems",
     {{Call::kRename, EXDEV}},
     [](HostDos& dos) { return dos.Rename("BASE.DAT", "BASE.SAV"); },
     dos_error::kNotSameDevice},
    {"LinkRefusedWhereRenameCannotKeepTargets",
     {{Call::kRename, EINVAL}, {Call::kLink, EACCES}},
     [](HostDos& dos) { return dos.Rename("BASE.DAT", "BASE.SAV"); },
     dos_error::kAccessDenied},
    {"UnlinkBusy",
     {{Call::kUnlink, EBUSY}},
     [](HostDos& dos) { return dos.Delete("BASE.DAT"); },
     dos_error::kAccessDenied},
    {"UnlinkIoErrorIsCritical",
     {{Call::kUnlink, EIO}},
     [](HostDos& dos) { return dos.Delete("BASE.DAT"); },
     dos_error::kFailOnInt24},
    {"ProbeOpenMeetsALease",
     {{Call::kOpen, EWOULDBLOCK}},
     [](HostDos& dos) { return dos.Delete("BASE.DAT"); },
     dos_error::kAccessDenied},
    {"DirectoryListingIoErrorIsCritical",
     {{Call::kListDirectory, EIO}},
     [](HostDos& dos) { return dos.GetAttributes("base.dat"); },
     dos_error::kFailOnInt24},
};

class FailedHostCallTest : public ::testing::TestWithParam<FailedCallCase> {
 protected:
  testing::ScratchDirectory scratch_;
};

TEST_P(FailedHostCallTest, GivesTheDosErrorAndLeavesTheFile) {
  const FailedCallCase& c = GetParam();
  WriteHostFile("BASE.DAT", "data");
  // Declared before dos and so destroyed after it: the destructor of HostDos may still flush files
  // through these calls.
  FailingCalls calls;
  for (const auto& [call, error] : c.failures) calls.Fail(call, error);
  HostDos dos(calls);
  // A critical error also leaves a code outside the HostDos object. It is taken right after the
  // check, so that it does not carry over into the next case.
  EXPECT_THAT(c.dos_call(dos), DosFails(c.dos_error));
  (void)TakeLastCriticalErrorCode();
  // Reads the file under its old name, which also shows that a failed Rename or Delete left it in
  // place.
  EXPECT_EQ(ReadHostFile("BASE.DAT"), "data");
}

// The case name becomes the end of the test's name, as in
// Calls/FailedHostCallTest.GivesTheDosErrorAndLeavesTheFile/UnlinkBusy, so names must be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Calls, FailedHostCallTest, ::testing::ValuesIn(kFailedCalls),
                         [](const auto& p) { return std::string(p.param.name); });

// The lookup outside the services finds what they find, whatever the case.
TEST(FindHostPathTest, FindsTheEntryTheServicesFind) {
  testing::ScratchDirectory scratch;
  WriteHostFile("Base.Dat", "x");
  // These two names differ only in case, so the test needs a case-sensitive file system; elsewhere
  // the second write would land in the first file.
  WriteHostFile("twin.dat", "a");
  WriteHostFile("TWIN.DAT", "b");
  // The answer is the name as the host spells it, not as the caller typed it, and a drive prefix
  // is left out of it.
  EXPECT_EQ(FindHostPath("BASE.DAT"), "Base.Dat");
  EXPECT_EQ(FindHostPath("C:base.dat"), "Base.Dat");
  EXPECT_EQ(FindHostPath("MISSING.DAT"), std::nullopt);
  EXPECT_EQ(FindHostPath("TWIN.DAT"), std::nullopt);  // two entries match: ambiguous
}

}  // namespace
}  // namespace tsfx::platform

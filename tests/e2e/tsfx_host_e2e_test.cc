// The built program against a hostile real world, typed on a pseudo-terminal
// (and with piped input, as a script runs it): names that two entries match whatever their case,
// limits on open files and on memory, files no one may change, a saved copy that cannot be read, a
// read-only data file or file system, another program with the data file open, a data file beyond
// the engine's reach, and the old file's owner and mode. Each refusal comes with its code on the
// screen (the exact bytes) and leaves every file as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "testing/host_files.h"
#include "testing/host_screen.h"
#include "testing/other_program.h"
#include "testing/program_session.h"
#include "testing/sanitizers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tsfx::testing::ScratchDirectory;
using tsfx::testing::SetImmutable;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

using tsfx::testing::kBlankedLine;
using tsfx::testing::kClear;
using tsfx::testing::kCompletion;
using tsfx::testing::kHeaders;
using tsfx::testing::kHideCursor;
using tsfx::testing::kNamePrompt;
using tsfx::testing::kQuestion;
using tsfx::testing::kShowCursor;

// The terminal's screen of a run refused with code before its copy began.
std::string RefusedTerminalScreen(const std::string& typed, int code) {
  return kClear + tsfx::testing::ExpectedBanner("\u2500") + kQuestion + "\r\x1b[K\r" + "\r\n" +
         kNamePrompt + typed + "\r\n" + kHeaders + kHideCursor + kShowCursor +
         "Convert failed. IsamError = " + std::to_string(code) + "\r\n" + kBlankedLine +
         kCompletion + kShowCursor;
}

// The piped screen of a run refused with code before its copy began.
std::string RefusedScreen(const std::string& typed, int code) {
  return tsfx::testing::ExpectedBanner("\u2500") + kQuestion + "\r\r" + "\r\n" + kNamePrompt +
         typed + "\r\n" + kHeaders + "Convert failed. IsamError = " + std::to_string(code) +
         "\r\n" + kBlankedLine + kCompletion;
}

// How a run ended: its exit code (or -signal), and what it wrote on its
// standard output.
struct Outcome {
  int status = 0;
  std::string output;
};

// Runs the program in dir with input piped, starting with the standard three
// handles alone, as from a shell; before_exec runs in the child (limits,
// another user). Every wait is bounded.
Outcome RunTsfx(const std::string& dir, const std::string& input,
                const std::function<void()>& before_exec = nullptr) {
  tsfx::testing::ProgramSession session({.binary = TSFX_BINARY,
                                         .dir = dir,
                                         .standard_handles_only = true,
                                         .before_exec = before_exec});
  (void)session.Type(input);
  session.CloseInput();
  const int status = session.Finish();
  return {status, session.screen()};
}

// Runs the program in dir on a pseudo-terminal of 80 x 25, answering the
// question and then the name as a user types them once each is asked;
// before_exec runs in the child. Every wait is bounded.
Outcome RunTsfxOnATerminal(const std::string& dir, const std::string& answer,
                           const std::string& name,
                           const std::function<void()>& before_exec = nullptr) {
  tsfx::testing::ProgramSession session({.binary = TSFX_BINARY,
                                         .dir = dir,
                                         .screen = tsfx::testing::SessionSetUp::Screen::kTerminal,
                                         .stderr_on_screen = true,
                                         .standard_handles_only = true,
                                         .before_exec = before_exec});
  if (session.WaitFor(kQuestion)) {
    (void)session.Type(answer);
    if (session.WaitFor(kNamePrompt)) (void)session.Type(name + "\r");
  }
  const int status = session.Finish();
  return {status, session.screen()};
}

// Each entry of a directory with its size, mode, owner, group and (for a
// small file) its bytes.
using Entry = std::tuple<int64_t, uint32_t, uint32_t, uint32_t, Bytes>;
std::map<std::string, Entry> Listing(const std::string& dir) {
  std::map<std::string, Entry> entries;
  for (const auto& item : std::filesystem::directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(item.path().c_str(), &st) != 0) continue;
    Bytes bytes;
    if (S_ISREG(st.st_mode) && st.st_size < (int64_t{1} << 20) && (st.st_mode & 0444) != 0) {
      bytes = tsfx::testing::ReadHostFile(item.path().string());
    }
    entries[item.path().filename().string()] = {st.st_size, st.st_mode, st.st_uid, st.st_gid,
                                                bytes};
  }
  return entries;
}

// A program built with the sanitizers needs address space for their shadow
// memory and spare descriptors for their own checks: limits on either test
// the sanitizers, not the program.
using tsfx::testing::kSanitized;

void Limit(int resource, rlim_t value) {
  const struct rlimit limit = {value, value};
  if (::setrlimit(resource, &limit) != 0) ::_exit(125);
}

void BecomeNobody() {
  if (::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0) ::_exit(124);
}

class TsfxHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string command =
        std::string(MAKE_SAMPLE_DB_BINARY) + " " + dir_.path() + " 40 SAMPLE > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  void TearDown() override {
    for (const char* name : {"SAMPLE.IX", "SAMPLE.DIA", "SAMPLE.DAT"}) {
      (void)SetImmutable(dir_ / name, false);
    }
  }
  std::string Path(const std::string& name) const { return dir_ / name; }

  // The run, typed on a terminal, is refused with code and every file stays
  // as it was.
  void ExpectRefusal(int code, const std::function<void()>& before_exec = nullptr,
                     const std::string& typed = "SAMPLE") {
    const auto before = Listing(dir_.path());
    const Outcome outcome = RunTsfxOnATerminal(dir_.path(), "y", typed, before_exec);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, RefusedTerminalScreen(typed, code));
    EXPECT_EQ(Listing(dir_.path()), before);
  }

  // The same with the answers piped, as a script gives them.
  void ExpectPipedRefusal(int code, const std::function<void()>& before_exec = nullptr) {
    const auto before = Listing(dir_.path());
    const Outcome outcome = RunTsfx(dir_.path(), "y\nSAMPLE\n", before_exec);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, RefusedScreen("SAMPLE", code));
    EXPECT_EQ(Listing(dir_.path()), before);
  }

  ScratchDirectory dir_{ScratchDirectory::Enter::kNo};
};

// SAMPLE.DAT and sample.dat, two databases: neither is taken for the other.
TEST_F(TsfxHostTest, TwoDataFilesDifferingInCaseAreRefused) {
  std::filesystem::copy_file(Path("SAMPLE.DAT"), Path("sample.dat"));
  ExpectRefusal(10481);
  ExpectPipedRefusal(10481);  // printf 'y\nSAMPLE\n' | tsfx
}

TEST_F(TsfxHostTest, ATwinOfTheSavedCopyIsRefused) {
  tsfx::testing::WriteHostFile(Path("Sample.Sav"), Bytes(221, 0));
  tsfx::testing::WriteHostFile(Path("sample.sav"), Bytes(221, 0));
  ExpectRefusal(10481);
}

// Four to six open files allowed: too few for the run, which stops before
// the move.
TEST_F(TsfxHostTest, TooFewOpenFilesChangeNothing) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' own checks need spare descriptors";
  for (const rlim_t allowed : {rlim_t{4}, rlim_t{5}, rlim_t{6}}) {
    SCOPED_TRACE(allowed);
    ExpectRefusal(9901, [allowed] { Limit(RLIMIT_NOFILE, allowed); });
    ExpectPipedRefusal(9901, [allowed] { Limit(RLIMIT_NOFILE, allowed); });
  }
}

// A small address space: the DOS services go without their cache rather
// than fail halfway; where even the program cannot start, nothing changes.
TEST_F(TsfxHostTest, SmallAddressSpaceNeverFailsHalfway) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory needs a large address space";
  const auto before = Listing(dir_.path());
  for (const rlim_t mebibytes : {rlim_t{6}, rlim_t{8}, rlim_t{10}}) {
    SCOPED_TRACE(mebibytes);
    const Outcome outcome =
        RunTsfx(dir_.path(), "y\nSAMPLE\n", [mebibytes] { Limit(RLIMIT_AS, mebibytes << 20); });
    if (outcome.output.find(kHeaders) == std::string::npos) {
      EXPECT_EQ(Listing(dir_.path()), before) << "the program failed before its rebuild";
      continue;
    }
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find(kCompletion), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(Path("SAMPLE.IX")));
    EXPECT_FALSE(std::filesystem::exists(Path("SAMPLE.SAV")));
    return;
  }
  ADD_FAILURE() << "not even 10 MiB were enough to run";
}

TEST_F(TsfxHostTest, ImmutableIndexOrJournalFileChangesNothing) {
  for (const char* name : {"SAMPLE.IX", "SAMPLE.DIA"}) {
    SCOPED_TRACE(name);
    tsfx::testing::WriteHostFile(Path(name), Bytes(16, 0));
    if (!SetImmutable(Path(name), true)) {
      GTEST_SKIP() << "this file system has no immutable flag (chattr +i)";
    }
    ExpectRefusal(10399);
    ASSERT_TRUE(SetImmutable(Path(name), false));
    std::filesystem::remove(Path(name));
  }
}

// The resume path: no data file, and a saved copy that is no file to read.
TEST_F(TsfxHostTest, SavedCopyThatIsADirectoryChangesNothing) {
  std::filesystem::remove(Path("SAMPLE.DAT"));
  std::filesystem::create_directory(Path("SAMPLE.SAV"));
  ExpectRefusal(10485);
}

TEST_F(TsfxHostTest, SavedCopyTheUserMayNotReadChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the program as nobody needs root";
  std::filesystem::rename(Path("SAMPLE.DAT"), Path("SAMPLE.SAV"));
  ASSERT_EQ(::chmod(Path("SAMPLE.SAV").c_str(), 0600), 0);
  ASSERT_EQ(::chown(dir_.path().c_str(), kNobody, kNoGroup), 0);
  ASSERT_EQ(::chown(Path("SAMPLE.IX").c_str(), kNobody, kNoGroup), 0);
  ExpectRefusal(10485, BecomeNobody);
}

// The rename's own code, where the checks before it pass and the rename
// fails: a read-only data file, and a data file on a read-only file system.
TEST_F(TsfxHostTest, ReadOnlyDataFileGivesTheRenamesCode) {
  ASSERT_EQ(::chmod(Path("SAMPLE.DAT").c_str(), 0444), 0);
  ExpectRefusal(10399);
}

TEST_F(TsfxHostTest, DirectoryTheUserMayNotWriteGivesTheRenamesCode) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the program as nobody needs root";
  // The data file is the user's; the directory, root's, it may only read.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(Path("SAMPLE.DAT").c_str(), kNobody, kNoGroup), 0);
  ExpectRefusal(10399, BecomeNobody);
}

TEST_F(TsfxHostTest, ReadOnlyFileSystemGivesTheRenamesCode) {
  const std::string mount_point = Path("RO");
  std::filesystem::create_directory(mount_point);
  if (::geteuid() != 0 || ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root and mount rights)";
  }
  std::filesystem::copy_file(Path("SAMPLE.DAT"), mount_point + "/SAMPLE.DAT");
  const bool remounted =
      ::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m") == 0;
  if (remounted) {
    const auto before = Listing(mount_point);
    const Outcome outcome = RunTsfx(mount_point, "y\nSAMPLE\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, RefusedScreen("SAMPLE", 10399));
    EXPECT_EQ(Listing(mount_point), before);
  }
  ::umount2(mount_point.c_str(), MNT_DETACH);
  ASSERT_TRUE(remounted) << std::strerror(errno);
}

// Another program with the data file open, without any lock: the run says
// so before anything is moved.
TEST_F(TsfxHostTest, DataFileOpenInAnotherProgramChangesNothing) {
  const std::string data = Path("SAMPLE.DAT");
  ASSERT_TRUE(tsfx::testing::WhileAnotherProgram([&] { return ::open(data.c_str(), O_RDWR) >= 0; },
                                                 [&] { ExpectRefusal(10483); }));
}

// A data file of 6 GB (sparse): beyond what the engine can address, refused
// before it is moved aside.
TEST_F(TsfxHostTest, DataFileBeyondTheEnginesReachChangesNothing) {
  ASSERT_EQ(::truncate(Path("SAMPLE.DAT").c_str(), off_t{6} << 30), 0);
  ExpectRefusal(10482);
}

// A data file of another owner, which the user may write through its group
// but not lease: the run falls back to the locks and rebuilds; the new files
// keep the group and mode, and stay the user's own to open.
TEST_F(TsfxHostTest, DataFileThatCannotBeLeasedFallsBackToTheLocks) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the program as nobody needs root";
  ASSERT_EQ(::chown(dir_.path().c_str(), kNobody, kNoGroup), 0);
  ASSERT_EQ(::chown(Path("SAMPLE.DAT").c_str(), 0, kNoGroup), 0);
  ASSERT_EQ(::chmod(Path("SAMPLE.DAT").c_str(), 0664), 0);

  const Outcome outcome = RunTsfx(dir_.path(), "y\nSAMPLE\n", BecomeNobody);

  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(outcome.output.find(kCompletion), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(Path("SAMPLE.SAV")));
  for (const char* name : {"SAMPLE.DAT", "SAMPLE.IX"}) {
    struct stat st {};
    ASSERT_EQ(::stat(Path(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0664u) << name;
    EXPECT_EQ(st.st_uid, kNobody) << name;
    EXPECT_EQ(st.st_gid, kNoGroup) << name;
  }
}

// The host application's users keep their access to the rebuilt database.
TEST_F(TsfxHostTest, NewFilesKeepTheOldDataFilesOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to nobody:nogroup needs root";
  ASSERT_EQ(::chown(Path("SAMPLE.DAT").c_str(), kNobody, kNoGroup), 0);
  ASSERT_EQ(::chmod(Path("SAMPLE.DAT").c_str(), 0660), 0);

  const Outcome outcome = RunTsfx(dir_.path(), "y\nSAMPLE\n");

  EXPECT_EQ(outcome.status, 0);
  for (const char* name : {"SAMPLE.DAT", "SAMPLE.IX"}) {
    struct stat st {};
    ASSERT_EQ(::stat(Path(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << name;
    EXPECT_EQ(st.st_uid, kNobody) << name;
    EXPECT_EQ(st.st_gid, kNoGroup) << name;
  }
}

}  // namespace

/*
 * Runs the DOS services against real files in a scratch directory and checks both what a call
 * returns and what the host then shows. The fixture keeps one HostDos per test; its helpers open,
 * create, read and write through it, while the expected state is prepared and inspected with plain
 * host calls that go round it. Where a second program matters, a child process plays it, holding
 * the file open, leased or locked, or trying to get at it through its own HostDos. Children are
 * also used where a process limit has to be lowered, and their exit code tells which step failed.
 * Critical errors are raised by a FIFO that has no reader, with scripted or chained handlers in
 * the vector to choose the answer.
 */
#include "platform/dos/host_dos.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/dos/host_runner.h"
#include "platform/interrupt/break_state.h"
#include "testing/dos_support.h"
#include "testing/other_program.h"
#include "testing/sanitizers.h"

namespace tsfx::platform {
namespace {

using testing::Bytes;
using ::testing::ElementsAre;
using ::testing::ExitedWithCode;
using testing::HostFileSize;
using testing::HostNames;
using testing::ReadHostFile;
using testing::RunInChild;
using testing::WriteHostFile;

// Shared by the tests below. The helpers check with EXPECT, so a failed call is reported but the
// test runs on.
class HostDosTest : public ::testing::Test {
 protected:
  // Opens through DOS, failing the test when the open fails.
  uint16_t MustOpen(const std::string& path, uint8_t mode) {
    // A failed open returns its error code in AX, so after a reported failure the number given
    // back here is not a handle.
    const DosResult r = dos_.Open(path, mode);
    EXPECT_THAT(r, DosOk()) << path;
    return r.ax;
  }
  // Attribute 0 makes an ordinary file. The handle can be both written and read, which the
  // position tests rely on.
  uint16_t MustCreate(const std::string& path) {
    const DosResult r = dos_.Create(path, 0);
    EXPECT_THAT(r, DosOk()) << path;
    return r.ax;
  }
  void WriteText(uint16_t handle, std::string_view text) {
    // The count must equal the whole text, so a write cut short fails the test too. AX holds 16
    // bits, so the text must stay below 64 KiB.
    EXPECT_THAT(dos_.Write(handle, Bytes(text)), DosAx(text.size()));
  }
  std::string ReadText(uint16_t handle, size_t count) {
    std::string buffer(count, '\0');
    const DosResult r =
        dos_.Read(handle, {reinterpret_cast<uint8_t*>(buffer.data()), buffer.size()});
    EXPECT_THAT(r, DosOk());
    // On success AX is the count read, which may be less than was asked for at the end of the
    // file. On failure AX is an error code: without the check, error 6 would come back as a string
    // of six bytes.
    buffer.resize(r.carry ? 0 : r.ax);
    return buffer;
  }
  uint32_t Position(uint16_t handle) {
    // Moving by 0 from the current position changes nothing and returns the position. This fails
    // for a handle standing at exactly 4 GiB, which the 32-bit pointer cannot express.
    const DosResult r = dos_.Seek(handle, seek_origin::kCurrent, 0);
    EXPECT_THAT(r, DosOk());
    // DX holds the high word and AX the low one: 4 GiB - 100 is FFFFFF9Ch and comes back as DX
    // FFFFh, AX FF9Ch.
    return uint32_t{r.dx} << 16 | r.ax;
  }

  // Declared before dos_ and therefore destroyed after it: the services hand over their last
  // writes and close their handles while the directory object still exists.
  testing::ScratchDirectory scratch_;
  HostDos dos_;
};

// --- Names -------------------------------------------------------------------

TEST_F(HostDosTest, ExistingFileIsFoundWhateverTheCaseOfItsName) {
  WriteHostFile("TEST.DAT", "abc");
  const uint16_t handle = MustOpen("test.dat", open_mode::kReadOnly);
  // Ten bytes are asked for and three come back, since a short count marks the end of the file and
  // is no error.
  EXPECT_EQ(ReadText(handle, 10), "abc");
}

TEST_F(HostDosTest, EachDirectoryIsFoundWhateverItsCase) {
  std::filesystem::create_directories("Data/Sub");
  WriteHostFile("Data/Sub/File.txt", "x");
  // Both separators are accepted, even mixed in one path.
  EXPECT_THAT(dos_.Open("DATA\\sub/FILE.TXT", open_mode::kReadOnly), DosOk());
  // Only the new last name is put in upper case; the directories that exist keep their spelling,
  // so the file lands in Data/Sub beside File.txt.
  EXPECT_THAT(dos_.Create("data\\SUB\\NEW.TXT", 0), DosOk());
  EXPECT_THAT(HostNames("Data/Sub"), ElementsAre("File.txt", "NEW.TXT"));
}

// Two entries one DOS name matches whatever their case: every call given the
// name fails, the exact spelling included, and neither file is touched.
struct AmbiguousCall {
  // Becomes part of the test's name, so it may hold only letters and digits and must differ from
  // the others in the table.
  const char* name;
  // Makes the one call under test with the ambiguous name and returns its result unchanged.
  std::function<DosResult(HostDos&, const std::string&)> call;
};

// Each entry of the table runs with a fixture of its own, so what one call leaves behind cannot
// affect the next.
class AmbiguousNameTest : public HostDosTest,
                          public ::testing::WithParamInterface<AmbiguousCall> {};

TEST_P(AmbiguousNameTest, FailsAndTouchesNeitherFile) {
  WriteHostFile("a.dat", "lower");
  WriteHostFile("A.DAT", "upper");
  // The first two names match one entry exactly, the third matches neither exactly; the error is
  // the same for all three.
  for (const std::string name : {"a.dat", "A.DAT", "A.dat"}) {
    EXPECT_THAT(GetParam().call(dos_, name), DosFails(dos_error::kAmbiguousName)) << name;
  }
  EXPECT_EQ(ReadHostFile("a.dat"), "lower");
  EXPECT_EQ(ReadHostFile("A.DAT"), "upper");
  // The listing also shows that no third entry was made, for example by a create that took the
  // name for a new one.
  EXPECT_THAT(HostNames(), ElementsAre("A.DAT", "a.dat"));
}

const AmbiguousCall kAmbiguousCalls[] = {
    {"Open", [](HostDos& d, const std::string& n) { return d.Open(n, open_mode::kReadOnly); }},
    {"Create", [](HostDos& d, const std::string& n) { return d.Create(n, 0); }},
    {"Delete", [](HostDos& d, const std::string& n) { return d.Delete(n); }},
    {"GetAttributes", [](HostDos& d, const std::string& n) { return d.GetAttributes(n); }},
    {"GetFileStamp",
     [](HostDos& d, const std::string& n) {
       // Only there to be passed: the lookup fails before there is anything to fill it with.
       FileStamp stamp;
       return d.GetFileStamp(n, stamp);
     }},
    {"GetFileAccess",
     [](HostDos& d, const std::string& n) {
       FileAccess access;
       return d.GetFileAccess(n, access);
     }},
    {"SetFileAccess", [](HostDos& d, const std::string& n) { return d.SetFileAccess(n, {}); }},
    {"RenameFrom", [](HostDos& d, const std::string& n) { return d.Rename(n, "OTHER.DAT"); }},
    {"RenameTo",
     [](HostDos& d, const std::string& n) {
       // The source must exist, or the rename would fail for want of it and not because of the
       // target's name.
       WriteHostFile("SOURCE.DAT", "s");
       const DosResult r = d.Rename("SOURCE.DAT", n);
       // The body runs once for each of the three spellings, and the test ends by listing the
       // directory, so the source may not stay behind.
       std::filesystem::remove("SOURCE.DAT");
       return r;
     }},
};

// The generator names the cases after the call, so a failure reads as .../Open or .../RenameTo
// instead of a number.
INSTANTIATE_TEST_SUITE_P(Calls, AmbiguousNameTest, ::testing::ValuesIn(kAmbiguousCalls),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(HostDosTest, DirectoryMatchedOnlyWhateverItsCaseMustBeUnambiguous) {
  std::filesystem::create_directories("Data");
  std::filesystem::create_directories("dATA");
  WriteHostFile("Data/F.DAT", "x");
  // Only Data holds F.DAT, yet the name fails: the question is settled at the directory, not by
  // trying which of the two leads to a file.
  EXPECT_THAT(dos_.Open("DATA/F.DAT", open_mode::kReadOnly), DosFails(dos_error::kAmbiguousName));
  // An exact directory name is no question.
  EXPECT_THAT(dos_.Open("Data/F.DAT", open_mode::kReadOnly), DosOk());
}

TEST_F(HostDosTest, NewNameIsCreatedInUpperCase) {
  MustCreate("new.dat");
  EXPECT_THAT(HostNames(), ElementsAre("NEW.DAT"));
}

TEST_F(HostDosTest, CreateOverAnExistingMatchTruncatesItAndKeepsItsName) {
  WriteHostFile("Keep.Dat", "old contents");
  // The lookup finds Keep.Dat, so no second entry KEEP.DAT appears beside it, which a
  // case-sensitive host would allow.
  MustCreate("KEEP.DAT");
  EXPECT_THAT(HostNames(), ElementsAre("Keep.Dat"));
  EXPECT_EQ(HostFileSize("Keep.Dat"), 0);
}

TEST_F(HostDosTest, Cp437NamesAreUtf8OnTheHost) {
  // The upper-case form of a new name covers the accented letters as well: 82h becomes 90h before
  // the name is turned into UTF-8. The hex escapes end where they should because neither "t" nor
  // "." is a hex digit.
  dos_.Close(MustCreate("\x82t\x82.dat"));  // "été.dat" in code page 437
  EXPECT_THAT(HostNames(), ElementsAre("ÉTÉ.DAT"));
  // Neither handle of these two opens is closed, so both must be shared; a first open that is not
  // shared would make the second fail with 32.
  EXPECT_THAT(dos_.Open("\x90T\x90.DAT", open_mode::kShareDenyNone), DosOk());
  EXPECT_THAT(dos_.Open("\x82T\x82.dat", open_mode::kShareDenyNone), DosOk());
}

// With a separator after the drive letter the rest is a path from the host's root. Without one it
// is relative to the current directory, so C:REL.DAT lands in the scratch directory just as
// PLAIN.DAT does.
TEST_F(HostDosTest, DrivePrefixNamesTheHostRoot) {
  const std::string root_form = testing::DosPathOf(scratch_.path());
  const struct {
    std::string dos_path;
    const char* host_name;
  } cases[] = {
      {root_form + "\\ABS.DAT", "ABS.DAT"},
      {"D:" + scratch_.path() + "/SLASH.DAT", "SLASH.DAT"},
      {"C:REL.DAT", "REL.DAT"},
      {"c:rel2.dat", "REL2.DAT"},
      {"PLAIN.DAT", "PLAIN.DAT"},
  };
  for (const auto& c : cases) {
    const DosResult r = dos_.Create(c.dos_path, 0);
    EXPECT_THAT(r, DosOk()) << c.dos_path;
    // Looked up by its full host path, so a file created in some other directory would not pass
    // for this one.
    EXPECT_EQ(HostFileSize(scratch_.path() + "/" + c.host_name), 0) << c.dos_path;
    dos_.Close(r.ax);
  }
}

// --- Errors ------------------------------------------------------------------

TEST_F(HostDosTest, MissingFileIs2AndMissingDirectoryIs3) {
  WriteHostFile("FILE.DAT", "");
  EXPECT_THAT(dos_.Open("NONE.DAT", open_mode::kReadOnly), DosFails(2));
  EXPECT_THAT(dos_.Open("NODIR\\X.DAT", open_mode::kReadOnly), DosFails(3));
  // A file standing where a directory is needed counts as a missing directory, so the result is 3
  // and not 2.
  EXPECT_THAT(dos_.Open("FILE.DAT\\X.DAT", open_mode::kReadOnly), DosFails(3));
  EXPECT_THAT(dos_.Create("NODIR\\X.DAT", 0), DosFails(3));
  EXPECT_THAT(dos_.Delete("NONE.DAT"), DosFails(2));
  EXPECT_THAT(dos_.Delete("NODIR\\X.DAT"), DosFails(3));
  EXPECT_THAT(dos_.GetAttributes("NONE.DAT"), DosFails(2));
  EXPECT_THAT(dos_.Rename("NONE.DAT", "B.DAT"), DosFails(2));
  // The source exists here, so the 3 can only come from the target's directory.
  EXPECT_THAT(dos_.Rename("FILE.DAT", "NODIR\\B.DAT"), DosFails(3));
}

TEST_F(HostDosTest, InvalidAccessCodeIs12) {
  WriteHostFile("FILE.DAT", "");
  // 03h and 07h have an access code above 2. 50h and 72h have valid access codes (0 and 2) but a
  // sharing field above 40h.
  constexpr uint8_t kInvalidModes[] = {0x03, 0x07, 0x50, 0x72};
  for (const uint8_t mode : kInvalidModes) {
    EXPECT_THAT(dos_.Open("FILE.DAT", mode), DosFails(12)) << int{mode};
  }
}

TEST_F(HostDosTest, DirectoryUsedAsAFileIsAccessDenied) {
  std::filesystem::create_directory("DIR");
  // The host lets a directory be opened for reading, so this refusal has to come from the services
  // themselves.
  EXPECT_THAT(dos_.Open("dir", open_mode::kReadOnly), DosFails(5));
  EXPECT_THAT(dos_.Open("dir", open_mode::kReadWrite), DosFails(5));
  EXPECT_THAT(dos_.Create("dir", 0), DosFails(5));
  EXPECT_THAT(dos_.Delete("dir"), DosFails(5));
  EXPECT_THAT(dos_.GetAttributes("dir"), DosAx(0x10));
}

TEST_F(HostDosTest, ReadOnlyFileCanOnlyBeRead) {
  WriteHostFile("RO.DAT", "x");
  ::chmod("RO.DAT", 0444);
  // 20h (archive) plus 01h (read-only) makes 21h.
  EXPECT_THAT(dos_.GetAttributes("RO.DAT"), DosAx(0x21));
  EXPECT_THAT(dos_.Open("RO.DAT", open_mode::kReadWrite), DosFails(5));
  EXPECT_THAT(dos_.Create("RO.DAT", 0), DosFails(5));
  // On the host, deleting depends on the directory's permissions and not on the file's, so a plain
  // unlink could succeed; DOS refuses it.
  EXPECT_THAT(dos_.Delete("RO.DAT"), DosFails(5));
  EXPECT_THAT(dos_.Open("RO.DAT", open_mode::kReadOnly), DosOk());

  // Attribute 01h makes the new file read-only for later opens, yet the create itself still
  // succeeds and returns a handle.
  EXPECT_THAT(dos_.Create("MADE.DAT", 0x01), DosOk());
  EXPECT_THAT(dos_.GetAttributes("MADE.DAT"), DosAx(0x21));
  EXPECT_THAT(dos_.Create("VOL", 0x08), DosFails(5));
}

TEST_F(HostDosTest, HandleOpenedForOneDirectionRefusesTheOther) {
  WriteHostFile("FILE.DAT", "abc");
  uint8_t byte = 0;
  // The reader stays open while the writer is opened below, so both have to be shared.
  const uint16_t reader = MustOpen("FILE.DAT", open_mode::kReadOnly | open_mode::kShareDenyNone);
  EXPECT_THAT(dos_.Write(reader, Bytes("z")), DosFails(5));
  // An empty write is not a call without effect: it sets the file's length. It therefore needs
  // write access like any other.
  EXPECT_THAT(dos_.Write(reader, {}), DosFails(5));
  const uint16_t writer = MustOpen("FILE.DAT", open_mode::kWriteOnly | open_mode::kShareDenyNone);
  EXPECT_THAT(dos_.Read(writer, {&byte, 1}), DosFails(5));
}

// Covers the ways a number can fail to be a handle: 4 lies below the first one, 300 beyond the
// last (254), and 5 is in range but not open.
TEST_F(HostDosTest, UnknownHandleIs6) {
  uint8_t byte = 0;
  EXPECT_THAT(dos_.Close(4), DosFails(6));
  EXPECT_THAT(dos_.Read(300, {&byte, 1}), DosFails(6));
  EXPECT_THAT(dos_.Commit(HostDos::kFirstHandle), DosFails(6));
  const uint16_t handle = MustCreate("A.DAT");
  EXPECT_THAT(dos_.Close(handle), DosOk());
  // Closing frees the slot at once, so a second close of the same number fails instead of passing
  // silently.
  EXPECT_THAT(dos_.Close(handle), DosFails(6));
  EXPECT_THAT(dos_.Seek(handle, seek_origin::kStart, 0), DosFails(6));
}

// Calls the two mapping functions directly and needs no files, hence no fixture.
TEST(DosErrorFromErrnoTest, MapsHostErrorsAsDosGivesThem) {
  const struct {
    int error;
    uint16_t dos;
  } cases[] = {
      {ENOENT, 2}, {ENOTDIR, 3}, {EMFILE, 4}, {ENFILE, 4},       {EACCES, 5},
      {EPERM, 5},  {EROFS, 5},   {EISDIR, 5}, {EEXIST, 5},       {EBADF, 6},
      {EXDEV, 17}, {EINVAL, 1},  {EIO, 31},   {EWOULDBLOCK, 32}, {ENOMEDIUM, 21},
  };
  for (const auto& c : cases) EXPECT_EQ(DosErrorFromErrno(c.error), c.dos) << c.error;
  // A critical error has two codes: the one handed to the INT 24h handler, checked here, and the
  // DOS error above. A call that meets one and is answered "fail" returns 83 instead of either.
  EXPECT_EQ(CriticalErrorFromErrno(ENOMEDIUM), critical_error::kDriveNotReady);
  EXPECT_EQ(CriticalErrorFromErrno(ENXIO), critical_error::kDriveNotReady);
  EXPECT_EQ(CriticalErrorFromErrno(ENODEV), critical_error::kDriveNotReady);
  EXPECT_EQ(CriticalErrorFromErrno(EIO), critical_error::kGeneralFailure);
  // An empty result marks an ordinary error, which goes straight back to the caller without asking
  // the handler.
  EXPECT_EQ(CriticalErrorFromErrno(ENOENT), std::nullopt);
}

// --- Rename --------------------------------------------------------------------

TEST_F(HostDosTest, RenameNeverReplacesAFile) {
  WriteHostFile("A.DAT", "a");
  WriteHostFile("B.DAT", "b");
  EXPECT_THAT(dos_.Rename("A.DAT", "B.DAT"), DosFails(5));
  // The target is looked up whatever its case. Without that the host would see b.dat as a new name
  // and leave two files that one DOS name matches.
  EXPECT_THAT(dos_.Rename("A.DAT", "b.dat"), DosFails(5));
  EXPECT_EQ(ReadHostFile("B.DAT"), "b");
  // Moving to a free name works, and the new name is put in upper case like that of a created
  // file.
  EXPECT_THAT(dos_.Rename("a.dat", "c.sav"), DosOk());
  EXPECT_THAT(HostNames(), ElementsAre("B.DAT", "C.SAV"));
  EXPECT_EQ(ReadHostFile("C.SAV"), "a");
}

TEST_F(HostDosTest, RenameToAnotherFileSystemIs17) {
  struct stat here {
  }, there{};
  // Equal device numbers would mean one file system, where the rename would simply succeed.
  if (::stat(".", &here) != 0 || ::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev) {
    GTEST_SKIP() << "not tested: a rename to another file system; needs /dev/shm on a file "
                    "system other than the scratch directory's (a tmpfs)";
  }
  char templ[] = "/dev/shm/tsfx-dos-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  WriteHostFile("A.DAT", "a");
  const DosResult r = dos_.Rename("A.DAT", testing::DosPathOf(templ) + "\\A.DAT");
  // This directory lies outside the scratch directory, so it is removed here, before the results
  // are checked.
  std::filesystem::remove_all(templ);
  EXPECT_THAT(r, DosFails(17));
  EXPECT_EQ(ReadHostFile("A.DAT"), "a");
}

TEST_F(HostDosTest, ReadOnlyFileSystemIsAccessDenied) {
  std::filesystem::create_directory("ro");
  // The file system is mounted writable at first so that OLD.DAT can be put on it, and only then
  // made read-only.
  if (::geteuid() != 0 || ::mount("tmpfs", "ro", "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "not tested: a read-only file system; needs root with the right to mount "
                    "a tmpfs";
  }
  WriteHostFile("ro/OLD.DAT", "x");
  const bool remounted = ::mount("tmpfs", "ro", "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k") == 0;
  // The results are only collected here and checked after the unmount, so that a failed assertion
  // cannot leave the file system mounted inside the scratch directory.
  const DosResult created = dos_.Create("RO\\NEW.DAT", 0);
  const DosResult opened = dos_.Open("RO\\OLD.DAT", open_mode::kReadWrite);
  const DosResult renamed = dos_.Rename("RO\\OLD.DAT", "RO\\NEW.DAT");
  const DosResult deleted = dos_.Delete("RO\\OLD.DAT");
  ::umount2("ro", MNT_DETACH);
  ASSERT_TRUE(remounted) << "remounting read-only failed: " << std::strerror(errno);
  EXPECT_THAT(created, DosFails(5));
  EXPECT_THAT(opened, DosFails(5));
  EXPECT_THAT(renamed, DosFails(5));
  EXPECT_THAT(deleted, DosFails(5));
}

// --- Leases, handle counts, access -------------------------------------------

TEST_F(HostDosTest, LeaseIsRefusedWhileAnotherProgramHasTheFileOpen) {
  WriteHostFile("BASE.DAT", "x");
  ASSERT_TRUE(::tsfx::testing::WhileAnotherProgram(
      [] { return ::open("BASE.DAT", O_RDONLY) >= 0; },  // no lock of any kind
      [&] {
        // An open that is not shared succeeds, because the other program holds no lock. The lease
        // is stricter: an open descriptor anywhere is enough to refuse it.
        const uint16_t handle = MustOpen("BASE.DAT", open_mode::kReadWrite);
        EXPECT_THAT(dos_.TakeLease(handle), DosFails(dos_error::kSharingViolation));
        // The refused lease leaves the handle usable and without a lease, not in a broken state.
        EXPECT_THAT(dos_.GetLeaseState(handle), DosAx(lease_state::kNone));
        EXPECT_THAT(dos_.Close(handle), DosOk());
      }));
  // The other program has ended and its descriptor is gone, so the same request is now granted.
  const uint16_t handle = MustOpen("BASE.DAT", open_mode::kReadWrite);
  EXPECT_THAT(dos_.TakeLease(handle), DosAx(1));
  EXPECT_THAT(dos_.GetLeaseState(handle), DosAx(lease_state::kHeld));
}

// Another program's open breaks the lease: it waits only until the next DOS
// call lets the lease go, and the lease reads as broken from then on.
TEST_F(HostDosTest, LeaseBrokenByAnotherOpenIsLetGoAtTheNextCall) {
  WriteHostFile("BASE.DAT", "x");
  const uint16_t handle = MustOpen("BASE.DAT", open_mode::kReadWrite);
  ASSERT_THAT(dos_.TakeLease(handle), DosAx(1));
  const pid_t opener = ::fork();
  // The open waits in the host until the lease is let go. It then succeeds although our handle is
  // not shared, since the lock is only advisory. _exit ends the child without running the parent's
  // test cleanup in it.
  if (opener == 0) ::_exit(::open("BASE.DAT", O_RDWR) >= 0 ? 0 : 1);
  int status = 0;
  // The wait must not block: the lease goes only when this process makes a DOS call, and the child
  // cannot end before that. OTHER.DAT need not exist, as the check for broken leases comes before
  // the lookup.
  while (::waitpid(opener, &status, WNOHANG) == 0) {
    (void)dos_.GetAttributes("OTHER.DAT");
    ::usleep(1000);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The handle itself stays open and valid; only the lease is lost.
  EXPECT_THAT(dos_.GetLeaseState(handle), DosAx(lease_state::kBroken));
  EXPECT_THAT(dos_.Close(handle), DosOk());
}

// A file another program holds a lease on is open there: it is neither
// deleted nor moved, and the look costs no wait.
TEST_F(HostDosTest, FileLeasedByAnotherProgramIsNeitherDeletedNorRenamed) {
  WriteHostFile("BASE.SAV", "x");
  ASSERT_TRUE(::tsfx::testing::WhileAnotherProgram(
      [] {
        // A look at the file from this process may signal the lease holder, and the default action
        // of SIGIO would end it in the middle of the test.
        std::signal(SIGIO, SIG_IGN);
        const int fd = ::open("BASE.SAV", O_RDONLY);
        return fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
      },
      [&] {
        // The answer is 5 as for a locked file, not the 32 that an open would give.
        EXPECT_THAT(dos_.Delete("BASE.SAV"), DosFails(dos_error::kAccessDenied));
        EXPECT_THAT(dos_.Rename("BASE.SAV", "BASE.OLD"), DosFails(dos_error::kAccessDenied));
      }));
  EXPECT_EQ(ReadHostFile("BASE.SAV"), "x");
}

TEST_F(HostDosTest, HandleCountMeetsTheHostsLimitOnOpenFiles) {
  // A child is used because a lowered hard limit could not be raised again by a process without
  // privileges.
  const int child = RunInChild([] {
    // Built before the descriptors are counted, so that any it holds itself are already part of
    // the count.
    HostDos dos;
    // Exactly three more descriptors may be opened.
    int highest = -1;
    std::vector<int> taken;
    // The host gives out the lowest free number, so the third open yields the highest one that
    // three more descriptors need.
    for (int i = 0; i < 3; ++i) taken.push_back(highest = ::open("/", O_PATH));
    for (const int fd : taken) ::close(fd);
    // The limit is one above the highest number allowed. If the three were 6, 7 and 8, a limit of
    // 9 leaves room for exactly these once they are closed.
    const struct rlimit limit = {static_cast<rlim_t>(highest + 1),
                                 static_cast<rlim_t>(highest + 1)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 9;
    if (dos.SetHandleCount(3).carry) return 1;
    if (dos.SetHandleCount(4).ax != dos_error::kTooManyOpenFiles) return 2;
    // Nothing stays taken.
    return dos.SetHandleCount(3).carry ? 3 : 0;
  });
  EXPECT_EQ(child, 0);
  // 251 is more than the handle table holds, so it fails whatever the host's limit is.
  EXPECT_THAT(dos_.SetHandleCount(HostDos::kHandleCount + 1),
              DosFails(dos_error::kTooManyOpenFiles));
}

// A file no one may change reads as read-only, and is neither opened for
// writing, replaced nor deleted.
TEST_F(HostDosTest, ImmutableFileIsReadOnly) {
  WriteHostFile("FIXED.IX", "x");
  const int fd = ::open("FIXED.IX", O_RDONLY);
  int flags = 0;
  // True only when the flags were read, the immutable flag was added to them and the host accepted
  // the result; the comma joins the last two steps.
  const bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                   (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  ::close(fd);
  if (!set) GTEST_SKIP() << "this file system or process cannot set the immutable flag";
  EXPECT_THAT(dos_.GetAttributes("FIXED.IX"), DosAx(attribute::kArchive | attribute::kReadOnly));
  EXPECT_THAT(dos_.Open("FIXED.IX", open_mode::kReadWrite), DosFails(dos_error::kAccessDenied));
  EXPECT_THAT(dos_.Create("FIXED.IX", 0), DosFails(dos_error::kAccessDenied));
  EXPECT_THAT(dos_.Delete("FIXED.IX"), DosFails(dos_error::kAccessDenied));
  // The flag must come off again, or the scratch directory could not be emptied. The checks above
  // use EXPECT so that a failure still reaches this point.
  const int again = ::open("FIXED.IX", O_RDONLY);
  flags &= ~FS_IMMUTABLE_FL;
  EXPECT_EQ(::ioctl(again, FS_IOC_SETFLAGS, &flags), 0);
  ::close(again);
  EXPECT_EQ(ReadHostFile("FIXED.IX"), "x");
}

TEST_F(HostDosTest, FileAccessIsReadAndGiven) {
  // Only root may give a file to another owner.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to nobody:nogroup needs root";
  WriteHostFile("OLD.DAT", "x");
  ASSERT_EQ(::chown("OLD.DAT", 65534, 65534), 0);
  ASSERT_EQ(::chmod("OLD.DAT", 0660), 0);
  FileAccess access;
  ASSERT_THAT(dos_.GetFileAccess("old.dat", access), DosOk());
  EXPECT_EQ(access, (FileAccess{0660, 65534, 65534}));
  WriteHostFile("NEW.DAT", "y");
  // AX 1 says that the access was given in full; AX 0 with carry clear, as in the test of a file
  // system without modes, says that it was not.
  EXPECT_THAT(dos_.SetFileAccess("new.dat", access), DosAx(1));
  FileAccess given;
  ASSERT_THAT(dos_.GetFileAccess("NEW.DAT", given), DosOk());
  EXPECT_EQ(given, access);
  EXPECT_THAT(dos_.SetFileAccess("NONE.DAT", access), DosFails(dos_error::kFileNotFound));
}

// Out of host memory (an address-space limit) while a name is looked up:
// the call fails with 8, as DOS does for want of memory, and nothing throws.
TEST_F(HostDosTest, NameLookupWithoutHostMemoryFailsWith8) {
  if (tsfx::testing::kSanitized) {
    GTEST_SKIP() << "the sanitizers' shadow memory needs a large address space";
  }
  // A directory whose listing takes far more memory than the limit leaves.
  std::filesystem::create_directory("MANY");
  // 8000 names of up to 244 bytes come to nearly 2 MB, while the limit set below leaves 512 KiB.
  // The length stays under the host's usual 255 bytes for one name.
  for (int i = 0; i < 8000; ++i) {
    WriteHostFile("MANY/" + std::string(240, 'n') + std::to_string(i), "");
  }
  const int child = RunInChild([] {
    HostDos dos;
    std::string status = ReadHostFile("/proc/self/status");
    const size_t at = status.find("VmSize:");
    if (at == std::string::npos) return 9;
    // The seven characters of "VmSize:" are skipped, stoull passes over the blanks that follow,
    // and the figure is in kB.
    const rlim_t size = std::stoull(status.substr(at + 7)) * 1024;
    // The limit lies 512 KiB above what the process already uses, so that it can go on running but
    // cannot hold the listing.
    const struct rlimit limit = {size + (512 << 10), size + (512 << 10)};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 8;
    // No exact match: the listing is searched whatever the case.
    const DosResult r = dos.Open("MANY/NONE.DAT", open_mode::kReadOnly);
    return r.carry && r.ax == dos_error::kInsufficientMemory ? 0 : 1;
  });
  EXPECT_EQ(child, 0);
}

// A file system that keeps no modes (FAT refuses chmod with EPERM): the
// access is not given, which is no failure, and the file is untouched.
TEST_F(HostDosTest, FileSystemWithoutModesLeavesTheFileAsItIs) {
  // Replaces just the two calls that set mode and owner; each sets errno and returns -1, as a
  // failing host call does. The others are inherited.
  class NoModes : public HostCalls {
   public:
    int ChangeMode(const char*, mode_t) override { return errno = EPERM, -1; }
    int ChangeOwner(const char*, uid_t, gid_t) override { return errno = EPERM, -1; }
  } no_modes;
  // A separate HostDos, since the fixture's uses the real calls. It does not own no_modes, which
  // is declared first and so outlives it.
  HostDos dos(no_modes);
  WriteHostFile("FAT.DAT", "x");
  EXPECT_THAT(dos.SetFileAccess("FAT.DAT", FileAccess{0600, 1, 1}), DosAx(0));
  EXPECT_EQ(ReadHostFile("FAT.DAT"), "x");
}

// --- Sharing -------------------------------------------------------------------

TEST_F(HostDosTest, FileOpenedNotSharedKeepsOtherProgramsOut) {
  WriteHostFile("BASE.DAT", "x");
  const uint16_t handle = MustOpen("BASE.DAT", open_mode::kReadWrite);
  // The child stands for another program with services of its own. Each return code names the step
  // that went wrong, and 0 means that every call was refused as expected.
  const int child = RunInChild([] {
    HostDos other;
    if (!(other.Open("BASE.DAT", open_mode::kReadOnly).ax == 32)) return 1;
    // Asking to share does not help: the first open decides, and it shares with no one.
    if (!(other.Open("BASE.DAT", open_mode::kShareDenyNone).ax == 32)) return 2;
    if (!(other.Create("BASE.DAT", 0).ax == 32)) return 3;
    if (!(other.Rename("BASE.DAT", "BASE.SAV").ax == 5)) return 4;
    if (!(other.Delete("BASE.DAT").ax == 5)) return 5;
    return 0;
  });
  EXPECT_EQ(child, 0) << "the first expectation that failed in the child";
  EXPECT_EQ(ReadHostFile("BASE.DAT"), "x");
  // Another open description of this program is kept out just the same.
  EXPECT_THAT(dos_.Open("BASE.DAT", open_mode::kReadOnly), DosFails(32));
  EXPECT_THAT(dos_.Close(handle), DosOk());
  EXPECT_THAT(dos_.Open("BASE.DAT", open_mode::kReadOnly), DosOk());
}

TEST_F(HostDosTest, SharedOpenTakesNoLock) {
  WriteHostFile("BASE.DAT", "x");
  MustOpen("BASE.DAT", open_mode::kReadWrite | open_mode::kShareDenyNone);
  const int child = RunInChild([] {
    HostDos other;
    // This open is not shared and still succeeds, which shows that the parent's shared handle
    // holds no lock against it.
    const DosResult r = other.Open("BASE.DAT", open_mode::kReadWrite);
    if (r.carry) return 1;
    // Closed before the rename, because the lock of this handle would otherwise refuse it with 5.
    other.Close(r.ax);
    return other.Rename("BASE.DAT", "BASE.SAV").carry ? 2 : 0;
  });
  EXPECT_EQ(child, 0);
  EXPECT_THAT(HostNames(), ElementsAre("BASE.SAV"));
}

// --- Handles and positions -----------------------------------------------------

TEST_F(HostDosTest, PositionIsKeptAcrossSeekReadAndWrite) {
  const uint16_t handle = MustCreate("POS.DAT");
  WriteText(handle, "0123456789");
  EXPECT_EQ(Position(handle), 10u);
  EXPECT_THAT(dos_.Seek(handle, seek_origin::kStart, 2), DosAx(2));
  EXPECT_EQ(ReadText(handle, 3), "234");
  EXPECT_EQ(Position(handle), 5u);
  WriteText(handle, "ab");
  EXPECT_THAT(dos_.Seek(handle, seek_origin::kEnd, -1), DosAx(9));
  EXPECT_EQ(ReadText(handle, 5), "9");
  EXPECT_EQ(ReadHostFile("POS.DAT"), "01234ab789");
}

TEST_F(HostDosTest, ReadingAtTheEndGivesNoBytes) {
  const uint16_t handle = MustCreate("EOF.DAT");
  WriteText(handle, "abc");
  uint8_t buffer[8];
  EXPECT_THAT(dos_.Read(handle, buffer), DosAx(0));
  // A position beyond the end is allowed, and reading there gives zero bytes with carry clear.
  EXPECT_THAT(dos_.Seek(handle, seek_origin::kStart, 100), DosAx(100));
  EXPECT_THAT(dos_.Read(handle, buffer), DosAx(0));
}

TEST_F(HostDosTest, SeekBeforeTheStartWrapsLikeTheDosFilePointer) {
  const uint16_t handle = MustCreate("WRAP.DAT");
  // The file is empty and the position 0, so one back is FFFFFFFFh, returned as FFFFh in both DX
  // and AX. It is no error.
  const DosResult r = dos_.Seek(handle, seek_origin::kCurrent, -1);
  EXPECT_THAT(r, DosAx(0xFFFF));
  EXPECT_EQ(r.dx, 0xFFFF);
  EXPECT_THAT(dos_.Seek(handle, 3, 0), DosFails(1));
}

TEST_F(HostDosTest, WriteOfZeroBytesSetsTheLengthToThePosition) {
  const uint16_t handle = MustCreate("CUT.DAT");
  WriteText(handle, "0123456789");
  dos_.Seek(handle, seek_origin::kStart, 4);
  // At position 4 the empty write cuts the file from ten bytes to four.
  EXPECT_THAT(dos_.Write(handle, {}), DosAx(0));
  EXPECT_EQ(ReadHostFile("CUT.DAT"), "0123");
  dos_.Seek(handle, seek_origin::kStart, 6);
  EXPECT_THAT(dos_.Write(handle, {}), DosAx(0));
  // At position 6 the same call makes the file longer, and the gap reads as zeros. The length is
  // given because the literal holds NUL bytes, where a plain C string would end.
  EXPECT_EQ(ReadHostFile("CUT.DAT"), std::string("0123\0\0", 6));
}

TEST_F(HostDosTest, FullDiskCutsAWriteShortWithoutAnError) {
  const int child = RunInChild([] {
    // The file size limit stands in for the disk: writes past it are refused.
    const rlimit limit{1000, 1000};
    ::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
    HostDos dos;
    const uint16_t handle = dos.Create("FULL.DAT", 0).ax;
    const std::string data(1500, 'x');
    const DosResult first = dos.Write(handle, Bytes(data));
    // Of 1500 bytes the first 1000 fit; the caller learns of the full disk only from the count.
    if (first.carry || first.ax != 1000) return 2;
    const DosResult second = dos.Write(handle, Bytes("more"));
    // With no room left the count is 0, and carry stays clear.
    if (second.carry || second.ax != 0) return 3;
    return 0;
  });
  EXPECT_EQ(child, 0) << "the first expectation that failed in the child";
  EXPECT_EQ(HostFileSize("FULL.DAT"), 1000);
}

TEST_F(HostDosTest, HandlesStartAtFiveAndRunOutWith4) {
  WriteHostFile("MANY.DAT", "");
  std::vector<uint16_t> handles;
  // Fills the whole table, handles 5 to 254. The opens are shared, as they all name the same file.
  for (int i = 0; i < HostDos::kHandleCount; ++i) {
    const DosResult r = dos_.Open("MANY.DAT", open_mode::kShareDenyNone);
    ASSERT_THAT(r, DosOk()) << i;
    handles.push_back(r.ax);
  }
  EXPECT_EQ(handles.front(), 5);
  // With the table full, open, create and duplicate all fail alike, since each needs a free slot.
  EXPECT_THAT(dos_.Open("MANY.DAT", open_mode::kShareDenyNone), DosFails(4));
  EXPECT_THAT(dos_.Create("OTHER.DAT", 0), DosFails(4));
  EXPECT_THAT(dos_.Duplicate(handles[0]), DosFails(4));
  EXPECT_THAT(dos_.Close(handles[7]), DosOk());
  // The slot just closed is the only free one, so its number must come back.
  EXPECT_THAT(dos_.Open("MANY.DAT", open_mode::kShareDenyNone), DosAx(handles[7]));
}

TEST_F(HostDosTest, DuplicateSharesPositionAndLockWithItsOriginal) {
  const uint16_t original = MustCreate("DUP.DAT");
  const DosResult dup = dos_.Duplicate(original);
  ASSERT_THAT(dup, DosOk());
  EXPECT_NE(dup.ax, original);
  WriteText(dup.ax, "abc");
  // The three bytes went through the duplicate, yet the original has moved too: both stand for one
  // open file.
  EXPECT_EQ(Position(original), 3u);
  EXPECT_THAT(dos_.Close(dup.ax), DosOk());  // commits: the original stays open
  // Written behind "abc" and not over it, because the shared position outlives the duplicate.
  WriteText(original, "d");
  EXPECT_EQ(ReadHostFile("DUP.DAT"), "abcd");
  // Closing the duplicate has not released the lock; that happens when the last handle of the file
  // is closed.
  EXPECT_THAT(dos_.Open("DUP.DAT", open_mode::kReadOnly), DosFails(32));
  EXPECT_THAT(dos_.Close(original), DosOk());
  EXPECT_THAT(dos_.Open("DUP.DAT", open_mode::kReadOnly), DosOk());
}

TEST_F(HostDosTest, CommitWritesTheFile) {
  const uint16_t handle = MustCreate("SUB.DAT");
  WriteText(handle, "data");
  EXPECT_THAT(dos_.Commit(handle), DosOk());
  EXPECT_EQ(ReadHostFile("SUB.DAT"), "data");
}

TEST_F(HostDosTest, ReportsDos5AndTheHostTime) {
  EXPECT_EQ(dos_.GetVersion().major, 5);
  EXPECT_EQ(dos_.GetVersion().minor, 0);
  const DosTime t = dos_.GetTime();
  // The time itself cannot be foreseen, so only the ranges of its fields are checked.
  EXPECT_LT(t.hours, 24);
  EXPECT_LT(t.minutes, 60);
  EXPECT_LT(t.seconds, 60);
  EXPECT_LT(t.hundredths, 100);
}

TEST_F(HostDosTest, PendingBreakEndsTheProgramAtTheNextCall) {
  // The statement runs in a child process, so the break requested there never becomes pending in
  // this one. GetVersion touches no file and still ends the program, as the check comes first in
  // every DOS call.
  EXPECT_EXIT(
      {
        RequestBreak();
        dos_.GetVersion();
      },
      ExitedWithCode(kBreakExitCode), "");
}

// --- Critical errors -------------------------------------------------------------

// Answers from a script (the last answer repeats) and counts the calls.
class ScriptedHandler : public CriticalErrorHandler {
 public:
  // The script must hold at least one answer, since the index into it is worked out as a count
  // minus one.
  explicit ScriptedHandler(std::vector<CriticalAction> answers) : answers_(std::move(answers)) {}
  CriticalAction OnCriticalError(uint8_t error_code) override {
    codes.push_back(error_code);
    // Lets a test change the host between the error and the answer, so that a retry can meet a
    // different state.
    if (before_answer) before_answer();
    // The code is already recorded, so the first call finds size 1 and takes answer 0. With a
    // script of one answer, the fourth call gives min(4, 1) - 1 = 0 again.
    const size_t i = std::min(codes.size(), answers_.size()) - 1;
    return answers_[i];
  }
  std::vector<uint8_t> codes;
  std::function<void()> before_answer;

 private:
  std::vector<CriticalAction> answers_;
};

// A hook as the engine installs one: sees the error, then passes it on.
class ChainedHook : public CriticalErrorHandler {
 public:
  // The previous handler is not owned; it must not be null and has to stay alive as long as the
  // hook may be called.
  explicit ChainedHook(CriticalErrorHandler* previous) : previous_(previous) {}
  CriticalAction OnCriticalError(uint8_t error_code) override {
    seen = error_code;
    return previous_->OnCriticalError(error_code);
  }
  uint8_t seen = 0;

 private:
  CriticalErrorHandler* previous_;
};

// A FIFO with no reader is a device that is not ready: opening it for
// writing is a real host error (ENXIO) that DOS would raise as critical.
class HostCriticalErrorTest : public HostDosTest {
 protected:
  void SetUp() override {
    // Nothing opens the FIFO for reading, which is what makes the open for writing fail.
    ASSERT_EQ(::mkfifo("PRINTER", 0600), 0);
    (void)TakeLastCriticalErrorCode();
  }
  DosResult OpenPrinter() { return dos_.Open("printer", open_mode::kWriteOnly); }
};

TEST_F(HostCriticalErrorTest, DefaultHandlerFailsTheCallWith83) {
  EXPECT_THAT(OpenPrinter(), DosFails(83));
  // Taking the code also clears it, so the second take gives 0. The code belongs to the process,
  // which is why SetUp empties it first.
  EXPECT_EQ(TakeLastCriticalErrorCode(), critical_error::kDriveNotReady);
  EXPECT_EQ(TakeLastCriticalErrorCode(), 0);
}

TEST_F(HostCriticalErrorTest, InstalledHookSeesTheErrorFirst) {
  ChainedHook hook(dos_.GetCriticalErrorVector());
  dos_.SetCriticalErrorVector(&hook);
  EXPECT_THAT(OpenPrinter(), DosFails(83));
  EXPECT_EQ(hook.seen, critical_error::kDriveNotReady);
  // The default handler at the end of the chain still kept the code, because the hook passed the
  // error on.
  EXPECT_EQ(TakeLastCriticalErrorCode(), critical_error::kDriveNotReady);
}

TEST_F(HostCriticalErrorTest, RetryRepeatsTheHostCall) {
  ScriptedHandler handler({CriticalAction::kRetry});
  int reader = -1;
  // Opening the reading end without blocking returns at once even with no writer there. From then
  // on the FIFO has a reader, so the repeated open succeeds.
  handler.before_answer = [&] { reader = ::open("PRINTER", O_RDONLY | O_NONBLOCK); };
  dos_.SetCriticalErrorVector(&handler);
  EXPECT_THAT(OpenPrinter(), DosOk());  // the printer became ready
  EXPECT_EQ(handler.codes.size(), 1u);
  ::close(reader);
}

TEST_F(HostCriticalErrorTest, RetryGivesUpAfterAFewTries) {
  ScriptedHandler handler({CriticalAction::kRetry});
  dos_.SetCriticalErrorVector(&handler);
  EXPECT_THAT(OpenPrinter(), DosFails(83));
  // The first failure and the three retries each ask the handler, which makes four calls. Its last
  // "retry" is no longer followed.
  EXPECT_EQ(handler.codes.size(), size_t{HostDos::kMaxCriticalRetries} + 1);
}

// "Ignore" gives a call carry clear with AX 0; an open has no handle to give,
// so it fails as for "fail".
TEST_F(HostCriticalErrorTest, IgnoreOnAnOpenGivesNoHandle) {
  ScriptedHandler handler({CriticalAction::kIgnore});
  dos_.SetCriticalErrorVector(&handler);
  EXPECT_THAT(OpenPrinter(), DosFails(83));
}

TEST_F(HostCriticalErrorTest, AbortEndsTheProgram) {
  ScriptedHandler handler({CriticalAction::kAbort});
  dos_.SetCriticalErrorVector(&handler);
  // The call fails; the program ends at the next call, as for a break.
  EXPECT_EXIT(
      {
        if (OpenPrinter().carry) dos_.GetVersion();
      },
      ExitedWithCode(kCriticalAbortExitCode), "");
}

// ---------------------------------------------------------------------------
// Files beyond the 32-bit file pointer.

constexpr uint64_t k4GiB = uint64_t{1} << 32;

// A sparse file of the given size with "TAIL" in its last four bytes.
void MakeSparseFile(const std::string& path, uint64_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Sets the length without writing the bytes, so a file of 4 GiB takes up hardly any disk space.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ASSERT_EQ(::pwrite(fd, "TAIL", 4, static_cast<off_t>(size - 4)), 4);
  ::close(fd);
}

class LargeFileTest : public HostDosTest {
 protected:
  // Positions the handle at 4 GiB - 100 with a seek from the start and a
  // seek on from there (a 32-bit offset reaches only 2 GiB at a time).
  void SeekNearTheLimit(uint16_t handle) {
    // INT32_MAX is 2^31 - 1. Adding INT32_MAX - 98, which is 2^31 - 99, gives 2^32 - 100.
    ASSERT_THAT(dos_.Seek(handle, seek_origin::kStart, INT32_MAX), DosOk());
    ASSERT_THAT(dos_.Seek(handle, seek_origin::kCurrent, INT32_MAX - 98), DosOk());
    ASSERT_EQ(Position(handle), k4GiB - 100);
  }
};

TEST_F(LargeFileTest, ReadReachingBeyondFourGiBIsAnErrorNotAShortRead) {
  MakeSparseFile("BIG.DAT", k4GiB + 1000);
  const uint16_t h = MustOpen("BIG.DAT", open_mode::kReadOnly);
  SeekNearTheLimit(h);
  // 221 bytes from 4 GiB - 100 would reach 121 bytes past the limit. The file goes on there, so a
  // short count would wrongly announce its end.
  uint8_t buffer[221];
  EXPECT_THAT(dos_.Read(h, buffer), DosFails(dos_error::kSeekError));
  EXPECT_EQ(Position(h), k4GiB - 100);  // nothing moved
  // Below the limit the bytes are read as usual.
  EXPECT_THAT(dos_.Read(h, {buffer, 100}), DosAx(100));
}

TEST_F(LargeFileTest, FileOfExactlyFourGiBEndsThereWithoutWrapping) {
  MakeSparseFile("EXACT.DAT", k4GiB);
  const uint16_t h = MustOpen("EXACT.DAT", open_mode::kReadOnly);
  SeekNearTheLimit(h);
  // The same read as on the larger file, but here nothing lies beyond 4 GiB, so 100 bytes are a
  // true end of file.
  EXPECT_EQ(ReadText(h, 221).size(), 100u);  // the end of the file
  // The pointer stands at 4 GiB: a further read finds nothing, and never
  // the file's first bytes.
  EXPECT_EQ(ReadText(h, 4), "");
  // A position of exactly 2^32 would be returned as 0 in DX:AX, so the call fails instead. For the
  // same reason the Position helper cannot be used here.
  EXPECT_THAT(dos_.Seek(h, seek_origin::kCurrent, 0), DosFails(dos_error::kSeekError));
}

TEST_F(LargeFileTest, SeekToTheEndOfALargerFileIsRefused) {
  MakeSparseFile("BIG.DAT", k4GiB + 1000);
  const uint16_t h = MustOpen("BIG.DAT", open_mode::kReadOnly);
  EXPECT_THAT(dos_.Seek(h, seek_origin::kEnd, 0), DosFails(dos_error::kSeekError));
  // The end lies 1000 bytes past the limit, so 2000 back is 1000 below it. It is the resulting
  // position that counts, not where the end lies.
  EXPECT_THAT(dos_.Seek(h, seek_origin::kEnd, -2000), DosOk());  // 4 GiB - 1000
  EXPECT_EQ(Position(h), k4GiB - 1000);
}

TEST_F(LargeFileTest, WriteReachingBeyondFourGiBIsAnError) {
  MakeSparseFile("BIG.DAT", k4GiB - 100);
  const uint16_t h = MustOpen("BIG.DAT", open_mode::kReadWrite);
  SeekNearTheLimit(h);
  const std::string record(221, 'R');
  EXPECT_THAT(dos_.Write(h, Bytes(record)), DosFails(dos_error::kSeekError));
  // The write is refused as a whole: not even the 100 bytes that fit are written, unlike on a full
  // disk.
  EXPECT_EQ(HostFileSize("BIG.DAT"), static_cast<int64_t>(k4GiB - 100));
  WriteText(h, std::string(100, 'R'));  // up to the limit it fits
}

// ---------------------------------------------------------------------------
// Other programs' locks and changes.

TEST_F(HostDosTest, ARecordLockOfAnotherProgramKeepsANonSharedOpenOut) {
  WriteHostFile("DB.DAT", "records of another program");
  // A read lock counts as well, because an open that is not shared tolerates no other holder.
  for (const int type : {F_WRLCK, F_RDLCK}) {
    SCOPED_TRACE(type == F_WRLCK ? "write lock" : "read lock");
    EXPECT_TRUE(::tsfx::testing::WhileAnotherProgram(
        [&] { return ::tsfx::testing::HoldRecordLock("DB.DAT", type); },
        [&] {
          EXPECT_THAT(dos_.Open("DB.DAT", open_mode::kReadWrite),
                      DosFails(dos_error::kSharingViolation));
          EXPECT_THAT(dos_.Rename("DB.DAT", "DB.SAV"), DosFails(dos_error::kAccessDenied));
          EXPECT_THAT(dos_.Delete("DB.DAT"), DosFails(dos_error::kAccessDenied));
        }));
  }
  // The locks went with the program that held them, so the same open now succeeds.
  EXPECT_THAT(dos_.Open("DB.DAT", open_mode::kReadWrite), DosOk());
}

TEST_F(HostDosTest, ANonSharedOpenKeepsRecordLockersOut) {
  WriteHostFile("DB.DAT", "ours");
  const uint16_t h = MustOpen("DB.DAT", open_mode::kReadWrite);
  // The child exits with 1 when it cannot get the lock, which is the outcome wanted here. After
  // the close the same attempt must return 0.
  const int code =
      RunInChild([] { return ::tsfx::testing::HoldRecordLock("DB.DAT", F_WRLCK) ? 0 : 1; });
  EXPECT_EQ(code, 1);
  EXPECT_THAT(dos_.Close(h), DosOk());
  EXPECT_EQ(RunInChild([] { return ::tsfx::testing::HoldRecordLock("DB.DAT", F_WRLCK) ? 0 : 1; }),
            0);
}

TEST_F(HostDosTest, FileStampChangesWithEveryChangeOfTheFile) {
  WriteHostFile("DB.SAV", "0123456789");
  FileStamp before;
  ASSERT_THAT(dos_.GetFileStamp("db.sav", before), DosOk());
  FileStamp again;
  // Opening and reading may change the host's access time, so the stamp must not depend on that.
  const uint16_t h = MustOpen("DB.SAV", open_mode::kReadOnly);
  (void)ReadText(h, 10);  // reading changes nothing
  ASSERT_THAT(dos_.GetFileStamp("DB.SAV", again), DosOk());
  EXPECT_EQ(again, before);

  // An append by a program that takes no lock at all.
  const int fd = ::open("DB.SAV", O_WRONLY | O_APPEND);
  // Written past the services, so they can learn of the change only by asking the host again.
  ASSERT_EQ(::write(fd, "X", 1), 1);
  ::close(fd);
  FileStamp after;
  ASSERT_THAT(dos_.GetFileStamp("DB.SAV", after), DosOk());
  EXPECT_NE(after, before);
  EXPECT_EQ(after.size, 11u);

  FileStamp none;
  EXPECT_THAT(dos_.GetFileStamp("GONE.SAV", none), DosFails(dos_error::kFileNotFound));
}

TEST_F(HostDosTest, DevicesAndPipesHaveTheDeviceAttribute) {
  ASSERT_EQ(::mkfifo("PIPE.DAT", 0600), 0);
  EXPECT_THAT(dos_.GetAttributes("PIPE.DAT"), DosAx(attribute::kDevice));
  // A full host path with forward slashes is accepted as a DOS name, and a character device reads
  // like a pipe.
  EXPECT_THAT(dos_.GetAttributes("/dev/null"), DosAx(attribute::kDevice));
}

// Under a file-size limit the write comes back short, as on a full disk,
// instead of the signal ending the program.
TEST_F(HostDosTest, FileSizeLimitGivesAShortWrite) {
  const int code = RunInChild([] {
    // The signal is not ignored here, unlike in the full disk test, so the services alone have to
    // keep it from ending the child.
    HostDos dos;
    const struct rlimit limit = {300, 300};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    const DosResult created = dos.Create("LIMITED.DAT", 0);
    if (created.carry) return 4;
    const std::string bytes(221, 'R');
    const DosResult first = dos.Write(created.ax, Bytes(bytes));
    const DosResult second = dos.Write(created.ax, Bytes(bytes));
    // The first 221 bytes fit under the limit of 300; of the second 221 only 300 - 221 = 79 do.
    return !first.carry && first.ax == 221 && !second.carry && second.ax == 79 ? 0 : 5;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(HostFileSize("LIMITED.DAT"), 300);
}

}  // namespace
}  // namespace tsfx::platform

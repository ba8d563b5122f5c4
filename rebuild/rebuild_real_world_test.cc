// The rebuild against the real world around it, through the real host
// calls: names that two entries match whatever their case, a data file
// longer than the engine can address, another program with the file open
// (locked or not) before or during the run, a saved copy that cannot be
// read, files no one may change, too few open files, the old file's owner
// and mode, and a kill at every DOS call. Every refusal comes before
// anything is changed; nothing a user had is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/status.h"
#include "engine/data/database.h"
#include "engine/isam/isam.h"
#include "platform/dos/dos_services.h"
#include "testing/other_program.h"
#include "testing/rebuild_fixture.h"

namespace tsfx::rebuild::testing {
namespace {

using engine::testing::HostFileExists;
using engine::testing::ReadHostFile;
using engine::testing::WriteHostFile;
using tsfx::testing::SetImmutable;

// What a directory holds, as far as a user would miss it: each entry's
// size, mode, owner and group, and the bytes of every small file (a
// sparse file of gigabytes is compared by its size alone).
using Entry = std::tuple<int64_t, uint32_t, uint32_t, uint32_t, Bytes>;
std::map<std::string, Entry> Listing() {
  std::map<std::string, Entry> entries;
  for (const auto& item : std::filesystem::directory_iterator(".")) {
    struct stat st {};
    if (::lstat(item.path().c_str(), &st) != 0) continue;
    Bytes bytes;
    if (S_ISREG(st.st_mode) && st.st_size < (int64_t{1} << 20)) {
      bytes = ReadHostFile(item.path().string());
    }
    entries[item.path().filename().string()] = {st.st_size, st.st_mode, st.st_uid, st.st_gid,
                                                bytes};
  }
  return entries;
}

class RealWorldTest : public RebuildTest {
 protected:
  void SetUp() override {
    RebuildTest::SetUp();
    WriteHostFile("BASE.DAT", old_image_);
  }
  void TearDown() override {
    for (const char* name : {"BASE.IX", "BASE.DIA"}) (void)SetImmutable(name, false);
    RebuildTest::TearDown();
  }

  const std::vector<Bytes> live_ = {LiveRecord(1), LiveRecord(3), LiveRecord(4)};
  const Bytes old_image_ =
      OldFileImage({LiveRecord(1), ReleasedRecord(2, -1), LiveRecord(3), LiveRecord(4)});
};

// --- Refusals before anything is changed -----------------------------------

struct Refusal {
  const char* name;
  std::function<bool()> prepare;  // false: the case cannot be made here (skipped)
  std::function<bool()> hold;     // in another program while the rebuild runs, if any
  int16_t code;
};

class RefusalBeforeTheMoveTest : public RealWorldTest,
                                 public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalBeforeTheMoveTest, LeavesEveryFileAsItWas) {
  if (!GetParam().prepare()) GTEST_SKIP() << "this file system or process cannot make the case";
  const auto before = Listing();
  ASSERT_TRUE(RebuildFailsWith(GetParam().code, GetParam().hold));
  EXPECT_EQ(Listing(), before);
  EXPECT_EQ(dos().open_handles(), 0);
}

bool Twin(const char* name, const Bytes& bytes) {
  WriteHostFile(name, bytes);
  return true;
}

// A file held open by another program with no lock of any kind.
bool HoldOpen(const char* path) { return ::open(path, O_RDWR) >= 0; }

bool SparseFile(const char* path, off_t length) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const bool done = fd >= 0 && ::ftruncate(fd, length) == 0;
  if (fd >= 0) ::close(fd);
  return done;
}

bool OnlyASavedCopy(const std::function<bool()>& make_it) {
  return std::remove("BASE.DAT") == 0 && make_it();
}

const Refusal kRefusals[] = {
    // Another database of the same name in another case.
    {"DataFileTwin", [] { return Twin("base.dat", LiveRecord(9)); }, nullptr,
     engine::kErrAmbiguousName},
    {"IndexFileTwin", [] { return Twin("BASE.IX", Bytes(10, 1)) && Twin("Base.ix", Bytes(10, 2)); },
     nullptr, engine::kErrAmbiguousName},
    {"SavedCopyTwins",
     [] { return Twin("base.sav", LiveRecord(8)) && Twin("BASE.sav", LiveRecord(7)); }, nullptr,
     engine::kErrAmbiguousName},
    {"JournalTwins", [] { return Twin("base.dia", Bytes(4, 0)) && Twin("BASE.DIA", Bytes(4, 0)); },
     nullptr, engine::kErrAmbiguousName},
    {"LogTwins", [] { return Twin("base.msg", Bytes(4, 0)) && Twin("Base.MSG", Bytes(4, 0)); },
     nullptr, engine::kErrAmbiguousName},
    // Longer than 2^31 - 1 bytes: the data file, or the saved copy resumed from.
    {"DataFileOf3GiB", [] { return SparseFile("BASE.DAT", off_t{3} << 30); }, nullptr,
     engine::kErrFileTooLarge},
    {"DataFileOf6GiB", [] { return SparseFile("BASE.DAT", off_t{6} << 30); }, nullptr,
     engine::kErrFileTooLarge},
    {"SavedCopyOf3GiB",
     [] { return OnlyASavedCopy([] { return SparseFile("BASE.SAV", off_t{3} << 30); }); }, nullptr,
     engine::kErrFileTooLarge},
    // Open in another program without any lock.
    {"DataFileOpenElsewhere", [] { return true; }, [] { return HoldOpen("BASE.DAT"); },
     engine::kErrFileInUse},
    {"SavedCopyOpenElsewhere", [] { return std::rename("BASE.DAT", "BASE.SAV") == 0; },
     [] { return HoldOpen("BASE.SAV"); }, engine::kErrFileInUse},
    // A saved copy to resume from that is no file to read.
    {"SavedCopyIsADirectory",
     [] { return OnlyASavedCopy([] { return ::mkdir("BASE.SAV", 0755) == 0; }); }, nullptr,
     engine::kErrSavedCopyUnusable},
    {"SavedCopyIsAPipe",
     [] { return OnlyASavedCopy([] { return ::mkfifo("BASE.SAV", 0600) == 0; }); }, nullptr,
     engine::kErrSavedCopyUnusable},
    {"ReadOnlySavedCopy",
     [] {
       return OnlyASavedCopy([] {
         WriteHostFile("BASE.SAV", LiveRecord(5));
         return ::chmod("BASE.SAV", 0444) == 0;
       });
     },
     nullptr, engine::kErrSavedCopyUnusable},
    // Files no one may change: the rename would be refused, or the old
    // index and journal could not be replaced.
    {"ImmutableDataFile", [] { return SetImmutable("BASE.DAT", true); }, nullptr,
     engine::kErrCannotRename},
    {"ImmutableIndexFile",
     [] { return Twin("BASE.IX", Bytes(10, 1)) && SetImmutable("BASE.IX", true); }, nullptr,
     engine::kErrCannotRename},
    {"ImmutableJournalFile",
     [] { return Twin("BASE.DIA", Bytes(4, 0)) && SetImmutable("BASE.DIA", true); }, nullptr,
     engine::kErrCannotRename},
};

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalBeforeTheMoveTest, ::testing::ValuesIn(kRefusals),
                         CaseName<RefusalBeforeTheMoveTest::ParamType>);

// With fewer open files allowed than the run holds at once, the run stops
// before the move with "too many open files" instead of halfway.
TEST_F(RealWorldTest, TooFewOpenFilesAreMetBeforeTheMove) {
  const auto before = Listing();
  auto rebuild_with_few_files = [this] {
    // Room for exactly three more descriptors: the limit lies just above the
    // third free descriptor number (the kernel gives the lowest free one).
    int highest = -1;
    std::vector<int> taken;
    for (int i = 0; i < 3; ++i) taken.push_back(highest = ::open("/", O_PATH));
    for (const int fd : taken) ::close(fd);
    const auto allowed = static_cast<rlim_t>(highest + 1);
    const struct rlimit limit = {allowed, allowed};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(3);
    Rebuild();
    std::_Exit(engine::IsamError == engine::kErrTooManyOpenFiles ? 0 : 4);
  };
  EXPECT_EXIT(rebuild_with_few_files(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Listing(), before);
}

// --- Another program during the run ----------------------------------------

// Another program opens the saved copy while the copy pass reads it: its
// open waits only until the next DOS call lets the lease go, and the saved
// copy is kept with everything in it.
TEST_F(RealWorldTest, SavedCopyOpenedDuringTheCopyIsKept) {
  pid_t opener = -1;
  engine::SetProgressHook([&](int16_t key, int32_t read, int32_t, uint8_t*, uint16_t) {
    if (key != 0 || read != 1) return;
    opener = ::fork();
    if (opener == 0) {
      const int fd = ::open("BASE.SAV", O_RDONLY);
      ::_exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(opener, &status, WNOHANG) == 0) {
      (void)engine::FileExistsByName("BASE.SAV");
      ::usleep(1000);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  });

  Rebuild();

  EXPECT_ISAM_ERROR(engine::kErrSavedCopyOpened);
  EXPECT_GT(opener, 0);
  EXPECT_EQ(ReadHostFile("BASE.SAV"), old_image_);
  EXPECT_EQ(dos().open_handles(), 0);
  // The README's way out: the new files go, and the run resumes from the
  // saved copy.
  engine::SetProgressHook(nullptr);
  std::remove("BASE.DAT");
  std::remove("BASE.IX");
  engine::ResetStatus();
  Rebuild();
  ASSERT_ISAM_OK();
  EXPECT_EQ(ReadHostFile("BASE.DAT"), NewFileImage(live_));
  EXPECT_FALSE(HostFileExists("BASE.SAV"));
}

// --- What the new files are ------------------------------------------------

// The host application's users keep their access: the new data and index
// files take the old data file's mode, owner and group.
TEST_F(RealWorldTest, NewFilesTakeTheOldDataFilesModeOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to nobody:nogroup needs root";
  ASSERT_EQ(::chown("BASE.DAT", 65534, 65534), 0);
  ASSERT_EQ(::chmod("BASE.DAT", 0660), 0);

  Rebuild();

  ASSERT_ISAM_OK();
  for (const char* name : {"BASE.DAT", "BASE.IX"}) {
    struct stat st {};
    ASSERT_EQ(::stat(name, &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << name;
    EXPECT_EQ(st.st_uid, 65534u) << name;
    EXPECT_EQ(st.st_gid, 65534u) << name;
  }
  EXPECT_EQ(ReadHostFile("BASE.DAT"), NewFileImage(live_));
}

// The duplicate-key log is a new file of the database too.
TEST_F(RealWorldTest, DuplicateKeyLogTakesTheOldDataFilesAccess) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to nobody:nogroup needs root";
  ASSERT_EQ(::chown("BASE.DAT", 65534, 65534), 0);
  ASSERT_EQ(::chmod("BASE.DAT", 0640), 0);
  engine::KeyLayoutTable unique = HostKeyLayout();
  for (engine::KeyLayout& key : unique) key.AllowDuplicates = false;

  Rebuild(
      "BASE", KeepLive, [](uint8_t*, int16_t key) { return key == 1 ? "SAME" : ""; }, unique);

  ASSERT_ISAM_OK();
  struct stat st {};
  ASSERT_EQ(::stat("BASE.MSG", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

// Killed at any DOS call of the rebuild (kill -9: what reached the host
// stays, nothing more), a new data file that looks finished is the complete
// one: it carries the unfinished mark from its first byte on disk.
TEST_F(RealWorldTest, KillAtEveryCallNeverLeavesAnEmptyDataFileThatLooksFinished) {
  const Bytes complete = NewFileImage(live_);
  bool through = false;
  int looked_at = 0;
  for (int n = 1; !through && n < 2000; ++n) {
    std::remove("BASE.SAV");
    std::remove("BASE.IX");
    WriteHostFile("BASE.DAT", old_image_);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dos().CrashAtCall(n, 77);
      Rebuild();
      std::_Exit(engine::IsamSuccess ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 5) << "the run failed at call " << n;
    through = WEXITSTATUS(status) == 0;
    if (!HostFileExists("BASE.SAV")) continue;  // the old data file was not moved yet
    const Bytes data = ReadHostFile("BASE.DAT");
    ++looked_at;
    if (data.size() > engine::data_header::kModified && data[engine::data_header::kModified] == 0) {
      EXPECT_EQ(data, complete) << "killed at call " << n;
    }
  }
  EXPECT_TRUE(through);
  EXPECT_GT(looked_at, 0);
}

}  // namespace
}  // namespace tsfx::rebuild::testing

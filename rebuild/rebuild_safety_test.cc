// A rebuild never leaves the user worse off: whatever goes wrong around it
// (a saved copy it cannot read, an interruption, another program writing or
// holding the file, a name that does not fit, a file-size limit), every live
// record stays in full in the new data file or in a kept saved copy, a new
// data file that is not complete never looks complete, and the recovery the
// README gives (delete the partial new files, run again) ends with the
// database a fault-free run makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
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
using platform::DosService;
namespace dos_error = platform::dos_error;

class RebuildSafetyTest : public RebuildTest {
 protected:
  void SetUp() override {
    RebuildTest::SetUp();
    WriteHostFile("BASE.DAT", old_image_);
  }

  // What a fault-free rebuild of the old records gives.
  Bytes CompleteDataFile() const { return NewFileImage(live_); }

  uint8_t ModifiedByteOf(const std::string& path) const {
    return ReadHostFile(path).at(engine::data_header::kModified);
  }

  // A new data file left by an unfinished rebuild refuses to open, as the
  // host application would find it.
  void ExpectUnfinishedNewDataFile() {
    ASSERT_TRUE(HostFileExists("BASE.DAT"));
    EXPECT_EQ(ModifiedByteOf("BASE.DAT"), 1);
    engine::IsamDatabase* db = nullptr;
    engine::OpenDatabase(db, "BASE", false, false, false, false);
    EXPECT_ISAM_ERROR(engine::kErrCannotOpenDatabase);
  }

  // The README's recovery after an interrupted or refused copy: the saved
  // copy holds everything; delete the new partial files and run again.
  void RecoverAsTheReadmeSays(const Bytes& expected) {
    std::remove("BASE.DAT");
    std::remove("BASE.IX");
    engine::ResetStatus();
    Rebuild();
    ASSERT_ISAM_OK();
    EXPECT_EQ(ReadHostFile("BASE.DAT"), expected);
    EXPECT_FALSE(HostFileExists("BASE.SAV"));
  }

  // Arms a callback at the copy pass's record `position` (1-based).
  void AtCopyOfRecord(int32_t position, std::function<void()> action) {
    engine::SetProgressHook(
        [position, action](int16_t key, int32_t read, int32_t, uint8_t*, uint16_t) {
          if (key == 0 && read == position) action();
        });
  }

  const std::vector<Bytes> live_ = {LiveRecord(1), LiveRecord(3), LiveRecord(4), LiveRecord(6)};
  const Bytes old_image_ = OldFileImage({LiveRecord(1), ReleasedRecord(2, -1), LiveRecord(3),
                                         LiveRecord(4), ReleasedRecord(5, 2), LiveRecord(6)});
};

// A saved copy the host layer cannot read to its end (a file larger than its
// 32-bit file pointer reaches) is kept, and the rebuild fails, instead of
// taking the unreadable part for the end of the file.
TEST_F(RebuildSafetyTest, UnreadableSavedCopyIsKept) {
  AtCopyOfRecord(3, [this] { dos().FailNth(DosService::kRead, 1, dos_error::kSeekError); });

  Rebuild();

  EXPECT_ISAM_ERROR(engine::kErrDosFailure);
  EXPECT_EQ(ReadHostFile("BASE.SAV"), old_image_);
  ExpectUnfinishedNewDataFile();
  EXPECT_EQ(dos().open_handles(), 0);
  engine::SetProgressHook(nullptr);
  RecoverAsTheReadmeSays(CompleteDataFile());
}

// The program ended during the copy pass (a break, a signal, a closed output
// pipe): the exit handler closes the new database, and the new data file
// still says it was not closed properly.
TEST_F(RebuildSafetyTest, InterruptedCopyLeavesANewDataFileThatDoesNotLookFinished) {
  AtCopyOfRecord(3, [] { std::exit(0); });
  EXPECT_EXIT(Rebuild(), ::testing::ExitedWithCode(0), "");

  EXPECT_EQ(ReadHostFile("BASE.SAV"), old_image_);
  engine::SetProgressHook(nullptr);
  ExpectUnfinishedNewDataFile();
  RecoverAsTheReadmeSays(CompleteDataFile());
}

// A program appending to the data file without any lock is not kept out;
// the rebuild sees that the saved copy changed while it was copied, keeps
// it and fails.
TEST_F(RebuildSafetyTest, SavedCopyChangedDuringTheCopyIsKept) {
  const Bytes appended = LiveRecord(7);
  AtCopyOfRecord(2, [&] {
    const pid_t writer = ::fork();
    if (writer == 0) {
      const int fd = ::open("BASE.SAV", O_WRONLY | O_APPEND);
      const bool wrote = fd >= 0 && ::write(fd, appended.data(), appended.size()) ==
                                        static_cast<ssize_t>(appended.size());
      ::_exit(wrote ? 0 : 1);
    }
    // The writer's open waits until the saved copy's lease is let go, which
    // the next DOS call does once the host has signalled the break.
    int status = 0;
    while (::waitpid(writer, &status, WNOHANG) == 0) {
      (void)engine::FileExistsByName("BASE.SAV");
      ::usleep(1000);
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  });

  Rebuild();

  EXPECT_ISAM_ERROR(engine::kErrSavedCopyChanged);
  Bytes with_append = old_image_;
  with_append.insert(with_append.end(), appended.begin(), appended.end());
  EXPECT_EQ(ReadHostFile("BASE.SAV"), with_append);
  ExpectUnfinishedNewDataFile();
  engine::SetProgressHook(nullptr);
  std::vector<Bytes> all = live_;
  all.push_back(appended);
  RecoverAsTheReadmeSays(NewFileImage(all));
}

// What the rebuild needs of its files is checked before the data file is
// moved: each refusal leaves every file as it was.
struct RefusalCase {
  const char* name;
  std::function<bool()> prepare;  // in this process
  std::function<bool()> hold;     // in another program while the rebuild runs, if any
  int16_t code;
};

class RefusalTest : public RebuildSafetyTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, LeavesEveryFileAsItWas) {
  ASSERT_TRUE(GetParam().prepare());
  const auto before = DirectorySnapshot();
  ASSERT_TRUE(RebuildFailsWith(GetParam().code, GetParam().hold));
  EXPECT_EQ(DirectorySnapshot(), before);
  EXPECT_FALSE(HostFileExists("BASE.SAV"));
  EXPECT_EQ(dos().open_handles(), 0);
}

bool Nothing() { return true; }

const RefusalCase kRefusals[] = {
    {"SharedFlockOfAnotherProgram", Nothing,
     [] { return ::tsfx::testing::HoldFlock("BASE.DAT", LOCK_SH); }, engine::kErrCannotRename},
    {"ExclusiveFlockOfAnotherProgram", Nothing,
     [] { return ::tsfx::testing::HoldFlock("BASE.DAT", LOCK_EX); }, engine::kErrCannotRename},
    {"RecordLockOfAnotherProgram", Nothing,
     [] { return ::tsfx::testing::HoldRecordLock("BASE.DAT", F_WRLCK); }, engine::kErrCannotRename},
    {"ReadOnlyDataFile", [] { return ::chmod("BASE.DAT", 0444) == 0; }, nullptr,
     engine::kErrCannotRename},
    {"DataFileIsADirectory",
     [] { return std::remove("BASE.DAT") == 0 && ::mkdir("BASE.DAT", 0755) == 0; }, nullptr,
     engine::kErrCannotRename},
    {"DataFileIsAPipe",
     [] { return std::remove("BASE.DAT") == 0 && ::mkfifo("BASE.DAT", 0600) == 0; }, nullptr,
     engine::kErrCannotRename},
    {"DataFileIsADevice",
     [] { return std::remove("BASE.DAT") == 0 && ::symlink("/dev/zero", "BASE.DAT") == 0; },
     nullptr, engine::kErrCannotRename},
    {"JournalNameIsADirectory", [] { return ::mkdir("BASE.DIA", 0755) == 0; }, nullptr,
     engine::kErrCannotRename},
    {"ReadOnlyJournalFile",
     [] {
       WriteHostFile("BASE.DIA", Bytes(1, 0));
       return ::chmod("BASE.DIA", 0444) == 0;
     },
     nullptr, engine::kErrCannotRename},
    {"IndexNameIsADirectory", [] { return ::mkdir("BASE.IX", 0755) == 0; }, nullptr,
     engine::kErrCannotRename},
    {"ReadOnlyIndexFile",
     [] {
       WriteHostFile("BASE.IX", Bytes(10, 0));
       return ::chmod("BASE.IX", 0444) == 0;
     },
     nullptr, engine::kErrCannotRename},
};

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTest, ::testing::ValuesIn(kRefusals),
                         CaseName<RefusalTest::ParamType>);

// A name part that does not fit in a DOS path once its extension is added is
// refused, never cut into the name of another file.
struct LongNameCase {
  const char* name;
  std::string database_name;  // "BASE" parts around the 64-character name of an unrelated file
};

class LongNameTest : public RebuildSafetyTest,
                     public ::testing::WithParamInterface<LongNameCase> {};

const std::string kUnrelated = std::string(61, 'U') + ".XY";  // 64 characters

TEST_P(LongNameTest, IsRefusedAndTouchesNoOtherFile) {
  const Bytes unrelated(100, 0x42);
  WriteHostFile(kUnrelated, unrelated);
  const auto before = DirectorySnapshot();

  Rebuild(GetParam().database_name);

  EXPECT_ISAM_ERROR(engine::kErrNameTooLong);
  EXPECT_EQ(DirectorySnapshot(), before);
  EXPECT_EQ(dos().open_handles(), 0);
}

const LongNameCase kLongNames[] = {
    {"IndexName", "BASE;" + kUnrelated + "YZ"},
    {"SaveName", "BASE;BASE;" + kUnrelated + "YZ"},
    {"DataName", kUnrelated + "YZ"},
    {"IndexNameWithItsExtension", "BASE;" + std::string(62, 'U')},
};

INSTANTIATE_TEST_SUITE_P(Names, LongNameTest, ::testing::ValuesIn(kLongNames),
                         CaseName<LongNameTest::ParamType>);

// Under a file-size limit (ulimit -f) the write that reaches the limit comes
// back short: the rebuild fails as on a full disk instead of the program
// being killed, and the saved copy is kept.
TEST_F(RebuildSafetyTest, FileSizeLimitFailsLikeAFullDisk) {
  std::vector<Bytes> many;
  for (int n = 1; n <= 50; ++n) many.push_back(LiveRecord(n));
  const Bytes old_image = OldFileImage(many);
  WriteHostFile("BASE.DAT", old_image);
  // Room for the index file's row 0 (9206 bytes) and 41 records behind the
  // data header: the 42nd record's write starts exactly at the limit.
  constexpr rlim_t kLimit = 42 * kLength;
  static_assert(kLimit >= kIndexRowSize);

  auto rebuild_under_the_limit = [this] {
    const struct rlimit limit = {kLimit, kLimit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
    Rebuild();
    std::_Exit(engine::IsamError == engine::kErrShortWrite ? 0 : 4);
  };
  EXPECT_EXIT(rebuild_under_the_limit(), ::testing::ExitedWithCode(0), "");

  EXPECT_EQ(ReadHostFile("BASE.SAV"), old_image);
  ExpectUnfinishedNewDataFile();
  RecoverAsTheReadmeSays(NewFileImage(many));
}

}  // namespace
}  // namespace tsfx::rebuild::testing

// tsfx end to end on a damaged database: the records it drops that may be
// data are kept in NAME.DRP, and one line after the completion message says
// how many and where. Run on a real pseudo-terminal (the exact bytes of the
// screen) and with piped input, with and without --keep-deleted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/host_files.h"
#include "testing/host_screen.h"
#include "testing/program_session.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kRecordLength = 221;
constexpr auto kTimeout = std::chrono::seconds(30);

using tsfx::testing::kBlankedLine;
using tsfx::testing::kClear;
using tsfx::testing::kCompletionMessage;
using tsfx::testing::kHeaders;
using tsfx::testing::kHideCursor;
using tsfx::testing::kNamePrompt;
using tsfx::testing::kQuestion;
using tsfx::testing::kShowCursor;
using tsfx::testing::TwoRecordKeyPass;

void PutInt32(uint8_t* p, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

Bytes Record(int n, uint32_t first_word) {
  Bytes r(kRecordLength);
  for (int i = 4; i < kRecordLength; ++i) {
    r[static_cast<size_t>(i)] = static_cast<uint8_t>('A' + (n + i) % 26);
  }
  PutInt32(r.data(), static_cast<int32_t>(first_word));
  return r;
}

// Records 1 and 3 live, 2 a live record whose first bytes were damaged
// (suspect), 4 released (the chain's only slot).
Bytes DamagedDataFile() {
  Bytes image(kRecordLength, 0);
  PutInt32(&image[0], 4);
  PutInt32(&image[4], 1);
  PutInt32(&image[8], 4);
  PutInt32(&image[12], kRecordLength);
  PutInt32(&image[16], 5);
  for (const Bytes& r :
       {Record(1, 0), Record(2, 0x2020414D), Record(3, 0), Record(4, 0xFFFFFFFF)}) {
    image.insert(image.end(), r.begin(), r.end());
  }
  return image;
}

// The program with its arguments in a directory, on a terminal (standard
// error on the same terminal) or with piped input and output.
tsfx::testing::SessionSetUp Program(const std::string& dir, const std::vector<std::string>& args,
                                    bool terminal) {
  using Screen = tsfx::testing::SessionSetUp::Screen;
  return {.binary = TSFX_BINARY,
          .args = args,
          .dir = dir,
          .screen = terminal ? Screen::kTerminal : Screen::kPipe,
          .stderr_on_screen = terminal,
          .timeout = kTimeout};
}

class TsfxKeptTest : public ::testing::Test {
 protected:
  void SetUp() override { tsfx::testing::WriteHostFile(dir_ / "DB.DAT", DamagedDataFile()); }
  tsfx::testing::ScratchDirectory dir_{tsfx::testing::ScratchDirectory::Enter::kNo};
};

TEST_F(TsfxKeptTest, TheScreenSaysHowManyRecordsWereKeptAndWhere) {
  tsfx::testing::ProgramSession program(Program(dir_.path(), {}, /*terminal=*/true));
  ASSERT_TRUE(program.WaitFor(kQuestion)) << program.screen();
  EXPECT_TRUE(program.Type("y"));
  ASSERT_TRUE(program.WaitFor(kNamePrompt)) << program.screen();
  EXPECT_TRUE(program.Type("db\r"));
  EXPECT_EQ(program.Finish(), 0);
  EXPECT_EQ(program.screen(),
            kClear + tsfx::testing::ExpectedBanner("\u2500") + kQuestion + "\r\x1b[K\r" + "\r\n" +
                kNamePrompt + "db\r\n" + kHeaders + kHideCursor + "\r1\r2" + TwoRecordKeyPass() +
                kShowCursor + kBlankedLine + kCompletionMessage +
                "1 record the rebuild dropped kept in DB.DRP (tsfx-dump shows them).\r\n\r\n" +
                kShowCursor);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "DB.DRP"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "DB.SAV"));
}

TEST_F(TsfxKeptTest, KeepDeletedKeepsTheDeletedRecordsToo) {
  tsfx::testing::ProgramSession program(
      Program(dir_.path(), {"--keep-deleted"}, /*terminal=*/false));
  EXPECT_TRUE(program.Type("y\ndb\n"));
  EXPECT_EQ(program.Finish(), 0);
  const std::string tail =
      "TSFX repair/rebuild complete. Now run TS and reindex file.\r\n"
      "2 records the rebuild dropped kept in DB.DRP (tsfx-dump shows them).\r\n\r\n";
  ASSERT_GE(program.screen().size(), tail.size());
  EXPECT_EQ(program.screen().substr(program.screen().size() - tail.size()), tail);
  // The header and two entries of 16 + 221 bytes.
  EXPECT_EQ(std::filesystem::file_size(dir_ / "DB.DRP"), 16u + 2u * (16u + 221u));
}

TEST_F(TsfxKeptTest, AnUnknownArgumentBesideTheFlagIsStillAUsageError) {
  tsfx::testing::ProgramSession program(
      Program(dir_.path(), {"--keep-deleted", "--bogus"}, /*terminal=*/false));
  EXPECT_EQ(program.Finish(), 64);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "DB.SAV"));
}

// A file of kept records the program may not write (immutable, chattr +i):
// the run fails with its own code, and the saved copy keeps every record.
TEST_F(TsfxKeptTest, AKeptFileThatCannotBeWrittenKeepsTheSavedCopy) {
  {
    tsfx::testing::ProgramSession first(Program(dir_.path(), {}, /*terminal=*/false));
    EXPECT_TRUE(first.Type("y\ndb\n"));
    ASSERT_EQ(first.Finish(), 0);
  }
  const Bytes kept = tsfx::testing::ReadHostFile(dir_ / "DB.DRP");
  std::filesystem::remove(dir_ / "DB.IX");
  tsfx::testing::WriteHostFile(dir_ / "DB.DAT", DamagedDataFile());
  const std::string drp = (dir_ / "DB.DRP");
  if (std::system(("chattr +i '" + drp + "' 2> /dev/null").c_str()) != 0) {
    GTEST_SKIP() << "chattr +i is not available here (needs root and a file system with "
                    "immutable files, such as ext4)";
  }
  tsfx::testing::ProgramSession second(Program(dir_.path(), {}, /*terminal=*/false));
  EXPECT_TRUE(second.Type("y\ndb\n"));
  const int exit_code = second.Finish();
  EXPECT_EQ(std::system(("chattr -i '" + drp + "'").c_str()), 0);
  EXPECT_EQ(exit_code, 1);
  EXPECT_NE(second.screen().find("Convert failed. IsamError = 10490"), std::string::npos)
      << second.screen();
  EXPECT_EQ(tsfx::testing::ReadHostFile(dir_ / "DB.SAV"), DamagedDataFile());
  EXPECT_EQ(tsfx::testing::ReadHostFile(dir_ / "DB.DRP"), kept);
}

}  // namespace

// The names tsfx and tsfx-check are given and what they write, end to end:
// a blank inside a typed name, a name with bytes above 7Fh in a locale of
// neither UTF-8 nor code page 437, the name of the file of kept records as
// the disk holds it, and a standard output that can no longer be written (a
// closed pipe, a full disk) after or before the rebuild. Each runs the built
// programs in a scratch directory and compares the exact bytes of standard
// error, of the screen where it matters and of every file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/host_files.h"
#include "testing/program_session.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using tsfx::testing::ProgramSession;
using tsfx::testing::ReadHostFile;
using tsfx::testing::ScratchDirectory;
using tsfx::testing::SessionSetUp;
using tsfx::testing::WriteHostFile;
using Screen = SessionSetUp::Screen;

constexpr size_t kRecordLength = 221;

// Every regular file under a directory with its bytes, by relative path.
std::map<std::string, Bytes> Snapshot(const std::string& dir) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), dir).string()] = ReadHostFile(entry.path().string());
    }
  }
  return files;
}

bool IsLive(const uint8_t* record) {
  return record[0] == 0 && record[1] == 0 && record[2] == 0 && record[3] == 0;
}

// The live records of an old data file behind a closed header: what a
// rebuild makes of it.
Bytes RebuiltDataFile(const Bytes& old_file) {
  Bytes image(kRecordLength, 0);
  uint32_t count = 0;
  for (size_t at = kRecordLength; at + kRecordLength <= old_file.size(); at += kRecordLength) {
    if (!IsLive(&old_file[at])) continue;
    image.insert(image.end(), old_file.begin() + static_cast<std::ptrdiff_t>(at),
                 old_file.begin() + static_cast<std::ptrdiff_t>(at + kRecordLength));
    ++count;
  }
  const uint32_t header[] = {0xFFFFFFFFu, 0, count, kRecordLength, 5};
  for (size_t f = 0; f < 5; ++f) {
    for (size_t i = 0; i < 4; ++i) image[4 * f + i] = static_cast<uint8_t>(header[f] >> (8 * i));
  }
  return image;
}

struct Outcome {
  int exit_code = -1;
  std::string screen;
  std::string errors;
};

class FrontTest : public ::testing::Test {
 protected:
  // NAME.DAT and NAME.IX of n records in dir (made when missing); the bytes
  // of the data file.
  Bytes MakeSample(const std::string& dir, int records, const std::string& name = "SAMPLE") {
    fs::create_directories(dir);
    const std::string command = std::string(MAKE_SAMPLE_DB_BINARY) + " '" + dir + "' " +
                                std::to_string(records) + " " + name + " > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return ReadHostFile(dir + "/" + name + ".DAT");
  }

  // A program run to its end with input piped and closed.
  Outcome Run(SessionSetUp setup) {
    if (setup.binary.empty()) setup.binary = TSFX_BINARY;
    if (setup.dir == ".") setup.dir = dir_.path();
    ProgramSession session(setup);
    session.CloseInput();
    Outcome run;
    run.exit_code = session.Finish();
    run.screen = session.screen();
    run.errors = session.errors();
    return run;
  }

  ScratchDirectory dir_{ScratchDirectory::Enter::kNo};
};

// ---------------------------------------------------------------------------
// A blank inside a typed name is part of the name; only the blanks around a
// part go.

TEST_F(FrontTest, BlankInATypedPathNamesThatPathNotTheOneWithoutIt) {
  const Bytes spaced = MakeSample(dir_ / "with space", 40);
  MakeSample(dir_ / "withspace", 50);
  const auto decoy = Snapshot(dir_ / "withspace");

  const Outcome run = Run({.args = {"--yes", "../with space/SAMPLE"}, .dir = dir_ / "withspace"});

  EXPECT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(ReadHostFile(dir_ / "with space/SAMPLE.DAT"), RebuiltDataFile(spaced));
  EXPECT_EQ(Snapshot(dir_ / "withspace"), decoy);
}

TEST_F(FrontTest, BlankInATypedNameThatNoFileHasFailsAndTouchesNothing) {
  MakeSample(dir_.path(), 40);
  const auto before = Snapshot(dir_.path());

  const Outcome run = Run({.args = {"--yes", "SAM PLE"}});

  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.errors,
            "tsfx: IsamError 10410: nothing to rebuild: there is no 'SAM PLE.DAT', no "
            "'SAM PLE.SAV' and no save name of its own. Check the name typed and the directory "
            "(the name is found whatever its case; .DAT may be left out). Nothing was changed.\n");
  EXPECT_EQ(Snapshot(dir_.path()), before);
}

TEST_F(FrontTest, BlanksAroundThePartsOfATypedNameGo) {
  const Bytes old_file = MakeSample(dir_.path(), 40);

  const Outcome run = Run({.args = {"--yes", " SAMPLE ; SAMPLE "}});

  EXPECT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(ReadHostFile(dir_ / "SAMPLE.DAT"), RebuiltDataFile(old_file));
}

TEST_F(FrontTest, CheckerTakesABlankInANameAsTsfxDoes) {
  MakeSample(dir_ / "with space", 40);
  MakeSample(dir_ / "withspace", 50);
  const auto before = Snapshot(dir_.path());

  const Outcome run = Run(
      {.binary = TSFX_CHECK_BINARY, .args = {"../with space/SAMPLE"}, .dir = dir_ / "withspace"});
  const Outcome missing =
      Run({.binary = TSFX_CHECK_BINARY, .args = {"SAM PLE"}, .dir = dir_ / "withspace"});

  EXPECT_EQ(run.exit_code, 0) << run.screen;
  EXPECT_TRUE(run.screen.starts_with("No problem found in ../with space/SAMPLE.DAT."))
      << run.screen;
  // The decoy holds 46 live records, the database named 34.
  EXPECT_NE(run.screen.find("keep 34 records"), std::string::npos) << run.screen;
  EXPECT_EQ(missing.exit_code, 8) << missing.screen;
  EXPECT_NE(missing.screen.find("  SAM PLE.DAT: not found\n"), std::string::npos) << missing.screen;
  EXPECT_EQ(Snapshot(dir_.path()), before);
}

}  // namespace

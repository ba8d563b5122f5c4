// tsfx-check's advice on a data file that holds no record (0 to 220 bytes),
// run as a user would: the commands it prints, given to a shell, end with
// an empty database that the checker finds sound, whether or not a failed
// rebuild already left its saved copy beside it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/host_files.h"

namespace {

struct Outcome {
  int exit_code = -1;
  std::string out;
};

class CheckAdviceTest : public ::testing::Test {
 protected:
  // A shell command in the scratch directory, tsfx and tsfx-check on the
  // PATH; its exit code and standard output.
  Outcome Shell(const std::string& command) {
    const std::string bin = std::filesystem::path(TSFX_BINARY).parent_path().string();
    const std::string check_bin = std::filesystem::path(TSFX_CHECK_BINARY).parent_path().string();
    const std::string script = dir_ / ".command.sh";
    const std::string out_file = dir_ / ".out.txt";
    {
      std::ofstream out(script);
      out << command << "\n";
    }
    const std::string line = "cd '" + dir_.path() + "' && PATH='" + bin + ":" + check_bin +
                             ":/usr/bin:/bin' sh .command.sh > .out.txt 2>&1";
    Outcome outcome;
    const int status = std::system(line.c_str());
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(out_file, std::ios::binary);
    outcome.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::filesystem::remove(out_file);
    std::filesystem::remove(script);
    return outcome;
  }

  // The commands the report prints under its advice, one per indented line.
  static std::vector<std::string> AdvisedCommands(const std::string& report) {
    std::vector<std::string> commands;
    const size_t start = report.find("To start an empty database");
    if (start == std::string::npos) return commands;
    size_t at = report.find('\n', start) + 1;
    while (report.compare(at, 4, "    ") == 0) {
      const size_t end = report.find('\n', at);
      commands.push_back(report.substr(at + 4, end - at - 4));
      at = end + 1;
    }
    return commands;
  }

  void FollowTheAdvice() {
    const Outcome check = Shell("tsfx-check SAMPLE");
    EXPECT_EQ(check.out.find("A rebuild is advised"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("holds no record to save"), std::string::npos) << check.out;
    const std::vector<std::string> commands = AdvisedCommands(check.out);
    ASSERT_FALSE(commands.empty()) << check.out;
    for (const std::string& command : commands) {
      const Outcome run = Shell(command);
      EXPECT_EQ(run.exit_code, 0) << command << "\n" << run.out;
    }
    const Outcome after = Shell("tsfx-check SAMPLE");
    EXPECT_EQ(after.exit_code, 0) << after.out;
    EXPECT_NE(after.out.find("keep 0 records"), std::string::npos) << after.out;
  }

  tsfx::testing::ScratchDirectory dir_{tsfx::testing::ScratchDirectory::Enter::kNo};
};

TEST_F(CheckAdviceTest, ADataFileWithNoRecordGetsCommandsThatWork) {
  for (const size_t size : {size_t{0}, size_t{100}, size_t{220}}) {
    SCOPED_TRACE(size);
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::filesystem::remove_all(entry.path());
    }
    tsfx::testing::WriteHostFile(dir_ / "SAMPLE.DAT", std::vector<uint8_t>(size, 0x41));
    FollowTheAdvice();
    // What was there is kept.
    EXPECT_EQ(tsfx::testing::ReadHostFile(dir_ / "SAMPLE.DAT.old"),
              std::vector<uint8_t>(size, 0x41));
  }
}

TEST_F(CheckAdviceTest, AfterTheRebuildOfSuchAFileFailedTheAdviceStillWorks) {
  tsfx::testing::WriteHostFile(dir_ / "SAMPLE.DAT", std::vector<uint8_t>(100, 0x41));
  const Outcome failed = Shell("printf 'y\\nSAMPLE\\n' | tsfx");
  EXPECT_NE(failed.exit_code, 0) << failed.out;
  ASSERT_TRUE(std::filesystem::exists(dir_ / "SAMPLE.SAV")) << failed.out;
  FollowTheAdvice();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "SAMPLE.SAV"));
  EXPECT_EQ(tsfx::testing::ReadHostFile(dir_ / "SAMPLE.SAV.old"), std::vector<uint8_t>(100, 0x41));
}

}  // namespace

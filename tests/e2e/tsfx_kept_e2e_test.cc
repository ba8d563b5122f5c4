// tsfx end to end on a damaged database: the records it drops that may be
// data are kept in NAME.DRP, and one line after the completion message says
// how many and where. Run on a real pseudo-terminal (the exact bytes of the
// screen) and with piped input, with and without --keep-deleted.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/host_files.h"
#include "testing/host_screen.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kRecordLength = 221;
constexpr auto kTimeout = std::chrono::seconds(30);

const std::string kClear = "\x1b[H\x1b[2J";
const std::string kHideCursor = "\x1b[?25l";
const std::string kShowCursor = "\x1b[?25h";
const std::string kQuestion = "Do you want to continue (y/n)? ";
const std::string kNamePrompt = "Enter name of database (*.DAT extension is assumed): ";
const std::string kHeaders =
    "Number of records reclaimed will be followed by report on index prebuild\r\n\r\n\r\n"
    "               <- records added";
const std::string kBlankedLine = "\r                                                  \r";
const std::string kCompletion =
    "\r\n\r\nTSFX repair/rebuild complete. Now run TS and reindex file.\r\n";

// The key pass over two records, as the program shows it.
std::string TwoRecordKeyPass() {
  const std::string skimming = kBlankedLine + "  skimming file, beginning index prebuild\r";
  const std::string halfway = kBlankedLine + "  index prebuild 50% completed...        \r";
  const std::string up = "\r\u2580\r";
  const std::string down = "\r\u2584\r";
  return skimming + up + down + up + down + up + halfway + down + halfway + up + halfway + down +
         halfway + up + halfway + down;
}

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

// The program with its arguments, on a terminal or with piped input and
// output, in a directory.
class Program {
 public:
  Program(const std::string& dir, const std::vector<std::string>& args, bool terminal) {
    if (terminal) {
      winsize size{};
      size.ws_row = 25;
      size.ws_col = 80;
      pid_ = forkpty(&in_, nullptr, nullptr, &size);
      if (pid_ == 0) Exec(dir, args);
      out_ = in_;
    } else {
      int to[2];
      int from[2];
      if (pipe(to) != 0 || pipe(from) != 0) std::abort();
      pid_ = fork();
      if (pid_ == 0) {
        dup2(to[0], 0);
        dup2(from[1], 1);
        for (const int fd : {to[0], to[1], from[0], from[1]}) close(fd);
        Exec(dir, args);
      }
      close(to[0]);
      close(from[1]);
      in_ = to[1];
      out_ = from[0];
    }
    if (pid_ < 0) std::abort();
    deadline_ = Clock::now() + kTimeout;
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (in_ >= 0 && in_ != out_) close(in_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool WaitFor(const std::string& text) {
    while (output_.find(text) == std::string::npos) {
      if (!ReadSome()) return false;
    }
    return true;
  }
  void Type(const std::string& keys) {
    ASSERT_EQ(write(in_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Reads to the end; the exit code, -1 when it did not end in time.
  int Finish() {
    while (ReadSome()) {
    }
    while (Clock::now() < deadline_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10000);
    }
    return -1;
  }
  const std::string& output() const { return output_; }

 private:
  [[noreturn]] static void Exec(const std::string& dir, const std::vector<std::string>& args) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("LANG", "C.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    std::vector<char*> argv{const_cast<char*>(TSFX_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(TSFX_BINARY, argv.data());
    _exit(127);
  }
  bool ReadSome() {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return false;
    pollfd readable{out_, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[65536];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  Clock::time_point deadline_;
  std::string output_;
};

class TsfxKeptTest : public ::testing::Test {
 protected:
  void SetUp() override { tsfx::testing::WriteHostFile(dir_ / "DB.DAT", DamagedDataFile()); }
  tsfx::testing::ScratchDirectory dir_{tsfx::testing::ScratchDirectory::Enter::kNo};
};

TEST_F(TsfxKeptTest, TheScreenSaysHowManyRecordsWereKeptAndWhere) {
  Program program(dir_.path(), {}, /*terminal=*/true);
  ASSERT_TRUE(program.WaitFor(kQuestion)) << program.output();
  program.Type("y");
  ASSERT_TRUE(program.WaitFor(kNamePrompt)) << program.output();
  program.Type("db\r");
  EXPECT_EQ(program.Finish(), 0);
  EXPECT_EQ(program.output(),
            kClear + tsfx::testing::ExpectedBanner("\u2500") + kQuestion + "\r\x1b[K\r" + "\r\n" +
                kNamePrompt + "db\r\n" + kHeaders + kHideCursor + "\r1\r2" + TwoRecordKeyPass() +
                kShowCursor + kBlankedLine + kCompletion +
                "1 record the rebuild dropped kept in DB.DRP (tsfx-dump shows them).\r\n\r\n" +
                kShowCursor);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "DB.DRP"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "DB.SAV"));
}

TEST_F(TsfxKeptTest, KeepDeletedKeepsTheDeletedRecordsToo) {
  Program program(dir_.path(), {"--keep-deleted"}, /*terminal=*/false);
  program.Type("y\ndb\n");
  EXPECT_EQ(program.Finish(), 0);
  const std::string tail =
      "TSFX repair/rebuild complete. Now run TS and reindex file.\r\n"
      "2 records the rebuild dropped kept in DB.DRP (tsfx-dump shows them).\r\n\r\n";
  ASSERT_GE(program.output().size(), tail.size());
  EXPECT_EQ(program.output().substr(program.output().size() - tail.size()), tail);
  // The header and two entries of 16 + 221 bytes.
  EXPECT_EQ(std::filesystem::file_size(dir_ / "DB.DRP"), 16u + 2u * (16u + 221u));
}

TEST_F(TsfxKeptTest, AnUnknownArgumentBesideTheFlagIsStillAUsageError) {
  Program program(dir_.path(), {"--keep-deleted", "--bogus"}, /*terminal=*/false);
  EXPECT_EQ(program.Finish(), 64);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "DB.SAV"));
}

// A file of kept records the program may not write (immutable, chattr +i):
// the run fails with its own code, and the saved copy keeps every record.
TEST_F(TsfxKeptTest, AKeptFileThatCannotBeWrittenKeepsTheSavedCopy) {
  {
    Program first(dir_.path(), {}, /*terminal=*/false);
    first.Type("y\ndb\n");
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
  Program second(dir_.path(), {}, /*terminal=*/false);
  second.Type("y\ndb\n");
  const int exit_code = second.Finish();
  EXPECT_EQ(std::system(("chattr -i '" + drp + "'").c_str()), 0);
  EXPECT_EQ(exit_code, 1);
  EXPECT_NE(second.output().find("Convert failed. IsamError = 10490"), std::string::npos)
      << second.output();
  EXPECT_EQ(tsfx::testing::ReadHostFile(dir_ / "DB.SAV"), DamagedDataFile());
  EXPECT_EQ(tsfx::testing::ReadHostFile(dir_ / "DB.DRP"), kept);
}

}  // namespace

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

#include "testing/host_database_images.h"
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

using tsfx::testing::RebuiltDataFile;
using tsfx::testing::Snapshot;

struct Outcome {
  int exit_code = -1;
  std::string screen;
  std::string errors;
};

// What a program's standard error got and how it ended, its standard output
// on a descriptor of the test's choosing; minus the signal that ended it.
Outcome RunWithOutput(const std::vector<std::string>& argv, const std::string& dir, int out_fd,
                      const std::string& lang = "C.UTF-8") {
  int err_pipe[2];
  if (pipe(err_pipe) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_pipe[1], 2);
    const int null_input = open("/dev/null", O_RDONLY);
    dup2(null_input, 0);
    close(err_pipe[0]);
    close(err_pipe[1]);
    // As a shell starts a program: no signal ignored.
    signal(SIGPIPE, SIG_DFL);
    if (chdir(dir.c_str()) != 0) _exit(127);
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    setenv("LANG", lang.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(err_pipe[1]);
  Outcome run;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(err_pipe[0], buffer, sizeof buffer);
    if (n > 0) {
      run.errors.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(err_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return run;
}

// The same with standard output a pipe whose reader is gone before the
// program starts, as `| head` leaves it once head has ended.
Outcome RunIntoClosedPipe(const std::vector<std::string>& argv, const std::string& dir) {
  int out_pipe[2];
  if (pipe(out_pipe) != 0) std::abort();
  close(out_pipe[0]);
  Outcome run = RunWithOutput(argv, dir, out_pipe[1]);
  close(out_pipe[1]);
  return run;
}

// A file at the end of a tmpfs of one page, opened for appending, that
// holds room for exactly `room` more bytes: a screen whose writes fail with
// ENOSPC from a byte of the test's choosing on.
class ScreenThatFills {
 public:
  ScreenThatFills(const std::string& dir, size_t room) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = mount("tsfx-test", dir.c_str(), "tmpfs", 0, "size=4k") == 0;
    if (!mounted_) return;
    WriteHostFile(dir + "/screen", Bytes(kPage - room, '.'));
    fd_ = open((dir + "/screen").c_str(), O_WRONLY | O_APPEND);
  }
  ~ScreenThatFills() {
    if (fd_ >= 0) close(fd_);
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  ScreenThatFills(const ScreenThatFills&) = delete;
  ScreenThatFills& operator=(const ScreenThatFills&) = delete;

  bool ready() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  static constexpr size_t kPage = 4096;

 private:
  std::string dir_;
  bool mounted_ = false;
  int fd_ = -1;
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

// ---------------------------------------------------------------------------
// A standard output that can no longer be written is the documented write
// failure with its message on standard error, never a silent SIGPIPE.

struct ClosedPipeCase {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  std::string errors;
};

void PrintTo(const ClosedPipeCase& c, std::ostream* os) { *os << c.name; }

class ClosedPipeTest : public FrontTest, public ::testing::WithParamInterface<ClosedPipeCase> {};

TEST_P(ClosedPipeTest, IsTheWriteFailureWithItsMessage) {
  const ClosedPipeCase& c = GetParam();
  MakeSample(dir_.path(), 40);
  const auto before = Snapshot(dir_.path());

  const Outcome run = RunIntoClosedPipe(c.args, dir_.path());

  EXPECT_EQ(run.exit_code, c.exit_code) << run.errors;
  EXPECT_TRUE(run.errors.starts_with(c.errors)) << run.errors;
  EXPECT_EQ(Snapshot(dir_.path()), before);
}

const std::string kTsfxWriteFailed = "tsfx: standard output could not be written: Broken pipe\n";

INSTANTIATE_TEST_SUITE_P(
    Front, ClosedPipeTest,
    ::testing::Values(
        ClosedPipeCase{"TsfxHelp", {TSFX_BINARY, "--help"}, 101, kTsfxWriteFailed},
        ClosedPipeCase{"TsfxVersion", {TSFX_BINARY, "--version"}, 101, kTsfxWriteFailed},
        ClosedPipeCase{"TsfxExplainAll", {TSFX_BINARY, "--explain", "all"}, 101, kTsfxWriteFailed},
        ClosedPipeCase{"TsfxExplainOne", {TSFX_BINARY, "--explain=10410"}, 101, kTsfxWriteFailed},
        // The banner is the first write: nothing has begun.
        ClosedPipeCase{"TsfxRun",
                       {TSFX_BINARY, "--yes", "SAMPLE"},
                       101,
                       "tsfx: the screen (standard output) could not be written (Broken pipe): "
                       "Runtime error 101\ntsfx: interrupted before the rebuild began; nothing "
                       "was changed.\n"},
        ClosedPipeCase{"CheckerReport",
                       {TSFX_CHECK_BINARY, "SAMPLE"},
                       8,
                       "tsfx-check: the report (standard output) could not be written (Broken "
                       "pipe)\n"},
        ClosedPipeCase{"CheckerJson",
                       {TSFX_CHECK_BINARY, "--json", "SAMPLE"},
                       8,
                       "tsfx-check: the report (standard output) could not be written (Broken "
                       "pipe)\n"},
        ClosedPipeCase{"CheckerDump",
                       {TSFX_CHECK_BINARY, "--dump-dropped", "-", "SAMPLE"},
                       8,
                       "tsfx-check: the dump (standard output) could not be written (Broken "
                       "pipe)\nNo problem found in SAMPLE.DAT."},
        ClosedPipeCase{"CheckerHelp",
                       {TSFX_CHECK_BINARY, "--help"},
                       8,
                       "tsfx-check: standard output could not be written (Broken pipe)\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// A screen that fails after the rebuild has returned: the notice says the
// rebuild is complete and what comes next, not that it was interrupted.
class ScreenFailsAfterTheRebuildTest : public FrontTest {
 protected:
  // The run's standard error with the screen failing a few bytes into the
  // completion line, and the data file the run left.
  Outcome RunWithTheScreenFailingAtTheEnd(int records, int damaged_slot, Bytes& rebuilt,
                                          Bytes& old_file) {
    // The same run to a file that takes it all says where the line starts;
    // a handful of records keeps the whole progress in the first burst, so
    // both runs write the same bytes.
    for (const char* sub : {"whole", "cut"}) {
      old_file = MakeSample(dir_ / sub, records);
      if (damaged_slot > 0) {
        old_file[kRecordLength * static_cast<size_t>(damaged_slot)] = 0x41;
        WriteHostFile(dir_ / sub + "/SAMPLE.DAT", old_file);
      }
    }
    const std::string whole_screen = dir_ / "whole.screen";
    const int whole_fd = open(whole_screen.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const Outcome whole = RunWithOutput({TSFX_BINARY, "--yes", "SAMPLE"}, dir_ / "whole", whole_fd);
    close(whole_fd);
    EXPECT_EQ(whole.exit_code, 0) << whole.errors;
    const Bytes screen = ReadHostFile(whole_screen);
    const std::string text(screen.begin(), screen.end());
    const size_t line = text.find("TSFX repair/rebuild complete.");
    EXPECT_NE(line, std::string::npos) << text;
    EXPECT_LT(line + 10, ScreenThatFills::kPage);

    ScreenThatFills full(dir_ / "full", line + 10);
    if (!full.ready()) return {};
    const Outcome cut = RunWithOutput({TSFX_BINARY, "--yes", "SAMPLE"}, dir_ / "cut", full.fd());
    rebuilt = ReadHostFile(dir_ / "cut/SAMPLE.DAT");
    EXPECT_EQ(rebuilt, ReadHostFile(dir_ / "whole/SAMPLE.DAT"));
    return cut;
  }
};

TEST_F(ScreenFailsAfterTheRebuildTest, NoticeSaysTheRebuildIsComplete) {
  Bytes rebuilt;
  Bytes old_file;
  const Outcome run = RunWithTheScreenFailingAtTheEnd(4, 0, rebuilt, old_file);
  if (run.exit_code == -1) GTEST_SKIP() << "mounting a tmpfs needs root (CAP_SYS_ADMIN)";

  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.errors,
            "tsfx: the screen (standard output) could not be written (No space left on device): "
            "Runtime error 101\n"
            "tsfx: the rebuild of SAMPLE is complete; only the screen's last lines are missing. "
            "Now run TS and reindex file.\n");
  EXPECT_EQ(rebuilt, RebuiltDataFile(old_file));
  EXPECT_FALSE(fs::exists(dir_ / "cut/SAMPLE.SAV"));
}

TEST_F(ScreenFailsAfterTheRebuildTest, NoticeNamesTheKeptRecords) {
  Bytes rebuilt;
  Bytes old_file;
  const Outcome run = RunWithTheScreenFailingAtTheEnd(4, 2, rebuilt, old_file);
  if (run.exit_code == -1) GTEST_SKIP() << "mounting a tmpfs needs root (CAP_SYS_ADMIN)";

  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.errors,
            "tsfx: the screen (standard output) could not be written (No space left on device): "
            "Runtime error 101\n"
            "tsfx: the rebuild of SAMPLE is complete; only the screen's last lines are missing. "
            "Now run TS and reindex file. 1 record the rebuild dropped kept in SAMPLE.DRP "
            "(tsfx-dump shows them).\n");
  EXPECT_TRUE(fs::exists(dir_ / "cut/SAMPLE.DRP"));
}

// ---------------------------------------------------------------------------
// The completion line names the file of kept records as the disk holds it.

struct KeptPathCase {
  const char* name;
  bool absolute;
};

void PrintTo(const KeptPathCase& c, std::ostream* os) { *os << c.name; }

class KeptPathTest : public FrontTest, public ::testing::WithParamInterface<KeptPathCase> {};

TEST_P(KeptPathTest, CompletionLineNamesTheFileAsOnDisk) {
  Bytes old_file = MakeSample(dir_ / "r1", 20);
  old_file[kRecordLength * 3] = 0x41;
  WriteHostFile(dir_ / "r1/SAMPLE.DAT", old_file);
  const std::string directory = GetParam().absolute ? dir_ / "r1" : "r1";

  const Outcome run = Run({.args = {"--yes", directory + "/sample"}});

  EXPECT_EQ(run.exit_code, 0) << run.errors;
  const std::string line = "1 record the rebuild dropped kept in " + directory +
                           "/SAMPLE.DRP (tsfx-dump shows them).\r\n";
  EXPECT_NE(run.screen.find(line), std::string::npos) << run.screen;
  EXPECT_TRUE(fs::exists(directory.starts_with("/") ? directory + "/SAMPLE.DRP"
                                                    : dir_ / directory + "/SAMPLE.DRP"));
}

INSTANTIATE_TEST_SUITE_P(Front, KeptPathTest,
                         ::testing::Values(KeptPathCase{"Relative", false},
                                           KeptPathCase{"Absolute", true}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// In a locale of neither UTF-8 nor code page 437 a name is bytes, and finds
// the file of exactly those bytes; "\xC3\xA9" (what byte 82h means in code
// page 437, in UTF-8) is a decoy that the old reading reached.

class BytesLocaleTest : public FrontTest {
 protected:
  const std::string kHighByte = "\x82";
  const std::string kDecoy = "\xC3\xA9";
};

TEST_F(BytesLocaleTest, GivenNameWithAHighByteReachesThatDirectory) {
  const Bytes old_file = MakeSample(dir_ / kHighByte, 30);
  MakeSample(dir_ / kDecoy, 40);
  const auto decoy = Snapshot(dir_ / kDecoy);

  const Outcome run = Run({.args = {"--yes", kHighByte + "/SAMPLE"}, .lang = "C"});

  EXPECT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(ReadHostFile(dir_ / kHighByte + "/SAMPLE.DAT"), RebuiltDataFile(old_file));
  EXPECT_EQ(Snapshot(dir_ / kDecoy), decoy);
}

TEST_F(BytesLocaleTest, TypedNameWithAHighByteReachesThatDirectory) {
  const Bytes old_file = MakeSample(dir_ / kHighByte, 30);
  MakeSample(dir_ / kDecoy, 40);
  const auto decoy = Snapshot(dir_ / kDecoy);

  ProgramSession session({.binary = TSFX_BINARY, .dir = dir_.path(), .lang = "C"});
  session.Type("y" + kHighByte + "/SAMPLE\n");
  session.CloseInput();
  const int code = session.Finish();

  EXPECT_EQ(code, 0) << session.errors();
  EXPECT_EQ(ReadHostFile(dir_ / kHighByte + "/SAMPLE.DAT"), RebuiltDataFile(old_file));
  EXPECT_EQ(Snapshot(dir_ / kDecoy), decoy);
}

TEST_F(BytesLocaleTest, CheckerFindsTheDirectoryOfThoseBytes) {
  MakeSample(dir_ / kHighByte, 30);
  MakeSample(dir_ / kDecoy, 40);
  const auto before = Snapshot(dir_.path());

  const Outcome run =
      Run({.binary = TSFX_CHECK_BINARY, .args = {kHighByte + "/SAMPLE"}, .lang = "C"});

  EXPECT_EQ(run.exit_code, 0) << run.screen;
  EXPECT_TRUE(run.screen.starts_with("No problem found in " + kHighByte + "/SAMPLE.DAT."))
      << run.screen;
  // The decoy holds 40 records; the directory named, 30 (25 of them live).
  EXPECT_NE(run.screen.find("keep 25 records"), std::string::npos) << run.screen;
  EXPECT_EQ(Snapshot(dir_.path()), before);
}

}  // namespace

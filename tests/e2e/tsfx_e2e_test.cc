// The built program end to end: run in a scratch directory on a real
// pseudo-terminal (or with piped standard input and output), answered like a
// user would, with the exact bytes it puts on the screen and the files it
// leaves compared against what the user and the host application expect.
//
// Every wait is bounded: a program that stops answering is killed and the
// test fails instead of hanging.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/host_files.h"
#include "testing/host_screen.h"
#include "testing/program_session.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kRecordLength = 221;
constexpr auto kTimeout = std::chrono::seconds(30);
// The exit code of a program whose console output failed (the run time's
// disk write error).
constexpr int kWriteFaultExit = 101;

// ---------------------------------------------------------------------------
// Files.

using tsfx::testing::ScratchDirectory;

Bytes ReadFile(const std::string& path) { return tsfx::testing::ReadHostFile(path); }
void WriteFile(const std::string& path, const Bytes& bytes) {
  tsfx::testing::WriteHostFile(path, bytes);
}

// The regular files of a directory with their bytes; anything else (a
// directory, a device, a pipe) by its name alone.
std::map<std::string, Bytes> Snapshot(const std::string& dir) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (std::filesystem::is_regular_file(entry.symlink_status())) {
      files[name] = ReadFile(entry.path().string());
    } else {
      files[name] = Bytes{'?'};
    }
  }
  return files;
}

void PutInt32(uint8_t* p, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

int32_t GetInt32(const uint8_t* p) {
  uint32_t u = 0;
  for (int i = 3; i >= 0; --i) u = u << 8 | p[i];
  return static_cast<int32_t>(u);
}

bool IsLive(const uint8_t* record) {
  return record[0] == 0 && record[1] == 0 && record[2] == 0 && record[3] == 0;
}

// A host data file: header record (a closed file with this free chain),
// then the records.
Bytes DataFile(const std::vector<Bytes>& records, int32_t first_free, int32_t free_count) {
  Bytes image(kRecordLength, 0);
  PutInt32(&image[0], first_free);
  PutInt32(&image[4], free_count);
  PutInt32(&image[8], static_cast<int32_t>(records.size()));
  PutInt32(&image[12], kRecordLength);
  PutInt32(&image[16], 5);
  for (const Bytes& r : records) image.insert(image.end(), r.begin(), r.end());
  return image;
}

Bytes Record(int n, int32_t link_or_zero) {
  Bytes r(kRecordLength);
  for (int i = 4; i < kRecordLength; ++i) {
    r[static_cast<size_t>(i)] = static_cast<uint8_t>('A' + (n + i) % 26);
  }
  PutInt32(r.data(), link_or_zero);
  return r;
}

// Records 1 and 3 live, record 2 released (the end of the chain).
Bytes SmallOldDataFile() { return DataFile({Record(1, 0), Record(2, -1), Record(3, 0)}, 2, 1); }

// What a rebuild of an old data file makes of it: the live records in order.
Bytes RebuiltDataFile(const Bytes& old_file) {
  std::vector<Bytes> live;
  for (size_t at = kRecordLength; at + kRecordLength <= old_file.size(); at += kRecordLength) {
    if (IsLive(&old_file[at])) {
      live.emplace_back(old_file.begin() + static_cast<std::ptrdiff_t>(at),
                        old_file.begin() + static_cast<std::ptrdiff_t>(at + kRecordLength));
    }
  }
  return DataFile(live, -1, 0);
}

// The host's new index file: row 0 with the five empty key sections.
Bytes EmptyIndexFile() {
  Bytes image(9206, 0);
  const int32_t page_sizes[] = {2424, 1494, 1060, 1804, 2424};
  size_t start = 0;
  for (const int32_t size : page_sizes) {
    PutInt32(&image[start + 0], -1);  // FirstFree
    PutInt32(&image[start + 12], size);
    image[start + 20] = 1;  // duplicates allowed
    start += static_cast<size_t>(size);
  }
  return image;
}

// ---------------------------------------------------------------------------
// Screens.

using tsfx::testing::kBlankedLine;
using tsfx::testing::kClear;
using tsfx::testing::kCompletion;
using tsfx::testing::kHeaders;
using tsfx::testing::kHideCursor;
using tsfx::testing::kNamePrompt;
using tsfx::testing::kQuestion;
using tsfx::testing::kShowCursor;
using tsfx::testing::TwoRecordKeyPass;
std::string Banner() { return tsfx::testing::ExpectedBanner("\u2500"); }

// ---------------------------------------------------------------------------
// Running the program.

using tsfx::testing::ProgramSession;
using tsfx::testing::SessionSetUp;
using Screen = SessionSetUp::Screen;

// The program in dir on a pseudo-terminal (standard error on the same
// terminal, as a user sees it), or with standard input and output as pipes.
SessionSetUp InDirectory(const std::string& binary, const std::string& dir, Screen screen) {
  return {.binary = binary,
          .dir = dir,
          .screen = screen,
          .stderr_on_screen = screen == Screen::kTerminal,
          .timeout = kTimeout};
}

class TsfxTest : public ::testing::Test {
 protected:
  // Starts the program on a terminal and answers the question and the name.
  std::unique_ptr<ProgramSession> StartAndAnswer(const std::string& answer,
                                                 const std::string& name) {
    auto program =
        std::make_unique<ProgramSession>(InDirectory(TSFX_BINARY, dir_.path(), Screen::kTerminal));
    EXPECT_TRUE(program->WaitFor(kQuestion)) << program->screen();
    EXPECT_TRUE(program->Type(answer));
    if (!name.empty()) {
      EXPECT_TRUE(program->WaitFor(kNamePrompt)) << program->screen();
      EXPECT_TRUE(program->Type(name + "\r"));
    }
    return program;
  }

  // The screen of a run that got to the rebuild with this name typed.
  static std::string ScreenUpToRebuild(const std::string& typed) {
    return kClear + Banner() + kQuestion + "\r\x1b[K\r" + "\r\n" + kNamePrompt + typed + "\r\n" +
           kHeaders + kHideCursor;
  }

  // A sample database of the host's layout made by the sample maker; the
  // bytes of its data file (none when the maker failed).
  Bytes MakeSample(int records) {
    const std::string command = std::string(MAKE_SAMPLE_DB_BINARY) + " " + dir_.path() + " " +
                                std::to_string(records) + " SAMPLE > /dev/null";
    if (std::system(command.c_str()) != 0) return {};
    return ReadFile(dir_ / "SAMPLE.DAT");
  }

  // The README's recovery with the saved copy beside a partial data file:
  // delete the new files and run again.
  void RecoverAsTheReadmeSays() {
    std::filesystem::remove(dir_ / "SAMPLE.DAT");
    std::filesystem::remove(dir_ / "SAMPLE.IX");
    ProgramSession rerun(InDirectory(TSFX_BINARY, dir_.path(), Screen::kPipe));
    EXPECT_TRUE(rerun.Type("y\nSAMPLE\n"));
    rerun.CloseInput();
    EXPECT_EQ(rerun.Finish(), 0);
  }

  ScratchDirectory dir_{ScratchDirectory::Enter::kNo};
};

TEST_F(TsfxTest, DeclinedRunErasesTheQuestionAndTouchesNothing) {
  WriteFile(dir_ / "DB.DAT", SmallOldDataFile());
  const auto before = Snapshot(dir_.path());

  auto program = StartAndAnswer("n", "");

  EXPECT_EQ(program->Finish(), 0);
  EXPECT_EQ(program->screen(), kClear + Banner() + kQuestion + "\r\x1b[K\r" + kShowCursor);
  EXPECT_EQ(Snapshot(dir_.path()), before);
}

TEST_F(TsfxTest, RebuildsADatabaseTypedWithItsExtension) {
  const Bytes old_file = SmallOldDataFile();
  WriteFile(dir_ / "DB.DAT", old_file);

  auto program = StartAndAnswer("y", "db.dat");

  EXPECT_EQ(program->Finish(), 0);
  EXPECT_EQ(program->screen(), ScreenUpToRebuild("db.dat") + "\r1\r2" + TwoRecordKeyPass() +
                                   kShowCursor + kBlankedLine + kCompletion + kShowCursor);
  std::map<std::string, Bytes> expected_files = {{"DB.DAT", RebuiltDataFile(old_file)},
                                                 {"DB.IX", EmptyIndexFile()}};
  EXPECT_EQ(Snapshot(dir_.path()), expected_files);
}

struct SetUpFailureCase {
  const char* name;
  std::vector<const char*> files;
  const char* code;

  friend void PrintTo(const SetUpFailureCase& c, std::ostream* os) { *os << c.name; }
};

class TsfxSetUpFailureTest : public TsfxTest,
                             public ::testing::WithParamInterface<SetUpFailureCase> {};

TEST_P(TsfxSetUpFailureTest, ReportsTheCodeBehindTheHeaders) {
  for (const char* file : GetParam().files) WriteFile(dir_ / file, SmallOldDataFile());
  const auto before = Snapshot(dir_.path());

  auto program = StartAndAnswer("Y", "db");

  EXPECT_EQ(program->Finish(), 1);
  EXPECT_EQ(program->screen(), ScreenUpToRebuild("db") + kShowCursor +
                                   "Convert failed. IsamError = " + GetParam().code + "\r\n" +
                                   kBlankedLine + kCompletion + kShowCursor);
  EXPECT_EQ(Snapshot(dir_.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Tsfx, TsfxSetUpFailureTest,
    ::testing::Values(SetUpFailureCase{"NothingToRebuild", {}, "10410"},
                      SetUpFailureCase{"SavedCopyAndDataFile", {"DB.DAT", "DB.SAV"}, "10465"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(TsfxTest, EngineStartWithoutMemoryShowsOnlyTheMessage) {
  ProgramSession program(InDirectory(TSFX_SMALL_HEAP_BINARY, dir_.path(), Screen::kTerminal));

  EXPECT_EQ(program.Finish(), 1);
  // No clear screen, no banner: the message, and the cursor given back.
  EXPECT_EQ(program.screen(), "Insufficient memory (free RAM).\r\n" + kShowCursor);
}

TEST_F(TsfxTest, PipedInputRebuildsWithoutControlSequences) {
  const Bytes old_file = SmallOldDataFile();
  WriteFile(dir_ / "DB.DAT", old_file);
  ProgramSession program(InDirectory(TSFX_BINARY, dir_.path(), Screen::kPipe));
  EXPECT_TRUE(program.Type("y\ndb\n"));
  program.CloseInput();

  EXPECT_EQ(program.Finish(), 0);
  EXPECT_EQ(program.screen(), Banner() + kQuestion + "\r\r" + "\r\n" + kNamePrompt + "db\r\n" +
                                  kHeaders + "\r1\r2" + TwoRecordKeyPass() + kBlankedLine +
                                  kCompletion);
  EXPECT_EQ(ReadFile(dir_ / "DB.DAT"), RebuiltDataFile(old_file));
  EXPECT_EQ(ReadFile(dir_ / "DB.IX"), EmptyIndexFile());
}

TEST_F(TsfxTest, RebuildsASampleDatabase) {
  const std::string command =
      std::string(MAKE_SAMPLE_DB_BINARY) + " " + dir_.path() + " 500 SAMPLE > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const Bytes old_file = ReadFile(dir_ / "SAMPLE.DAT");
  ASSERT_EQ(old_file.size(), static_cast<size_t>(kRecordLength) * 501);
  // The sample's free chain is whole: it reaches every released slot once.
  const int32_t free_count = GetInt32(&old_file[4]);
  int32_t released = 0;
  for (size_t at = kRecordLength; at < old_file.size(); at += kRecordLength) {
    released += IsLive(&old_file[at]) ? 0 : 1;
  }
  EXPECT_EQ(free_count, released);
  EXPECT_GT(released, 0);
  std::vector<bool> seen(501, false);
  int32_t walked = 0;
  for (int32_t slot = GetInt32(&old_file[0]); slot != -1 && walked <= free_count; ++walked) {
    ASSERT_TRUE(slot >= 1 && slot <= 500 && !seen[static_cast<size_t>(slot)]) << slot;
    seen[static_cast<size_t>(slot)] = true;
    slot = GetInt32(&old_file[static_cast<size_t>(slot) * kRecordLength]);
  }
  EXPECT_EQ(walked, free_count);
  EXPECT_EQ(ReadFile(dir_ / "SAMPLE.IX"), EmptyIndexFile());

  auto program = StartAndAnswer("y", "sample.dat");

  EXPECT_EQ(program->Finish(), 0);
  const std::string live = std::to_string(500 - released);
  EXPECT_NE(program->screen().find("\r" + live + kBlankedLine + "  skimming"), std::string::npos);
  EXPECT_TRUE(program->screen().ends_with(kShowCursor + kBlankedLine + kCompletion + kShowCursor));
  std::map<std::string, Bytes> expected_files = {{"SAMPLE.DAT", RebuiltDataFile(old_file)},
                                                 {"SAMPLE.IX", EmptyIndexFile()}};
  EXPECT_EQ(Snapshot(dir_.path()), expected_files);
}

// Interrupted while it rebuilds a larger sample, by a signal from outside or
// by its output pipe closing as `| head` closes it: the program ends through
// its exit handler, the terminal given back. Whenever the interruption came,
// nothing is lost: either the copy pass had committed (the saved copy is
// gone and the new data file complete), or the saved copy holds every byte
// and the new data file says it was not closed properly, so that the host
// application refuses it; and then the README's recovery (delete the new
// files, run again) gives what a complete run gives.
struct Interruption {
  std::string name;
  Screen mode;
  int signal_number;   // 0: the output pipe is closed instead
  const char* moment;  // the signal comes once the output shows this
  int then_wait_ms;
};

void PrintTo(const Interruption& c, std::ostream* out) { *out << c.name; }

class TsfxInterruptTest : public TsfxTest, public ::testing::WithParamInterface<Interruption> {};

TEST_P(TsfxInterruptTest, LosesNothingAndTheRerunCompletes) {
  const Bytes old_file = MakeSample(100000);
  ASSERT_FALSE(old_file.empty());
  const Interruption& c = GetParam();

  ProgramSession program(InDirectory(TSFX_BINARY, dir_.path(), c.mode));
  if (c.mode == Screen::kTerminal) {
    ASSERT_TRUE(program.WaitFor(kQuestion));
    EXPECT_TRUE(program.Type("y"));
    ASSERT_TRUE(program.WaitFor(kNamePrompt));
    EXPECT_TRUE(program.Type("SAMPLE\r"));
  } else {
    EXPECT_TRUE(program.Type("y\nSAMPLE\n"));
  }
  ASSERT_TRUE(program.WaitFor("<- records added"));
  // Every complete run shows the moment: a run that ended before it crashed.
  if (!program.WaitFor(c.moment)) {
    program.Finish();
    FAIL() << "the run ended before the moment came (" << program.HowItEnded()
           << "); its output: " << program.screen();
  }
  if (c.then_wait_ms > 0) usleep(static_cast<useconds_t>(c.then_wait_ms) * 1000);
  if (c.signal_number == SIGKILL) {
    program.Signal(SIGKILL);
    const int code = program.Finish();
    // Killed, or done before the kill came; never ended another way.
    EXPECT_TRUE(program.end_signal() == SIGKILL || code == 0) << program.HowItEnded();
  } else if (c.signal_number != 0) {
    program.Signal(c.signal_number);
    const int code = program.Finish();
    // A break ends the program; one that came after the work was done
    // changes nothing.
    EXPECT_TRUE(code == 130 || code == 0) << program.HowItEnded();
    EXPECT_TRUE(program.screen().ends_with(kShowCursor)) << "the cursor is given back";
  } else {
    program.CloseScreen();
    const int code = program.Wait();
    // The first write to the closed pipe fails, and the program stops with
    // the run time's write fault through its exit handler; a run that had
    // written its last line before the close ends as usual.
    EXPECT_TRUE(code == kWriteFaultExit || code == 0) << program.HowItEnded();
  }

  if (std::filesystem::exists(dir_ / "SAMPLE.SAV")) {
    EXPECT_EQ(ReadFile(dir_ / "SAMPLE.SAV"), old_file);
    if (std::filesystem::exists(dir_ / "SAMPLE.DAT")) {
      const Bytes partial = ReadFile(dir_ / "SAMPLE.DAT");
      if (partial != RebuiltDataFile(old_file)) {
        ASSERT_GT(partial.size(), 20u);
        EXPECT_EQ(partial[20], 1) << "a partial data file looks finished";
      }
    }
    RecoverAsTheReadmeSays();
  }
  EXPECT_EQ(ReadFile(dir_ / "SAMPLE.DAT"), RebuiltDataFile(old_file));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "SAMPLE.SAV"));
}

// Each way of ending the program at each of a few moments: the first count
// on the screen, a little and a while later, and the key pass.
std::vector<Interruption> Interruptions() {
  struct Way {
    const char* name;
    Screen mode;
    int signal_number;
  };
  const Way ways[] = {{"Sigterm", Screen::kTerminal, SIGTERM},
                      {"Sighup", Screen::kTerminal, SIGHUP},
                      {"CtrlC", Screen::kTerminal, SIGINT},
                      {"Sigkill", Screen::kTerminal, SIGKILL},
                      {"ClosedOutputPipe", Screen::kPipe, 0}};
  struct Moment {
    const char* name;
    const char* shows;
    int then_wait_ms;
  };
  const Moment moments[] = {{"AtTheFirstCount", "\r1", 0},
                            {"ALittleLater", "\r1", 30},
                            {"AWhileLater", "\r1", 150},
                            {"InTheKeyPass", "skimming", 0}};
  std::vector<Interruption> all;
  for (const Way& way : ways) {
    for (const Moment& moment : moments) {
      all.push_back({std::string(way.name) + moment.name, way.mode, way.signal_number, moment.shows,
                     moment.then_wait_ms});
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Tsfx, TsfxInterruptTest, ::testing::ValuesIn(Interruptions()),
                         [](const auto& p) { return p.param.name; });

// Two runs on one database at once, the second started at several moments
// of the first: each either completes or fails cleanly, never both half
// done, and no record is lost (a rerun after the README's steps, where one
// is needed, gives what a complete run gives). Started at the same moment,
// each may find the other holding the data file and both refuse (10483)
// with nothing changed.
struct Overlap {
  const char* name;
  const char* first_shows;  // the second starts once the first's output shows this
  int then_wait_ms;
};

class TsfxConcurrentTest : public TsfxTest, public ::testing::WithParamInterface<Overlap> {};

TEST_P(TsfxConcurrentTest, NeverBothHalfDoneNothingLost) {
  const Bytes old_file = MakeSample(100000);
  ASSERT_FALSE(old_file.empty());

  ProgramSession first(InDirectory(TSFX_BINARY, dir_.path(), Screen::kPipe));
  EXPECT_TRUE(first.Type("y\nSAMPLE\n"));
  first.CloseInput();
  ASSERT_TRUE(first.WaitFor(GetParam().first_shows));
  if (GetParam().then_wait_ms > 0) usleep(static_cast<useconds_t>(GetParam().then_wait_ms) * 1000);
  ProgramSession second(InDirectory(TSFX_BINARY, dir_.path(), Screen::kPipe));
  EXPECT_TRUE(second.Type("y\nSAMPLE\n"));
  second.CloseInput();
  const int second_code = second.Finish();
  const int first_code = first.Finish();
  EXPECT_TRUE(first_code == 0 || first_code == 1) << first.screen();
  EXPECT_TRUE(second_code == 0 || second_code == 1) << second.screen();

  if (std::filesystem::exists(dir_ / "SAMPLE.SAV")) {
    EXPECT_EQ(ReadFile(dir_ / "SAMPLE.SAV"), old_file);
    EXPECT_TRUE(first_code != 0 && second_code != 0) << "a run that left the saved copy succeeded";
    RecoverAsTheReadmeSays();
  } else if (first_code != 0 && second_code != 0) {
    // Each found the other holding the data file open and refused before
    // anything moved: nothing changed, and a run on its own completes.
    EXPECT_EQ(ReadFile(dir_ / "SAMPLE.DAT"), old_file) << "both runs failed, yet the file changed";
    // The other's open (10483) or its lock (10399) is what each was refused for.
    const auto refused = [](const std::string& screen) {
      return screen.find("IsamError = 10483") != std::string::npos ||
             screen.find("IsamError = 10399") != std::string::npos;
    };
    EXPECT_TRUE(refused(first.screen())) << first.screen();
    EXPECT_TRUE(refused(second.screen())) << second.screen();
    ProgramSession alone(InDirectory(TSFX_BINARY, dir_.path(), Screen::kPipe));
    EXPECT_TRUE(alone.Type("y\nSAMPLE\n"));
    alone.CloseInput();
    EXPECT_EQ(alone.Finish(), 0);
  }
  EXPECT_EQ(ReadFile(dir_ / "SAMPLE.DAT"), RebuiltDataFile(old_file));
}

INSTANTIATE_TEST_SUITE_P(Tsfx, TsfxConcurrentTest,
                         ::testing::Values(Overlap{"AtOnce", "", 0},
                                           Overlap{"AfterTheName", "records added", 0},
                                           Overlap{"FiveMsLater", "records added", 5},
                                           Overlap{"TwentyMsLater", "records added", 20},
                                           Overlap{"DuringTheCopy", "records added\r1", 0},
                                           Overlap{"DuringTheKeyPass", "skimming", 0}),
                         [](const auto& p) { return std::string(p.param.name); });

// Bad input at the dialogue, typed on the terminal: each name ends with a
// clear code on the screen and exit status 1, never a crash, and no file
// changes.
struct BadName {
  const char* name;
  std::string typed;
  std::function<void(const ScratchDirectory&)> prepare;
  const char* code;
};

class TsfxBadNameTest : public TsfxTest, public ::testing::WithParamInterface<BadName> {};

TEST_P(TsfxBadNameTest, EndsWithACodeAndChangesNothing) {
  WriteFile(dir_ / "DB.DAT", SmallOldDataFile());
  WriteFile(dir_ / "OTHER.DAT", SmallOldDataFile());
  if (GetParam().prepare) GetParam().prepare(dir_);
  const auto before = Snapshot(dir_.path());

  auto program = StartAndAnswer("y", GetParam().typed);

  EXPECT_EQ(program->Finish(), 1);
  EXPECT_NE(program->screen().find(std::string("Convert failed. IsamError = ") + GetParam().code +
                                   "\r\n"),
            std::string::npos)
      << program->screen();
  EXPECT_TRUE(program->screen().ends_with(kCompletion + kShowCursor));
  EXPECT_EQ(Snapshot(dir_.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Tsfx, TsfxBadNameTest,
    ::testing::Values(BadName{"LongestLine", std::string(126, 'A'), nullptr, "10470"},
                      BadName{"LongIndexPart", "DB;" + std::string(70, 'I'), nullptr, "10470"},
                      BadName{"LongSavePart", "DB;DB;" + std::string(70, 'S'), nullptr, "10470"},
                      BadName{"BlanksInAName", "NO NE", nullptr, "10410"},
                      BadName{"ControlCharacter", "NO\x01NE", nullptr, "10410"},
                      BadName{"NonAsciiLetters", "D\u00c4T\u00e9", nullptr, "10410"},
                      BadName{"PathIntoAMissingDirectory", "MISSING/DB", nullptr, "10410"},
                      BadName{"Directory", "DIR",
                              [](const ScratchDirectory& d) {
                                std::filesystem::create_directory(d / "DIR.DAT");
                              },
                              "10399"},
                      BadName{"Device", "DEV",
                              [](const ScratchDirectory& d) {
                                std::filesystem::create_symlink("/dev/zero", d / "DEV.DAT");
                              },
                              "10399"},
                      BadName{"FileWithoutPermissions", "DB",
                              [](const ScratchDirectory& d) {
                                std::filesystem::permissions(d / "DB.DAT",
                                                             std::filesystem::perms::none);
                              },
                              "10399"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace

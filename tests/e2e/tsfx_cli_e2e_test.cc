// The command line of tsfx as scripts and people use it: batch mode, the end
// of input, usage errors, the words for a failure on standard error, a
// failed write of the screen, typed paths, control characters in a name,
// the screen in the C locale, the notice after a break, and a real limit of
// the address space. Each runs the built program in a scratch directory,
// its screen on a real pseudo-terminal or a pipe, and compares the exact
// bytes of the screen, of standard error and of every file.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "engine/core/status.h"
#include "frontend/codes.h"
#include "testing/host_database_images.h"
#include "testing/host_files.h"
#include "testing/host_screen.h"
#include "testing/program_session.h"
#include "testing/sanitizers.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using tsfx::testing::ProgramSession;
using tsfx::testing::ReadHostFile;
using tsfx::testing::ScratchDirectory;
using tsfx::testing::SessionSetUp;
using tsfx::testing::WriteHostFile;
using Screen = SessionSetUp::Screen;

using tsfx::testing::kHideCursor;
using tsfx::testing::kNamePrompt;
using tsfx::testing::kQuestion;
using tsfx::testing::kShowCursor;

using tsfx::testing::RebuiltDataFile;
using tsfx::testing::Snapshot;

// What one finished run leaves behind. The exit code stays -1 until the program's end is read, so
// an outcome that was not filled in matches none of the statuses expected here.
struct Outcome {
  int exit_code = -1;
  std::string screen;
  std::string errors;
};

// The fixture behind the tests here. Samples, runs and snapshots work on paths built from the
// scratch directory, so a test does not depend on where the test program itself was started.
class CliTest : public ::testing::Test {
 protected:
  // NAME.DAT and NAME.IX of n records in dir (made when missing); the bytes
  // of the data file.
  Bytes MakeSample(const std::string& dir, int records, const std::string& name = "SAMPLE") {
    fs::create_directories(dir);
    // The directory stands in single quotes, so spaces and non-ASCII bytes reach the tool as one
    // argument. The name is not quoted and has to be a plain word.
    const std::string command = std::string(MAKE_SAMPLE_DB_BINARY) + " '" + dir + "' " +
                                std::to_string(records) + " " + name + " > /dev/null";
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a method returning
    // Bytes cannot do.
    EXPECT_EQ(std::system(command.c_str()), 0);
    // Read before tsfx has run, so callers can keep these bytes as the old data and compare or
    // derive the rebuilt file from them.
    return ReadHostFile(dir + "/" + name + ".DAT");
  }

  // tsfx (or another binary) run to its end with input piped and closed.
  Outcome RunTsfx(SessionSetUp setup, const std::string& input = "") {
    // An empty binary stands for tsfx itself; the tests of tsfx-check fill it in.
    if (setup.binary.empty()) setup.binary = TSFX_BINARY;
    // A directory of exactly "." is taken as not given and becomes the scratch directory. A path
    // such as the scratch directory followed by "/." is another string and is kept.
    if (setup.dir == ".") setup.dir = dir_.path();
    ProgramSession session(setup);
    // On a terminal the input argument is dropped: nothing is typed and the input is not closed. A
    // test that has to answer prompts on a terminal drives a ProgramSession itself, as the
    // dialogue half of the batch test does.
    if (setup.screen != Screen::kTerminal) {
      session.Type(input);
      session.CloseInput();
    }
    Outcome run;
    // The end of the program is awaited before the two texts are taken, since both can grow as
    // long as it runs.
    run.exit_code = session.Finish();
    run.screen = session.screen();
    run.errors = session.errors();
    return run;
  }

  // Declared in the fixture, so a test's databases live until its body is done; gtest builds a new
  // fixture for each test and each parameter.
  ScratchDirectory dir_{ScratchDirectory::Enter::kNo};
};

// ---------------------------------------------------------------------------
// Batch mode: the same screen, files and status as the dialogue.

struct BatchCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and free of
  // spaces and punctuation.
  const char* name;
  Screen screen;
  // False leaves the directory empty, which makes the rebuild fail for want of a database.
  bool database_present;
  int exit_code;
};

// gtest finds this by argument-dependent lookup and prints the case's name in its messages in
// place of the raw bytes of the struct.
void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class BatchModeTest : public CliTest, public ::testing::WithParamInterface<BatchCase> {};

// Runs the same job twice, once by answering the questions and once with --yes, in two directories
// that start out equal, then compares the screens, the statuses and the files left behind.
TEST_P(BatchModeTest, GivesTheDialoguesScreenFilesAndStatus) {
  const BatchCase& c = GetParam();
  // A handful of records: the whole progress fits in the first burst of a
  // paced log, so both logs are complete and comparable byte for byte.
  for (const char* sub : {"typed", "batch"}) {
    if (c.database_present) MakeSample(dir_ / sub, 4);
    // Needed for the cases without a database, where no call to MakeSample has made the directory;
    // otherwise it does nothing.
    fs::create_directories(dir_ / sub);
  }

  std::string typed_screen;
  int typed_code = -1;
  // A terminal is answered prompt by prompt: the single key y without Enter, then the name ended
  // by the carriage return that Enter sends. Through a pipe both answers are written at once as
  // lines ended by a line feed.
  if (c.screen == Screen::kTerminal) {
    ProgramSession typed({.binary = TSFX_BINARY, .dir = dir_ / "typed", .screen = c.screen});
    ASSERT_TRUE(typed.WaitFor(kQuestion));
    typed.Type("y");
    ASSERT_TRUE(typed.WaitFor(kNamePrompt));
    typed.Type("SAMPLE\r");
    typed_code = typed.Finish();
    typed_screen = typed.screen();
  } else {
    const Outcome typed = RunTsfx({.dir = dir_ / "typed", .screen = c.screen}, "y\nSAMPLE\n");
    typed_code = typed.exit_code;
    typed_screen = typed.screen;
  }
  const Outcome batch =
      RunTsfx({.args = {"--yes", "SAMPLE"}, .dir = dir_ / "batch", .screen = c.screen});

  EXPECT_EQ(typed_code, c.exit_code);
  EXPECT_EQ(batch.exit_code, c.exit_code) << batch.errors;
  EXPECT_EQ(batch.screen, typed_screen);
  // Equal screens alone would also pass if both lacked the name. This requires that batch mode
  // shows the prompt with the name after it, as if it had been typed.
  EXPECT_NE(batch.screen.find(kNamePrompt + "SAMPLE\r\n"), std::string::npos) << batch.screen;
  EXPECT_EQ(Snapshot(dir_ / "batch"), Snapshot(dir_ / "typed"));
}

// Both kinds of screen are crossed with a database that is there (status 0) and one that is
// missing (status 1), so the failure text is compared as well as the success.
INSTANTIATE_TEST_SUITE_P(Cli, BatchModeTest,
                         ::testing::Values(BatchCase{"TerminalRebuilds", Screen::kTerminal, true,
                                                     0},
                                           BatchCase{"PipeRebuilds", Screen::kPipe, true, 0},
                                           BatchCase{"TerminalFails", Screen::kTerminal, false, 1},
                                           BatchCase{"PipeFails", Screen::kPipe, false, 1}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// The end of input is no answer.

struct InputCase {
  const char* name;
  // The complete input: after its last byte the pipe is closed, so a missing line feed here is a
  // missing line end for the program.
  std::string input;
  int exit_code;
  // The whole of standard error, compared exactly; empty means that nothing may be written there.
  const char* errors;
  // Whether the files must differ after the run. It is checked both ways, so a rebuild that
  // quietly did nothing fails too.
  bool changed;
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class EndOfInputTest : public CliTest, public ::testing::WithParamInterface<InputCase> {};

TEST_P(EndOfInputTest, IsAnErrorWhereAnAnswerWasDue) {
  const InputCase& c = GetParam();
  MakeSample(dir_.path(), 20);
  const auto before = Snapshot(dir_.path());

  const Outcome run = RunTsfx({}, c.input);

  EXPECT_EQ(run.exit_code, c.exit_code);
  EXPECT_EQ(run.errors, c.errors);
  EXPECT_EQ(Snapshot(dir_.path()) != before, c.changed);
}

// "AnswerOnly" has a y without a line end: the answer counts, and what is reported missing is the
// name. In the same way "NameWithoutLineEnd" takes the end of input as the end of the name and
// rebuilds. Declining is a regular end with status 0.
INSTANTIATE_TEST_SUITE_P(
    Cli, EndOfInputTest,
    ::testing::Values(
        InputCase{"NothingAtAll", "", 1,
                  "tsfx: the input ended before the question was answered; nothing was changed.\n",
                  false},
        InputCase{"AnswerWithoutName", "y\n", 1,
                  "tsfx: the input ended before a database name was given; nothing was "
                  "changed.\n",
                  false},
        InputCase{"AnswerOnly", "y", 1,
                  "tsfx: the input ended before a database name was given; nothing was "
                  "changed.\n",
                  false},
        InputCase{"Declined", "n\n", 0, "", false},
        InputCase{"NameWithoutLineEnd", "y\nSAMPLE", 0, "", true}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Usage errors, --help, --version, --explain.

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  // The expected line without the leading "tsfx: " and the line feed, which the test adds.
  const char* first_line;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class UsageTest : public CliTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageTest, NamesTheFirstBadArgumentAndStartsNothing) {
  MakeSample(dir_.path(), 20);
  const auto before = Snapshot(dir_.path());

  // The piped answers would rebuild SAMPLE if the program passed over the bad argument and went on
  // to the dialogue; the empty screen and the unchanged files show that it did not.
  const Outcome run = RunTsfx({.args = GetParam().args}, "y\nSAMPLE\n");

  EXPECT_EQ(run.exit_code, 64);
  // Takes the text up to and including the first line feed, so further lines may follow. Without a
  // line feed, npos + 1 wraps to 0, the substring is empty and the comparison fails.
  EXPECT_EQ(run.errors.substr(0, run.errors.find('\n') + 1),
            std::string("tsfx: ") + GetParam().first_line + "\n");
  EXPECT_EQ(run.screen, "");
  EXPECT_EQ(Snapshot(dir_.path()), before);
}

// 4294977761 is 2^32 + 10465: cut to 32 or 16 bits it would turn into 10465, which is a real code,
// so the range has to be checked before narrowing. In the same way 10465x must not be read as
// 10465 with the rest ignored. A name outside the code page is quoted back in its own UTF-8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cli, UsageTest,
    ::testing::Values(
        UsageCase{"NameWithoutYes",
                  {"SAMPLE"},
                  "unexpected argument SAMPLE (a NAME is given with --yes)"},
        UsageCase{"UnknownOptionFirst", {"--bogus", "--yes", "SAMPLE"}, "unknown option --bogus"},
        UsageCase{"UnknownShort", {"-q"}, "unknown option -q"},
        UsageCase{"YesWithoutName", {"--yes"}, "--yes needs a NAME"},
        UsageCase{
            "TwoNames", {"--yes", "SAMPLE", "OTHER"}, "unexpected argument OTHER (one NAME only)"},
        UsageCase{"ExplainWithoutCode", {"--explain"}, "--explain needs a value"},
        UsageCase{"ExplainNoCode",
                  {"--explain", "99"},
                  "--explain: 99 is no code of tsfx (tsfx --explain all lists them)"},
        UsageCase{"NameBeyondTheCodePage",
                  {"--yes", "D\xE4\xB8\xAD"},
                  "NAME D\xE4\xB8\xAD holds a character that DOS names cannot hold"},
        UsageCase{"ExplainBeyondSixteenBits",
                  {"--explain", "4294977761"},
                  "--explain: 4294977761 is no code of tsfx (tsfx --explain all lists them)"},
        UsageCase{"ExplainNotANumber",
                  {"--explain=10465x"},
                  "--explain: 10465x is no code of tsfx (tsfx --explain all lists them)"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(CliTest, HelpVersionAndExplainPrintAndExit0) {
  // "--he" is in the list because a shortened long option is accepted as the full one.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"--he"}}) {
    const Outcome run = RunTsfx({.args = args});
    EXPECT_EQ(run.exit_code, 0);
    // A find result of 0 means that the screen begins with the text, a stricter test than finding
    // it somewhere.
    EXPECT_EQ(run.screen.find("usage: tsfx"), 0u);
    EXPECT_NE(
        run.screen.find("--keep-deleted  keep deleted records as well as damaged ones in NAME.DRP"),
        std::string::npos);
  }
  for (const char* arg : {"-V", "--version"}) {
    const Outcome run = RunTsfx({.args = {arg}});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.screen.find("tsfx "), 0u);
  }
  const Outcome explained = RunTsfx({.args = {"--explain", "10465"}});
  EXPECT_EQ(explained.exit_code, 0);
  // The expected text comes from the same frontend function, so this checks that the program
  // prints that explanation and nothing else, not how it is worded.
  EXPECT_EQ(explained.screen,
            tsfx::frontend::ExplanationText(*tsfx::frontend::ExplainCode(10465), 10465));
  // Here the value is joined to the option by an equals sign, where the run above gave it as a
  // separate argument.
  const Outcome log_code = RunTsfx({.args = {"--explain=9601"}});
  EXPECT_NE(log_code.screen.find("(here I/O error 101)"), std::string::npos);
  const Outcome all = RunTsfx({.args = {"--explain", "all"}});
  // Walks the code table itself, so a code added there is checked in the list without a change to
  // this test.
  for (const tsfx::frontend::CodeText& row : tsfx::frontend::CodeTable()) {
    EXPECT_NE(all.screen.find("IsamError " + std::to_string(row.code) + ": "), std::string::npos)
        << row.code;
  }
}

// ---------------------------------------------------------------------------
// A failure in words on standard error, unless standard error is the screen.

TEST_F(CliTest, FailureIsPutInWordsWhereTheScreenIsNotInSight) {
  // No database of this name is made, so the run fails with 10410. On a pipe the number goes to
  // the screen and the words to standard error.
  const Outcome piped = RunTsfx({.args = {"--yes", "NOTHERE"}});
  EXPECT_EQ(piped.exit_code, 1);
  EXPECT_NE(piped.screen.find("Convert failed. IsamError = 10410\r\n"), std::string::npos);
  EXPECT_EQ(piped.errors,
            tsfx::frontend::FailureLine(tsfx::engine::kErrNothingToRebuild, "NOTHERE"));

  // A terminal for the screen with standard error elsewhere gets the same words: what decides is
  // whether standard error is the screen, not whether the screen is a terminal.
  const Outcome apart = RunTsfx({.args = {"--yes", "NOTHERE"}, .screen = Screen::kTerminal});
  EXPECT_EQ(apart.exit_code, 1);
  EXPECT_EQ(apart.errors, piped.errors);

  // With both on one terminal the failure line of the dialogue is still shown, and the extra words
  // are left out.
  const Outcome shared = RunTsfx(
      {.args = {"--yes", "NOTHERE"}, .screen = Screen::kTerminal, .stderr_on_screen = true});
  EXPECT_EQ(shared.exit_code, 1);
  EXPECT_NE(shared.screen.find("Convert failed. IsamError = 10410\r\n"), std::string::npos);
  EXPECT_EQ(shared.screen.find("tsfx: IsamError"), std::string::npos) << shared.screen;
}

// ---------------------------------------------------------------------------
// A failed write of the screen.

TEST_F(CliTest, FailedWriteOfTheScreenIsStatus101WithWordsAndChangesNothing) {
  MakeSample(dir_.path(), 20);
  const auto before = Snapshot(dir_.path());

  // Writes to the full device fail with ENOSPC, whose system text stands in the brackets. The
  // status is the number of the runtime error, and the second line tells the user that the
  // database was not reached.
  const Outcome full = RunTsfx({.args = {"--yes", "SAMPLE"}, .screen = Screen::kDevFull});
  EXPECT_EQ(full.exit_code, 101);
  EXPECT_EQ(full.errors,
            "tsfx: the screen (standard output) could not be written (No space left on device): "
            "Runtime error 101\n"
            "tsfx: interrupted before the rebuild began; nothing was changed.\n");
  EXPECT_EQ(Snapshot(dir_.path()), before);

  // `tsfx | head -1`, the reader gone before the first line.
  ProgramSession closed({.binary = TSFX_BINARY, .args = {"--yes", "SAMPLE"}, .dir = dir_.path()});
  // With the reading end closed, a write fails with EPIPE. SIGPIPE by default would end the
  // program without a word, so status 101 together with the message shows that the failed write
  // was noticed and reported.
  closed.CloseScreen();
  closed.CloseInput();
  EXPECT_EQ(closed.Finish(), 101);
  EXPECT_EQ(
      closed.errors().find("tsfx: the screen (standard output) could not be written (Broken pipe)"),
      0u)
      << closed.errors();
  EXPECT_EQ(Snapshot(dir_.path()), before);

  // Help has no database at stake, so its message differs, but a failed write still gives 101 and
  // not the 0 of a printed help text.
  const Outcome help = RunTsfx({.args = {"--help"}, .screen = Screen::kDevFull});
  EXPECT_EQ(help.exit_code, 101);
  EXPECT_EQ(help.errors.find("tsfx: standard output could not be written"), 0u) << help.errors;
}

TEST_F(CliTest, UnreadableInputIsStatus100) {
  fs::create_directory(dir_ / "a-directory");
  // A directory can be opened for reading, but read() on it fails with EISDIR. That makes it a
  // simple way to get a read error, which must not be taken for the end of input and its status 1.
  const Outcome run = RunTsfx({.stdin_path = dir_ / "a-directory"});
  EXPECT_EQ(run.exit_code, 100);
  EXPECT_EQ(run.errors.find(
                "tsfx: standard input could not be read (Is a directory): Runtime error 100\n"),
            0u)
      << run.errors;
}

// ---------------------------------------------------------------------------
// A typed path keeps its directory, with or without .DAT, whatever the case.

struct PathCase {
  const char* name;
  const char* cwd;    // under the scratch directory
  std::string typed;  // "@" stands for the scratch directory
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

// The bool of the pair chooses how the path is given: true on the command line with --yes, false
// typed in the dialogue.
class TypedPathTest : public CliTest,
                      public ::testing::WithParamInterface<std::tuple<PathCase, bool>> {};

TEST_P(TypedPathTest, RebuildsTheDatabaseWhereItIsAndNoOtherOfItsName) {
  const auto& [c, batch] = GetParam();
  // 30 records here against 10 in the database of the same name where the program runs, so the two
  // data files differ and a rebuild of the wrong one cannot pass for the right one.
  const Bytes target = MakeSample(dir_ / "db", 30);
  // A different database of the same name where the program runs.
  MakeSample(dir_ / c.cwd, 10);
  const auto decoy = Snapshot(dir_ / c.cwd);
  std::string typed = c.typed;
  // The scratch directory is not known when the cases are listed, so it is put in here: with
  // /tmp/x, "@/db/SAMPLE.DAT" becomes "/tmp/x/db/SAMPLE.DAT".
  if (typed[0] == '@') typed = dir_.path() + typed.substr(1);

  const Outcome run = batch ? RunTsfx({.args = {"--yes", typed}, .dir = dir_ / c.cwd})
                            : RunTsfx({.dir = dir_ / c.cwd}, "y\n" + typed + "\n");

  EXPECT_EQ(run.exit_code, 0) << run.screen << run.errors;
  EXPECT_EQ(ReadHostFile(dir_ / "db/SAMPLE.DAT"), RebuiltDataFile(target));
  // After a rebuild that succeeded the saved copy must be gone from the target's directory.
  EXPECT_FALSE(fs::exists(dir_ / "db/SAMPLE.SAV"));
  std::map<std::string, Bytes> now = Snapshot(dir_ / c.cwd);
  // When the program runs in the scratch directory itself, the snapshot also takes in db/, whose
  // files are meant to change. They are dropped from both sides; for "work" there is nothing to
  // drop.
  std::erase_if(now, [](const auto& file) { return file.first.starts_with("db/"); });
  std::map<std::string, Bytes> was = decoy;
  std::erase_if(was, [](const auto& file) { return file.first.starts_with("db/"); });
  EXPECT_EQ(now, was) << "the database of the same name in the current directory changed";
}

// Ten ways to write the path, each typed and in batch, make twenty tests. The files on disk have
// upper-case names, so the lower and mixed case forms pass only if case is ignored in the search,
// and the last form needs backslashes taken as separators.
INSTANTIATE_TEST_SUITE_P(
    Cli, TypedPathTest,
    ::testing::Combine(
        ::testing::Values(PathCase{"RelativeWithExtension", ".", "db/SAMPLE.DAT"},
                          PathCase{"RelativeLowerCase", ".", "db/sample.dat"},
                          PathCase{"RelativeMixedCase", ".", "db/Sample.Dat"},
                          PathCase{"RelativeWithoutExtension", ".", "db/SAMPLE"},
                          PathCase{"UpWithExtension", "work", "../db/SAMPLE.DAT"},
                          PathCase{"UpWithoutExtension", "work", "../db/sample"},
                          PathCase{"AbsoluteWithExtension", "work", "@/db/SAMPLE.DAT"},
                          PathCase{"AbsoluteLowerCase", "work", "@/db/sample.dat"},
                          PathCase{"AbsoluteWithoutExtension", "work", "@/db/SAMPLE"},
                          PathCase{"BackslashesWithExtension", "work", "..\\db\\SAMPLE.DAT"}),
        ::testing::Bool()),
    [](const auto& p) {
      return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) ? "Batch" : "Typed");
    });

// A name given in UTF-8 is the name typed on a UTF-8 terminal: its
// characters of the code page name the files.
TEST_F(CliTest, NonAsciiNameOnTheCommandLineIsTheTypedName) {
  const Bytes old_file = MakeSample(dir_ / "caf\xC3\xA9", 30);
  const Outcome run = RunTsfx({.args = {"--yes", "caf\xC3\xA9/SAMPLE.DAT"}});
  EXPECT_EQ(run.exit_code, 0) << run.screen << run.errors;
  // The name must also come back on the screen in the UTF-8 bytes it was given in.
  EXPECT_NE(run.screen.find(kNamePrompt + "caf\xC3\xA9/SAMPLE.DAT\r\n"), std::string::npos);
  EXPECT_EQ(ReadHostFile(dir_ / "caf\xC3\xA9/SAMPLE.DAT"), RebuiltDataFile(old_file));
}

// ---------------------------------------------------------------------------
// A control character in a name is refused before anything happens.

TEST_F(CliTest, NameWithAControlCharacterTouchesNoFile) {
  MakeSample(dir_.path(), 20);
  // A bystander whose name is part of the refused one; its four bytes are in the snapshot, so any
  // change to it would show.
  WriteHostFile(dir_ / "VICTIM", {'k', 'e', 'e', 'p'});
  const auto before = Snapshot(dir_.path());

  // The length is given because a string built from the literal alone would end at the zero byte:
  // 2 bytes of answer, 13 of name, the zero and the line feed make 17. The name's 13 characters
  // come first, so the zero is at position 14, counted from 1.
  const Outcome nul = RunTsfx({}, std::string("y\nSAMPLE;VICTIM\0\n", 17));
  EXPECT_EQ(nul.exit_code, 1);
  EXPECT_EQ(nul.errors,
            "tsfx: the name holds the control character 0x00 at position 14; nothing was "
            "changed.\n");
  EXPECT_EQ(Snapshot(dir_.path()), before);

  // A command-line argument cannot hold a zero byte, so batch mode is tried with a tab in the same
  // position.
  const Outcome tab = RunTsfx({.args = {"--yes", "SAMPLE;VICTIM\t"}});
  EXPECT_EQ(tab.exit_code, 1);
  EXPECT_EQ(tab.errors,
            "tsfx: the name holds the control character 0x09 at position 14; nothing was "
            "changed.\n");
  EXPECT_EQ(Snapshot(dir_.path()), before);

  // tsfx-check refuses such a name too, with its own prefix and its own status.
  const Outcome check = RunTsfx({.binary = TSFX_CHECK_BINARY, .args = {"SAMPLE\x01"}});
  EXPECT_EQ(check.exit_code, 16);
  EXPECT_EQ(check.errors.find("tsfx-check: NAME: the name holds the control character 0x01"), 0u)
      << check.errors;
}

// ---------------------------------------------------------------------------
// The screen in a locale that is neither UTF-8 nor code page 437.

TEST_F(CliTest, CLocaleShowsTheRuleAndSpinnerAsAsciiLookAlikes) {
  MakeSample(dir_.path(), 4);
  const Outcome c_locale = RunTsfx({.args = {"--yes", "SAMPLE"}, .lang = "C"});
  EXPECT_EQ(c_locale.exit_code, 0);
  // The rule is 73 characters wide in both locales; here they are hyphens on a line of their own.
  EXPECT_NE(c_locale.screen.find("\r\n" + std::string(73, '-') + "\r\n"), std::string::npos)
      << c_locale.screen;
  // The spinner is drawn between two carriage returns, so it is overwritten in place and takes up
  // no line.
  EXPECT_NE(c_locale.screen.find("\r#\r"), std::string::npos);
  // The cast matters where char is signed: a byte from 0x80 up would be negative there and pass
  // the comparison.
  for (const char c : c_locale.screen) EXPECT_LT(static_cast<uint8_t>(c), 0x80) << "a raw byte";

  MakeSample(dir_ / "utf8", 4);
  // Run without a lang of its own, this one must show the real box-drawing line and half block,
  // which proves that the look-alikes above come from the locale.
  const Outcome utf8 = RunTsfx({.args = {"--yes", "SAMPLE"}, .dir = dir_ / "utf8"});
  std::string rule;
  for (int i = 0; i < 73; ++i) rule += "\u2500";
  EXPECT_NE(utf8.screen.find(rule), std::string::npos);
  EXPECT_NE(utf8.screen.find("\r\u2580\r"), std::string::npos);
}

// ---------------------------------------------------------------------------
// A log of a run that fails on a full disk ends with the count a terminal
// shows last.

// A tmpfs of a few hundred kilobytes, mounted for the test.
class SmallFileSystem {
 public:
  // Mounting fails without the privilege for it. That is kept in the flag and not reported here,
  // so the caller can skip the test.
  SmallFileSystem(const std::string& dir, const char* size) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ =
        mount("tsfx-test", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallFileSystem() {
    // A lazy unmount detaches the directory even if something still holds a file in it. It has to
    // happen before the scratch directory is removed, which holds because the object is local to a
    // test and the directory belongs to the fixture.
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// The count written last before the failure's message.
std::string LastCountBefore(const std::string& screen, const std::string& message) {
  const size_t failed = screen.find(message);
  // This and "none" below are no numbers, so neither can be mistaken for a count.
  if (failed == std::string::npos) return "no failure";
  size_t end = failed;
  // The sequence that shows the cursor may stand between the count and the message and would
  // become part of the count. If the text before the message ends "\r32\r64" plus that sequence,
  // the end moves back over it, the last carriage return is the one before 64, and "64" is
  // returned.
  if (end >= kShowCursor.size() &&
      screen.substr(end - kShowCursor.size(), kShowCursor.size()) == kShowCursor) {
    end -= kShowCursor.size();
  }
  const size_t start = screen.rfind('\r', end);
  return start == std::string::npos ? "none" : screen.substr(start + 1, end - start - 1);
}

TEST_F(CliTest, PipedLogOfAFullDiskEndsWithTheTerminalsLastCount) {
  std::string counts[2];
  int i = 0;
  for (const Screen screen : {Screen::kPipe, Screen::kTerminal}) {
    const std::string dir = dir_ / (screen == Screen::kPipe ? "pipe" : "terminal");
    // Mounted before the sample is made, as a mount hides what the directory held. It goes away at
    // the end of each round, so the second run gets an empty file system of the same size.
    SmallFileSystem small(dir, "700k");
    if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root (CAP_SYS_ADMIN)";
    // The sample has to fit into the 700k while the rebuild's output does not, or the run would
    // not end in 10075.
    MakeSample(dir, 2000);
    const Outcome run = RunTsfx({.args = {"--yes", "SAMPLE"}, .dir = dir, .screen = screen});
    EXPECT_EQ(run.exit_code, 1) << run.screen;
    counts[i++] = LastCountBefore(run.screen, "Convert failed. IsamError = 10075\r\n");
  }
  // Shows that the copy was under way when the disk filled up; two runs that failed at the very
  // start would agree without proving anything.
  EXPECT_GT(std::stoi(counts[0]), 32) << counts[0];
  EXPECT_EQ(counts[0], counts[1]);
}

// ---------------------------------------------------------------------------
// A break says where to go next.

TEST_F(CliTest, BreakDuringTheRebuildPointsAtTheRecovery) {
  // Large enough for the signal to arrive while records are still being copied.
  const Bytes old_file = MakeSample(dir_.path(), 100000);
  ProgramSession session({.binary = TSFX_BINARY,
                          .args = {"--yes", "SAMPLE"},
                          .dir = dir_.path(),
                          .screen = Screen::kTerminal});
  // The first count after the cursor is hidden proves that the rebuild has begun. A break before
  // that gets the other notice, that nothing was changed.
  ASSERT_TRUE(session.WaitFor("<- records added\x1b[?25l\r1")) << session.screen();
  session.Signal(SIGINT);
  const int code = session.Finish();
  // 130 is the status of a break for SIGINT and, in the tests below, for SIGTERM as well. A run
  // that finished first would return 0 and say nothing about breaks, so the test stops here.
  ASSERT_EQ(code, 130) << "the run ended before the break: make the sample larger";
  EXPECT_EQ(session.errors(),
            "tsfx: the rebuild of SAMPLE was interrupted. Run tsfx-check SAMPLE: it says what the "
            "run left and the commands that recover (until the copy is complete, SAMPLE.SAV holds "
            "every record).\n");
  EXPECT_TRUE(session.screen().ends_with(kShowCursor));
  // What the notice points at says what to do.
  const Outcome check = RunTsfx({.binary = TSFX_CHECK_BINARY, .args = {"SAMPLE"}});
  // How far the run got before the signal varies, so the saved copy may or may not be there. If it
  // is, it must equal the old data file byte for byte and tsfx-check must give the way to recover.
  if (fs::exists(dir_ / "SAMPLE.SAV")) {
    EXPECT_EQ(ReadHostFile(dir_ / "SAMPLE.SAV"), old_file);
    EXPECT_NE(check.screen.find("To recover"), std::string::npos) << check.screen;
  }
}

// With standard error on the screen the notice stands after the screen's
// last line, and the cursor is still the last thing shown.
TEST_F(CliTest, BreakNoticeOnTheScreenComesBeforeTheCursor) {
  MakeSample(dir_.path(), 100000);
  ProgramSession session({.binary = TSFX_BINARY,
                          .args = {"--yes", "SAMPLE"},
                          .dir = dir_.path(),
                          .screen = Screen::kTerminal,
                          .stderr_on_screen = true});
  ASSERT_TRUE(session.WaitFor("<- records added\x1b[?25l\r1")) << session.screen();
  session.Signal(SIGTERM);
  ASSERT_EQ(session.Finish(), 130) << "the run ended before the break: make the sample larger";
  const std::string notice = "tsfx: the rebuild of SAMPLE was interrupted.";
  // Found first so that a failure below can print the screen from the notice on, and not all the
  // counts before it.
  const size_t at = session.screen().find(notice);
  ASSERT_NE(at, std::string::npos) << session.screen();
  // On the screen the notice's line ends in a carriage return and line feed, where the separate
  // standard error had a line feed alone. Nothing may follow it but the cursor sequence.
  EXPECT_TRUE(session.screen().ends_with("holds every record).\r\n" + kShowCursor))
      << session.screen().substr(at);
}

TEST_F(CliTest, BreakAtTheQuestionSaysNothingWasChanged) {
  MakeSample(dir_.path(), 20);
  const auto before = Snapshot(dir_.path());
  ProgramSession session({.binary = TSFX_BINARY, .dir = dir_.path(), .screen = Screen::kTerminal});
  // Waiting for the question makes sure that the program is up and at its prompt when the signal
  // arrives.
  ASSERT_TRUE(session.WaitFor(kQuestion));
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 130);
  EXPECT_EQ(session.errors(), "tsfx: interrupted before the rebuild began; nothing was changed.\n");
  EXPECT_EQ(Snapshot(dir_.path()), before);
}

// ---------------------------------------------------------------------------
// A real limit of the address space: never a crash, always a documented
// status with words, and nothing lost.

using tsfx::testing::kSanitized;

TEST_F(CliTest, AddressSpaceLimitNeverEndsTheProgramWithoutWords) {
  if (kSanitized) {
    GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than any limit tested";
  }
  const Bytes old_file = MakeSample(dir_.path(), 3000);
  int out_of_memory = 0;
  int succeeded = 0;
  constexpr rlim_t kStep = 256 << 10;
  // From 4 to 16 MiB in steps of 256 KiB, at most 49 runs, ending early at the second success. The
  // small steps make the program run out of memory at many different points of its work.
  for (rlim_t limit = 4 << 20; limit <= (16 << 20) && succeeded < 2; limit += kStep) {
    SCOPED_TRACE("RLIMIT_AS " + std::to_string(limit >> 10) + " KiB");
    const Outcome run = RunTsfx({.args = {"--yes", "SAMPLE"}, .address_space = limit});
    // Both the status and one of the loader's own messages are needed, so a 127 with other words
    // still fails the test.
    if (run.exit_code == 127 &&
        (run.errors.find("error while loading shared libraries") != std::string::npos ||
         run.errors.find("cannot allocate TLS data structures") != std::string::npos)) {
      continue;  // the loader could not map the program: it never ran
    }
    // Rules out an end by a signal as well as a status that does not belong to this situation.
    ASSERT_TRUE(run.exit_code == 0 || run.exit_code == 1) << "status " << run.exit_code << "\n"
                                                          << run.screen << run.errors;
    if (run.exit_code == 0) {
      ++succeeded;
    } else {
      ++out_of_memory;
      EXPECT_NE(run.errors.find("memory"), std::string::npos) << run.errors;
      // The first line feed must be the last byte. Empty text would slip through, as npos equals 0
      // - 1, but the check above has already failed it.
      EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1) << "one line: " << run.errors;
    }
    // Nothing lost: the old data, or the rebuilt, or the saved copy whole.
    if (fs::exists(dir_ / "SAMPLE.SAV")) {
      // A failed run may leave the saved copy; it must then be the whole old file, and it is moved
      // back to .DAT. Removing a file that is not there is no error, so it does not matter whether
      // the run had made new files yet.
      ASSERT_EQ(ReadHostFile(dir_ / "SAMPLE.SAV"), old_file);
      fs::remove(dir_ / "SAMPLE.DAT");
      fs::remove(dir_ / "SAMPLE.IX");
      fs::rename(dir_ / "SAMPLE.SAV", dir_ / "SAMPLE.DAT");
    }
    const Bytes now = ReadHostFile(dir_ / "SAMPLE.DAT");
    ASSERT_TRUE(now == old_file || now == RebuiltDataFile(old_file));
    // The next limit must start from the old data, not from a file that this one has rebuilt.
    WriteHostFile(dir_ / "SAMPLE.DAT", old_file);
  }
  // Both ends must have been met, or the loop would have shown nothing about running out of memory
  // or about having enough.
  EXPECT_GT(out_of_memory, 0) << "no limit was small enough to fail the program";
  EXPECT_GT(succeeded, 0) << "no limit was large enough for the program";
}

// On a terminal, whatever the limit, the cursor hidden for the rebuild is
// shown again.
TEST_F(CliTest, AddressSpaceLimitOnATerminalGivesTheCursorBack) {
  if (kSanitized) {
    GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than any limit tested";
  }
  MakeSample(dir_.path(), 3000);
  const Bytes old_file = ReadHostFile(dir_ / "SAMPLE.DAT");
  // Thirteen limits from 6 to 12 MiB. Unlike the test above, a loader that cannot map the program
  // is not passed over, so the lowest limit has to be enough for it to start.
  for (rlim_t limit = 6 << 20; limit <= (12 << 20); limit += 512 << 10) {
    SCOPED_TRACE("RLIMIT_AS " + std::to_string(limit >> 10) + " KiB");
    const Outcome run =
        RunTsfx({.args = {"--yes", "SAMPLE"}, .screen = Screen::kTerminal, .address_space = limit});
    ASSERT_TRUE(run.exit_code == 0 || run.exit_code == 1) << run.exit_code << run.errors;
    // The last hiding is the one that counts: a showing must come after it. A run that failed
    // before it hid the cursor has nothing to give back.
    const size_t hidden = run.screen.rfind(kHideCursor);
    if (hidden != std::string::npos) {
      EXPECT_NE(run.screen.find(kShowCursor, hidden), std::string::npos) << run.screen;
    }
    // The saved copy would otherwise be there when the next limit starts; the data file is written
    // back in full whether the run changed it, moved it or left it alone.
    if (fs::exists(dir_ / "SAMPLE.SAV")) fs::remove(dir_ / "SAMPLE.SAV");
    WriteHostFile(dir_ / "SAMPLE.DAT", old_file);
  }
}

}  // namespace

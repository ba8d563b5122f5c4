#include "frontend/dialogue.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/status.h"
#include "engine/isam/isam.h"
#include "frontend/codes.h"
#include "frontend/fake_console.h"
#include "platform/dos/dos_services.h"
#include "testing/engine_test_support.h"
#include "testing/host_screen.h"

namespace tsfx::frontend {
namespace {

using engine::testing::ReadHostFile;
using engine::testing::WriteHostFile;
using testing::FakeConsole;

constexpr int kLength = 221;

std::string Banner() { return "<CLS>" + ::tsfx::testing::ExpectedBanner("\xC4"); }

const std::string kQuestion = "Do you want to continue (y/n)? \r<EOL>\r";
const std::string kProgressHeader =
    "\r\nEnter name of database (*.DAT extension is assumed): db.dat\r\n"
    "Number of records reclaimed will be followed by report on index prebuild\r\n\r\n\r\n"
    "               <- records added<HIDE>";
const std::string kClosing =
    "\r                                                  \r"
    "\r\n\r\nTSFX repair/rebuild complete. Now run TS and reindex file.\r\n\r\n";

std::vector<uint8_t> OldDataFile(int live_records) {
  std::vector<uint8_t> image(kLength, 0);
  for (int n = 1; n <= live_records; ++n) {
    std::vector<uint8_t> record(kLength, static_cast<uint8_t>('A' + n));
    record[0] = record[1] = record[2] = record[3] = 0;
    image.insert(image.end(), record.begin(), record.end());
  }
  return image;
}

// The unit is initialised and the engine stopped, as at the program's start.
class DialogueTest : public engine::testing::EngineTest {
 protected:
  DialogueTest() = default;
  DialogueTest(uint32_t heap_size, int32_t reserve) : EngineTest(heap_size, reserve) {}

  void SetUp() override {
    EngineTest::SetUp();
    engine::StopEngine();
    ASSERT_ISAM_OK();
  }

  FakeConsole console_;
};

class DeclineTest : public DialogueTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(DeclineTest, ErasesTheQuestionAndStopsTheEngine) {
  WriteHostFile("DB.DAT", OldDataFile(2));
  console_.AddKey(GetParam());
  console_.AddLine("db");
  dos().ClearLog();

  EXPECT_EQ(RunTsfx(console_), 0);

  EXPECT_EQ(console_.transcript(), Banner() + kQuestion);
  EXPECT_FALSE(engine::Flags.started);
  EXPECT_TRUE(console_.scripted_input_left());  // no name was asked for
  for (const platform::DosCall& call : dos().log()) {
    EXPECT_EQ(call.service, platform::DosService::kGetVersion);
  }
}

// n, N, Enter, Esc, an extended key, anything else.
INSTANTIATE_TEST_SUITE_P(Answers, DeclineTest,
                         ::testing::Values<uint8_t>('n', 'N', '\r', 27, 0, 'x'));

class AcceptTest : public DialogueTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(AcceptTest, RebuildsTheDatabaseAndReports) {
  WriteHostFile("DB.DAT", OldDataFile(2));
  console_.AddKey(GetParam());
  console_.AddLine("db.dat");

  EXPECT_EQ(RunTsfx(console_), 0);

  // Two records: ten key builder calls, the halfway message on the last five.
  const std::string skimming =
      "\r                                                  \r"
      "  skimming file, beginning index prebuild\r";
  const std::string halfway =
      "\r                                                  \r"
      "  index prebuild 50% completed...        \r";
  const std::string up = "\r\xDF\r";
  const std::string down = "\r\xDC\r";
  const std::string key_pass = skimming + up + down + up + down + up + halfway + down + halfway +
                               up + halfway + down + halfway + up + halfway + down;
  EXPECT_EQ(console_.transcript(),
            Banner() + kQuestion + kProgressHeader + "\r1\r2" + key_pass + "<SHOW>" + kClosing);
  EXPECT_EQ(ReadHostFile("DB.DAT").size(), 3u * kLength);
  EXPECT_TRUE(engine::Flags.started);
}

INSTANTIATE_TEST_SUITE_P(Answers, AcceptTest, ::testing::Values<uint8_t>('y', 'Y'));

TEST_F(DialogueTest, FailureInTheCopyPassIsReportedAtTheLineStart) {
  WriteHostFile("DB.DAT", OldDataFile(4));
  console_.AddKey('y');
  console_.AddLine("db.dat");
  console_.OnText([this](std::string_view text) {
    if (text == "\r2") {
      dos().FailNth(platform::DosService::kRead, 1, platform::dos_error::kAccessDenied);
    }
  });

  EXPECT_EQ(RunTsfx(console_), kExitFailed);

  EXPECT_EQ(console_.transcript(), Banner() + kQuestion + kProgressHeader +
                                       "\r1\r2<SHOW>Convert failed. IsamError = 10140\r\n" +
                                       kClosing);
}

// A failure in the key pass is reported at column 1 of the progress line,
// where the spinner left the cursor, over the old text.
TEST_F(DialogueTest, FailureInTheKeyPassIsReportedAtColumnOne) {
  WriteHostFile("DB.DAT", OldDataFile(4));
  console_.AddKey('y');
  console_.AddLine("db.dat");
  // The first spinner call: the next record read of the key pass fails.
  const std::string first_spinner =
      "\r" + std::string(50, ' ') + "\r  skimming file, beginning index prebuild\r" + "\r\xdf\r";
  console_.OnText([&](std::string_view text) {
    if (text == first_spinner) {
      dos().FailNth(platform::DosService::kRead, 1, platform::dos_error::kAccessDenied);
    }
  });

  EXPECT_EQ(RunTsfx(console_), kExitFailed);

  EXPECT_EQ(console_.transcript(), Banner() + kQuestion + kProgressHeader + "\r1\r2\r3\r4" +
                                       first_spinner +
                                       "<SHOW>Convert failed. IsamError = 10140\r\n" + kClosing);
}

// A run that cannot begin ends with a message on standard error and status
// 1, the engine stopped and no file touched: the input ends before the
// answer or the name, or the name holds a control character.
struct NoStartCase {
  const char* name;
  std::vector<uint8_t> keys;
  std::vector<std::string> lines;
  std::string transcript_after_banner;
  const char* message;
};

void PrintTo(const NoStartCase& c, std::ostream* os) { *os << c.name; }

class NoStartTest : public DialogueTest, public ::testing::WithParamInterface<NoStartCase> {};

TEST_P(NoStartTest, SaysWhyOnStandardErrorAndTouchesNothing) {
  WriteHostFile("DB.DAT", OldDataFile(2));
  WriteHostFile("VICTIM", {'v'});
  for (const uint8_t key : GetParam().keys) console_.AddKey(key);
  for (const std::string& line : GetParam().lines) console_.AddLine(line);
  console_.EndInput();
  std::string errors;
  DialogueOptions options;
  options.standard_error = [&errors](const std::string& line) { errors += line; };
  dos().ClearLog();

  EXPECT_EQ(RunTsfx(console_, options), kExitFailed);

  EXPECT_EQ(console_.transcript(), Banner() + kQuestion + GetParam().transcript_after_banner);
  EXPECT_EQ(errors, std::string("tsfx: ") + GetParam().message + "; nothing was changed.\n");
  EXPECT_FALSE(engine::Flags.started);
  for (const platform::DosCall& call : dos().log()) {
    EXPECT_EQ(call.service, platform::DosService::kGetVersion);
  }
  EXPECT_EQ(ReadHostFile("DB.DAT"), OldDataFile(2));
  EXPECT_EQ(ReadHostFile("VICTIM"), std::vector<uint8_t>{'v'});
}

INSTANTIATE_TEST_SUITE_P(
    Dialogue, NoStartTest,
    ::testing::Values(
        NoStartCase{"NoAnswer", {}, {}, "", "the input ended before the question was answered"},
        NoStartCase{"NoName",
                    {'y'},
                    {},
                    "\r\nEnter name of database (*.DAT extension is assumed): \r\n",
                    "the input ended before a database name was given"},
        NoStartCase{"NulInTheName",
                    {'y'},
                    {std::string("DB;VICTIM\0", 10)},
                    std::string("\r\nEnter name of database (*.DAT extension is assumed): "
                                "DB;VICTIM\0\r\n",
                                67),
                    "the name holds the control character 0x00 at position 10"},
        NoStartCase{"CarriageReturnInTheName",
                    {'y'},
                    {"DB\r"},
                    "\r\nEnter name of database (*.DAT extension is assumed): DB\r\r\n",
                    "the name holds the control character 0x0D at position 3"}),
    [](const auto& p) { return std::string(p.param.name); });

// An empty line typed is a name (of no database), not the end of input.
TEST_F(DialogueTest, EmptyNameTypedIsRebuiltAndFails) {
  console_.AddKey('y');
  console_.AddLine("");
  console_.EndInput();
  EXPECT_EQ(RunTsfx(console_), kExitFailed);
  EXPECT_NE(console_.transcript().find("IsamError = 10410"), std::string::npos);
}

// The name on the command line: the same screen as typing it, no read.
TEST_F(DialogueTest, NameGivenAnswersTheQuestionWithTheSameScreen) {
  WriteHostFile("DB.DAT", OldDataFile(2));
  DialogueOptions options;
  options.name = "db.dat";

  EXPECT_EQ(RunTsfx(console_, options), 0);

  EXPECT_EQ(console_.transcript().substr(0, (Banner() + kQuestion + kProgressHeader).size()),
            Banner() + kQuestion + kProgressHeader);
  EXPECT_TRUE(console_.transcript().ends_with(kClosing));
  EXPECT_EQ(ReadHostFile("DB.DAT").size(), 3u * kLength);
}

TEST_F(DialogueTest, FailureIsPutInWordsOnStandardErrorWhenAsked) {
  std::string errors;
  DialogueOptions options;
  options.name = "nothing";
  options.standard_error = [&errors](const std::string& line) { errors += line; };
  EXPECT_EQ(RunTsfx(console_, options), kExitFailed);
  EXPECT_EQ(errors, "");  // the screen says it where standard error is the screen

  engine::StopEngine();
  options.explain_failures = true;
  EXPECT_EQ(RunTsfx(console_, options), kExitFailed);
  EXPECT_EQ(errors, FailureLine(engine::kErrNothingToRebuild, "nothing"));
  EXPECT_NE(console_.transcript().find("Convert failed. IsamError = 10410\r\n"), std::string::npos);
}

// With output to a file the count is paced; a failure after the first burst
// still shows the last count before its message, as a terminal does.
TEST_F(DialogueTest, PacedLogShowsTheLastCountBeforeTheFailure) {
  WriteHostFile("DB.DAT", OldDataFile(200));
  console_.SetOutputIsTerminal(false);
  console_.AddKey('y');
  console_.AddLine("db.dat");
  console_.OnText([this](std::string_view text) {
    if (text == "\r32") {
      dos().FailNth(platform::DosService::kRead, 60, platform::dos_error::kAccessDenied);
    }
  });

  EXPECT_EQ(RunTsfx(console_), kExitFailed);

  const std::string& log = console_.transcript();
  const size_t failed = log.find("<SHOW>Convert failed. IsamError = 10140");
  ASSERT_NE(failed, std::string::npos) << log;
  const size_t count_at = log.rfind('\r', failed);
  const int last_count = std::stoi(log.substr(count_at + 1, failed - count_at - 1));
  EXPECT_GT(last_count, 32) << log;
  EXPECT_LT(last_count, 200) << log;
}

// A critical error answered "abort" ends the run after the engine
// operation in progress, with the status of an abort.
class AnswerAbort : public platform::CriticalErrorHandler {
 public:
  explicit AnswerAbort(platform::CriticalErrorHandler* next) : next_(next) {}
  platform::CriticalAction OnCriticalError(uint8_t code) override {
    if (next_ != nullptr) next_->OnCriticalError(code);
    return platform::CriticalAction::kAbort;
  }

 private:
  platform::CriticalErrorHandler* next_;
};

TEST_F(DialogueTest, CriticalErrorAnsweredAbortEndsWithItsStatus) {
  WriteHostFile("DB.DAT", OldDataFile(4));
  console_.AddKey('y');
  console_.AddLine("db.dat");
  AnswerAbort abort_answer(dos().GetCriticalErrorVector());
  dos().SetCriticalErrorVector(&abort_answer);
  console_.OnText([this](std::string_view text) {
    if (text == "\r2") dos().CriticalErrorOnNth(platform::DosService::kRead, 1, 2);
  });
  EXPECT_EXIT(RunTsfx(console_), ::testing::ExitedWithCode(platform::kCriticalAbortExitCode), "");
}

class NoMemoryTest : public DialogueTest {
 protected:
  // Room for a pool, but not beside the program's reserve.
  NoMemoryTest() : DialogueTest(65536, 0) {}
};

TEST_F(NoMemoryTest, ShowsOnlyTheMessageOnAnUnclearedScreen) {
  console_.AddKey('y');

  EXPECT_EQ(RunTsfx(console_), kExitFailed);

  EXPECT_EQ(console_.transcript(), "Insufficient memory (free RAM).\r\n");
  EXPECT_FALSE(engine::Flags.started);
}

}  // namespace
}  // namespace tsfx::frontend

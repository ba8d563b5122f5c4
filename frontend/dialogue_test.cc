#include "frontend/dialogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/status.h"
#include "engine/isam/isam.h"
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
    if (text == "\r2")
      dos().FailNth(platform::DosService::kRead, 1, platform::dos_error::kAccessDenied);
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

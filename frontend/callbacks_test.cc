/*
 * Checks the two rebuild callbacks by comparing the exact bytes a fake console collects with
 * strings built by hand. The state carries its counters from call to call, so the order of calls
 * matters: records are kept first, then the key pass reads RecordsAdded to find its middle. The
 * paced fixture switches the pacer's clock off, so what is held back depends on the number of
 * calls and ticks, not on how fast the test runs.
 */
#include "frontend/callbacks.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "frontend/fake_console.h"
#include "frontend/text_utils.h"

namespace tsfx::frontend {
namespace {

using testing::FakeConsole;

std::vector<uint8_t> Record(uint8_t fill) {
  return std::vector<uint8_t>(host::kRecordLength, fill);
}

class CallbacksTest : public ::testing::Test {
 protected:
  FakeConsole console_;
  FrontEndState state_{console_};
};

struct FilterCase {
  const char* name;
  int nonzero_byte;  // -1: the first four bytes are zero
  bool kept;

  friend void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }
};

class KeepLiveRecordTest : public CallbacksTest,
                           public ::testing::WithParamInterface<FilterCase> {};

TEST_P(KeepLiveRecordTest, KeepsOnlyRecordsStartingWithFourZeroBytes) {
  // The bytes after the first four stay 0xA7, so a filter that looked further would drop the live
  // record, and a copy that stopped at length 7 would leave 0x11 behind.
  std::vector<uint8_t> old_record = Record(0xA7);
  for (size_t i = 0; i < 4; ++i) old_record[i] = 0;
  if (GetParam().nonzero_byte >= 0) old_record[static_cast<size_t>(GetParam().nonzero_byte)] = 1;
  std::vector<uint8_t> new_record = Record(0x11);

  // The length argument does not matter: 221 bytes are always copied.
  const bool kept = KeepLiveRecord(state_, old_record.data(), new_record.data(), 7);

  EXPECT_EQ(kept, GetParam().kept);
  EXPECT_EQ(new_record, kept ? old_record : Record(0x11));
  EXPECT_EQ(state_.RecordsAdded, kept ? 1 : 0);
  EXPECT_EQ(console_.transcript(), kept ? "\r1" : "");
}

INSTANTIATE_TEST_SUITE_P(Filter, KeepLiveRecordTest,
                         ::testing::Values(FilterCase{"Live", -1, true},
                                           FilterCase{"FirstByteSet", 0, false},
                                           FilterCase{"FourthByteSet", 3, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(CallbacksTest, EachKeptRecordWritesTheCountAtTheLineStart) {
  std::vector<uint8_t> live = Record(0);
  std::vector<uint8_t> dead = Record(0xFF);
  std::vector<uint8_t> out = Record(0);
  // Dropped records leave no gap in the count: it runs 1, 2, 3, not 1, 3, 5.
  for (auto* r : {&live, &dead, &live, &dead, &live}) {
    KeepLiveRecord(state_, r->data(), out.data(), host::kRecordLength);
  }
  EXPECT_EQ(console_.transcript(), "\r1\r2\r3");
}

// One message as the console receives it: 50 blanks wipe the older text, and the last return puts
// the cursor where the spinner frame belongs.
std::string Message(const std::string& text) {
  std::string line(1, '\r');
  line += Blanks(50);
  line += '\r';
  line += text;
  line += '\r';
  return line;
}
const std::string kSkimming = Message("  skimming file, beginning index prebuild");
const std::string kHalfway = Message("  index prebuild 50% completed...        ");
const std::string kUpper = "\r\xDF\r";
const std::string kLower = "\r\xDC\r";

// With one record the middle of the pass is the whole pass: calls 0 to 4 belong to record 0, and 1
// / 2 is 0 in whole numbers. The first call therefore writes both messages before its frame.
TEST_F(CallbacksTest, OneRecordShowsTheHalfwayMessageOnEveryCall) {
  state_.RecordsAdded = 1;
  std::vector<uint8_t> record = Record(0x41);
  for (int16_t key = 1; key <= host::kKeyCount; ++key) {
    EXPECT_EQ(ShowKeyProgress(state_, record.data(), key), "");
  }
  EXPECT_EQ(console_.transcript(), kSkimming + kHalfway + kUpper + kHalfway + kLower + kHalfway +
                                       kUpper + kHalfway + kLower + kHalfway + kUpper);
  EXPECT_EQ(state_.KeyCalls, 5);
}

TEST_F(CallbacksTest, HalfwayMessageStandsOnTheMiddleFiveCalls) {
  state_.RecordsAdded = 5;
  std::vector<uint8_t> record = Record(0);
  std::string expected;
  for (int call = 0; call < 5 * 5; ++call) {
    const size_t before = console_.transcript().size();
    ShowKeyProgress(state_, record.data(), static_cast<int16_t>(call % 5 + 1));
    const std::string written = console_.transcript().substr(before);
    std::string want = call == 0 ? kSkimming : "";
    // Calls 10 to 14 are the five keys of record 2, counted from 0, and 5 / 2 is 2.
    if (call >= 10 && call < 15) want += kHalfway;
    want += call % 2 != 0 ? kLower : kUpper;
    EXPECT_EQ(written, want) << "call " << call;
  }
}

// Output to a file or a pipe, with the pacer's ticks in the test's hands.
class PacedCallbacksTest : public ::testing::Test {
 protected:
  PacedCallbacksTest() { console_.SetOutputIsTerminal(false); }

  void KeepRecords(int n) {
    std::vector<uint8_t> live = Record(0);
    std::vector<uint8_t> out = Record(0);
    for (int i = 0; i < n; ++i) {
      KeepLiveRecord(state_, live.data(), out.data(), host::kRecordLength);
    }
  }
  void RunKeyPass() {
    std::vector<uint8_t> record = Record(0);
    // The length of the pass comes from RecordsAdded, so KeepRecords has to run first.
    for (int call = 0; call < host::kKeyCount * state_.RecordsAdded; ++call) {
      EXPECT_EQ(ShowKeyProgress(state_, record.data(), static_cast<int16_t>(call % 5 + 1)), "");
    }
  }

  FakeConsole console_;
  FrontEndState state_{console_, /*progress_clock=*/false};
};

// The counts of a burst: "\r1\r2...\rN".
std::string Counts(int n) {
  std::string counts;
  for (int i = 1; i <= n; ++i) {
    counts += '\r';
    counts += std::to_string(i);
  }
  return counts;
}

TEST_F(PacedCallbacksTest, WritesTheCountWhenDueAndTheFinalCountBeforeTheKeyPass) {
  KeepRecords(500);
  state_.pacer.Tick();
  KeepRecords(500);
  // The burst pays for counts 1 to 32, then 468 records write nothing. The tick pays for record
  // 501, and the bucket is empty again for the other 499.
  const std::string counts = Counts(kProgressBurst) + "\r501";
  EXPECT_EQ(console_.transcript(), counts);
  RunKeyPass();
  // The final count, the skimming message, the first frame, the five
  // halfway calls (KeyCalls 2500 .. 2504) and the last frame (KeyCalls 4999).
  std::string expected = counts + "\r1000" + kSkimming + kUpper;
  for (int call = 2500; call < 2505; ++call) {
    expected += kHalfway + (call % 2 != 0 ? kLower : kUpper);
  }
  // The bucket is still empty here, so this frame appears because it is the last one; 4999 is odd,
  // which gives the lower frame.
  expected += kLower;
  EXPECT_EQ(console_.transcript(), expected);
  EXPECT_EQ(state_.KeyCalls, 5000);
}

TEST_F(PacedCallbacksTest, AShortRunIsWrittenInFull) {
  KeepRecords(2);
  RunKeyPass();
  // Two counts and ten frames make 12 paced writes, well inside the burst of 32. No count is
  // pending when the key pass begins, so none is repeated.
  std::string expected = Counts(2) + kSkimming + kUpper;
  for (int call = 1; call < 10; ++call) {
    if (call >= 5) expected += kHalfway;
    expected += call % 2 != 0 ? kLower : kUpper;
  }
  EXPECT_EQ(console_.transcript(), expected);
}

TEST_F(PacedCallbacksTest, TheSpinnerTurnsWhenDue) {
  // Uses up the burst: the first key call owes the count 100, and calls 1 to 9 turn the spinner
  // unseen.
  KeepRecords(100);
  console_.ClearTranscript();
  std::vector<uint8_t> record = Record(0);
  for (int call = 0; call < 10; ++call) ShowKeyProgress(state_, record.data(), 1);
  state_.pacer.Tick();
  ShowKeyProgress(state_, record.data(), 1);  // KeyCalls 10: even
  EXPECT_EQ(console_.transcript(), "\r100" + kSkimming + kUpper + kUpper);
}

TEST_F(PacedCallbacksTest, ATerminalIsNeverPaced) {
  // Has to come before the first callback, because Paced() asks the console once and keeps the
  // answer.
  console_.SetOutputIsTerminal(true);
  KeepRecords(3);
  EXPECT_EQ(console_.transcript(), "\r1\r2\r3");
}

}  // namespace
}  // namespace tsfx::frontend

// The console's output as the screen gets it: code page 437 as UTF-8 or as
// raw bytes, control sequences only on a terminal. The dialogue table writes
// through a whole console; the output's own tests write into a pipe on a
// clock the test sets.
#include "platform/console/console_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <string>

#include "platform/console/console_test_support.h"
#include "testing/case_name.h"

namespace tsfx::platform {
namespace {

// Tables of cases are laid out by hand.
// clang-format off
const std::string kSampleUtf8 =
    "A\u2500\u2584\u2580\a\u2500\rB\x1b[K\x1b[H\x1b[2J\x1b[?25l\x1b[?25h\r\n\b\n";
const std::string kSampleRaw = "A\xc4\xdc\xdf\a\xc4\rB\x1b[K\x1b[H\x1b[2J\x1b[?25l\x1b[?25h\r\n\b\n";
const std::string kSampleAscii = "A-##\a-\rB\x1b[K\x1b[H\x1b[2J\x1b[?25l\x1b[?25h\r\n\b\n";

INSTANTIATE_TEST_SUITE_P(Output, ConsoleDialogueTest, ::testing::Values(
    DialogueCase{.name = "Utf8Terminal", .ops = "W", .screen = kSampleUtf8},
    DialogueCase{.name = "Utf8NamedLowerCase", .lang = "de_DE.utf8", .ops = "W", .screen = kSampleUtf8},
    DialogueCase{.name = "AsciiLookAlikesInTheCLocale", .lang = "C", .ops = "W", .screen = kSampleAscii},
    DialogueCase{.name = "AsciiLookAlikesInLatin1", .lang = "de_DE.ISO-8859-1", .ops = "W", .screen = kSampleAscii},
    DialogueCase{.name = "RawBytesInCodePage437", .lang = "en_US.CP437", .ops = "W", .screen = kSampleRaw},
    DialogueCase{.name = "PipeHasNoControlSequences", .wiring = Wiring::kPipes, .ops = "W",
                 .screen = "A\u2500\u2584\u2580\a\u2500\rB\r\n\b\n"},
    DialogueCase{.name = "PipeAsciiLookAlikes", .wiring = Wiring::kPipes, .lang = "POSIX", .ops = "W",
                 .screen = "A-##\a-\rB\r\n\b\n"}),
    ::tsfx::testing::CaseName<DialogueCase>);

// clang-format on

}  // namespace
}  // namespace tsfx::platform

namespace tsfx::platform::console {
namespace {

struct ScreenTextCase {
  const char* name;
  std::string text;  // code page 437
  std::string utf8;
};

void PrintTo(const ScreenTextCase& c, std::ostream* os) { *os << c.name; }

class ConsoleScreenTextTest : public ::testing::TestWithParam<ScreenTextCase> {};

TEST_P(ConsoleScreenTextTest, ShowsCodePage437AsUtf8) {
  EXPECT_EQ(Cp437ToScreenUtf8(GetParam().text), GetParam().utf8);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Text, ConsoleScreenTextTest, ::testing::Values(
    ScreenTextCase{"Empty", "", ""},
    ScreenTextCase{"AsciiAndControlsUnchanged", "\x01\b\r\n\x1b[K~", "\x01\b\r\n\x1b[K~"},
    ScreenTextCase{"7FIsTheHouse", "a\x7f" "b", "a\u2302b"},
    ScreenTextCase{"HighHalf", "\x80\x82\xb0\xe1\xfe\xff", "\u00c7\u00e9\u2591\u00df\u25a0\u00a0"}),
    NameOfCase<ScreenTextCase>);
// clang-format on

// The clock of the output under test.
int64_t now_ns = 0;
int64_t TestClock() { return now_ns; }

constexpr int64_t kMs = 1'000'000;

class ConsoleOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(pipe_), 0);
    ASSERT_EQ(fcntl(pipe_[0], F_SETFL, O_NONBLOCK), 0);
    now_ns = 0;
  }
  void TearDown() override {
    close(pipe_[0]);
    close(pipe_[1]);
  }

  // What has reached the pipe since the last call.
  std::string Written() {
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_[0], buffer, sizeof buffer)) > 0;) {
      bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
  }

  int pipe_[2] = {-1, -1};
};

// One step of a test: at a time, a write, a flush or a drain, and what
// reaches the output with it.
struct Step {
  int64_t at_ms;
  enum { kWrite, kFlush, kDrain } op;
  std::string bytes;    // for kWrite
  std::string written;  // what reaches the output
};

TEST_F(ConsoleOutputTest, CoalescesWithinTheIntervalAndFlushesAfterIt) {
  const std::string almost_full(ConsoleOutput::kFlushSize - 1, 'x');
  // clang-format off
  const Step steps[] = {
      {0, Step::kWrite, "a", ""},       // the interval starts at time 0
      {39, Step::kWrite, "b", ""},
      {40, Step::kWrite, "c", "abc"},   // the interval is over: all goes out
      {50, Step::kWrite, "d", ""},
      {50, Step::kFlush, "", "d"},      // a flush starts a new interval
      {89, Step::kWrite, "e", ""},
      {90, Step::kWrite, "", "e"},
      {91, Step::kWrite, almost_full, ""},
      {91, Step::kWrite, "y", almost_full + "y"},  // kFlushSize bytes pending
      {92, Step::kWrite, "z", ""},
      {92, Step::kDrain, "", "z"},
      {100, Step::kFlush, "", ""},      // nothing is written twice
      {139, Step::kWrite, "w", ""},     // and the empty flush began an interval
      {140, Step::kWrite, "", "w"},
  };
  // clang-format on
  ConsoleOutput output(pipe_[1], TestClock);
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1) + " at " + std::to_string(step.at_ms) + " ms");
    now_ns = step.at_ms * kMs;
    switch (step.op) {
      case Step::kWrite:
        output.Write(step.bytes);
        break;
      case Step::kFlush:
        output.Flush();
        break;
      case Step::kDrain:
        output.DrainIgnoringErrors();
        break;
    }
    EXPECT_EQ(Written(), step.written);
  }
}

}  // namespace
}  // namespace tsfx::platform::console

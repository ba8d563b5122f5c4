// The console seen whole: the dialogue test that every part's table runs
// through, and the error stop of a failed console read or write.
#include <gtest/gtest.h>

#include <string>

#include "platform/console/console.h"
#include "platform/console/console_test_support.h"

namespace tsfx::platform {
namespace {

TEST_P(ConsoleDialogueTest, ShowsAndReadsExactly) {
  const DialogueCase& c = GetParam();
  Transcript t = RunConsole({.wiring = c.wiring, .lang = c.lang, .typed = c.typed},
                            [&c](Console& console) { return Perform(console, c.ops); });
  EXPECT_EQ(t.exit_code, 0) << t.errors;
  EXPECT_EQ(t.report, c.report);
  EXPECT_EQ(t.screen, c.wiring == Wiring::kTerminal ? c.screen + kShowCursor : c.screen);
  if (c.wiring == Wiring::kTerminal) {
    EXPECT_TRUE(SameAttributes(t.after, t.before));
  }
}

TEST(ConsoleErrorTest, FailedConsoleIoIsARuntimeErrorStop) {
  struct ErrorCase {
    Wiring wiring;
    const char* ops;
    int code;
  };
  for (const ErrorCase& c :
       {ErrorCase{Wiring::kBrokenStdout, "W", 101}, ErrorCase{Wiring::kUnreadableStdin, "K", 100},
        ErrorCase{Wiring::kUnreadableStdin, "L", 100}}) {
    SCOPED_TRACE(c.ops);
    Transcript t = RunConsole({.wiring = c.wiring},
                              [&c](Console& console) { return Perform(console, c.ops); });
    EXPECT_EQ(t.exit_code, c.code);
    EXPECT_EQ(t.errors, "Runtime error " + std::to_string(c.code) + "\n");
    EXPECT_EQ(t.report, "");
  }
}

}  // namespace
}  // namespace tsfx::platform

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

// The end of a script's input is told apart from what was typed: a key or
// a line read at the end was never typed, an empty line before it was.
// clang-format off
INSTANTIATE_TEST_SUITE_P(EndOfInput, ConsoleDialogueTest, ::testing::Values(
    DialogueCase{.name = "NothingAtAll", .wiring = Wiring::kPipes, .ops = "KE", .report = "0|end"},
    DialogueCase{.name = "KeyThenNothing", .wiring = Wiring::kPipes, .typed = "y", .ops = "KELE",
                 .report = "121|more||end", .screen = "\r\n"},
    DialogueCase{.name = "KeyAndLineEndThenNothing", .wiring = Wiring::kPipes, .typed = "y\n",
                 .ops = "KLE", .report = "121||end", .screen = "\r\n"},
    DialogueCase{.name = "EmptyLineTyped", .wiring = Wiring::kPipes, .typed = "y\n\n", .ops = "KLE",
                 .report = "121||more", .screen = "\r\n"},
    DialogueCase{.name = "LastLineWithoutLineEnd", .wiring = Wiring::kPipes, .typed = "y\nDB",
                 .ops = "KLE", .report = "121|DB|more", .screen = "DB\r\n"},
    DialogueCase{.name = "TerminalNeverEnds", .typed = "y", .ops = "KE", .report = "121|more"},
    // What was typed is echoed as it came, whatever the program's own text becomes.
    DialogueCase{.name = "ScriptEchoAsItCameInTheCLocale", .wiring = Wiring::kPipes, .lang = "C",
                 .typed = "\xc4\xdb\n", .ops = "L", .report = "\xc4\xdb", .screen = "\xc4\xdb\r\n"},
    DialogueCase{.name = "TypedEchoAsItCameInTheCLocale", .lang = "C", .typed = "\xc4\xdb\r",
                 .ops = "L", .report = "\xc4\xdb", .screen = "\xc4\xdb\r\n"}),
    NameOfCase<DialogueCase>);
// clang-format on

TEST(ConsoleErrorTest, FailedConsoleIoIsARuntimeErrorStop) {
  struct ErrorCase {
    Wiring wiring;
    const char* ops;
    int code;
    const char* words;  // what failed and why
  };
  for (const ErrorCase& c :
       {ErrorCase{Wiring::kBrokenStdout, "W", 101,
                  ": the screen (standard output) could not be written (Broken pipe)"},
        ErrorCase{Wiring::kUnreadableStdin, "K", 100,
                  ": standard input could not be read (Is a directory)"},
        ErrorCase{Wiring::kUnreadableStdin, "L", 100,
                  ": standard input could not be read (Is a directory)"}}) {
    SCOPED_TRACE(c.ops);
    Transcript t = RunConsole({.wiring = c.wiring},
                              [&c](Console& console) { return Perform(console, c.ops); });
    EXPECT_EQ(t.exit_code, c.code);
    // The program's name, the words, the run time's number.
    EXPECT_EQ(t.errors, std::string(program_invocation_short_name) + c.words + ": Runtime error " +
                            std::to_string(c.code) + "\n");
    EXPECT_EQ(t.report, "");
  }
}

}  // namespace
}  // namespace tsfx::platform

// The terminal given back exactly, whatever ends the program: a break, a
// crash or an exit with the console open.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <termios.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/console/console.h"
#include "platform/console/console_test_support.h"
#include "platform/interrupt/break_state.h"

namespace tsfx::platform {
namespace {

// A break (SIGTERM, a hang-up, Ctrl-C typed) while a key is awaited ends the
// program with the break exit code, the terminal given back exactly.
TEST(ConsoleBreakTest, EndsTheProgramAndGivesTheTerminalBack) {
  struct Break {
    int signal_number;
    std::string typed;
  };
  for (const Break& b : {Break{SIGTERM, ""}, Break{SIGHUP, ""}, Break{0, "\x03"}}) {
    SCOPED_TRACE(b.signal_number != 0 ? strsignal(b.signal_number) : "Ctrl-C");
    Transcript t = RunConsole(
        {.await_screen = "key? \x1b[?25l", .then_typed = b.typed, .then_signal = b.signal_number},
        [](Console& console) {
          console.WriteText("key? ");
          console.HideCursor();
          return std::to_string(console.ReadKey());
        });
    EXPECT_EQ(t.exit_code, kBreakExitCode);
    EXPECT_EQ(t.report, "");
    EXPECT_EQ(t.screen, "key? \x1b[?25l" + kShowCursor);
    EXPECT_TRUE(SameAttributes(t.after, t.before));
    // While the key was awaited: raw, but Ctrl-C still a signal.
    EXPECT_EQ(t.during.c_lflag & (ECHO | ICANON), 0u);
    EXPECT_NE(t.during.c_lflag & ISIG, 0u);
    EXPECT_EQ(t.during.c_iflag & (IXON | ICRNL), 0u);
    EXPECT_EQ(t.during.c_oflag & ONLCR, 0u);
  }
}

// A crash (here SIGQUIT and SIGABRT from outside) still gives the terminal
// back before the signal ends the program as it would have.
TEST(ConsoleCrashTest, FatalSignalGivesTheTerminalBack) {
  for (int signal_number : {SIGQUIT, SIGABRT}) {
    SCOPED_TRACE(strsignal(signal_number));
    Transcript t = RunConsole({.await_screen = "key? \x1b[?25l", .then_signal = signal_number},
                              [](Console& console) {
                                const rlimit no_core{0, 0};
                                setrlimit(RLIMIT_CORE, &no_core);
                                console.WriteText("key? ");
                                console.HideCursor();
                                return std::to_string(console.ReadKey());
                              });
    EXPECT_EQ(t.exit_code, -signal_number);
    EXPECT_EQ(t.screen, "key? \x1b[?25l" + kShowCursor);
    EXPECT_TRUE(SameAttributes(t.after, t.before));
  }
}

TEST(ConsoleExitTest, ExitWithTheConsoleOpenGivesTheTerminalBack) {
  Transcript t = RunConsole({}, [](Console& console) -> std::string {
    console.WriteText("bye");
    console.HideCursor();
    std::exit(3);
  });
  EXPECT_EQ(t.exit_code, 3);
  EXPECT_EQ(t.screen, "bye\x1b[?25l" + kShowCursor);
  EXPECT_TRUE(SameAttributes(t.after, t.before));
}

}  // namespace
}  // namespace tsfx::platform

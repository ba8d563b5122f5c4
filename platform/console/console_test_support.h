// Test support for the console: runs a console in a child process whose
// standard input and output are a pseudo-terminal (or pipes), types keys
// once the console is open and records every byte that reached the screen.
// The dialogue tests of each part of the console are tables of cases for one
// parameterized test, ConsoleDialogueTest (host_console_test.cc).
#ifndef TSFX_PLATFORM_CONSOLE_CONSOLE_TEST_SUPPORT_H_
#define TSFX_PLATFORM_CONSOLE_CONSOLE_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <termios.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/console/console.h"

namespace tsfx::platform {

inline const std::string kShowCursor = "\x1b[?25h";

enum class Wiring {
  kTerminal,         // standard input and output on one pseudo-terminal
  kPipes,            // both are pipes
  kBrokenStdout,     // standard output is a pipe that nobody reads
  kUnreadableStdin,  // standard input is a directory
};

// What the test does to the child once its console is open.
struct Session {
  Wiring wiring = Wiring::kTerminal;
  std::string lang = "C.UTF-8";
  std::string typed{};         // typed (or piped, then closed) at once
  std::string await_screen{};  // once the screen shows this...
  std::string then_typed{};    // ...this is typed
  int then_signal = 0;         // ...and this signal sent
};

struct Transcript {
  std::string screen;  // every byte of the child's standard output
  std::string report;  // what the script returned
  std::string errors;  // the child's standard error
  int exit_code = -1;  // minus the signal when killed by one
  termios before{};    // terminal attributes before the child, while awaited, after it
  termios during{};
  termios after{};
};

using Script = std::function<std::string(Console&)>;

// Runs script on a console in a child process wired as the session says.
Transcript RunConsole(const Session& session, const Script& script);

// Compares every flag and control character of two terminal modes.
::testing::AssertionResult SameAttributes(const termios& a, const termios& b);

// Performs ops on the console: K reads a key, L a line, W writes a sample of
// text and control output, E reports whether the last read found the end of
// the input ("end" or "more"). Reports the results joined by "|".
std::string Perform(Console& console, std::string_view ops);

struct DialogueCase {
  const char* name;
  Wiring wiring = Wiring::kTerminal;
  std::string lang = "C.UTF-8";
  std::string typed{};
  const char* ops = "";
  std::string report{};
  std::string screen{};  // on a terminal the cursor is shown at the end as well
};

// The console shows and reads exactly what a case says. Each part of the
// console instantiates its own table in its own test file.
class ConsoleDialogueTest : public ::testing::TestWithParam<DialogueCase> {};

void PrintTo(const DialogueCase& c, std::ostream* os);

// The name of a case of any table whose cases have a name.
template <typename Case>
std::string NameOfCase(const ::testing::TestParamInfo<Case>& case_info) {
  return case_info.param.name;
}

}  // namespace tsfx::platform

#endif  // TSFX_PLATFORM_CONSOLE_CONSOLE_TEST_SUPPORT_H_

// The host console driven the way a user or a script drives it: each case
// runs the console in a child process whose standard input and output are a
// pseudo-terminal (or pipes), types keys once the console is open and
// compares the exact bytes that reached the screen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/interrupt/break_state.h"

namespace tsfx::platform {
namespace {

using namespace std::string_literals;

const std::string kShowCursor = "\x1b[?25h";
constexpr auto kDeadline = std::chrono::seconds(5);
constexpr int kQuietAfterExitMs = 100;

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

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

[[noreturn]] void RunChild(const Session& session, const Script& script, int stdin_fd,
                           int stdout_fd, int stderr_fd, int ready_fd, int report_fd,
                           const std::vector<int>& others) {
  setsid();
  if (session.wiring == Wiring::kTerminal) ioctl(stdin_fd, TIOCSCTTY, 0);
  dup2(stdin_fd, 0);
  dup2(stdout_fd, 1);
  dup2(stderr_fd, 2);
  for (int fd : others) {
    if (fd > 2 && fd != ready_fd && fd != report_fd) close(fd);
  }
  // As a program started from an interactive shell: the test's own runner
  // may have left break signals ignored or blocked, which the console keeps.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(signal_number, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  unsetenv("LC_ALL");
  unsetenv("LC_CTYPE");
  setenv("LANG", session.lang.c_str(), 1);
  std::unique_ptr<Console> console = OpenHostConsole();
  WriteAll(ready_fd, "R");
  std::string report = script(*console);
  WriteAll(report_fd, report);
  console.reset();
  std::exit(0);
}

// Reads what arrives on the streams within timeout_ms; false when nothing
// came. A stream at its end is closed and left out from then on.
bool Collect(std::vector<std::pair<int*, std::string*>>& streams, int timeout_ms) {
  std::vector<pollfd> fds;
  for (auto& [fd, into] : streams) fds.push_back({*fd, POLLIN, 0});
  if (poll(fds.data(), fds.size(), timeout_ms) <= 0) return false;
  bool got = false;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    char buffer[4096];
    ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      streams[i].second->append(buffer, static_cast<size_t>(n));
      got = true;
    } else {
      CloseFd(*streams[i].first);
    }
  }
  std::erase_if(streams, [](const auto& stream) { return *stream.first < 0; });
  return got;
}

// Runs script on a console in a child process wired as the session says.
Transcript RunConsole(const Session& session, const Script& script) {
  std::signal(SIGPIPE, SIG_IGN);
  Transcript t;
  const bool terminal = session.wiring == Wiring::kTerminal;
  int master = -1, slave = -1;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  int ready[2] = {-1, -1}, report[2] = {-1, -1};
  EXPECT_EQ(pipe(err), 0);
  EXPECT_EQ(pipe(ready), 0);
  EXPECT_EQ(pipe(report), 0);
  if (terminal) {
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // A mode of the user's own, not the default: it must come back exactly.
    termios mode{};
    tcgetattr(slave, &mode);
    mode.c_cc[VERASE] = '\b';
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
    tcsetattr(slave, TCSANOW, &mode);
    tcgetattr(slave, &t.before);
  } else {
    if (session.wiring == Wiring::kUnreadableStdin) {
      in[0] = open("/", O_RDONLY | O_DIRECTORY);
    } else {
      EXPECT_EQ(pipe(in), 0);
    }
    EXPECT_EQ(pipe(out), 0);
    if (session.wiring == Wiring::kBrokenStdout) CloseFd(out[0]);
  }
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    RunChild(session, script, terminal ? slave : in[0], terminal ? slave : out[1], err[1], ready[1],
             report[1],
             {master, slave, in[0], in[1], out[0], out[1], err[0], err[1], ready[0], ready[1],
              report[0], report[1]});
  }
  EXPECT_GT(pid, 0);
  for (int* fd : {&in[0], &out[1], &err[1], &ready[1], &report[1]}) CloseFd(*fd);

  // Keys are typed only once the terminal is in the console's mode.
  pollfd opened{ready[0], POLLIN, 0};
  poll(&opened, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count()));
  CloseFd(ready[0]);
  WriteAll(terminal ? master : in[1], session.typed);
  CloseFd(in[1]);

  int screen_fd = terminal ? master : out[0];
  std::vector<std::pair<int*, std::string*>> streams = {
      {&screen_fd, &t.screen}, {&err[0], &t.errors}, {&report[0], &t.report}};
  std::erase_if(streams, [](const auto& stream) { return *stream.first < 0; });
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  bool awaited = session.await_screen.empty();
  int status = 0;
  bool exited = false;
  for (;;) {
    bool got = Collect(streams, exited ? kQuietAfterExitMs : 10);
    if (!awaited && t.screen.find(session.await_screen) != std::string::npos) {
      awaited = true;
      if (terminal) tcgetattr(slave, &t.during);
      if (terminal) WriteAll(master, session.then_typed);
      if (session.then_signal != 0) kill(pid, session.then_signal);
    }
    if (!exited) {
      exited = waitpid(pid, &status, WNOHANG) == pid;
    } else if (!got || streams.empty()) {
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the console did not finish in time; screen so far: " << t.screen;
      if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
      break;
    }
  }
  if (WIFEXITED(status)) t.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) t.exit_code = -WTERMSIG(status);
  if (terminal) tcgetattr(slave, &t.after);
  for (int* fd : {&master, &slave, &out[0], &err[0], &report[0]}) CloseFd(*fd);
  return t;
}

::testing::AssertionResult SameAttributes(const termios& a, const termios& b) {
  if (a.c_iflag != b.c_iflag) return ::testing::AssertionFailure() << "c_iflag differs";
  if (a.c_oflag != b.c_oflag) return ::testing::AssertionFailure() << "c_oflag differs";
  if (a.c_cflag != b.c_cflag) return ::testing::AssertionFailure() << "c_cflag differs";
  if (a.c_lflag != b.c_lflag) return ::testing::AssertionFailure() << "c_lflag differs";
  if (std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) != 0) {
    return ::testing::AssertionFailure() << "c_cc differs";
  }
  return ::testing::AssertionSuccess();
}

// Performs ops on the console: K reads a key, L a line, W writes a sample of
// text and control output. Reports the results joined by "|".
std::string Perform(Console& console, std::string_view ops) {
  std::string report;
  for (char op : ops) {
    if (!report.empty()) report += "|";
    if (op == 'K') report += std::to_string(console.ReadKey());
    if (op == 'L') report += console.ReadLine();
    if (op == 'W') {
      console.WriteText("A\xc4\xdc\xdf\a");
      console.WriteChar(196);
      console.WriteText("\rB");
      console.ClearToEndOfLine();
      console.ClearWindow();
      console.HideCursor();
      console.NormalCursor();
      console.WriteLineEnd();
      console.WriteText("\b\n");
    }
  }
  return report;
}

struct DialogueCase {
  const char* name;
  Wiring wiring = Wiring::kTerminal;
  std::string lang = "C.UTF-8";
  std::string typed{};
  const char* ops = "";
  std::string report{};
  std::string screen{};  // on a terminal the cursor is shown at the end as well
};

class ConsoleDialogueTest : public ::testing::TestWithParam<DialogueCase> {};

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

void PrintTo(const DialogueCase& c, std::ostream* os) { *os << c.name; }

std::string CaseName(const ::testing::TestParamInfo<DialogueCase>& info) { return info.param.name; }

// Tables of cases are laid out by hand.
// clang-format off
const std::string kSampleUtf8 =
    "A\u2500\u2584\u2580\a\u2500\rB\x1b[K\x1b[H\x1b[2J\x1b[?25l\x1b[?25h\r\n\b\n";
const std::string kSampleRaw = "A\xc4\xdc\xdf\a\xc4\rB\x1b[K\x1b[H\x1b[2J\x1b[?25l\x1b[?25h\r\n\b\n";

INSTANTIATE_TEST_SUITE_P(Output, ConsoleDialogueTest, ::testing::Values(
    DialogueCase{.name = "Utf8Terminal", .ops = "W", .screen = kSampleUtf8},
    DialogueCase{.name = "Utf8NamedLowerCase", .lang = "de_DE.utf8", .ops = "W", .screen = kSampleUtf8},
    DialogueCase{.name = "RawBytesWithoutUtf8", .lang = "C", .ops = "W", .screen = kSampleRaw},
    DialogueCase{.name = "PipeHasNoControlSequences", .wiring = Wiring::kPipes, .ops = "W",
                 .screen = "A\u2500\u2584\u2580\a\u2500\rB\r\n\b\n"},
    DialogueCase{.name = "PipeRawBytes", .wiring = Wiring::kPipes, .lang = "POSIX", .ops = "W",
                 .screen = "A\xc4\xdc\xdf\a\xc4\rB\r\n\b\n"}),
    CaseName);

// Keys are never echoed: the screen stays empty.
INSTANTIATE_TEST_SUITE_P(Keys, ConsoleDialogueTest, ::testing::Values(
    DialogueCase{.name = "Plain", .typed = "y", .ops = "K", .report = "121"},
    DialogueCase{.name = "Enter", .typed = "\r", .ops = "K", .report = "13"},
    DialogueCase{.name = "CtrlKeys", .typed = "\x01\x13\x04\x1c\x1a", .ops = "KKKKK", .report = "1|19|4|28|26"},
    DialogueCase{.name = "BackspaceIs8", .typed = "\x7f", .ops = "K", .report = "8"},
    DialogueCase{.name = "ArrowLeavesNothingBehind", .typed = "\x1b[Az", .ops = "KKK", .report = "0|72|122"},
    DialogueCase{.name = "Arrows", .typed = "\x1b[B\x1b[D\x1bOC", .ops = "KKKKKK", .report = "0|80|0|75|0|77"},
    DialogueCase{.name = "HomeEnd", .typed = "\x1b[H\x1bOF\x1b[1~\x1b[4~", .ops = "KKKKKKKK",
                 .report = "0|71|0|79|0|71|0|79"},
    DialogueCase{.name = "EditingBlock", .typed = "\x1b[5~\x1b[6~\x1b[2~\x1b[3~", .ops = "KKKKKKKK",
                 .report = "0|73|0|81|0|82|0|83"},
    DialogueCase{.name = "FunctionKeys", .typed = "\x1bOP\x1bOS\x1b[15~\x1b[17~\x1b[21~\x1b[[A",
                 .ops = "KKKKKKKKKKKK", .report = "0|59|0|62|0|63|0|64|0|68|0|59"},
    DialogueCase{.name = "ModifiersDisregarded", .typed = "\x1b[1;5C\x1b[3;2~", .ops = "KKKK", .report = "0|77|0|83"},
    DialogueCase{.name = "CtrlAtIsExtended", .typed = "\0"s, .ops = "KK", .report = "0|3"},
    DialogueCase{.name = "LoneEsc", .typed = "\x1b", .ops = "K", .report = "27"},
    DialogueCase{.name = "EscThenLetter", .typed = "\x1bx", .ops = "KK", .report = "27|120"},
    DialogueCase{.name = "UnknownSequenceSwallowed", .typed = "\x1b[99~q", .ops = "K", .report = "113"},
    DialogueCase{.name = "Utf8BackTo437", .typed = "\xc3\xa9\xe2\x94\x80\xe2\x82\xac", .ops = "KKK",
                 .report = "130|196|63"},
    DialogueCase{.name = "RawByteWithoutUtf8", .lang = "C", .typed = "\x82", .ops = "K", .report = "130"}),
    CaseName);

INSTANTIATE_TEST_SUITE_P(LineEditing, ConsoleDialogueTest, ::testing::Values(
    DialogueCase{.name = "Plain", .typed = "abc\r", .ops = "L", .report = "abc", .screen = "abc\r\n"},
    DialogueCase{.name = "Backspace127", .typed = "abx\x7f" "c\r", .ops = "L", .report = "abc",
                 .screen = "abx\b \bc\r\n"},
    DialogueCase{.name = "Backspace8", .typed = "abx\bc\r", .ops = "L", .report = "abc",
                 .screen = "abx\b \bc\r\n"},
    DialogueCase{.name = "CtrlS", .typed = "abx\x13" "c\r", .ops = "L", .report = "abc",
                 .screen = "abx\b \bc\r\n"},
    DialogueCase{.name = "DeleteOnEmptyLine", .typed = "\x7f\x13" "a\r", .ops = "L", .report = "a",
                 .screen = "a\r\n"},
    DialogueCase{.name = "EscErases", .typed = "abc\x1bxy\r", .ops = "L", .report = "xy",
                 .screen = "abc\b \b\b \b\b \bxy\r\n"},
    DialogueCase{.name = "CtrlAErases", .typed = "abc\x01xy\r", .ops = "L", .report = "xy",
                 .screen = "abc\b \b\b \b\b \bxy\r\n"},
    DialogueCase{.name = "DelKeyErases", .typed = "abc\x1b[3~xy\r", .ops = "L", .report = "xy",
                 .screen = "abc\b \b\b \b\b \bxy\r\n"},
    DialogueCase{.name = "OtherExtendedKeysIgnored", .typed = "a\x1b[A\x1bOP\x1b[6~b\r", .ops = "L",
                 .report = "ab", .screen = "ab\r\n"},
    DialogueCase{.name = "OtherControlsIgnored", .typed = "a\t\x02\n\x1a\x1c" "b\r", .ops = "L",
                 .report = "ab", .screen = "ab\r\n"},
    DialogueCase{.name = "CtrlFBringsBackTheLine", .typed = "hello\r\x06\r", .ops = "LL",
                 .report = "hello|hello", .screen = "hello\r\nhello\r\n"},
    DialogueCase{.name = "CtrlFFromThePosition", .typed = "hello\rab\x06\r", .ops = "LL",
                 .report = "hello|abllo", .screen = "hello\r\nabllo\r\n"},
    DialogueCase{.name = "CtrlDOneCharacter", .typed = "hello\r\x04\x04X\x04\r", .ops = "LL",
                 .report = "hello|heXl", .screen = "hello\r\nheXl\r\n"},
    DialogueCase{.name = "RecallPastThePreviousEnd", .typed = "ab\rxyz\x04\x06\r", .ops = "LL",
                 .report = "ab|xyz", .screen = "ab\r\nxyz\r\n"},
    DialogueCase{.name = "RecallWithoutPreviousLine", .typed = "\x04\x06" "a\r", .ops = "L",
                 .report = "a", .screen = "a\r\n"},
    DialogueCase{.name = "At126CharactersTypingStops", .typed = std::string(127, 'a') + "\x7f" + "bc\r",
                 .ops = "L", .report = std::string(125, 'a') + "b",
                 .screen = std::string(126, 'a') + "\b \bb\r\n"},
    DialogueCase{.name = "Utf8Typed", .typed = "\xc3\x84\xe2\x82\xac\x7f!\r", .ops = "L",
                 .report = "\x8e!", .screen = "\u00c4?\b \b!\r\n"}),
    CaseName);

// Input from a pipe: no editing, the line echoed, no control sequences.
INSTANTIATE_TEST_SUITE_P(Scripts, ConsoleDialogueTest, ::testing::Values(
    DialogueCase{.name = "KeyLineEndBelongsToTheKey", .wiring = Wiring::kPipes, .typed = "y\nDB\n",
                 .ops = "KL", .report = "121|DB", .screen = "DB\r\n"},
    DialogueCase{.name = "CrLfLines", .wiring = Wiring::kPipes, .typed = "Y\r\nC:\\DB\\TEST.DAT\r\n",
                 .ops = "KL", .report = "89|C:\\DB\\TEST.DAT", .screen = "C:\\DB\\TEST.DAT\r\n"},
    DialogueCase{.name = "EmptyLinesAreEnter", .wiring = Wiring::kPipes, .typed = "\n\r\nx",
                 .ops = "KKK", .report = "13|13|120"},
    DialogueCase{.name = "EndOfInput", .wiring = Wiring::kPipes, .typed = "abc",
                 .ops = "LKL", .report = "abc|0|", .screen = "abc\r\n\r\n"},
    DialogueCase{.name = "RestOfALongLineDropped", .wiring = Wiring::kPipes,
                 .typed = std::string(130, 'x') + "\nnext\n", .ops = "LL",
                 .report = std::string(126, 'x') + "|next", .screen = std::string(126, 'x') + "\r\nnext\r\n"},
    DialogueCase{.name = "Utf8Line", .wiring = Wiring::kPipes, .typed = "\xc3\x84\xe2\x82\xac\n",
                 .ops = "L", .report = "\x8e?", .screen = "\u00c4?\r\n"},
    DialogueCase{.name = "MoreAfterTheKeyStaysForTheLine", .wiring = Wiring::kPipes, .typed = "yes\n",
                 .ops = "KL", .report = "121|es", .screen = "es\r\n"}),
    CaseName);
// clang-format on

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

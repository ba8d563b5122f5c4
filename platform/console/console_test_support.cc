/*
 * Runs a console in a forked child and records what a user or a calling program would see of it.
 * RunConsole wires the child's standard streams to a pseudo-terminal or to pipes, and the child
 * opens the console, signals that it is ready, runs the script and sends back its report.
 * Meanwhile the parent types the input, gathers screen, errors and report, and waits for the exit
 * under a deadline. Perform is a ready-made script body that turns a string of one-letter
 * operations into console calls.
 */
#include "platform/console/console_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace tsfx::platform {
namespace {

constexpr auto kDeadline = std::chrono::seconds(5);
// Output can still be on its way when the child has ended, so reading goes on until this long
// passes with nothing new.
constexpr int kQuietAfterExitMs = 100;

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Gives up silently, since the reader may have gone; the tests see the effect in the
    // transcript.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  // The -1 marks the descriptor as closed, so a second call on the same variable does nothing.
  fd = -1;
}

[[noreturn]] void RunChild(const Session& session, const Script& script, int stdin_fd,
                           int stdout_fd, int stderr_fd, int ready_fd, int report_fd,
                           const std::vector<int>& others) {
  // Only a session leader without a controlling terminal can take one with TIOCSCTTY, so the new
  // session must come first.
  setsid();
  if (session.wiring == Wiring::kTerminal) ioctl(stdin_fd, TIOCSCTTY, 0);
  dup2(stdin_fd, 0);
  dup2(stdout_fd, 1);
  dup2(stderr_fd, 2);
  // A child that kept the write end of its own input pipe would never see the end of the input.
  // Descriptors 0 to 2 are spared because they are now the standard streams.
  for (int fd : others) {
    if (fd > 2 && fd != ready_fd && fd != report_fd) close(fd);
  }
  // As a program started from an interactive shell: the test's own runner
  // may have left break signals ignored or blocked, which the console keeps.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(signal_number, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Both variables take precedence over LANG and would hide the session's locale.
  unsetenv("LC_ALL");
  unsetenv("LC_CTYPE");
  setenv("LANG", session.lang.c_str(), 1);
  std::unique_ptr<Console> console = OpenHostConsole();
  WriteAll(ready_fd, "R");
  std::string report = script(*console);
  WriteAll(report_fd, report);
  // std::exit does not destroy local objects, so the console is closed here, before the exit
  // handlers run.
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
    // A hang-up sets revents too; the read then returns 0 and the stream is closed below.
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
  // Done after the loop, because fds and streams are matched by index while it runs.
  std::erase_if(streams, [](const auto& stream) { return *stream.first < 0; });
  return got;
}

}  // namespace

Transcript RunConsole(const Session& session, const Script& script) {
  // Writing to a child that has already ended must fail with an error instead of killing the test
  // process.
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
      // A directory can be opened for reading, but read on it fails, which gives the console an
      // input error at will.
      in[0] = open("/", O_RDONLY | O_DIRECTORY);
    } else {
      EXPECT_EQ(pipe(in), 0);
    }
    EXPECT_EQ(pipe(out), 0);
    if (session.wiring == Wiring::kBrokenStdout) CloseFd(out[0]);
  }
  // Text left in the stdio buffers would be copied by fork and printed a second time when the
  // child exits.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    RunChild(session, script, terminal ? slave : in[0], terminal ? slave : out[1], err[1], ready[1],
             report[1],
             {master, slave, in[0], in[1], out[0], out[1], err[0], err[1], ready[0], ready[1],
              report[0], report[1]});
  }
  EXPECT_GT(pid, 0);
  // While the parent holds a write end open, the matching stream never reaches its end. The slave
  // stays open because the terminal mode is read through it later.
  for (int* fd : {&in[0], &out[1], &err[1], &ready[1], &report[1]}) CloseFd(*fd);

  // Keys are typed only once the terminal is in the console's mode.
  pollfd opened{ready[0], POLLIN, 0};
  // Also returns early when the child dies before it is ready, since its end of the pipe then
  // closes.
  poll(&opened, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count()));
  CloseFd(ready[0]);
  WriteAll(terminal ? master : in[1], session.typed);
  // With pipes this is the end of the input for the child; on a terminal in[1] is -1 and nothing
  // happens.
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
    // The short wait keeps waitpid polled about every 10 ms while the child runs.
    bool got = Collect(streams, exited ? kQuietAfterExitMs : 10);
    // Searches the whole screen so far, so awaited text split over two reads is still found. The
    // mode is taken before the further keys or the signal can end the console.
    if (!awaited && t.screen.find(session.await_screen) != std::string::npos) {
      awaited = true;
      if (terminal) tcgetattr(slave, &t.during);
      if (terminal) WriteAll(master, session.then_typed);
      if (session.then_signal != 0) kill(pid, session.then_signal);
    }
    if (!exited) {
      // The loop does not stop on this pass; at least one more Collect picks up the last output.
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
  // Death by a signal is recorded as a negative number: SIGKILL gives -9, which no exit status can
  // equal.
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

// Results are joined with "|": for "KL", the key A and then the line hi give "65|hi".
std::string Perform(Console& console, std::string_view ops) {
  std::string report;
  for (char op : ops) {
    if (!report.empty()) report += "|";
    if (op == 'K') report += std::to_string(console.ReadKey());
    if (op == 'L') report += console.ReadLine();
    if (op == 'E') report += console.EndOfInput() ? "end" : "more";
    if (op == 'W') {
      console.WriteText("A\xc4\xdc\xdf\a");
      // 196 is C4h, the same character as in the text above, so both ways of writing must show it
      // alike.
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

// GoogleTest finds this by argument-dependent lookup and names the case in its messages instead of
// dumping its bytes.
void PrintTo(const DialogueCase& c, std::ostream* os) { *os << c.name; }

}  // namespace tsfx::platform

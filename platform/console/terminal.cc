#include "platform/console/terminal.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

#include "platform/interrupt/break_state.h"

namespace tsfx::platform::console {
namespace {

// The state that is given back at exit. The flags are read by the signal
// handlers; the attributes are written before restore_attributes is set,
// with the break signals blocked.
struct SavedTerminal {
  termios attributes{};
  volatile std::sig_atomic_t restore_attributes = 0;
  volatile std::sig_atomic_t show_cursor = 0;
  bool raw_input = false;  // standard input is in raw mode (not for handlers)
  int open_consoles = 0;
};
SavedTerminal saved_terminal;

// The signals that end the program from outside: each ends it as a break
// does, through the exit handler, once the engine operation in progress is
// complete. Ctrl-C, a kill, a hang-up, and the others whose default is to
// end the program without a core (timers, user signals, a CPU limit, power).
constexpr int kBreakSignals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGALRM, SIGUSR1,
                                 SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR};

sigset_t BreakSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kBreakSignals) sigaddset(&set, signal_number);
  return set;
}

// How long a write on the way out waits for a terminal or pipe that takes
// nothing.
constexpr int kExitWriteWaitMs = 100;

// Puts back the terminal mode found at open, once. Async-signal-safe.
void RestoreTerminalMode() noexcept {
  if (saved_terminal.restore_attributes != 0) {
    saved_terminal.restore_attributes = 0;
    tcsetattr(kStdin, TCSANOW, &saved_terminal.attributes);
  }
}

// Puts back the terminal mode and shows the cursor, once. Async-signal-safe.
void GiveTerminalBack() noexcept {
  RestoreTerminalMode();
  if (saved_terminal.show_cursor != 0) {
    saved_terminal.show_cursor = 0;
    WriteIgnoringErrors(kStdout, kShowCursor);
  }
}

// A break gives the terminal its mode back at once; the cursor is shown by
// the exit that follows, behind everything still to be written, so that no
// later output can hide it again.
extern "C" void OnBreakSignal(int) {
  int saved_errno = errno;
  RequestBreak();
  RestoreTerminalMode();
  errno = saved_errno;
}

// The signals that end the program abnormally, and what they did before.
constexpr int kFatalSignals[] = {SIGQUIT, SIGABRT, SIGSEGV, SIGBUS,
                                 SIGFPE,  SIGILL,  SIGSYS,  SIGTRAP};
struct sigaction previous_fatal_action[std::size(kFatalSignals)];

// A crash still gives the terminal back, then ends the program as the
// signal would have: the previous action is put back and the signal raised
// again (a fault repeats by itself when the handler returns).
extern "C" void OnFatalSignal(int signal_number) {
  GiveTerminalBack();
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] != signal_number) continue;
    sigaction(signal_number, &previous_fatal_action[i], nullptr);
    // Sent rather than raised by a fault, these would not repeat.
    if (signal_number == SIGQUIT || signal_number == SIGABRT || signal_number == SIGSYS ||
        signal_number == SIGTRAP) {
      raise(signal_number);
    }
  }
}

DrainOutput drain_output_at_exit = nullptr;
ExitNotice exit_notice = nullptr;

extern "C" void GiveTerminalBackAtExit() {
  BreakSignalsBlocked blocked;
  // No error stop from inside an exit handler: what cannot be written is lost.
  if (drain_output_at_exit != nullptr) drain_output_at_exit();
  RestoreTerminalMode();
  if (exit_notice != nullptr) exit_notice();
  GiveTerminalBack();
}

}  // namespace

BreakSignalsBlocked::BreakSignalsBlocked() {
  sigset_t set = BreakSignals();
  pthread_sigmask(SIG_BLOCK, &set, &outside_);
}

BreakSignalsBlocked::~BreakSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &outside_, nullptr); }

void WriteIgnoringErrors(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    pollfd writable{fd, POLLOUT, 0};
    const int ready = poll(&writable, 1, kExitWriteWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Installed once for the life of the program: a break must end it through
// the exit handlers also while no console is open. A break signal that was
// ignored when the program started (nohup) stays ignored. SA_RESTART is not
// set, so a blocking call ends with EINTR.
void InstallProcessHandlers(DrainOutput drain_output) {
  static bool installed = false;
  if (installed) return;
  installed = true;
  drain_output_at_exit = drain_output;
  struct sigaction on_break {};
  on_break.sa_handler = OnBreakSignal;
  on_break.sa_mask = BreakSignals();
  on_break.sa_flags = 0;
  for (int signal_number : kBreakSignals) {
    struct sigaction previous {};
    sigaction(signal_number, nullptr, &previous);
    if (previous.sa_handler != SIG_IGN) sigaction(signal_number, &on_break, nullptr);
  }
  struct sigaction on_fatal {};
  on_fatal.sa_handler = OnFatalSignal;
  sigemptyset(&on_fatal.sa_mask);
  on_fatal.sa_flags = 0;
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    sigaction(kFatalSignals[i], &on_fatal, &previous_fatal_action[i]);
  }
  // A console write to a closed pipe must fail with EPIPE, not kill.
  std::signal(SIGPIPE, SIG_IGN);
  std::atexit(GiveTerminalBackAtExit);
}

void SetExitNotice(ExitNotice notice) { exit_notice = notice; }

termios RawMode(termios mode) {
  mode.c_iflag &= ~static_cast<tcflag_t>(PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  mode.c_oflag &= ~static_cast<tcflag_t>(ONLCR | OCRNL | ONOCR | ONLRET);
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
  mode.c_lflag |= ISIG;
  mode.c_cc[VQUIT] = _POSIX_VDISABLE;
  mode.c_cc[VSUSP] = _POSIX_VDISABLE;
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  return mode;
}

ScreenCharset LocaleCharset() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string folded;
    for (const char* p = value; *p != '\0'; ++p) {
      if (*p != '-' && *p != '_') {
        folded.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
      }
    }
    if (folded.find("utf8") != std::string::npos) return ScreenCharset::kUtf8;
    if (folded.find("cp437") != std::string::npos || folded.find("ibm437") != std::string::npos) {
      return ScreenCharset::kCp437;
    }
    return ScreenCharset::kOther;
  }
  return ScreenCharset::kOther;
}

bool LocaleIsUtf8() { return LocaleCharset() == ScreenCharset::kUtf8; }

bool OpenTerminal(const BreakSignalsBlocked& /*blocked*/, bool terminal_output) {
  if (saved_terminal.open_consoles++ == 0) {
    saved_terminal.raw_input = false;
    termios attributes{};
    if (isatty(kStdin) == 1 && tcgetattr(kStdin, &attributes) == 0) {
      saved_terminal.attributes = attributes;
      termios raw = RawMode(attributes);
      if (tcsetattr(kStdin, TCSANOW, &raw) == 0) {
        saved_terminal.restore_attributes = 1;
        saved_terminal.raw_input = true;
      }
    }
    saved_terminal.show_cursor = terminal_output ? 1 : 0;
  }
  return saved_terminal.raw_input;
}

void CloseTerminal(const BreakSignalsBlocked& /*blocked*/) {
  if (--saved_terminal.open_consoles == 0) GiveTerminalBack();
}

void StopOnConsoleError(int error_number) {
  const int cause = errno;
  {
    BreakSignalsBlocked blocked;
    GiveTerminalBack();
  }
  const char* what = error_number == kWriteFault
                         ? "the screen (standard output) could not be written"
                     : error_number == kReadFault ? "standard input could not be read"
                                                  : "the console failed";
  WriteIgnoringErrors(kStderr, std::string(program_invocation_short_name) + ": " + what + " (" +
                                   std::strerror(cause) + "): Runtime error " +
                                   std::to_string(error_number) + "\n");
  std::exit(error_number);
}

bool WaitForInput(int timeout_ms) {
  for (;;) {
    BreakSignalsBlocked blocked;
    ExitIfBreakPending();
    pollfd readable{kStdin, POLLIN, 0};
    timespec limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    int ready = ppoll(&readable, 1, timeout_ms < 0 ? nullptr : &limit, &blocked.outside());
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) StopOnConsoleError(kReadFault);
    // Another signal than a break: wait again.
  }
}

}  // namespace tsfx::platform::console

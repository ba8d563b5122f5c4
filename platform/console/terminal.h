// The host terminal under the console: its mode, the break and crash
// signals, and giving the terminal back however the program ends.
//
// The first console to open puts a terminal on standard input into raw mode
// and notes whether the cursor must be shown again at the end (standard
// output is a terminal); the last one to close gives the terminal back. The
// invariants kept:
// - The terminal is given back once: the mode found at open is restored and
//   the cursor shown, each at most once, whether the program ends by closing
//   the console, by std::exit (the exit handler), by a break, by a fatal
//   signal or by an error stop.
// - At exit the output still pending goes out first, then the mode is
//   restored, then the program's exit notice goes to standard error, and
//   the cursor is shown last, so no later byte can hide it.
// - A break signal (SIGINT, SIGTERM, SIGHUP) only records the request and
//   restores the mode; the program ends at the next console or DOS call,
//   outside the handler. A break signal ignored at start (nohup) stays so.
// - A fatal signal gives the terminal back, then ends the program as the
//   signal would have.
// - The saved mode is written while the break signals are blocked, before the
//   flag that lets a handler restore it, so a handler never restores a mode
//   half written. Everything a handler calls is async-signal-safe.
// - A wait for input has the break signals blocked everywhere but inside the
//   wait itself, so a break that comes just before the wait is seen before
//   waiting and one that comes during it ends the wait.
// - Writes made on the way out wait for a stalled terminal or pipe only
//   briefly, so that a break always ends the program.
#ifndef TSFX_PLATFORM_CONSOLE_TERMINAL_H_
#define TSFX_PLATFORM_CONSOLE_TERMINAL_H_

#include <signal.h>
#include <termios.h>

#include <string_view>

namespace tsfx::platform::console {

inline constexpr int kStdin = 0;
inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

// Shows the cursor; written when the terminal is given back.
inline constexpr std::string_view kShowCursor = "\x1b[?25h";

// The run time's error numbers for a failed console read and write.
inline constexpr int kReadFault = 100;
inline constexpr int kWriteFault = 101;

// Keeps the break signals blocked for as long as it lives.
class BreakSignalsBlocked {
 public:
  BreakSignalsBlocked();
  ~BreakSignalsBlocked();
  BreakSignalsBlocked(const BreakSignalsBlocked&) = delete;
  BreakSignalsBlocked& operator=(const BreakSignalsBlocked&) = delete;

  // The signal mask that was in force before.
  const sigset_t& outside() const { return outside_; }

 private:
  sigset_t outside_;
};

// Writes bytes to fd, giving up on an error or when the output takes nothing
// for a short while. Async-signal-safe.
void WriteIgnoringErrors(int fd, std::string_view bytes) noexcept;

// Writes what output is still pending, without an error stop.
using DrainOutput = void (*)() noexcept;

// Installs, once for the life of the program, the break and fatal signal
// handlers, ignores SIGPIPE (a write to a closed pipe fails with EPIPE) and
// registers the exit handler, which calls drain_output with the break
// signals blocked and then gives the terminal back. Later calls change
// nothing.
void InstallProcessHandlers(DrainOutput drain_output);

// What the program has to say on standard error when it ends without
// saying it itself (a break, an error stop): written by the exit handler
// after the output is drained and the terminal's mode restored, and before
// the cursor is shown, so that the cursor stays the last thing the screen
// gets. Allocates nothing; nullptr for none.
using ExitNotice = void (*)() noexcept;
void SetExitNotice(ExitNotice notice);

// The raw mode made from a terminal's mode: no echo, no line buffering, no
// flow control (Ctrl-S is an editing key), no input or output translation
// of CR and LF, Ctrl-\ and Ctrl-Z plain keys; Ctrl-C still raises SIGINT.
// Reads return as soon as one byte is there.
termios RawMode(termios mode);

// The character set the locale environment names: the first of LC_ALL,
// LC_CTYPE and LANG that is set and not empty, compared without case and
// without "-" and "_", is UTF-8 when it contains "utf8", code page 437 when
// it contains "cp437" or "ibm437", and anything else otherwise (also when
// none is set: the C locale). The program's own locale (setlocale) is not
// consulted nor changed.
enum class ScreenCharset { kUtf8, kCp437, kOther };
ScreenCharset LocaleCharset();

// LocaleCharset() is kUtf8.
bool LocaleIsUtf8();

// Takes the terminal for one more console; the first one puts a terminal on
// standard input into raw mode and, when terminal_output, has the cursor
// shown when the terminal is given back. True when standard input is in raw
// mode. Called with the break signals blocked.
bool OpenTerminal(const BreakSignalsBlocked& blocked, bool terminal_output);

// Lets go of the terminal for one console; the last one gives it back.
// Called with the break signals blocked.
void CloseTerminal(const BreakSignalsBlocked& blocked);

// The run time's error stop: the terminal is given back, the message goes to
// standard error (the program's name, what failed and why, from errno as the
// failed call left it, and the run time's number) and the program ends with
// the error number.
[[noreturn]] void StopOnConsoleError(int error_number);

// Waits until standard input can be read; false when timeout_ms passed
// first (a negative timeout_ms waits as long as it takes). Ends the program
// when a break is pending, and stops with kReadFault when the wait fails.
bool WaitForInput(int timeout_ms);

}  // namespace tsfx::platform::console

#endif  // TSFX_PLATFORM_CONSOLE_TERMINAL_H_

// A pending break request (Ctrl-C, SIGTERM, a hang-up).
//
// On DOS, Ctrl-Break was noticed at the next DOS call and ended the program
// there, through its exit handlers. Here the console's signal handlers only
// record the request (an async-signal-safe store); the DOS services and the
// console test it at their next call and end the program with std::exit, so
// that the engine's exit handler closes every open database outside any
// signal handler and never with a file half-written.
#ifndef TSFX_PLATFORM_INTERRUPT_BREAK_STATE_H_
#define TSFX_PLATFORM_INTERRUPT_BREAK_STATE_H_

namespace tsfx::platform {

// The exit code of a program ended by a break request.
inline constexpr int kBreakExitCode = 130;

// Records a break request. Safe to call from a signal handler.
void RequestBreak() noexcept;

// Records a request to end the program with exit_code, as a break does (the
// answer "abort" to a critical error).
void RequestAbort(int exit_code) noexcept;

// True while a break request is pending.
bool BreakPending() noexcept;

// If a break is pending, clears it and ends the program with kBreakExitCode
// (or the code of RequestAbort) through std::exit (so atexit handlers run).
// Otherwise returns. Once the program is ending (BeginExit), a break is left
// pending and this returns: std::exit must not be called again from inside
// an exit handler.
void ExitIfBreakPending();

// Holds a pending break back while it lives: an engine operation runs to its
// end (done or failed, but never half done) before the program ends. The
// last deferral to end lets a pending break end the program.
class BreakDeferral {
 public:
  BreakDeferral() noexcept;
  ~BreakDeferral();
  BreakDeferral(const BreakDeferral&) = delete;
  BreakDeferral& operator=(const BreakDeferral&) = delete;
};

// Marks the program as ending. Exit handlers that still make DOS or console
// calls (the engine's, closing its databases) call it first.
void BeginExit() noexcept;

}  // namespace tsfx::platform

#endif  // TSFX_PLATFORM_INTERRUPT_BREAK_STATE_H_

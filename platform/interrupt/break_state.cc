/*
 * Keeps a break request in process-wide flags until ExitIfBreakPending, called directly or by the
 * last deferral to end, may turn it into std::exit.
 */
#include "platform/interrupt/break_state.h"

#include <csignal>
#include <cstdlib>

namespace tsfx::platform {
namespace {
volatile std::sig_atomic_t break_requested = 0;
volatile std::sig_atomic_t break_exit_code = kBreakExitCode;
bool exiting = false;
int deferrals = 0;
}  // namespace

void RequestBreak() noexcept { break_requested = 1; }

void RequestAbort(int exit_code) noexcept {
  // The code is stored before the flag, so whoever sees the flag finds the code in place.
  break_exit_code = exit_code;
  break_requested = 1;
}

bool BreakPending() noexcept { return break_requested != 0; }

void BeginExit() noexcept { exiting = true; }

BreakDeferral::BreakDeferral() noexcept { ++deferrals; }

BreakDeferral::~BreakDeferral() {
  if (--deferrals == 0) ExitIfBreakPending();
}

void ExitIfBreakPending() {
  if (break_requested == 0 || exiting || deferrals > 0) return;
  break_requested = 0;
  // Set before std::exit, because exit handlers may come back here.
  exiting = true;
  std::exit(break_exit_code);
}

}  // namespace tsfx::platform

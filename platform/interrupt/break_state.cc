#include "platform/interrupt/break_state.h"

#include <csignal>
#include <cstdlib>

namespace tsfx::platform {
namespace {
volatile std::sig_atomic_t break_requested = 0;
bool exiting = false;
int deferrals = 0;
}  // namespace

void RequestBreak() noexcept { break_requested = 1; }

bool BreakPending() noexcept { return break_requested != 0; }

void BeginExit() noexcept { exiting = true; }

bool ExitStarted() noexcept { return exiting; }

BreakDeferral::BreakDeferral() noexcept { ++deferrals; }

BreakDeferral::~BreakDeferral() {
  if (--deferrals == 0) ExitIfBreakPending();
}

void ExitIfBreakPending() {
  if (break_requested == 0 || exiting || deferrals > 0) return;
  break_requested = 0;
  exiting = true;
  std::exit(kBreakExitCode);
}

}  // namespace tsfx::platform

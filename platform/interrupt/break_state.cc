#include "platform/interrupt/break_state.h"

#include <csignal>
#include <cstdlib>

namespace tsfx::platform {
namespace {
volatile std::sig_atomic_t break_requested = 0;
bool exiting = false;
}  // namespace

void RequestBreak() noexcept { break_requested = 1; }

bool BreakPending() noexcept { return break_requested != 0; }

void BeginExit() noexcept { exiting = true; }

void ExitIfBreakPending() {
  if (break_requested == 0 || exiting) return;
  break_requested = 0;
  exiting = true;
  std::exit(kBreakExitCode);
}

}  // namespace tsfx::platform

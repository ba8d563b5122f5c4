#include "platform/interrupt/break_state.h"

#include <csignal>
#include <cstdlib>

namespace tsfx::platform {
namespace {
volatile std::sig_atomic_t break_requested = 0;
}  // namespace

void RequestBreak() noexcept { break_requested = 1; }

bool BreakPending() noexcept { return break_requested != 0; }

void ExitIfBreakPending() {
  if (break_requested == 0) return;
  break_requested = 0;
  std::exit(kBreakExitCode);
}

}  // namespace tsfx::platform

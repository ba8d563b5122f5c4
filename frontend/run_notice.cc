#include "frontend/run_notice.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "frontend/codes.h"
#include "platform/console/console.h"

namespace tsfx::frontend {
namespace {

constexpr int kStandardError = 2;

// A notice's text, made ahead; a longer one is cut at a line end of its own.
struct Notice {
  std::array<char, 1024> text{};
  size_t length = 0;

  void Set(const std::string& s) {
    length = std::min(s.size(), text.size() - 1);
    std::memcpy(text.data(), s.data(), length);
    if (length < s.size()) text[length++] = '\n';
  }
};

// Plain data, so that nothing of it is destroyed before the exit handler
// that reads it runs.
volatile RunPhase phase = RunPhase::kOutside;
Notice dialogue_notice;
Notice rebuild_notice;
Notice out_of_memory_notice;

void WriteRunNotice() noexcept {
  const Notice* notice = nullptr;
  switch (phase) {
    case RunPhase::kOutside:
    case RunPhase::kFinished:
      return;
    case RunPhase::kDialogue:
      notice = &dialogue_notice;
      break;
    case RunPhase::kRebuild:
      notice = &rebuild_notice;
      break;
    case RunPhase::kOutOfMemory:
      notice = &out_of_memory_notice;
      break;
  }
  phase = RunPhase::kOutside;
  const char* next = notice->text.data();
  size_t left = notice->length;
  while (left > 0) {
    const ssize_t n = write(kStandardError, next, left);
    if (n <= 0) return;
    next += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string RunNotice(RunPhase run_phase, const std::string& name) {
  const std::string check = "Run " + WithNames("tsfx-check NAME", name) +
                            ": it says what the run left and the commands that recover (until "
                            "the copy is complete, " +
                            WithNames("NAME.SAV", name) + " holds every record).\n";
  switch (run_phase) {
    case RunPhase::kOutside:
    case RunPhase::kFinished:
      return {};
    case RunPhase::kDialogue:
      return "tsfx: interrupted before the rebuild began; nothing was changed.\n";
    case RunPhase::kRebuild:
      return "tsfx: the rebuild of " + WithNames("NAME", name) + " was interrupted. " + check;
    case RunPhase::kOutOfMemory:
      return "tsfx: the rebuild of " + WithNames("NAME", name) +
             " ran out of memory and was stopped. " + check;
  }
  return {};
}

void SetRunPhase(RunPhase run_phase, const std::string& name) {
  if (run_phase == RunPhase::kRebuild) {
    rebuild_notice.Set(RunNotice(RunPhase::kRebuild, name));
    out_of_memory_notice.Set(RunNotice(RunPhase::kOutOfMemory, name));
  }
  phase = run_phase;
}

RunPhase CurrentRunPhase() { return phase; }

void InstallRunNotice() {
  dialogue_notice.Set(RunNotice(RunPhase::kDialogue, {}));
  platform::SetExitNotice(WriteRunNotice);
}

}  // namespace tsfx::frontend

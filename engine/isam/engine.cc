// Start-up and shutdown of the engine, its critical-error hook, its exit
// handler and the delay loop.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "engine/core/engine_state.h"
#include "engine/core/isam_file.h"
#include "engine/core/status.h"
#include "engine/isam/internal.h"
#include "engine/isam/isam.h"
#include "engine/pager/page_pool.h"
#include "platform/interrupt/break_state.h"

namespace tsfx::engine {

namespace {

using platform::CriticalAction;
using platform::CriticalErrorHandler;

constexpr int32_t kCalibrationMs = 80;
constexpr int32_t kCalibrationDivisor = 110;
constexpr int32_t kLongDelayMs = 1000;
// How long the calibration samples the loop, and how many rounds it runs
// between two looks at the monotonic clock.
constexpr std::chrono::microseconds kCalibrationSample{2000};
constexpr int32_t kRoundsPerLook = 32;

// The engine's INT 24h hook: notes "drive not ready" for the file layer and
// passes every critical error on to the handler it replaced.
class CriticalErrorHook : public CriticalErrorHandler {
 public:
  CriticalAction OnCriticalError(uint8_t error_code) override {
    if (error_code == platform::critical_error::kDriveNotReady) Flags.critical_error = true;
    return previous_ != nullptr ? previous_->OnCriticalError(error_code) : CriticalAction::kFail;
  }
  void set_previous(CriticalErrorHandler* previous) { previous_ = previous; }
  CriticalErrorHandler* previous() const { return previous_; }

 private:
  CriticalErrorHandler* previous_ = nullptr;
};

CriticalErrorHook critical_error_hook;
bool exit_handler_registered = false;

int32_t ClockMs() {
  const platform::DosTime t = Engine.dos->GetTime();
  return ((t.hours * 60 + t.minutes) * 60 + t.seconds) * 1000 + t.hundredths * 10;
}

constexpr int32_t kMsPerDay = 24 * 60 * 60 * 1000;

// Milliseconds from earlier to later on the clock, which wraps at midnight.
int32_t Elapsed(int32_t earlier, int32_t later) {
  return later >= earlier ? later - earlier : later + kMsPerDay - earlier;
}

// The delay count: rounds of Delay's loop (one clock reading each) in 80 ms.
// The DOS clock moves in steps of 10 ms, so counting rounds against it
// takes the whole 80 ms and more. The rounds are timed by the host's
// monotonic clock instead, over a short sample, and scaled to 80 ms; the
// count is measured when a delay first needs it.
int32_t CalibrateDelay() {
  using std::chrono::steady_clock;
  const steady_clock::time_point start = steady_clock::now();
  int64_t rounds = 0;
  steady_clock::duration elapsed{};
  do {
    for (int32_t i = 0; i < kRoundsPerLook; ++i) (void)ClockMs();
    rounds += kRoundsPerLook;
    elapsed = steady_clock::now() - start;
  } while (elapsed < kCalibrationSample);
  const auto window =
      std::chrono::duration_cast<steady_clock::duration>(std::chrono::milliseconds(kCalibrationMs));
  const int64_t count = rounds * window.count() / elapsed.count();
  return static_cast<int32_t>(std::clamp<int64_t>(count, 1, INT32_MAX));
}

// The work of the exit handler: close what is open, give the vector back.
void RunExitHandler() {
  if (Engine.dos == nullptr) return;
  if (Flags.started) {
    CloseAllDatabases();
    ResetStatus();
  }
  if (Engine.dos->GetCriticalErrorVector() == &critical_error_hook) {
    Engine.dos->SetCriticalErrorVector(critical_error_hook.previous());
  }
}

void ExitHandler() {
  platform::BeginExit();
  RunExitHandler();
}

}  // namespace

void InitializeEngineUnit(platform::DosServices* dos, platform::BoundedHeap* heap) {
  ResetEngineState(dos, heap);
  Engine.delay_count = DelayCount(CalibrateDelay);
  // Installing twice must not chain the hook to itself.
  if (dos->GetCriticalErrorVector() != &critical_error_hook) {
    critical_error_hook.set_previous(dos->GetCriticalErrorVector());
    dos->SetCriticalErrorVector(&critical_error_hook);
  }
  if (!exit_handler_registered) {
    exit_handler_registered = std::atexit(ExitHandler) == 0;
  }
}

void ShutdownEngineUnit() {
  RunExitHandler();
  // A database whose close failed is still registered: let it go, so that
  // no handle or heap block outlives the unit.
  while (Engine.open_databases != nullptr) {
    IsamDatabase* db = Engine.open_databases->database;
    if (db->JournalFile.is_open()) CloseFile(db->JournalFile);
    ReleaseDatabase(db);
  }
  if (Flags.started) ReleasePagePool();
  ResetEngineState(nullptr, nullptr);
}

int32_t StartEngine(bool /*network_use*/, int32_t memory_to_leave, int16_t /*reserved*/) {
  if (Flags.started) {
    Fail(kErrEngineStarted);
    return 0;
  }
  ResetStatus();
  Engine.open_databases = nullptr;
  Engine.ProgressHook = nullptr;
  Flags.busy = false;
  const platform::DosVersion version = Engine.dos->GetVersion();
  Engine.commit_available = version.major > 3 || (version.major == 3 && version.minor >= 30);
  const int32_t buffers = AllocatePagePool(memory_to_leave < 0 ? 0 : memory_to_leave, 0);
  if (IsamSuccess) Flags.started = true;
  return buffers;
}

void StopEngine() {
  platform::BreakDeferral break_deferral;
  ResetStatus();
  if (!Flags.started) {
    Fail(kErrEngineNotStarted);
    return;
  }
  CloseAllDatabases();
  if (IsamSuccess) {
    Flags.started = false;
    ReleasePagePool();
  }
}

void Delay(int32_t milliseconds) {
  if (milliseconds <= 0) return;
  if (milliseconds > kLongDelayMs) {
    const int32_t start = ClockMs();
    while (Elapsed(start, ClockMs()) < milliseconds) {
    }
    return;
  }
  int32_t count = Engine.delay_count;
  if (count < 0) count = CalibrateDelay();  // the state was reset since the unit started
  const int64_t rounds = int64_t{milliseconds} * count / kCalibrationDivisor;
  for (int64_t i = 0; i < rounds; ++i) (void)ClockMs();
}

bool EngineStarted() { return Flags.started; }

platform::DosServices* EngineDos() { return Engine.dos; }
platform::BoundedHeap* EngineHeap() { return Engine.heap; }

void SetProgressHook(ProgressHookFn hook) { Engine.ProgressHook = std::move(hook); }
const ProgressHookFn& ProgressHook() { return Engine.ProgressHook; }
void SetAddEmptyKeys(bool add_empty_keys) { Engine.AddEmptyKeys = add_empty_keys; }
bool AddsEmptyKeys() { return Engine.AddEmptyKeys; }

}  // namespace tsfx::engine

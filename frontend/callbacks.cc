#include "frontend/callbacks.h"

#include <charconv>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

#include "engine/data/slot_class.h"
#include "frontend/dialogue.h"
#include "frontend/run_notice.h"
#include "frontend/text_utils.h"
#include "platform/interrupt/break_state.h"

namespace tsfx::frontend {
namespace {

constexpr uint8_t kLowerHalfBlock = 220;
constexpr uint8_t kUpperHalfBlock = 223;
constexpr int kMessageLineWidth = 50;

constexpr char kSkimmingMessage[] = "  skimming file, beginning index prebuild";
constexpr char kHalfwayMessage[] = "  index prebuild 50% completed...        ";

// CR, the blanked line, CR, the message, CR: the message stands on the
// progress line with the cursor in column 1.
std::string MessageLine(const char* message) {
  std::string line(1, '\r');
  line += Blanks(kMessageLineWidth);
  line += '\r';
  line += message;
  line += '\r';
  return line;
}

// CR and the count, without a string.
void WriteCount(FrontEndState& state) {
  char text[16];
  text[0] = '\r';
  const auto end = std::to_chars(text + 1, text + sizeof text, state.RecordsAdded).ptr;
  state.console.WriteText(std::string_view(text, static_cast<size_t>(end - text)));
}

// The spinner frame of the call with this KeyCalls.
void WriteFrame(FrontEndState& state, int32_t key_calls) {
  const char spinner[] = {
      '\r', static_cast<char>(key_calls % 2 != 0 ? kLowerHalfBlock : kUpperHalfBlock), '\r'};
  state.console.WriteText(std::string_view(spinner, sizeof spinner));
}

// The memory for the screen's text ran out: the run ends as a break ends it.
void StopForWantOfMemory() noexcept {
  SetRunPhase(RunPhase::kOutOfMemory);
  platform::RequestAbort(kExitFailed);
}

bool KeepLiveRecordOrThrow(FrontEndState& state, const uint8_t* old_record, uint8_t* new_record) {
  if (!engine::IsLiveRecord(old_record)) return false;
  std::memcpy(new_record, old_record, host::kRecordLength);
  ++state.RecordsAdded;
  if (state.Paced() && !state.pacer.Due()) {
    state.count_pending = true;
    return true;
  }
  state.count_pending = false;
  WriteCount(state);
  return true;
}

void ShowKeyProgressOrThrow(FrontEndState& state) {
  const bool first = state.KeyCalls == 0;
  const bool halfway = state.KeyCalls / 5 == state.RecordsAdded / 2;
  if (state.Paced()) {
    // The count as the copy pass left it comes first.
    if (state.count_pending) {
      state.count_pending = false;
      WriteCount(state);
    }
    const bool last = int64_t{state.KeyCalls} + 1 == int64_t{host::kKeyCount} * state.RecordsAdded;
    if (!first && !halfway && !last && !state.pacer.Due()) {
      ++state.KeyCalls;
      state.frame_pending = true;
      return;
    }
  }
  state.frame_pending = false;
  const int32_t key_calls = state.KeyCalls++;
  if (!first && !halfway) {
    // The spinner alone, the common case.
    WriteFrame(state, key_calls);
    return;
  }
  // One console write per call: the spinner turns at the speed of the pass.
  const char spinner[] = {
      '\r', static_cast<char>(key_calls % 2 != 0 ? kLowerHalfBlock : kUpperHalfBlock), '\r'};
  std::string out;
  if (first) out += MessageLine(kSkimmingMessage);
  if (halfway) out += MessageLine(kHalfwayMessage);
  out.append(spinner, sizeof spinner);
  state.console.WriteText(out);
}

}  // namespace

void ProgressPacer::LookAtTheClock() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  const int64_t now_ns = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  constexpr int64_t kIntervalNs = std::chrono::nanoseconds(kProgressInterval).count();
  if (last_tick_ns_ < 0) last_tick_ns_ = now_ns;
  const int64_t intervals = (now_ns - last_tick_ns_) / kIntervalNs;
  last_tick_ns_ += intervals * kIntervalNs;
  for (int64_t i = 0; i < intervals && i < kProgressBurst; ++i) Tick();
}

bool KeepLiveRecord(FrontEndState& state, const uint8_t* old_record, uint8_t* new_record,
                    uint16_t /*length*/) {
  try {
    return KeepLiveRecordOrThrow(state, old_record, new_record);
  } catch (const std::bad_alloc&) {
    // Only the count's text failed: the record was copied and counted.
    StopForWantOfMemory();
    return true;
  }
}

std::string ShowKeyProgress(FrontEndState& state, const uint8_t* /*record*/,
                            int16_t /*key_number*/) {
  // The first key comes after the copy pass has committed the data file.
  if (CurrentRunPhase() == RunPhase::kRebuild) SetRunPhase(RunPhase::kKeyPass);
  try {
    ShowKeyProgressOrThrow(state);
  } catch (const std::bad_alloc&) {
    StopForWantOfMemory();
  }
  return {};
}

void FlushProgress(FrontEndState& state) {
  if (state.count_pending) {
    state.count_pending = false;
    WriteCount(state);
  }
  if (state.frame_pending) {
    state.frame_pending = false;
    WriteFrame(state, state.KeyCalls - 1);
  }
}

}  // namespace tsfx::frontend

#include "frontend/callbacks.h"

#include <pthread.h>

#include <charconv>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string_view>
#include <system_error>

#include "frontend/text_utils.h"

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

}  // namespace

ProgressPacer::~ProgressPacer() {
  if (!ticker_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  ticker_.join();
}

namespace {

// Every signal blocked while it lives (a thread started meanwhile inherits
// the mask), the previous mask back afterwards, whatever happens.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous_);
  }
  ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

int64_t CoarseClockNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

void ProgressPacer::Start() {
  ticker_wanted_ = false;  // one try
  const AllSignalsBlocked blocked;
  try {
    ticker_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!wake_.wait_for(lock, kProgressInterval, [this] { return stop_; })) {
        Tick();
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had (a limit on processes, no memory for a stack):
    // the bucket is refilled from the clock on the calls instead.
    clock_refill_ = true;
    last_refill_ns_ = CoarseClockNs();
  }
}

void ProgressPacer::RefillFromClock() {
  const int64_t now = CoarseClockNs();
  if (now - last_refill_ns_ < std::chrono::nanoseconds(kProgressInterval).count()) return;
  last_refill_ns_ = now;
  Tick();
}

bool KeepLiveRecord(FrontEndState& state, const uint8_t* old_record, uint8_t* new_record,
                    uint16_t /*length*/) {
  if (old_record[0] != 0 || old_record[1] != 0 || old_record[2] != 0 || old_record[3] != 0) {
    return false;
  }
  std::memcpy(new_record, old_record, kRecordLength);
  ++state.RecordsAdded;
  if (state.Paced() && !state.pacer.Due()) {
    state.count_pending = true;
    return true;
  }
  state.count_pending = false;
  WriteCount(state);
  return true;
}

std::string ShowKeyProgress(FrontEndState& state, const uint8_t* /*record*/,
                            int16_t /*key_number*/) {
  const bool first = state.KeyCalls == 0;
  const bool halfway = state.KeyCalls / 5 == state.RecordsAdded / 2;
  const char spinner[] = {
      '\r', static_cast<char>(state.KeyCalls % 2 != 0 ? kLowerHalfBlock : kUpperHalfBlock), '\r'};
  if (state.Paced()) {
    // The count as the copy pass left it comes first.
    if (state.count_pending) {
      state.count_pending = false;
      WriteCount(state);
    }
    const bool last = int64_t{state.KeyCalls} + 1 == int64_t{kKeyCount} * state.RecordsAdded;
    if (!first && !halfway && !last && !state.pacer.Due()) {
      ++state.KeyCalls;
      return {};
    }
  }
  ++state.KeyCalls;
  if (!first && !halfway) {
    // The spinner alone, the common case.
    state.console.WriteText(std::string_view(spinner, sizeof spinner));
    return {};
  }
  // One console write per call: the spinner turns at the speed of the pass.
  std::string out;
  if (first) out += MessageLine(kSkimmingMessage);
  if (halfway) out += MessageLine(kHalfwayMessage);
  out.append(spinner, sizeof spinner);
  state.console.WriteText(out);
  return {};
}

}  // namespace tsfx::frontend

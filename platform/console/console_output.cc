#include "platform/console/console_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/codepage/cp437.h"
#include "platform/console/terminal.h"
#include "platform/interrupt/break_state.h"

namespace tsfx::platform::console {
namespace {

// poll's timeout for waiting as long as it takes.
constexpr int kNoTimeLimit = -1;

// The coarse clock is enough for an interval of 40 ms and costs a fraction
// of the fine one; the screen is written to on every count.
int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Made before main, so it outlives the exit handler that drains it (exit
// runs that handler before it destroys the objects made earlier).
ConsoleOutput host_output(kStdout, MonotonicNs);

}  // namespace

void AppendCp437AsScreenUtf8(std::string_view text, std::string& out) {
  for (char byte : text) {
    auto c = static_cast<uint8_t>(byte);
    if (c < 0x7F) {
      out.push_back(byte);
    } else {
      AppendUtf8(c == 0x7F ? kHouseGlyph : Cp437ToUnicode(c), out);
    }
  }
}

std::string Cp437ToScreenUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  AppendCp437AsScreenUtf8(text, out);
  return out;
}

void ConsoleOutput::Write(std::string_view bytes) {
  pending_.append(bytes);
  if (pending_.size() >= kFlushSize || clock_() - last_flush_ns_ >= kFlushIntervalNs) {
    Flush();
  }
}

void ConsoleOutput::Flush() {
  last_flush_ns_ = clock_();
  if (pending_.empty()) return;
  std::string bytes;
  bytes.swap(pending_);
  WriteNow(bytes);
}

void ConsoleOutput::DrainIgnoringErrors() noexcept {
  WriteIgnoringErrors(fd_, pending_);
  pending_.clear();
}

void ConsoleOutput::WriteNow(std::string_view bytes) {
  while (!bytes.empty()) {
    // A break ends the program also while the output takes nothing (a signal
    // cuts a blocked write short or makes it fail with EINTR).
    ExitIfBreakPending();
    ssize_t n = write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd writable{fd_, POLLOUT, 0};
      poll(&writable, 1, kNoTimeLimit);
    } else {
      StopOnConsoleError(kWriteFault);
    }
  }
}

ConsoleOutput& HostOutput() { return host_output; }

}  // namespace tsfx::platform::console

#include "platform/console/console_output.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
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

namespace {

// The screen form of one byte: at most three bytes of UTF-8 (every
// character of the code page lies below U+10000).
struct ScreenBytes {
  uint8_t length = 0;
  std::array<char, 3> bytes{};
};

// The screen form of every byte, made once.
const std::array<ScreenBytes, 256>& ScreenTable() {
  static const std::array<ScreenBytes, 256> table = [] {
    std::array<ScreenBytes, 256> made{};
    for (size_t c = 0; c < made.size(); ++c) {
      const auto byte = static_cast<uint8_t>(c);
      std::string utf8;
      if (byte < 0x7F) {
        utf8.push_back(static_cast<char>(byte));
      } else {
        AppendUtf8(byte == 0x7F ? kHouseGlyph : Cp437ToUnicode(byte), utf8);
      }
      made[c].length = static_cast<uint8_t>(utf8.size());
      std::copy(utf8.begin(), utf8.end(), made[c].bytes.begin());
    }
    return made;
  }();
  return table;
}

}  // namespace

void AppendCp437AsScreenUtf8(std::string_view text, std::string& out) {
  const std::array<ScreenBytes, 256>& table = ScreenTable();
  const size_t start = out.size();
  out.resize(start + text.size() * 3);
  char* next = out.data() + start;
  for (const char byte : text) {
    const ScreenBytes& screen = table[static_cast<uint8_t>(byte)];
    std::memcpy(next, screen.bytes.data(), screen.bytes.size());
    next += screen.length;
  }
  out.resize(static_cast<size_t>(next - out.data()));
}

char AsciiLookAlike(uint8_t byte) {
  constexpr uint8_t kLightShade = 0xB0;
  constexpr uint8_t kDarkShade = 0xB2;
  constexpr uint8_t kVertical = 0xB3;
  constexpr uint8_t kDoubleVertical = 0xBA;
  constexpr uint8_t kHorizontal = 0xC4;
  constexpr uint8_t kDoubleHorizontal = 0xCD;
  constexpr uint8_t kLastBoxDrawing = 0xDA;
  constexpr uint8_t kFullBlock = 0xDB;
  constexpr uint8_t kUpperHalfBlock = 0xDF;
  if (byte >= kLightShade && byte <= kDarkShade) return '#';
  if (byte >= kFullBlock && byte <= kUpperHalfBlock) return '#';
  if (byte == kVertical || byte == kDoubleVertical) return '|';
  if (byte == kHorizontal) return '-';
  if (byte == kDoubleHorizontal) return '=';
  if (byte > kVertical && byte <= kLastBoxDrawing) return '+';
  return static_cast<char>(byte);
}

void AppendCp437AsScreenAscii(std::string_view text, std::string& out) {
  for (const char byte : text) out.push_back(AsciiLookAlike(static_cast<uint8_t>(byte)));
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
  // A flush called while one is under way leaves the pending bytes to come
  // after the bytes being written.
  if (pending_.empty() || !writing_.empty()) return;
  // Taken off the pending bytes first (a failed write stops the program,
  // and the exit handler drains what is pending); both buffers keep their
  // room from flush to flush.
  writing_.swap(pending_);
  WriteNow(writing_);
  writing_.clear();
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

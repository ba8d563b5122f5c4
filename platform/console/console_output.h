// What the console writes to the terminal: code page 437 text in the form
// the terminal shows, and the coalescing of the bytes on their way out.
//
// Text written in quick succession (a progress count per record) goes out
// in one write at most every kFlushIntervalNs, so the console never costs
// more system calls than the work it reports. The invariants kept:
// - Bytes go out in the order they were written, none of them twice.
// - A write made kFlushIntervalNs or more after the last flush goes out at
//   once with all that is pending, and so does a write that brings the
//   pending bytes to kFlushSize.
// - Flush writes everything pending; the console calls it before every wait
//   for input, with every control sequence and when it closes, and the exit
//   handler drains the rest, so nothing waits behind a read and nothing is
//   lost at exit.
// - A failed write is the run time's error stop (kWriteFault); a pending
//   break ends the program also while the output takes nothing. Draining at
//   exit never stops on an error and waits for a stalled output only briefly.
#ifndef TSFX_PLATFORM_CONSOLE_CONSOLE_OUTPUT_H_
#define TSFX_PLATFORM_CONSOLE_CONSOLE_OUTPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tsfx::platform::console {

// The glyph a UTF-8 terminal shows for byte 7Fh, the house of the code page;
// typed back it reads as 7Fh. In file names 7Fh stays the control character
// it is, so this is the console's own mapping, not the code page table's.
inline constexpr char32_t kHouseGlyph = U'\u2302';

// Code page 437 text as UTF-8 for the screen: bytes below 7Fh stay as they
// are (the control characters too), 7Fh is kHouseGlyph and every byte from
// 80h on is the Unicode character the code page shows for it.
std::string Cp437ToScreenUtf8(std::string_view text);
// The same, appended to out (which keeps its room from call to call).
void AppendCp437AsScreenUtf8(std::string_view text, std::string& out);

// Code page 437 text for a screen whose character set is neither UTF-8 nor
// code page 437: the box-drawing characters (B3h to DAh) become ASCII
// look-alikes ("-" and "=" for the lines across, "|" for the lines down,
// "+" for corners and crossings) and the shades and blocks (B0h to B2h,
// DBh to DFh) "#"; every other byte stays as it is.
void AppendCp437AsScreenAscii(std::string_view text, std::string& out);

// The look-alike of one byte, or the byte itself.
char AsciiLookAlike(uint8_t byte);

// Coalesces the bytes written to one file descriptor.
class ConsoleOutput {
 public:
  // A monotonic clock in nanoseconds.
  using Clock = int64_t (*)();

  // Output written within this long of the last flush waits for more.
  static constexpr int64_t kFlushIntervalNs = 40'000'000;
  // This many pending bytes go out at once.
  static constexpr size_t kFlushSize = 8192;

  constexpr ConsoleOutput(int fd, Clock clock) : fd_(fd), clock_(clock) {}
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;

  // Adds bytes to the output; writes what is pending when kFlushSize bytes
  // are, or when the last flush is kFlushIntervalNs ago.
  void Write(std::string_view bytes);
  // Writes everything pending now, and starts a new interval.
  void Flush();
  // Writes what is pending without an error stop, for the exit handler.
  void DrainIgnoringErrors() noexcept;

 private:
  void WriteNow(std::string_view bytes);

  int fd_;
  Clock clock_;
  std::string pending_;
  std::string writing_;  // the bytes of the flush under way
  int64_t last_flush_ns_ = 0;
};

// The output of standard output, shared by every console and drained at
// exit.
ConsoleOutput& HostOutput();

}  // namespace tsfx::platform::console

#endif  // TSFX_PLATFORM_CONSOLE_CONSOLE_OUTPUT_H_

// The console over the host's standard input and output: it composes the
// terminal (terminal.h), the output (console_output.h), the key decoder
// (key_decoder.h) and the line editor (line_editor.h).
//
// Three facts, read once when the console opens, decide how it behaves:
// - Standard input is a terminal. It is put into raw mode, keys are decoded
//   from its bytes (an escape sequence is one DOS extended key) and lines
//   are edited with the DOS console's editing keys.
//   Otherwise the input is a script, read as it stands. ReadLine takes the
//   next line without editing and echoes it with CR LF, as typing it would
//   have, so a transcript shows the answers.
// - Standard output is a terminal. Control sequences (clear, cursor) are
//   written, and the cursor is shown again when the terminal is given back.
//   Otherwise no control sequence is written; the text is the same.
// - The locale environment's character set (LocaleCharset). With UTF-8,
//   code page 437 text is written as UTF-8 and UTF-8 input is read back as
//   437. With code page 437 bytes pass unchanged. With any other (the C
//   locale, Latin-1, ...) input passes unchanged and the program's own text
//   shows its box-drawing and block characters as ASCII look-alikes, while
//   the echo of what was typed goes back as it came.
//
// What the console itself keeps:
// - Every call first ends the program when a break is pending.
// - An extended key reads as 0 and then its scan code; a ReadLine in between
//   drops the scan code.
// - The output is flushed with every control sequence (also one that is not
//   written), before every wait for input and when the console closes; the
//   exit handler drains what a program ending without closing leaves.
// - Keys and lines are read through one buffer of input bytes, so a byte
//   read ahead for a key is there for the line that follows, and the other
//   way round.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/codepage/cp437.h"
#include "platform/console/console.h"
#include "platform/console/console_output.h"
#include "platform/console/key_decoder.h"
#include "platform/console/line_editor.h"
#include "platform/console/terminal.h"
#include "platform/interrupt/break_state.h"

namespace tsfx::platform::console {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kClearWindow = "\x1b[H\x1b[2J";
constexpr std::string_view kClearToEndOfLine = "\x1b[K";
constexpr std::string_view kHideCursor = "\x1b[?25l";

// The bytes of standard input, read as they come; what is pending on the
// output goes out before every wait for them.
class HostInput final : public ByteSource {
 public:
  explicit HostInput(ConsoleOutput& output) : output_(output) {}

  std::optional<uint8_t> Next(int timeout_ms) override;
  void Unread() override { --pos_; }
  // True once a read found the end of the input and nothing is left.
  bool AtEnd() const { return end_of_input_ && pos_ == buffer_.size(); }

 private:
  bool Fill(int timeout_ms);

  ConsoleOutput& output_;
  std::string buffer_;
  size_t pos_ = 0;
  bool end_of_input_ = false;
};

std::optional<uint8_t> HostInput::Next(int timeout_ms) {
  if (pos_ == buffer_.size() && (end_of_input_ || !Fill(timeout_ms))) return std::nullopt;
  return static_cast<uint8_t>(buffer_[pos_++]);
}

bool HostInput::Fill(int timeout_ms) {
  for (;;) {
    // What is pending goes out before any wait for input.
    output_.Flush();
    if (!WaitForInput(timeout_ms)) return false;
    char buffer[256];
    ssize_t n = read(kStdin, buffer, sizeof buffer);
    if (n > 0) {
      buffer_.assign(buffer, static_cast<size_t>(n));
      pos_ = 0;
      return true;
    }
    if (n == 0) {
      end_of_input_ = true;
      return false;
    }
    if (errno == EINTR) {
      ExitIfBreakPending();
    } else if (errno != EAGAIN) {
      StopOnConsoleError(kReadFault);
    }
  }
}

class HostConsole final : public Console {
 public:
  HostConsole();
  ~HostConsole() override;
  HostConsole(const HostConsole&) = delete;
  HostConsole& operator=(const HostConsole&) = delete;

  void WriteText(std::string_view text) override;
  void WriteChar(uint8_t c) override;
  void WriteLineEnd() override;
  void ClearWindow() override;
  void ClearToEndOfLine() override;
  uint8_t ReadKey() override;
  std::string ReadLine() override;
  void HideCursor() override;
  void NormalCursor() override;
  bool OutputIsTerminal() const override { return terminal_output_; }
  bool EndOfInput() const override { return end_of_input_; }

 private:
  // typed: the echo of input, which a screen of another character set gets
  // back as it came.
  void EmitText(std::string_view text, bool typed = false);
  void EmitControl(std::string_view sequence);

  ConsoleOutput& output_ = HostOutput();
  bool terminal_input_ = false;
  bool terminal_output_ = false;
  ScreenCharset charset_ = ScreenCharset::kOther;
  bool utf8_ = false;
  bool end_of_input_ = false;  // the last read found the end of the input
  std::string screen_text_;    // the UTF-8 form of the text being written

  HostInput input_{output_};
  TerminalKeyDecoder terminal_keys_{input_, utf8_};
  ScriptReader script_{input_, utf8_};
  // The rub-outs the editor echoes (BS, space, BS) are the same bytes in
  // either form of the text.
  LineEditor editor_{[this] { return terminal_keys_.Next(); },
                     [this](std::string_view text) { EmitText(text, true); }};
  std::optional<uint8_t> pending_scan_code_;
};

HostConsole::HostConsole()
    : terminal_output_(isatty(kStdout) == 1),
      charset_(LocaleCharset()),
      utf8_(charset_ == ScreenCharset::kUtf8) {
  InstallProcessHandlers([]() noexcept { HostOutput().DrainIgnoringErrors(); });
  BreakSignalsBlocked blocked;
  terminal_input_ = OpenTerminal(blocked, terminal_output_);
}

HostConsole::~HostConsole() {
  BreakSignalsBlocked blocked;
  output_.Flush();
  CloseTerminal(blocked);
}

void HostConsole::WriteText(std::string_view text) {
  ExitIfBreakPending();
  EmitText(text);
}

void HostConsole::WriteChar(uint8_t c) {
  ExitIfBreakPending();
  char byte = static_cast<char>(c);
  EmitText(std::string_view(&byte, 1));
}

void HostConsole::WriteLineEnd() {
  ExitIfBreakPending();
  output_.Write(kLineEnd);
}

void HostConsole::ClearWindow() {
  ExitIfBreakPending();
  EmitControl(kClearWindow);
}

void HostConsole::ClearToEndOfLine() {
  ExitIfBreakPending();
  EmitControl(kClearToEndOfLine);
}

void HostConsole::HideCursor() {
  ExitIfBreakPending();
  EmitControl(kHideCursor);
}

void HostConsole::NormalCursor() {
  ExitIfBreakPending();
  EmitControl(kShowCursor);
}

uint8_t HostConsole::ReadKey() {
  ExitIfBreakPending();
  if (pending_scan_code_.has_value()) return *std::exchange(pending_scan_code_, std::nullopt);
  Key key = terminal_input_ ? terminal_keys_.Next() : script_.NextKey();
  end_of_input_ = key.kind == Key::kEndOfInput;
  if (key.kind == Key::kExtended) {
    pending_scan_code_ = key.code;
    return 0;
  }
  return key.code;
}

std::string HostConsole::ReadLine() {
  ExitIfBreakPending();
  // The scan code of an extended key read by ReadKey is not part of a line.
  pending_scan_code_.reset();
  end_of_input_ = false;
  std::string line;
  if (terminal_input_) {
    line = editor_.ReadLine();
  } else {
    line = script_.ReadLine();
    end_of_input_ = line.empty() && input_.AtEnd();
    EmitText(line, true);
  }
  output_.Write(kLineEnd);
  return line;
}

void HostConsole::EmitText(std::string_view text, bool typed) {
  // Text below 7Fh is the same in code page 437, UTF-8 and ASCII: the
  // running counts and most messages go out as they are.
  const bool plain =
      std::all_of(text.begin(), text.end(), [](char c) { return static_cast<uint8_t>(c) < 0x7F; });
  if (plain || charset_ == ScreenCharset::kCp437 || (charset_ == ScreenCharset::kOther && typed)) {
    output_.Write(text);
    return;
  }
  screen_text_.clear();
  if (utf8_) {
    AppendCp437AsScreenUtf8(text, screen_text_);
  } else {
    AppendCp437AsScreenAscii(text, screen_text_);
  }
  output_.Write(screen_text_);
}

void HostConsole::EmitControl(std::string_view sequence) {
  if (terminal_output_) output_.Write(sequence);
  output_.Flush();
}

}  // namespace
}  // namespace tsfx::platform::console

namespace tsfx::platform {

std::unique_ptr<Console> OpenHostConsole() { return std::make_unique<console::HostConsole>(); }

void SetExitNotice(void (*write_notice)() noexcept) { console::SetExitNotice(write_notice); }

std::optional<std::string> HostTextAsCp437(std::string_view text) {
  if (!console::LocaleIsUtf8()) return std::string(text);
  return Utf8ToCp437(text);
}

}  // namespace tsfx::platform

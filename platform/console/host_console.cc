// The console over the host's standard input and output.
//
// Three facts, read once when the console opens, decide how it behaves:
// - Standard input is a terminal. It is put into raw mode: no echo, no line
//   buffering, no flow control (Ctrl-S is an editing key), no output
//   translation (CR and LF reach the screen as written), Ctrl-\ and Ctrl-Z
//   are plain keys; Ctrl-C still raises SIGINT. Keys are decoded from the
//   terminal's bytes (an escape sequence is one DOS extended key) and lines
//   are edited here with the DOS console's editing keys.
//   Otherwise the input is a script, read as it stands: ReadKey takes one
//   character, and a line end right behind that character belongs to the key
//   (so "y\nDB\n" answers a key and then a line); a line end read as the key
//   itself is Enter. ReadLine takes the next line without editing and echoes
//   it with CR LF, as typing it would have, so a transcript shows the answers.
// - Standard output is a terminal. Control sequences (clear, cursor) are
//   written, and the cursor is shown again when the terminal is given back.
//   Otherwise no control sequence is written; the text is the same.
// - The locale environment (LC_ALL, LC_CTYPE, LANG: the first one set) names
//   UTF-8. Code page 437 text is written as UTF-8 and UTF-8 input is read
//   back as 437 ('?' for a character the code page lacks); otherwise bytes
//   pass unchanged. The program's own locale (setlocale) is left alone, so
//   no other layer's character handling changes under it.
//
// Output is coalesced: text written in quick succession goes out in one
// write at most every 40 ms, a write after a quiet spell at once, and what
// is pending before any wait for input, with every cursor change and at
// exit; so nothing waits behind a read and nothing is lost at exit. Writes
// made on the way out (a signal, an exit handler) wait for a stalled
// terminal or pipe only briefly, so that a break always ends the program.
//
// Input is awaited in ppoll with the break signals blocked outside it: a
// signal that arrives just before a wait is seen before waiting, one that
// arrives during the wait ends it with EINTR. Either way the program ends
// through ExitIfBreakPending, outside the signal handler.
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/codepage/cp437.h"
#include "platform/console/console.h"
#include "platform/console/console_output.h"
#include "platform/console/key_decoder.h"
#include "platform/console/terminal.h"
#include "platform/interrupt/break_state.h"

namespace tsfx::platform::console {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kRubOut = "\b \b";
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

 private:
  void EmitText(std::string_view text);
  void EmitControl(std::string_view sequence);

  std::string ReadTerminalLine();
  // Appends as much of chars as fits in the line and echoes it.
  void AppendToLine(std::string& line, std::string_view chars);
  void RubOut(std::string& line, size_t count);

  ConsoleOutput& output_ = HostOutput();
  bool terminal_input_ = false;
  bool terminal_output_ = false;
  bool utf8_ = false;

  HostInput input_{output_};
  TerminalKeyDecoder terminal_keys_{input_, utf8_};
  ScriptReader script_{input_, utf8_};
  std::optional<uint8_t> pending_scan_code_;
  std::string previous_line_;
};

HostConsole::HostConsole() : terminal_output_(isatty(kStdout) == 1), utf8_(LocaleIsUtf8()) {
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
  std::string line;
  if (terminal_input_) {
    line = ReadTerminalLine();
  } else {
    line = script_.ReadLine();
    EmitText(line);
  }
  output_.Write(kLineEnd);
  previous_line_ = line;
  return line;
}

void HostConsole::EmitText(std::string_view text) {
  if (utf8_) {
    output_.Write(Cp437ToScreenUtf8(text));
  } else {
    output_.Write(text);
  }
}

void HostConsole::EmitControl(std::string_view sequence) {
  if (terminal_output_) output_.Write(sequence);
  output_.Flush();
}

// The DOS console's line editor. Ctrl-D and Ctrl-F copy from the previous
// line at the position the cursor has reached in the new one.
std::string HostConsole::ReadTerminalLine() {
  std::string line;
  for (;;) {
    Key key = terminal_keys_.Next();
    if (key.kind == Key::kEndOfInput) return line;
    if (key.kind == Key::kExtended) {
      if (key.code == kScanDel) RubOut(line, line.size());
      continue;
    }
    std::string_view previous_rest;
    if (line.size() < previous_line_.size()) {
      previous_rest = std::string_view(previous_line_).substr(line.size());
    }
    switch (key.code) {
      case kEnter:
        return line;
      case kBackspace:
      case kCtrlS:
        RubOut(line, line.empty() ? 0 : 1);
        break;
      case kEsc:
      case kCtrlA:
        RubOut(line, line.size());
        break;
      case kCtrlD:
        AppendToLine(line, previous_rest.substr(0, 1));
        break;
      case kCtrlF:
        AppendToLine(line, previous_rest);
        break;
      default:
        if (key.code >= 0x20) {
          char c = static_cast<char>(key.code);
          AppendToLine(line, std::string_view(&c, 1));
        }
        break;
    }
  }
}

void HostConsole::AppendToLine(std::string& line, std::string_view chars) {
  chars = chars.substr(0, static_cast<size_t>(kMaxLineLength) - line.size());
  if (chars.empty()) return;
  line.append(chars);
  EmitText(chars);
}

void HostConsole::RubOut(std::string& line, size_t count) {
  std::string echo;
  for (size_t i = 0; i < count; ++i) echo.append(kRubOut);
  line.resize(line.size() - count);
  output_.Write(echo);
}

}  // namespace
}  // namespace tsfx::platform::console

namespace tsfx::platform {

std::unique_ptr<Console> OpenHostConsole() { return std::make_unique<console::HostConsole>(); }

}  // namespace tsfx::platform

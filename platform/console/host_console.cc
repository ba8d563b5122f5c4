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
#include "platform/console/terminal.h"
#include "platform/interrupt/break_state.h"

namespace tsfx::platform::console {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kRubOut = "\b \b";
constexpr std::string_view kClearWindow = "\x1b[H\x1b[2J";
constexpr std::string_view kClearToEndOfLine = "\x1b[K";
constexpr std::string_view kHideCursor = "\x1b[?25l";

// Keys as the DOS console reads them.
constexpr uint8_t kCtrlA = 1;
constexpr uint8_t kCtrlD = 4;
constexpr uint8_t kCtrlF = 6;
constexpr uint8_t kBackspace = 8;
constexpr uint8_t kEnter = 13;
constexpr uint8_t kCtrlS = 19;
constexpr uint8_t kEsc = 27;
constexpr uint8_t kAsciiDelete = 127;  // what a terminal's Backspace key sends
constexpr uint8_t kUnknownChar = '?';

// Scan codes of the extended keys.
constexpr uint8_t kScanCtrlAt = 3;  // Ctrl-@ (the terminal sends a NUL byte)
constexpr uint8_t kScanShiftTab = 15;
constexpr uint8_t kScanF1 = 59;
constexpr uint8_t kScanF6 = 64;
constexpr uint8_t kScanHome = 71;
constexpr uint8_t kScanUp = 72;
constexpr uint8_t kScanPgUp = 73;
constexpr uint8_t kScanLeft = 75;
constexpr uint8_t kScanCenter = 76;
constexpr uint8_t kScanRight = 77;
constexpr uint8_t kScanEnd = 79;
constexpr uint8_t kScanDown = 80;
constexpr uint8_t kScanPgDn = 81;
constexpr uint8_t kScanIns = 82;
constexpr uint8_t kScanDel = 83;
constexpr uint8_t kScanF11 = 133;
constexpr uint8_t kScanF12 = 134;

// How long the rest of an escape sequence or of a UTF-8 character may take to
// arrive after its first byte. A lone Esc is known by nothing following it.
constexpr int kSequenceWaitMs = 50;
constexpr int kWaitForever = -1;

// Parameter bytes of a control sequence beyond this many are not kept.
constexpr size_t kMaxSequenceParameters = 16;

// The numeric value of the first parameter of a control sequence, 1 when it
// is missing.
int FirstParameter(std::string_view parameters) {
  int value = 0;
  bool any = false;
  for (char c : parameters) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    any = true;
    if (value > 1000) break;
  }
  return any ? value : 1;
}

// Control sequences of the extended keys: ESC [ or ESC O, parameters, then a
// letter (A..Z), or "~" after a number. Modifiers (the parameter after ";")
// are disregarded: Ctrl-Right is Right.
struct SequenceKey {
  int final_or_number;
  uint8_t scan_code;
};
constexpr SequenceKey kLetterKeys[] = {
    {'A', kScanUp},     {'B', kScanDown},   {'C', kScanRight},  {'D', kScanLeft},
    {'E', kScanCenter}, {'H', kScanHome},   {'F', kScanEnd},    {'P', kScanF1},
    {'Q', kScanF1 + 1}, {'R', kScanF1 + 2}, {'S', kScanF1 + 3}, {'Z', kScanShiftTab},
};
constexpr SequenceKey kTildeKeys[] = {
    {1, kScanHome},    {2, kScanIns},     {3, kScanDel},     {4, kScanEnd},  {5, kScanPgUp},
    {6, kScanPgDn},    {7, kScanHome},    {8, kScanEnd},     {11, kScanF1},  {12, kScanF1 + 1},
    {13, kScanF1 + 2}, {14, kScanF1 + 3}, {15, kScanF1 + 4}, {17, kScanF6},  {18, kScanF6 + 1},
    {19, kScanF6 + 2}, {20, kScanF6 + 3}, {21, kScanF6 + 4}, {23, kScanF11}, {24, kScanF12},
};

std::optional<uint8_t> ScanCodeOf(std::string_view parameters, uint8_t final_byte) {
  int wanted = final_byte == '~' ? FirstParameter(parameters) : final_byte;
  std::span<const SequenceKey> keys = kLetterKeys;
  if (final_byte == '~') keys = kTildeKeys;
  for (const SequenceKey& key : keys) {
    if (key.final_or_number == wanted) return key.scan_code;
  }
  return std::nullopt;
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
  struct Key {
    enum Kind { kChar, kExtended, kEndOfInput };
    Kind kind;
    uint8_t code;  // the character or the scan code
  };
  static Key Char(uint8_t c) { return {Key::kChar, c}; }
  static Key Extended(uint8_t scan_code) { return {Key::kExtended, scan_code}; }

  // What a script key leaves behind it to be skipped at the next read.
  enum class LineEndAfterKey { kNone, kLf, kCrLfOrLf };

  void EmitText(std::string_view text);
  void EmitControl(std::string_view sequence);

  // The next input byte, waiting at most timeout_ms; nullopt at the end of
  // input or when the time is up.
  std::optional<uint8_t> NextByte(int timeout_ms);
  // Gives back the byte NextByte returned last.
  void UnreadByte() { --input_pos_; }
  bool FillInput(int timeout_ms);

  Key NextTerminalKey();
  std::optional<Key> DecodeEscapeSequence();
  Key NextScriptKey();
  void SkipLineEndAfterKey();
  // The code page 437 character of the UTF-8 sequence led by lead.
  uint8_t DecodeUtf8(uint8_t lead, int timeout_ms);
  uint8_t TranslateInput(uint8_t byte, int timeout_ms);

  std::string ReadTerminalLine();
  std::string ReadScriptLine();
  // Appends as much of chars as fits in the line and echoes it.
  void AppendToLine(std::string& line, std::string_view chars);
  void RubOut(std::string& line, size_t count);

  ConsoleOutput& output_ = HostOutput();
  bool terminal_input_ = false;
  bool terminal_output_ = false;
  bool utf8_ = false;

  std::string input_;
  size_t input_pos_ = 0;
  bool end_of_input_ = false;
  std::optional<uint8_t> pending_scan_code_;
  LineEndAfterKey line_end_after_key_ = LineEndAfterKey::kNone;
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
  Key key = terminal_input_ ? NextTerminalKey() : NextScriptKey();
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
    line = ReadScriptLine();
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

std::optional<uint8_t> HostConsole::NextByte(int timeout_ms) {
  if (input_pos_ == input_.size() && (end_of_input_ || !FillInput(timeout_ms))) {
    return std::nullopt;
  }
  return static_cast<uint8_t>(input_[input_pos_++]);
}

bool HostConsole::FillInput(int timeout_ms) {
  for (;;) {
    // What is pending goes out before any wait for input.
    output_.Flush();
    if (!WaitForInput(timeout_ms)) return false;
    char buffer[256];
    ssize_t n = read(kStdin, buffer, sizeof buffer);
    if (n > 0) {
      input_.assign(buffer, static_cast<size_t>(n));
      input_pos_ = 0;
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

HostConsole::Key HostConsole::NextTerminalKey() {
  for (;;) {
    std::optional<uint8_t> byte = NextByte(kWaitForever);
    if (!byte.has_value()) return {Key::kEndOfInput, 0};
    switch (*byte) {
      case kEsc:
        if (std::optional<Key> key = DecodeEscapeSequence()) return *key;
        break;  // a sequence of no DOS key: swallowed whole
      case kAsciiDelete:
        return Char(kBackspace);
      case 0:
        return Extended(kScanCtrlAt);
      default:
        return Char(TranslateInput(*byte, kSequenceWaitMs));
    }
  }
}

// After ESC: nothing, or a byte that starts no sequence, is the Esc key
// itself (the byte stays to be read). ESC [ and ESC O start a control
// sequence: parameter bytes 20h..3Fh, then one final byte 40h..7Eh. The Linux
// console's F1..F5 are ESC [ [ A..E.
std::optional<HostConsole::Key> HostConsole::DecodeEscapeSequence() {
  std::optional<uint8_t> introducer = NextByte(kSequenceWaitMs);
  if (!introducer.has_value()) return Char(kEsc);
  if (*introducer != '[' && *introducer != 'O') {
    UnreadByte();
    return Char(kEsc);
  }
  std::optional<uint8_t> byte = NextByte(kSequenceWaitMs);
  if (*introducer == '[' && byte == '[') {
    byte = NextByte(kSequenceWaitMs);
    if (!byte.has_value()) return std::nullopt;
    if (*byte >= 'A' && *byte <= 'E') {
      return Extended(static_cast<uint8_t>(kScanF1 + (*byte - 'A')));
    }
    return std::nullopt;
  }
  std::string parameters;
  while (byte.has_value() && *byte >= 0x20 && *byte <= 0x3F) {
    if (parameters.size() < kMaxSequenceParameters) parameters.push_back(static_cast<char>(*byte));
    byte = NextByte(kSequenceWaitMs);
  }
  if (!byte.has_value()) return std::nullopt;
  if (*byte < 0x40 || *byte > 0x7E) {
    UnreadByte();  // not part of the sequence: the start of the next key
    return std::nullopt;
  }
  std::optional<uint8_t> scan_code = ScanCodeOf(parameters, *byte);
  if (!scan_code.has_value()) return std::nullopt;
  return Extended(*scan_code);
}

HostConsole::Key HostConsole::NextScriptKey() {
  SkipLineEndAfterKey();
  std::optional<uint8_t> byte = NextByte(kWaitForever);
  if (!byte.has_value()) return {Key::kEndOfInput, 0};
  if (*byte == '\n') return Char(kEnter);
  if (*byte == '\r') {
    line_end_after_key_ = LineEndAfterKey::kLf;
    return Char(kEnter);
  }
  line_end_after_key_ = LineEndAfterKey::kCrLfOrLf;
  return Char(TranslateInput(*byte, kWaitForever));
}

void HostConsole::SkipLineEndAfterKey() {
  LineEndAfterKey skip = std::exchange(line_end_after_key_, LineEndAfterKey::kNone);
  if (skip == LineEndAfterKey::kNone) return;
  std::optional<uint8_t> byte = NextByte(kWaitForever);
  if (byte == '\r' && skip == LineEndAfterKey::kCrLfOrLf) byte = NextByte(kWaitForever);
  if (byte.has_value() && *byte != '\n') UnreadByte();
}

uint8_t HostConsole::TranslateInput(uint8_t byte, int timeout_ms) {
  return utf8_ && byte >= 0x80 ? DecodeUtf8(byte, timeout_ms) : byte;
}

uint8_t HostConsole::DecodeUtf8(uint8_t lead, int timeout_ms) {
  int length = 0;
  char32_t u = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    u = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    u = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    u = lead & 0x07u;
  } else {
    return kUnknownChar;
  }
  for (int i = 1; i < length; ++i) {
    std::optional<uint8_t> byte = NextByte(timeout_ms);
    if (!byte.has_value()) return kUnknownChar;
    if ((*byte & 0xC0u) != 0x80u) {
      UnreadByte();
      return kUnknownChar;
    }
    u = (u << 6) | (*byte & 0x3Fu);
  }
  bool overlong = (length == 3 && u < 0x800) || (length == 4 && u < 0x10000);
  if (overlong || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return kUnknownChar;
  if (u == kHouseGlyph) return 0x7F;
  return UnicodeToCp437(u).value_or(kUnknownChar);
}

// The DOS console's line editor. Ctrl-D and Ctrl-F copy from the previous
// line at the position the cursor has reached in the new one.
std::string HostConsole::ReadTerminalLine() {
  std::string line;
  for (;;) {
    Key key = NextTerminalKey();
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

// One line up to LF; a CR before the LF is dropped, and so is what goes
// beyond kMaxLineLength characters. The end of input ends the line.
std::string HostConsole::ReadScriptLine() {
  SkipLineEndAfterKey();
  std::string line;
  for (;;) {
    std::optional<uint8_t> byte = NextByte(kWaitForever);
    if (!byte.has_value() || *byte == '\n') break;
    uint8_t c = TranslateInput(*byte, kWaitForever);
    // One character more than fits is kept: it may be the CR of a CR LF.
    if (line.size() <= static_cast<size_t>(kMaxLineLength)) line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > static_cast<size_t>(kMaxLineLength)) line.resize(kMaxLineLength);
  return line;
}

}  // namespace
}  // namespace tsfx::platform::console

namespace tsfx::platform {

std::unique_ptr<Console> OpenHostConsole() { return std::make_unique<console::HostConsole>(); }

}  // namespace tsfx::platform

#include "platform/console/key_decoder.h"

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "platform/codepage/cp437.h"
#include "platform/console/console.h"
#include "platform/console/console_output.h"

namespace tsfx::platform::console {
namespace {

constexpr uint8_t kAsciiDelete = 127;  // what a terminal's Backspace key sends
constexpr uint8_t kUnknownChar = '?';

// How long the rest of an escape sequence or of a UTF-8 character may take to
// arrive after its first byte. A lone Esc is known by nothing following it.
constexpr int kSequenceWaitMs = 50;

// Parameter bytes of a control sequence beyond this many are not kept.
constexpr size_t kMaxSequenceParameters = 16;

constexpr auto kMaxLineLength = static_cast<size_t>(Console::kMaxLineLength);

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

// The code page 437 character of the UTF-8 sequence led by lead, whose
// further bytes are awaited for at most timeout_ms each.
uint8_t DecodeUtf8(ByteSource& input, uint8_t lead, int timeout_ms) {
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
    std::optional<uint8_t> byte = input.Next(timeout_ms);
    if (!byte.has_value()) return kUnknownChar;
    if ((*byte & 0xC0u) != 0x80u) {
      input.Unread();
      return kUnknownChar;
    }
    u = (u << 6) | (*byte & 0x3Fu);
  }
  bool overlong = (length == 3 && u < 0x800) || (length == 4 && u < 0x10000);
  if (overlong || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return kUnknownChar;
  if (u == kHouseGlyph) return 0x7F;
  return UnicodeToCp437(u).value_or(kUnknownChar);
}

// The code page 437 character that byte starts.
uint8_t TranslateInput(ByteSource& input, bool utf8, uint8_t byte, int timeout_ms) {
  return utf8 && byte >= 0x80 ? DecodeUtf8(input, byte, timeout_ms) : byte;
}

}  // namespace

Key TerminalKeyDecoder::Next() {
  for (;;) {
    std::optional<uint8_t> byte = input_.Next(kWaitForever);
    if (!byte.has_value()) return Key::EndOfInput();
    switch (*byte) {
      case kEsc:
        if (std::optional<Key> key = DecodeEscapeSequence()) return *key;
        break;  // a sequence of no DOS key: swallowed whole
      case kAsciiDelete:
        return Key::Char(kBackspace);
      case 0:
        return Key::Extended(kScanCtrlAt);
      default:
        return Key::Char(TranslateInput(input_, utf8_, *byte, kSequenceWaitMs));
    }
  }
}

// After ESC: nothing, or a byte that starts no sequence, is the Esc key
// itself (the byte stays to be read). ESC [ and ESC O start a control
// sequence: parameter bytes 20h..3Fh, then one final byte 40h..7Eh. The Linux
// console's F1..F5 are ESC [ [ A..E.
std::optional<Key> TerminalKeyDecoder::DecodeEscapeSequence() {
  std::optional<uint8_t> introducer = input_.Next(kSequenceWaitMs);
  if (!introducer.has_value()) return Key::Char(kEsc);
  if (*introducer != '[' && *introducer != 'O') {
    input_.Unread();
    return Key::Char(kEsc);
  }
  std::optional<uint8_t> byte = input_.Next(kSequenceWaitMs);
  if (*introducer == '[' && byte == '[') {
    byte = input_.Next(kSequenceWaitMs);
    if (!byte.has_value()) return std::nullopt;
    if (*byte >= 'A' && *byte <= 'E') {
      // A letter from A to E: a scan code from F1 to F5.
      return Key::Extended(static_cast<uint8_t>(kScanF1 + (*byte - 'A')));
    }
    return std::nullopt;
  }
  std::string parameters;
  while (byte.has_value() && *byte >= 0x20 && *byte <= 0x3F) {
    if (parameters.size() < kMaxSequenceParameters) parameters.push_back(static_cast<char>(*byte));
    byte = input_.Next(kSequenceWaitMs);
  }
  if (!byte.has_value()) return std::nullopt;
  if (*byte < 0x40 || *byte > 0x7E) {
    input_.Unread();  // not part of the sequence: the start of the next key
    return std::nullopt;
  }
  std::optional<uint8_t> scan_code = ScanCodeOf(parameters, *byte);
  if (!scan_code.has_value()) return std::nullopt;
  return Key::Extended(*scan_code);
}

Key ScriptReader::NextKey() {
  SkipLineEndAfterKey();
  std::optional<uint8_t> byte = input_.Next(kWaitForever);
  if (!byte.has_value()) return Key::EndOfInput();
  if (*byte == '\n') return Key::Char(kEnter);
  if (*byte == '\r') {
    line_end_after_key_ = LineEndAfterKey::kLf;
    return Key::Char(kEnter);
  }
  line_end_after_key_ = LineEndAfterKey::kCrLfOrLf;
  return Key::Char(TranslateInput(input_, utf8_, *byte, kWaitForever));
}

void ScriptReader::SkipLineEndAfterKey() {
  LineEndAfterKey skip = std::exchange(line_end_after_key_, LineEndAfterKey::kNone);
  if (skip == LineEndAfterKey::kNone) return;
  std::optional<uint8_t> byte = input_.Next(kWaitForever);
  if (byte == '\r' && skip == LineEndAfterKey::kCrLfOrLf) byte = input_.Next(kWaitForever);
  if (byte.has_value() && *byte != '\n') input_.Unread();
}

// One line up to LF; a CR before the LF is dropped, and so is what goes
// beyond kMaxLineLength characters. The end of input ends the line.
std::string ScriptReader::ReadLine() {
  SkipLineEndAfterKey();
  std::string line;
  for (;;) {
    std::optional<uint8_t> byte = input_.Next(kWaitForever);
    if (!byte.has_value() || *byte == '\n') break;
    uint8_t c = TranslateInput(input_, utf8_, *byte, kWaitForever);
    // One character more than fits is kept: it may be the CR of a CR LF.
    if (line.size() <= kMaxLineLength) line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxLineLength) line.resize(kMaxLineLength);
  return line;
}

}  // namespace tsfx::platform::console

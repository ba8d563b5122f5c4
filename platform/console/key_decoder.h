// Keys from the console's input, as the DOS console reads them: decoded from
// a terminal's bytes, or taken from a script (input that is not a terminal).
//
// A terminal sends one byte for most keys and an escape sequence for the
// extended ones; its Backspace (7Fh) reads as Backspace (8) and NUL as the
// extended key Ctrl-@. The invariants kept:
// - Every key is read whole: the rest of an escape sequence or of a UTF-8
//   character is awaited for a short while after its first byte, so a lone
//   Esc is known by nothing following it.
// - A byte that cannot continue a sequence or a character is given back and
//   starts the next key; a sequence of no DOS key is swallowed whole, and so
//   is one cut short by a pause.
// - A key is a character of code page 437: with UTF-8 input a character
//   reads as its 437 byte, kHouseGlyph as 7Fh, and bytes that are no UTF-8
//   or a character the code page lacks as '?'; otherwise bytes pass as they
//   are.
//
// A script is read as it stands: a key is one character, and a line end
// right behind that character belongs to the key (so "y\nDB\n" answers a
// key and then a line); a line end read as the key itself is Enter. A line
// is what comes up to LF, without a CR before the LF and cut to
// Console::kMaxLineLength. The end of input ends a line and reads as the key
// kind kEndOfInput.
#ifndef TSFX_PLATFORM_CONSOLE_KEY_DECODER_H_
#define TSFX_PLATFORM_CONSOLE_KEY_DECODER_H_

#include <cstdint>
#include <optional>
#include <string>

namespace tsfx::platform::console {

// Keys as the DOS console reads them.
inline constexpr uint8_t kCtrlA = 1;
inline constexpr uint8_t kCtrlD = 4;
inline constexpr uint8_t kCtrlF = 6;
inline constexpr uint8_t kBackspace = 8;
inline constexpr uint8_t kEnter = 13;
inline constexpr uint8_t kCtrlS = 19;
inline constexpr uint8_t kEsc = 27;

// Scan codes of the extended keys.
inline constexpr uint8_t kScanCtrlAt = 3;  // Ctrl-@ (the terminal sends a NUL byte)
inline constexpr uint8_t kScanShiftTab = 15;
inline constexpr uint8_t kScanF1 = 59;
inline constexpr uint8_t kScanF6 = 64;
inline constexpr uint8_t kScanHome = 71;
inline constexpr uint8_t kScanUp = 72;
inline constexpr uint8_t kScanPgUp = 73;
inline constexpr uint8_t kScanLeft = 75;
inline constexpr uint8_t kScanCenter = 76;
inline constexpr uint8_t kScanRight = 77;
inline constexpr uint8_t kScanEnd = 79;
inline constexpr uint8_t kScanDown = 80;
inline constexpr uint8_t kScanPgDn = 81;
inline constexpr uint8_t kScanIns = 82;
inline constexpr uint8_t kScanDel = 83;
inline constexpr uint8_t kScanF11 = 133;
inline constexpr uint8_t kScanF12 = 134;

// A timeout that waits as long as it takes.
inline constexpr int kWaitForever = -1;

// One key read from the input.
struct Key {
  enum Kind { kChar, kExtended, kEndOfInput };

  static Key Char(uint8_t c) { return {kChar, c}; }
  static Key Extended(uint8_t scan_code) { return {kExtended, scan_code}; }
  static Key EndOfInput() { return {kEndOfInput, 0}; }

  Kind kind;
  uint8_t code;  // the character or the scan code
};

// The bytes of the input.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The next byte, waiting at most timeout_ms for it (kWaitForever: as long
  // as it takes); nullopt at the end of input or when the time is up.
  virtual std::optional<uint8_t> Next(int timeout_ms) = 0;
  // Gives back the byte Next returned last, so that Next returns it again;
  // called only right after a Next that returned a byte.
  virtual void Unread() = 0;
};

// Keys from a terminal in raw mode.
class TerminalKeyDecoder {
 public:
  TerminalKeyDecoder(ByteSource& input, bool utf8) : input_(input), utf8_(utf8) {}

  // Waits for the next key.
  Key Next();

 private:
  // The key of what follows an ESC; nullopt when that was a sequence of no
  // DOS key.
  std::optional<Key> DecodeEscapeSequence();

  ByteSource& input_;
  bool utf8_;
};

// Keys and lines from a script.
class ScriptReader {
 public:
  ScriptReader(ByteSource& input, bool utf8) : input_(input), utf8_(utf8) {}

  Key NextKey();
  std::string ReadLine();

 private:
  // What a key leaves behind it to be skipped at the next read.
  enum class LineEndAfterKey { kNone, kLf, kCrLfOrLf };

  void SkipLineEndAfterKey();

  ByteSource& input_;
  bool utf8_;
  LineEndAfterKey line_end_after_key_ = LineEndAfterKey::kNone;
};

}  // namespace tsfx::platform::console

#endif  // TSFX_PLATFORM_CONSOLE_KEY_DECODER_H_

// The console's key decoding and line editing over arbitrary input bytes.
//
// Input: one options byte (bit 0: the terminal speaks UTF-8; bit 1: read as
// a script rather than a terminal; bit 2: a byte FEh followed by anything
// but FEh is a pause, in which a wait with a timeout runs out, and FEh FEh is
// the byte FEh), then the input's bytes.
//
// A terminal's keys are decoded until the end of input, then decoded again
// into the line editor, whose echo drives a model screen: the screen must
// show exactly the line, the cursor right behind it, and no line may exceed
// the longest the console accepts. A script is read alternately key by key
// and line by line. Every read must consume input until the end of input,
// and the byte source's contract (Unread only right after a byte) must
// hold.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/console/console.h"
#include "platform/console/key_decoder.h"
#include "platform/console/line_editor.h"

namespace tsfx::fuzz {
namespace {

using platform::console::ByteSource;
using platform::console::Key;

constexpr uint8_t kPauseMark = 0xFE;
constexpr size_t kMaxLine = static_cast<size_t>(platform::Console::kMaxLineLength);

class FuzzByteSource : public ByteSource {
 public:
  FuzzByteSource(std::span<const uint8_t> bytes, bool pauses) : bytes_(bytes), pauses_(pauses) {}

  std::optional<uint8_t> Next(int timeout_ms) override {
    can_unread_ = false;
    for (;;) {
      if (position_ >= bytes_.size()) return std::nullopt;
      const uint8_t b = bytes_[position_];
      if (pauses_ && b == kPauseMark) {
        if (position_ + 1 < bytes_.size() && bytes_[position_ + 1] == kPauseMark) {
          last_step_ = 2;
        } else {
          ++position_;  // the pause passes
          if (timeout_ms != platform::console::kWaitForever) return std::nullopt;
          continue;
        }
      } else {
        last_step_ = 1;
      }
      position_ += last_step_;
      can_unread_ = true;
      return b;
    }
  }

  void Unread() override {
    TSFX_FUZZ_CHECK(can_unread_, "Unread without a byte just read");
    can_unread_ = false;
    position_ -= last_step_;
  }

  bool at_end() const { return position_ >= bytes_.size(); }
  size_t position() const { return position_; }

 private:
  std::span<const uint8_t> bytes_;
  bool pauses_;
  size_t position_ = 0;
  size_t last_step_ = 1;
  bool can_unread_ = false;
};

void CheckKey(const Key& key) {
  TSFX_FUZZ_CHECK(
      key.kind == Key::kChar || key.kind == Key::kExtended || key.kind == Key::kEndOfInput,
      "a key of no kind");
  if (key.kind == Key::kEndOfInput) TSFX_FUZZ_CHECK(key.code == 0, "end of input with a code");
}

void DecodeTerminal(std::span<const uint8_t> bytes, bool utf8, bool pauses) {
  FuzzByteSource source(bytes, pauses);
  platform::console::TerminalKeyDecoder decoder(source, utf8);
  for (;;) {
    const size_t before = source.position();
    const Key key = decoder.Next();
    CheckKey(key);
    if (key.kind == Key::kEndOfInput) {
      TSFX_FUZZ_CHECK(source.at_end(), "end of input before the input's end");
      break;
    }
    TSFX_FUZZ_CHECK(source.position() > before, "a key read from no input");
  }
}

// The screen as the echo leaves it: BS moves the cursor left, any other
// byte is written at the cursor, which moves right.
class ModelScreen {
 public:
  void Echo(std::string_view text) {
    for (char c : text) {
      if (c == '\b') {
        TSFX_FUZZ_CHECK(cursor_ > 0, "BS at the line's start");
        --cursor_;
        continue;
      }
      TSFX_FUZZ_CHECK(c != '\r' && c != '\n', "the editor echoed a line end");
      if (cursor_ == cells_.size()) {
        cells_.push_back(c);
      } else {
        cells_[cursor_] = c;
      }
      ++cursor_;
    }
  }
  void CheckShows(const std::string& line) const {
    TSFX_FUZZ_CHECK(cursor_ == line.size(), "cursor not behind the line");
    TSFX_FUZZ_CHECK(std::string_view(cells_).substr(0, cursor_) == line,
                    "the screen does not show the line");
  }
  void NewLine() {
    cells_.clear();
    cursor_ = 0;
  }

 private:
  std::string cells_;
  size_t cursor_ = 0;
};

void EditLines(std::span<const uint8_t> bytes, bool utf8, bool pauses) {
  FuzzByteSource source(bytes, pauses);
  platform::console::TerminalKeyDecoder decoder(source, utf8);
  ModelScreen screen;
  bool ended = false;
  platform::console::LineEditor editor(
      [&] {
        const Key key = decoder.Next();
        CheckKey(key);
        if (key.kind == Key::kEndOfInput) ended = true;
        return key;
      },
      [&](std::string_view text) { screen.Echo(text); });
  while (!ended) {
    const std::string line = editor.ReadLine();
    TSFX_FUZZ_CHECK(line.size() <= kMaxLine, "a line beyond the longest");
    screen.CheckShows(line);
    for (char c : line) {
      TSFX_FUZZ_CHECK(static_cast<uint8_t>(c) >= 0x20, "a control character in the line");
    }
    screen.NewLine();
  }
}

void ReadScript(std::span<const uint8_t> bytes, bool utf8, bool pauses) {
  FuzzByteSource source(bytes, pauses);
  platform::console::ScriptReader reader(source, utf8);
  bool key_turn = true;
  int reads_at_end = 0;
  for (;;) {
    const size_t before = source.position();
    const bool was_at_end = source.at_end();
    bool ended = false;
    if (key_turn) {
      const Key key = reader.NextKey();
      CheckKey(key);
      ended = key.kind == Key::kEndOfInput;
    } else {
      const std::string line = reader.ReadLine();
      TSFX_FUZZ_CHECK(line.size() <= kMaxLine, "a script line beyond the longest");
      TSFX_FUZZ_CHECK(line.find('\n') == std::string::npos, "a script line holds LF");
      ended = line.empty() && source.at_end();
    }
    key_turn = !key_turn;
    if (was_at_end) {
      if (++reads_at_end > 2) break;
      continue;
    }
    TSFX_FUZZ_CHECK(ended || source.position() > before, "a script read took no input");
  }
}

}  // namespace
}  // namespace tsfx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tsfx;  // NOLINT(build/namespaces)
  if (size == 0) return 0;
  const uint8_t options = data[0];
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  const bool utf8 = (options & 1) != 0;
  const bool pauses = (options & 4) != 0;
  if ((options & 2) != 0) {
    fuzz::ReadScript(bytes, utf8, pauses);
  } else {
    fuzz::DecodeTerminal(bytes, utf8, pauses);
    fuzz::EditLines(bytes, utf8, pauses);
  }
  return 0;
}

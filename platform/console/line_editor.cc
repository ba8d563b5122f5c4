/*
 * Builds one edited line from decoded keys in a local string until Enter or the end of input. Two
 * helpers make every change to it and send the matching echo, so text and screen move together.
 * The finished line is kept as the source for recall in the next read.
 */
#include "platform/console/line_editor.h"

#include <cstddef>
#include <cstdint>

#include "platform/console/console.h"

namespace tsfx::platform::console {
namespace {

constexpr std::string_view kRubOut = "\b \b";

constexpr auto kMaxLineLength = static_cast<size_t>(Console::kMaxLineLength);

}  // namespace

std::string LineEditor::ReadLine() {
  std::string line = ReadEditedLine();
  previous_line_ = line;
  return line;
}

// Ctrl-D and Ctrl-F copy from the previous line at the position the cursor
// has reached in the new one.
std::string LineEditor::ReadEditedLine() {
  std::string line;
  for (;;) {
    Key key = next_key_();
    if (key.kind == Key::kEndOfInput) return line;
    if (key.kind == Key::kExtended) {
      if (key.code == kScanDel) RubOut(line, line.size());
      continue;
    }
    std::string_view previous_rest;
    // substr throws when its start lies past the end, so a longer new line recalls nothing; after
    // "hello", typing "ab" leaves "llo".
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

void LineEditor::AppendToLine(std::string& line, std::string_view chars) {
  // The unsigned difference cannot wrap: text is added only here, so the size stays within the
  // limit.
  chars = chars.substr(0, kMaxLineLength - line.size());
  if (chars.empty()) return;
  line.append(chars);
  echo_(chars);
}

// count must not exceed the line's size, or resize would get a wrapped length.
void LineEditor::RubOut(std::string& line, size_t count) {
  std::string echo;
  for (size_t i = 0; i < count; ++i) echo.append(kRubOut);
  line.resize(line.size() - count);
  echo_(echo);
}

}  // namespace tsfx::platform::console

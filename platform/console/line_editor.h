// The DOS console's line editor: a line typed key by key, echoed as it
// grows and shrinks.
//
// Enter ends the line (the caller echoes the line end). Backspace and Ctrl-S
// delete the last character; Esc, Ctrl-A and the Del key erase the line;
// Ctrl-D and Ctrl-F bring back one character or the rest of the previous
// line, from the position the cursor has reached in the new one; other
// control characters and extended keys are ignored. The end of input ends
// the line as it stands. The invariants kept:
// - The line never grows beyond Console::kMaxLineLength characters; what
//   does not fit is neither kept nor echoed.
// - The screen shows exactly the line: every character added is echoed once
//   and every one taken away is rubbed out with BS, space, BS, so the cursor
//   ends right behind the line's last character.
// - The previous line is the last line this editor returned.
#ifndef TSFX_PLATFORM_CONSOLE_LINE_EDITOR_H_
#define TSFX_PLATFORM_CONSOLE_LINE_EDITOR_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/console/key_decoder.h"

namespace tsfx::platform::console {

class LineEditor {
 public:
  // Waits for the next key.
  using NextKey = std::function<Key()>;
  // Shows code page 437 text at the cursor: the characters added to the line
  // and the rub-outs.
  using Echo = std::function<void(std::string_view)>;

  LineEditor(NextKey next_key, Echo echo)
      : next_key_(std::move(next_key)), echo_(std::move(echo)) {}

  // Reads one line.
  std::string ReadLine();

 private:
  std::string ReadEditedLine();
  // Appends as much of chars as fits in the line and echoes it.
  void AppendToLine(std::string& line, std::string_view chars);
  // Takes count characters off the end of the line and rubs them out.
  void RubOut(std::string& line, size_t count);

  NextKey next_key_;
  Echo echo_;
  std::string previous_line_;
};

}  // namespace tsfx::platform::console

#endif  // TSFX_PLATFORM_CONSOLE_LINE_EDITOR_H_

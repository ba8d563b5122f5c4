// The text-mode console the front end writes to and reads from.
//
// All text is code page 437. Every write is unpadded and goes to the cursor;
// CR returns to column 1 of the same line without a line feed. On a UTF-8
// terminal 437 characters are shown as the same Unicode characters (code 196
// as U+2500, 220 as U+2584, 223 as U+2580) and typed text is converted back.
// Output stays on the terminal's normal screen. When standard output is not a
// terminal no control sequences are written; when standard input is not a
// terminal keys and lines are read from it, and the end of input reads as key
// 0 or an empty line. On a screen of another character set than UTF-8 or
// code page 437 the box-drawing and block characters are written as ASCII
// look-alikes ("-", "#").
//
// The terminal is always given back as it was: at every exit (atexit) and on
// SIGINT, SIGTERM and SIGHUP, the cursor is shown again and the terminal mode
// restored. A signal only records a break request (platform/interrupt); the
// program then ends through std::exit at the next console or DOS call, so the
// engine's exit handler runs outside the signal handler.
//
// An error of console input or output ends the program at once with the run
// time's error stop (a message on standard error, exit code of the I/O error).
#ifndef TSFX_PLATFORM_CONSOLE_CONSOLE_H_
#define TSFX_PLATFORM_CONSOLE_CONSOLE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tsfx::platform {

class Console {
 public:
  // The longest line ReadLine accepts.
  static constexpr int kMaxLineLength = 126;

  virtual ~Console() = default;

  virtual void WriteText(std::string_view text) = 0;
  virtual void WriteChar(uint8_t c) = 0;
  // CR LF.
  virtual void WriteLineEnd() = 0;
  // Clears the window and puts the cursor at its top-left corner.
  virtual void ClearWindow() = 0;
  // Clears from the cursor to the right edge; the cursor stays.
  virtual void ClearToEndOfLine() = 0;
  // Waits for one key and returns it without echo. An extended key (arrow,
  // function key) returns 0 first and then its scan code.
  virtual uint8_t ReadKey() = 0;
  // Reads an edited line of at most kMaxLineLength characters with echo;
  // Enter ends it and echoes CR LF. Backspace and Ctrl-S delete the last
  // character; Esc, Del and Ctrl-A erase the line; Ctrl-D and Ctrl-F bring
  // back characters of the previous line; other control characters are
  // ignored.
  virtual std::string ReadLine() = 0;
  virtual void HideCursor() = 0;
  virtual void NormalCursor() = 0;
  // Whether the output goes to a terminal (rather than a file or a pipe).
  virtual bool OutputIsTerminal() const { return true; }
  // True when the last ReadKey or ReadLine found the end of the input before
  // anything was read: the key 0 or the empty line it returned was never
  // typed (a script that has nothing more to say).
  virtual bool EndOfInput() const { return false; }
};

// The console over standard input and output (file descriptors 0 and 1).
// Puts a terminal into raw mode for as long as the console lives and installs
// the exit and signal handling described above.
std::unique_ptr<Console> OpenHostConsole();

// Text of the host (a program argument) as code page 437, as a line typed
// at the console would read: converted from UTF-8 when the locale names
// UTF-8, else the bytes as they are. nullopt for invalid UTF-8 or a
// character the code page lacks.
std::optional<std::string> HostTextAsCp437(std::string_view text);

// Sets what is written to standard error when the program ends while a
// host console is or was open: after the screen's last bytes and the
// terminal's mode, before the cursor is shown again. The writer allocates
// nothing and is safe to call from the exit handler; nullptr for none.
void SetExitNotice(void (*write_notice)() noexcept);

}  // namespace tsfx::platform

#endif  // TSFX_PLATFORM_CONSOLE_CONSOLE_H_

// A console for the front end's tests: keeps a transcript of everything
// written and answers reads from scripted keys and lines.
//
// Text and line ends go to the transcript as their bytes; the other screen
// operations appear as markers: <CLS> clear window, <EOL> clear to end of
// line, <HIDE> and <SHOW> for the cursor. A read with nothing scripted fails
// the test and answers key 0 or an empty line, as the end of input does;
// after EndInput it is the end of input (EndOfInput is then true).
#ifndef TSFX_FRONTEND_FAKE_CONSOLE_H_
#define TSFX_FRONTEND_FAKE_CONSOLE_H_

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "platform/console/console.h"

namespace tsfx::frontend::testing {

class FakeConsole : public platform::Console {
 public:
  void WriteText(std::string_view text) override {
    transcript_.append(text);
    if (on_text_) on_text_(text);
  }
  void WriteChar(uint8_t c) override { transcript_.push_back(static_cast<char>(c)); }
  void WriteLineEnd() override { transcript_ += "\r\n"; }
  void ClearWindow() override { transcript_ += "<CLS>"; }
  void ClearToEndOfLine() override { transcript_ += "<EOL>"; }
  uint8_t ReadKey() override {
    end_of_input_ = keys_.empty() && input_ends_;
    if (keys_.empty()) {
      if (!input_ends_) ADD_FAILURE() << "no key scripted";
      return 0;
    }
    const uint8_t key = keys_.front();
    keys_.pop_front();
    return key;
  }
  std::string ReadLine() override {
    end_of_input_ = lines_.empty() && input_ends_;
    if (lines_.empty()) {
      if (!input_ends_) ADD_FAILURE() << "no line scripted";
      transcript_ += "\r\n";
      return {};
    }
    std::string line = lines_.front();
    lines_.pop_front();
    transcript_ += line + "\r\n";
    return line;
  }
  void HideCursor() override { transcript_ += "<HIDE>"; }
  void NormalCursor() override { transcript_ += "<SHOW>"; }
  bool OutputIsTerminal() const override { return terminal_output_; }
  bool EndOfInput() const override { return end_of_input_; }

  // Output as to a file or a pipe, for the paced progress.
  void SetOutputIsTerminal(bool terminal) { terminal_output_ = terminal; }

  void AddKey(uint8_t key) { keys_.push_back(key); }
  void AddLine(std::string line) { lines_.push_back(std::move(line)); }
  // Reads beyond what is scripted find the end of the input.
  void EndInput() { input_ends_ = true; }
  // Called with every text written, after it is in the transcript.
  void OnText(std::function<void(std::string_view)> on_text) { on_text_ = std::move(on_text); }

  const std::string& transcript() const { return transcript_; }
  void ClearTranscript() { transcript_.clear(); }
  bool scripted_input_left() const { return !keys_.empty() || !lines_.empty(); }

 private:
  std::string transcript_;
  std::deque<uint8_t> keys_;
  std::deque<std::string> lines_;
  std::function<void(std::string_view)> on_text_;
  bool terminal_output_ = true;
  bool input_ends_ = false;
  bool end_of_input_ = false;
};

}  // namespace tsfx::frontend::testing

#endif  // TSFX_FRONTEND_FAKE_CONSOLE_H_

// The line editor on a terminal: its editing keys and their echo. The
// dialogue table types into a whole console; the editor's own table gives it
// keys and records its echo.
#include "platform/console/line_editor.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/console/console_test_support.h"
#include "platform/console/key_decoder.h"
#include "testing/case_name.h"

namespace tsfx::platform {
namespace {

// Tables of cases are laid out by hand.
// clang-format off
INSTANTIATE_TEST_SUITE_P(LineEditing, ConsoleDialogueTest, ::testing::Values(
    DialogueCase{.name = "Plain", .typed = "abc\r", .ops = "L", .report = "abc", .screen = "abc\r\n"},
    DialogueCase{.name = "Backspace127", .typed = "abx\x7f" "c\r", .ops = "L", .report = "abc",
                 .screen = "abx\b \bc\r\n"},
    DialogueCase{.name = "Backspace8", .typed = "abx\bc\r", .ops = "L", .report = "abc",
                 .screen = "abx\b \bc\r\n"},
    DialogueCase{.name = "CtrlS", .typed = "abx\x13" "c\r", .ops = "L", .report = "abc",
                 .screen = "abx\b \bc\r\n"},
    DialogueCase{.name = "DeleteOnEmptyLine", .typed = "\x7f\x13" "a\r", .ops = "L", .report = "a",
                 .screen = "a\r\n"},
    DialogueCase{.name = "EscErases", .typed = "abc\x1bxy\r", .ops = "L", .report = "xy",
                 .screen = "abc\b \b\b \b\b \bxy\r\n"},
    DialogueCase{.name = "CtrlAErases", .typed = "abc\x01xy\r", .ops = "L", .report = "xy",
                 .screen = "abc\b \b\b \b\b \bxy\r\n"},
    DialogueCase{.name = "DelKeyErases", .typed = "abc\x1b[3~xy\r", .ops = "L", .report = "xy",
                 .screen = "abc\b \b\b \b\b \bxy\r\n"},
    DialogueCase{.name = "OtherExtendedKeysIgnored", .typed = "a\x1b[A\x1bOP\x1b[6~b\r", .ops = "L",
                 .report = "ab", .screen = "ab\r\n"},
    DialogueCase{.name = "OtherControlsIgnored", .typed = "a\t\x02\n\x1a\x1c" "b\r", .ops = "L",
                 .report = "ab", .screen = "ab\r\n"},
    DialogueCase{.name = "CtrlFBringsBackTheLine", .typed = "hello\r\x06\r", .ops = "LL",
                 .report = "hello|hello", .screen = "hello\r\nhello\r\n"},
    DialogueCase{.name = "CtrlFFromThePosition", .typed = "hello\rab\x06\r", .ops = "LL",
                 .report = "hello|abllo", .screen = "hello\r\nabllo\r\n"},
    DialogueCase{.name = "CtrlDOneCharacter", .typed = "hello\r\x04\x04X\x04\r", .ops = "LL",
                 .report = "hello|heXl", .screen = "hello\r\nheXl\r\n"},
    DialogueCase{.name = "RecallPastThePreviousEnd", .typed = "ab\rxyz\x04\x06\r", .ops = "LL",
                 .report = "ab|xyz", .screen = "ab\r\nxyz\r\n"},
    DialogueCase{.name = "RecallWithoutPreviousLine", .typed = "\x04\x06" "a\r", .ops = "L",
                 .report = "a", .screen = "a\r\n"},
    DialogueCase{.name = "At126CharactersTypingStops", .typed = std::string(127, 'a') + "\x7f" + "bc\r",
                 .ops = "L", .report = std::string(125, 'a') + "b",
                 .screen = std::string(126, 'a') + "\b \bb\r\n"},
    DialogueCase{.name = "Utf8Typed", .typed = "\xc3\x84\xe2\x82\xac\x7f!\r", .ops = "L",
                 .report = "\x8e!", .screen = "\u00c4?\b \b!\r\n"}),
    ::tsfx::testing::CaseName<DialogueCase>);

// clang-format on

}  // namespace
}  // namespace tsfx::platform

namespace tsfx::platform::console {
namespace {

using namespace std::string_literals;

// A run of keys and what the editor must return and echo for it. The cases fill the fields by
// position, so their order matters, and keys with a zero byte need the "s" literal suffix, because
// a plain literal would stop at that zero.
struct EditorCase {
  const char* name;
  // The keys as ReadKey returns them: a character, or 0 and the scan code of
  // an extended key. Then the end of input.
  std::string keys;
  int lines;           // lines read
  std::string report;  // the lines joined by "|"
  // Line ends do not appear here, since the editor leaves Enter's echo to its caller:
  // "abc\r\r\x06\r" echoes just "abc".
  std::string echo;    // everything echoed
};

// GoogleTest finds this overload by the argument's type and prints the name instead of the
// struct's raw contents.
void PrintTo(const EditorCase& c, std::ostream* os) { *os << c.name; }

// Holds no state; the test body builds a new editor for each case, so no previous line carries
// over between cases.
class ConsoleLineEditorTest : public ::testing::TestWithParam<EditorCase> {};

// Plays the case's keys through one editor, then compares the lines, the echo and the number of
// bytes used. The callbacks refer to locals declared before the editor, which therefore outlive
// it.
TEST_P(ConsoleLineEditorTest, EditsAndEchoesExactly) {
  const EditorCase& c = GetParam();
  size_t next = 0;
  std::string echo;
  LineEditor editor(
      [&] {
        // Checked before the index is used, and true again at every further call, so a read that
        // wants more keys ends its line instead of running past the string.
        if (next == c.keys.size()) return Key::EndOfInput();
        // Made unsigned first, since char may be signed and "\x82" must arrive as 130, not as a
        // negative number.
        auto code = static_cast<uint8_t>(c.keys[next++]);
        if (code != 0) return Key::Char(code);
        // The zero byte takes a second one with it: "\0S" becomes extended key 83, the Del key. A
        // zero at the very end makes at() throw.
        return Key::Extended(static_cast<uint8_t>(c.keys.at(next++)));
      },
      [&](std::string_view text) { echo += text; });
  std::string report;
  // The same editor serves all the lines, because recall depends on what the earlier read
  // returned.
  for (int i = 0; i < c.lines; ++i) {
    // Tests the index, not whether report is empty, so that an empty first line followed by "a"
    // gives "|a".
    if (i > 0) report += "|";
    report += editor.ReadLine();
  }
  EXPECT_EQ(report, c.report);
  // For "hello\r\x06\b\b\x04\r", recall echoes "hello" again, two rub-outs leave "hel", and Ctrl-D
  // adds the "l" at index 3.
  EXPECT_EQ(echo, c.echo);
  // Catches an editor that returns too early, with text and echo right but keys still waiting.
  EXPECT_EQ(next, c.keys.size()) << "keys left unread";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Editing, ConsoleLineEditorTest, ::testing::Values(
    EditorCase{"EndOfInputEndsTheLineAsItStands", "ab", 1, "ab", "ab"},
    EditorCase{"ErasingAnEmptyLineEchoesNothing", "\x1b\x01\0S\x08\x13" "a\r"s, 1, "a", "a"},
    EditorCase{"CodePageCharactersAreTyped", "\x82\xc4\r", 1, "\x82\xc4", "\x82\xc4"},
    EditorCase{"RecallFollowsTheRubOut", "hello\r\x06\b\b\x04\r", 2, "hello|hell",
               "hellohello\b \b\b \bl"},
    EditorCase{"RecallAfterErasingStartsAtTheBeginning", "hello\rxy\x1b\x06\r", 2, "hello|hello",
               "helloxy\b \b\b \bhello"},
    EditorCase{"AnEmptyLineIsThePreviousLineToo", "abc\r\r\x06\r", 3, "abc||", "abc"},
    EditorCase{"RecallFillsTheLongestLine", std::string(126, 'a') + "\r" "b\x06" "c\r", 2,
               std::string(126, 'a') + "|b" + std::string(125, 'a'),
               std::string(126, 'a') + "b" + std::string(125, 'a')}),
    NameOfCase<EditorCase>);
// clang-format on

}  // namespace
}  // namespace tsfx::platform::console

// The line editor on a terminal: its editing keys and their echo.
#include <gtest/gtest.h>

#include <string>

#include "platform/console/console_test_support.h"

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
    CaseName);

// clang-format on

}  // namespace
}  // namespace tsfx::platform

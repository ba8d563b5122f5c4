// Keys as the console reads them: from a terminal's bytes (escape
// sequences, UTF-8) and from a script.
#include <gtest/gtest.h>

#include <string>

#include "platform/console/console_test_support.h"

namespace tsfx::platform {
namespace {

using namespace std::string_literals;

// Tables of cases are laid out by hand.
// clang-format off
// Keys are never echoed: the screen stays empty.
INSTANTIATE_TEST_SUITE_P(Keys, ConsoleDialogueTest, ::testing::Values(
    DialogueCase{.name = "Plain", .typed = "y", .ops = "K", .report = "121"},
    DialogueCase{.name = "Enter", .typed = "\r", .ops = "K", .report = "13"},
    DialogueCase{.name = "CtrlKeys", .typed = "\x01\x13\x04\x1c\x1a", .ops = "KKKKK", .report = "1|19|4|28|26"},
    DialogueCase{.name = "BackspaceIs8", .typed = "\x7f", .ops = "K", .report = "8"},
    DialogueCase{.name = "ArrowLeavesNothingBehind", .typed = "\x1b[Az", .ops = "KKK", .report = "0|72|122"},
    DialogueCase{.name = "Arrows", .typed = "\x1b[B\x1b[D\x1bOC", .ops = "KKKKKK", .report = "0|80|0|75|0|77"},
    DialogueCase{.name = "HomeEnd", .typed = "\x1b[H\x1bOF\x1b[1~\x1b[4~", .ops = "KKKKKKKK",
                 .report = "0|71|0|79|0|71|0|79"},
    DialogueCase{.name = "EditingBlock", .typed = "\x1b[5~\x1b[6~\x1b[2~\x1b[3~", .ops = "KKKKKKKK",
                 .report = "0|73|0|81|0|82|0|83"},
    DialogueCase{.name = "FunctionKeys", .typed = "\x1bOP\x1bOS\x1b[15~\x1b[17~\x1b[21~\x1b[[A",
                 .ops = "KKKKKKKKKKKK", .report = "0|59|0|62|0|63|0|64|0|68|0|59"},
    DialogueCase{.name = "ModifiersDisregarded", .typed = "\x1b[1;5C\x1b[3;2~", .ops = "KKKK", .report = "0|77|0|83"},
    DialogueCase{.name = "CtrlAtIsExtended", .typed = "\0"s, .ops = "KK", .report = "0|3"},
    DialogueCase{.name = "LoneEsc", .typed = "\x1b", .ops = "K", .report = "27"},
    DialogueCase{.name = "EscThenLetter", .typed = "\x1bx", .ops = "KK", .report = "27|120"},
    DialogueCase{.name = "UnknownSequenceSwallowed", .typed = "\x1b[99~q", .ops = "K", .report = "113"},
    DialogueCase{.name = "Utf8BackTo437", .typed = "\xc3\xa9\xe2\x94\x80\xe2\x82\xac", .ops = "KKK",
                 .report = "130|196|63"},
    DialogueCase{.name = "RawByteWithoutUtf8", .lang = "C", .typed = "\x82", .ops = "K", .report = "130"}),
    CaseName);

// Input from a pipe: no editing, the line echoed, no control sequences.
INSTANTIATE_TEST_SUITE_P(Scripts, ConsoleDialogueTest, ::testing::Values(
    DialogueCase{.name = "KeyLineEndBelongsToTheKey", .wiring = Wiring::kPipes, .typed = "y\nDB\n",
                 .ops = "KL", .report = "121|DB", .screen = "DB\r\n"},
    DialogueCase{.name = "CrLfLines", .wiring = Wiring::kPipes, .typed = "Y\r\nC:\\DB\\TEST.DAT\r\n",
                 .ops = "KL", .report = "89|C:\\DB\\TEST.DAT", .screen = "C:\\DB\\TEST.DAT\r\n"},
    DialogueCase{.name = "EmptyLinesAreEnter", .wiring = Wiring::kPipes, .typed = "\n\r\nx",
                 .ops = "KKK", .report = "13|13|120"},
    DialogueCase{.name = "EndOfInput", .wiring = Wiring::kPipes, .typed = "abc",
                 .ops = "LKL", .report = "abc|0|", .screen = "abc\r\n\r\n"},
    DialogueCase{.name = "RestOfALongLineDropped", .wiring = Wiring::kPipes,
                 .typed = std::string(130, 'x') + "\nnext\n", .ops = "LL",
                 .report = std::string(126, 'x') + "|next", .screen = std::string(126, 'x') + "\r\nnext\r\n"},
    DialogueCase{.name = "Utf8Line", .wiring = Wiring::kPipes, .typed = "\xc3\x84\xe2\x82\xac\n",
                 .ops = "L", .report = "\x8e?", .screen = "\u00c4?\r\n"},
    DialogueCase{.name = "MoreAfterTheKeyStaysForTheLine", .wiring = Wiring::kPipes, .typed = "yes\n",
                 .ops = "KL", .report = "121|es", .screen = "es\r\n"}),
    CaseName);
// clang-format on

}  // namespace
}  // namespace tsfx::platform

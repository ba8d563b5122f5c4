// The console's output as the screen gets it: code page 437 as UTF-8 or as
// raw bytes, control sequences only on a terminal.
#include <gtest/gtest.h>

#include <string>

#include "platform/console/console_test_support.h"

namespace tsfx::platform {
namespace {

// Tables of cases are laid out by hand.
// clang-format off
const std::string kSampleUtf8 =
    "A\u2500\u2584\u2580\a\u2500\rB\x1b[K\x1b[H\x1b[2J\x1b[?25l\x1b[?25h\r\n\b\n";
const std::string kSampleRaw = "A\xc4\xdc\xdf\a\xc4\rB\x1b[K\x1b[H\x1b[2J\x1b[?25l\x1b[?25h\r\n\b\n";

INSTANTIATE_TEST_SUITE_P(Output, ConsoleDialogueTest, ::testing::Values(
    DialogueCase{.name = "Utf8Terminal", .ops = "W", .screen = kSampleUtf8},
    DialogueCase{.name = "Utf8NamedLowerCase", .lang = "de_DE.utf8", .ops = "W", .screen = kSampleUtf8},
    DialogueCase{.name = "RawBytesWithoutUtf8", .lang = "C", .ops = "W", .screen = kSampleRaw},
    DialogueCase{.name = "PipeHasNoControlSequences", .wiring = Wiring::kPipes, .ops = "W",
                 .screen = "A\u2500\u2584\u2580\a\u2500\rB\r\n\b\n"},
    DialogueCase{.name = "PipeRawBytes", .wiring = Wiring::kPipes, .lang = "POSIX", .ops = "W",
                 .screen = "A\xc4\xdc\xdf\a\xc4\rB\r\n\b\n"}),
    CaseName);

// clang-format on

}  // namespace
}  // namespace tsfx::platform

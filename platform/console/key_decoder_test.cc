// Keys as the console reads them: from a terminal's bytes (escape
// sequences, UTF-8) and from a script. The dialogue tables run a whole
// console; the decoder's own tables feed it bytes that arrive in bursts.
#include "platform/console/key_decoder.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/console/console_test_support.h"
#include "testing/case_name.h"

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
    ::tsfx::testing::CaseName<DialogueCase>);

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
    ::tsfx::testing::CaseName<DialogueCase>);
// clang-format on

}  // namespace
}  // namespace tsfx::platform

namespace tsfx::platform::console {
namespace {

using namespace std::string_literals;

// Input that arrives in bursts: a wait with a time limit at the end of a
// burst finds nothing, a wait without one gets the next burst; after the
// last burst the input is at its end.
class Bursts final : public ByteSource {
 public:
  explicit Bursts(const std::vector<std::string>& bursts) {
    for (const std::string& burst : bursts) {
      bytes_ += burst;
      ends_.push_back(bytes_.size());
    }
  }

  std::optional<uint8_t> Next(int timeout_ms) override {
    while (pos_ == arrived_) {
      if (burst_ == ends_.size() || (timeout_ms != kWaitForever && burst_ > 0)) {
        return std::nullopt;
      }
      arrived_ = ends_[burst_++];
    }
    return static_cast<uint8_t>(bytes_[pos_++]);
  }

  void Unread() override { --pos_; }

 private:
  std::string bytes_;
  std::vector<size_t> ends_;
  size_t burst_ = 0;    // bursts arrived so far
  size_t arrived_ = 0;  // bytes arrived so far
  size_t pos_ = 0;
};

// A key as a test writes it: the character's number, "0+" and the scan code
// of an extended key, "end" at the end of input.
std::string Describe(const Key& key) {
  switch (key.kind) {
    case Key::kChar:
      return std::to_string(key.code);
    case Key::kExtended:
      return "0+" + std::to_string(key.code);
    case Key::kEndOfInput:
      return "end";
  }
  return "?";
}

struct DecoderCase {
  const char* name;
  std::vector<std::string> bursts;
  std::string keys;  // every key up to the end of input, joined by " "
  bool utf8 = true;
};

void PrintTo(const DecoderCase& c, std::ostream* os) { *os << c.name; }

class ConsoleKeyDecoderTest : public ::testing::TestWithParam<DecoderCase> {};

TEST_P(ConsoleKeyDecoderTest, DecodesEveryKeyAndLosesNoByte) {
  const DecoderCase& c = GetParam();
  Bursts input(c.bursts);
  TerminalKeyDecoder decoder(input, c.utf8);
  std::string keys;
  for (int i = 0; i < 100; ++i) {
    Key key = decoder.Next();
    if (!keys.empty()) keys += " ";
    keys += Describe(key);
    if (key.kind == Key::kEndOfInput) break;
  }
  EXPECT_EQ(keys, c.keys);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Terminal, ConsoleKeyDecoderTest, ::testing::Values(
    DecoderCase{"EscBeforeAPauseIsTheEscKey", {"\x1b", "[A"}, "27 91 65 end"},
    DecoderCase{"SequenceCutByAPauseIsSwallowed", {"\x1b[1", "~x"}, "126 120 end"},
    DecoderCase{"ByteThatEndsNoSequenceIsTheNextKey", {"\x1b[1\x01"}, "1 end"},
    DecoderCase{"SequenceAtTheEndOfInputIsSwallowed", {"\x1b["}, "end"},
    DecoderCase{"LinuxConsoleF5", {"\x1b[[E"}, "0+63 end"},
    DecoderCase{"LinuxConsoleOtherLetterSwallowed", {"\x1b[[Fz"}, "122 end"},
    DecoderCase{"ShiftTabCenterF11F12", {"\x1b[Z\x1b[E\x1b[23~\x1b[24~"},
                "0+15 0+76 0+133 0+134 end"},
    DecoderCase{"LongParameterListReadToItsEnd", {"\x1b[1;2;3;4;5;6;7;8;9;10;11~x"}, "0+71 120 end"},
    DecoderCase{"HugeNumberIsNoKey", {"\x1b[99999999999999999999~y"}, "121 end"},
    DecoderCase{"NulIsCtrlAt", {"a\0b"s}, "97 0+3 98 end"},
    DecoderCase{"HouseGlyphIs7F", {"\xe2\x8c\x82"}, "127 end"},
    DecoderCase{"BeyondTheBasicPlaneIsUnknown", {"\xf0\x9f\x98\x80x"}, "63 120 end"},
    DecoderCase{"OverlongIsUnknown", {"\xe0\x80\x80x"}, "63 120 end"},
    DecoderCase{"SurrogateIsUnknown", {"\xed\xa0\x80x"}, "63 120 end"},
    DecoderCase{"InvalidLeadBytesAreUnknown", {"\x80\xc0\xf5"}, "63 63 63 end"},
    DecoderCase{"BadContinuationStartsTheNextKey", {"\xc3x"}, "63 120 end"},
    DecoderCase{"CharacterCutByAPause", {"\xc3", "\xa9"}, "63 63 end"},
    DecoderCase{"BytesPassWithoutUtf8", {"\xc3\xa9\x7f"}, "195 169 8 end", false}),
    NameOfCase<DecoderCase>);
// clang-format on

// Performs ops on a script reader: K reads a key, L a line; the results
// joined by "|".
std::string ReadScript(ScriptReader& reader, std::string_view ops) {
  std::string report;
  for (char op : ops) {
    if (!report.empty()) report += "|";
    if (op == 'K') report += Describe(reader.NextKey());
    if (op == 'L') report += reader.ReadLine();
  }
  return report;
}

struct ScriptCase {
  const char* name;
  std::vector<std::string> bursts;
  const char* ops;
  std::string report;
  bool utf8 = true;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class ConsoleScriptReaderTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ConsoleScriptReaderTest, ReadsKeysAndLines) {
  const ScriptCase& c = GetParam();
  Bursts input(c.bursts);
  ScriptReader reader(input, c.utf8);
  EXPECT_EQ(ReadScript(reader, c.ops), c.report);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Script, ConsoleScriptReaderTest, ::testing::Values(
    ScriptCase{"CrAloneAfterAKeyIsSkipped", {"y\rDB\n"}, "KL", "121|DB"},
    ScriptCase{"LfAfterACrKeyBelongsToIt", {"\r\nDB\n"}, "KL", "13|DB"},
    ScriptCase{"CrKeyWithoutLf", {"\rDB\n"}, "KL", "13|DB"},
    ScriptCase{"KeyAtTheEndOfInput", {"y"}, "KKK", "121|end|end"},
    ScriptCase{"LineWithoutLfAtTheEnd", {"ab\r"}, "LL", "ab|"},
    ScriptCase{"FullLineBeforeCrLf", {std::string(126, 'x') + "\r\nz\n"}, "LL",
               std::string(126, 'x') + "|z"},
    ScriptCase{"OneTooManyBeforeCrLf", {std::string(127, 'x') + "\r\nz\n"}, "LL",
               std::string(126, 'x') + "|z"},
    ScriptCase{"CharacterWaitedForAcrossAPause", {"\xc3", "\xa9\n", "\xc3", "\xa9\n"}, "LK",
               "\x82|130"},
    ScriptCase{"BytesPassWithoutUtf8", {"\xc3\xa9\n"}, "L", "\xc3\xa9", false}),
    NameOfCase<ScriptCase>);
// clang-format on

}  // namespace
}  // namespace tsfx::platform::console

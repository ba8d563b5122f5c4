/*
 * Checks the conversions between code page bytes and UTF-8, the folding to upper case and the
 * UTF-8 encoder against literal expected values. The tests share no state and can run in any
 * order.
 */
#include "platform/codepage/cp437.h"

#include <gtest/gtest.h>

namespace tsfx::platform {
namespace {

TEST(Cp437Test, EveryByteSurvivesTheRoundTrip) {
  std::string all;
  // The counter is an int because a uint8_t could never reach 256 and the loop would not end.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(Utf8ToCp437(Cp437ToUtf8(all)), all);
}

TEST(Cp437Test, HighBytesAreTheCodePagesCharacters) {
  const struct {
    uint8_t byte;
    const char* utf8;
  } cases[] = {
      {0x80, "Ç"}, {0x82, "é"}, {0x9E, "₧"}, {0xC4, "─"}, {0xDC, "▄"},
      {0xDF, "▀"}, {0xE1, "ß"}, {0xE6, "µ"}, {0xFE, "■"}, {0xFF, "\u00A0"},
  };
  for (const auto& c : cases) {
    // int{} makes a failure print the byte as a number instead of a raw character.
    EXPECT_EQ(Cp437ToUtf8(std::string(1, static_cast<char>(c.byte))), c.utf8) << int{c.byte};
  }
  EXPECT_EQ(Cp437ToUtf8("A.DAT"), "A.DAT");
}

TEST(Cp437Test, TextOutsideTheCodePageDoesNotConvert) {
  // The euro sign decodes well but has no byte; the three inputs after it already fail in the
  // decoder, each at a different check.
  EXPECT_EQ(Utf8ToCp437("€"), std::nullopt);
  EXPECT_EQ(Utf8ToCp437("\xC3"), std::nullopt);      // cut short
  EXPECT_EQ(Utf8ToCp437("\xC0\x80"), std::nullopt);  // overlong NUL
  EXPECT_EQ(Utf8ToCp437("\xFF"), std::nullopt);
}

TEST(Cp437Test, UpperCaseKeepsAccents) {
  EXPECT_EQ(Cp437ToUpper("new.dat"), "NEW.DAT");
  EXPECT_EQ(Cp437ToUpper("\x82t\x82"), "\x90T\x90");                // été -> ÉTÉ
  EXPECT_EQ(Cp437ToUpper("\x81\x84\x94\xA4"), "\x9A\x8E\x99\xA5");  // üäöñ -> ÜÄÖÑ
  EXPECT_EQ(Cp437ToUpper(uint8_t{0x83}), 0x83);  // â has no upper case of its own here
}

TEST(Cp437Test, EncodesEveryUtf8Length) {
  const struct {
    char32_t code_point;
    const char* utf8;
  } kCases[] = {
      {0x7F, "\x7f"}, {0xE9, "\xc3\xa9"}, {0x2500, "\xe2\x94\x80"}, {0x1F600, "\xf0\x9f\x98\x80"}};
  for (const auto& c : kCases) {
    std::string out;
    AppendUtf8(c.code_point, out);
    EXPECT_EQ(out, c.utf8) << static_cast<uint32_t>(c.code_point);
  }
}

}  // namespace
}  // namespace tsfx::platform

/*
 * Checks the console's mapping between code page bytes and Unicode in both directions, and the
 * UTF-8 encoder at each encoded length.
 */
#include "platform/console/code_page_437.h"

#include <gtest/gtest.h>

#include <string>

namespace tsfx::platform {
namespace {

// Returns the encoding as a fresh string, so that AppendUtf8 can be used inside an expectation.
std::string Utf8(char32_t u) {
  std::string out;
  AppendUtf8(u, out);
  return out;
}

TEST(CodePage437Test, ShowsLinesAndHalfBlocksAsTheirUnicodeCharacters) {
  EXPECT_EQ(Utf8(UnicodeFromCp437(196)), "\u2500");   // ─
  EXPECT_EQ(Utf8(UnicodeFromCp437(220)), "\u2584");   // ▄
  EXPECT_EQ(Utf8(UnicodeFromCp437(223)), "\u2580");   // ▀
  EXPECT_EQ(Utf8(UnicodeFromCp437(0x8E)), "\u00C4");  // Ä
  EXPECT_EQ(Utf8(UnicodeFromCp437(0xE1)), "\u00DF");  // ß
  EXPECT_EQ(Utf8(UnicodeFromCp437(0xFF)), "\u00A0");  // no-break space
  EXPECT_EQ(Utf8(UnicodeFromCp437('A')), "A");
  EXPECT_EQ(Utf8(UnicodeFromCp437(13)), "\r");
}

TEST(CodePage437Test, EveryByteRoundTrips) {
  for (int c = 0; c < 256; ++c) {
    // A nullopt never equals c, so a byte without a way back fails here too, and the message names
    // it.
    EXPECT_EQ(Cp437FromUnicode(UnicodeFromCp437(static_cast<uint8_t>(c))), c) << c;
  }
}

TEST(CodePage437Test, CharactersOutsideTheCodePageHaveNoByte) {
  EXPECT_EQ(Cp437FromUnicode(U'\u20AC'), std::nullopt);  // €
  // The code page has the small à but not the capital, so a neighbouring accented letter must not
  // be substituted.
  EXPECT_EQ(Cp437FromUnicode(U'\u00C0'), std::nullopt);  // À
  EXPECT_EQ(Cp437FromUnicode(U'\U0001F600'), std::nullopt);
}

TEST(CodePage437Test, EncodesEveryUtf8Length) {
  EXPECT_EQ(Utf8(0x7F), "\x7f");
  EXPECT_EQ(Utf8(0xE9), "\xc3\xa9");
  EXPECT_EQ(Utf8(0x2500), "\xe2\x94\x80");
  EXPECT_EQ(Utf8(0x1F600), "\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace tsfx::platform

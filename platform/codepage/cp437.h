// Code page 437, the character set of DOS names and text.
//
// Bytes below 80h are ASCII and map to themselves (also the control bytes,
// which are not glyphs in a file name); bytes 80h to FFh map to the Unicode
// characters code page 437 shows for them (82h is "é", C4h is "─", FFh is a
// no-break space). Conversion to UTF-8 never fails; conversion back fails for
// a character the code page does not have. Upper case is DOS's for the
// letters that have both cases in the code page: a-z and the accented pairs
// (81h "ü" -> 9Ah "Ü", 82h "é" -> 90h "É", ...); every other byte is its own
// upper case, so folding never loses an accent.
#ifndef TSFX_PLATFORM_CODEPAGE_CP437_H_
#define TSFX_PLATFORM_CODEPAGE_CP437_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tsfx::platform {

// The Unicode code point of a code page 437 byte.
char32_t Cp437ToUnicode(uint8_t byte);

// The code page 437 byte of a code point; nullopt when the code page has none.
std::optional<uint8_t> UnicodeToCp437(char32_t code_point);

// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
void AppendUtf8(char32_t code_point, std::string& out);

// Code page 437 bytes as UTF-8.
std::string Cp437ToUtf8(std::string_view text);

// UTF-8 as code page 437 bytes; nullopt for invalid UTF-8 or a character
// the code page does not have.
std::optional<std::string> Utf8ToCp437(std::string_view text);

// The upper case of a code page 437 byte, and of a string of them.
uint8_t Cp437ToUpper(uint8_t byte);
std::string Cp437ToUpper(std::string_view text);

}  // namespace tsfx::platform

#endif  // TSFX_PLATFORM_CODEPAGE_CP437_H_

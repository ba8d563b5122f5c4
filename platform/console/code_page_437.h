// Code page 437, the character set of the console, and its Unicode meaning.
//
// Bytes 0 to 126 are ASCII and stand for themselves (the control characters
// 0 to 31 are passed on as controls, not shown as the glyphs of the code
// page); 127 and 128 to 255 are the code page's graphic characters: letters
// with accents, box drawing (196 is U+2500), the blocks (220 U+2584, 223
// U+2580), Greek and mathematical signs. The mapping is one to one, so every
// code page byte survives a round trip through UTF-8.
#ifndef TSFX_PLATFORM_CONSOLE_CODE_PAGE_437_H_
#define TSFX_PLATFORM_CONSOLE_CODE_PAGE_437_H_

#include <cstdint>
#include <optional>
#include <string>

namespace tsfx::platform {

// The Unicode character that code page 437 byte c stands for.
char32_t UnicodeFromCp437(uint8_t c);

// The code page 437 byte that stands for Unicode character u, or nullopt when
// the code page has no such character.
std::optional<uint8_t> Cp437FromUnicode(char32_t u);

// Appends the UTF-8 encoding of u (at most U+10FFFF) to out.
void AppendUtf8(char32_t u, std::string& out);

}  // namespace tsfx::platform

#endif  // TSFX_PLATFORM_CONSOLE_CODE_PAGE_437_H_

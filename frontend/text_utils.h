// The front end's string operations on code page 437 text.
//
// Upper-casing follows the country's case map of the code page: "a" to "z"
// and the accented letters that have an upper-case form in it. JustName
// treats "\", ":" and, on this host, "/" as the end of a drive or directory
// part.
#ifndef TSFX_FRONTEND_TEXT_UTILS_H_
#define TSFX_FRONTEND_TEXT_UTILS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tsfx::frontend {

// The longest name JustName keeps, as a DOS path function returns it.
inline constexpr size_t kMaxJustNameLength = 64;

// N blanks; the empty string when n is below 1.
std::string Blanks(int n);

// c minus 32 for "a" to "z", else c unchanged.
uint8_t UpCaseLetter(uint8_t c);

// Every character upper-cased, accented letters included.
std::string UpperCase(std::string_view s);

// The part of s after its last "\", ":" or "/" (at most 64 characters), cut
// before its first dot.
std::string JustName(std::string_view s);

// The name typed at the prompt as the rebuild gets it: a name whose upper
// case contains ".DAT" anywhere loses drive, directory and everything from
// its first dot (JustName); any other name is kept as typed.
std::string DatabaseNameFromInput(const std::string& typed);

}  // namespace tsfx::frontend

#endif  // TSFX_FRONTEND_TEXT_UTILS_H_

// The front end's string operations on code page 437 text.
//
// Upper-casing follows the country's case map of the code page: "a" to "z"
// and the accented letters that have an upper-case form in it. JustName
// treats "\", ":" and, on this host, "/" as the end of a drive or directory
// part.
#ifndef TSFX_FRONTEND_TEXT_UTILS_H_
#define TSFX_FRONTEND_TEXT_UTILS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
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
// case contains ".DAT" anywhere loses everything from the first dot of its
// last part (the part after its last "\", ":" or "/"), while its drive and
// directory are kept, so that the name still names the database typed and
// never one of the same name in the current directory; any other name is
// kept as typed.
std::string DatabaseNameFromInput(const std::string& typed);

// The first control character of a name (a byte below 20h, or 7Fh) and its
// position; nullopt when there is none. Such a name is refused before
// anything happens: a NUL would cut the name of a file short, making it
// the name of another file.
struct ControlCharacter {
  uint8_t byte;
  size_t position;  // 0-based
};
std::optional<ControlCharacter> FirstControlCharacter(std::string_view name);

// The words for a name refused for a control character: "the name holds
// the control character 0x00 at position 7" (1-based).
std::string ControlCharacterWords(const ControlCharacter& c);

// Chooses how the DOS services name host files (platform/dos/host_names.h)
// from the locale, before the first name is looked up: by the UTF-8 of a
// name where the locale is UTF-8 or code page 437, and by its bytes as they
// are in any other locale, where a typed name is bytes and nothing more.
void ChooseHostNameCoding();

}  // namespace tsfx::frontend

#endif  // TSFX_FRONTEND_TEXT_UTILS_H_

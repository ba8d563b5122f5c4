/*
 * Prepares typed names for the rebuild and the screen: upper-casing, cutting off directories and
 * extensions, and finding characters that a name may not hold. The functions keep no state of
 * their own, except that ChooseHostNameCoding sets the platform's coding of host names and so must
 * run before names are looked up.
 */
#include "frontend/text_utils.h"

#include <cstdio>

#include "platform/codepage/cp437.h"
#include "platform/console/terminal.h"
#include "platform/dos/host_names.h"

namespace tsfx::frontend {

std::string Blanks(int n) {
  // The test comes before the cast, which would turn a negative n into a huge length.
  return n < 1 ? std::string() : std::string(static_cast<size_t>(n), ' ');
}

uint8_t UpCaseLetter(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

std::string UpperCase(std::string_view s) { return platform::Cp437ToUpper(s); }

std::string JustName(std::string_view s) {
  const size_t separator = s.find_last_of("\\:/");
  std::string_view name = separator == std::string_view::npos ? s : s.substr(separator + 1);
  // Cut to 64 characters before the dot is looked for, so a dot beyond that plays no part.
  name = name.substr(0, kMaxJustNameLength);
  return std::string(name.substr(0, name.find('.')));
}

std::string DatabaseNameFromInput(const std::string& typed) {
  // The whole input is searched, directories included. "dir.dat/x" passes this test but is still
  // returned unchanged, as its last part has no dot.
  if (UpperCase(typed).find(".DAT") == std::string::npos) return typed;
  const size_t separator = typed.find_last_of("\\:/");
  const size_t name_start = separator == std::string::npos ? 0 : separator + 1;
  // The first dot counts, not the last: "A:B.OLD.DAT" has its name start at 2 and its dot at 3,
  // which leaves "A:B".
  return typed.substr(0, typed.find('.', name_start));
}

std::optional<ControlCharacter> FirstControlCharacter(std::string_view name) {
  constexpr uint8_t kFirstPrintable = 0x20;
  constexpr uint8_t kDelete = 0x7F;
  for (size_t i = 0; i < name.size(); ++i) {
    // Unsigned, because a plain char may be signed and accented letters such as 0x81 would then
    // compare below 20h.
    const auto byte = static_cast<uint8_t>(name[i]);
    if (byte < kFirstPrintable || byte == kDelete) return ControlCharacter{byte, i};
  }
  return std::nullopt;
}

std::string ControlCharacterWords(const ControlCharacter& c) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", c.byte);
  return std::string("the name holds the control character ") + hex + " at position " +
         std::to_string(c.position + 1);
}

void ChooseHostNameCoding() {
  platform::SetHostNameCoding(platform::console::LocaleCharset() ==
                                      platform::console::ScreenCharset::kOther
                                  ? platform::HostNameCoding::kBytes
                                  : platform::HostNameCoding::kUtf8);
}

}  // namespace tsfx::frontend

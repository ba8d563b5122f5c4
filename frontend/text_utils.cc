#include "frontend/text_utils.h"

#include "platform/codepage/cp437.h"

namespace tsfx::frontend {

std::string Blanks(int n) {
  return n < 1 ? std::string() : std::string(static_cast<size_t>(n), ' ');
}

uint8_t UpCaseLetter(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

std::string UpperCase(std::string_view s) { return platform::Cp437ToUpper(s); }

std::string JustName(std::string_view s) {
  const size_t separator = s.find_last_of("\\:/");
  std::string_view name = separator == std::string_view::npos ? s : s.substr(separator + 1);
  name = name.substr(0, kMaxJustNameLength);
  return std::string(name.substr(0, name.find('.')));
}

std::string DatabaseNameFromInput(const std::string& typed) {
  if (UpperCase(typed).find(".DAT") == std::string::npos) return typed;
  return JustName(typed);
}

}  // namespace tsfx::frontend

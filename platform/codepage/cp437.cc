/*
 * Converts text between single bytes and UTF-8, with Unicode code points as the middle step. Going
 * out, a byte below 80h stands for itself and a higher one indexes a table; the code point found
 * is then encoded. Coming back, each UTF-8 character is decoded and checked, then looked up in a
 * copy of that table sorted by code point. The copy is built from the forward table on first use,
 * so one edit changes both directions. Case folding works on the bytes alone.
 */
#include "platform/codepage/cp437.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tsfx::platform {
namespace {

// Unicode of the bytes 80h..FFh.
// clang-format off
constexpr std::array<char32_t, 128> kHighHalf = {
    // 80h
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    // 90h
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    // A0h
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    // B0h
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    // C0h
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    // D0h
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    // E0h
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    // F0h
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
// clang-format on

// Lower-case letters of the high half with their upper case.
constexpr std::array<std::pair<uint8_t, uint8_t>, 8> kUpperPairs = {{
    {0x81, 0x9A},  // ü Ü
    {0x82, 0x90},  // é É
    {0x84, 0x8E},  // ä Ä
    {0x86, 0x8F},  // å Å
    {0x87, 0x80},  // ç Ç
    {0x91, 0x92},  // æ Æ
    {0x94, 0x99},  // ö Ö
    {0xA4, 0xA5},  // ñ Ñ
}};

// (code point, byte) of the high half, sorted by code point.
using ReverseTable = std::array<std::pair<char32_t, uint8_t>, 128>;
// The static is initialised once, even when several threads make the first call together; later
// calls return the same table.
const ReverseTable& Reverse() {
  static const ReverseTable table = [] {
    ReverseTable t{};
    for (size_t i = 0; i < kHighHalf.size(); ++i) {
      t[i] = {kHighHalf[i], static_cast<uint8_t>(0x80 + i)};
    }
    // Pairs compare by code point first, and the binary search in UnicodeToCp437 depends on that
    // order.
    std::sort(t.begin(), t.end());
    return t;
  }();
  return table;
}

// Decodes one UTF-8 character at text[i], advancing i; nullopt when invalid.
std::optional<char32_t> NextCodePoint(std::string_view text, size_t& i) {
  // The caller must pass i < text.size(). The cast matters where char is signed: C3h would be
  // negative and pass the ASCII test below.
  const auto lead = static_cast<uint8_t>(text[i++]);
  if (lead < 0x80) return lead;
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The high bits of the lead byte give the number of continuation bytes, the rest the top bits of
  // cp. For C3h A9h, extra is 1 and cp starts as 3; the loop then makes (3 << 6) | 29h = E9h.
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1Fu, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0Fu, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07u, min = 0x10000;
  } else {
    return std::nullopt;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= text.size()) return std::nullopt;
    const auto next = static_cast<uint8_t>(text[i++]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (next & 0x3Fu);
  }
  // Rejects a character written in more bytes than it needs (C0h 80h gives 0, below the minimum
  // 80h), values beyond Unicode and the UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

}  // namespace

void AppendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+2500 takes this branch: 2 gives E2h, the middle six bits 14h give 94h and the low six bits
    // 0 give 80h.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t Cp437ToUnicode(uint8_t byte) {
  return byte < 0x80 ? char32_t{byte} : kHighHalf[byte - 0x80u];
}

std::optional<uint8_t> UnicodeToCp437(char32_t code_point) {
  if (code_point < 0x80) return static_cast<uint8_t>(code_point);
  const ReverseTable& table = Reverse();
  // Byte 0 sorts before every byte in the table, so the search stops at the entry for code_point
  // if there is one. U+00E9 finds byte 82h; U+20AC is missing and stops at U+2219, which the
  // comparison below turns down.
  const auto it =
      std::lower_bound(table.begin(), table.end(), std::pair<char32_t, uint8_t>{code_point, 0});
  if (it == table.end() || it->first != code_point) return std::nullopt;
  return it->second;
}

std::string Cp437ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) AppendUtf8(Cp437ToUnicode(static_cast<uint8_t>(c)), out);
  return out;
}

std::optional<std::string> Utf8ToCp437(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  // One bad or unmappable character discards the whole result; empty text gives an empty string,
  // not nullopt.
  while (i < text.size()) {
    const std::optional<char32_t> cp = NextCodePoint(text, i);
    if (!cp) return std::nullopt;
    const std::optional<uint8_t> byte = UnicodeToCp437(*cp);
    if (!byte) return std::nullopt;
    out.push_back(static_cast<char>(*byte));
  }
  return out;
}

uint8_t Cp437ToUpper(uint8_t byte) {
  if (byte >= 'a' && byte <= 'z') return static_cast<uint8_t>(byte - ('a' - 'A'));
  // No upper-case byte in the pairs is also a lower-case one, so folding twice gives the same as
  // folding once.
  for (const auto& [lower, upper] : kUpperPairs) {
    if (byte == lower) return upper;
  }
  return byte;
}

std::string Cp437ToUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(Cp437ToUpper(static_cast<uint8_t>(c)));
  return out;
}

}  // namespace tsfx::platform

// The name operations: the engine's database and file names and the front
// end's handling of the typed name.
//
// Input: a name, then (after the first NUL byte, if any) an extension. Every
// operation runs on them, and what their comments promise is checked: the
// lengths they cut to, no blanks in a split name, a dot where HasExtension
// says, ExtendedNameFits exactly when ForceExtension keeps the whole name
// and extension, JustName free of separators and dots, the database name
// taken from the typed text as documented, upper-casing stable, and code
// page 437 text coming back unchanged from UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/names.h"
#include "frontend/text_utils.h"
#include "fuzz/fuzz_support.h"
#include "platform/codepage/cp437.h"

namespace tsfx::fuzz {
namespace {

// Recomputes the split from the name cut to kMaxNameLength, so a ';' beyond that length does not
// count as a separator.
void CheckSplit(const std::string& name) {
  // Non-blank start values make an output that SplitDatabaseName leaves unset show up as a
  // mismatch.
  std::string first = "x";
  std::string second = "y";
  engine::SplitDatabaseName(name, first, second);
  const std::string cut = name.substr(0, engine::kMaxNameLength);
  TSFX_FUZZ_CHECK(first.size() <= engine::kMaxNameLength, "first name too long");
  TSFX_FUZZ_CHECK(second.size() <= engine::kMaxNameLength, "second name too long");
  for (const std::string* part : {&first, &second}) {
    TSFX_FUZZ_CHECK(part->empty() || (part->front() != ' ' && part->back() != ' '),
                    "a part starts or ends with a blank");
  }
  const size_t semicolon = cut.find(';');
  // Without a ';' the position is npos and substr takes the whole cut name, so this serves both
  // cases.
  std::string before = cut.substr(0, semicolon);
  engine::TrimBlanks(before);
  if (semicolon == std::string::npos) {
    TSFX_FUZZ_CHECK(first == before && second == before, "split of a name without ';'");
  } else {
    std::string after = cut.substr(semicolon + 1);
    engine::TrimBlanks(after);
    // Only the first ';' divides: "a;b;c" must give "a" and "b;c", which is why the next check
    // covers the first name alone.
    TSFX_FUZZ_CHECK(first == before && second == after, "split does not give the parts back");
    TSFX_FUZZ_CHECK(first.find(';') == std::string::npos, "first name holds a ';'");
  }
}

void CheckExtension(const std::string& name, const std::string& ext) {
  // 999 lies beyond any shorter name, so a dot_pos left unset fails the range check below.
  uint16_t dot_pos = 999;
  const bool has = engine::HasExtension(name, dot_pos);
  const size_t cut = std::min(name.size(), engine::kMaxNameLength);
  TSFX_FUZZ_CHECK(dot_pos <= cut, "dot position beyond the name");
  TSFX_FUZZ_CHECK(!has || dot_pos > 0, "an extension without a dot");
  // dot_pos counts from 1, with 0 for no dot: in "AB.DAT" only 3 passes, as name[2] is the dot. A
  // dot may be reported even when has is false.
  if (dot_pos > 0) TSFX_FUZZ_CHECK(name[dot_pos - 1u] == '.', "no dot at the dot position");

  const std::string forced = engine::ForceExtension(name, ext);
  TSFX_FUZZ_CHECK(forced.size() <= engine::kMaxExtendedNameLength, "ForceExtension too long");
  const bool fits = engine::ExtendedNameFits(name, ext);
  // For such long names only the length limit and the refusal are checked; the return skips the
  // comparison with the joined text.
  if (name.size() > engine::kMaxExtendedNameLength) {
    TSFX_FUZZ_CHECK(!fits, "a name beyond 64 characters fits");
    return;
  }
  uint16_t short_dot = 0;
  const bool short_has = engine::HasExtension(name, short_dot);
  // Builds the uncut result: "AB.TXT" with "DAT" keeps "AB." up to its dot, and "AB" gains one,
  // both giving "AB.DAT". Cutting ext here cannot upset the prefix check, because the part before
  // it has at least the dot and whole is then already longer than forced may be.
  const std::string whole =
      (short_has ? name.substr(0, short_dot) : name + ".") +
      (ext.size() > engine::kMaxExtendedNameLength ? ext.substr(0, engine::kMaxExtendedNameLength)
                                                   : ext);
  TSFX_FUZZ_CHECK(whole.starts_with(forced), "ForceExtension is no prefix of name and extension");
  if (ext.size() <= engine::kMaxExtendedNameLength) {
    // Equality means nothing was cut. With the limit of 64, a 61-character name without a dot plus
    // ".DAT" makes 65, so fits must be false.
    TSFX_FUZZ_CHECK(fits == (forced == whole), std::string("ExtendedNameFits says ") +
                                                   (fits ? "fits" : "does not fit") + " for '" +
                                                   name + "' + '" + ext +
                                                   "', ForceExtension gives '" + forced + "'");
  } else {
    TSFX_FUZZ_CHECK(!fits, "an extension beyond 64 characters fits");
  }
}

void CheckFrontEnd(const std::string& typed) {
  const std::string just = frontend::JustName(typed);
  TSFX_FUZZ_CHECK(just.size() <= frontend::kMaxJustNameLength, "JustName too long");
  TSFX_FUZZ_CHECK(just.find_first_of("\\:/.") == std::string::npos,
                  "JustName keeps a separator or a dot");
  const std::string upper = frontend::UpperCase(typed);
  TSFX_FUZZ_CHECK(upper.size() == typed.size(), "UpperCase changed the length");
  TSFX_FUZZ_CHECK(frontend::UpperCase(upper) == upper, "UpperCase is not stable");
  for (size_t i = 0; i < typed.size(); ++i) {
    const auto c = static_cast<uint8_t>(typed[i]);
    const uint8_t up = frontend::UpCaseLetter(c);
    TSFX_FUZZ_CHECK(up == ((c >= 'a' && c <= 'z') ? c - 32 : c), "UpCaseLetter");
    // Bytes from 128 up are left out: UpCaseLetter must return them unchanged, while UpperCase is
    // held only to length and stability for them.
    if (c < 128) TSFX_FUZZ_CHECK(static_cast<uint8_t>(upper[i]) == up, "UpperCase of ASCII");
  }
  const std::string database = frontend::DatabaseNameFromInput(typed);
  // Searching the upper-cased text finds ".dat" in any case and anywhere, even in a directory
  // part.
  if (upper.find(".DAT") == std::string::npos) {
    TSFX_FUZZ_CHECK(database == typed, "a name without .DAT was changed");
  } else {
    // The directory is kept; the last part is cut before its first dot.
    const size_t separator = typed.find_last_of("\\:/");
    // start is the index after the last separator: for "C:\X\AB.DAT" it is 5, and "C:\X\AB" passes
    // the checks below.
    const size_t start = separator == std::string::npos ? 0 : separator + 1;
    TSFX_FUZZ_CHECK(typed.compare(0, database.size(), database) == 0,
                    "a name with .DAT is not a start of what was typed");
    // Has to come before substr(start) below, which throws when start lies past the end.
    TSFX_FUZZ_CHECK(database.size() >= start, "a name with .DAT lost its directory");
    TSFX_FUZZ_CHECK(database.find('.', start) == std::string::npos,
                    "a name with .DAT keeps a dot in its last part");
    // A prefix test, not equality, since JustName is limited to kMaxJustNameLength and the
    // database name may run on.
    TSFX_FUZZ_CHECK(database.substr(start).starts_with(just),
                    "the last part of a name with .DAT is not its JustName");
  }
  // The cast comes before the subtraction, so short names ask for a negative count: 2 characters
  // give -1, which must yield an empty string.
  TSFX_FUZZ_CHECK(frontend::Blanks(static_cast<int>(typed.size()) - 3).size() ==
                      (typed.size() > 3 ? typed.size() - 3 : 0),
                  "Blanks");
}

void CheckCodePage(const std::string& text) {
  const std::string utf8 = platform::Cp437ToUtf8(text);
  const std::optional<std::string> back = platform::Utf8ToCp437(utf8);
  TSFX_FUZZ_CHECK(back.has_value() && *back == text, "code page 437 text lost through UTF-8");
  (void)platform::Utf8ToCp437(text);  // arbitrary bytes as UTF-8: refused or converted
}

void CheckCopyBuffer(std::string_view bytes) {
  uint32_t largest = 0;
  // Assembles up to four bytes, lowest first; missing ones stay zero, so 01 02 gives 513. The
  // uint8_t cast keeps bytes from 0x80 up from being sign-extended.
  for (size_t i = 0; i < 4 && i < bytes.size(); ++i) {
    largest |= uint32_t{static_cast<uint8_t>(bytes[i])} << (8 * i);
  }
  const uint32_t size = engine::CopyBufferSize(largest);
  // A largest below kCopyBlock leaves 0 as the only size that passes.
  TSFX_FUZZ_CHECK(
      size <= engine::kMaxCopyBuffer && size <= largest && size % engine::kCopyBlock == 0,
      "CopyBufferSize");
}

}  // namespace
}  // namespace tsfx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tsfx;  // NOLINT(build/namespaces)
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string name = input.substr(0, nul);
  // No NUL means "DAT", while a NUL as the last byte means an empty extension.
  const std::string ext = nul == std::string::npos ? std::string("DAT") : input.substr(nul + 1);
  // The split gets the whole input, NUL and extension included, as do the code page and copy
  // buffer checks.
  fuzz::CheckSplit(input);
  fuzz::CheckExtension(name, ext);
  fuzz::CheckExtension(name, "DAT");
  fuzz::CheckFrontEnd(name);
  fuzz::CheckCodePage(input);
  fuzz::CheckCopyBuffer(input);
  return 0;
}

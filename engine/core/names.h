// File names and whole-file copy.
//
// The engine names every file of a database from one database name and a
// fixed extension. A database name carries up to three names separated by
// semicolons: the data file's, the index file's and, for the rebuild routine
// only, the saved copy's. Overlong names are cut without an error: 192
// characters for database names, 64 for ForceExtension and for paths. On this
// host "/" separates directories just as "\" does.
//
// Inputs are taken by value, so a result may be the same variable as an input.
#ifndef TSFX_ENGINE_CORE_NAMES_H_
#define TSFX_ENGINE_CORE_NAMES_H_

#include <cstdint>
#include <string>

namespace tsfx::engine {

inline constexpr size_t kMaxNameLength = 192;
inline constexpr size_t kMaxExtendedNameLength = 64;

inline constexpr char kDataExtension[] = "DAT";
inline constexpr char kIndexExtension[] = "IX";
inline constexpr char kJournalExtension[] = "DIA";
inline constexpr char kSaveExtension[] = "SAV";
inline constexpr char kLogExtension[] = "MSG";

// Deletes the blanks (code 32) at both ends in place; a blank between other
// characters stays.
void TrimBlanks(std::string& s);

// Name cut to 192; First is the text before the first semicolon, Second the
// text after it (both the whole name when there is no semicolon), each
// without the blanks at its ends. A blank within a part stays: "A B" names
// the file "A B", never "AB".
void SplitDatabaseName(std::string name, std::string& first, std::string& second);

// True when the name (cut to 192) has a dot with no directory separator
// behind it. dot_pos: 1-based position of the last dot, 0 when none.
bool HasExtension(std::string name, uint16_t& dot_pos);

// Name with its extension replaced by, or extended with, ext; at most 64
// characters (name and ext are cut to 64 first).
std::string ForceExtension(std::string name, std::string ext);

// True when ForceExtension(name, ext) would give the whole name with its
// extension, nothing cut away.
bool ExtendedNameFits(const std::string& name, const std::string& ext);

// Block sizes of CopyWholeFile.
inline constexpr uint32_t kCopyBlock = 2048;
inline constexpr uint32_t kMaxCopyBuffer = 63488;  // 31 blocks

// The copy buffer's size for a largest free heap block of largest_free bytes:
// 63488 at most, else that block rounded down to 2048; 0 below 2048.
uint32_t CopyBufferSize(uint32_t largest_free);

// Copies source to dest (created, or emptied), then deletes source when
// delete_source is set. The caller resets the status first. On failure the
// destination is kept as far as it was written and the source stays.
// Codes: the file layer's, kErrNoMemoryForCopy when no 2048-byte buffer can be
// had.
void CopyWholeFile(std::string source, std::string dest, bool delete_source);

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_CORE_NAMES_H_

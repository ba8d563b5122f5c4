// The words for every engine code: what happened and the way out.
//
// One table holds them, and every place that explains a code reads it: the
// line on standard error after a failed rebuild, `tsfx --explain N` and the
// code table of the manual page (a test keeps that table equal to this one
// and checks that it lists every code the engine names). A code's words use
// NAME for the database: NAME.DAT, NAME.IX, NAME.SAV, NAME.DIA and NAME.MSG
// for its files, and NAME alone for the name as it was typed; the stderr
// line puts the real names in.
#ifndef TSFX_FRONTEND_CODES_H_
#define TSFX_FRONTEND_CODES_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tsfx::frontend {

struct CodeText {
  int16_t code;
  std::string_view what;     // what happened, one sentence without its full stop
  std::string_view way_out;  // what to do, one or more sentences
};

// Every row, in the order of the codes. The duplicate-key log's codes
// (kErrLogBase + n for the run time's I/O result n) share the row of
// kErrLogBase.
std::span<const CodeText> CodeTable();

// The row that explains code; nullopt for a number that is no code.
std::optional<CodeText> ExplainCode(int code);

// The text `tsfx --explain N` prints: the code, what happened, the way out.
std::string ExplanationText(const CodeText& row, int code);

// The one line on standard error after a failed rebuild of the database
// typed as name, the names of its files put in.
std::string FailureLine(int code, const std::string& name);

// The words with NAME replaced by the files of the database typed as name
// (NAME.IX by its index file, NAME.SAV by its saved copy, the rest by the
// data name) and NAME alone by the name itself, quoted for a shell.
std::string WithNames(std::string_view words, const std::string& name);

// A word for the shell: as it is when it holds only letters, digits and
// "._/-:" (and is not empty), else single-quoted.
std::string ShellWord(std::string_view word);

// The code table as the manual page's roff source, every row an entry of a
// tagged paragraph list.
std::string CodeTableRoff();

}  // namespace tsfx::frontend

#endif  // TSFX_FRONTEND_CODES_H_

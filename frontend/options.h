// The command line of tsfx, parsed with getopt_long.
//
//   tsfx [--keep-deleted]                 the dialogue
//   tsfx --yes [--keep-deleted] NAME      the same run, the question answered
//   tsfx --explain N | all                what a code means and what to do
//   tsfx --help | --version
//
// Long options take "--opt=value" and "--opt value" and may be shortened
// to any unique prefix; "--" ends the options. An option is one entry of
// the table in options.cc and one field of TsfxOptions. The first argument
// that is wrong is the one named in the error.
#ifndef TSFX_FRONTEND_OPTIONS_H_
#define TSFX_FRONTEND_OPTIONS_H_

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace tsfx::frontend {

// A usage error.
inline constexpr int kExitUsage = 64;

struct TsfxOptions {
  bool help = false;
  bool version = false;
  bool yes = false;                      // answer the question; the name is `name`
  bool keep_deleted = false;             // keep deleted records as well as damaged ones in NAME.DRP
  std::optional<std::string> explain{};  // a code, or "all"
  std::optional<std::string> name{};     // the database, given with yes
};

// The options, or the message of the first bad argument (without the
// program's name and without a line end).
struct ParsedCommandLine {
  TsfxOptions options;
  std::optional<std::string> error;
};

ParsedCommandLine ParseTsfxCommandLine(int argc, char** argv);

// For the programs beside tsfx that parse their command lines the same way
// (getopt_long with opterr = 0, values of long options without a letter from
// 256 up). The option at getopt_long's last stop as it was written, for a
// message: the short letter, or the long argument up to its "=".
std::string WrittenOption(int argc, char** argv, int letter);
// The message for the argument getopt_long has just refused with '?': a
// long option given a value it takes none of, or an unknown option.
std::string RefusedOptionMessage(int argc, char** argv);

// Ends the writes of stream; false, with "PROGRAM: WHAT could not be
// written (the host's reason)" on standard error, when any of them failed.
bool StreamWritten(std::FILE* stream, std::string_view program, std::string_view what);

// What --help and a usage error print.
extern const char kTsfxUsage[];
extern const char kTsfxHelp[];

}  // namespace tsfx::frontend

#endif  // TSFX_FRONTEND_OPTIONS_H_

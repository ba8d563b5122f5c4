// The report of tsfx-check: what a check of a database found, for people and
// for scripts, and the exit code that sums it up.
//
// The text report starts with a short summary (what is wrong, whether a
// rebuild is advised, how many records it would keep and drop, and the exact
// commands that recover from an interrupted rebuild), then the findings,
// then the details of every file. The JSON report holds the same findings
// and facts, with a "format" number that changes only when a field changes
// meaning or goes away; its strings are UTF-8 (a name's bytes that are no
// UTF-8 are written as the characters code page 437 shows for them) and its
// times ISO 8601 with their offset from UTC. Exit codes add up as a
// file-system checker's do: 0 nothing wrong, 4 problems found, 8 a file
// could not be read (4 + 8 = 12 both); 16 is the program's usage error.
#ifndef TSFX_CHECKER_REPORT_H_
#define TSFX_CHECKER_REPORT_H_

#include <string>
#include <vector>

#include "engine/check/database_check.h"

namespace tsfx::checker {

inline constexpr int kExitClean = 0;
inline constexpr int kExitProblems = 4;
inline constexpr int kExitUnreadable = 8;
inline constexpr int kExitUsage = 16;

// The "format" of the JSON report.
inline constexpr int kJsonFormat = 1;

int ExitCode(const engine::check::DatabaseCheck& check);

// Host names of the database's files as they are on disk (a file is found
// whatever the case of its name), for the commands of the report.
struct HostNames {
  std::string data;
  std::string index;
  std::string save;
  std::string name_to_type;  // what to answer tsfx's name question with
};

// The shell commands that recover the database after an interrupted rebuild
// (empty when no saved copy is involved).
std::vector<std::string> RecoveryCommands(const engine::check::DatabaseCheck& check,
                                          const HostNames& names);

std::string TextReport(const engine::check::DatabaseCheck& check, const HostNames& names);
std::string JsonReport(const engine::check::DatabaseCheck& check, const HostNames& names);

}  // namespace tsfx::checker

#endif  // TSFX_CHECKER_REPORT_H_

/*
 * Pins the exit codes, recovery commands, summary and JSON escaping of the checker's report on
 * DatabaseCheck values filled in by hand. The exit-code and recovery tests are tables: a row holds
 * input and expected result, TEST_P builds a check from it, and the row's name becomes the test's
 * suffix. Commands are compared as whole strings, so a change of wording or quoting must be made
 * here too.
 */
#include "checker/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tsfx::checker {
namespace {

using engine::check::CompleteFile;
using engine::check::DatabaseCheck;
using engine::check::Finding;
using engine::check::Severity;

// The case tells two sources of a name apart: recovery commands must say db.dat as here, the
// summary DB.DAT, the path that With sets.
const HostNames kNames{"db.dat", "DB.IX", "DB.SAV", "db"};

DatabaseCheck With(std::vector<Severity> severities) {
  DatabaseCheck check;
  check.data.path = "DB.DAT";
  for (const Severity s : severities) check.findings.push_back({s, "DB.DAT", "x", "x", true});
  return check;
}

struct ExitCase {
  const char* name;
  std::vector<Severity> findings;
  int exit_code;
};

class ExitCodeTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitCodeTest, AddsUpLikeAFileSystemChecker) {
  EXPECT_EQ(ExitCode(With(GetParam().findings)), GetParam().exit_code);
}

// Codes add as bits: a problem gives 4, an unreadable file 8, both 12; a note adds nothing, alone
// or beside a problem.
INSTANTIATE_TEST_SUITE_P(
    Findings, ExitCodeTest,
    ::testing::Values(ExitCase{"None", {}, 0}, ExitCase{"NotesOnly", {Severity::kNote}, 0},
                      ExitCase{"Problem", {Severity::kNote, Severity::kProblem}, 4},
                      ExitCase{"Unreadable", {Severity::kUnreadable}, 8},
                      ExitCase{"Both", {Severity::kProblem, Severity::kUnreadable}, 12}),
    [](const auto& p) { return std::string(p.param.name); });

struct RecoveryCase {
  const char* name;
  bool data_present;
  CompleteFile complete;
  std::vector<std::string> commands;
};

class RecoveryTest : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(RecoveryTest, GivesTheExactCommands) {
  DatabaseCheck check;
  check.data.present = GetParam().data_present;
  check.index.present = true;
  check.save.present = true;
  check.complete = GetParam().complete;
  EXPECT_EQ(RecoveryCommands(check, kNames), GetParam().commands);
}

// The index is present in these rows, yet SavedCopyAlone expects no rm: without a data file
// nothing is removed. When neither file is complete, both are copied and no rebuild is started.
INSTANTIATE_TEST_SUITE_P(
    SavedCopy, RecoveryTest,
    ::testing::Values(RecoveryCase{"SavedCopyComplete",
                                   true,
                                   CompleteFile::kSave,
                                   {"rm -- db.dat DB.IX", "printf 'y\\n%s\\n' db | tsfx"}},
                      RecoveryCase{"SavedCopyAlone",
                                   false,
                                   CompleteFile::kSave,
                                   {"printf 'y\\n%s\\n' db | tsfx"}},
                      RecoveryCase{"DataFileComplete",
                                   true,
                                   CompleteFile::kData,
                                   {"mv -- DB.SAV DB.SAV.old", "printf 'y\\n%s\\n' db | tsfx"}},
                      RecoveryCase{"NeitherComplete",
                                   true,
                                   CompleteFile::kNone,
                                   {"cp -p -- db.dat db.dat.keep", "cp -p -- DB.SAV DB.SAV.keep"}}),
    [](const auto& p) { return std::string(p.param.name); });

// A quote inside a name closes the string, adds \' and opens it again: it's becomes 'it'\''s'. The
// index is not marked present here, so rm names the data file alone.
TEST(RecoveryTest, QuotesNamesForTheShell) {
  DatabaseCheck check;
  check.data.present = true;
  check.save.present = true;
  check.complete = CompleteFile::kSave;
  const HostNames names{"my db.DAT", "my db.IX", "my db.SAV", "it's"};
  EXPECT_EQ(
      RecoveryCommands(check, names),
      (std::vector<std::string>{"rm -- 'my db.DAT'", "printf 'y\\n%s\\n' 'it'\\''s' | tsfx"}));
}

// The inner find stops at the first newline, the outer at the second, so two lines are compared.
// Dropped is 3 deleted + 1 suspect = 4.
TEST(TextReportTest, SummaryComesFirst) {
  DatabaseCheck check = With({Severity::kProblem});
  check.data.read = true;
  check.data.live = 36;
  check.data.deleted = 3;
  check.data.suspect = 1;
  const std::string report = TextReport(check, kNames);
  EXPECT_EQ(report.substr(0, report.find('\n', report.find('\n') + 1)),
            "1 problem found. A rebuild is advised.\n"
            "A rebuild would read DB.DAT and keep 36 records, dropping 4 (3 deleted, 1 suspect).");
}

TEST(JsonReportTest, EscapesText) {
  DatabaseCheck check = With({});
  check.findings.push_back({Severity::kNote, "A\"B", "c", "line\n\x01", false});
  const std::string json = JsonReport(check, kNames);
  EXPECT_NE(json.find(R"("file": "A\"B")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("text": "line\u000a\u0001")"), std::string::npos) << json;
}

}  // namespace
}  // namespace tsfx::checker

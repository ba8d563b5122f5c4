/*
 * Holds the code table to the engine's constants and to the manual page, both read from the source
 * tree as text while the tests run. Because the codes are taken from the header's own lines, a new
 * constant without a row fails here and no second list has to be kept. The remaining tests compare
 * the printed words with fixed strings, including database names that need quotes.
 */
#include "frontend/codes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "engine/core/status.h"

namespace tsfx::frontend {
namespace {

// A file that cannot be opened gives an empty string and no error, so callers have to check for
// content that must be there. Binary mode keeps the line ends as stored, which the exact
// comparison of the page needs.
std::string ReadSourceFile(const std::string& path) {
  std::ifstream in(std::string(TSFX_SOURCE_DIR) + "/" + path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every code the engine names, read from its one header.
std::set<int> CodesOfTheEngine() {
  std::istringstream header(ReadSourceFile("engine/core/status.h"));
  // A constant counts when its line begins with exactly these words and holds its number too; one
  // declared in another form would be passed over.
  const std::string start = "inline constexpr int16_t kErr";
  std::set<int> codes;
  for (std::string line; std::getline(header, line);) {
    if (!line.starts_with(start)) continue;
    const size_t equals = line.find(" = ");
    // Skips the three characters of " = "; stoi then stops at the first character that is no
    // digit, so "10410;" gives 10410.
    if (equals != std::string::npos) codes.insert(std::stoi(line.substr(equals + 3)));
  }
  return codes;
}

TEST(CodeTableTest, ExplainsEveryCodeOfTheEngineOnceInOrder) {
  const std::set<int> engine_codes = CodesOfTheEngine();
  // Tells an unreadable or differently laid out header apart from a table that lacks rows.
  ASSERT_GT(engine_codes.size(), 40u) << "status.h was not read";
  std::set<int> table_codes;
  int previous = 0;
  for (const CodeText& row : CodeTable()) {
    // Strictly greater than the row before, so a repeated code fails as well as a misplaced one.
    EXPECT_GT(row.code, previous) << "out of order or twice";
    previous = row.code;
    table_codes.insert(row.code);
    EXPECT_FALSE(row.what.empty()) << row.code;
    EXPECT_FALSE(row.way_out.empty()) << row.code;
    EXPECT_NE(row.what.back(), '.') << row.code;
    EXPECT_NE(row.way_out.back(), '.') << row.code;
  }
  // Works both ways: an engine code without a row fails, and so does a row for a code the engine
  // does not name.
  EXPECT_EQ(table_codes, engine_codes);
}

TEST(CodeTableTest, ExplainsTheLogCodesByTheirIoError) {
  ASSERT_TRUE(ExplainCode(engine::kErrLogBase + 101).has_value());
  EXPECT_EQ(ExplainCode(engine::kErrLogBase + 101)->code, engine::kErrLogBase);
  EXPECT_NE(ExplanationText(*ExplainCode(9601), 9601).find("(here I/O error 101)"),
            std::string::npos);
  EXPECT_FALSE(ExplainCode(12345).has_value());
  EXPECT_FALSE(ExplainCode(0).has_value());
  EXPECT_FALSE(ExplainCode(-1).has_value());
}

TEST(CodeTableTest, ExplanationSaysWhatHappenedAndWhatToDo) {
  EXPECT_EQ(
      ExplanationText(*ExplainCode(engine::kErrNothingToRebuild), engine::kErrNothingToRebuild),
      "IsamError 10410: Nothing to rebuild: there is no NAME.DAT, no NAME.SAV and no save "
      "name of its own.\nWhat to do: Check the name typed and the directory (the name is "
      "found whatever its case; .DAT may be left out). Nothing was changed.\n");
}

struct NamesCase {
  const char* name;
  const char* words;
  const char* with_names;
};

TEST(CodeTableTest, PutsTheDatabasesFilesIntoTheWords) {
  for (const NamesCase& c : {
           NamesCase{"SAMPLE", "NAME.SAV and NAME.DAT; tsfx-check NAME",
                     "SAMPLE.SAV and SAMPLE.DAT; tsfx-check SAMPLE"},
           NamesCase{"dir/db", "NAME.IX NAME.DIA NAME.MSG", "dir/db.IX dir/db.DIA dir/db.MSG"},
           NamesCase{"D;I;S", "NAME.DAT NAME.IX NAME.SAV NAME", "D.DAT I.IX S.SAV 'D;I;S'"},
           // A name holding NAME is put in once, never replaced again.
           NamesCase{"MYNAME", "NAME.DAT NAME", "MYNAME.DAT MYNAME"},
           NamesCase{"it's", "tsfx-check NAME", "tsfx-check 'it'\\''s'"},
       }) {
    EXPECT_EQ(WithNames(c.words, c.name), c.with_names) << c.name;
  }
}

TEST(CodeTableTest, FailureLineIsOneLineWithTheFiles) {
  const std::string line = FailureLine(engine::kErrSavedCopyExists, "db");
  EXPECT_EQ(line.find("tsfx: IsamError 10465: both db.SAV and db.DAT exist"), 0u) << line;
  EXPECT_NE(line.find("Run tsfx-check db:"), std::string::npos) << line;
  // The first newline is also the last character, so there is no second line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const std::string unknown = FailureLine(12345, "db");
  EXPECT_EQ(unknown.find("tsfx: IsamError 12345: "), 0u);
  EXPECT_EQ(unknown.find('\n'), unknown.size() - 1);
}

// The manual page's table is this table. With TSFX_UPDATE_DOCS=1 the test
// writes it into the page (after a row was added) instead of failing.
TEST(CodeTableTest, ManualPageCarriesTheTable) {
  const std::string begin =
      ".\\\" The code table, made from the program's own (frontend/codes.cc).\n";
  const std::string end = ".\\\" The end of the code table.\n";
  std::string page = ReadSourceFile("docs/man/tsfx.1");
  const size_t from = page.find(begin);
  const size_t to = page.find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  const std::string table = CodeTableRoff();
  // The start marker includes its newline and the slice stops right before the end marker, so it
  // should equal the generated table exactly.
  const std::string in_page = page.substr(from + begin.size(), to - from - begin.size());
  const char* update = std::getenv("TSFX_UPDATE_DOCS");
  if (in_page != table && update != nullptr && std::string(update) == "1") {
    page.replace(from + begin.size(), in_page.size(), table);
    std::ofstream(std::string(TSFX_SOURCE_DIR) + "/docs/man/tsfx.1", std::ios::binary) << page;
    // Leaves the test here, because in_page still holds the old table and the comparison below
    // would fail. The next run checks the page as written.
    GTEST_SKIP() << "docs/man/tsfx.1 updated";
  }
  EXPECT_EQ(in_page, table) << "run with TSFX_UPDATE_DOCS=1 to write the table into the page";
  for (const int code : CodesOfTheEngine()) {
    if (code == engine::kErrLogBase) continue;
    // The .B in front and the newline behind tie the match to an entry's tag, so a number
    // mentioned in the words does not count.
    EXPECT_NE(in_page.find(".B " + std::to_string(code) + "\n"), std::string::npos) << code;
  }
}

}  // namespace
}  // namespace tsfx::frontend

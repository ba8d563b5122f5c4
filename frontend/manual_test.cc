// The manual pages say what the programs do with the records a rebuild
// drops, and where to turn for them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tsfx::frontend {
namespace {

// A path that cannot be opened gives an empty string, not an error, so a missing page shows up as
// phrases not found in the tests below.
std::string ReadSourceFile(const std::string& path) {
  std::ifstream in(std::string(TSFX_SOURCE_DIR) + "/" + path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text of a section, from its heading to the next one.
std::string Section(const std::string& page, const std::string& name) {
  // The line end is part of the match, so a longer heading that merely starts with the same words
  // is not taken for this one.
  const size_t from = page.find(".SH " + name + "\n");
  if (from == std::string::npos) return {};
  // The result stops before the line end that precedes the next heading. A phrase that ends in
  // "\n" is therefore not found when it stands on the last line of a section other than the page's
  // last.
  const size_t to = page.find("\n.SH ", from + 1);
  return page.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

TEST(ManualPagesTest, TsfxSaysWhatBecomesOfTheDroppedRecords) {
  const std::string page = ReadSourceFile("docs/man/tsfx.1");
  const std::string description = Section(page, "DESCRIPTION");
  // This also holds for an empty section; the phrases required below are what catch a missing page
  // or heading.
  EXPECT_EQ(description.find("is deleted and dropped"), std::string::npos);
  for (const char* words :
       {".I suspect\n", ".I partial\n", ".I deleted\n", ".IR NAME.DRP ,\n",
        ".B \\-\\-keep\\-deleted\n", ".BR tsfx\\-dump (1)\n", ".BR tsfx\\-load (1)\n"}) {
    EXPECT_NE(description.find(words), std::string::npos) << words;
  }
  EXPECT_NE(Section(page, "FILES").find(".I NAME.DRP\n"), std::string::npos);
  const std::string see_also = Section(page, "SEE ALSO");
  for (const char* page_name : {"tsfx\\-check (1)", "tsfx\\-dump (1)", "tsfx\\-load (1)"}) {
    EXPECT_NE(see_also.find(page_name), std::string::npos) << page_name;
  }
}

TEST(ManualPagesTest, TsfxCheckDefinesTheClassesAsTheClassificationDoes) {
  const std::string description = Section(ReadSourceFile("docs/man/tsfx-check.1"), "DESCRIPTION");
  EXPECT_EQ(description.find("records (not on it"), std::string::npos);
  // Some phrases run across a line end, so refilling the page's paragraphs fails the test even
  // when the wording stays the same.
  for (const char* words :
       {".I live\n(its first four bytes are zero)", ".I deleted\n(on the free chain",
        "only when that chain is broken, or its length disagrees with the header's\nfree count",
        "plausible free link:\n\\-1, or the number of a slot the file holds",
        ".I suspect\n(any other", ".I partial\n(bytes after the last whole slot)"}) {
    EXPECT_NE(description.find(words), std::string::npos) << words;
  }
}

}  // namespace
}  // namespace tsfx::frontend

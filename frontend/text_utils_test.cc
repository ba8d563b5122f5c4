/*
 * Pins down the text functions at their edges: counts around zero, the neighbours of "a" and "z",
 * names at the length limit, and control characters at the start and end of a name. JustName and
 * DatabaseNameFromInput run over one shared table, which shows where their results part.
 */
#include "frontend/text_utils.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tsfx::frontend {
namespace {

TEST(BlanksTest, GivesNBlanksAndNothingBelowOne) {
  EXPECT_EQ(Blanks(-1), "");
  EXPECT_EQ(Blanks(0), "");
  EXPECT_EQ(Blanks(1), " ");
  EXPECT_EQ(Blanks(15), std::string(15, ' '));
}

TEST(UpCaseLetterTest, ChangesOnlyAToZ) {
  EXPECT_EQ(UpCaseLetter('a'), 'A');
  EXPECT_EQ(UpCaseLetter('y'), 'Y');
  EXPECT_EQ(UpCaseLetter('z'), 'Z');
  EXPECT_EQ(UpCaseLetter('Y'), 'Y');
  // The backquote and the brace are the characters just before "a" and just after "z", so a range
  // that is off by one fails here.
  EXPECT_EQ(UpCaseLetter('`'), '`');
  EXPECT_EQ(UpCaseLetter('{'), '{');
  EXPECT_EQ(UpCaseLetter(0x84), 0x84);  // the answer key is not folded by the case map
  EXPECT_EQ(UpCaseLetter(0), 0);
}

TEST(UpperCaseTest, FoldsTheAccentedLettersOfTheCodePage) {
  EXPECT_EQ(UpperCase("db.dat"), "DB.DAT");
  // u umlaut, e acute, a umlaut, n tilde; the half block has no case.
  EXPECT_EQ(UpperCase("\x81\x82\x84\xA4\xDF"), "\x9A\x90\x8E\xA5\xDF");
}

// One input with both results: just_name loses directory and extension, database_name keeps the
// directory and loses the extension only when ".DAT" occurs.
struct NameCase {
  const char* typed;
  const char* just_name;
  const char* database_name;

  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.typed; }
};

class NameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameTest, DropsTheExtensionOnlyForDatNamesAndKeepsTheDirectory) {
  EXPECT_EQ(JustName(GetParam().typed), GetParam().just_name);
  EXPECT_EQ(DatabaseNameFromInput(GetParam().typed), GetParam().database_name);
}

// "DATA.IX" separates the two functions: JustName gives "DATA", while the database name stays as
// typed. "MY.DATA" is cut because ".DAT" need not be at the end. In "dir.dat/x" the dot belongs to
// the directory and must survive.
INSTANTIATE_TEST_SUITE_P(
    Names, NameTest,
    ::testing::Values(
        NameCase{"test.dat", "test", "test"}, NameCase{"C:\\DB\\TEST.DAT", "TEST", "C:\\DB\\TEST"},
        NameCase{"MY.DATA", "MY", "MY"}, NameCase{"DATA.Dat", "DATA", "DATA"},
        NameCase{"/srv/db/data.dat", "data", "/srv/db/data"}, NameCase{"A:B.OLD.DAT", "B", "A:B"},
        NameCase{"..\\x.dat", "x", "..\\x"}, NameCase{"../up/Sample.Dat", "Sample", "../up/Sample"},
        NameCase{"dir.dat/x", "x", "dir.dat/x"},
        NameCase{"DB;D:\\X\\IDX.DAT", "IDX", "DB;D:\\X\\IDX"}, NameCase{"DATA", "DATA", "DATA"},
        NameCase{"DATA.IX", "DATA", "DATA.IX"}, NameCase{"C:\\X\\DATA", "DATA", "C:\\X\\DATA"},
        NameCase{"BASE;IDX;D:\\KEEP\\BASE", "BASE", "BASE;IDX;D:\\KEEP\\BASE"},
        NameCase{"", "", ""}));

TEST(JustNameTest, KeepsAtMost64Characters) {
  const std::string long_name(70, 'N');
  EXPECT_EQ(JustName("C:\\" + long_name), std::string(64, 'N'));
  // The name fills the limit exactly, so the extension is already gone before the dot is searched
  // for.
  EXPECT_EQ(JustName(std::string(64, 'N') + ".DAT"), std::string(64, 'N'));
}

// The byte is an int so that -1 can mean that no control character is expected; the position is
// then not looked at.
struct ControlCase {
  std::string name;
  int byte;      // -1: none
  int position;  // 0-based
};

TEST(ControlCharacterTest, FindsTheFirstByteBelowBlankOrDelete) {
  // The explicit length 14 keeps the final NUL, which a string made from the bare literal would
  // lose: 13 characters, then the NUL at position 13. "A\tB\x01" holds two control characters, and
  // the tab at 1 must win.
  for (const ControlCase& c :
       {ControlCase{"SAMPLE", -1, 0}, ControlCase{"", -1, 0}, ControlCase{"D\x81T \xFF", -1, 0},
        ControlCase{std::string("SAMPLE;VICTIM\0", 14), 0, 13}, ControlCase{"A\tB\x01", 9, 1},
        ControlCase{"DB\r", 13, 2}, ControlCase{"\x7F", 0x7F, 0}, ControlCase{"X\x1F", 0x1F, 1}}) {
    SCOPED_TRACE(c.name);
    const std::optional<ControlCharacter> found = FirstControlCharacter(c.name);
    ASSERT_EQ(found.has_value(), c.byte >= 0);
    // Nothing to compare for a clean name; the loop goes on to the next case.
    if (!found) continue;
    EXPECT_EQ(found->byte, c.byte);
    EXPECT_EQ(found->position, static_cast<size_t>(c.position));
  }
  // Positions count from 0 inside the program and from 1 in the message, so 13 is shown as 14.
  EXPECT_EQ(ControlCharacterWords({0, 13}),
            "the name holds the control character 0x00 at position 14");
}

}  // namespace
}  // namespace tsfx::frontend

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

struct NameCase {
  const char* typed;
  const char* just_name;
  const char* database_name;

  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.typed; }
};

class NameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameTest, DropsDriveDirectoryAndExtensionOnlyForDatNames) {
  EXPECT_EQ(JustName(GetParam().typed), GetParam().just_name);
  EXPECT_EQ(DatabaseNameFromInput(GetParam().typed), GetParam().database_name);
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameTest,
    ::testing::Values(NameCase{"test.dat", "test", "test"},
                      NameCase{"C:\\DB\\TEST.DAT", "TEST", "TEST"}, NameCase{"MY.DATA", "MY", "MY"},
                      NameCase{"DATA.Dat", "DATA", "DATA"},
                      NameCase{"/srv/tarsil/data.dat", "data", "data"},
                      NameCase{"A:B.OLD.DAT", "B", "B"}, NameCase{"..\\x.dat", "x", "x"},
                      NameCase{"DATA", "DATA", "DATA"}, NameCase{"DATA.IX", "DATA", "DATA.IX"},
                      NameCase{"C:\\X\\DATA", "DATA", "C:\\X\\DATA"},
                      NameCase{"BASE;IDX;D:\\KEEP\\BASE", "BASE", "BASE;IDX;D:\\KEEP\\BASE"},
                      NameCase{"", "", ""}));

TEST(JustNameTest, KeepsAtMost64Characters) {
  const std::string long_name(70, 'N');
  EXPECT_EQ(JustName("C:\\" + long_name), std::string(64, 'N'));
  EXPECT_EQ(JustName(std::string(64, 'N') + ".DAT"), std::string(64, 'N'));
}

}  // namespace
}  // namespace tsfx::frontend

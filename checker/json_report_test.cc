// The JSON form of the report: its format number, its strings (UTF-8 as it
// is, any other byte as the character code page 437 shows for it) and its
// times.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "checker/report.h"

namespace tsfx::checker {
namespace {

using engine::check::DatabaseCheck;

const HostNames kNames{"db.dat", "DB.IX", "DB.SAV", "db"};

struct StringCase {
  const char* name;
  std::string path;
  std::string json;
};

TEST(JsonReportTest, PassesUtf8AndEscapesEveryOtherByteAsItsCodePageCharacter) {
  for (const StringCase& c : {
           StringCase{"Ascii", "DB.DAT", "\"DB.DAT\""},
           StringCase{"Utf8", "caf\xC3\xA9/\xE2\x94\x80\xF0\x9F\x98\x80",
                      "\"caf\xC3\xA9/\xE2\x94\x80\xF0\x9F\x98\x80\""},
           StringCase{"CodePageBytes", "caf\x82\xC4", "\"caf\\u00e9\\u2500\""},
           StringCase{"OverlongForm", "\xC0\xAF", "\"\\u2514\\u00bb\""},
           StringCase{"Surrogate", "\xED\xA0\x80", "\"\\u03c6\\u00e1\\u00c7\""},
           StringCase{"CutShort", "\xE2\x94", "\"\\u0393\\u00f6\""},
           StringCase{"ControlAndQuote", "a\t\"\\\x7F", "\"a\\u0009\\\"\\\\\\u007f\""},
       }) {
    SCOPED_TRACE(c.name);
    DatabaseCheck check;
    check.data.path = c.path;
    const std::string json = JsonReport(check, kNames);
    EXPECT_NE(json.find("\"data\": {\"path\": " + c.json + ","), std::string::npos) << json;
  }
}

TEST(JsonReportTest, CarriesItsFormatAndIsoTimesWithTheirOffset) {
  DatabaseCheck check;
  check.data.path = "DB.DAT";
  check.data.present = true;
  check.data.modified_ns = int64_t{1767100000} * 1000000000;
  const std::string json = JsonReport(check, kNames);
  EXPECT_EQ(json.find("{\n  \"format\": 1,\n"), 0u) << json;
  EXPECT_TRUE(std::regex_search(
      json, std::regex(R"("modified_time": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d")")))
      << json;
}

}  // namespace
}  // namespace tsfx::checker

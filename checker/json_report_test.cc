// The JSON form of the report: its format number, its strings (UTF-8 as it
// is, any other byte as the character code page 437 shows for it) and its
// times.
#include <gtest/gtest.h>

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
  const std::string key = "\"modified_time\": \"";
  const size_t at = json.find(key);
  ASSERT_NE(at, std::string::npos) << json;
  // 2026-12-30T13:06:40+00:00: digits where the form has them.
  const std::string time = json.substr(at + key.size(), 25);
  const std::string form = "dddd-dd-ddTdd:dd:dd+dd:dd";
  for (size_t i = 0; i < form.size(); ++i) {
    if (form[i] == 'd') {
      EXPECT_TRUE(time[i] >= '0' && time[i] <= '9') << time;
    } else if (form[i] == '+') {
      EXPECT_TRUE(time[i] == '+' || time[i] == '-') << time;
    } else {
      EXPECT_EQ(time[i], form[i]) << time;
    }
  }
  EXPECT_EQ(json[at + key.size() + 25], '"') << time;
}

}  // namespace
}  // namespace tsfx::checker

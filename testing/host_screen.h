// What the program shows before its question, as the tests expect it on the
// screen: the banner, with its rule of 73 horizontal lines given in the
// form the screen receives (code page 437 bytes, or their UTF-8 form on a
// terminal).
#ifndef TSFX_TESTING_HOST_SCREEN_H_
#define TSFX_TESTING_HOST_SCREEN_H_

#include <string>

namespace tsfx::testing {

inline std::string ExpectedBanner(const std::string& rule_character) {
  std::string banner = "TSFX (TARSIL database repair/rebuild utility)";
  banner += std::string(16, ' ');
  banner += "Version 3.1\r\n";
  for (int i = 0; i < 73; ++i) banner += rule_character;
  banner +=
      "\r\n\r\n"
      "TSFX will rebuild/repair a TARSIL 8.10 or later database.  You should \r\n"
      "run this if you suspect your database has become corrupted (due to disk \r\n"
      "failure or other uncommon problems). \r\n"
      "\r\n"
      "The program will rebuild your database (ignoring records flagged for \r\n"
      "deletion), then rebuild the index file structure.  You will need to run\r\n"
      "TARSIL when this process completes--selecting the 'REBUILD INDEXES' option\r\n"
      "on the Maintenance sub-menu.\r\n"
      "\r\n";
  return banner;
}

}  // namespace tsfx::testing

#endif  // TSFX_TESTING_HOST_SCREEN_H_

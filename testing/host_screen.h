// What the program shows, as the tests expect it on the screen: the banner,
// with its rule of 73 horizontal lines given in the form the screen
// receives (code page 437 bytes, or their UTF-8 form on a terminal), the
// question and the prompt, the lines of a rebuild, and the terminal's
// control sequences around them.
#ifndef TSFX_TESTING_HOST_SCREEN_H_
#define TSFX_TESTING_HOST_SCREEN_H_

#include <string>

namespace tsfx::testing {

inline const std::string kClear = "\x1b[H\x1b[2J";
inline const std::string kHideCursor = "\x1b[?25l";
inline const std::string kShowCursor = "\x1b[?25h";

inline const std::string kQuestion = "Do you want to continue (y/n)? ";
inline const std::string kNamePrompt = "Enter name of database (*.DAT extension is assumed): ";
inline const std::string kHeaders =
    "Number of records reclaimed will be followed by report on index prebuild\r\n\r\n\r\n"
    "               <- records added";
inline const std::string kBlankedLine = "\r                                                  \r";
// The completion message; a run that kept no records ends it with a blank
// line (kCompletion), one that kept some with the line saying where.
inline const std::string kCompletionMessage =
    "\r\n\r\nTSFX repair/rebuild complete. Now run TS and reindex file.\r\n";
inline const std::string kCompletion = kCompletionMessage + "\r\n";

// The key pass over two records on a terminal: ten calls, the halfway
// message on the last five, the spinner (upper, lower half block) in
// column 1.
inline std::string TwoRecordKeyPass() {
  const std::string skimming = kBlankedLine + "  skimming file, beginning index prebuild\r";
  const std::string halfway = kBlankedLine + "  index prebuild 50% completed...        \r";
  const std::string up = "\r\u2580\r";
  const std::string down = "\r\u2584\r";
  return skimming + up + down + up + down + up + halfway + down + halfway + up + halfway + down +
         halfway + up + halfway + down;
}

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

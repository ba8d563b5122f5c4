/*
 * Turns the arguments of tsfx into a ParsedCommandLine and words the messages for refused ones.
 * The scan goes through getopt_long, whose state is global (optind, optopt, optarg); the two
 * message functions read that state, so they must be called right after the refusal and before
 * another scan. Names met during the scan and names left after "--" both go through TakeName.
 * Checks that depend on several options wait until the whole line has been read.
 */
#include "frontend/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace tsfx::frontend {
namespace {

// The values getopt_long returns for the long options without a letter.
enum : int { kExplain = 256, kKeepDeleted };

// "-": every other argument comes back in its place (as option 1), so the
// first bad argument is the first one written; ":": a missing value is
// told apart from an unknown option.
constexpr char kShortOptions[] = "-:hVy";
// The last field is what getopt_long returns, so a long option with a letter shares the case of
// its short form. The row of nulls marks the end of the table for getopt_long.
constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"yes", no_argument, nullptr, 'y'},
    {"explain", required_argument, nullptr, kExplain},
    {"keep-deleted", no_argument, nullptr, kKeepDeleted},
    {nullptr, 0, nullptr, 0},
};

// The operand: the database's name, once.
[[nodiscard]] bool TakeName(const char* arg, ParsedCommandLine& parsed) {
  // The test is for presence, not for text: an empty first name counts as given, and a second name
  // is still refused.
  if (parsed.options.name.has_value()) {
    parsed.error = std::string("unexpected argument ") + arg + " (one NAME only)";
    return false;
  }
  parsed.options.name = arg;
  return true;
}

}  // namespace

const char kTsfxUsage[] =
    "usage: tsfx [--keep-deleted]\n"
    "       tsfx --yes [--keep-deleted] NAME\n"
    "       tsfx --explain N|all\n"
    "       tsfx --help | --version\n";

const char kTsfxHelp[] =
    "\n"
    "Repairs and rebuilds a database of the host application: NAME.DAT is moved\n"
    "aside to NAME.SAV, fresh NAME.DAT and NAME.IX files are made, every live\n"
    "record is copied (deleted ones are dropped), and the indexes are left empty\n"
    "for the host application to rebuild. Without --yes the program asks whether\n"
    "to go on and for the name of the database (input may come from a pipe).\n"
    "\n"
    "  -y, --yes NAME    answer the question and rebuild NAME (a script's form)\n"
    "      --keep-deleted  keep deleted records as well as damaged ones in NAME.DRP\n"
    "      --explain N   what IsamError N means and what to do (all: every code)\n"
    "  -h, --help        show this help\n"
    "  -V, --version     show the version\n"
    "\n"
    "To see first what is wrong and what a rebuild would drop: tsfx-check NAME.\n"
    "\n"
    "Exit status: 0 rebuilt (or declined), 1 the rebuild failed or did not start\n"
    "(standard error says why), 2 a critical error answered abort, 64 usage error,\n"
    "100 standard input could not be read, 101 the screen could not be written,\n"
    "130 interrupted. See tsfx(1).\n";

std::string WrittenOption(int argc, char** argv, int letter) {
  // A short letter is named from the value itself, because its argument may hold several: for
  // "-yq" the message must say "-q". Zero (an unknown long option) and values from 256 up go on to
  // the argument as written.
  if (letter != 0 && letter < 256) return std::string("-") + static_cast<char>(letter);
  // After a long option optind has moved past it, so the option stands one place before.
  const int at = optind - 1;
  if (at <= 0 || at >= argc) return "?";
  const std::string_view arg = argv[at];
  return std::string(arg.substr(0, arg.find('=')));
}

std::string RefusedOptionMessage(int argc, char** argv) {
  const std::string_view arg = optind > 0 && optind <= argc ? argv[optind - 1] : "";
  // GNU getopt_long leaves optopt at 0 for an unknown long option, but sets it to the option's
  // value when a known one is given an unwanted "=value". So "--yes=no" takes this branch, while
  // "--colour=red" is reported as unknown.
  if (optopt != 0 && arg.starts_with("--") && arg.find('=') != std::string_view::npos) {
    // Passing 0 rather than optopt names the option in its long form, "--yes", instead of "-y".
    return WrittenOption(argc, argv, 0) + " takes no value";
  }
  return "unknown option " + WrittenOption(argc, argv, optopt);
}

bool StreamWritten(std::FILE* stream, std::string_view program, std::string_view what) {
  // The flush comes first because buffered bytes may fail only when they are sent; ferror then
  // finds a failure of an earlier write that the flush itself would not report.
  const bool failed = std::fflush(stream) != 0 || std::ferror(stream) != 0;
  if (failed) {
    std::fprintf(stderr, "%.*s: %.*s could not be written (%s)\n", static_cast<int>(program.size()),
                 program.data(), static_cast<int>(what.size()), what.data(), std::strerror(errno));
  }
  return !failed;
}

ParsedCommandLine ParseTsfxCommandLine(int argc, char** argv) {
  ParsedCommandLine parsed;
  TsfxOptions& o = parsed.options;
  optind = 0;  // a fresh scan (GNU getopt), also when called again
  // Keeps getopt_long from printing messages of its own; the caller gets the text in parsed.error.
  opterr = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'h':
        o.help = true;
        break;
      case 'V':
        o.version = true;
        break;
      case 'y':
        o.yes = true;
        break;
      case kExplain:
        o.explain = optarg;
        break;
      case kKeepDeleted:
        o.keep_deleted = true;
        break;
      // For "--explain" without a value optopt is 256, so WrittenOption takes the name from the
      // argument itself.
      case ':':
        parsed.error = WrittenOption(argc, argv, optopt) + " needs a value";
        return parsed;
      case 1:
        if (!TakeName(optarg, parsed)) return parsed;
        break;
      default:
        parsed.error = RefusedOptionMessage(argc, argv);
        return parsed;
    }
  }
  // What follows "--" is not returned by the scan. In "-y -- -ODD" the name "-ODD" is picked up
  // here.
  for (int i = optind; i < argc; ++i) {
    if (!TakeName(argv[i], parsed)) return parsed;
  }
  // Checked only after the scan, since --yes may follow the name. It comes before the return for
  // --help, so a stray name is an error there too.
  if (o.name.has_value() && !o.yes) {
    parsed.error = "unexpected argument " + *o.name + " (a NAME is given with --yes)";
    return parsed;
  }
  // These forms need no name, so the demands of --yes below do not apply to them.
  if (o.help || o.version || o.explain.has_value()) return parsed;
  if (o.yes && !o.name.has_value()) parsed.error = "--yes needs a NAME";
  // An empty argument passes the check above because the name has a value, though one of no
  // characters.
  if (o.name.has_value() && o.name->empty()) parsed.error = "an empty NAME";
  return parsed;
}

}  // namespace tsfx::frontend

// tsfx-load: a database from a dump of tsfx-dump's hex form, or records of a
// dump added to an existing database.
//
//   tsfx-load DUMP NAME
//   tsfx-load --add --slots=LIST DUMP NAME
//   tsfx-load --add --suspect DUMP NAME
//
// Options are parsed with getopt_long ("--opt=value" and "--opt value",
// unique prefixes, "--"); the first bad argument is the one named.
// Exit status: 0 done, 1 refused or failed (nothing written, unless the
// message says what was), 3 done but standard output could not be written
// (the report then on standard error), 64 usage error.
#include <getopt.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dump/load.h"
#include "engine/isam/isam.h"
#include "frontend/dialogue.h"
#include "frontend/options.h"
#include "platform/dos/host_dos.h"
#include "platform/heap/bounded_heap.h"

#ifndef TSFX_VERSION
#define TSFX_VERSION "unknown"
#endif

namespace {

constexpr int kExitFailed = 1;
// Done, but the report of what was done could not be written to standard
// output (a closed pipe): said on standard error.
constexpr int kExitReportLost = 3;
constexpr int kExitUsage = 64;
constexpr uint32_t kHeapSize = 4u << 20;

constexpr char kUsage[] =
    "usage: tsfx-load DUMP NAME\n"
    "       tsfx-load --add --slots=LIST DUMP NAME\n"
    "       tsfx-load --add --suspect DUMP NAME\n"
    "       tsfx-load --help | --version\n";
constexpr char kHelp[] =
    "Makes a new database NAME from a dump of tsfx-dump's hex form, or adds chosen\n"
    "records of a dump to the existing database NAME. The dump is checked whole\n"
    "before anything is written.\n"
    "\n"
    "  DUMP                the dump (tsfx-dump's hex form)\n"
    "  NAME                the database, the extension .DAT optional\n"
    "      --add           add records to the existing database NAME\n"
    "      --slots=LIST    with --add: the records of these slots, e.g. 7,12-14;\n"
    "                      SLOT@RUN (6@1) takes a slot of one run of a file of\n"
    "                      kept records\n"
    "      --suspect       with --add: every suspect record of the dump\n"
    "  -h, --help          show this help\n"
    "  -V, --version       show the version\n"
    "\n"
    "Exit status: 0 done, 1 refused or failed (nothing written, unless the message\n"
    "says what was), 3 done but the report could not be written to standard output\n"
    "(a closed pipe; the report then goes to standard error), 64 usage error.\n"
    "See tsfx-load(1).\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "tsfx-load: %s\n%s", why.c_str(), kUsage);
  return kExitUsage;
}

enum : int { kAdd = 256, kSuspect, kSlots };

constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},           {"version", no_argument, nullptr, 'V'},
    {"add", no_argument, nullptr, kAdd},           {"suspect", no_argument, nullptr, kSuspect},
    {"slots", required_argument, nullptr, kSlots}, {nullptr, 0, nullptr, 0},
};

// "-": operands come back in their place, so the first bad argument is the
// first one written; ":": a missing value is told apart.
constexpr char kShortOptions[] = "-:hV";

struct Options {
  bool help = false;
  bool version = false;
  tsfx::dump::LoadOptions load;
  std::vector<std::string> operands;
};

// The options, or the message of the first bad argument.
std::optional<std::string> ParseCommandLine(int argc, char** argv, Options& o) {
  optind = 0;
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
      case kAdd:
        o.load.add = true;
        break;
      case kSuspect:
        o.load.suspect = true;
        break;
      case kSlots:
        if (!tsfx::dump::ParseSlotChoices(optarg, o.load.slots)) {
          return "a bad slot list " + std::string(optarg);
        }
        break;
      case 1:
        o.operands.emplace_back(optarg);
        break;
      case ':':
        return tsfx::frontend::WrittenOption(argc, argv, optopt) + " needs a LIST";
      default:
        return tsfx::frontend::RefusedOptionMessage(argc, argv);
    }
  }
  for (int i = optind; i < argc; ++i) o.operands.emplace_back(argv[i]);
  if (o.help || o.version) return std::nullopt;
  if (o.operands.size() > 2) {
    return "unexpected argument " + o.operands[2] + " (DUMP and NAME only)";
  }
  if (o.operands.size() != 2) return std::string("DUMP and NAME are needed");
  const tsfx::dump::LoadOptions& load = o.load;
  if (!load.add && (load.suspect || !load.slots.empty())) {
    return std::string("--slots and --suspect go with --add");
  }
  if (load.add && !load.suspect && load.slots.empty()) {
    return std::string("--add needs --slots=LIST or --suspect");
  }
  if (load.suspect && !load.slots.empty()) return std::string("--slots or --suspect, not both");
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe is a failed write, said and given an exit status, not a
  // silent death.
  std::signal(SIGPIPE, SIG_IGN);
  Options parsed;
  if (const std::optional<std::string> why = ParseCommandLine(argc, argv, parsed)) {
    return Usage(*why);
  }
  if (parsed.help) {
    std::fputs(kUsage, stdout);
    std::fputs("\n", stdout);
    std::fputs(kHelp, stdout);
    return tsfx::frontend::StreamWritten(stdout, "tsfx-load", "standard output") ? 0 : kExitFailed;
  }
  if (parsed.version) {
    std::printf("tsfx-load %s\n", TSFX_VERSION);
    return tsfx::frontend::StreamWritten(stdout, "tsfx-load", "standard output") ? 0 : kExitFailed;
  }
  const tsfx::dump::LoadOptions& options = parsed.load;
  const std::vector<std::string>& operands = parsed.operands;

  static tsfx::platform::HostDos dos;
  static tsfx::platform::BoundedHeap heap(kHeapSize);
  tsfx::engine::InitializeEngineUnit(&dos, &heap);
  tsfx::engine::StartEngine(false, tsfx::frontend::kMemoryReserve, 0);
  if (!tsfx::engine::IsamSuccess) {
    std::fprintf(stderr, "tsfx-load: insufficient memory\n");
    return kExitFailed;
  }
  std::vector<std::string> report;
  const std::string why = tsfx::dump::LoadDump(operands[0], operands[1], options, report);
  for (const std::string& line : report) std::printf("%s\n", line.c_str());
  const bool reported = tsfx::frontend::StreamWritten(stdout, "tsfx-load", "standard output");
  tsfx::engine::StopEngine();
  tsfx::engine::ShutdownEngineUnit();
  // What was done is not lost with the report.
  if (!reported) {
    for (const std::string& line : report) std::fprintf(stderr, "tsfx-load: %s\n", line.c_str());
  }
  if (!why.empty()) {
    std::fprintf(stderr, "tsfx-load: %s\n", why.c_str());
    return kExitFailed;
  }
  return reported ? 0 : kExitReportLost;
}

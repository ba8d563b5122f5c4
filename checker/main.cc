// tsfx-check: checks a database of the host application without changing
// it, says what is wrong and what a rebuild would keep and drop.
//
//   tsfx-check [--json] [--dump-dropped FILE|-] NAME
//
// NAME is taken as tsfx takes it: "DATA", "DATA;INDEX" or
// "DATA;INDEX;SAVE", the extension .DAT optional. Every file is opened
// shared and read-only. Options are parsed with getopt_long ("--opt=value"
// and "--opt value", unique prefixes, "--"); the first bad argument is the
// one named. With "--dump-dropped -" the dump goes to standard output and
// the text report to standard error. Exit codes: 0 no problem, 4 problems
// found, 8 a file could not be read or the report or the dump could not be
// written (said on standard error), 12 both, 16 a usage error.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "checker/report.h"
#include "engine/check/database_check.h"
#include "engine/core/names.h"
#include "engine/isam/isam.h"
#include "frontend/options.h"
#include "frontend/text_utils.h"
#include "host/host_layout.h"
#include "platform/console/console.h"
#include "platform/dos/host_dos.h"
#include "platform/dos/host_names.h"
#include "platform/dos/host_path.h"
#include "platform/heap/bounded_heap.h"

#ifndef TSFX_VERSION
#define TSFX_VERSION "unknown"
#endif

namespace {

using tsfx::checker::kExitUnreadable;
using tsfx::checker::kExitUsage;
using tsfx::frontend::RefusedOptionMessage;
using tsfx::frontend::StreamWritten;
using tsfx::frontend::WrittenOption;

constexpr uint32_t kHeapSize = 4u << 20;
constexpr int32_t kMemoryReserve = 75000;
constexpr int64_t kLargeFile = 16 << 20;  // progress is shown for files above this

constexpr char kUsage[] =
    "usage: tsfx-check [--json] [--dump-dropped FILE|-] NAME\n"
    "       tsfx-check --help | --version\n";
constexpr char kHelp[] =
    "Checks a database of the host application (NAME.DAT, NAME.IX, NAME.DIA and a\n"
    "NAME.SAV left by an interrupted rebuild) without changing a byte of it, says\n"
    "what is wrong, whether a rebuild is advised and what it would keep and drop.\n"
    "\n"
    "  NAME                 the database as tsfx takes it: DATA[;INDEX[;SAVE]],\n"
    "                       the extension .DAT optional\n"
    "      --json               the findings as JSON on standard output\n"
    "      --dump-dropped FILE  write every record a rebuild would drop to FILE, one\n"
    "                           line each: slot, deleted or suspect, the bytes in\n"
    "                           hex; - for standard output (the report then goes to\n"
    "                           standard error)\n"
    "  -h, --help               show this help\n"
    "  -V, --version            show the version\n"
    "\n"
    "Exit status: 0 no problem, 4 problems found (a rebuild is advised unless the\n"
    "report says otherwise), 8 a file could not be read or the report could not be\n"
    "written, 12 both, 16 usage error. See tsfx-check(1).\n";

// The command line: one table entry and one field per option.
struct CheckOptions {
  bool help = false;
  bool version = false;
  bool json = false;
  std::optional<std::string> dump_path;  // "-": standard output
  std::optional<std::string> name;
};

enum : int { kJson = 256, kDumpDropped };

constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"json", no_argument, nullptr, kJson},
    {"dump-dropped", required_argument, nullptr, kDumpDropped},
    {nullptr, 0, nullptr, 0},
};

// "-": operands come back in their place, so the first bad argument is the
// first one written; ":": a missing value is told apart.
constexpr char kShortOptions[] = "-:hV";

int UsageError(const std::string& why) {
  std::fprintf(stderr, "tsfx-check: %s\n%s", why.c_str(), kUsage);
  return kExitUsage;
}

// The options, or the message of the first bad argument.
std::optional<std::string> ParseCommandLine(int argc, char** argv, CheckOptions& o) {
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
      case kJson:
        o.json = true;
        break;
      case kDumpDropped:
        o.dump_path = optarg;
        break;
      case 1:
        if (o.name.has_value()) {
          return std::string("unexpected argument ") + optarg + " (one NAME only)";
        }
        o.name = optarg;
        break;
      case ':':
        return WrittenOption(argc, argv, optopt) + " needs a FILE";
      default:
        return RefusedOptionMessage(argc, argv);
    }
  }
  for (int i = optind; i < argc; ++i) {
    if (o.name.has_value()) {
      return std::string("unexpected argument ") + argv[i] + " (one NAME only)";
    }
    o.name = argv[i];
  }
  if (o.help || o.version) return std::nullopt;
  if (!o.name.has_value()) return std::string("no NAME given");
  if (o.name->empty()) return std::string("an empty NAME");
  if (o.dump_path.has_value() && o.dump_path->empty()) return std::string("an empty FILE");
  if (o.json && o.dump_path == "-") {
    return std::string("--json and --dump-dropped - cannot both write to standard output");
  }
  return std::nullopt;
}

// The engine's paths (code page 437) as the host names them, for the
// report.
void WithHostPaths(tsfx::engine::check::DatabaseCheck& check) {
  for (std::string* path :
       {&check.data.path, &check.index.path, &check.journal.path, &check.save.path}) {
    *path = tsfx::platform::HostNameOf(*path);
  }
  for (tsfx::engine::check::Finding& f : check.findings) {
    f.file = tsfx::platform::HostNameOf(f.file);
  }
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// An engine path as the host names it, found as the DOS services find it:
// "\" as "/", a drive prefix as the root, and each component whatever its
// case; a path naming nothing (or more than one entry) stays as it is.
std::string HostName(std::string path) {
  if (const std::optional<std::string> dos_path = tsfx::platform::DosNameOf(path)) {
    if (std::optional<std::string> found = tsfx::platform::FindHostPath(*dos_path)) return *found;
  }
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.size() >= 2 && path[1] == ':') path = path.substr(2);
  return path;
}

// What to answer tsfx's name question with: the name without ".DAT".
std::string NameToType(const std::string& name) {
  const size_t semicolon = name.find(';');
  std::string data = name.substr(0, semicolon);
  if (data.size() >= 4 &&
      EqualsIgnoringCase(std::string_view(data).substr(data.size() - 4), ".DAT")) {
    data.resize(data.size() - 4);
  }
  return semicolon == std::string::npos ? data : data + name.substr(semicolon);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Progress on standard error, one line rewritten in place.
class Progress {
 public:
  explicit Progress(bool shown) : shown_(shown) {}
  ~Progress() { Clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Show(std::string_view file, int64_t done, int64_t total) {
    if (!shown_ || total < kLargeFile || total <= 0) return;
    const int percent = static_cast<int>(done * 100 / total);
    if (percent == percent_ && file == file_) return;
    percent_ = percent;
    file_ = file;
    std::fprintf(stderr, "\rtsfx-check: reading %s %3d%%", file_.c_str(), percent);
    std::fflush(stderr);
    on_screen_ = true;
  }
  void Clear() {
    if (!on_screen_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    on_screen_ = false;
  }

 private:
  bool shown_;
  bool on_screen_ = false;
  int percent_ = -1;
  std::string file_;
};

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe fails with EPIPE and ends in the status of a
  // report that could not be written, instead of ending the program unseen.
  std::signal(SIGPIPE, SIG_IGN);
  CheckOptions o;
  if (const std::optional<std::string> error = ParseCommandLine(argc, argv, o)) {
    return UsageError(*error);
  }
  if (o.help || o.version) {
    if (o.help) {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
    } else {
      std::printf("tsfx-check %s\n", TSFX_VERSION);
    }
    return StreamWritten(stdout, "tsfx-check", "standard output") ? 0 : kExitUnreadable;
  }
  // The name as the engine takes it: in the code page of DOS names, as tsfx
  // takes a typed one, and never with a control character; the files as tsfx
  // finds them.
  tsfx::frontend::ChooseHostNameCoding();
  const std::optional<std::string> engine_name = tsfx::platform::HostTextAsCp437(*o.name);
  if (!engine_name.has_value()) {
    return UsageError("NAME holds a character that DOS names cannot hold");
  }
  if (const auto c = tsfx::frontend::FirstControlCharacter(*engine_name)) {
    return UsageError("NAME: " + tsfx::frontend::ControlCharacterWords(*c));
  }
  const std::string name_string = *engine_name;
  const char* name = name_string.c_str();
  const bool dump_to_stdout = o.dump_path == "-";
  const char* dump_path = o.dump_path.has_value() ? o.dump_path->c_str() : nullptr;
  const bool json = o.json;

  static tsfx::platform::HostDos dos;
  static tsfx::platform::BoundedHeap heap(kHeapSize);
  tsfx::engine::InitializeEngineUnit(&dos, &heap);
  tsfx::engine::StartEngine(false, kMemoryReserve, 0);
  if (!tsfx::engine::IsamSuccess) {
    std::fprintf(stderr, "tsfx-check: the engine cannot start, IsamError = %d\n",
                 tsfx::engine::IsamError);
    return kExitUnreadable;
  }

  // The dump file must be none of the database's own files.
  std::FILE* dump = dump_to_stdout ? stdout : nullptr;
  if (dump_path != nullptr && !dump_to_stdout) {
    std::string data_name;
    std::string rest;
    std::string index_name;
    std::string save_name;
    tsfx::engine::SplitDatabaseName(name, data_name, rest);
    tsfx::engine::SplitDatabaseName(rest, index_name, save_name);
    for (const auto& [base, ext] : {std::pair{data_name, tsfx::engine::kDataExtension},
                                    std::pair{index_name, tsfx::engine::kIndexExtension},
                                    std::pair{data_name, tsfx::engine::kJournalExtension},
                                    std::pair{save_name, tsfx::engine::kSaveExtension}}) {
      if (SameFile(HostName(dump_path),
                   HostName(tsfx::platform::HostNameOf(tsfx::engine::ForceExtension(base, ext))))) {
        return UsageError(std::string(dump_path) + " is a file of the database");
      }
    }
    dump = std::fopen(dump_path, "w");
    if (dump == nullptr) {
      std::fprintf(stderr, "tsfx-check: %s: %s\n", dump_path, std::strerror(errno));
      return kExitUnreadable;
    }
  }

  Progress progress(::isatty(STDERR_FILENO) == 1);
  tsfx::engine::check::CheckOptions options;
  options.layout = {tsfx::host::kRecordLength, tsfx::host::kKeyCount,
                    tsfx::host::HostKeyLayoutTable()};
  options.progress = [&progress](std::string_view file, int64_t done, int64_t total) {
    progress.Show(file, done, total);
  };
  int64_t dumped = 0;
  if (dump != nullptr) {
    options.dropped = [dump, &dumped](const tsfx::engine::check::DroppedRecord& record) {
      std::fprintf(dump, "%d\t%s\t", static_cast<int>(record.slot),
                   tsfx::engine::SlotClassName(record.slot_class));
      for (const uint8_t byte : record.bytes) std::fprintf(dump, "%02x", byte);
      std::fputc('\n', dump);
      ++dumped;
    };
  }
  tsfx::engine::check::DatabaseCheck check = tsfx::engine::check::CheckDatabase(name, options);
  progress.Clear();
  tsfx::engine::StopEngine();

  int exit_code = tsfx::checker::ExitCode(check);
  if (dump != nullptr) {
    bool written = StreamWritten(dump, "tsfx-check",
                                 dump_to_stdout ? "the dump (standard output)" : dump_path);
    if (!dump_to_stdout && std::fclose(dump) != 0 && written) {
      std::fprintf(stderr, "tsfx-check: %s could not be written (%s)\n", dump_path,
                   std::strerror(errno));
      written = false;
    }
    if (!written) {
      exit_code |= kExitUnreadable;
    } else if (!json) {
      std::fprintf(stderr, "tsfx-check: %lld dropped records written to %s\n",
                   static_cast<long long>(dumped), dump_to_stdout ? "standard output" : dump_path);
    }
  }
  WithHostPaths(check);
  const tsfx::checker::HostNames names{HostName(check.data.path), HostName(check.index.path),
                                       HostName(check.save.path), NameToType(*o.name)};
  const std::string report =
      json ? tsfx::checker::JsonReport(check, names) : tsfx::checker::TextReport(check, names);
  std::FILE* report_stream = dump_to_stdout ? stderr : stdout;
  std::fputs(report.c_str(), report_stream);
  if (!StreamWritten(
          report_stream, "tsfx-check",
          dump_to_stdout ? "the report (standard error)" : "the report (standard output)")) {
    exit_code |= kExitUnreadable;
  }
  return exit_code;
}

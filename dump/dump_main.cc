// tsfx-dump: every record of a data file (NAME.DAT, NAME.SAV) or of a file
// of kept records (NAME.DRP) with its slot number and class, in the hex form
// tsfx-load reads back, as text, or as SQL for sqlite3.
//
//   tsfx-dump [--all|--deleted|--suspect] [--format=hex|text|sql] [-o OUT] FILE
//
// Options are parsed with getopt_long ("--opt=value" and "--opt value",
// unique prefixes, "--"); the first bad argument is the one named.
// Live records by default. Output to standard output (also -o -); with
// -o OUT naming a regular file (or nothing yet) the dump is written beside
// it under another name and moved into place only when complete, so that
// OUT is never a dump cut short; a device or FIFO is written in place. Exit
// status: 0 written, 1 failed (nothing at OUT), 2 written but damaged entries
// of a file of kept records left out (each named on standard error), 64
// usage error.
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "dump/dump.h"
#include "engine/isam/isam.h"
#include "frontend/options.h"
#include "host/host_layout.h"
#include "platform/codepage/cp437.h"
#include "platform/dos/host_dos.h"
#include "platform/heap/bounded_heap.h"

#ifndef TSFX_VERSION
#define TSFX_VERSION "unknown"
#endif

namespace {

using tsfx::dump::ClassSelection;
using tsfx::dump::Form;

constexpr int kExitFailed = 1;
// Written, but entries of a file of kept records were damaged and left out.
constexpr int kExitDamagedEntries = 2;
constexpr int kExitUsage = 64;
constexpr uint32_t kHeapSize = 4u << 20;

constexpr char kUsage[] =
    "usage: tsfx-dump [--all|--deleted|--suspect] [--format=hex|text|sql] [-o OUT] FILE\n"
    "       tsfx-dump --help | --version\n";
constexpr char kHelp[] =
    "Writes the records of a data file (NAME.DAT, NAME.SAV) or of a file of kept\n"
    "records (NAME.DRP) with their slot numbers and classes, live records by\n"
    "default. The file is read shared and read-only and never changed.\n"
    "\n"
    "  FILE                    the file to dump\n"
    "      --all               every record, the partial last record included\n"
    "      --deleted           the deleted records (with --suspect: both)\n"
    "      --suspect           the suspect records\n"
    "      --format=FORM       hex (the default, what tsfx-load reads back), text\n"
    "                          or sql (for sqlite3)\n"
    "  -o, --output=OUT        write to OUT instead of standard output (- is\n"
    "                          standard output)\n"
    "  -h, --help              show this help\n"
    "  -V, --version           show the version\n"
    "\n"
    "Exit status: 0 written, 1 the file could not be read or the dump not written\n"
    "(also a closed pipe), 2 written but damaged entries of a file of kept records\n"
    "left out, 64 usage error. See tsfx-dump(1).\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "tsfx-dump: %s\n%s", why.c_str(), kUsage);
  return kExitUsage;
}

bool SameDosName(std::string_view a, std::string_view b) {
  const std::optional<std::string> dos_a = tsfx::platform::Utf8ToCp437(a);
  const std::optional<std::string> dos_b = tsfx::platform::Utf8ToCp437(b);
  if (!dos_a || !dos_b) return a == b;
  return tsfx::platform::Cp437ToUpper(*dos_a) == tsfx::platform::Cp437ToUpper(*dos_b);
}

bool SameIdentity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string LastName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Why OUT may not take the dump of input (empty when it may): it names the
// file dumped or another file of its database, by the same file (device and
// inode, whatever spelling found it) or by a name the engine would take for
// one of them (case-blind, in the same directory), so that no spelling can
// write over the index, the data, the saved copy or the kept records.
std::string RefusedOut(const std::string& out_path, const std::string& input) {
  const std::string input_dir = DirectoryOf(input);
  std::string base = LastName(input);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  struct stat out_stat {};
  const bool out_exists = ::stat(out_path.c_str(), &out_stat) == 0;
  struct stat input_dir_stat {};
  struct stat out_dir_stat {};
  const bool same_directory = ::stat(input_dir.c_str(), &input_dir_stat) == 0 &&
                              ::stat(DirectoryOf(out_path).c_str(), &out_dir_stat) == 0 &&
                              SameIdentity(input_dir_stat, out_dir_stat);
  const std::string out_name = LastName(out_path);
  if (same_directory && SameDosName(out_name, LastName(input))) {
    return out_path + " is the file dumped";
  }
  if (out_exists) {
    struct stat input_stat {};
    if (::stat(input.c_str(), &input_stat) == 0 && SameIdentity(input_stat, out_stat)) {
      return out_path + " is the file dumped";
    }
  }
  constexpr const char* kExtensions[] = {"DAT", "IX", "DIA", "SAV", "DRP", "MSG"};
  for (const char* ext : kExtensions) {
    if (same_directory && SameDosName(out_name, base + "." + ext)) {
      return out_path + " is a file of the database dumped";
    }
  }
  if (!out_exists) return "";
  // Every file of the database as the engine would find it.
  DIR* dir = ::opendir(input_dir.c_str());
  if (dir == nullptr) return "";
  std::string why;
  while (const dirent* entry = ::readdir(dir)) {
    bool ours = SameDosName(entry->d_name, LastName(input));
    for (const char* ext : kExtensions) ours = ours || SameDosName(entry->d_name, base + "." + ext);
    struct stat entry_stat {};
    if (ours && ::stat((input_dir + "/" + entry->d_name).c_str(), &entry_stat) == 0 &&
        SameIdentity(entry_stat, out_stat)) {
      why = out_path + " is a file of the database dumped";
      break;
    }
  }
  ::closedir(dir);
  return why;
}

// Where the dump goes: standard output, a file that is no regular file (a
// device, a FIFO; also through a symbolic link) opened and written in
// place, or a regular file, written beside its target under a name of its
// own and moved over it once complete.
struct Output {
  std::FILE* file = stdout;
  bool through_temp = false;
  std::string target;  // where the temporary file is moved to
  std::string temp_path;
};

std::string OpenOutput(const std::string& out_path, Output& output) {
  struct stat st {};
  if (::stat(out_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return out_path + ": " + std::strerror(EISDIR);
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || (output.file = ::fdopen(fd, "wb")) == nullptr) {
      const std::string error = std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return out_path + ": " + error;
    }
    return "";
  }
  // A symbolic link to a regular file: the file it names is replaced, the
  // link stays.
  output.target = out_path;
  struct stat link_stat {};
  if (::lstat(out_path.c_str(), &link_stat) == 0 && S_ISLNK(link_stat.st_mode)) {
    if (char* real = ::realpath(out_path.c_str(), nullptr)) {
      output.target = real;
      std::free(real);
    }
  }
  output.through_temp = true;
  output.temp_path = output.target + ".tsfx-dump-XXXXXX";
  const int fd = ::mkstemp(output.temp_path.data());
  // The mode any new file gets, not mkstemp's 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (fd < 0 || ::fchmod(fd, 0666 & ~mask) != 0 || (output.file = ::fdopen(fd, "wb")) == nullptr) {
    const std::string error = std::strerror(errno);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(output.temp_path.c_str());
    }
    return out_path + ": " + error;
  }
  return "";
}

// The command line: one table entry and one field per option.
struct DumpOptions {
  bool help = false;
  bool version = false;
  ClassSelection selection;
  bool selection_given = false;
  Form form = Form::kHex;
  std::string out_path = "-";
  std::optional<std::string> input;
};

enum : int { kAll = 256, kDeleted, kSuspect, kFormat };

constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, 'V'},
    {"all", no_argument, nullptr, kAll},         {"deleted", no_argument, nullptr, kDeleted},
    {"suspect", no_argument, nullptr, kSuspect}, {"format", required_argument, nullptr, kFormat},
    {"output", required_argument, nullptr, 'o'}, {nullptr, 0, nullptr, 0},
};

// "-": operands come back in their place, so the first bad argument is the
// first one written; ":": a missing value is told apart.
constexpr char kShortOptions[] = "-:hVo:";

// The options, or the message of the first bad argument.
std::optional<std::string> ParseCommandLine(int argc, char** argv, DumpOptions& o) {
  optind = 0;
  opterr = 0;
  auto choose = [&](bool ClassSelection::*field) {
    if (!o.selection_given) o.selection = {false, false, false, false};
    o.selection_given = true;
    o.selection.*field = true;
  };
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
      case kAll:
        o.selection = {true, true, true, true};
        o.selection_given = true;
        break;
      case kDeleted:
        choose(&ClassSelection::deleted);
        break;
      case kSuspect:
        choose(&ClassSelection::suspect);
        break;
      case kFormat: {
        const std::string_view value = optarg;
        if (value == "hex") {
          o.form = Form::kHex;
        } else if (value == "text") {
          o.form = Form::kText;
        } else if (value == "sql") {
          o.form = Form::kSql;
        } else {
          return "unknown format " + std::string(value);
        }
        break;
      }
      case 'o':
        o.out_path = optarg;
        if (o.out_path.empty()) return std::string("an empty OUT");
        break;
      case 1:
        if (o.input.has_value()) {
          return std::string("unexpected argument ") + optarg + " (one FILE only)";
        }
        o.input = optarg;
        break;
      case ':':
        return tsfx::frontend::WrittenOption(argc, argv, optopt) +
               (optopt == kFormat ? " needs hex, text or sql" : " needs OUT");
      default:
        return tsfx::frontend::RefusedOptionMessage(argc, argv);
    }
  }
  for (int i = optind; i < argc; ++i) {
    if (o.input.has_value()) {
      return std::string("unexpected argument ") + argv[i] + " (one FILE only)";
    }
    o.input = argv[i];
  }
  if (o.help || o.version) return std::nullopt;
  if (!o.input.has_value()) return std::string("no FILE given");
  if (o.input->empty()) return std::string("an empty FILE");
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe is a failed write, said and given an exit status, not a
  // silent death.
  std::signal(SIGPIPE, SIG_IGN);
  DumpOptions options;
  if (const std::optional<std::string> why = ParseCommandLine(argc, argv, options)) {
    return Usage(*why);
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    std::fputs("\n", stdout);
    std::fputs(kHelp, stdout);
    return tsfx::frontend::StreamWritten(stdout, "tsfx-dump", "standard output") ? 0 : kExitFailed;
  }
  if (options.version) {
    std::printf("tsfx-dump %s\n", TSFX_VERSION);
    return tsfx::frontend::StreamWritten(stdout, "tsfx-dump", "standard output") ? 0 : kExitFailed;
  }
  const ClassSelection selection = options.selection;
  const Form form = options.form;
  const std::string out_path = options.out_path;
  const std::string input = *options.input;
  const bool to_stdout = out_path == "-";
  if (!to_stdout) {
    if (const std::string why = RefusedOut(out_path, input); !why.empty()) return Usage(why);
  }

  static tsfx::platform::HostDos dos;
  static tsfx::platform::BoundedHeap heap(kHeapSize);
  tsfx::engine::InitializeEngineUnit(&dos, &heap);

  tsfx::dump::DumpLayout host;
  host.record_length = tsfx::host::kRecordLength;
  host.key_count = tsfx::host::kKeyCount;
  host.keys = tsfx::host::HostKeyLayoutTable();
  tsfx::dump::RecordReader reader;
  if (const std::string why = reader.Open(input, host); !why.empty()) {
    std::fprintf(stderr, "tsfx-dump: %s\n", why.c_str());
    return kExitFailed;
  }

  Output output;
  if (!to_stdout) {
    if (const std::string why = OpenOutput(out_path, output); !why.empty()) {
      std::fprintf(stderr, "tsfx-dump: %s\n", why.c_str());
      return kExitFailed;
    }
  }
  std::FILE* out = output.file;
  auto give_up = [&](const std::string& why) {
    std::fprintf(stderr, "tsfx-dump: %s\n", why.c_str());
    if (!to_stdout) {
      std::fclose(out);
      if (output.through_temp) ::unlink(output.temp_path.c_str());
    }
    return kExitFailed;
  };

  tsfx::dump::DumpWriter writer(out, form);
  writer.Begin(reader.layout(), reader.header_record());
  const std::string why = reader.Read([&](const tsfx::dump::SlotRecord& record) {
    if (selection.Selects(record.slot_class)) writer.Record(record);
  });
  if (!why.empty()) return give_up(why);
  if (!writer.End()) {
    return give_up((to_stdout ? std::string("standard output") : out_path) +
                   " could not be written (" + std::strerror(errno) + ")");
  }
  if (!to_stdout) {
    // A device or FIFO written in place need not take an fsync.
    if ((output.through_temp && ::fsync(::fileno(out)) != 0) || std::fclose(out) != 0) {
      const std::string error = std::strerror(errno);
      if (output.through_temp) ::unlink(output.temp_path.c_str());
      std::fprintf(stderr, "tsfx-dump: %s: %s\n", out_path.c_str(), error.c_str());
      return kExitFailed;
    }
    if (output.through_temp && std::rename(output.temp_path.c_str(), output.target.c_str()) != 0) {
      const std::string error = std::strerror(errno);
      ::unlink(output.temp_path.c_str());
      std::fprintf(stderr, "tsfx-dump: %s: %s\n", out_path.c_str(), error.c_str());
      return kExitFailed;
    }
  }
  for (const int64_t entry : reader.damaged_entries()) {
    std::fprintf(
        stderr,
        "tsfx-dump: %s: entry %lld is damaged (its checksum does not match) and was left out\n",
        input.c_str(), static_cast<long long>(entry));
  }
  return reader.damaged_entries().empty() ? 0 : kExitDamagedEntries;
}

// tsfx-check: checks a database of the host application without changing
// it, says what is wrong and what a rebuild would keep and drop.
//
//   tsfx-check [--json] [--dump-dropped FILE] NAME
//
// NAME is taken as tsfx takes it: "DATA", "DATA;INDEX" or
// "DATA;INDEX;SAVE", the extension .DAT optional. Every file is opened
// shared and read-only. Exit codes: 0 no problem, 4 problems found, 8 a file
// could not be read (12 both), 16 a usage error.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "checker/report.h"
#include "engine/check/database_check.h"
#include "engine/core/names.h"
#include "engine/isam/isam.h"
#include "frontend/host_layout.h"
#include "platform/dos/host_dos.h"
#include "platform/heap/bounded_heap.h"

#ifndef TSFX_VERSION
#define TSFX_VERSION "unknown"
#endif

namespace {

using tsfx::checker::kExitUnreadable;
using tsfx::checker::kExitUsage;

constexpr uint32_t kHeapSize = 4u << 20;
constexpr int32_t kMemoryReserve = 75000;
constexpr int64_t kLargeFile = 16 << 20;  // progress is shown for files above this

constexpr char kUsage[] = "usage: tsfx-check [--json] [--dump-dropped FILE] NAME\n";
constexpr char kHelp[] =
    "Checks a database of the host application (NAME.DAT, NAME.IX, NAME.DIA and a\n"
    "NAME.SAV left by an interrupted rebuild) without changing a byte of it, says\n"
    "what is wrong, whether a rebuild is advised and what it would keep and drop.\n"
    "\n"
    "  NAME                 the database as tsfx takes it: DATA[;INDEX[;SAVE]],\n"
    "                       the extension .DAT optional\n"
    "  --json               the findings as JSON on standard output\n"
    "  --dump-dropped FILE  write every record a rebuild would drop to FILE, one\n"
    "                       line each: slot, deleted or suspect, the bytes in hex\n"
    "  --help               show this help\n"
    "  --version            show the version\n"
    "\n"
    "Exit status: 0 no problem, 4 problems found (a rebuild is advised unless the\n"
    "report says otherwise), 8 a file could not be read, 12 both, 16 usage error.\n"
    "See tsfx-check(1).\n";

int UsageError(const std::string& why) {
  std::fprintf(stderr, "tsfx-check: %s\n%s", why.c_str(), kUsage);
  return kExitUsage;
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

// An engine path as the host names it: "\" as "/", a drive prefix as the
// root, and the last component found whatever its case.
std::string HostName(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.size() >= 2 && path[1] == ':') path = path.substr(2);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return path;
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return path;
  std::string found = path;
  while (const dirent* entry = ::readdir(dir)) {
    if (EqualsIgnoringCase(entry->d_name, last)) {
      found = (slash == std::string::npos ? "" : directory) + entry->d_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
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
  bool json = false;
  const char* dump_path = nullptr;
  const char* name = nullptr;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options_end && arg == "--help") {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (!options_end && arg == "--version") {
      std::printf("tsfx-check %s\n", TSFX_VERSION);
      return 0;
    }
    if (!options_end && arg == "--json") {
      json = true;
    } else if (!options_end && arg == "--dump-dropped") {
      if (++i == argc) return UsageError("--dump-dropped needs a FILE");
      dump_path = argv[i];
    } else if (!options_end && arg.starts_with("--dump-dropped=")) {
      dump_path = argv[i] + std::strlen("--dump-dropped=");
    } else if (!options_end && arg == "--") {
      options_end = true;
    } else if (!options_end && arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option " + std::string(arg));
    } else if (name != nullptr) {
      return UsageError("one NAME only");
    } else {
      name = argv[i];
    }
  }
  if (name == nullptr) return UsageError("no NAME given");
  if (*name == '\0') return UsageError("an empty NAME");
  if (dump_path != nullptr && *dump_path == '\0') return UsageError("an empty FILE");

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
  std::FILE* dump = nullptr;
  if (dump_path != nullptr) {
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
      if (SameFile(HostName(dump_path), HostName(tsfx::engine::ForceExtension(base, ext)))) {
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
  options.layout = {tsfx::frontend::kRecordLength, tsfx::frontend::kKeyCount,
                    tsfx::frontend::HostKeyLayoutTable()};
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
  const tsfx::engine::check::DatabaseCheck check =
      tsfx::engine::check::CheckDatabase(name, options);
  progress.Clear();
  tsfx::engine::StopEngine();

  int exit_code = tsfx::checker::ExitCode(check);
  if (dump != nullptr) {
    if (std::fclose(dump) != 0) {
      std::fprintf(stderr, "tsfx-check: %s: %s\n", dump_path, std::strerror(errno));
      exit_code |= kExitUnreadable;
    } else if (!json) {
      std::fprintf(stderr, "tsfx-check: %lld dropped records written to %s\n",
                   static_cast<long long>(dumped), dump_path);
    }
  }
  const tsfx::checker::HostNames names{HostName(check.data.path), HostName(check.index.path),
                                       HostName(check.save.path), NameToType(name)};
  const std::string report =
      json ? tsfx::checker::JsonReport(check, names) : tsfx::checker::TextReport(check, names);
  std::fputs(report.c_str(), stdout);
  if (std::fflush(stdout) != 0) return exit_code | kExitUnreadable;
  return exit_code;
}

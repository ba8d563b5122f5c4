// tsfx-dump: every record of a data file (NAME.DAT, NAME.SAV) or of a file
// of kept records (NAME.DRP) with its slot number and class, in the hex form
// tsfx-load reads back, as text, or as SQL for sqlite3.
//
//   tsfx-dump [--all|--deleted|--suspect] [--format=hex|text|sql] [-o OUT] FILE
//
// Live records by default. Output to standard output (also -o -); with
// -o OUT the dump is written beside OUT under another name and moved into
// place only when complete, so that OUT is never a dump cut short. Exit
// status: 0 written, 1 failed (nothing at OUT), 64 usage error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "dump/dump.h"
#include "engine/isam/isam.h"
#include "frontend/host_layout.h"
#include "platform/dos/host_dos.h"
#include "platform/heap/bounded_heap.h"

namespace {

using tsfx::dump::ClassSelection;
using tsfx::dump::Form;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 64;
constexpr uint32_t kHeapSize = 4u << 20;

constexpr char kUsage[] =
    "usage: tsfx-dump [--all|--deleted|--suspect] [--format=hex|text|sql] [-o OUT] FILE\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "tsfx-dump: %s\n%s", why.c_str(), kUsage);
  return kExitUsage;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

int main(int argc, char** argv) {
  ClassSelection selection;
  bool selection_given = false;
  Form form = Form::kHex;
  std::string out_path = "-";
  std::string input;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options_end && arg == "--") {
      options_end = true;
    } else if (!options_end && arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!options_end && arg == "--all") {
      selection = {true, true, true, true};
      selection_given = true;
    } else if (!options_end && (arg == "--deleted" || arg == "--suspect")) {
      if (!selection_given) selection = {false, false, false, false};
      selection_given = true;
      (arg == "--deleted" ? selection.deleted : selection.suspect) = true;
    } else if (!options_end && arg.starts_with("--format=")) {
      const std::string_view value = arg.substr(9);
      if (value == "hex") {
        form = Form::kHex;
      } else if (value == "text") {
        form = Form::kText;
      } else if (value == "sql") {
        form = Form::kSql;
      } else {
        return Usage("unknown format " + std::string(value));
      }
    } else if (!options_end && arg == "-o") {
      if (++i == argc) return Usage("-o needs OUT");
      out_path = argv[i];
    } else if (!options_end && arg.starts_with("-") && arg != "-") {
      return Usage("unknown option " + std::string(arg));
    } else if (input.empty()) {
      input = std::string(arg);
    } else {
      return Usage("one FILE only");
    }
  }
  if (input.empty()) return Usage("no FILE");
  if (out_path.empty()) return Usage("an empty OUT");
  const bool to_stdout = out_path == "-";
  if (!to_stdout && SameFile(out_path, input)) return Usage(out_path + " is the file dumped");
  // Nor any other file of its database.
  if (!to_stdout) {
    const size_t slash = input.rfind('/');
    const size_t dot = input.rfind('.');
    const std::string base = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                                 ? input.substr(0, dot)
                                 : input;
    for (const char* ext :
         {"DAT", "IX", "DIA", "SAV", "DRP", "MSG", "dat", "ix", "dia", "sav", "drp", "msg"}) {
      if (SameFile(out_path, base + "." + ext)) {
        return Usage(out_path + " is a file of the database dumped");
      }
    }
  }

  static tsfx::platform::HostDos dos;
  static tsfx::platform::BoundedHeap heap(kHeapSize);
  tsfx::engine::InitializeEngineUnit(&dos, &heap);

  tsfx::dump::DumpLayout host;
  host.record_length = tsfx::frontend::kRecordLength;
  host.key_count = tsfx::frontend::kKeyCount;
  host.keys = tsfx::frontend::HostKeyLayoutTable();
  tsfx::dump::RecordReader reader;
  if (const std::string why = reader.Open(input, host); !why.empty()) {
    std::fprintf(stderr, "tsfx-dump: %s\n", why.c_str());
    return kExitFailed;
  }

  // Beside OUT under a name of its own, moved over OUT once complete.
  std::string temp_path;
  std::FILE* out = stdout;
  if (!to_stdout) {
    temp_path = out_path + ".tsfx-dump-XXXXXX";
    const int fd = ::mkstemp(temp_path.data());
    if (fd < 0 || (out = ::fdopen(fd, "wb")) == nullptr) {
      std::fprintf(stderr, "tsfx-dump: %s: %s\n", out_path.c_str(), std::strerror(errno));
      if (fd >= 0) ::close(fd);
      return kExitFailed;
    }
  }
  auto give_up = [&](const std::string& why) {
    std::fprintf(stderr, "tsfx-dump: %s\n", why.c_str());
    if (!to_stdout) {
      std::fclose(out);
      ::unlink(temp_path.c_str());
    }
    return kExitFailed;
  };

  tsfx::dump::DumpWriter writer(out, form);
  writer.Begin(reader.layout(), reader.header_record());
  const std::string why = reader.Read([&](const tsfx::dump::SlotRecord& record) {
    if (selection.Selects(record.slot_class)) writer.Record(record);
  });
  if (!why.empty()) return give_up(why);
  if (!writer.End())
    return give_up((to_stdout ? "standard output" : out_path) + ": " + std::strerror(errno));
  if (!to_stdout) {
    if (::fsync(::fileno(out)) != 0 || std::fclose(out) != 0) {
      const std::string error = std::strerror(errno);
      ::unlink(temp_path.c_str());
      std::fprintf(stderr, "tsfx-dump: %s: %s\n", out_path.c_str(), error.c_str());
      return kExitFailed;
    }
    if (std::rename(temp_path.c_str(), out_path.c_str()) != 0) {
      const std::string error = std::strerror(errno);
      ::unlink(temp_path.c_str());
      std::fprintf(stderr, "tsfx-dump: %s: %s\n", out_path.c_str(), error.c_str());
      return kExitFailed;
    }
  }
  return 0;
}

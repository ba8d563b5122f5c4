// tsfx-load: a database from a dump of tsfx-dump's hex form, or records of a
// dump added to an existing database.
//
//   tsfx-load DUMP NAME
//   tsfx-load --add --slots=LIST DUMP NAME
//   tsfx-load --add --suspect DUMP NAME
//
// Exit status: 0 done, 1 refused or failed (nothing written, unless the
// message says what was), 64 usage error.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "dump/load.h"
#include "engine/isam/isam.h"
#include "frontend/dialogue.h"
#include "platform/dos/host_dos.h"
#include "platform/heap/bounded_heap.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 64;
constexpr uint32_t kHeapSize = 4u << 20;

constexpr char kUsage[] =
    "usage: tsfx-load DUMP NAME\n"
    "       tsfx-load --add --slots=LIST DUMP NAME\n"
    "       tsfx-load --add --suspect DUMP NAME\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "tsfx-load: %s\n%s", why.c_str(), kUsage);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  tsfx::dump::LoadOptions options;
  std::vector<std::string> operands;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options_end && arg == "--") {
      options_end = true;
    } else if (!options_end && arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!options_end && arg == "--add") {
      options.add = true;
    } else if (!options_end && arg == "--suspect") {
      options.suspect = true;
    } else if (!options_end && arg.starts_with("--slots=")) {
      if (!tsfx::dump::ParseSlotChoices(std::string(arg.substr(8)), options.slots)) {
        return Usage("a bad slot list " + std::string(arg.substr(8)));
      }
    } else if (!options_end && arg.starts_with("-") && arg != "-") {
      return Usage("unknown option " + std::string(arg));
    } else {
      operands.emplace_back(arg);
    }
  }
  if (operands.size() != 2) return Usage("DUMP and NAME are needed");
  if (!options.add && (options.suspect || !options.slots.empty())) {
    return Usage("--slots and --suspect go with --add");
  }
  if (options.add && !options.suspect && options.slots.empty()) {
    return Usage("--add needs --slots=LIST or --suspect");
  }
  if (options.suspect && !options.slots.empty()) return Usage("--slots or --suspect, not both");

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
  tsfx::engine::StopEngine();
  tsfx::engine::ShutdownEngineUnit();
  if (!why.empty()) {
    std::fprintf(stderr, "tsfx-load: %s\n", why.c_str());
    return kExitFailed;
  }
  return 0;
}

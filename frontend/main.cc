// The program: starts its units in order and runs the dialogue.
//
// Run without arguments it is the interactive utility. --help and --version
// print and end with 0; any other argument is a usage error (64), reported
// before anything starts.
//
// The DOS services and the heap live in static storage and are made before
// the engine's unit registers its exit handler, so that handler still finds
// them at every exit of the program (a normal end, std::exit, a break).
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "engine/isam/isam.h"
#include "frontend/dialogue.h"
#include "platform/console/console.h"
#include "platform/dos/host_dos.h"
#include "platform/heap/bounded_heap.h"
#include "rebuild/rebuild.h"

namespace {

// The program's heap; a test build replaces it with a smaller one.
#ifdef TSFX_PROGRAM_HEAP_SIZE
constexpr uint32_t kProgramHeapSize = TSFX_PROGRAM_HEAP_SIZE;
#else
constexpr uint32_t kProgramHeapSize = 4u << 20;
#endif

#ifndef TSFX_VERSION
#define TSFX_VERSION "unknown"
#endif

constexpr int kExitUsage = 64;

constexpr char kUsage[] = "usage: tsfx [--keep-deleted] | --help | --version\n";
constexpr char kHelp[] =
    "Repairs and rebuilds a database of the host application: NAME.DAT is moved\n"
    "aside to NAME.SAV, fresh NAME.DAT and NAME.IX files are made, every live\n"
    "record is copied (deleted ones are dropped), and the indexes are left empty\n"
    "for the host application to rebuild. The program asks whether to go on and\n"
    "for the name of the database; input may come from a pipe:\n"
    "\n"
    "  printf 'y\\nNAME\\n' | tsfx\n"
    "\n"
    "To see first what is wrong and what a rebuild would drop: tsfx-check NAME.\n"
    "Dropped records that may be data are kept in NAME.DRP; --keep-deleted keeps\n"
    "the deleted ones there too.\n"
    "\n"
    "Exit status: 0 rebuilt (or declined), 1 the rebuild failed (the screen gives\n"
    "the IsamError), 2 a critical error answered abort, 130 interrupted by Ctrl-C,\n"
    "64 usage error. After an interrupted rebuild NAME.SAV holds every record:\n"
    "delete the new NAME.DAT and NAME.IX and run tsfx again. See tsfx(1).\n";

// --help and --version; -1 when the program is to run.
int HandleArguments(int argc, char** argv, tsfx::rebuild::RebuildSettings& settings) {
  if (argc <= 1) return -1;
  const std::string_view arg = argv[1];
  if (argc == 2 && arg == "--keep-deleted") {
    settings.keep_deleted = true;
    return -1;
  }
  if (argc == 2 && arg == "--help") {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    std::printf("tsfx %s\n", TSFX_VERSION);
    return 0;
  }
  std::fprintf(stderr, "tsfx: unexpected argument %s\n%s", argc == 2 ? argv[1] : argv[argc - 1],
               kUsage);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  tsfx::rebuild::RebuildSettings settings;
  if (const int code = HandleArguments(argc, argv, settings); code >= 0) return code;
  static tsfx::platform::HostDos dos;
  static tsfx::platform::BoundedHeap heap(kProgramHeapSize);
  tsfx::engine::InitializeEngineUnit(&dos, &heap);
  const auto console = tsfx::platform::OpenHostConsole();
  return tsfx::frontend::RunTsfx(*console, settings);
}

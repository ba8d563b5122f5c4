// The program: parses its command line, starts its units in order and runs
// the dialogue.
//
// --help, --version and --explain print and end with 0; a usage error ends
// with 64, reported before anything starts (tsfx(1) lists every status).
//
// The DOS services and the heap live in static storage and are made before
// the engine's unit registers its exit handler, so that handler still finds
// them at every exit of the program (a normal end, std::exit, a break).
//
// No exception leaves main: an allocation that fails outside the engine's
// bounded heap (the host's own memory limit) ends the program as the
// engine's start does when memory is short, with "Insufficient memory (free
// RAM)." on the screen, a line on standard error and kExitFailed; the
// console, if it was open, has given the terminal back by then. So that the
// exception itself can be made when memory is that short, a small reserve
// is held from the start and let go by the first allocation that fails.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "engine/isam/isam.h"
#include "frontend/codes.h"
#include "frontend/dialogue.h"
#include "frontend/options.h"
#include "frontend/run_notice.h"
#include "frontend/text_utils.h"
#include "platform/console/console.h"
#include "platform/dos/host_dos.h"
#include "platform/heap/bounded_heap.h"

namespace {

using tsfx::frontend::kExitFailed;
using tsfx::frontend::kExitUsage;

// The program's heap; a test build replaces it with a smaller one.
#ifdef TSFX_PROGRAM_HEAP_SIZE
constexpr uint32_t kProgramHeapSize = TSFX_PROGRAM_HEAP_SIZE;
#else
constexpr uint32_t kProgramHeapSize = 4u << 20;
#endif

#ifndef TSFX_VERSION
#define TSFX_VERSION "unknown"
#endif

constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

// Room for the exception of a failed allocation and what its handling
// needs, held until an allocation fails.
constexpr size_t kMemoryReserveForFailure = 64 << 10;
void* memory_reserve_for_failure = nullptr;

// The new-handler: the first failure lets the reserve go and the allocation
// is tried again; a second one is thrown as std::bad_alloc.
void LetTheReserveGo() {
  if (memory_reserve_for_failure != nullptr) {
    std::free(memory_reserve_for_failure);
    memory_reserve_for_failure = nullptr;
  } else {
    std::set_new_handler(nullptr);
  }
}

// Writes bytes to a descriptor, allocating nothing; false when not all of
// them were written.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Text printed by --help, --version or --explain; a failed write of it is
// the error the console reports for a failed write of the screen.
int Print(const std::string& text) {
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    std::perror("tsfx: standard output could not be written");
    return 101;
  }
  return 0;
}

int Explain(const std::string& what) {
  if (what == "all") {
    std::string text;
    for (const tsfx::frontend::CodeText& row : tsfx::frontend::CodeTable()) {
      text += tsfx::frontend::ExplanationText(row, row.code) + "\n";
    }
    return Print(text);
  }
  char* end = nullptr;
  const long code = std::strtol(what.c_str(), &end, 10);
  const std::optional<tsfx::frontend::CodeText> row =
      what.empty() || *end != '\0' || code < 0 || code > INT16_MAX
          ? std::nullopt
          : tsfx::frontend::ExplainCode(static_cast<int>(code));
  if (!row.has_value()) {
    std::fprintf(stderr, "tsfx: --explain: %s is no code of tsfx (tsfx --explain all lists them)\n",
                 what.c_str());
    return kExitUsage;
  }
  return Print(tsfx::frontend::ExplanationText(*row, static_cast<int>(code)));
}

// Whether standard error shows on the same terminal as the screen.
bool StandardErrorIsTheScreen() {
  struct stat out {};
  struct stat err {};
  return ::isatty(kStandardOutput) == 1 && ::isatty(kStandardError) == 1 &&
         ::fstat(kStandardOutput, &out) == 0 && ::fstat(kStandardError, &err) == 0 &&
         out.st_rdev == err.st_rdev;
}

int Run(int argc, char** argv) {
  const tsfx::frontend::ParsedCommandLine parsed = tsfx::frontend::ParseTsfxCommandLine(argc, argv);
  if (parsed.error.has_value()) {
    std::fprintf(stderr, "tsfx: %s\n%s", parsed.error->c_str(), tsfx::frontend::kTsfxUsage);
    return kExitUsage;
  }
  const tsfx::frontend::TsfxOptions& o = parsed.options;
  if (o.help) return Print(std::string(tsfx::frontend::kTsfxUsage) + tsfx::frontend::kTsfxHelp);
  if (o.version) return Print(std::string("tsfx ") + TSFX_VERSION + "\n");
  if (o.explain.has_value()) return Explain(*o.explain);

  tsfx::frontend::DialogueOptions dialogue;
  if (o.name.has_value()) {
    // Taken as a typed name is: in the code page of the database's names.
    dialogue.name = tsfx::platform::HostTextAsCp437(*o.name);
    if (!dialogue.name.has_value()) {
      std::fprintf(stderr, "tsfx: NAME %s holds a character that DOS names cannot hold\n",
                   o.name->c_str());
      return kExitUsage;
    }
  }
  tsfx::frontend::ChooseHostNameCoding();
  dialogue.keep_deleted = o.keep_deleted;
  dialogue.explain_failures = !StandardErrorIsTheScreen();
  dialogue.standard_error = [](const std::string& line) { WriteAll(kStandardError, line); };

  tsfx::frontend::InstallRunNotice();
  static tsfx::platform::HostDos dos;
  static tsfx::platform::BoundedHeap heap(kProgramHeapSize);
  tsfx::engine::InitializeEngineUnit(&dos, &heap);
  int status = kExitFailed;
  {
    const auto console = tsfx::platform::OpenHostConsole();
    status = tsfx::frontend::RunTsfx(*console, dialogue);
  }
  // The console has written the screen's last bytes.
  tsfx::frontend::SetRunPhase(tsfx::frontend::RunPhase::kOutside);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  using tsfx::frontend::RunPhase;
  // A write to a closed pipe fails with EPIPE and is reported as any failed
  // write of standard output is, instead of ending the program unseen.
  std::signal(SIGPIPE, SIG_IGN);
  memory_reserve_for_failure = std::malloc(kMemoryReserveForFailure);
  if (memory_reserve_for_failure == nullptr) {
    WriteAll(kStandardError, "tsfx: out of memory before it began. Nothing was changed.\n");
    return kExitFailed;
  }
  std::set_new_handler(LetTheReserveGo);
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    const RunPhase phase = tsfx::frontend::CurrentRunPhase();
    WriteAll(kStandardOutput, "Insufficient memory (free RAM).\r\n");
    if (phase == RunPhase::kRebuild || phase == RunPhase::kKeyPass ||
        phase == RunPhase::kOutOfMemory) {
      // The notice at exit says what to do.
      tsfx::frontend::SetRunPhase(RunPhase::kOutOfMemory);
    } else {
      tsfx::frontend::SetRunPhase(RunPhase::kOutside);
      WriteAll(kStandardError, phase == RunPhase::kFinished
                                   ? "tsfx: out of memory after the rebuild: the screen's last "
                                     "lines are missing.\n"
                                   : "tsfx: out of memory: the program could not allocate what it "
                                     "needs (ulimit -v gives it more). Nothing was changed.\n");
    }
  } catch (...) {
    tsfx::frontend::SetRunPhase(RunPhase::kOutside);
    WriteAll(kStandardError, "tsfx: an internal fault ended the program.\n");
  }
  return kExitFailed;
}

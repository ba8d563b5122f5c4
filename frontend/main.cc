// The program: starts its units in order and runs the dialogue.
//
// The DOS services and the heap live in static storage and are made before
// the engine's unit registers its exit handler, so that handler still finds
// them at every exit of the program (a normal end, std::exit, a break).
#include <cstdint>

#include "engine/isam/isam.h"
#include "frontend/dialogue.h"
#include "platform/console/console.h"
#include "platform/dos/host_dos.h"
#include "platform/heap/bounded_heap.h"

namespace {

// The program's heap; a test build replaces it with a smaller one.
#ifdef TSFX_PROGRAM_HEAP_SIZE
constexpr uint32_t kProgramHeapSize = TSFX_PROGRAM_HEAP_SIZE;
#else
constexpr uint32_t kProgramHeapSize = 4u << 20;
#endif

}  // namespace

int main() {
  static tsfx::platform::HostDos dos;
  static tsfx::platform::BoundedHeap heap(kProgramHeapSize);
  tsfx::engine::InitializeEngineUnit(&dos, &heap);
  const auto console = tsfx::platform::OpenHostConsole();
  return tsfx::frontend::RunTsfx(*console);
}

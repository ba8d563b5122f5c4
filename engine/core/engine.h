// Engine start-up and shutdown, and the engine's globals.
//
// The unit start-up (InitializeEngineUnit) runs once before the program's
// main code: it takes the DOS services and heap the program chose, calibrates
// the delay loop, installs the critical-error hook (chained to the previous
// INT 24h handler) and registers the exit handler. StartEngine then resets
// the globals and allocates the page pool; StopEngine closes every database
// and releases the pool. At every exit of the program the exit handler closes
// the databases still open and restores the critical-error vector.
#ifndef TSFX_ENGINE_CORE_ENGINE_H_
#define TSFX_ENGINE_CORE_ENGINE_H_

#include <cstdint>
#include <functional>

#include "platform/dos/dos_services.h"
#include "platform/heap/bounded_heap.h"

namespace tsfx::engine {

struct RegistryNode;

// Called during the passes of the rebuild routine: key number (0 in the copy
// pass), position, count, the new record, its length. Leaving IsamSuccess
// false asks the routine to stop.
using ProgressHookFn = std::function<void(int16_t key, int32_t position, int32_t count,
                                          uint8_t* record, uint16_t length)>;

struct EngineGlobals {
  platform::DosServices* dos = nullptr;
  platform::BoundedHeap* heap = nullptr;
  bool commit_available = true;            // cleared when DOS is older than 3.30
  int32_t delay_count = -1;                // loop rounds per 110 ms; -1 until calibrated
  RegistryNode* open_databases = nullptr;  // registry list head
  ProgressHookFn ProgressHook;             // none unless a caller sets it
  bool AddEmptyKeys = false;               // the key pass inserts empty keys too
};
extern EngineGlobals Engine;

// The unit start-up. The services and the heap must outlive the engine (or
// ShutdownEngineUnit must be called first). Marks the engine not started.
void InitializeEngineUnit(platform::DosServices* dos, platform::BoundedHeap* heap);

// Runs the exit handler's work now and detaches the engine from its services:
// closes all open databases if started, restores the critical-error vector.
// Afterwards the handler registered at exit does nothing. For programs and
// tests that end the engine's use before their services go away.
void ShutdownEngineUnit();

// Starts the engine: resets the globals, reads the DOS version and allocates
// the page pool so that at least memory_to_leave bytes stay free (a negative
// value counts as 0). Returns the number of page buffers. Codes: 10450 when
// already started, 10000 for fewer than 6 buffers.
int32_t StartEngine(bool network_use, int32_t memory_to_leave, int16_t reserved);

// Closes every open database (the first close error is kept) and, on
// success, releases the pool. 10455 when not started.
void StopEngine();

// Busy-waits for the given number of milliseconds on the DOS clock.
void Delay(int32_t milliseconds);

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_CORE_ENGINE_H_

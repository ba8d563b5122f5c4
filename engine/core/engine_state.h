// The engine's state: everything the engine keeps between calls, with one
// reset. Internal to the engine: callers reach it through the public calls.
//
// The services and heap the engine was handed when its unit started, the
// registry of open databases, the page pool's ring and its page index, and
// the engine-wide settings of the rebuild routine; beside them the status of
// the last operation and its flags (engine/core/engine_status.h), reset with
// them.
#ifndef TSFX_ENGINE_CORE_ENGINE_STATE_H_
#define TSFX_ENGINE_CORE_ENGINE_STATE_H_

#include <cstdint>
#include <vector>

#include "engine/core/engine_status.h"
#include "engine/core/progress_hook.h"
#include "platform/dos/dos_services.h"
#include "platform/heap/bounded_heap.h"

namespace tsfx::engine {

struct RegistryNode;

// Rounds of Delay's loop in 110 ms. Measuring them takes a few milliseconds
// that a run without a delay need not spend, so they are measured when first
// read, by the function the engine's unit hands in; without one the count
// reads -1.
class DelayCount {
 public:
  using Measure = int32_t (*)();
  DelayCount() = default;
  explicit DelayCount(Measure measure) : measure_(measure) {}
  operator int32_t() const {  // NOLINT(google-explicit-constructor): read as the count
    if (count_ < 0 && measure_ != nullptr) count_ = measure_();
    return count_;
  }

 private:
  Measure measure_ = nullptr;
  mutable int32_t count_ = -1;
};

// The page pool's page index, a hash table with linear probing from
// (database, key, page) to the node holding the page and the node's buffer
// (which never changes); the pool reads and changes it
// (engine/pager/page_pool.cc). Its memory is the program's own, not the
// bounded heap's.
struct PageIndexEntry {
  platform::HeapRef owner = 0;
  int32_t page = 0;
  platform::HeapRef node = 0;    // 0: an empty slot
  platform::HeapRef buffer = 0;  // the node's, asked of memory before the node is read
  uint16_t key = 0;
};
struct PageIndexTable {
  std::vector<PageIndexEntry> slots;  // empty when there is no pool
  uint32_t mask = 0;                  // slots.size() - 1
  uint32_t shift = 0;                 // 64 - log2(slots.size())
  uint32_t used = 0;                  // entries in use
};

struct EngineState {
  // What the program handed the engine's unit.
  platform::DosServices* dos = nullptr;
  platform::BoundedHeap* heap = nullptr;
  bool commit_available = true;  // cleared when DOS is older than 3.30
  DelayCount delay_count;        // loop rounds per 110 ms, measured when first read

  RegistryNode* open_databases = nullptr;  // registry list head

  // The page pool's ring: its least recently used node (0 when there is no
  // pool) and the number of its nodes.
  platform::HeapRef pool_head = 0;
  uint16_t pool_node_count = 0;
  PageIndexTable page_index;

  // Engine-wide settings of the rebuild routine.
  ProgressHookFn ProgressHook;  // none unless a caller sets it; StartEngine clears it
  bool AddEmptyKeys = false;    // the key pass inserts empty keys too
};
extern EngineState Engine;

// The one reset: every field as above and the status, with the given
// services and heap (nullptr when the unit is shut down).
void ResetEngineState(platform::DosServices* dos, platform::BoundedHeap* heap);

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_CORE_ENGINE_STATE_H_

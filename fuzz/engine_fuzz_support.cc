/*
 * Holds the process's one engine and tests, when an input is done, that it is back in the state
 * recorded at its start. The constructor records the free heap figures and EndInput compares
 * against them, so a harness calls EndInput last, with its own handle as the only database still
 * open. A mismatch aborts the process; nothing is reported to the caller.
 */
#include "fuzz/engine_fuzz_support.h"

#include <string>

#include "engine/btree/tree_check.h"
#include "engine/core/engine_state.h"
#include "engine/isam/isam.h"
#include "fuzz/fuzz_support.h"

namespace tsfx::fuzz {

FuzzEngine& FuzzEngine::Get() {
  // Allocated and never deleted, so no destructor takes dos_ or heap_ away while the process
  // exits.
  static FuzzEngine* engine = new FuzzEngine();
  return *engine;
}

FuzzEngine::FuzzEngine() : name_(ScratchDirectory() + "/FZ") {
  engine::InitializeEngineUnit(&dos_, &heap_);
  engine::StartEngine(false, kEngineMemoryReserve, 0);
  TSFX_FUZZ_CHECK(engine::IsamSuccess, "StartEngine: " + std::to_string(engine::IsamError));
  // Read only after StartEngine, so that the memory a started engine keeps belongs to the
  // baseline.
  total_free_ = heap_.TotalFree();
  largest_free_ = heap_.LargestFree();
}

void FuzzEngine::EndInput(engine::IsamDatabase*& db) {
  if (db != nullptr) {
    engine::CloseDatabase(db);
    CheckEngineStatus("CloseDatabase");
    // CheckEngineStatus lets a refusal with an engine code pass, so a failed close gets this far
    // and the handle must still be there to discard.
    if (!engine::IsamSuccess) {
      TSFX_FUZZ_CHECK(db != nullptr, "a failed close let go of the handle");
      engine::DiscardDatabase(db);
      CheckEngineStatus("DiscardDatabase");
    }
    TSFX_FUZZ_CHECK(db == nullptr, "the handle is kept after the close");
  }
  TSFX_FUZZ_CHECK(engine::Engine.open_databases == nullptr, "a database is still registered");
  const int open_handles = OpenHandleCount(dos_);
  TSFX_FUZZ_CHECK(open_handles == 0, std::to_string(open_handles) + " DOS handles left open");
  // The largest block is compared as well because an equal total can hide free space left in
  // pieces.
  TSFX_FUZZ_CHECK(heap_.TotalFree() == total_free_ && heap_.LargestFree() == largest_free_,
                  "heap not back to its start: free " + std::to_string(heap_.TotalFree()) + " of " +
                      std::to_string(total_free_) + ", largest " +
                      std::to_string(heap_.LargestFree()) + " of " + std::to_string(largest_free_));
  TSFX_FUZZ_CHECK(engine::Flags.started, "the engine stopped");
}

int CheckAllKeySections(engine::IsamDatabase& db) {
  int sound = 0;
  for (int k = 1; k <= db.KeyCount; ++k) {
    const engine::TreeCheckResult result = engine::CheckKeySection(db, k);
    CheckEngineStatus("CheckKeySection");
    if (result.ok) ++sound;
  }
  return sound;
}

}  // namespace tsfx::fuzz

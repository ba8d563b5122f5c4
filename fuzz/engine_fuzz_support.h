// The engine as the database harnesses use it: started once over a real
// HostDos and a bounded heap, with the checks that an input left nothing
// behind.
#ifndef TSFX_FUZZ_ENGINE_FUZZ_SUPPORT_H_
#define TSFX_FUZZ_ENGINE_FUZZ_SUPPORT_H_

#include <cstdint>
#include <string>

#include "engine/data/database.h"
#include "platform/dos/host_dos.h"
#include "platform/heap/bounded_heap.h"

namespace tsfx::fuzz {

// The heap of the engine: room for a pool of about 150 pages beyond the
// reserve, so that pages are written back and read again within one input.
inline constexpr uint32_t kEngineHeapSize = 448u << 10;
inline constexpr int32_t kEngineMemoryReserve = 75000;

class FuzzEngine {
 public:
  // The one engine of the process, started on first use.
  static FuzzEngine& Get();

  platform::HostDos& dos() { return dos_; }
  // The database name of the scratch directory's files.
  const std::string& database_name() const { return name_; }
  std::string FileName(const char* extension) const { return name_ + "." + extension; }

  // Closes db if it is open (discarding it when the close fails), then
  // checks that every handle is closed and the heap is as it was after the
  // start.
  void EndInput(engine::IsamDatabase*& db);

 private:
  FuzzEngine();

  platform::HostDos dos_;
  platform::BoundedHeap heap_{kEngineHeapSize};
  std::string name_;
  uint32_t total_free_ = 0;
  uint32_t largest_free_ = 0;
};

// Checks every key section's tree (results are not judged: the files are
// arbitrary) and the status the check leaves. Returns how many sections
// checked sound.
int CheckAllKeySections(engine::IsamDatabase& db);

}  // namespace tsfx::fuzz

#endif  // TSFX_FUZZ_ENGINE_FUZZ_SUPPORT_H_

#include "platform/heap/bounded_heap.h"

#include <sys/mman.h>

#include <cassert>
#include <cstdint>

namespace tsfx::platform {

namespace {

// Asks the host to back the whole huge pages within [begin, begin + size)
// with huge pages: a page pool of tens of megabytes is then reached through
// a few dozen address translations rather than thousands, and a lookup's
// walk down the tree waits on memory less. Advice only; a host without huge
// pages ignores it.
void AdviseHugePages(uint8_t* begin, size_t size) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const auto first = (reinterpret_cast<uintptr_t>(begin) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<uintptr_t>(begin) + size) & ~(kHugePage - 1);
  if (end > first) {
    static_cast<void>(::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE));
  }
}

}  // namespace

BoundedHeap::BoundedHeap(uint32_t capacity)
    : capacity_(capacity & ~(kGranularity - 1)),
      total_free_(capacity_),
      storage_(new uint8_t[size_t{capacity_} + kGranularity]) {
  auto base = reinterpret_cast<uintptr_t>(storage_.get());
  arena_ = reinterpret_cast<uint8_t*>((base + kGranularity - 1) & ~uintptr_t{kGranularity - 1});
  AdviseHugePages(arena_, capacity_);
  if (capacity_ > 0) {
    free_.emplace(0, capacity_);
    free_sizes_.insert(capacity_);
  }
}

void* BoundedHeap::Allocate(uint32_t size) {
  if (size == 0) return nullptr;
  const uint32_t need = RoundUp(size);
  if (need < size || need > LargestFree()) return nullptr;
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->second < need) continue;
    const uint32_t offset = it->first;
    const uint32_t rest = it->second - need;
    free_sizes_.erase(free_sizes_.find(it->second));
    free_.erase(it);
    if (rest > 0) {
      free_.emplace(offset + need, rest);
      free_sizes_.insert(rest);
    }
    total_free_ -= need;
    return arena_ + offset;
  }
  return nullptr;
}

void BoundedHeap::Free(void* block, uint32_t size) {
  if (block == nullptr || size == 0) return;
  uint32_t offset = static_cast<uint32_t>(static_cast<uint8_t*>(block) - arena_);
  uint32_t length = RoundUp(size);
  assert(offset % kGranularity == 0 && offset + length <= capacity_);
  total_free_ += length;

  auto next = free_.lower_bound(offset);
  assert(next == free_.end() || next->first >= offset + length);
  if (next != free_.end() && next->first == offset + length) {
    length += next->second;
    free_sizes_.erase(free_sizes_.find(next->second));
    next = free_.erase(next);
  }
  if (next != free_.begin()) {
    auto prev = std::prev(next);
    assert(prev->first + prev->second <= offset);
    if (prev->first + prev->second == offset) {
      offset = prev->first;
      length += prev->second;
      free_sizes_.erase(free_sizes_.find(prev->second));
      free_.erase(prev);
    }
  }
  free_.emplace(offset, length);
  free_sizes_.insert(length);
}

uint32_t BoundedHeap::LargestFree() const {
  return free_sizes_.empty() ? 0 : *free_sizes_.rbegin();
}

}  // namespace tsfx::platform

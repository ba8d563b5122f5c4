// A bounded heap: a fixed-capacity arena that hands out its blocks in
// granules of 8 bytes.
//
// Every block is rounded up to a multiple of 8 bytes and is freed with the
// same size it was allocated with (no block header). TotalFree and
// LargestFree are read off the arena's actual free list, so fragmentation
// counts. Blocks are 8-byte aligned. Every engine allocation goes through a
// BoundedHeap; the program's heap has the front end's fixed capacity.
//
// Because pool nodes must fit their 25-byte blocks, the heap also offers
// 32-bit references to its blocks (HeapRef): an offset from the arena's
// start, never 0 for a real block.
//
// The arena's whole huge pages are advised to the host as huge pages: advice
// only, which changes neither the capacity nor what the free measures say.
#ifndef TSFX_PLATFORM_HEAP_BOUNDED_HEAP_H_
#define TSFX_PLATFORM_HEAP_BOUNDED_HEAP_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>

namespace tsfx::platform {

// A 32-bit reference to a block of a BoundedHeap; 0 is the nil reference.
using HeapRef = uint32_t;

class BoundedHeap {
 public:
  static constexpr uint32_t kGranularity = 8;

  // Size of the block an allocation of n bytes takes.
  static constexpr uint32_t RoundUp(uint32_t n) { return (n + 7u) & ~7u; }

  // capacity is rounded down to a multiple of 8.
  explicit BoundedHeap(uint32_t capacity);
  BoundedHeap(const BoundedHeap&) = delete;
  BoundedHeap& operator=(const BoundedHeap&) = delete;

  // First fit, lowest address first. Returns nullptr when no free block holds
  // RoundUp(size) bytes, or for a size of 0. The block is not cleared.
  void* Allocate(uint32_t size);
  // Returns a block taken with Allocate(size). Adjacent free blocks merge.
  void Free(void* block, uint32_t size);

  // Sum of all free blocks.
  uint32_t TotalFree() const { return total_free_; }
  // Size of the largest free block (0 when the heap is full).
  uint32_t LargestFree() const;
  uint32_t Capacity() const { return capacity_; }

  // 32-bit references to blocks of this heap.
  // References are offsets shifted by one granule, so that no block is 0.
  // Inline: the page pool follows them on every step of its ring.
  HeapRef RefOf(const void* block) const {
    if (block == nullptr) return 0;
    return static_cast<HeapRef>(static_cast<const uint8_t*>(block) - arena_) + kGranularity;
  }
  void* AddressOf(HeapRef ref) const { return ref == 0 ? nullptr : arena_ + (ref - kGranularity); }
  template <typename T>
  T* Get(HeapRef ref) const {
    return static_cast<T*>(AddressOf(ref));
  }

 private:
  uint32_t capacity_;
  uint32_t total_free_;
  std::unique_ptr<uint8_t[]> storage_;
  uint8_t* arena_;                      // 8-byte aligned start of the arena
  std::map<uint32_t, uint32_t> free_;   // offset -> size, by address
  std::multiset<uint32_t> free_sizes_;  // sizes of the free blocks
};

}  // namespace tsfx::platform

#endif  // TSFX_PLATFORM_HEAP_BOUNDED_HEAP_H_

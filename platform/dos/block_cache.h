// The memory of the DOS services' cache, as DOS had its buffers: a fixed
// pool of blocks holding file contents for reads, and a few gather buffers
// in which a stream of writes collects before it goes to the host in one
// large write.
//
// The pool never grows: kBlockCount blocks of kBlockSize bytes and
// kGatherCount buffers of kGatherSize bytes (kMemoryBytes in all), taken
// from the host's memory, not the program's bounded heap, all at once by
// Prepare before the first use. Where the host's memory does not have them
// (an address-space limit), Prepare says so and nothing is taken: the
// caller goes without the cache, and no allocation of the pool ever fails
// later.
// A block is known by its file (a number the caller gives each open file)
// and its index in that file (the bytes [index x kBlockSize, + kBlockSize));
// the pool holds at most one block per such pair. When every block is
// taken, a claim reuses the least recently used one. The pool holds bytes
// only: what they mean, and keeping them equal to the file, is the caller's
// (stream_cache.h, whose open files remember the block they read last).
#ifndef TSFX_PLATFORM_DOS_BLOCK_CACHE_H_
#define TSFX_PLATFORM_DOS_BLOCK_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace tsfx::platform {

class BlockCache {
 public:
  static constexpr size_t kBlockSize = 16 * 1024;
  static constexpr int kBlockCount = 128;
  static constexpr size_t kGatherSize = 256 * 1024;
  static constexpr int kGatherCount = 4;
  static constexpr size_t kMemoryBytes = kBlockSize * kBlockCount + kGatherSize * kGatherCount;

  BlockCache() = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // The bytes of the block, marked most recently used; null when absent.
  uint8_t* Find(uint32_t file, uint32_t index);
  // A block for (file, index): the one held already, a free one, or the
  // least recently used one, whose contents are forgotten. Its bytes are
  // undefined until the caller fills them.
  uint8_t* Claim(uint32_t file, uint32_t index);
  void Drop(uint32_t file, uint32_t index);
  // Drops the file's blocks of index first and beyond.
  void DropFrom(uint32_t file, uint32_t first);
  void DropFile(uint32_t file) { DropFrom(file, 0); }
  // Takes the pool's memory if it is not taken yet; false (nothing taken,
  // and never tried again) when the host does not give it.
  [[nodiscard]] bool Prepare();

  // Blocks held now.
  size_t held() const { return index_.size(); }
  // Counts the changes of what the pool holds (a block claimed anew,
  // reused or dropped): a block's bytes found while it had one value are
  // still that block's while it keeps it.
  uint64_t generation() const { return generation_; }

  // A gather buffer of kGatherSize bytes, or null when all are in use.
  uint8_t* TakeGatherBuffer();
  void ReturnGatherBuffer(uint8_t* buffer);
  int gather_buffers_in_use() const { return gather_in_use_; }

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t key = 0;
    uint64_t last_used = 0;
    bool held = false;
  };
  static uint64_t KeyOf(uint32_t file, uint32_t index) { return uint64_t{file} << 32 | index; }

  std::vector<Slot> slots_;                     // kBlockCount once the first block is claimed
  std::unordered_map<uint64_t, size_t> index_;  // key -> slot
  uint64_t clock_ = 0;
  uint64_t generation_ = 0;
  std::vector<std::unique_ptr<uint8_t[]>> gather_owned_;  // at most kGatherCount
  std::vector<uint8_t*> gather_free_;
  int gather_in_use_ = 0;
  bool prepared_ = false;
  bool unavailable_ = false;
};

}  // namespace tsfx::platform

#endif  // TSFX_PLATFORM_DOS_BLOCK_CACHE_H_

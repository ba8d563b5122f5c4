/*
 * Serves cached file blocks from a fixed set of slots, with index_ leading from a (file, index)
 * key to the slot. Prepare must have returned true before a block is claimed, since Claim picks a
 * slot without checking that there is one. Each held slot has one entry in index_, and claims and
 * drops change both together. clock_ rises with each use, so the lowest last_used marks the block
 * unused for longest.
 */
#include "platform/dos/block_cache.h"

#include <new>

namespace tsfx::platform {

bool BlockCache::Prepare() {
  if (prepared_) return true;
  if (unavailable_) return false;
  // Every allocation of the pool is made here, none of them throwing: the
  // blocks (not zeroed: a claim's bytes are the caller's to fill), their
  // index and the gather buffers.
  std::vector<Slot> slots;
  // Built in locals and moved to the members only when complete, so a failure halfway frees the
  // buffers obtained so far.
  std::vector<std::unique_ptr<uint8_t[]>> gather;
  std::vector<uint8_t*> gather_free;
  bool got = true;
  try {
    slots.resize(kBlockCount);
    index_.reserve(kBlockCount);
    gather.reserve(kGatherCount);
    gather_free.reserve(kGatherCount);
  } catch (const std::bad_alloc&) {
    got = false;
  }
  for (size_t i = 0; got && i < slots.size(); ++i) {
    slots[i].bytes.reset(new (std::nothrow) uint8_t[kBlockSize]);
    got = slots[i].bytes != nullptr;
  }
  for (int i = 0; got && i < kGatherCount; ++i) {
    gather.emplace_back(new (std::nothrow) uint8_t[kGatherSize]);
    got = gather.back() != nullptr;
    if (got) gather_free.push_back(gather.back().get());
  }
  if (!got) {
    unavailable_ = true;
    return false;
  }
  slots_ = std::move(slots);
  gather_owned_ = std::move(gather);
  gather_free_ = std::move(gather_free);
  prepared_ = true;
  return true;
}

uint8_t* BlockCache::Find(uint32_t file, uint32_t index) {
  const auto it = index_.find(KeyOf(file, index));
  if (it == index_.end()) return nullptr;
  Slot& slot = slots_[it->second];
  slot.last_used = ++clock_;
  return slot.bytes.get();
}

uint8_t* BlockCache::Claim(uint32_t file, uint32_t index) {
  if (uint8_t* held = Find(file, index)) return held;
  size_t chosen = 0;
  bool found_free = false;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].held) {
      chosen = i;
      found_free = true;
      break;
    }
    if (slots_[i].last_used < slots_[chosen].last_used) chosen = i;
  }
  Slot& slot = slots_[chosen];
  ++generation_;
  // Must come before the key is overwritten. A free slot is left out: its old key has no entry, or
  // one that by now leads to another slot.
  if (!found_free) index_.erase(slot.key);
  slot.key = KeyOf(file, index);
  slot.last_used = ++clock_;
  slot.held = true;
  index_[slot.key] = chosen;
  return slot.bytes.get();
}

void BlockCache::Drop(uint32_t file, uint32_t index) {
  const auto it = index_.find(KeyOf(file, index));
  if (it == index_.end()) return;
  ++generation_;
  slots_[it->second].held = false;
  index_.erase(it);
}

void BlockCache::DropFrom(uint32_t file, uint32_t first) {
  for (auto it = index_.begin(); it != index_.end();) {
    // For file 2 and index 5 the key is 0x200000005: the high half gives 2, the low half 5.
    if (it->first >> 32 == file && static_cast<uint32_t>(it->first) >= first) {
      ++generation_;
      slots_[it->second].held = false;
      it = index_.erase(it);
    } else {
      ++it;
    }
  }
}

uint8_t* BlockCache::TakeGatherBuffer() {
  if (gather_free_.empty()) return nullptr;
  ++gather_in_use_;
  uint8_t* buffer = gather_free_.back();
  gather_free_.pop_back();
  return buffer;
}

// The buffer must come from TakeGatherBuffer and be returned once; a second return would hand the
// same memory to two takers.
void BlockCache::ReturnGatherBuffer(uint8_t* buffer) {
  --gather_in_use_;
  gather_free_.push_back(buffer);
}

}  // namespace tsfx::platform

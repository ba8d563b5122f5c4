// How the pool finds, evicts and writes pages.
//
// The pool is a ring of nodes ordered by recency: PoolHead is the least
// recently used node and the next victim, PoolHead.Prev the most recent.
// FetchPage finds a held page through the page index beside the ring, a hash
// table from (database, key, page) to the node and its buffer, so neither a
// hit deep in the ring nor a miss walks it, and the buffer is asked of memory
// before the node is reached. A miss takes PoolHead: when it is dirty it is
// written first (left packed, since it is about to be overwritten), then the
// page is read whole and unpacked. Because detaching in bulk and freeing
// always gather the free nodes at the least recently used end, a free buffer
// is taken before any page is evicted.
//
// Journaling: a page whose before-image went to the journal carries
// Journaled until the journal is committed to disk. WritePage commits the
// journal before such a page reaches the index file; one commit covers every
// buffer, so all Journaled flags are then cleared.
//
// Memory: every buffer (2436 bytes) and node (25 bytes) is taken from the
// engine's heap at start, while the total free memory stays at least
// 2472 + leave (both sizes rounded to the heap's 8 bytes) and the largest
// block holds a buffer. Page operations never allocate.
//
// The page index: a hash table with linear probing, part of the engine state
// and reset with it, sized once when the pool is allocated (a power of two,
// at least twice the node count) and kept on the program's own heap, so the
// bounded heap holds the buffers and nodes alone. The index only speeds up
// the search: the node's own Owner, KeyNumber and PageNumber stay the truth.
//  - Every node that holds a page has an entry for that page: nodes are
//    bound through Bind and let go through DetachNode (the journal's replay
//    too, whose images InstallImage binds and writes), which keep the
//    entries right.
//  - A lookup still checks that the node holds the page, and drops an entry
//    that does not; should such entries ever fill the table, it is rebuilt
//    from the ring.
#include "engine/pager/page_pool.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/core/engine_state.h"
#include "engine/core/status.h"
#include "engine/data/slots.h"
#include "engine/pager/journal.h"

namespace tsfx::engine {

namespace {

constexpr int32_t kUnlimitedBuffers = 65535;

// 2436 and 25 rounded up to 8 in 16-bit arithmetic, as the heap rounds them.
constexpr uint16_t RoundToGranule(uint16_t n) { return static_cast<uint16_t>((n + 7) & ~7); }
static_assert(RoundToGranule(kPageBufferSize) + RoundToGranule(kPageNodeSize) == kPoolBufferCost);

platform::BoundedHeap& Heap() { return *Engine.heap; }

PageNode& Head() { return *NodeAt(PoolHead); }

// (database, key, page) -> node, for the pages the pool holds; the table
// itself is part of the engine state.
class PageIndex {
 public:
  // An empty index for a pool of `nodes` nodes.
  static void Reset(uint32_t nodes) {
    PageIndexTable& t = Table();
    uint32_t capacity = kMinCapacity;
    t.shift = 64 - kMinCapacityBits;
    while (capacity < 2 * nodes) {
      capacity *= 2;
      --t.shift;
    }
    t.slots.assign(capacity, PageIndexEntry{});
    t.mask = capacity - 1;
    t.used = 0;
  }

  // Gives the table's memory back (no pool).
  static void Release() {
    PageIndexTable& t = Table();
    std::vector<PageIndexEntry>().swap(t.slots);
    t.mask = 0;
    t.used = 0;
  }

  // The page's entry, nullptr when there is none; the node it names may no
  // longer hold the page.
  static const PageIndexEntry* Find(platform::HeapRef owner, int32_t page, uint16_t key) {
    const PageIndexTable& t = Table();
    if (t.slots.empty()) return nullptr;
    for (uint32_t i = Home(owner, page, key);; i = (i + 1) & t.mask) {
      const PageIndexEntry& e = t.slots[i];
      if (e.node == 0) return nullptr;
      if (e.page == page && e.owner == owner && e.key == key) return &e;
    }
  }

  // Names `node` for the page, replacing an entry the page had.
  static void Insert(platform::HeapRef owner, int32_t page, uint16_t key, platform::HeapRef node) {
    PageIndexTable& t = Table();
    if (t.slots.empty()) return;
    if ((t.used + 1) * 4 > (t.mask + 1) * 3) RebuildFromRing();
    const platform::HeapRef buffer = NodeAt(node)->Buffer;
    for (uint32_t i = Home(owner, page, key);; i = (i + 1) & t.mask) {
      PageIndexEntry& e = t.slots[i];
      if (e.node == 0) {
        e = PageIndexEntry{owner, page, node, buffer, key};
        ++t.used;
        return;
      }
      if (e.page == page && e.owner == owner && e.key == key) {
        e.node = node;
        e.buffer = buffer;
        return;
      }
    }
  }

  // Removes the page's entry if it names `node`.
  static void Erase(platform::HeapRef owner, int32_t page, uint16_t key, platform::HeapRef node) {
    PageIndexTable& t = Table();
    if (t.slots.empty()) return;
    uint32_t i = Home(owner, page, key);
    for (;; i = (i + 1) & t.mask) {
      const PageIndexEntry& e = t.slots[i];
      if (e.node == 0) return;
      if (e.page == page && e.owner == owner && e.key == key) break;
    }
    if (t.slots[i].node != node) return;
    // Backward shift: later entries of the probe run move into the gap, so
    // no lookup ever stops early at it.
    uint32_t gap = i;
    for (uint32_t j = (gap + 1) & t.mask;; j = (j + 1) & t.mask) {
      const PageIndexEntry& e = t.slots[j];
      if (e.node == 0) break;
      const uint32_t home = Home(e.owner, e.page, e.key);
      // e may fill the gap unless its home lies cyclically in (gap, j].
      if (((j - home) & t.mask) >= ((j - gap) & t.mask)) {
        t.slots[gap] = e;
        gap = j;
      }
    }
    t.slots[gap] = PageIndexEntry{};
    --t.used;
  }

 private:
  static constexpr uint32_t kMinCapacityBits = 4;
  static constexpr uint32_t kMinCapacity = 1u << kMinCapacityBits;

  static PageIndexTable& Table() { return Engine.page_index; }

  static uint32_t Home(platform::HeapRef owner, int32_t page, uint16_t key) {
    const uint64_t packed =
        (uint64_t{owner} << 32) ^ (uint64_t{key} << 24) ^ static_cast<uint32_t>(page);
    return static_cast<uint32_t>((packed * 0x9E3779B97F4A7C15u) >> Table().shift);
  }

  // Forgets every entry and enters each node that holds a page: what remains
  // when the stale entries are gone.
  static void RebuildFromRing() {
    PageIndexTable& t = Table();
    std::fill(t.slots.begin(), t.slots.end(), PageIndexEntry{});
    t.used = 0;
    if (PoolHead == 0) return;
    platform::HeapRef ref = PoolHead;
    for (uint16_t seen = 0; seen < PoolNodeCount; ++seen) {
      const PageNode& node = *NodeAt(ref);
      if (node.Owner != 0) Insert(node.Owner, node.PageNumber, node.KeyNumber, ref);
      ref = node.Next;
    }
  }
};

void CountChange() { ++pool_change_count; }

platform::HeapRef RefOfNode(const PageNode& node) { return Heap().RefOf(&node); }

const SectionDescriptor& SectionOf(const PageNode& node) {
  return OwnerOf(node)->Section(node.KeyNumber);
}

int32_t PagePosition(const PageNode& node) {
  return static_cast<int32_t>(SlotPosition(*OwnerOf(node), node.PageNumber, node.KeyNumber));
}

void Bind(PageNode& node, IsamDatabase& db, int32_t page, int key) {
  DetachNode(node);
  node.Owner = Heap().RefOf(&db);
  node.PageNumber = page;
  node.KeyNumber = static_cast<uint16_t>(key);
  node.Dirty = false;
  PageIndex::Insert(node.Owner, node.PageNumber, node.KeyNumber, RefOfNode(node));
}

// Visits every node once, from PoolHead forward, taking each node's Next
// before handling it (the handler may move the node to the most recent end).
// Stops at the first node for which visit returns false.
template <typename Visit>
bool ForEachNode(Visit visit) {
  if (PoolHead == 0) return true;
  platform::HeapRef ref = PoolHead;
  const uint16_t count = PoolNodeCount;
  for (uint16_t seen = 0; seen < count; ++seen) {
    PageNode& node = *NodeAt(ref);
    ref = node.Next;
    if (!visit(node)) return false;
  }
  return true;
}

// Writes the victim back if it holds a changed page.
bool CleanVictim(PageNode& victim) {
  if (victim.Owner == 0 || !victim.Dirty) return true;
  return WritePage(BufferOf(victim), /*leave_packed=*/true);
}

}  // namespace

PageNode* NodeAt(platform::HeapRef ref) { return Heap().Get<PageNode>(ref); }

PageNode& NodeOf(const PageBuffer& buffer) { return *NodeAt(buffer.NodeLink); }

PageBuffer& BufferOf(const PageNode& node) { return *Heap().Get<PageBuffer>(node.Buffer); }

IsamDatabase* OwnerOf(const PageNode& node) { return Heap().Get<IsamDatabase>(node.Owner); }

int32_t AllocatePagePool(int32_t leave, int16_t /*unused*/) {
  CountChange();
  PoolNodeCount = 0;
  PoolHead = 0;
  int32_t target = kUnlimitedBuffers;
  if (leave >= kPoolLimitFlag) {
    leave -= kPoolLimitFlag;
    target = kMinPoolBuffers;
  }
  const int64_t needed = int64_t{kPoolBufferCost} + leave;
  while (Heap().TotalFree() >= needed && Heap().LargestFree() >= kPageBufferSize &&
         PoolNodeCount < target) {
    void* buffer_block = Heap().Allocate(kPageBufferSize);
    if (buffer_block == nullptr) break;
    if (Heap().LargestFree() < kPageNodeSize) {
      Heap().Free(buffer_block, kPageBufferSize);
      break;
    }
    auto* node = new (Heap().Allocate(kPageNodeSize)) PageNode{};
    auto* buffer = new (buffer_block) PageBuffer{};
    const platform::HeapRef ref = Heap().RefOf(node);
    node->Buffer = Heap().RefOf(buffer);
    buffer->NodeLink = ref;
    ++PoolNodeCount;
    if (PoolHead == 0) {
      node->Prev = node->Next = ref;
      PoolHead = ref;
    } else {
      // Linked in directly behind the head, as its Next.
      PageNode& head = Head();
      node->Prev = PoolHead;
      node->Next = head.Next;
      NodeAt(head.Next)->Prev = ref;
      head.Next = ref;
    }
  }
  if (PoolNodeCount < kMinPoolBuffers) {
    ReleasePagePool();
    Fail(kErrTooFewPageBuffers);
    return 0;
  }
  PageIndex::Reset(PoolNodeCount);
  return PoolNodeCount;
}

void ReleasePagePool() {
  CountChange();
  PageIndex::Release();
  if (PoolHead == 0) return;
  platform::HeapRef ref = Head().Next;
  while (ref != PoolHead) {
    PageNode* node = NodeAt(ref);
    ref = node->Next;
    Heap().Free(&BufferOf(*node), kPageBufferSize);
    Heap().Free(node, kPageNodeSize);
  }
  PageNode* head = NodeAt(PoolHead);
  Heap().Free(&BufferOf(*head), kPageBufferSize);
  Heap().Free(head, kPageNodeSize);
  PoolHead = 0;
  PoolNodeCount = 0;
}

PageBuffer* FetchPage(IsamDatabase& db, int32_t page, int key) {
  ResetStatus();
  if (PoolHead == 0) {
    Fail(kErrTooFewPageBuffers);
    return nullptr;
  }
  const platform::HeapRef owner = Heap().RefOf(&db);
  const auto key_number = static_cast<uint16_t>(key);
  if (const PageIndexEntry* entry = PageIndex::Find(owner, page, key_number); entry != nullptr) {
    // The caller reads the page next: its head is asked of memory while the
    // node is checked and the ring relinked.
    __builtin_prefetch(Heap().Get<PageBuffer>(entry->buffer)->data.data());
    const platform::HeapRef ref = entry->node;
    PageNode& node = *NodeAt(ref);
    if (Holds(node, owner, page, key)) {
      MoveToMostRecent(node);
      return &BufferOf(node);
    }
    PageIndex::Erase(owner, page, key_number, ref);
  }

  PageNode& victim = Head();
  if (!CleanVictim(victim)) return nullptr;
  DetachNode(victim);
  const SectionDescriptor& section = db.Section(key);
  const int64_t position = SlotPosition(db, page, key);
  PageBuffer& buffer = BufferOf(victim);
  if (page < 1 || !PositionFits(position, section.SlotSize)) {
    Fail(kErrShortRead);
    return nullptr;
  }
  if (!ReadAt(db.IndexFile, static_cast<int32_t>(position), section.SlotSize, buffer.data.data())) {
    return nullptr;
  }
  UnpackPage(buffer, section.KeyLength);
  Bind(victim, db, page, key);
  victim.Journaled = false;
  MoveToMostRecent(victim);
  return &buffer;
}

PageBuffer* FetchPageAfterHint(IsamDatabase& db, int32_t page, int key, platform::HeapRef& hint) {
  PageBuffer* buffer = FetchPage(db, page, key);
  if (buffer != nullptr) hint = buffer->NodeLink;
  return buffer;
}

PageBuffer* NewPage(IsamDatabase& db, int32_t& page, int key) {
  CountChange();
  ResetStatus();
  if (PoolHead == 0) {
    Fail(kErrTooFewPageBuffers);
    return nullptr;
  }
  PageNode& victim = Head();
  if (!CleanVictim(victim)) return nullptr;
  int32_t new_page = page;
  if (!AllocateSlot(db, new_page, key)) {
    DetachNode(victim);
    return nullptr;
  }
  page = new_page;
  Bind(victim, db, new_page, key);
  victim.Journaled = false;
  MoveToMostRecent(victim);
  return &BufferOf(victim);
}

void MarkPageDirty(PageBuffer& buffer) {
  CountChange();
  NodeOf(buffer).Dirty = true;
}

void DetachNode(PageNode& node) {
  if (node.Owner != 0) {
    PageIndex::Erase(node.Owner, node.PageNumber, node.KeyNumber, RefOfNode(node));
  }
  node.Owner = 0;
}

bool WritePage(PageBuffer& buffer, bool leave_packed) {
  PageNode& node = NodeOf(buffer);
  IsamDatabase& db = *OwnerOf(node);
  if (db.Journaling && node.Journaled) {
    if (!CommitJournalToDisk(db)) return false;
    ClearJournaledFlags();
  }
  const SectionDescriptor& section = SectionOf(node);
  PackPage(buffer, section.KeyLength);
  const int count = std::min<int>(buffer.ItemCount(), kItemsPerPage);
  const bool written = WriteAt(db.IndexFile, PagePosition(node),
                               UsedPageBytes(count, section.KeyLength), buffer.data.data());
  if (written) node.Dirty = false;
  if (!(leave_packed && written)) UnpackPage(buffer, section.KeyLength);
  return written;
}

PageBuffer* TakeVictimBuffer() {
  if (PoolHead == 0) return nullptr;
  PageNode& victim = Head();
  if (!CleanVictim(victim)) return nullptr;
  DetachNode(victim);
  victim.Dirty = false;
  victim.Journaled = false;
  return &BufferOf(victim);
}

bool InstallImage(PageBuffer& buffer, IsamDatabase& db, int32_t page, int key) {
  CountChange();
  const platform::HeapRef owner = Heap().RefOf(&db);
  const auto key_number = static_cast<uint16_t>(key);
  if (const PageIndexEntry* entry = PageIndex::Find(owner, page, key_number); entry != nullptr) {
    // A buffer still holding the page holds what the image replaces.
    PageNode& held = *NodeAt(entry->node);
    if (Holds(held, owner, page, key)) {
      held.Dirty = false;
      held.Journaled = false;
      DetachNode(held);
    }
  }
  PageNode& node = NodeOf(buffer);
  Bind(node, db, page, key);
  node.Dirty = true;
  const bool written = WritePage(buffer, /*leave_packed=*/true);
  DetachNode(node);
  node.Dirty = false;
  return written;
}

bool FreePage(PageBuffer& buffer) {
  CountChange();
  PageNode& node = NodeOf(buffer);
  if (!ReleaseSlot(*OwnerOf(node), node.PageNumber, node.KeyNumber)) return false;
  DetachNode(node);
  node.Dirty = false;
  GatherFreeNodes();
  return true;
}

bool FlushPages(IsamDatabase& db, bool release) {
  ResetStatus();
  if (release) CountChange();
  const platform::HeapRef owner = Heap().RefOf(&db);
  const bool flushed = ForEachNode([&](PageNode& node) {
    if (node.Owner != owner) return true;
    if (node.Dirty && !WritePage(BufferOf(node), /*leave_packed=*/release)) return false;
    if (release) DetachNode(node);
    return true;
  });
  if (!flushed) return false;
  if (release) GatherFreeNodes();
  return true;
}

bool FlushIndex(IsamDatabase& db, bool release) {
  if (!FlushPages(db, release)) return false;
  for (int k = 1; k <= db.KeyCount; ++k) {
    SectionDescriptor& d = db.Section(k);
    if (!d.HeaderDirty) continue;
    // Cleared only once written: a failed write is tried again by the next
    // flush or close instead of being forgotten.
    if (!WriteSectionHeader(db, k)) return false;
    d.HeaderDirty = false;
  }
  return true;
}

void DropPages(IsamDatabase& db) {
  CountChange();
  const platform::HeapRef owner = Heap().RefOf(&db);
  ForEachNode([&](PageNode& node) {
    if (node.Owner == owner) {
      node.Journaled = false;
      node.Dirty = false;
      DetachNode(node);
    }
    return true;
  });
}

void ClearJournaledFlags() {
  ForEachNode([](PageNode& node) {
    node.Journaled = false;
    return true;
  });
}

void MoveToMostRecent(PageNode& node) {
  const platform::HeapRef ref = Heap().RefOf(&node);
  PageNode& head = Head();
  if (head.Prev == ref) return;
  if (PoolHead == ref) {
    PoolHead = node.Next;
    return;
  }
  NodeAt(node.Prev)->Next = node.Next;
  NodeAt(node.Next)->Prev = node.Prev;
  PageNode& most_recent = *NodeAt(head.Prev);
  node.Prev = head.Prev;
  node.Next = PoolHead;
  most_recent.Next = ref;
  head.Prev = ref;
}

void GatherFreeNodes() {
  ForEachNode([](PageNode& node) {
    if (node.Owner != 0) MoveToMostRecent(node);
    return true;
  });
}

}  // namespace tsfx::engine

// How the pool finds, evicts and writes pages.
//
// The pool is a ring of nodes ordered by recency: PoolHead is the least
// recently used node and the next victim, PoolHead.Prev the most recent.
// FetchPage searches from the most recent end backward, so the pages a tree
// walk has just used are found after a few steps; only a miss walks the whole
// ring. A miss takes PoolHead: when it is dirty it is written first (left
// packed, since it is about to be overwritten), then the page is read whole
// and unpacked. Because detaching in bulk and freeing always gather the free
// nodes at the least recently used end, a free buffer is taken before any
// page is evicted.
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
#include "engine/index/page_pool.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/core/engine_state.h"
#include "engine/core/status.h"
#include "engine/data/commit.h"
#include "engine/data/slots.h"

namespace tsfx::engine {

namespace {

constexpr int32_t kUnlimitedBuffers = 65535;

// 2436 and 25 rounded up to 8 in 16-bit arithmetic, as the heap rounds them.
constexpr uint16_t RoundToGranule(uint16_t n) { return static_cast<uint16_t>((n + 7) & ~7); }
static_assert(RoundToGranule(kPageBufferSize) + RoundToGranule(kPageNodeSize) == kPoolBufferCost);

platform::BoundedHeap& Heap() { return *Engine.heap; }

PageNode& Head() { return *NodeAt(PoolHead); }

bool Holds(const PageNode& node, platform::HeapRef owner, int32_t page, int key) {
  return node.PageNumber == page && node.KeyNumber == key && node.Owner == owner;
}

const SectionDescriptor& SectionOf(const PageNode& node) {
  return OwnerOf(node)->Section(node.KeyNumber);
}

int32_t PagePosition(const PageNode& node) {
  return static_cast<int32_t>(SlotPosition(*OwnerOf(node), node.PageNumber, node.KeyNumber));
}

void Bind(PageNode& node, IsamDatabase& db, int32_t page, int key) {
  node.Owner = Heap().RefOf(&db);
  node.PageNumber = page;
  node.KeyNumber = static_cast<uint16_t>(key);
  node.Dirty = false;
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
  return PoolNodeCount;
}

void ReleasePagePool() {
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
  // Most recent first, backward through Prev, ending with PoolHead.
  const platform::HeapRef owner = Heap().RefOf(&db);
  platform::HeapRef ref = Head().Prev;
  for (uint16_t seen = 0; seen < PoolNodeCount; ++seen) {
    PageNode& node = *NodeAt(ref);
    if (Holds(node, owner, page, key)) {
      MoveToMostRecent(node);
      return &BufferOf(node);
    }
    ref = node.Prev;
  }

  PageNode& victim = Head();
  if (!CleanVictim(victim)) return nullptr;
  victim.Owner = 0;
  const SectionDescriptor& section = db.Section(key);
  const int64_t position = SlotPosition(db, page, key);
  PageBuffer& buffer = BufferOf(victim);
  if (page < 1 || position + section.SlotSize - 1 > INT32_MAX) {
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

PageBuffer* NewPage(IsamDatabase& db, int32_t& page, int key) {
  ResetStatus();
  if (PoolHead == 0) {
    Fail(kErrTooFewPageBuffers);
    return nullptr;
  }
  PageNode& victim = Head();
  if (!CleanVictim(victim)) return nullptr;
  int32_t new_page = page;
  if (!AllocateSlot(db, new_page, key)) {
    victim.Owner = 0;
    return nullptr;
  }
  page = new_page;
  Bind(victim, db, new_page, key);
  victim.Journaled = false;
  MoveToMostRecent(victim);
  return &BufferOf(victim);
}

void MarkPageDirty(PageBuffer& buffer) { NodeOf(buffer).Dirty = true; }

bool WritePage(PageBuffer& buffer, bool leave_packed) {
  PageNode& node = NodeOf(buffer);
  IsamDatabase& db = *OwnerOf(node);
  if (db.Journaling && node.Journaled) {
    if (!CommitJournal(db, /*restore_end_position=*/true)) return false;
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

bool FreePage(PageBuffer& buffer) {
  PageNode& node = NodeOf(buffer);
  if (!ReleaseSlot(*OwnerOf(node), node.PageNumber, node.KeyNumber)) return false;
  node.Owner = 0;
  node.Dirty = false;
  GatherFreeNodes();
  return true;
}

bool FlushPages(IsamDatabase& db, bool release) {
  ResetStatus();
  const platform::HeapRef owner = Heap().RefOf(&db);
  const bool flushed = ForEachNode([&](PageNode& node) {
    if (node.Owner != owner) return true;
    if (node.Dirty && !WritePage(BufferOf(node), /*leave_packed=*/release)) return false;
    if (release) node.Owner = 0;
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
  const platform::HeapRef owner = Heap().RefOf(&db);
  ForEachNode([&](PageNode& node) {
    if (node.Owner == owner) {
      node.Journaled = false;
      node.Dirty = false;
      node.Owner = 0;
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

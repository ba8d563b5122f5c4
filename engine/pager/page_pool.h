// The page buffer pool: every index page of every open database passes
// through it.
//
// Pages reach the index file only through this pool; a page whose
// before-image is in the journal but not yet committed to disk is never
// written before the journal is committed. The pool is allocated once when
// the engine starts and never allocates afterwards.
//
// Ring invariants:
//  1. The nodes form one circular doubly linked ring through Prev and Next.
//  2. PoolHead is the least recently used node, the next victim;
//     PoolHead.Prev is the most recently used.
//  3. A page (database, key, page number) is held by at most one node.
//  4. Free nodes are gathered at the least recently used end whenever pages
//     are detached in bulk or freed, so a free buffer is taken before a page
//     is evicted.
// Nodes live in 25-byte heap blocks, so they refer to each other, to their
// buffers and to their databases through 32-bit heap references.
#ifndef TSFX_ENGINE_PAGER_PAGE_POOL_H_
#define TSFX_ENGINE_PAGER_PAGE_POOL_H_

#include <cstdint>

#include "engine/core/engine_state.h"
#include "engine/core/status.h"
#include "engine/data/database.h"
#include "engine/pager/page.h"
#include "platform/heap/bounded_heap.h"

namespace tsfx::engine {

inline constexpr uint32_t kPageNodeSize = 25;
// A buffer and its node as the heap rounds them: 2440 + 32.
inline constexpr uint32_t kPoolBufferCost = 2472;
inline constexpr int kMinPoolBuffers = 6;
inline constexpr int32_t kPoolLimitFlag = 0x40000000;  // leave >= 2^30: at most 6 buffers

struct PageNode {
  platform::HeapRef Prev;   // toward the most recently used end
  platform::HeapRef Next;   // toward the least recently used end
  platform::HeapRef Owner;  // IsamDatabase, 0 = free
  int32_t PageNumber;
  platform::HeapRef Buffer;  // PageBuffer
  uint16_t KeyNumber;
  bool Dirty;
  bool Journaled;  // before-image in the journal, journal not yet committed since
};
static_assert(sizeof(PageNode) <= kPageNodeSize);

// The pool's place in the engine state: the least recently used node (0
// when there is no pool) and the number of nodes.
inline platform::HeapRef& PoolHead = Engine.pool_head;
inline uint16_t& PoolNodeCount = Engine.pool_node_count;

// Node and buffer access.
PageNode* NodeAt(platform::HeapRef ref);
PageNode& NodeOf(const PageBuffer& buffer);
PageBuffer& BufferOf(const PageNode& node);
IsamDatabase* OwnerOf(const PageNode& node);

// Allocates as many buffers as fit while leaving `leave` bytes free (at most
// 6 when leave >= 2^30, which is then taken off). Fewer than 6: everything is
// released and the call fails with kErrTooFewPageBuffers. Returns the buffer
// count.
int32_t AllocatePagePool(int32_t leave, int16_t unused);
void ReleasePagePool();

void MoveToMostRecent(PageNode& node);

// Whether the node holds page `page` of key `key` of the database at owner.
inline bool Holds(const PageNode& node, platform::HeapRef owner, int32_t page, int key) {
  return node.PageNumber == page && node.KeyNumber == key && node.Owner == owner;
}

// The page's buffer, unpacked, made the most recent; nullptr on failure.
PageBuffer* FetchPage(IsamDatabase& db, int32_t page, int key);
// FetchPage for a page whose hint names no node holding it; hint then names
// the node found. Codes as FetchPage.
PageBuffer* FetchPageAfterHint(IsamDatabase& db, int32_t page, int key, platform::HeapRef& hint);
// FetchPage, trying first the node that held the page at an earlier fetch
// (hint; 0 for none): a node that still holds it is taken without a search
// of the index, with the same effect on the ring as FetchPage's hit. hint
// must name a node of the pool as it is now (or be 0); on success it names
// the node holding the page. Codes as FetchPage. Inline: a walk along a
// leaf fetches its page again on every step, and finds it most recent.
inline PageBuffer* FetchPage(IsamDatabase& db, int32_t page, int key, platform::HeapRef& hint) {
  if (hint == 0 || PoolHead == 0) return FetchPageAfterHint(db, page, key, hint);
  const platform::BoundedHeap& heap = *Engine.heap;
  PageNode& node = *heap.Get<PageNode>(hint);
  if (!Holds(node, heap.RefOf(&db), page, key)) return FetchPageAfterHint(db, page, key, hint);
  ResetStatus();
  // A page fetched again at once is the most recent already.
  if (heap.Get<PageNode>(PoolHead)->Prev != hint) MoveToMostRecent(node);
  return heap.Get<PageBuffer>(node.Buffer);
}
// The buffer of the page when hint names the node holding it and that node
// is the most recent, else nullptr. A fetch of such a page would change
// nothing, so reading its buffer without one is the same; nothing changes.
inline const PageBuffer* MostRecentPage(const IsamDatabase& db, int32_t page, int key,
                                        platform::HeapRef hint) {
  if (hint == 0 || PoolHead == 0) return nullptr;
  const platform::BoundedHeap& heap = *Engine.heap;
  if (heap.Get<PageNode>(PoolHead)->Prev != hint) return nullptr;
  const PageNode& node = *heap.Get<PageNode>(hint);
  if (!Holds(node, heap.RefOf(&db), page, key)) return nullptr;
  return heap.Get<PageBuffer>(node.Buffer);
}
// Counts the events after which a page may say something else than it said
// before: a page marked dirty, allocated or freed, the pages of a database
// dropped or let go at its close, the pool allocated or released. A walk
// that read pages while the count had one value may trust what it read, and
// the pool nodes it found, while the count keeps that value. It only grows,
// across pools too, so that a value taken under one pool never matches
// under the next; the pool alone moves it.
inline uint64_t pool_change_count = 0;
inline uint64_t PoolChangeCount() { return pool_change_count; }
// A buffer bound to a newly allocated page of the key (AllocateSlot); page is
// changed only on success. The buffer's content is left as it was.
PageBuffer* NewPage(IsamDatabase& db, int32_t& page, int key);
void MarkPageDirty(PageBuffer& buffer);
// The node holds no page any more (the pool's index forgets it too); its
// buffer is left as it is.
void DetachNode(PageNode& node);
// Writes the used part of the page (committing the journal first when the
// page is journaled). Unless leave_packed, the buffer is unpacked again.
[[nodiscard]] bool WritePage(PageBuffer& buffer, bool leave_packed);
// The least recently used buffer, its page written first when dirty and then
// let go, to receive a page image read from elsewhere; nullptr when there is
// no pool or the write fails. The buffer stays the next victim.
PageBuffer* TakeVictimBuffer();
// Writes the unpacked image in a buffer from TakeVictimBuffer as page `page`
// of key `key` (bound to it for the write, through the page index) and lets
// the buffer go again; a buffer that held the page forgets it. The journal
// is not committed for it.
[[nodiscard]] bool InstallImage(PageBuffer& buffer, IsamDatabase& db, int32_t page, int key);
// Releases the page into its key's free chain and detaches the buffer.
[[nodiscard]] bool FreePage(PageBuffer& buffer);
// Writes the database's dirty pages, least recently used first; with
// release, detaches them all.
[[nodiscard]] bool FlushPages(IsamDatabase& db, bool release);
// FlushPages, then every key section header with HeaderDirty.
[[nodiscard]] bool FlushIndex(IsamDatabase& db, bool release);
// Forgets every page of the database without writing it.
void DropPages(IsamDatabase& db);
void ClearJournaledFlags();
void GatherFreeNodes();

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_PAGER_PAGE_POOL_H_

// Reading one key section's B-tree in order: the positioned walk beneath the
// engine's key lookups and key cursors.
//
// A TreeCursor stands on one item of the tree, or nowhere. It keeps the path
// from the root down to that item (tree_path.h) in storage its caller gives,
// as page numbers and positions, never as page buffers: a step fetches the
// pages it reads through the page pool, so any buffer may be evicted between
// two steps, and a pool of six buffers serves as well as a large one. Within
// one step the buffer of the page last fetched stays in use until the next
// fetch, so a step along a leaf fetches nothing; a TreeCursor therefore
// lives within one engine call, while nobody else uses the pool. It changes
// nothing: no page is marked dirty, no transaction is begun, the database is
// not marked modified. The path is only valid while the tree does not
// change; a caller that keeps a position across engine calls keeps the path
// together with the pool's change count (PoolChangeCount) and the pair
// itself, resumes the path while the count is unchanged and the path still
// ends on that pair, and otherwise seeks the pair again (SeekForward /
// SeekBackward from that pair).
//
// Pairs are ordered by key bytes (unsigned, a prefix first) and then by
// record number, in every section: a section of unique keys holds one record
// per key, so the order is the tree's own there too.
//
// A page that cannot be part of a tree is refused, never followed: a page
// number outside 1 .. SlotCount, a page with no items or more than 62, a key
// length byte above the section's KeyLength, or a path deeper than any real
// tree (a cycle). All are reported as kErrDamagedIndexPage, the code the
// B-tree uses for a damaged page.
#ifndef TSFX_ENGINE_BTREE_CURSOR_H_
#define TSFX_ENGINE_BTREE_CURSOR_H_

#include <cstdint>
#include <string_view>

#include "engine/btree/key_order.h"
#include "engine/btree/tree_page.h"
#include "engine/btree/tree_path.h"
#include "engine/data/database.h"
#include "engine/pager/page.h"
#include "engine/pager/page_pool.h"

namespace tsfx::engine {

// A position in the tree of one key section of an open database; db, the
// section and the path outlive it. Every step reports failure through the
// engine status and returns false: kErrDamagedIndexPage for a damaged page,
// the pool's and the file layer's codes for a page that cannot be read. On
// failure the cursor stands nowhere. found is false when no item lies in the
// direction asked; the cursor then stands nowhere too.
class TreeCursor {
 public:
  // The walk keeps its levels in path; a path kept from an earlier walk is
  // taken up by StepOn, every seek starts it anew.
  TreeCursor(IsamDatabase& db, int key_number, TreePath& path);

  // The first item at or after (inclusive) or after (exclusive) the pair.
  [[nodiscard]] bool SeekForward(std::string_view key, int32_t record, bool inclusive, bool& found);
  // The last item at or before (inclusive) or before (exclusive) the pair.
  [[nodiscard]] bool SeekBackward(std::string_view key, int32_t record, bool inclusive,
                                  bool& found);
  // The first and the last item of the tree.
  [[nodiscard]] bool SeekFirst(bool& found);
  [[nodiscard]] bool SeekLast(bool& found);
  // The item after or before the current one; the cursor must stand on an
  // item and the tree must not have changed since it got there.
  [[nodiscard]] bool Next(bool& found);
  [[nodiscard]] bool Previous(bool& found);
  // Takes up the path, which the caller knows to be unchanged since it was
  // taken, and steps on from its item (forward: Next, else Previous) when
  // that item is the pair (key, record): on tells whether it was. When it
  // was not (the path is empty, its last page holds another count of items,
  // or another pair stands there), the cursor stands nowhere and the caller
  // seeks instead. Reads the last page of the path first, and only it for a
  // step along a leaf.
  [[nodiscard]] bool StepOn(std::string_view key, int32_t record, bool forward, bool& on,
                            bool& found);
  // StepOn's common case, a step to the next (forward) or previous item of
  // the same leaf while that leaf is the pool's most recent page: true when
  // it stepped (the cursor then stands on that item, as after StepOn), false
  // when StepOn must decide, nothing having changed. Refuses nothing itself:
  // whatever StepOn would refuse is left to it.
  bool StepWithinLeaf(std::string_view key, int32_t record, bool forward);

  // The item the cursor stands on, after a step that found one: its key
  // views the page buffer and is valid until the next fetch through the
  // pool (the next step, or any other use of the pool).
  std::string_view key() const { return key_; }
  int32_t record() const { return record_; }

  // Deeper than any tree of 31 .. 62 items per page can grow with 32-bit
  // page numbers: a longer path is a cycle.
  static constexpr int kMaxDepth = kMaxTreeDepth;

 private:
  enum class Probe { kFirstAtOrAfter, kFirstAfter };

  TreeLevel& Last() { return path_.levels[static_cast<size_t>(path_.depth - 1)]; }
  // Fetches the page of a new level below the path's last one, which
  // becomes the held page.
  [[nodiscard]] bool Push(int32_t page_number, const PageBuffer*& page);
  // The page of the path's last level: the held page, or fetched again and
  // held; page is valid until the next fetch.
  [[nodiscard]] bool LoadLast(const PageBuffer*& page);
  // Descends from the root, choosing at each page the child before the
  // first item the probe accepts; ends on a leaf whose position is that
  // item (count + 1 when none).
  [[nodiscard]] bool Descend(std::string_view key, int32_t record, Probe probe);
  // Descends from page_number, a new level below the path's last one, to
  // its subtree's first (leftmost) or last item.
  [[nodiscard]] bool DescendToEdge(int32_t page_number, bool leftmost, bool& found);
  // Makes the item at the last level's position the current one; page is
  // that level's page.
  [[nodiscard]] bool TakeCurrent(const PageBuffer& page);
  // The key of an item, refusing a length byte above the section's
  // KeyLength.
  [[nodiscard]] bool KeyOf(const PageItem& item, std::string_view& key) const;
  // Climbs from the last level to the nearest item after (forward) or
  // before it on the path above; found is false at the tree's edge.
  [[nodiscard]] bool Climb(bool forward, bool& found);
  // Ends a step: on failure found is false; when nothing was found the
  // cursor stands nowhere. Returns ok.
  bool Settle(bool ok, bool& found);
  // Nowhere, with no page held.
  void Clear();

  IsamDatabase& db_;
  int key_number_;
  const SectionDescriptor& section_;
  TreePath& path_;
  // The buffer of the last level's page while nothing was fetched since.
  const PageBuffer* held_ = nullptr;
  std::string_view key_;
  int32_t record_ = 0;
};

// Inline: the step of a scan, made once for every pair.
inline TreeCursor::TreeCursor(IsamDatabase& db, int key_number, TreePath& path)
    : db_(db), key_number_(key_number), section_(db.Section(key_number)), path_(path) {}

inline bool TreeCursor::StepWithinLeaf(std::string_view key, int32_t record, bool forward) {
  if (path_.depth < 1 || path_.depth > kMaxDepth) return false;
  TreeLevel& level = Last();
  const int to = forward ? level.position + 1 : level.position - 1;
  if (!level.leaf || level.position < 1 || to < 1 || to > level.count) return false;
  const PageBuffer* page = MostRecentPage(db_, level.page, key_number_, level.node);
  if (page == nullptr || page->ItemCount() != level.count || page->LeftChild() != 0) return false;
  const PageItem& item = page->Item(level.position);
  const PageItem& next = page->Item(to);
  const size_t length = item.KeyLengthByte();
  if (item.RecordNumber() != record || length != key.size() || length > section_.KeyLength ||
      next.KeyLengthByte() > section_.KeyLength ||
      !SameKeyBytes(item.ItemKey() + 1, reinterpret_cast<const uint8_t*>(key.data()), length)) {
    return false;
  }
  level.position = static_cast<uint8_t>(to);
  held_ = page;
  key_ = next.Key();
  record_ = next.RecordNumber();
  return true;
}

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_BTREE_CURSOR_H_

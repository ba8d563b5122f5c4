// The positioned walk over one key section's tree.
//
// An in-order walk of a B-tree visits, for an inner page, the subtree before
// item 1, item 1, the subtree after it, and so on; a leaf's items follow one
// another directly. So the item after the current one is:
//  - on an inner page, the first item of the leftmost leaf below its
//    RightChild;
//  - on a leaf, the next item of the leaf; after the leaf's last item, the
//    item of the nearest page up the path whose child taken is not its last
//    (the item right of that child).
// The item before mirrors this. A seek descends once from the root, taking at
// each page the child before the first item at or after the pair sought;
// when the leaf holds no such item, the answer lies up the path.
//
// Every page is fetched by number before it is read, and nothing read from a
// buffer is used after the next fetch. The buffer of the last page fetched
// is held between the steps of one walk (held_): nothing but this walk
// fetches meanwhile, so it is still the page's buffer, and still the most
// recent in the pool, where fetching it again would leave it.
#include "engine/btree/cursor.h"

#include "engine/btree/btree.h"
#include "engine/btree/key_order.h"
#include "engine/btree/tree_page.h"
#include "engine/core/status.h"
#include "engine/pager/page.h"
#include "engine/pager/page_pool.h"

namespace tsfx::engine {

namespace {

// Asks memory for the items the first three rounds of a bisection over
// count items may read, all at once rather than one round after another.
void PrefetchProbes(const PageBuffer& page, int count) {
  for (int parts = 2; parts <= 8; parts *= 2) {
    for (int part = 1; part < parts; part += 2) {
      const uint8_t* item = page.Item(1 + (count - 1) * part / parts).ItemKey();
      __builtin_prefetch(item);
      __builtin_prefetch(item + kMaxKeyLength);
    }
  }
}

}  // namespace

void TreeCursor::Clear() {
  path_.depth = 0;
  held_ = nullptr;
}

bool TreeCursor::KeyOf(const PageItem& item, std::string_view& key) const {
  if (item.KeyLengthByte() > section_.KeyLength) return Fail(kErrDamagedIndexPage);
  key = item.Key();
  return true;
}

bool TreeCursor::Push(int32_t page_number, const PageBuffer*& page) {
  held_ = nullptr;
  if (path_.depth >= kMaxDepth) return Fail(kErrDamagedIndexPage);
  page = FetchTreePage(db_, key_number_, page_number);
  if (page == nullptr) return false;
  // A page without items stands in no tree that has pages.
  const int count = page->ItemCount();
  if (count < 1) return Fail(kErrDamagedIndexPage);
  path_.levels[static_cast<size_t>(path_.depth++)] = {
      page_number, page->NodeLink, static_cast<uint8_t>(count), 0, page->LeftChild() == 0};
  held_ = page;
  return true;
}

bool TreeCursor::LoadLast(const PageBuffer*& page) {
  if (held_ != nullptr) {
    page = held_;
    return true;
  }
  TreeLevel& level = Last();
  page = FetchPage(db_, level.page, key_number_, level.node);
  if (page == nullptr) return false;
  // The tree has not changed since the path was taken, so only a page read
  // back damaged from the file can differ.
  if (page->ItemCount() != level.count) return Fail(kErrDamagedIndexPage);
  held_ = page;
  return true;
}

bool TreeCursor::TakeCurrent(const PageBuffer& page) {
  const PageItem& item = page.Item(Last().position);
  if (!KeyOf(item, key_)) return false;
  record_ = item.RecordNumber();
  return true;
}

bool TreeCursor::Descend(std::string_view key, int32_t record, Probe probe) {
  // A key longer than any stored one (a caller's own) is compared by the
  // rule itself; every other through the padded form.
  const bool fast = key.size() <= kMaxKeyLength;
  const SearchKey search(fast ? key : std::string_view());
  int32_t page_number = section_.RootPage;
  for (;;) {
    const PageBuffer* page = nullptr;
    if (!Push(page_number, page)) return false;
    TreeLevel& level = Last();
    PrefetchProbes(*page, level.count);
    // Bisection for the first item the probe accepts: the items at or after
    // the pair (or after it) form the tail of the page.
    int lo = 1;
    int hi = level.count;
    while (lo <= hi) {
      const int mid = (lo + hi) / 2;
      const PageItem& item = page->Item(mid);
      std::string_view item_key;
      if (!KeyOf(item, item_key)) return false;
      const int c = fast ? search.ComparePair(record, item)
                         : Compare(key, item_key, record, item.RecordNumber(), true);
      const bool accepted = probe == Probe::kFirstAtOrAfter ? c <= 0 : c < 0;
      if (accepted) {
        hi = mid - 1;
      } else {
        lo = mid + 1;
      }
    }
    if (level.leaf) {
      level.position = static_cast<uint8_t>(lo);
      return true;
    }
    level.position = static_cast<uint8_t>(lo - 1);
    page_number = ChildAt(*page, level.position);
  }
}

bool TreeCursor::DescendToEdge(int32_t page_number, bool leftmost, bool& found) {
  for (;;) {
    const PageBuffer* page = nullptr;
    if (!Push(page_number, page)) return false;
    TreeLevel& level = Last();
    if (level.leaf) {
      level.position = leftmost ? uint8_t{1} : level.count;
      found = true;
      return TakeCurrent(*page);
    }
    level.position = leftmost ? uint8_t{0} : level.count;
    page_number = ChildAt(*page, level.position);
  }
}

bool TreeCursor::Climb(bool forward, bool& found) {
  found = false;
  held_ = nullptr;
  --path_.depth;
  while (path_.depth > 0) {
    TreeLevel& level = Last();
    // Forward, the item right of child c is item c + 1; backward, the item
    // left of it is item c.
    if (forward ? level.position < level.count : level.position > 0) {
      if (forward) ++level.position;
      const PageBuffer* page = nullptr;
      if (!LoadLast(page)) return false;
      found = true;
      return TakeCurrent(*page);
    }
    --path_.depth;
  }
  return true;
}

bool TreeCursor::Settle(bool ok, bool& found) {
  if (!ok) found = false;
  if (!found) Clear();
  return ok;
}

bool TreeCursor::SeekForward(std::string_view key, int32_t record, bool inclusive, bool& found) {
  Clear();
  found = false;
  if (section_.RootPage == 0) return true;
  if (!Descend(key, record, inclusive ? Probe::kFirstAtOrAfter : Probe::kFirstAfter)) {
    return Settle(false, found);
  }
  const TreeLevel& leaf = Last();
  if (leaf.position <= leaf.count) {
    const PageBuffer* page = nullptr;
    found = true;
    return Settle(LoadLast(page) && TakeCurrent(*page), found);
  }
  return Settle(Climb(true, found), found);
}

bool TreeCursor::SeekBackward(std::string_view key, int32_t record, bool inclusive, bool& found) {
  Clear();
  found = false;
  if (section_.RootPage == 0) return true;
  // The last item before the first one after the pair (inclusive) or at or
  // after it.
  if (!Descend(key, record, inclusive ? Probe::kFirstAfter : Probe::kFirstAtOrAfter)) {
    return Settle(false, found);
  }
  TreeLevel& leaf = Last();
  if (leaf.position > 1) {
    --leaf.position;
    const PageBuffer* page = nullptr;
    found = true;
    return Settle(LoadLast(page) && TakeCurrent(*page), found);
  }
  return Settle(Climb(false, found), found);
}

bool TreeCursor::SeekFirst(bool& found) {
  Clear();
  found = false;
  if (section_.RootPage == 0) return true;
  return Settle(DescendToEdge(section_.RootPage, true, found), found);
}

bool TreeCursor::SeekLast(bool& found) {
  Clear();
  found = false;
  if (section_.RootPage == 0) return true;
  return Settle(DescendToEdge(section_.RootPage, false, found), found);
}

bool TreeCursor::StepOn(std::string_view key, int32_t record, bool forward, bool& on, bool& found) {
  held_ = nullptr;
  on = false;
  found = false;
  if (path_.depth < 1 || path_.depth > kMaxDepth) return Settle(true, found);
  TreeLevel& level = Last();
  const PageBuffer* page = FetchPage(db_, level.page, key_number_, level.node);
  if (page == nullptr) return Settle(false, found);
  // On an inner page the walk stands on an item at positions 1 .. count
  // only, as on a leaf.
  if (page->ItemCount() != level.count || level.position < 1 || level.position > level.count ||
      (page->LeftChild() == 0) != level.leaf) {
    return Settle(true, found);
  }
  const PageItem& item = page->Item(level.position);
  std::string_view item_key;
  if (!KeyOf(item, item_key)) return Settle(false, found);
  if (item.RecordNumber() != record || item_key != key) return Settle(true, found);
  on = true;
  held_ = page;
  // Along a leaf the step is the next item of the page in hand.
  if (level.leaf && (forward ? level.position < level.count : level.position > 1)) {
    level.position = static_cast<uint8_t>(forward ? level.position + 1 : level.position - 1);
    found = true;
    return Settle(TakeCurrent(*page), found);
  }
  return forward ? Next(found) : Previous(found);
}

bool TreeCursor::Next(bool& found) {
  found = false;
  if (path_.depth == 0) return true;
  TreeLevel& last = Last();
  if (!last.leaf) {
    const PageBuffer* page = nullptr;
    if (!LoadLast(page)) return Settle(false, found);
    return Settle(DescendToEdge(ChildAt(*page, last.position), true, found), found);
  }
  if (last.position < last.count) {
    ++last.position;
    const PageBuffer* page = nullptr;
    found = true;
    return Settle(LoadLast(page) && TakeCurrent(*page), found);
  }
  return Settle(Climb(true, found), found);
}

bool TreeCursor::Previous(bool& found) {
  found = false;
  if (path_.depth == 0) return true;
  TreeLevel& last = Last();
  if (!last.leaf) {
    --last.position;
    const PageBuffer* page = nullptr;
    if (!LoadLast(page)) return Settle(false, found);
    return Settle(DescendToEdge(ChildAt(*page, last.position), false, found), found);
  }
  if (last.position > 1) {
    --last.position;
    const PageBuffer* page = nullptr;
    found = true;
    return Settle(LoadLast(page) && TakeCurrent(*page), found);
  }
  return Settle(Climb(false, found), found);
}

}  // namespace tsfx::engine

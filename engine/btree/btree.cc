// B-tree key insertion and removal.
//
// Both operations walk the tree recursively from the root, one level per
// call, searching each page by bisection, and do their repairs on the way
// back up.
//
// Insertion places the new item in its leaf. A full page first hands items
// to one sibling through the parent's separator (the right sibling when the
// page is not its parent's last child, else the left one): the items of both
// pages, the new item and the separator are dealt out again in key order,
// the left page taking (sibling ItemCount + 64) / 2 of them, the next item
// becoming the new separator and the right page taking the rest. Only when
// the sibling is full too, or the page is the root, is the page split
// 31 / up item / 31, and the up item goes on to the parent; a split root
// gets a new root above it.
//
// Removal takes the item out of its leaf. An item found in an inner page is
// overwritten by its in-order predecessor (the last item of the rightmost
// leaf of the subtree before it), which is taken out of that leaf instead.
// Every page but the root keeps at least 31 items (half of 62): when a
// removal leaves a child with fewer, the parent joins it with its right
// sibling (its left one when it is the last child). If the two pages and
// their separator fit into one page they are merged into the left page, the
// separator moves down and the right page goes to the key's free page chain;
// otherwise their items are dealt out evenly again around a new separator.
// A root left without items is freed: its only child becomes the root, or
// the tree is empty (RootPage 0). Freed pages are reused by later page
// allocations of the same key.
//
// Pages are used only through the page pool. A miss evicts the least
// recently used buffer alone, so the buffers of the last few pages fetched
// (at most six: the smallest pool) stay valid; every step therefore fetches
// the pages it changes one after the other right before it changes them,
// and fetches them again after anything else touched the pool.
//
// Every page is touched through the change's transaction before its first
// change, so that with journaling its before-image is in the journal. A page
// released to the free chain gets its link written to the file directly, so
// the journal is committed to disk before.
#include "engine/btree/btree.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "engine/btree/key_order.h"
#include "engine/btree/tree_page.h"
#include "engine/core/status.h"
#include "engine/pager/journal.h"
#include "engine/pager/page.h"
#include "engine/pager/page_pool.h"

namespace tsfx::engine {
namespace {

constexpr int kHalfPage = 31;  // items on each side of a split
constexpr int kMinItems = 31;  // fewest items of a page other than the root

// One InsertKey or RemoveKey call.
struct KeyOperation {
  KeyOperation(Transaction& transaction, IsamDatabase& database, int key_number,
               int32_t record_number, std::string key_bytes)
      : txn(transaction),
        db(database),
        key(key_number),
        section(database.Section(key_number)),
        record(record_number),
        search_key(std::move(key_bytes)),
        search(search_key) {}

  Transaction& txn;
  IsamDatabase& db;
  int key;
  SectionDescriptor& section;
  int32_t record;
  std::string search_key;
  SearchKey search;  // the search key again, in the fast key order's form
};

// Compare(search key, item key, ...) on the packed bytes of the item.
int CompareWithItem(const KeyOperation& op, const PageItem& item) {
  if (!op.section.AllowDuplicates) return op.search.CompareKey(item);
  return op.search.ComparePair(op.record, item);
}

PageBuffer* Fetch(KeyOperation& op, int32_t page_number) {
  return FetchTreePage(op.db, op.key, page_number);
}

// Bisection over the page's items: afterwards the pair sorts after item hi
// (0: before item 1), and lo - hi > 1 when item hi + 1 equals it.
struct SearchResult {
  int lo;
  int hi;
  bool equal() const { return lo - hi > 1; }
};

SearchResult Bisect(const KeyOperation& op, const PageBuffer& page) {
  int lo = 1;
  int hi = page.ItemCount();
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    const int c = CompareWithItem(op, page.Item(mid));
    if (c <= 0) hi = mid - 1;
    if (c >= 0) lo = mid + 1;
  }
  return {lo, hi};
}

// Copies count items from `from` (starting at from_first) to `to` (starting
// at to_first); the ranges may overlap within one page.
void MoveItems(PageBuffer& to, int to_first, const PageBuffer& from, int from_first, int count) {
  if (count <= 0) return;
  std::memmove(&to.Item(to_first), &from.Item(from_first),
               static_cast<size_t>(count) * kItemSlotSize);
}

// Releases a page into the key's free chain. The link goes to the file
// directly, so the before-images are committed to disk first.
[[nodiscard]] bool ReleasePage(KeyOperation& op, int32_t page_number) {
  if (!op.txn.TouchHeader(kNoChainLink) || !op.txn.CommitJournal()) return false;
  PageBuffer* page = Fetch(op, page_number);
  return page != nullptr && FreePage(*page);
}

// A stored key count that cannot move one further by `change`: no index
// file holds 2^31 keys, so the header is damaged. Tested before the tree is
// touched, so that the count never wraps and the tree stays as it was.
[[nodiscard]] bool KeyCountCanChange(const SectionDescriptor& section, int32_t change) {
  const int64_t count = int64_t{section.StoredKeyCount} + change;
  if (count > INT32_MAX || count < INT32_MIN) return Fail(kErrKeyCountAtLimit);
  return true;
}

// The end of a key change: the header and every page touched are in the
// committed journal before the key count changes (KeyCountCanChange said
// the count has room).
[[nodiscard]] bool FinishKeyChange(KeyOperation& op, int32_t key_count_change) {
  if (!op.txn.TouchHeader(kNoChainLink) || !op.txn.CommitJournal()) return false;
  if (key_count_change != 0) {
    op.section.StoredKeyCount += key_count_change;
    op.section.HeaderDirty = true;
  }
  return true;
}

// Redistribution of two neighbouring pages and their separator.
//
// The items of the left page, the separator and the items of the right page
// form one sequence in key order, with an extra item inserted into one of
// the pages when given. The left page takes the first left_count items, the
// next becomes the separator, the right page takes the rest. Inner pages keep
// their child pointers: the separator's RightChild stands for the right
// page's LeftChild within the sequence.
struct PagePair {
  PageBuffer* left;
  PageBuffer* right;
  int32_t right_number;
  PageBuffer* parent;
  int separator;  // item of the parent between the two pages
};

struct ExtraItem {
  const PageItem* item = nullptr;
  bool in_left = false;
  int after = 0;  // position within its page
};

void Redistribute(const PagePair& p, const ExtraItem& extra, int left_count) {
  std::array<PageItem, 2 * kItemsPerPage + 2> sequence;
  // Positions in the sequence count from 0 and stay below its size.
  auto at = [&sequence](int i) -> PageItem& { return sequence[static_cast<size_t>(i)]; };
  int n = 0;
  // Items first .. first + count - 1 of a page, or of the sequence, are one
  // run of bytes: they are copied as one.
  auto copy_items = [](const PageItem* from, int count, PageItem* to) {
    if (count > 0) std::memmove(to, from, static_cast<size_t>(count) * kItemSlotSize);
  };
  auto end = [&sequence, &n] { return sequence.data() + n; };
  auto append_page = [&](const PageBuffer& page, bool has_extra) {
    const int count = page.ItemCount();
    const bool place = has_extra && extra.after <= count;
    const int before = place ? extra.after : count;
    copy_items(&page.Item(1), before, end());
    n += before;
    if (!place) return;
    at(n++) = *extra.item;
    copy_items(&page.Item(before + 1), count - before, end());
    n += count - before;
  };
  const bool extra_given = extra.item != nullptr;
  append_page(*p.left, extra_given && extra.in_left);
  PageItem separator = p.parent->Item(p.separator);
  separator.SetRightChild(p.right->LeftChild());
  at(n++) = separator;
  append_page(*p.right, extra_given && !extra.in_left);

  copy_items(sequence.data(), left_count, &p.left->Item(1));
  p.left->SetItemCount(static_cast<uint16_t>(left_count));
  separator = at(left_count);
  const int right_count = n - left_count - 1;
  p.right->SetLeftChild(separator.RightChild());
  copy_items(sequence.data() + left_count + 1, right_count, &p.right->Item(1));
  p.right->SetItemCount(static_cast<uint16_t>(right_count));
  separator.SetRightChild(p.right_number);
  p.parent->Item(p.separator) = separator;
}

// Insertion.

struct Insertion {
  explicit Insertion(KeyOperation& operation) : op(operation) {}

  KeyOperation& op;
  bool success = true;
  bool pending = false;
  PageItem pending_item{};
};

enum class ShiftResult { kShifted, kNoRoom, kFailed };

// Hands items of the full page to a sibling, placing the pending item.
ShiftResult ShiftToSibling(Insertion& ins, int32_t page_number, int hi, int position,
                           int32_t parent_number) {
  KeyOperation& op = ins.op;
  PageBuffer* parent = Fetch(op, parent_number);
  if (parent == nullptr) return ShiftResult::kFailed;
  const int parent_count = parent->ItemCount();
  if (parent_count == 0 || position > parent_count) {
    Fail(kErrDamagedIndexPage);
    return ShiftResult::kFailed;
  }
  const bool sibling_is_right = position < parent_count;
  const int separator = sibling_is_right ? position + 1 : position;
  const int32_t sibling_number =
      sibling_is_right ? parent->Item(position + 1).RightChild() : ChildAt(*parent, position - 1);
  PageBuffer* sibling = Fetch(op, sibling_number);
  if (sibling == nullptr) return ShiftResult::kFailed;
  if (sibling->ItemCount() >= kItemsPerPage) return ShiftResult::kNoRoom;
  if (!op.txn.TouchPage(*parent, parent_number) || !op.txn.TouchPage(*sibling, sibling_number)) {
    return ShiftResult::kFailed;
  }

  PageBuffer* page = Fetch(op, page_number);
  parent = page != nullptr ? Fetch(op, parent_number) : nullptr;
  sibling = parent != nullptr ? Fetch(op, sibling_number) : nullptr;
  if (sibling == nullptr) return ShiftResult::kFailed;

  const int sibling_count = sibling->ItemCount();
  PagePair pair = sibling_is_right ? PagePair{page, sibling, sibling_number, parent, separator}
                                   : PagePair{sibling, page, page_number, parent, separator};
  Redistribute(pair, ExtraItem{&ins.pending_item, sibling_is_right, hi}, (sibling_count + 64) / 2);
  MarkPageDirty(*sibling);
  MarkPageDirty(*parent);
  MarkPageDirty(*page);
  ins.pending = false;
  return ShiftResult::kShifted;
}

// Splits the full page around the pending item; the up item becomes pending.
[[nodiscard]] bool SplitPage(Insertion& ins, int32_t page_number, int hi) {
  KeyOperation& op = ins.op;
  int32_t new_number = 0;
  if (NewPage(op.db, new_number, op.key) == nullptr) return false;
  if (!op.txn.TouchAllocation(new_number)) return false;
  PageBuffer* fresh = FetchPage(op.db, new_number, op.key);
  PageBuffer* page = fresh != nullptr ? Fetch(op, page_number) : nullptr;
  if (page == nullptr) return false;

  PageItem up{};
  if (hi == kHalfPage) {
    up = ins.pending_item;
    MoveItems(*fresh, 1, *page, kHalfPage + 1, kHalfPage);
  } else if (hi < kHalfPage) {
    up = page->Item(kHalfPage);
    MoveItems(*page, hi + 2, *page, hi + 1, kHalfPage - 1 - hi);
    page->Item(hi + 1) = ins.pending_item;
    MoveItems(*fresh, 1, *page, kHalfPage + 1, kHalfPage);
  } else {
    up = page->Item(kHalfPage + 1);
    const int h = hi - kHalfPage;
    MoveItems(*fresh, 1, *page, kHalfPage + 2, h - 1);
    fresh->Item(h) = ins.pending_item;
    MoveItems(*fresh, h + 1, *page, kHalfPage + 1 + h, kItemsPerPage - kHalfPage - h);
  }
  page->SetItemCount(kHalfPage);
  fresh->SetItemCount(kHalfPage);
  fresh->SetLeftChild(up.RightChild());
  up.SetRightChild(new_number);
  ins.pending_item = up;
  MarkPageDirty(*page);
  MarkPageDirty(*fresh);
  return true;
}

// Places the pending item after item hi of the page. `held` is the page's
// buffer when nothing has used the pool since it was fetched (the page is a
// leaf and the item is the new one), else nullptr and the page is fetched
// again.
[[nodiscard]] bool PlacePending(Insertion& ins, int32_t page_number, int hi, int position,
                                int32_t parent_number, PageBuffer* held) {
  KeyOperation& op = ins.op;
  PageBuffer* page = held;
  if (page != nullptr) {
    // Still the most recent page; only the status is fresh, as after a fetch.
    ResetStatus();
  } else {
    page = Fetch(op, page_number);
  }
  if (page == nullptr || !op.txn.TouchPage(*page, page_number)) return false;
  const int count = page->ItemCount();
  if (count < kItemsPerPage) {
    MoveItems(*page, hi + 2, *page, hi + 1, count - hi);
    page->Item(hi + 1) = ins.pending_item;
    page->SetItemCount(static_cast<uint16_t>(count + 1));
    ins.pending = false;
    MarkPageDirty(*page);
    return true;
  }
  if (position != -1) {
    switch (ShiftToSibling(ins, page_number, hi, position, parent_number)) {
      case ShiftResult::kShifted:
        return true;
      case ShiftResult::kFailed:
        return false;
      case ShiftResult::kNoRoom:
        break;
    }
  }
  return SplitPage(ins, page_number, hi);
}

[[nodiscard]] bool Descend(Insertion& ins, int32_t page_number, int position, int32_t parent_number,
                           int depth) {
  KeyOperation& op = ins.op;
  // Below a leaf, or an empty tree: the new item is pending.
  if (page_number == 0) {
    ins.pending = true;
    ins.pending_item.SetRecordNumber(op.record);
    ins.pending_item.SetRightChild(0);
    ins.pending_item.SetKey(op.search_key);
    return true;
  }
  if (depth > kMaxTreeDepth) return Fail(kErrDamagedIndexPage);
  PageBuffer* page = Fetch(op, page_number);
  if (page == nullptr) return false;
  const SearchResult s = Bisect(op, *page);
  // An equal pair is stored already.
  if (s.equal()) {
    ins.success = false;
    ins.pending = false;
    return true;
  }
  // Into the subtree the pair belongs to; what comes back up is placed here.
  // Below a leaf the descent touches no page, so the buffer is still valid;
  // from an inner page the item comes back after splits, which may have
  // evicted it.
  const int32_t child = ChildAt(*page, s.hi);
  if (!Descend(ins, child, s.hi, page_number, depth + 1)) return false;
  if (!ins.pending) return true;
  return PlacePending(ins, page_number, s.hi, position, parent_number, child == 0 ? page : nullptr);
}

[[nodiscard]] bool InsertCore(Insertion& ins) {
  KeyOperation& op = ins.op;
  if (!KeyCountCanChange(op.section, 1)) return false;
  if (!Descend(ins, op.section.RootPage, -1, 0, 0)) return false;
  if (ins.pending) {
    const int32_t old_root = op.section.RootPage;
    PageBuffer* root = NewPage(op.db, op.section.RootPage, op.key);
    if (root == nullptr) return false;
    if (!op.txn.TouchAllocation(op.section.RootPage)) return false;
    root->SetItemCount(1);
    root->SetLeftChild(old_root);
    root->Item(1) = ins.pending_item;
    MarkPageDirty(*root);
    ins.pending = false;
  }
  return FinishKeyChange(op, ins.success ? 1 : 0);
}

// Removal.

// Removes item i of a page, closing the gap.
void RemoveItem(PageBuffer& page, int i) {
  const int count = page.ItemCount();
  MoveItems(page, i, page, i + 1, count - i);
  page.SetItemCount(static_cast<uint16_t>(count - 1));
}

// Brings the child at `position` of the parent back to kMinItems items or
// more, with one of its siblings.
[[nodiscard]] bool FixUnderflow(KeyOperation& op, int32_t parent_number, int position) {
  PageBuffer* parent = Fetch(op, parent_number);
  if (parent == nullptr) return false;
  const int parent_count = parent->ItemCount();
  if (parent_count == 0 || position > parent_count) return Fail(kErrDamagedIndexPage);
  const int32_t child_number = ChildAt(*parent, position);
  const int left_position = position < parent_count ? position : position - 1;
  const int separator = left_position + 1;
  const int32_t left_number = ChildAt(*parent, left_position);
  const int32_t right_number = parent->Item(separator).RightChild();
  PageBuffer* child = Fetch(op, child_number);
  if (child == nullptr) return false;
  if (child->ItemCount() >= kMinItems) return true;

  PageBuffer* left = Fetch(op, left_number);
  PageBuffer* right = left != nullptr ? Fetch(op, right_number) : nullptr;
  parent = right != nullptr ? Fetch(op, parent_number) : nullptr;
  if (parent == nullptr) return false;
  if (!op.txn.TouchPage(*left, left_number) || !op.txn.TouchPage(*right, right_number) ||
      !op.txn.TouchPage(*parent, parent_number)) {
    return false;
  }

  const int left_count = left->ItemCount();
  const int right_count = right->ItemCount();
  if (left_count + right_count + 1 > kItemsPerPage) {
    Redistribute(PagePair{left, right, right_number, parent, separator}, ExtraItem{},
                 (left_count + right_count) / 2);
    MarkPageDirty(*left);
    MarkPageDirty(*right);
    MarkPageDirty(*parent);
    return true;
  }
  // Merge: the separator comes down between the two pages' items.
  PageItem down = parent->Item(separator);
  down.SetRightChild(right->LeftChild());
  left->Item(left_count + 1) = down;
  MoveItems(*left, left_count + 2, *right, 1, right_count);
  left->SetItemCount(static_cast<uint16_t>(left_count + 1 + right_count));
  RemoveItem(*parent, separator);
  MarkPageDirty(*left);
  MarkPageDirty(*parent);
  return ReleasePage(op, right_number);
}

// Removes the pair (or, with take_max, the last item of the subtree, copied
// to *taken) from the subtree at page_number. `removed` tells whether an
// item went.
[[nodiscard]] bool RemoveFrom(KeyOperation& op, int32_t page_number, int depth, bool take_max,
                              PageItem* taken, bool& removed) {
  if (depth > kMaxTreeDepth) return Fail(kErrDamagedIndexPage);
  PageBuffer* page = Fetch(op, page_number);
  if (page == nullptr) return false;
  const int count = page->ItemCount();
  const bool leaf = page->LeftChild() == 0;
  int child_position = 0;
  if (take_max) {
    if (leaf) {
      if (count == 0) return Fail(kErrDamagedIndexPage);
      if (!op.txn.TouchPage(*page, page_number)) return false;
      *taken = page->Item(count);
      page->SetItemCount(static_cast<uint16_t>(count - 1));
      MarkPageDirty(*page);
      removed = true;
      return true;
    }
    child_position = count;
    if (!RemoveFrom(op, ChildAt(*page, count), depth + 1, true, taken, removed)) return false;
  } else {
    const SearchResult s = Bisect(op, *page);
    if (s.equal()) {
      const int i = s.hi + 1;
      // A unique section holds the key once, perhaps for another record.
      if (page->Item(i).RecordNumber() != op.record) {
        removed = false;
        return true;
      }
      if (leaf) {
        if (!op.txn.TouchPage(*page, page_number)) return false;
        RemoveItem(*page, i);
        MarkPageDirty(*page);
        removed = true;
        return true;
      }
      PageItem predecessor{};
      child_position = i - 1;
      if (!RemoveFrom(op, ChildAt(*page, i - 1), depth + 1, true, &predecessor, removed)) {
        return false;
      }
      page = Fetch(op, page_number);
      if (page == nullptr || !op.txn.TouchPage(*page, page_number)) return false;
      PageItem& item = page->Item(i);
      predecessor.SetRightChild(item.RightChild());
      item = predecessor;
      MarkPageDirty(*page);
    } else {
      if (leaf) {
        removed = false;
        return true;
      }
      child_position = s.hi;
      if (!RemoveFrom(op, ChildAt(*page, s.hi), depth + 1, false, nullptr, removed)) return false;
      if (!removed) return true;
    }
  }
  return FixUnderflow(op, page_number, child_position);
}

// A root without items gives way to its only child, or the tree is empty.
[[nodiscard]] bool ShrinkRoot(KeyOperation& op) {
  const int32_t root_number = op.section.RootPage;
  PageBuffer* root = Fetch(op, root_number);
  if (root == nullptr) return false;
  if (root->ItemCount() > 0) return true;
  const int32_t new_root = root->LeftChild();
  if (!ReleasePage(op, root_number)) return false;
  op.section.RootPage = new_root;
  op.section.HeaderDirty = true;
  return true;
}

[[nodiscard]] bool RemoveCore(KeyOperation& op, bool& removed) {
  removed = false;
  if (!KeyCountCanChange(op.section, -1)) return false;
  if (op.section.RootPage != 0) {
    if (!RemoveFrom(op, op.section.RootPage, 0, false, nullptr, removed)) return false;
    if (removed && !ShrinkRoot(op)) return false;
  }
  return FinishKeyChange(op, removed ? -1 : 0);
}

}  // namespace

int Compare(std::string_view search_key, std::string_view item_key, int32_t search_record,
            int32_t item_record, bool duplicates_allowed) {
  const size_t shorter = std::min(search_key.size(), item_key.size());
  const int bytes = shorter == 0 ? 0 : std::memcmp(search_key.data(), item_key.data(), shorter);
  if (bytes != 0) return bytes < 0 ? -1 : 1;
  if (search_key.size() != item_key.size()) return search_key.size() < item_key.size() ? -1 : 1;
  if (!duplicates_allowed || search_record == item_record) return 0;
  return search_record < item_record ? -1 : 1;
}

bool InsertIntoTree(Transaction& txn, IsamDatabase& db, int key_number, int32_t record_number,
                    std::string key, bool& inserted) {
  KeyOperation op(txn, db, key_number, record_number, std::move(key));
  Insertion ins(op);
  const bool done = InsertCore(ins);
  inserted = ins.success;
  return done;
}

bool RemoveFromTree(Transaction& txn, IsamDatabase& db, int key_number, int32_t record_number,
                    std::string key, bool& removed) {
  KeyOperation op(txn, db, key_number, record_number, std::move(key));
  return RemoveCore(op, removed);
}

PageBuffer* FetchTreePage(IsamDatabase& db, int key, int32_t page_number) {
  if (page_number < 1 || page_number > db.Section(key).SlotCount) {
    Fail(kErrDamagedIndexPage);
    return nullptr;
  }
  PageBuffer* page = FetchPage(db, page_number, key);
  if (page != nullptr && page->ItemCount() > kItemsPerPage) {
    Fail(kErrDamagedIndexPage);
    return nullptr;
  }
  return page;
}

}  // namespace tsfx::engine

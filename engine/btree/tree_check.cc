/*
 * Checks one key section and reports the first fault it meets. CheckKeySection builds a Checker,
 * whose Run first follows the free chain and then walks the tree from its root. Both passes mark
 * pages in one state table, so the chain must go first for the walk to notice a page that belongs
 * to both. The stored key count and the pages left unmarked are examined last, since both tests
 * need the passes to be complete.
 */
#include "engine/btree/tree_check.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/core/isam_file.h"
#include "engine/core/status.h"
#include "engine/data/slots.h"
#include "engine/pager/page.h"
#include "engine/pager/page_pool.h"

namespace tsfx::engine {
namespace {

// An item as a bound of a subtree.
struct Bound {
  std::string key;
  int32_t record;
};

// Serves for one Run, since a second would append to the items already in the result. It holds
// references to the database, its section and the result, which must outlive it.
class Checker {
 public:
  Checker(IsamDatabase& db, int key, TreeCheckResult& result)
      : db_(db), key_(key), section_(db.Section(key)), result_(result) {}

  void Run() {
    // The count sizes the state table and bounds the page numbers, so it is tested before either
    // use. The product is formed in 64 bits because a damaged count times the row size could pass
    // the 32-bit range.
    if (section_.SlotCount < 0 ||
        !PositionFits(int64_t{section_.SlotCount} * db_.IndexRowSize + section_.SectionStart, 0)) {
      Problem("SlotCount " + std::to_string(section_.SlotCount) + " out of range");
      return;
    }
    // Pages count from 1, so entry 0 stays unused.
    state_.assign(static_cast<size_t>(section_.SlotCount) + 1, kUnseen);
    if (!CheckFreeChain()) return;
    if (section_.RootPage == 0) {
      if (section_.StoredKeyCount != 0) {
        // No return is needed: the count test below fails too, but Problem keeps this first text.
        Problem("empty tree with StoredKeyCount " + std::to_string(section_.StoredKeyCount));
      }
    } else if (!Walk(section_.RootPage, 1, nullptr, nullptr)) {
      return;
    }
    if (static_cast<int64_t>(result_.items.size()) != section_.StoredKeyCount) {
      Problem("StoredKeyCount " + std::to_string(section_.StoredKeyCount) + " but " +
              std::to_string(result_.items.size()) + " items");
      return;
    }
    for (int32_t page = 1; page <= section_.SlotCount; ++page) {
      if (StateOf(page) == kUnseen) {
        Problem("page " + std::to_string(page) + " is neither in the tree nor free");
        return;
      }
    }
  }

 private:
  enum State : uint8_t { kUnseen, kFree, kInTree };

  // Keeps only the first fault, and returns false in every case so that a caller can report and
  // stop in one statement.
  bool Problem(std::string text) {
    if (result_.ok) {
      result_.ok = false;
      result_.problem = std::move(text);
    }
    return false;
  }

  bool InRange(int32_t page) const { return page >= 1 && page <= section_.SlotCount; }

  // The state of a page within 1 .. SlotCount.
  uint8_t& StateOf(int32_t page) { return state_[static_cast<size_t>(page)]; }

  // Marks each page from FirstFree to the end mark -1. Meeting a marked page means a cycle, so
  // even damaged links give at most SlotCount steps.
  bool CheckFreeChain() {
    int32_t page = section_.FirstFree;
    int32_t length = 0;
    while (page != -1) {
      if (!InRange(page)) return Problem("free chain holds page " + std::to_string(page));
      if (StateOf(page) != kUnseen) {
        return Problem("free chain returns to page " + std::to_string(page));
      }
      StateOf(page) = kFree;
      ++length;
      // A free page keeps the number of the next one in the first 4 bytes of its slot.
      uint8_t link[4];
      const auto position = static_cast<int32_t>(SlotPosition(db_, page, key_));
      if (!ReadAt(db_.IndexFile, position, 4, link)) {
        return Problem("free page " + std::to_string(page) + " unreadable, error " +
                       std::to_string(IsamError));
      }
      page = GetInt32(link);
    }
    if (length != section_.FreeCount) {
      return Problem("free chain of " + std::to_string(length) + " pages, FreeCount " +
                     std::to_string(section_.FreeCount));
    }
    return true;
  }

  // -1, 0, +1 as Compare, for two stored items.
  int Order(std::string_view a_key, int32_t a_record, const Bound& b) const {
    // With duplicates allowed, record numbers break ties between equal keys. Without them equal
    // keys give 0, which the strict tests in Walk report as a fault.
    return Compare(a_key, b.key, a_record, b.record, section_.AllowDuplicates);
  }

  // Appends the subtree's items in order: the left child's, then each item followed by its right
  // child's. Keys must lie strictly between lower and upper, where null means no limit on that
  // side. For a root "m" with children 2 and 3, page 2 is walked with upper m, m is appended, and
  // page 3 is walked with lower m.
  bool Walk(int32_t number, int level, const Bound* lower, const Bound* upper) {
    const std::string where = "page " + std::to_string(number);
    if (!InRange(number)) return Problem("child page " + std::to_string(number) + " out of range");
    if (StateOf(number) == kFree) {
      return Problem(where + " is in the free chain");
    }
    if (StateOf(number) == kInTree) return Problem(where + " reached twice");
    // Marked before the descent, so a child pointer leading back up is caught as reached twice
    // instead of recursing without end.
    StateOf(number) = kInTree;
    ++result_.pages;

    const PageBuffer* buffer = FetchPage(db_, number, key_);
    if (buffer == nullptr) {
      return Problem(where + " unreadable, error " + std::to_string(IsamError));
    }
    // Later fetches may reuse the buffer.
    const PageBuffer page = *buffer;
    const int count = page.ItemCount();
    const bool is_root = number == section_.RootPage;
    if (count < 1 || count > kItemsPerPage) {
      return Problem(where + " holds " + std::to_string(count) + " items");
    }
    if (!is_root && (result_.min_items == 0 || count < result_.min_items)) {
      result_.min_items = count;
    }
    // The left child decides the kind of page, and the right child of each item must then agree.
    const bool leaf = page.LeftChild() == 0;
    std::vector<Bound> items;
    items.reserve(static_cast<size_t>(count));
    for (int i = 1; i <= count; ++i) {
      const PageItem& item = page.Item(i);
      const std::string at = where + " item " + std::to_string(i);
      if (item.KeyLengthByte() > section_.KeyLength) return Problem(at + ": key too long");
      if ((item.RightChild() == 0) != leaf) {
        return Problem(at + ": child pointer of the wrong kind");
      }
      Bound b{std::string(item.Key()), item.RecordNumber()};
      if (!items.empty() && Order(b.key, b.record, items.back()) <= 0) {
        return Problem(at + ": out of order");
      }
      if (lower != nullptr && Order(b.key, b.record, *lower) <= 0) {
        return Problem(at + ": not after the separator above");
      }
      if (upper != nullptr && Order(b.key, b.record, *upper) >= 0) {
        return Problem(at + ": not before the separator above");
      }
      items.push_back(std::move(b));
    }

    if (leaf) {
      // Levels start at 1, so 0 means that no leaf was seen yet; the leftmost leaf sets the depth
      // for the rest.
      if (result_.depth == 0) result_.depth = level;
      if (result_.depth != level) return Problem(where + ": leaf at another depth");
      for (Bound& b : items) result_.items.emplace_back(std::move(b.key), b.record);
      return true;
    }
    if (!Walk(page.LeftChild(), level + 1, lower, &items[0])) return false;
    for (int i = 1; i <= count; ++i) {
      const Bound& item = items[static_cast<size_t>(i - 1)];
      // Copied, not moved as in a leaf, because the item is still the lower bound of the walk
      // below.
      result_.items.emplace_back(item.key, item.record);
      const Bound* next = i < count ? &items[static_cast<size_t>(i)] : upper;
      if (!Walk(page.Item(i).RightChild(), level + 1, &item, next)) return false;
    }
    return true;
  }

  IsamDatabase& db_;
  int key_;
  const SectionDescriptor& section_;
  TreeCheckResult& result_;
  std::vector<uint8_t> state_;  // by page number
};

}  // namespace

TreeCheckResult CheckKeySection(IsamDatabase& db, int key) {
  TreeCheckResult result;
  // Comes before the Checker is built, since its constructor already looks up the section by this
  // number.
  if (key < 1 || key > db.KeyCount) {
    result.ok = false;
    result.problem = "no key section " + std::to_string(key);
    return result;
  }
  Checker(db, key, result).Run();
  return result;
}

}  // namespace tsfx::engine

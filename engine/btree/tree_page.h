// What the B-tree's walks share about reading a page of a tree: the code for
// a page that cannot be part of one, the depth no real tree reaches, the
// child pointer before an item, and the fetch that refuses a page number
// outside the section or an item count above 62 before anything follows it.
#ifndef TSFX_ENGINE_BTREE_TREE_PAGE_H_
#define TSFX_ENGINE_BTREE_TREE_PAGE_H_

#include <cstdint>

#include "engine/core/status.h"
#include "engine/data/database.h"
#include "engine/pager/page.h"

namespace tsfx::engine {

// Deeper than any tree of 2^31 keys: a walk this deep follows a cycle.
inline constexpr int kMaxTreeDepth = 32;

// The child before item `position + 1` (LeftChild for position 0).
inline int32_t ChildAt(const PageBuffer& page, int position) {
  return position == 0 ? page.LeftChild() : page.Item(position).RightChild();
}

// The page through the pool; nullptr with kErrDamagedIndexPage for a page number
// outside 1 .. SlotCount or more than 62 items, or with the pool's code.
PageBuffer* FetchTreePage(IsamDatabase& db, int key, int32_t page_number);

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_BTREE_TREE_PAGE_H_

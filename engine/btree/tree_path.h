// Where a walk of one key section's tree stands: the pages from the root
// down to the current item, by page number, and the position taken on each.
//
// A path names pages, never holds them: each level keeps the pool node that
// held its page when the page was last fetched only as a hint for fetching
// it again, and the pool checks the hint before it trusts it. A path is
// only true of the tree it was taken in; whoever keeps one between engine
// calls must know that the tree has not changed since (the pool's change
// count tells).
#ifndef TSFX_ENGINE_BTREE_TREE_PATH_H_
#define TSFX_ENGINE_BTREE_TREE_PATH_H_

#include <array>
#include <cstdint>

#include "engine/btree/tree_page.h"
#include "platform/heap/bounded_heap.h"

namespace tsfx::engine {

// One page on the path: its number, its item count and whether it is a
// leaf, and the position taken there. On the pages above the last one the
// position is the child descended into (0 = LeftChild, i = the RightChild of
// item i); on the last page it is the current item.
struct TreeLevel {
  int32_t page = 0;
  platform::HeapRef node = 0;  // the pool node that held the page, a hint
  uint8_t count = 0;
  uint8_t position = 0;
  bool leaf = false;
};

struct TreePath {
  std::array<TreeLevel, kMaxTreeDepth> levels{};
  int depth = 0;  // levels on the path; 0: nowhere
};

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_BTREE_TREE_PATH_H_

// A checker for one key section's B-tree: walks every page from the root and
// verifies the tree's invariants. Used by the engine's tests after every
// scenario; a user-facing check tool can be built on it.
#ifndef TSFX_ENGINE_BTREE_TREE_CHECK_H_
#define TSFX_ENGINE_BTREE_TREE_CHECK_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tsfx::engine {

struct IsamDatabase;

struct TreeCheckResult {
  bool ok = true;
  std::string problem;                                 // the first violation found
  std::vector<std::pair<std::string, int32_t>> items;  // (key, record) in tree order
  int32_t pages = 0;                                   // pages reached
  int depth = 0;                                       // leaf depth (0 for an empty tree)
  int min_items = 0;  // fewest items of a page other than the root (0: only a root)
};

// Verifies: strict order under Compare, separators bounding their subtrees,
// one leaf depth, 1 .. 62 items per non-root page (the root: 1 .. 62 unless
// the tree is empty), no page reached twice, no page of the free chain
// reached, page numbers within 1 .. SlotCount, StoredKeyCount equal to the
// items found. Also: key length bytes within the section's KeyLength, child
// pointers 0 in leaves and not 0 in inner pages, a free chain of FreeCount
// pages within 1 .. SlotCount without a cycle, and every page 1 .. SlotCount
// either in the tree or in the free chain. Reads pages through the pool and
// the free chain's links from the index file; the engine status is left as
// the last read left it.
TreeCheckResult CheckKeySection(IsamDatabase& db, int key);

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_BTREE_TREE_CHECK_H_

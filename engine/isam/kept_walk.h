// What a key cursor keeps of its walk of the tree, in the room its public
// shape leaves for it (KeyCursor::Kept): the engine's own, never a caller's.
#ifndef TSFX_ENGINE_ISAM_KEPT_WALK_H_
#define TSFX_ENGINE_ISAM_KEPT_WALK_H_

#include <cstdint>
#include <new>
#include <type_traits>

#include "engine/btree/tree_path.h"
#include "engine/isam/isam.h"

namespace tsfx::engine {

struct KeptWalkState {
  const IsamDatabase* database;  // nullptr: nothing kept
  int16_t key_number;
  uint64_t change_count;  // the pool's change count when it was kept
  TreePath path;
};
// All zero bytes are the state of nothing kept, and a cursor is copied as
// bytes.
static_assert(std::is_trivially_copyable_v<KeptWalkState>);
static_assert(std::is_trivially_destructible_v<KeptWalkState>);
static_assert(sizeof(KeptWalkState) <= kKeptWalkBytes);
static_assert(alignof(KeptWalkState) <= alignof(KeyCursor::KeptWalk));

inline KeptWalkState& KeptWalkOf(KeyCursor& cursor) {
  return *std::launder(reinterpret_cast<KeptWalkState*>(cursor.Kept.bytes));
}
inline const KeptWalkState& KeptWalkOf(const KeyCursor& cursor) {
  return *std::launder(reinterpret_cast<const KeptWalkState*>(cursor.Kept.bytes));
}

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_ISAM_KEPT_WALK_H_

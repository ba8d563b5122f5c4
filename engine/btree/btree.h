// B-tree key insertion and removal, one tree per key section.
//
// Items stand in ascending order under Compare: by key bytes (unsigned, the
// shorter string first when one is a prefix of the other), then, in a
// section allowing duplicates, by record number. Pages are reached only
// through the page pool, and every page is touched through the change's
// transaction before it changes. A full page first hands items to a sibling
// through the parent's separator before it is split 31 / up item / 31.
#ifndef TSFX_ENGINE_BTREE_BTREE_H_
#define TSFX_ENGINE_BTREE_BTREE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/data/database.h"
#include "engine/pager/transaction.h"

namespace tsfx::engine {

// -1, 0 or +1: positive when the search pair sorts after the item.
int Compare(std::string_view search_key, std::string_view item_key, int32_t search_record,
            int32_t item_record, bool duplicates_allowed);

// Adds (key, record number) to the tree of key_number within a begun
// transaction; inserted is false when the pair is stored already (nothing
// changes then). The key is at most the section's KeyLength. Codes on
// failure: kErrDamagedIndexPage for a page that cannot be part of a tree,
// kErrFreeChainDamaged for a damaged chain of free pages,
// kErrKeyCountAtLimit for a StoredKeyCount of 2^31 - 1 (nothing changes),
// the pool's and the file layer's.
[[nodiscard]] bool InsertIntoTree(Transaction& txn, IsamDatabase& db, int key_number,
                                  int32_t record_number, std::string key, bool& inserted);

// Removes the pair within a begun transaction; removed is false when it is
// not stored. Codes as for InsertIntoTree (kErrKeyCountAtLimit for a
// StoredKeyCount of -2^31).
[[nodiscard]] bool RemoveFromTree(Transaction& txn, IsamDatabase& db, int key_number,
                                  int32_t record_number, std::string key, bool& removed);

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_BTREE_BTREE_H_

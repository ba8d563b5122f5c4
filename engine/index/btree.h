// B-tree key insertion and removal, one tree per key section.
//
// Items stand in ascending order under Compare: by key bytes (unsigned, the
// shorter string first when one is a prefix of the other), then, in a
// section allowing duplicates, by record number. Pages are reached only
// through the page pool. A full page first hands items to a sibling through
// the parent's separator before it is split 31 / up item / 31.
#ifndef TSFX_ENGINE_INDEX_BTREE_H_
#define TSFX_ENGINE_INDEX_BTREE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/data/database.h"

namespace tsfx::engine {

// -1, 0 or +1: positive when the search pair sorts after the item.
int Compare(std::string_view search_key, std::string_view item_key, int32_t search_record,
            int32_t item_record, bool duplicates_allowed);

// Adds (key cut to 30, record number) to the tree of key_number. Codes:
// 10125 key longer than the section's KeyLength, 10230 already present,
// 10003 failed and rolled back (journaling), the guard's and file codes.
void InsertKey(IsamDatabase* db, int16_t key_number, int32_t record_number, std::string key);

// Removes the pair stored by InsertKey. Codes: 10220 not stored, 10004
// failed and rolled back (journaling), the guard's and file codes.
void RemoveKey(IsamDatabase* db, int16_t key_number, int32_t record_number, std::string key);

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_INDEX_BTREE_H_

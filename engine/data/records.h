// Record operations: fixed-length records addressed by slot number.
//
// The engine never looks into a record; what marks a record as live is the
// caller's convention (first four bytes zero). A failed insertion leaves the
// header counts as they were.
#ifndef TSFX_ENGINE_DATA_RECORDS_H_
#define TSFX_ENGINE_DATA_RECORDS_H_

#include <cstdint>

#include "engine/data/database.h"

namespace tsfx::engine {

// Stores SlotSize bytes of buffer in a free or new slot; record_number := the
// slot. Codes: 10170, 10075, 10001 (rolled back), the file layer's.
void InsertRecord(IsamDatabase* db, int32_t& record_number, const void* buffer);

// Reads record record_number (not range-checked: past the end gives 10070).
// With no_guard_class the guard runs with flags 0 instead of 512.
void ReadRecord(IsamDatabase* db, int32_t record_number, void* buffer, bool no_guard_class);

// Releases the slot into the free chain. Codes: 10135 outside 1 .. SlotCount,
// 10002 (rolled back), the file layer's.
void RemoveRecord(IsamDatabase* db, int32_t record_number);

// SlotCount - FreeCount of the data file; 0 when the guard fails.
int32_t UsedRecordCount(IsamDatabase* db);

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_DATA_RECORDS_H_

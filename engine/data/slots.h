// Slot allocation: record slots of the data file and page slots of the key
// sections alike.
//
// Slots count from 1. A released slot holds in its first 4 bytes the number
// of the next free slot, or -1 at the end of the chain; its other bytes keep
// their old contents. Slots are taken from the head of that chain first and
// appended otherwise. Data slot n lies at n x SlotSize of the data file; page
// n of key k at n x IndexRowSize + SectionStart of the index file. A key
// page above IndexRowCount first gets a whole zero row appended, so the index
// file always consists of whole rows. No slot is ever appended whose bytes
// would lie beyond 2^31 - 1 (kErrShortWrite): positions never wrap.
#ifndef TSFX_ENGINE_DATA_SLOTS_H_
#define TSFX_ENGINE_DATA_SLOTS_H_

#include <cstdint>

#include "engine/data/database.h"

namespace tsfx::engine {

// The file position of a slot, in 64 bits (callers check the range).
int64_t SlotPosition(const IsamDatabase& db, int64_t slot, int section);

// The file of a section: the data file for 0, the index file otherwise.
IsamFile& SectionFile(IsamDatabase& db, int section);

// Takes a slot: the head of the free chain (range-checked: head and link must
// be -1 or 1 .. SlotCount, and FreeCount above -2^31, else kErrFreeChainDamaged
// with the header and slot unchanged) or a new one at the end. Sets HeaderDirty and SlotReused.
// slot is changed only on success.
[[nodiscard]] bool AllocateSlot(IsamDatabase& db, int32_t& slot, int section);

// Puts a slot at the head of the free chain: writes the old FirstFree into
// the slot's first 4 bytes. The slot number is not range-checked here; a
// FreeCount of 2^31 - 1 is kErrFreeChainDamaged, with nothing written.
[[nodiscard]] bool ReleaseSlot(IsamDatabase& db, int32_t slot, int section);

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_DATA_SLOTS_H_

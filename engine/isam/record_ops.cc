#include <cstdint>

#include "engine/core/isam_file.h"
#include "engine/core/status.h"
#include "engine/data/slots.h"
#include "engine/isam/call_guard.h"
#include "engine/isam/isam.h"
#include "engine/pager/transaction.h"

namespace tsfx::engine {
namespace {

// The position of a record, refused with `code` when the record would not
// lie within the longest file the engine addresses.
bool RecordPosition(const IsamDatabase& db, int32_t record_number, int16_t code,
                    int32_t& position) {
  const int64_t start = SlotPosition(db, record_number, 0);
  if (!PositionFits(start, db.Section(0).SlotSize)) return Fail(code);
  position = static_cast<int32_t>(start);
  return true;
}

// Gives back a slot taken by AllocateSlot: the header's free chain and counts
// return to their values before the allocation.
void UndoAllocation(IsamDatabase& db, int32_t previous_first_free) {
  SectionDescriptor& d = db.Section(0);
  if (d.SlotReused) {
    d.FirstFree = previous_first_free;
    d.FreeCount += 1;
  } else {
    d.SlotCount -= 1;
  }
}

bool InsertCore(Transaction& txn, IsamDatabase& db, int32_t& record_number, const void* buffer) {
  SectionDescriptor& d = db.Section(0);
  if (!txn.Begin()) return false;
  const int32_t previous_first_free = d.FirstFree;
  int32_t slot = record_number;
  if (!AllocateSlot(db, slot, 0)) return false;
  // A header that is not in the journal cannot be rolled back: the
  // allocation is undone here.
  if (!txn.TouchAllocation(slot)) {
    UndoAllocation(db, previous_first_free);
    return false;
  }
  if (!txn.CommitJournal()) return false;
  // The record is written at its slot; a write that fails gives the slot back.
  int32_t position = 0;
  if (!RecordPosition(db, slot, kErrShortWrite, position) ||
      !WriteAt(db.DataFile, position, d.SlotSize, buffer)) {
    UndoAllocation(db, previous_first_free);
    return false;
  }
  record_number = slot;
  return true;
}

bool RemoveCore(Transaction& txn, IsamDatabase& db, int32_t record_number) {
  return txn.Begin() && txn.TouchReleasedSlot(record_number) && ReleaseSlot(db, record_number, 0);
}

}  // namespace

void InsertRecord(IsamDatabase* db, int32_t& record_number, const void* buffer) {
  CallGuard guard(db, kGuardRecordChange);
  if (!guard.ok()) return;
  Transaction txn(*db, 0);
  (void)InsertCore(txn, *db, record_number, buffer);
  txn.End(kErrInsertRecordRolledBack);
}

void ReadRecord(IsamDatabase* db, int32_t record_number, void* buffer, bool no_guard_class) {
  CallGuard guard(db, no_guard_class ? kGuardPlain : kGuardRecordRead);
  if (!guard.ok()) return;
  int32_t position = 0;
  if (!RecordPosition(*db, record_number, kErrShortRead, position)) return;
  (void)ReadAt(db->DataFile, position, db->Section(0).SlotSize, buffer);
}

void RemoveRecord(IsamDatabase* db, int32_t record_number) {
  CallGuard guard(db, kGuardRecordChange);
  if (!guard.ok()) return;
  if (record_number < 1 || record_number > db->Section(0).SlotCount) {
    Fail(kErrBadRecordNumber);
    return;
  }
  Transaction txn(*db, 0);
  (void)RemoveCore(txn, *db, record_number);
  txn.End(kErrRemoveRecordRolledBack);
}

int32_t UsedRecordCount(IsamDatabase* db) {
  CallGuard guard(db, kGuardRecordRead);
  if (!guard.ok()) return 0;
  const SectionDescriptor& d = db->Section(0);
  return static_cast<int32_t>(int64_t{d.SlotCount} - d.FreeCount);
}

}  // namespace tsfx::engine

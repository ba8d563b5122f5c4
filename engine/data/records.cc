#include "engine/data/records.h"

#include <cstdint>

#include "engine/core/call_guard.h"
#include "engine/core/isam_file.h"
#include "engine/core/status.h"
#include "engine/data/database_ops.h"
#include "engine/data/slots.h"
#include "engine/index/journal.h"

namespace tsfx::engine {
namespace {

constexpr int64_t kLastPosition = INT32_MAX;

// The position of a record, refused with `code` when any of its bytes would
// lie outside 0 .. 2^31 - 1 (positions on disk are signed 32-bit).
bool RecordPosition(const IsamDatabase& db, int32_t record_number, int16_t code,
                    int32_t& position) {
  const int64_t start = SlotPosition(db, record_number, 0);
  if (start < 0 || start + db.Section(0).SlotSize - 1 > kLastPosition) return Fail(code);
  position = static_cast<int32_t>(start);
  return true;
}

// Gives back a slot taken by AllocateSlot; the header counts are as before.
void UndoAllocation(IsamDatabase& db, int32_t previous_first_free) {
  SectionDescriptor& d = db.Section(0);
  if (d.SlotReused) {
    d.FirstFree = previous_first_free;
    d.FreeCount += 1;
  } else {
    d.SlotCount -= 1;
  }
}

// The free-chain link recorded with the data header's before-image.
int32_t JournalLink(const IsamDatabase& db) {
  const SectionDescriptor& d = db.Section(0);
  return d.SlotReused ? d.FirstFree : kNoChainLink;
}

// Ends a journaled change: the journal is reset when the change is complete,
// otherwise the database is rolled back and, if that works, reports
// rolled_back_code. A change whose journal cannot be reset is rolled back
// too, so that its before-images never stand in front of the next change's.
void FinishJournaledChange(IsamDatabase& db, bool changed, int16_t rolled_back_code) {
  if (changed && ResetJournal(db)) return;
  if (RollbackDatabase(db)) Fail(rolled_back_code);
}

bool InsertCore(IsamDatabase& db, int32_t& record_number, const void* buffer) {
  SectionDescriptor& d = db.Section(0);
  // 1.
  if (!MarkModified(db)) return false;
  // 2.
  KeySectionHeaderImage before{};
  if (db.Journaling) before = SectionHeaderImage(db, 0);
  const int32_t previous_first_free = d.FirstFree;
  // 3.
  int32_t slot = record_number;
  if (!AllocateSlot(db, slot, 0)) return false;
  // 4. A header that is not in the journal cannot be rolled back: the
  // allocation is undone here.
  if (db.Journaling) {
    if (!JournalHeader(db, 0, before, JournalLink(db))) {
      UndoAllocation(db, previous_first_free);
      return false;
    }
    if (!CommitJournal(db, false)) return false;
  }
  // 5, 6.
  int32_t position = 0;
  if (!RecordPosition(db, slot, kErrShortWrite, position) ||
      !WriteAt(db.DataFile, position, d.SlotSize, buffer)) {
    UndoAllocation(db, previous_first_free);
    return false;
  }
  record_number = slot;
  // 7.
  if (db.Journaling && !WriteDataHeaderAndCommit(db)) return false;
  return true;
}

bool RemoveCore(IsamDatabase& db, int32_t record_number) {
  // 2.
  if (!MarkModified(db)) return false;
  // 3.
  if (db.Journaling) {
    if (!JournalHeader(db, 0, SectionHeaderImage(db, 0), kNoChainLink)) return false;
    uint8_t first_bytes[4];
    int32_t position = 0;
    if (!RecordPosition(db, record_number, kErrShortRead, position) ||
        !ReadAt(db.DataFile, position, 4, first_bytes)) {
      return false;
    }
    KeySectionHeaderImage slot_image = SectionHeaderImage(db, 0);
    PutInt32(&slot_image[key_header::kFirstFree], record_number);
    if (GetInt32(first_bytes) != kNoChainLink &&
        !JournalHeader(db, 0, slot_image, GetInt32(first_bytes))) {
      return false;
    }
    if (!CommitJournal(db, false)) return false;
  }
  // 4.
  if (!ReleaseSlot(db, record_number, 0)) return false;
  // 5.
  if (db.Journaling && !WriteDataHeaderAndCommit(db)) return false;
  return true;
}

}  // namespace

void InsertRecord(IsamDatabase* db, int32_t& record_number, const void* buffer) {
  CallGuard guard(db, kGuardRecordChange);
  if (!guard.ok()) return;
  const bool inserted = InsertCore(*db, record_number, buffer);
  if (db->Journaling) FinishJournaledChange(*db, inserted, kErrInsertRecordRolledBack);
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
  // 1.
  if (record_number < 1 || record_number > db->Section(0).SlotCount) {
    Fail(kErrBadRecordNumber);
    return;
  }
  const bool removed = RemoveCore(*db, record_number);
  if (db->Journaling) FinishJournaledChange(*db, removed, kErrRemoveRecordRolledBack);
}

int32_t UsedRecordCount(IsamDatabase* db) {
  CallGuard guard(db, kGuardRecordRead);
  if (!guard.ok()) return 0;
  const SectionDescriptor& d = db->Section(0);
  return static_cast<int32_t>(int64_t{d.SlotCount} - d.FreeCount);
}

}  // namespace tsfx::engine

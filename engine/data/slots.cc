#include "engine/data/slots.h"

#include <cstdint>

#include "engine/core/status.h"

namespace tsfx::engine {
namespace {

bool ValidSlot(int32_t slot, const SectionDescriptor& d) {
  return slot >= 1 && slot <= d.SlotCount;
}

// Appends a slot at the end of the section.
bool AppendSlot(IsamDatabase& db, int32_t& slot, int section) {
  SectionDescriptor& d = db.Section(section);
  // Every byte of a slot lies below 2^31 - 1, so file sizes stay 32-bit.
  const int64_t next = int64_t{d.SlotCount} + 1;
  if (section == 0) {
    if (!PositionFits(SlotPosition(db, next, 0), d.SlotSize)) return Fail(kErrShortWrite);
  } else if (next > db.IndexRowCount) {
    const int64_t row = (int64_t{db.IndexRowCount} + 1) * db.IndexRowSize;
    if (!PositionFits(row, db.IndexRowSize)) return Fail(kErrShortWrite);
    if (!WriteZerosAt(db.IndexFile, static_cast<int32_t>(row), db.IndexRowSize)) return false;
    db.IndexRowCount += 1;
  }
  d.SlotCount = static_cast<int32_t>(next);
  d.SlotReused = false;
  slot = d.SlotCount;
  return true;
}

}  // namespace

int64_t SlotPosition(const IsamDatabase& db, int64_t slot, int section) {
  if (section == 0) return slot * db.Section(0).SlotSize;
  return slot * db.IndexRowSize + db.Section(section).SectionStart;
}

IsamFile& SectionFile(IsamDatabase& db, int section) {
  return section == 0 ? db.DataFile : db.IndexFile;
}

bool AllocateSlot(IsamDatabase& db, int32_t& slot, int section) {
  SectionDescriptor& d = db.Section(section);
  d.HeaderDirty = true;
  if (d.FirstFree == -1) return AppendSlot(db, slot, section);

  // A chain that holds a slot but counts the fewest a 32-bit count can: the
  // count is damaged and never wraps.
  if (!ValidSlot(d.FirstFree, d) || d.FreeCount == INT32_MIN) return Fail(kErrFreeChainDamaged);
  // A head beyond the largest position can only come from a damaged header.
  const int64_t position = SlotPosition(db, d.FirstFree, section);
  if (!PositionFits(position, 4)) return Fail(kErrFreeChainDamaged);
  uint8_t link_bytes[4];
  if (!ReadAt(SectionFile(db, section), static_cast<int32_t>(position), 4, link_bytes)) {
    return false;
  }
  const int32_t link = GetInt32(link_bytes);
  if (link != -1 && !ValidSlot(link, d)) return Fail(kErrFreeChainDamaged);
  slot = d.FirstFree;
  d.FirstFree = link;
  d.FreeCount -= 1;
  d.SlotReused = true;
  return true;
}

bool ReleaseSlot(IsamDatabase& db, int32_t slot, int section) {
  SectionDescriptor& d = db.Section(section);
  d.HeaderDirty = true;
  const int64_t position = SlotPosition(db, slot, section);
  if (!PositionFits(position, 4)) return Fail(kErrShortWrite);
  if (d.FreeCount == INT32_MAX) return Fail(kErrFreeChainDamaged);
  uint8_t link_bytes[4];
  PutInt32(link_bytes, d.FirstFree);
  if (!WriteAt(SectionFile(db, section), static_cast<int32_t>(position), 4, link_bytes)) {
    return false;
  }
  d.FirstFree = slot;
  d.FreeCount += 1;
  return true;
}

}  // namespace tsfx::engine

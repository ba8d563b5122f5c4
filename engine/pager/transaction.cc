/*
 * Journals the before-images of one change and settles its outcome. Begin has to come first, since
 * with journaling on it takes the header image that TouchHeader writes later. The touch calls
 * share one list of entries, which keeps a page or that image from being journaled twice, and the
 * list outlives CommitJournal. End picks write-through or rollback from the global IsamError.
 */
#include "engine/pager/transaction.h"

#include <algorithm>
#include <cstdint>

#include "engine/core/coding.h"
#include "engine/core/isam_file.h"
#include "engine/core/status.h"
#include "engine/data/commit.h"
#include "engine/data/slots.h"
#include "engine/pager/journal.h"
#include "engine/pager/page_pool.h"

namespace tsfx::engine {

bool Transaction::Begin() {
  if (!MarkModified(db_)) return false;
  if (db_.Journaling) header_image_ = SectionHeaderImage(db_, section_);
  return true;
}

bool Transaction::Touched(int32_t entry) const {
  const auto end = touched_.begin() + touched_count_;
  return std::find(touched_.begin(), end, entry) != end;
}

bool Transaction::Touch(int32_t entry) {
  // The header entry shares the 29 places, so 28 remain for pages once it is listed.
  if (touched_count_ == kMaxTouched) return Fail(kErrDosFailure);
  touched_[static_cast<size_t>(touched_count_++)] = entry;
  return true;
}

bool Transaction::TouchPage(PageBuffer& page, int32_t page_number) {
  if (!db_.Journaling || Touched(page_number)) return true;
  return Touch(page_number) && JournalPage(db_, page);
}

bool Transaction::TouchHeader(int32_t link) {
  if (!db_.Journaling || Touched(kHeaderEntry)) return true;
  return Touch(kHeaderEntry) && JournalHeader(db_, section_, header_image_, link);
}

bool Transaction::TouchAllocation(int32_t slot) {
  if (!db_.Journaling) return true;
  const SectionDescriptor& d = db_.Section(section_);
  // Runs after the allocation, when FirstFree already holds the taken slot's old link. If the
  // chain was 7, 3, 9, taking 7 journals the Begin image with link 3; taking 3 next records slot 3
  // with link 9.
  if (!Touched(kHeaderEntry)) return TouchHeader(d.SlotReused ? d.FirstFree : kNoChainLink);
  if (!d.SlotReused) return true;
  return TouchSlotLink(slot, d.FirstFree);
}

bool Transaction::TouchSlotLink(int32_t slot, int32_t link) {
  if (!db_.Journaling) return true;
  // Only this local copy of the current header is altered; the descriptor keeps its own FirstFree.
  KeySectionHeaderImage image = SectionHeaderImage(db_, section_);
  PutInt32(&image[key_header::kFirstFree], slot);
  return JournalHeader(db_, section_, image, link);
}

bool Transaction::TouchReleasedSlot(int32_t slot) {
  if (!db_.Journaling) return true;
  if (!TouchHeader(kNoChainLink)) return false;
  // Positions on disk are signed 32-bit: a slot reaching beyond cannot be read.
  const int64_t position = SlotPosition(db_, slot, section_);
  // Must precede the narrowing cast in the read below.
  if (!PositionFits(position, db_.Section(section_).SlotSize)) {
    return Fail(kErrShortRead);
  }
  uint8_t first_bytes[4];
  if (!ReadAt(SectionFile(db_, section_), static_cast<int32_t>(position), 4, first_bytes)) {
    return false;
  }
  // Four bytes that read as kNoChainLink cannot be kept (journal.h); a live
  // record, whose first four bytes are zero, never holds them.
  const int32_t link = GetInt32(first_bytes);
  if (link != kNoChainLink && !TouchSlotLink(slot, link)) return false;
  return CommitJournal();
}

bool Transaction::CommitJournal() {
  if (!db_.Journaling) return true;
  if (!CommitJournalToDisk(db_)) return false;
  ClearJournaledFlags();
  return true;
}

bool Transaction::WriteThrough() {
  if (section_ == 0) return WriteDataHeaderAndCommit(db_);
  return FlushIndex(db_, false) && CommitIndexFile(db_);
}

void Transaction::End(int16_t rolled_back_code) {
  if (!db_.Journaling) return;
  if (IsamError == 0) (void)WriteThrough();
  // A failed WriteThrough shows up here through IsamError, and the journal is then left unreset
  // for the rollback.
  if (IsamError != 0 || !ResetJournal(db_)) {
    if (RollbackDatabase(db_)) Fail(rolled_back_code);
  }
  ClearJournaledFlags();
}

}  // namespace tsfx::engine

// One change of a database: the record and key operations' single way to
// journal what they touch.
//
// A transaction begins a change (the modified mark, and with journaling the
// image of the changed section's header as it was), journals every page and
// the header once, when it is first touched, commits the journal before
// anything is written to the files directly, and ends by writing the change
// through and resetting the journal (the change is complete) or by rolling
// it back (it is not). Without journaling
// every call but Begin does nothing and succeeds, so callers are written once
// for both cases. The file bytes and the journal bytes are the journal's
// (journal.h); this object only decides when each is written.
#ifndef TSFX_ENGINE_PAGER_TRANSACTION_H_
#define TSFX_ENGINE_PAGER_TRANSACTION_H_

#include <array>
#include <cstdint>

#include "engine/data/database.h"
#include "engine/pager/page.h"

namespace tsfx::engine {

class Transaction {
 public:
  // A change of `section` (0 for the data file, k for key section k).
  Transaction(IsamDatabase& db, int section) : db_(db), section_(section) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Marks the database modified and keeps the header image.
  [[nodiscard]] bool Begin();

  // The before-image of a page about to change, journaled the first time
  // the page is touched. Fails with kErrDosFailure past the most pages one
  // change can touch (deeper than any tree of 2^31 keys).
  [[nodiscard]] bool TouchPage(PageBuffer& page, int32_t page_number);

  // The header as it was at Begin, journaled once. With a link other than
  // kNoChainLink the change took the slot the image's FirstFree names from
  // the free chain, and that slot's first four bytes held the link.
  [[nodiscard]] bool TouchHeader(int32_t link);

  // After a slot was taken for the section (AllocateSlot): the header with
  // the link of a reused slot the first time; a further reused slot is
  // recorded by its number and link (TouchSlotLink).
  [[nodiscard]] bool TouchAllocation(int32_t slot);

  // A slot whose first four bytes `link` the change is about to overwrite.
  [[nodiscard]] bool TouchSlotLink(int32_t slot, int32_t link);

  // Before a slot is released into the free chain (its link overwrites its
  // first four bytes): the header and those four bytes go to the journal,
  // which is then committed. The slot is one of 1 .. SlotCount.
  [[nodiscard]] bool TouchReleasedSlot(int32_t slot);

  // Commits the journal to disk: everything journaled so far may now reach
  // the files.
  [[nodiscard]] bool CommitJournal();

  // The end of the change. With journaling a complete change (IsamError
  // still 0) is written through to its files and committed (the data header,
  // or the section's pages and headers), then the journal is reset; a failed
  // one, or one whose journal cannot be reset (its
  // before-images would stand in front of the next change's), is rolled
  // back and reports rolled_back_code when the rollback worked.
  void End(int16_t rolled_back_code);

 private:
  static constexpr int kMaxTouched = 29;
  static constexpr int32_t kHeaderEntry = -2;

  [[nodiscard]] bool WriteThrough();
  bool Touched(int32_t entry) const;
  [[nodiscard]] bool Touch(int32_t entry);

  IsamDatabase& db_;
  int section_;
  // Taken by Begin when the database journals, and read only then; left
  // unset otherwise, as every change of a database that does not journal
  // builds a Transaction too.
  KeySectionHeaderImage header_image_;
  // The pages (and kHeaderEntry for the header) journaled in this change:
  // the first touched_count_ entries.
  std::array<int32_t, kMaxTouched> touched_;
  int touched_count_ = 0;
};

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_PAGER_TRANSACTION_H_

// Placeholder until the journal lands: journaling is refused everywhere.
#include "engine/index/journal.h"

#include "engine/core/status.h"

namespace tsfx::engine {

// Fail sets IsamError and returns false, so a caller can pass the refusal straight on.
bool CreateJournalFile(IsamFile&) { return Fail(kErrJournalReplay); }
bool JournalPage(IsamDatabase&, PageBuffer&) { return Fail(kErrJournalReplay); }
bool JournalHeader(IsamDatabase&, int, const KeySectionHeaderImage&, int32_t) {
  return Fail(kErrJournalReplay);
}
// Built from the descriptor in memory, so the image includes header changes that FlushIndex has
// yet to write. Keys count from 1.
KeySectionHeaderImage SectionHeaderImage(const IsamDatabase& db, int key) {
  return EncodeKeySectionHeader(db.Section(key));
}
bool CommitJournalToDisk(IsamDatabase&) { return Fail(kErrJournalReplay); }
bool ResetJournal(IsamDatabase&) { return Fail(kErrJournalReplay); }
bool RollbackDatabase(IsamDatabase&) { return Fail(kErrJournalReplay); }

}  // namespace tsfx::engine

// The before-image journal (NAME.DIA) of a database opened with journaling.
//
// Before an index page or a section header is changed for the first time
// within one key or record operation, its before-image is appended to the
// journal. A completed operation resets the journal to its first byte; a
// failed one is rolled back by replaying the journal, which puts every page
// and header back. No journaled page reaches the index file before the
// journal holding its before-image has been committed to disk.
//
// File layout: one byte at offset 0, then records, each starting with a
// 16-bit tag: 1 .. 62 a page before-image (the tag is its ItemCount; key
// number, packed items, page number, LeftChild), 1000 a header before-image
// (key number, the 26-byte header image, the free-chain link or -2), 2000 the
// end. Section 0's header image uses the key section header's layout.
//
// A section may have further header records in one operation: each names,
// in its image's FirstFree, a slot whose first four bytes the operation
// overwrote (a second page taken from the free chain, or a record slot
// released), and its link is what the rollback writes back there; the
// section's header fields come from the first record alone. Four bytes that
// read as -2 cannot be kept this way (-2 means "no link"), which a live
// record, whose first four bytes are zero, never holds.
#ifndef TSFX_ENGINE_PAGER_JOURNAL_H_
#define TSFX_ENGINE_PAGER_JOURNAL_H_

#include <cstdint>

#include "engine/data/database.h"
#include "engine/pager/page.h"

namespace tsfx::engine {

inline constexpr uint16_t kJournalHeaderTag = 1000;
inline constexpr uint16_t kJournalEndTag = 2000;
inline constexpr int32_t kJournalHeaderRecordSize = 34;
inline constexpr int32_t kNoChainLink = -2;  // no page was taken from the free chain
inline constexpr uint8_t kJournalFirstByte = 0;

// What a journal file left behind says.
enum class JournalState { kClean, kNothingToUndo, kUnfinished };

// A clean journal is its first byte alone; one whose change completed holds
// that byte, the end tag and the key bitmap; anything else is unfinished.
// The journal is left positioned at its end.
[[nodiscard]] bool ClassifyJournal(IsamFile& journal, int key_count, JournalState& state);

// Creates the journal file as exactly one byte and closes it.
[[nodiscard]] bool CreateJournalFile(IsamFile& file);

// Appends the page's before-image (built in the buffer itself, which is
// restored) and sets the node's Journaled flag. The B-tree and the record
// operations journal pages through Transaction::TouchPage alone.
[[nodiscard]] bool JournalPage(IsamDatabase& db, PageBuffer& page);

// Appends a header before-image of section `key` (0 for the data file).
// The first one of a section in an operation holds the header as it was, and
// a link other than -2 the link of the page its FirstFree names. A further
// one for the same section restores no header: it names a slot in the
// image's FirstFree and the four bytes that slot began with in `link`.
[[nodiscard]] bool JournalHeader(IsamDatabase& db, int key, const KeySectionHeaderImage& image,
                                 int32_t link);

// The image of a section's header as JournalHeader takes it.
KeySectionHeaderImage SectionHeaderImage(const IsamDatabase& db, int key);

// Commits the journal file to disk; after a reopen the position goes back to
// the end.
[[nodiscard]] bool CommitJournalToDisk(IsamDatabase& db);

// Truncates the journal to its first byte and commits it: the operation is
// complete.
[[nodiscard]] bool ResetJournal(IsamDatabase& db);

// Replays the journal: every page and header is put back, the headers of
// sections without a record are read back from their files, the files are
// committed and the journal reset. Reports through the status alone (success
// clears the error of the operation being undone). Codes:
// kErrRollbackReadOnly for a read-only database, kErrJournalReplay for any
// other failure (the journal is then kept for the next open).
[[nodiscard]] bool RollbackDatabase(IsamDatabase& db);

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_PAGER_JOURNAL_H_

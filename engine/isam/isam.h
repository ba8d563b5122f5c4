// The ISAM engine's public interface: what a caller of the engine includes.
//
// Databases of fixed-length records (the data file NAME.DAT, with a chain of
// free slots) and up to eight keys (the index file NAME.IX, one B-tree per
// key in interleaved sections), an optional before-image journal (NAME.DIA)
// that makes every record and key change all or nothing, and a pool of page
// buffers shared by every open database.
//
// Every operation reports through the engine status (engine/core/status.h):
// it starts from a reset status, and the first failure sets IsamSuccess false
// and IsamError to one of the named codes; the caller tests IsamSuccess after
// each call. Every operation but the unit's start-up and shutdown runs inside
// the call guard, which refuses a call while the engine is not started
// (kErrEngineNotStarted), a handle that is not an open database's
// (kErrBadDatabaseHandle) and a key number outside 1 .. KeyCount
// (kErrBadKeyNumber).
//
// Start-up: InitializeEngineUnit runs once before the program's main code: it
// takes the DOS services and heap the program chose, calibrates the delay
// loop, installs the critical-error hook (chained to the previous INT 24h
// handler) and registers the exit handler. StartEngine then resets the
// engine and allocates the page pool; StopEngine closes every database and
// releases the pool. At every exit of the program the exit handler closes the
// databases still open and restores the critical-error vector.
#ifndef TSFX_ENGINE_ISAM_ISAM_H_
#define TSFX_ENGINE_ISAM_ISAM_H_

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/progress_hook.h"
#include "engine/core/status.h"
#include "engine/data/key_layout.h"
#include "platform/dos/dos_services.h"
#include "platform/heap/bounded_heap.h"

namespace tsfx::engine {

inline constexpr int32_t kMinRecordLength = 21;

// An open database: made by CreateUnfinishedDatabase and OpenDatabase,
// handed to every call on it, let go by CloseDatabase and DiscardDatabase.
// Its contents are the engine's own.
struct IsamDatabase;

// ---------------------------------------------------------------------------
// Start-up and shutdown.

// The unit start-up. The services and the heap must outlive the engine (or
// ShutdownEngineUnit must be called first). Marks the engine not started.
void InitializeEngineUnit(platform::DosServices* dos, platform::BoundedHeap* heap);

// Runs the exit handler's work now and detaches the engine from its services:
// closes all open databases if started, restores the critical-error vector.
// Afterwards the handler registered at exit does nothing. For programs and
// tests that end the engine's use before their services go away.
void ShutdownEngineUnit();

// Starts the engine: resets the status, the registry and the progress hook,
// reads the DOS version and allocates the page pool so that at least
// memory_to_leave bytes stay free (a negative value counts as 0). Returns
// the number of page buffers. Codes: kErrEngineStarted when already started,
// kErrTooFewPageBuffers for fewer than 6 buffers.
int32_t StartEngine(bool network_use, int32_t memory_to_leave, int16_t reserved);

// Closes every open database (the first close error is kept) and, on
// success, releases the pool. kErrEngineNotStarted when not started.
void StopEngine();

// Busy-waits for the given number of milliseconds on the DOS clock.
void Delay(int32_t milliseconds);

// Whether StartEngine has succeeded and StopEngine not run since.
bool EngineStarted();

// The DOS services and the heap handed to InitializeEngineUnit (nullptr
// before it and after ShutdownEngineUnit): for a caller that reads and
// writes files beside the engine's and takes its memory from the same heap.
platform::DosServices* EngineDos();
platform::BoundedHeap* EngineHeap();

// The engine-wide settings of the rebuild routine: the hook it calls during
// its passes (none unless set; StartEngine clears it) and whether its key
// pass inserts empty keys too (off unless set).
void SetProgressHook(ProgressHookFn hook);
const ProgressHookFn& ProgressHook();
void SetAddEmptyKeys(bool add_empty_keys);
bool AddsEmptyKeys();

// ---------------------------------------------------------------------------
// Databases.
//
// A database name is "DATA" or "DATA;INDEX" (at most 192 characters); the
// files are DATA.DAT, INDEX.IX (DATA.IX when no index name is given) and
// DATA.DIA, each at most 64 characters with its extension. A name that does
// not fit is refused with kErrNameTooLong, never cut.

// Makes a new, empty database: a data file holding only its header record
// and, with keys, an index file holding only row 0 with one empty header per
// key. Old files of the same names (IX, DIA, DAT) are deleted first. Nothing
// stays open. Codes: kErrRecordTooShort, kErrTooManyKeys,
// kErrNoMemoryForHandle (nothing deleted), kErrNoMemoryForSections,
// kErrBadKeyLength, the file layer's.
void CreateDatabase(std::string name, int32_t record_length, uint16_t key_count,
                    const KeyLayoutTable& layout);

// CreateDatabase, with the new data file marked unfinished (as
// SetDatabaseUnfinished marks it) from its first bytes on disk, then
// OpenDatabase of it with every option off, accepting that mark: at no
// moment does the new data file look closed properly. On success db is
// open and unfinished; when the open fails, the new files are deleted again.
// For a caller that fills a new database in place of another. Codes:
// CreateDatabase's and OpenDatabase's.
void CreateUnfinishedDatabase(IsamDatabase*& db, std::string name, int32_t record_length,
                              uint16_t key_count, const KeyLayoutTable& layout);

// Opens a database into db. read_only_too sets read_only; read_only clears
// journal (the journal switch: with journal, every record and key change is
// journaled and all or nothing); shared has no effect. An unfinished journal
// is rolled back first. Codes: kErrCannotOpenDatabase (index file, or the
// data file's modified flag set: it was changed and not closed properly),
// kErrBadKeyCount, kErrShortRead, kErrNoMemoryForRegistry, kErrBadPageSize,
// kErrBadSectionHeader, kErrUnfinishedJournal (read-only with an unfinished
// journal), the journal's and the file layer's.
void OpenDatabase(IsamDatabase*& db, std::string name, bool read_only, bool read_only_too,
                  bool journal, bool shared);

// OpenDatabase with its options named: read_only opens the files for reading
// only (and clears journal); journal journals every record and key change.
struct OpenOptions {
  bool read_only = false;
  bool journal = false;
};
void OpenDatabase(IsamDatabase*& db, std::string name, OpenOptions options);

// Writes everything changed and commits the files (only when Modified and
// not journaling).
void FlushDatabase(IsamDatabase* db);

// Commits the database's files to disk as they are, and with them their
// directory, whether or not anything changed: for a caller that changed the
// directory beside them (deleted a file) and needs that on disk. Codes: the
// file layer's.
void CommitDatabase(IsamDatabase* db);

// Writes the headers, closes the files and frees the handle; db := nullptr
// on success. Codes: kErrNotRegistered, kErrJournalClose, the file layer's
// (the database then stays open).
void CloseDatabase(IsamDatabase*& db);

// Marks the database unfinished, or finished again. While unfinished, the
// data header's modified byte stays set on disk through every flush and
// close, so that no program opens the database as complete
// (kErrCannotOpenDatabase) until its filler says it is; marking writes the
// byte at once. For a caller that fills a new database and must never leave
// a part of it looking whole. Codes: the file layer's.
void SetDatabaseUnfinished(IsamDatabase* db, bool unfinished);

// Lets go of a database whose close failed: forgets its pages, closes its
// files without writing anything and frees the handle; db := nullptr. The
// status is reset. For a caller that must not leave a file open after a
// failure it has already reported.
void DiscardDatabase(IsamDatabase*& db);

// ---------------------------------------------------------------------------
// Records: fixed-length records addressed by slot number. The engine never
// looks into a record; what marks a record as live is the caller's
// convention. A failed insertion leaves the header counts as they were.

// Stores SlotSize bytes of buffer in a free or new slot; record_number := the
// slot. Codes: kErrFreeChainDamaged, kErrShortWrite, kErrInsertRecordRolledBack,
// the file layer's.
void InsertRecord(IsamDatabase* db, int32_t& record_number, const void* buffer);

// Reads record record_number (not range-checked: past the end gives
// kErrShortRead). With no_guard_class the guard runs with the plain flags
// instead of the record-read flags.
void ReadRecord(IsamDatabase* db, int32_t record_number, void* buffer, bool no_guard_class);

// Releases the slot into the free chain. Codes: kErrBadRecordNumber outside
// 1 .. SlotCount, kErrRemoveRecordRolledBack, the file layer's.
void RemoveRecord(IsamDatabase* db, int32_t record_number);

// SlotCount - FreeCount of the data file; 0 when the guard fails.
int32_t UsedRecordCount(IsamDatabase* db);

// ---------------------------------------------------------------------------
// Key sections, as their headers describe them. Each checks the key number
// (kErrBadKeyNumber outside 1 .. KeyCount) and gives 0 (false) when the guard
// fails.

// The section's key length, 1 .. 30.
int32_t KeyLength(IsamDatabase* db, int16_t key_number);
// Whether the section stores a key under more than one record.
bool KeyAllowsDuplicates(IsamDatabase* db, int16_t key_number);
// The pairs the section's header counts.
int32_t StoredKeyCount(IsamDatabase* db, int16_t key_number);

// ---------------------------------------------------------------------------
// Keys.

// Adds (key cut to 30, record number) to the tree of key_number. Codes:
// kErrKeyTooLong (longer than the section's KeyLength), kErrDuplicateKey
// (already present), kErrInsertKeyRolledBack (failed and rolled back),
// kErrDamagedIndexPage (a damaged page), kErrFreeChainDamaged (a damaged
// chain of free pages), kErrKeyCountAtLimit (a section header counting
// 2^31 - 1 keys; nothing changes), the file layer's.
void InsertKey(IsamDatabase* db, int16_t key_number, int32_t record_number, std::string key);

// Removes the pair stored by InsertKey. Codes: kErrKeyNotFound,
// kErrRemoveKeyRolledBack, kErrDamagedIndexPage, kErrFreeChainDamaged,
// kErrKeyCountAtLimit (a header counting -2^31 keys), the file layer's.
void RemoveKey(IsamDatabase* db, int16_t key_number, int32_t record_number, std::string key);

// ---------------------------------------------------------------------------
// Key lookup and ordered iteration.
//
// The pairs of a key section in order: by key bytes (unsigned, a prefix
// first), then by record number. Lookups read pages through the page pool
// only and change nothing on disk: the database is not marked modified and
// nothing is journaled, so a database opened read-only can be searched. A key
// handed over is cut to 30 as InsertKey cuts it, and one still longer than
// the section's KeyLength is refused with kErrKeyTooLong. A damaged page (a
// page number outside 1 .. SlotCount, an item count of 0 or above 62, a key
// length byte above KeyLength, a path deeper than any tree) is refused with
// kErrDamagedIndexPage and never followed. Every call may also set the
// pool's and the file layer's codes (kErrReadOnlyDosFailure for a general
// DOS failure on a database opened read-only).

// The record numbers stored under key in key_number, ascending (the stored
// order of duplicates); record_numbers is emptied first and stays empty on
// every failure. Codes: kErrKeyNotFound when none is stored, kErrKeyTooLong,
// kErrDamagedIndexPage, the file layer's.
void FindKey(IsamDatabase* db, int16_t key_number, std::string key,
             std::vector<int32_t>& record_numbers);

// Where a key cursor stands.
enum class CursorPosition : uint8_t {
  kBeforeFirst,  // NextKey gives the first pair
  kOnPair,       // on (Key, RecordNumber), the last pair returned
  kAfterLast,    // PreviousKey gives the last pair
};

// The room a key cursor keeps for its walk of the tree.
inline constexpr size_t kKeptWalkBytes = 416;

// A position in one key section, owned by the caller; it holds no engine
// resource (no page buffer, nothing to close), so any number may be open at
// once, on any sections. Its database is the one handed to each call.
//
// The cursor keeps the last pair it returned, not a page position, so it
// stays valid across InsertKey and RemoveKey on its database: NextKey gives
// the first pair stored after (Key, RecordNumber) at the time of the call,
// PreviousKey the last one before it, whether or not that pair itself is
// still stored. A call that fails with another code than kErrNoMoreKeys
// leaves the cursor as it was.
//
// Beside its pair the cursor keeps where its last step left the walk of the
// tree (Kept), so that the next step goes on from there instead of
// descending from the root: a step along a leaf reads one page. The kept
// walk is a shortcut only: it is taken up while nothing in the page pool has
// changed since (no page changed, allocated or freed, no database's pages
// dropped or let go), on the same database and section, and while it still
// ends on the cursor's pair; otherwise the step seeks the pair as described
// above. A step allocates no memory once Key has room for the section's keys
// (the constructor gives it room for 30 bytes).
struct KeyCursor {
  explicit KeyCursor(int16_t key_number = 1) : KeyNumber(key_number) { Key.reserve(kMaxKeyLength); }

  int16_t KeyNumber;  // the key section, 1 .. KeyCount
  CursorPosition Position = CursorPosition::kBeforeFirst;
  std::string Key;           // kOnPair: the key of the last pair returned
  int32_t RecordNumber = 0;  // kOnPair: its record number

  // The engine's own: never read or set by a caller. All zero: nothing kept.
  struct KeptWalk {
    alignas(8) std::byte bytes[kKeptWalkBytes]{};
  };
  KeptWalk Kept;
};

// Moves the cursor to the first pair whose key is at or after key (so the
// first pair of a key, or of keys beginning with a prefix). kErrNoMoreKeys
// when there is none (the cursor is then after the last pair), kErrKeyTooLong
// (the cursor unchanged).
void FindKeyAtOrAfter(IsamDatabase* db, KeyCursor& cursor, std::string key);

// Moves the cursor to the first or the last pair of its section.
// kErrNoMoreKeys for an empty section (the cursor is then after the last,
// resp. before the first pair).
void FirstKey(IsamDatabase* db, KeyCursor& cursor);
void LastKey(IsamDatabase* db, KeyCursor& cursor);

// Moves the cursor to the pair after (NextKey) or before (PreviousKey) its
// position; from before the first pair NextKey is FirstKey, from after the
// last PreviousKey is LastKey. kErrNoMoreKeys when there is none in that
// direction: the cursor is then after the last (NextKey) or before the first
// pair (PreviousKey), so that turning back gives the pair at that end.
void NextKey(IsamDatabase* db, KeyCursor& cursor);
void PreviousKey(IsamDatabase* db, KeyCursor& cursor);

// A pair handed over without a copy: Key views the cursor's own Key, valid
// until the next call on that cursor (or a change to its Key).
struct KeyPairView {
  std::string_view Key;
  int32_t RecordNumber = 0;
};

// NextKey and PreviousKey that also hand over the pair they land on; pair is
// empty (no key, record 0) when there is none or the call failed. Codes as
// NextKey and PreviousKey.
void NextKey(IsamDatabase* db, KeyCursor& cursor, KeyPairView& pair);
void PreviousKey(IsamDatabase* db, KeyCursor& cursor, KeyPairView& pair);

// The number of pairs stored under key in key_number (0 when there is none,
// which is no failure); 0 on failure. Codes: kErrKeyTooLong,
// kErrDamagedIndexPage, the file layer's.
int32_t CountKey(IsamDatabase* db, int16_t key_number, std::string_view key);

// From FindKeyUpTo: every record number of the key.
inline constexpr int32_t kFromFirstRecord = INT32_MIN;

// FindKey in pieces: the record numbers stored under key that are at or
// above from_record, ascending, at most max_records of them (none for 0 or
// less); more := whether further ones follow the last one given (with none
// asked for: whether any is stored). So a key of many records is read with
// bounded memory, each call going on at the last record returned + 1.
// record_numbers is emptied first and stays empty, and more false, on every
// failure. Codes: kErrKeyNotFound when no record at or above from_record is
// stored, kErrKeyTooLong, kErrDamagedIndexPage, the file layer's.
void FindKeyUpTo(IsamDatabase* db, int16_t key_number, std::string_view key, int32_t from_record,
                 int32_t max_records, std::vector<int32_t>& record_numbers, bool& more);

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_ISAM_ISAM_H_

#include <cstdint>
#include <string>
#include <utility>

#include "engine/core/engine_state.h"
#include "engine/core/isam_file.h"
#include "engine/core/names.h"
#include "engine/core/status.h"
#include "engine/data/commit.h"
#include "engine/isam/call_guard.h"
#include "engine/isam/internal.h"
#include "engine/isam/isam.h"
#include "engine/pager/journal.h"
#include "engine/pager/page.h"
#include "engine/pager/page_pool.h"

namespace tsfx::engine {
namespace {

// The file names of one database name: "DATA;INDEX" (a third part is not
// used here), or one name for both.
struct DatabaseNames {
  std::string data;
  std::string index;

  explicit DatabaseNames(std::string name) {
    std::string index_part;
    std::string unused;
    SplitDatabaseName(std::move(name), data, index_part);
    SplitDatabaseName(std::move(index_part), index, unused);
  }
  // Every file name whole once its extension is added.
  bool Fit() const {
    return ExtendedNameFits(data, kDataExtension) && ExtendedNameFits(index, kIndexExtension) &&
           ExtendedNameFits(data, kJournalExtension);
  }
  std::string DataFile() const { return ForceExtension(data, kDataExtension); }
  std::string IndexFile() const { return ForceExtension(index, kIndexExtension); }
  std::string JournalFile() const { return ForceExtension(data, kJournalExtension); }
};

// A name that does not fit is refused rather than cut: cut, it could name
// another database's files, which creating would delete.
bool NameFits(const std::string& name) {
  if (name.size() <= kMaxNameLength && DatabaseNames(name).Fit()) return true;
  return Fail(kErrNameTooLong);
}

void SetStatus(int16_t code) {
  IsamSuccess = code == 0;
  IsamError = code;
}

int16_t ErrorOrZero() { return IsamSuccess ? int16_t{0} : IsamError; }

// Deletes a file by name; a failure (usually: there was none) is forgotten.
void DeleteQuietly(const std::string& path) {
  IsamFile file;
  InitFile(file, path);
  DeleteFile(file);
  ResetStatus();
}

void CloseIfOpen(IsamFile& file) {
  if (file.is_open()) CloseFile(file);
}

// ---------------------------------------------------------------------------
// Creating.

// Clean-up stages of a creation; each stage also does the work of the lower
// ones. Failures of its own closes and deletes are not reported.
enum CreateStage {
  kCreateNothing = 0,
  kCreateFreeHandle = 1,
  kCreateDataFile = 2,
  kCreateIndexFile = 3
};

void CleanUpCreate(IsamDatabase* db, int stage, int16_t code) {
  if (stage >= kCreateIndexFile) {
    CloseIfOpen(db->IndexFile);
    DeleteFile(db->IndexFile);
  }
  if (stage >= kCreateDataFile) {
    CloseIfOpen(db->DataFile);
    DeleteFile(db->DataFile);
  }
  if (stage >= kCreateFreeHandle) {
    FreeSectionTable(*db);
    FreeDatabaseHandle(db);
  }
  SetStatus(code);
}

// The data file: its header record and nothing else. An unfinished one has
// its header written first, so that the mark is in its first bytes on disk;
// the bytes are the same either way.
bool CreateDataFile(IsamDatabase& db, int32_t record_length) {
  SectionDescriptor& d = db.Section(0);
  d.FirstFree = -1;
  d.FreeCount = 0;
  d.SlotCount = 0;
  d.SlotSize = record_length;
  d.HeaderDirty = true;
  if (db.Unfinished) {
    return WriteSectionHeader(db, 0) &&
           WriteZerosAt(db.DataFile, data_header::kSize, record_length - data_header::kSize) &&
           CloseFile(db.DataFile);
  }
  return WriteZerosAt(db.DataFile, 0, record_length) && WriteSectionHeader(db, 0) &&
         CloseFile(db.DataFile);
}

// Lays out key k's section behind the previous ones; false for a key length
// outside 1 .. 30.
bool LayOutKeySection(IsamDatabase& db, int k, const KeyLayout& layout) {
  if (layout.KeyLength < 1 || layout.KeyLength > kMaxKeyLength) return false;
  SectionDescriptor& d = db.Section(k);
  d.KeyLength = layout.KeyLength;
  d.SlotSize = PageSize(layout.KeyLength);
  d.SectionStart = db.IndexRowSize;
  db.IndexRowSize += d.SlotSize;
  d.StoredKeyCount = 0;
  d.FirstFree = -1;
  d.FreeCount = 0;
  d.SlotCount = 0;
  d.RootPage = 0;
  d.AllowDuplicates = layout.AllowDuplicates;
  d.HeaderDirty = true;
  return true;
}

// With unfinished, the data file is marked as not closed properly from its
// first bytes on.
void CreateCore(const std::string& name, int32_t record_length, uint16_t key_count,
                const KeyLayoutTable& layout, bool unfinished = false) {
  // Every check is made; the last one that fails gives the code.
  int16_t refusal = 0;
  if (record_length < kMinRecordLength) refusal = kErrRecordTooShort;
  if (key_count > kMaxKeys) refusal = kErrTooManyKeys;
  if (Engine.heap->LargestFree() < sizeof(IsamDatabase)) refusal = kErrNoMemoryForHandle;
  if (refusal != 0) {
    Fail(refusal);
    return;
  }

  // Old files go first, whether they exist or not.
  const DatabaseNames names(name);
  DeleteQuietly(names.IndexFile());
  DeleteQuietly(names.JournalFile());
  DeleteQuietly(names.DataFile());

  ResetStatus();
  IsamDatabase* db = AllocateDatabaseHandle();
  if (db == nullptr) {
    Fail(kErrNoMemoryForHandle);
    return;
  }
  db->KeyCount = static_cast<int8_t>(key_count);
  db->Unfinished = unfinished;
  if (!AllocateSectionTable(*db)) {
    FreeDatabaseHandle(db);
    return;
  }

  InitFile(db->DataFile, names.DataFile());
  if (!CreateFile(db->DataFile)) return CleanUpCreate(db, kCreateFreeHandle, IsamError);
  if (!CreateDataFile(*db, record_length)) {
    return CleanUpCreate(db, kCreateDataFile, IsamError);
  }

  // A database without keys has no index file.
  if (key_count == 0) return CleanUpCreate(db, kCreateFreeHandle, 0);

  // Each key's section follows the previous key's within a row; a bad key
  // length deletes both new files.
  InitFile(db->IndexFile, names.IndexFile());
  if (!CreateFile(db->IndexFile)) return CleanUpCreate(db, kCreateDataFile, IsamError);
  db->IndexRowCount = 0;
  db->IndexRowSize = 0;
  for (int k = 1; k <= key_count; ++k) {
    if (!LayOutKeySection(*db, k, layout[static_cast<size_t>(k - 1)])) {
      return CleanUpCreate(db, kCreateIndexFile, kErrBadKeyLength);
    }
  }

  // Row 0: zeros, then the headers (no page is in the pool yet).
  if (!WriteZerosAt(db->IndexFile, 0, db->IndexRowSize) || !FlushIndex(*db, false) ||
      !CloseFile(db->IndexFile)) {
    return CleanUpCreate(db, kCreateIndexFile, IsamError);
  }

  // Both files are closed already: only the handle and its table are left.
  CleanUpCreate(db, kCreateFreeHandle, 0);
}

// ---------------------------------------------------------------------------
// Opening.

// Clean-up stages of the inner open; each includes the lower ones.
enum InnerStage {
  kInnerNothing = 0,
  kInnerFreeHandle = 1,
  kInnerDataFile = 2,
  kInnerSectionTable = 3,
  kInnerIndexFile = 4
};

IsamDatabase* CleanUpInnerOpen(IsamDatabase* db, int stage, int16_t code) {
  if (stage >= kInnerIndexFile && db->KeyCount > 0) CloseIfOpen(db->IndexFile);
  if (stage >= kInnerSectionTable) FreeSectionTable(*db);
  if (stage >= kInnerDataFile) CloseIfOpen(db->DataFile);
  if (stage >= kInnerFreeHandle) FreeDatabaseHandle(db);
  SetStatus(code);
  return nullptr;
}

// Reads the data header before the section table exists (its size depends
// on the key count read here).
bool ReadDataHeader(IsamDatabase& db, SectionDescriptor& header, uint8_t& modified) {
  SectionDescriptor* only_entry[1] = {&header};
  db.Sections = only_entry;
  const bool ok = ReadSectionHeader(db, 0, &modified);
  db.Sections = nullptr;
  return ok;
}

// Reads and checks key section k's header, which lies behind those of the
// keys before it.
bool ReadKeySection(IsamDatabase& db, int k) {
  SectionDescriptor& d = db.Section(k);
  d.SectionStart = db.IndexRowSize;
  if (!ReadSectionHeader(db, k, nullptr)) return false;
  const int64_t items_bytes = int64_t{d.SlotSize} - kPageHeadSize;
  if (items_bytes % kItemsPerPage != 0) return Fail(kErrBadPageSize);
  const int64_t key_length = items_bytes / kItemsPerPage - 9;
  if (key_length < 1 || key_length > kMaxKeyLength) return Fail(kErrBadSectionHeader);
  d.KeyLength = static_cast<uint8_t>(key_length);
  db.IndexRowSize += d.SlotSize;
  if (d.SlotCount > db.IndexRowCount) db.IndexRowCount = d.SlotCount;
  d.HeaderDirty = false;
  d.SlotReused = false;
  return true;
}

// Opens, checks and registers the data and index files; nullptr (with the
// status set and nothing left open or allocated) on failure. With
// own_unfinished the data file's modified byte is the caller's own mark of
// a database it is filling, not a refusal.
IsamDatabase* OpenDataAndIndex(const DatabaseNames& names, bool read_only, bool own_unfinished) {
  // No room for the handle is reported as no room in the registry.
  if (Engine.heap->LargestFree() < sizeof(IsamDatabase)) {
    Fail(kErrNoMemoryForRegistry);
    return nullptr;
  }
  IsamDatabase* db = AllocateDatabaseHandle();
  if (db == nullptr) {
    Fail(kErrNoMemoryForRegistry);
    return nullptr;
  }

  InitFile(db->DataFile, names.DataFile());
  if (!OpenFile(db->DataFile, false, read_only)) {
    return CleanUpInnerOpen(db, kInnerFreeHandle, IsamError);
  }

  // The data header gives the key count and the record length; a file too
  // short for it fails the read with kErrShortRead.
  SectionDescriptor header;
  uint8_t modified = 0;
  if (!ReadDataHeader(*db, header, modified)) {
    return CleanUpInnerOpen(db, kInnerDataFile, IsamError);
  }
  if (db->KeyCount < 0 || db->KeyCount > kMaxKeys) {
    return CleanUpInnerOpen(db, kInnerDataFile, kErrBadKeyCount);
  }
  // Every record operation transfers SlotSize bytes: a record length below
  // the minimum is no data file of ours.
  if (header.SlotSize < kMinRecordLength) {
    return CleanUpInnerOpen(db, kInnerDataFile, kErrRecordTooShort);
  }

  if (!AllocateSectionTable(*db)) return CleanUpInnerOpen(db, kInnerDataFile, IsamError);

  // Of the index file's open failures only "too many open files" and "drive
  // not ready" keep their own code.
  if (db->KeyCount > 0) {
    InitFile(db->IndexFile, names.IndexFile());
    if (!OpenFile(db->IndexFile, false, read_only)) {
      const int16_t code = IsamError == kErrTooManyOpenFiles || IsamError == kErrDriveNotReady
                               ? IsamError
                               : kErrCannotOpenDatabase;
      return CleanUpInnerOpen(db, kInnerSectionTable, code);
    }
  }

  // The data header becomes entry 0; the row size and count are summed up
  // from the key sections.
  db->IndexRowCount = 0;
  db->IndexRowSize = 0;
  header.HeaderDirty = false;
  header.SlotReused = false;
  db->Section(0) = header;

  for (int k = 1; k <= db->KeyCount; ++k) {
    if (!ReadKeySection(*db, k)) return CleanUpInnerOpen(db, kInnerIndexFile, IsamError);
  }

  // The database was changed and not closed properly: it must be rebuilt.
  if (modified != 0 && !own_unfinished) {
    return CleanUpInnerOpen(db, kInnerIndexFile, kErrCannotOpenDatabase);
  }
  db->Unfinished = own_unfinished;

  db->Modified = false;
  if (!RegisterDatabase(db)) return CleanUpInnerOpen(db, kInnerIndexFile, kErrNoMemoryForRegistry);
  return db;
}

// Clean-up stages of OpenDatabase; each includes the lower ones.
enum OpenStage {
  kOpenNothing = 0,
  kOpenJournal = 1,
  kOpenInner = 2,
  kOpenRelease = 3,
  kOpenRolledBack = 4
};

void OpenCore(IsamDatabase*& out, const std::string& name, bool read_only, bool journal,
              bool own_unfinished = false) {
  const DatabaseNames names(name);
  IsamFile journal_file;
  InitFile(journal_file, names.JournalFile());
  bool journal_existed = true;
  bool journal_made = false;
  bool journal_in_handle = false;
  IsamDatabase* db = nullptr;

  auto clean_up = [&](int stage, int16_t code) {
    if (stage >= kOpenRelease) {
      // Once handed over, the handle's copy is the current one: a commit may
      // have reopened the file.
      if (journal_in_handle) journal_file = db->JournalFile;
      ReleaseDatabase(db);
    }
    if (stage >= kOpenJournal) CloseIfOpen(journal_file);
    if (journal_made) DeleteFile(journal_file);
    SetStatus(code);
  };

  // An existing journal is opened; a missing one is made only when
  // journaling.
  if (!OpenFile(journal_file, false, read_only)) {
    if (IsamError != kErrFileNotFound) return clean_up(kOpenNothing, IsamError);
    journal_existed = false;
    ResetStatus();
    if (journal) {
      journal_made = true;
      if (!CreateJournalFile(journal_file)) return clean_up(kOpenNothing, IsamError);
      if (!OpenFile(journal_file, false, read_only)) return clean_up(kOpenNothing, IsamError);
    }
  }

  db = OpenDataAndIndex(names, read_only, own_unfinished);
  if (db == nullptr) return clean_up(kOpenInner, IsamError);

  // What the journal left behind; a read-only open cannot roll back an
  // unfinished change.
  JournalState state = JournalState::kClean;
  if (journal_existed) {
    if (!ClassifyJournal(journal_file, db->KeyCount, state)) {
      return clean_up(kOpenRelease, IsamError);
    }
    if (read_only && state == JournalState::kUnfinished) {
      return clean_up(kOpenRelease, kErrUnfinishedJournal);
    }
  }

  // From here on the handle owns the journal file.
  db->JournalFile = journal_file;
  journal_in_handle = true;
  db->ReadOnly = read_only;
  db->Journaling = journal;

  // An unfinished change is rolled back before the database is used.
  if (state == JournalState::kUnfinished && !RollbackDatabase(*db)) {
    return clean_up(kOpenRolledBack, IsamError);
  }
  // A journal that ends in its end record holds nothing to undo; journaling
  // on, it is reset, so that the next change's records are not written behind
  // that end record, where a rollback would never read them.
  if (journal && state == JournalState::kNothingToUndo && !ResetJournal(*db)) {
    return clean_up(kOpenRolledBack, IsamError);
  }

  // The journal has been dealt with; failing to close or delete a file
  // that holds no change does not make the database unusable.
  if (!journal && journal_existed) {
    CloseIfOpen(db->JournalFile);
    if (!read_only) DeleteFile(db->JournalFile);
    ResetStatus();
  }

  // The signature is set last: only now is the handle valid.
  out = db;
  db->Signature = kDatabaseSignature;
}

// ---------------------------------------------------------------------------
// Flushing and closing.

void FlushCore(IsamDatabase& db) {
  if (!db.Modified || db.Journaling) return;
  if (!FlushIndex(db, false)) return;
  if (!WriteDataHeaderAndCommit(db)) return;
  if (db.KeyCount > 0 && !CommitIndexFile(db)) return;
  db.Modified = false;
}

// The close without the guard; db is nullptr afterwards unless the headers
// could not be written (the database then stays open).
void CloseCore(IsamDatabase*& db) {
  if (!IsRegistered(db)) {
    Fail(kErrNotRegistered);
    return;
  }
  // Header 0 is written whether or not anything changed.
  if (!db->Journaling && !db->ReadOnly) {
    if (db->KeyCount > 0 && !FlushIndex(*db, true)) return;
    if (!WriteSectionHeader(*db, 0)) return;
  }
  // The database is released even when its journal does not close; that
  // failure is reported last.
  bool journal_closed = true;
  if (db->Journaling) journal_closed = CloseFile(db->JournalFile);
  ReleaseDatabase(db);
  if (!journal_closed) Fail(kErrJournalClose);
}

}  // namespace

void CreateDatabase(std::string name, int32_t record_length, uint16_t key_count,
                    const KeyLayoutTable& layout) {
  CallGuard guard(NoDatabase{}, kGuardPlain);
  if (!guard.ok()) return;
  if (!NameFits(name)) return;
  const KeyLayoutTable keys = layout;
  CreateCore(name, record_length, key_count, keys);
}

void CreateUnfinishedDatabase(IsamDatabase*& db, std::string name, int32_t record_length,
                              uint16_t key_count, const KeyLayoutTable& layout) {
  CallGuard guard(NoDatabase{}, kGuardPlain);
  if (!guard.ok()) return;
  if (!NameFits(name)) return;
  const KeyLayoutTable keys = layout;
  CreateCore(name, record_length, key_count, keys, /*unfinished=*/true);
  if (!IsamSuccess) return;
  OpenCore(db, name, /*read_only=*/false, /*journal=*/false, /*own_unfinished=*/true);
  if (!IsamSuccess) {
    // Files of no use to anyone: they go, and the failure is what is left.
    const StatusKeeper failure;
    const DatabaseNames names(name);
    DeleteQuietly(names.IndexFile());
    DeleteQuietly(names.DataFile());
    failure.Restore();
    return;
  }
  // The mark is on disk: the header is to be written when it is lifted.
  db->Modified = true;
}

void OpenDatabase(IsamDatabase*& db, std::string name, bool read_only, bool read_only_too,
                  bool journal, bool /*shared: no effect*/) {
  CallGuard guard(NoDatabase{}, kGuardPlain);
  if (!guard.ok()) return;
  if (read_only_too) read_only = true;
  if (read_only) journal = false;
  if (!NameFits(name)) return;
  OpenCore(db, name, read_only, journal);
}

void OpenDatabase(IsamDatabase*& db, std::string name, OpenOptions options) {
  OpenDatabase(db, std::move(name), options.read_only, false, options.journal, false);
}

void FlushDatabase(IsamDatabase* db) {
  CallGuard guard(db, kGuardPlain);
  if (!guard.ok()) return;
  FlushCore(*db);
}

void CommitDatabase(IsamDatabase* db) {
  CallGuard guard(db, kGuardPlain);
  if (!guard.ok()) return;
  if (CommitDataFile(*db) && db->KeyCount > 0) (void)CommitIndexFile(*db);
}

void CloseDatabase(IsamDatabase*& db) {
  CallGuard guard(db, kGuardPlain);
  if (!guard.ok()) return;
  CloseCore(db);
  if (db == nullptr) guard.set_database(nullptr);
}

void CloseAllDatabases() {
  int16_t first_error = 0;
  RegistryNode* node = Engine.open_databases;
  while (node != nullptr) {
    RegistryNode* next = node->next;
    IsamDatabase* db = node->database;
    ResetStatus();
    CloseCore(db);
    if (first_error == 0) first_error = ErrorOrZero();
    ResetStatus();
    node = next;
  }
  SetStatus(first_error);
}

void SetDatabaseUnfinished(IsamDatabase* db, bool unfinished) {
  CallGuard guard(db, kGuardPlain);
  if (!guard.ok()) return;
  db->Unfinished = unfinished;
  if (!unfinished || db->ReadOnly) return;
  // The mark reaches the disk at once, before the first record does; the
  // status reports a write that failed.
  const uint8_t marker = 1;
  if (WriteAt(db->DataFile, data_header::kModified, 1, &marker)) db->Modified = true;
}

void DiscardDatabase(IsamDatabase*& db) {
  if (db == nullptr) return;
  ReleaseDatabase(db);
}

void ReleaseDatabase(IsamDatabase*& db) {
  DropPages(*db);
  if (db->KeyCount > 0) CloseIfOpen(db->IndexFile);
  CloseIfOpen(db->DataFile);
  FreeSectionTable(*db);
  UnregisterDatabase(db);
  db->Signature = 0;
  FreeDatabaseHandle(db);
  db = nullptr;
}

}  // namespace tsfx::engine

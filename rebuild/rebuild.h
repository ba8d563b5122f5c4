// The rebuild routine: repairs a database from its data file alone.
//
// The data file is moved aside to its saved copy (SAV), a fresh database is
// created under the old names, the records the caller's RecordFilter keeps
// are copied into it, the keys of every record are built through the
// caller's KeyBuilder, and the new database is closed. A record refused as a
// duplicate key is written to the duplicate-key log (DataName.MSG) and
// removed again with the keys already stored for it. On any failure after
// the set-up the new index file is deleted and the new data file closed with
// the records stored so far; the saved copy survives until the copy pass has
// committed the new data file.
//
// Nothing the copy pass drops that may be data is lost: a record the filter
// refuses that is not a deleted one (a suspect record, or one the filter
// refused although it starts with four zero bytes), a partial last record,
// and with keep_deleted the deleted records too, are appended to the file of
// kept records (DataName.DRP, rebuild/kept_records.h), which is committed,
// file and directory, before the saved copy is deleted. When it cannot be
// written in full the saved copy stays and the rebuild fails with
// kErrKeptRecordsNotWritten; a failed rebuild takes its own entries out of
// it again (the saved copy still holds them). No file is made when nothing
// needs keeping.
#ifndef TSFX_REBUILD_REBUILD_H_
#define TSFX_REBUILD_REBUILD_H_

#include <cstdint>
#include <functional>
#include <string>

#include "engine/isam/isam.h"

namespace tsfx::rebuild {

inline constexpr int32_t kMaxRecordLength = 65535;

// Decides whether an old record is kept and fills the new record.
using RecordFilter =
    std::function<bool(uint8_t* old_record, uint8_t* new_record, uint16_t old_length)>;
// Gives the key of a record for a key number (1 .. KeyCount); only its first
// 30 characters are used.
using KeyBuilder = std::function<std::string(uint8_t* record, int16_t key_number)>;

// What a rebuild keeps of the records it drops.
struct RebuildSettings {
  bool keep_deleted = false;  // deleted records are kept too (for an undelete)
};

// What a rebuild kept: the entries it appended to the file of kept records,
// committed (0 when it made none), and that file's name.
struct RebuildResult {
  int64_t records_kept = 0;
  std::string kept_file;
};

// Name: data name, optionally ";" index name, optionally ";" save name.
// Outcome in the engine status: kErrRecordTooLong, kErrSavedCopyExists,
// kErrCannotRename, kErrNothingToRebuild, kErrNoMemoryForRecord,
// kErrStoppedByHook, kErrKeptRecordsNotWritten, kErrKeptFileForeign,
// kErrLogBase + n for text I/O error n of the duplicate-key log, and the
// codes of the engine operations it calls. Refused before anything is moved:
// kErrAmbiguousName, kErrFileTooLarge, kErrFileInUse, kErrSavedCopyUnusable,
// kErrTooManyOpenFiles, kErrNoHostMemory; during the copy,
// kErrSavedCopyOpened keeps the saved copy. Keeps with the default settings.
void RebuildDatabase(std::string name, int32_t new_record_length, int16_t key_count,
                     engine::KeyLayoutTable key_table, int32_t old_record_length,
                     const KeyBuilder& key_builder, const RecordFilter& record_filter);
// The same with settings; result (when given) is filled whatever the outcome.
void RebuildDatabase(std::string name, int32_t new_record_length, int16_t key_count,
                     engine::KeyLayoutTable key_table, int32_t old_record_length,
                     const KeyBuilder& key_builder, const RecordFilter& record_filter,
                     const RebuildSettings& settings, RebuildResult* result);

}  // namespace tsfx::rebuild

#endif  // TSFX_REBUILD_REBUILD_H_

// Creating, opening, flushing and closing databases.
//
// The data header's modified flag is the crash marker: MarkModified sets it
// on disk before the first change after opening or flushing, and the header
// writes of flush and close store 0 again. A database that was changed and
// not closed properly cannot be opened (10010) and has to be rebuilt.
#ifndef TSFX_ENGINE_DATA_DATABASE_OPS_H_
#define TSFX_ENGINE_DATA_DATABASE_OPS_H_

#include <cstdint>
#include <string>

#include "engine/data/database.h"

namespace tsfx::engine {

inline constexpr int32_t kMinRecordLength = 21;

// Makes a new, empty database: a data file holding only its header record
// and, with keys, an index file holding only row 0 with one empty header per
// key. Old files of the same names (IX, DIA, DAT) are deleted first. Nothing
// stays open. Codes: 10020, 10050, 10090 (nothing deleted), 10030, 10055,
// the file layer's.
void CreateDatabase(std::string name, int32_t record_length, uint16_t key_count,
                    const KeyLayoutTable& layout);

// Opens a database into db. Flags: read_only_too sets read_only; read_only
// clears journal; shared has no effect. Codes: 10010, 10060, 10070, 10100,
// 10120, 10121, 10440, the journal's and the file layer's.
void OpenDatabase(IsamDatabase*& db, std::string name, bool read_only, bool read_only_too,
                  bool journal, bool shared);

// Writes everything changed and commits the files (only when Modified and
// not journaling).
void FlushDatabase(IsamDatabase* db);

// Writes the headers, closes the files and frees the handle; db := nullptr
// on success. Codes: 10080 not registered, 10160 journal close, the file
// layer's (the database then stays open).
void CloseDatabase(IsamDatabase*& db);

// Closes every registered database; reports the first close error.
void CloseAllDatabases();

// Internal steps shared with the record and key operations.
[[nodiscard]] bool MarkModified(IsamDatabase& db);
[[nodiscard]] bool CommitDataFile(IsamDatabase& db);
[[nodiscard]] bool CommitIndexFile(IsamDatabase& db);
[[nodiscard]] bool CommitJournal(IsamDatabase& db, bool restore_end_position);
[[nodiscard]] bool WriteDataHeaderAndCommit(IsamDatabase& db);
// Detaches the pool pages, closes the files, frees the section table,
// unregisters (resetting the status), clears Signature, frees the handle;
// db := nullptr.
void ReleaseDatabase(IsamDatabase*& db);

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_DATA_DATABASE_OPS_H_

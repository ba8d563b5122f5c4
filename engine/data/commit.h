// The modified mark and the commits of a database's files.
//
// The data header's modified byte is the crash marker: MarkModified sets it
// on disk before the first change after opening or flushing, and the header
// writes of flush and close store 0 again. A database that was changed and
// not closed properly cannot be opened (kErrCannotOpenDatabase) and has to
// be rebuilt. With journaling the marker stays in memory: the journal, not
// the marker, makes a broken change good.
#ifndef TSFX_ENGINE_DATA_COMMIT_H_
#define TSFX_ENGINE_DATA_COMMIT_H_

#include "engine/data/database.h"

namespace tsfx::engine {

// Sets Modified, writing the marker first when not journaling; a failed
// write leaves Modified clear, so the next change tries again.
[[nodiscard]] bool MarkModified(IsamDatabase& db);

// Commit the data or index file to disk (the file layer's CommitFile,
// reopening the file when no duplicate handle can be had).
[[nodiscard]] bool CommitDataFile(IsamDatabase& db);
[[nodiscard]] bool CommitIndexFile(IsamDatabase& db);

// Writes the data header (always without journaling; with journaling only
// when HeaderDirty) and commits the data file.
[[nodiscard]] bool WriteDataHeaderAndCommit(IsamDatabase& db);

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_DATA_COMMIT_H_

#include "engine/data/commit.h"

#include "engine/core/isam_file.h"

namespace tsfx::engine {

bool MarkModified(IsamDatabase& db) {
  if (db.Modified) return true;
  // Modified is set only once the marker is on disk, so that a failed write
  // is tried again at the next change.
  if (!db.Journaling) {
    const uint8_t marker = 1;
    if (!WriteAt(db.DataFile, data_header::kModified, 1, &marker)) return false;
  }
  db.Modified = true;
  return true;
}

bool CommitDataFile(IsamDatabase& db) {
  bool done = false;
  return CommitFile(db.DataFile, done, false);
}

bool CommitIndexFile(IsamDatabase& db) {
  bool done = false;
  return CommitFile(db.IndexFile, done, false);
}

bool WriteDataHeaderAndCommit(IsamDatabase& db) {
  SectionDescriptor& d = db.Section(0);
  if (d.HeaderDirty || !db.Journaling) {
    d.HeaderDirty = false;
    if (!WriteSectionHeader(db, 0)) return false;
  }
  return CommitDataFile(db);
}

}  // namespace tsfx::engine

// The rebuild's writer of the file of kept records (rebuild/kept_records.h).
//
// The file is opened at the first record kept, never before, so that a
// rebuild that keeps nothing makes no file. An existing file of the same
// record length is appended to behind its last whole entry; its header and
// entries are never written again. Until Commit has run, nothing written
// here counts: the caller keeps the saved copy. Abandon takes this run's
// entries out again (deletes a file it made, cuts a file it appended to back
// to its old length), for a rebuild that failed while its saved copy still
// holds every record.
//
// Writes go through the engine's DOS file layer, so the fault-injecting and
// power-loss services see them like every other write of the rebuild.
#ifndef TSFX_REBUILD_KEPT_WRITER_H_
#define TSFX_REBUILD_KEPT_WRITER_H_

#include <cstdint>
#include <optional>
#include <string>

#include "engine/core/isam_file.h"
#include "engine/data/slot_class.h"

namespace tsfx::rebuild {

class KeptWriter {
 public:
  KeptWriter() = default;
  KeptWriter(const KeptWriter&) = delete;
  KeptWriter& operator=(const KeptWriter&) = delete;

  // The file's name and the length of the records it keeps. No DOS call.
  void Init(const std::string& path, int32_t record_length);
  // The access (mode, owner and group) a file this writer makes is given.
  void GiveNewFileAccess(const platform::FileAccess& access) { access_ = access; }

  // Looks at what stands under the file's name without changing it: true
  // when there is nothing, or a file this writer can append to. Codes:
  // kErrKeptFileForeign, and the file layer's for a critical error.
  [[nodiscard]] static bool CanKeepIn(const std::string& path, int32_t record_length);

  // Appends one record (length bytes, at most the record length) with its
  // old slot number and class. Codes: kErrKeptFileForeign (a file of another
  // kind or record length stands under the name; it is not touched),
  // kErrKeptRecordsNotWritten (any failure to open, read or write; the
  // file layer's LastDosError tells why).
  [[nodiscard]] bool Keep(int32_t slot, engine::SlotClass slot_class, const uint8_t* record,
                          uint32_t length);

  // Commits the file, data and directory entry, and closes it; true at once
  // when nothing was kept. Codes: kErrKeptRecordsNotWritten.
  [[nodiscard]] bool Commit();

  // Takes this run's entries out again and closes the file; best effort, the
  // status is kept.
  void Abandon();

  int64_t kept() const { return kept_; }
  const std::string& path() const { return path_; }

 private:
  [[nodiscard]] bool Open();
  [[nodiscard]] bool NotWritten();

  std::string path_;
  int32_t record_length_ = 0;
  engine::IsamFile file_;
  bool opened_ = false;     // the file was opened or made by this run
  bool created_ = false;    // ... made by this run
  int64_t old_size_ = 0;    // its length before this run
  int64_t next_entry_ = 0;  // where the next entry goes
  uint16_t run_ = 1;
  int64_t kept_ = 0;
  std::optional<platform::FileAccess> access_;
};

}  // namespace tsfx::rebuild

#endif  // TSFX_REBUILD_KEPT_WRITER_H_

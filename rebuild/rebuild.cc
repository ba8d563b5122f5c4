#include "rebuild/rebuild.h"

#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "engine/core/coding.h"
#include "engine/core/isam_file.h"
#include "engine/core/names.h"
#include "engine/data/data_header.h"
#include "engine/data/slot_class.h"
#include "engine/isam/isam.h"
#include "platform/textfile/text_file.h"
#include "rebuild/kept_records.h"
#include "rebuild/kept_writer.h"

namespace tsfx::rebuild {
namespace {

using engine::ForceExtension;
using engine::IsamError;
using engine::IsamSuccess;

// A record that is not live is a released slot.
bool IsReleased(const uint8_t* record) { return !engine::IsLiveRecord(record); }

// The pending I/O result of the duplicate-key log as the rebuild's code,
// 0 when there is none. Reading it clears it.
int16_t LogError() {
  const uint16_t io = platform::IoResult();
  return io == 0 ? int16_t{0} : static_cast<int16_t>(engine::kErrLogBase + io);
}

// The files the rebuild may hold open at once: the saved copy, the new data
// and index files, one more (the duplicate-key log, or a file of records
// set aside), and one the DOS services open for a moment (a directory to
// commit or to look through).
constexpr uint16_t kFilesAtOnce = 5;

// The working state of one rebuild. The phases return false once
// AbortRebuild (or an early return of the set-up) has settled the outcome.
class Rebuild {
 public:
  Rebuild(std::string name, int32_t new_record_length, int16_t key_count,
          const engine::KeyLayoutTable& key_table, int32_t old_record_length,
          const KeyBuilder& key_builder, const RecordFilter& record_filter,
          const RebuildSettings& settings)
      : settings_(settings),
        name_(std::move(name)),
        new_record_length_(new_record_length),
        key_count_(key_count),
        key_table_(key_table),
        old_record_length_(old_record_length),
        key_builder_(key_builder),
        record_filter_(record_filter),
        log_(engine::EngineDos()) {
    name_too_long_ = name_.size() > engine::kMaxNameLength;
  }
  Rebuild(const Rebuild&) = delete;
  Rebuild& operator=(const Rebuild&) = delete;

  void Run() {
    if (KeptFileUsable() && SetUp() && CopyPass()) KeyPass();
  }

  // What the run kept, on disk for good.
  RebuildResult Result() const {
    RebuildResult result;
    result.kept_file = kept_.path();
    if (saved_copy_deleted_) result.records_kept = kept_.kept();
    return result;
  }

 private:
  std::string DataFileName() const { return ForceExtension(DataName, engine::kDataExtension); }
  std::string IndexFileName() const { return ForceExtension(IndexName, engine::kIndexExtension); }
  std::string SaveFileName() const { return ForceExtension(SaveName, engine::kSaveExtension); }
  std::string JournalFileName() const {
    return ForceExtension(DataName, engine::kJournalExtension);
  }
  std::string LogFileName() const { return ForceExtension(DataName, engine::kLogExtension); }
  std::string KeptFileName() const { return ForceExtension(DataName, kKeptExtension); }
  // Every file name of the rebuild whole once its extension is added.
  bool NamesFit() const {
    return !name_too_long_ && engine::ExtendedNameFits(DataName, engine::kDataExtension) &&
           engine::ExtendedNameFits(IndexName, engine::kIndexExtension) &&
           engine::ExtendedNameFits(SaveName, engine::kSaveExtension) &&
           engine::ExtendedNameFits(DataName, engine::kJournalExtension) &&
           engine::ExtendedNameFits(DataName, engine::kLogExtension);
  }
  std::string DatabaseNames() const { return DataName + ";" + IndexName; }

  // Both lengths fit in 16 bits once SetUp has checked them against
  // kMaxRecordLength.
  uint16_t OldLength() const { return static_cast<uint16_t>(old_record_length_); }
  uint16_t NewLength() const { return static_cast<uint16_t>(new_record_length_); }

  int32_t LargestFreeBlock() const {
    return static_cast<int32_t>(engine::EngineHeap()->LargestFree());
  }

  // Takes a record buffer after the largest-free-block test; nullptr when
  // the block would not fit.
  uint8_t* AllocateRecordBuffer(int32_t length) const {
    if (LargestFreeBlock() < length) return nullptr;
    auto* buffer =
        static_cast<uint8_t*>(engine::EngineHeap()->Allocate(static_cast<uint32_t>(length)));
    if (buffer != nullptr) std::memset(buffer, 0, static_cast<size_t>(length));
    return buffer;
  }

  // Closes the new database. Should the close itself fail (its headers
  // cannot be written), the handle is let go without writing, so that no file
  // of it stays open and its index file can be deleted.
  void CloseNewDatabase() {
    engine::CloseDatabase(database_);
    if (database_ != nullptr) engine::DiscardDatabase(database_);
  }

  void FreeBuffers() {
    if (old_buffer_ != nullptr) {
      engine::EngineHeap()->Free(old_buffer_, static_cast<uint32_t>(old_record_length_));
      old_buffer_ = nullptr;
    }
    if (new_buffer_ != nullptr) {
      engine::EngineHeap()->Free(new_buffer_, static_cast<uint32_t>(new_record_length_));
      new_buffer_ = nullptr;
    }
  }

  // The caller's key of the new buffer for a key number, cut to 30.
  void BuildKey(int16_t key_number, std::string& key) const {
    if (!key_builder_) {
      key.clear();
      return;
    }
    key = key_builder_(new_buffer_, key_number);
    engine::CutKey(key);
  }

  bool SetUp();
  // Every file the rebuild reads, replaces or deletes is one entry of its
  // directory: kErrAmbiguousName where a name matches several whatever
  // their case.
  bool NamesUnambiguous();
  // What the rebuild needs of its files, looked at before the data file is
  // moved, so that a refusal leaves everything as it was.
  bool CheckFilesBeforeMoving();
  // The file the copy pass is to read (the data file, or the saved copy it
  // resumes from), opened as the copy pass opens it and closed again; a
  // file DOS refuses gives refusal. Notes its access for the new files.
  bool CheckSource(engine::IsamFile& file, int16_t refusal);
  bool SourceUsable(engine::IsamFile& file);
  // Gives a new file the access the old data file had, where it was known.
  bool GiveAccess(const std::string& name);
  // The saved copy's lease, taken when the copy pass opens it and looked at
  // before it is deleted: another program that opened it meanwhile may
  // write to it yet, and the saved copy then stays (kErrSavedCopyOpened).
  bool LeaseSavedCopy();
  bool SavedCopyAlone();
  // The new files, empty as CreateUnfinishedDatabase left them: when they
  // cannot be given the old data file's access, they go, and the saved copy
  // is what is left. Keeps the status; returns false.
  bool DeleteEmptyNewFiles();
  // A file of another kind under the name of the file of kept records is
  // refused before anything is moved (kErrKeptFileForeign).
  bool KeptFileUsable() const;
  bool CopyPass();
  // Reads the next record of the saved copy into the old buffer; got := the
  // bytes read (fewer than a record: kErrShortRead).
  [[nodiscard]] bool ReadRecord(uint16_t& got);
  // The saved copy's slots: its size, header and free chain, so that every
  // dropped record is classified as it lies in the file. Aborts on a
  // failed read.
  bool SurveySavedCopy();
  // A record the filter refused (or the partial last one, length bytes):
  // kept unless it is a deleted one and deleted ones are not kept.
  [[nodiscard]] bool KeepDropped(int32_t slot, uint16_t length);
  void KeyPass();
  [[nodiscard]] bool WriteLogEntry(const std::string& key, int16_t key_number);
  // Every failure after the buffers exist ends here: the save file and the
  // log are closed, the new database is closed with what it holds, and the
  // new index file is deleted. Always returns false.
  bool AbortRebuild(int16_t code);

  const RebuildSettings settings_;
  std::string name_;
  int32_t new_record_length_;
  int16_t key_count_;
  engine::KeyLayoutTable key_table_;
  int32_t old_record_length_;
  const KeyBuilder& key_builder_;
  const RecordFilter& record_filter_;

  std::string DataName;
  std::string IndexName;
  std::string SaveName;
  bool SaveNameGiven = false;
  bool name_too_long_ = false;
  // The old data file's mode, owner and group, which the new files take.
  platform::FileAccess access_;
  bool access_known_ = false;
  // The saved copy as the copy pass found it, to see that no other program
  // changed it before it is deleted.
  platform::FileStamp save_stamp_;

  // Used in turn for the rename, for reading the saved copy, and for deletes.
  engine::IsamFile save_file_;
  engine::IsamDatabase* database_ = nullptr;
  uint8_t* old_buffer_ = nullptr;
  uint8_t* new_buffer_ = nullptr;
  int32_t RecordsRead = 0;
  int32_t RecordsInserted = 0;
  bool log_open_ = false;
  platform::TextFile log_;
  // The saved copy's slots, and where the records it drops are kept.
  engine::SlotSurvey survey_;
  KeptWriter kept_;
  bool saved_copy_deleted_ = false;
};

bool Rebuild::SetUp() {
  engine::ResetStatus();
  // Data, index and save name; without a third name the saved copy takes
  // the data name.
  std::string rest;
  engine::SplitDatabaseName(name_, DataName, rest);
  engine::SplitDatabaseName(rest, IndexName, SaveName);
  SaveNameGiven = SaveName != rest;
  if (!SaveNameGiven) SaveName = DataName;
  if (new_record_length_ > kMaxRecordLength || old_record_length_ > kMaxRecordLength) {
    return engine::Fail(engine::kErrRecordTooLong);
  }
  // A name cut to fit would name another file, which the rebuild would
  // replace: it is refused instead.
  if (!NamesFit()) return engine::Fail(engine::kErrNameTooLong);
  if (!NamesUnambiguous()) return false;
  // A saved copy and a data file side by side, as a rebuild that failed in
  // its passes leaves them: nothing is touched until the data file is
  // removed. A critical error while looking stops the rebuild with its code.
  const bool saved_copy_exists = engine::FileExistsByName(SaveFileName());
  if (!IsamSuccess) return false;
  if (saved_copy_exists) {
    const bool data_file_exists = engine::FileExistsByName(DataFileName());
    if (!IsamSuccess) return false;
    if (data_file_exists) return engine::Fail(engine::kErrSavedCopyExists);
  }
  if (!CheckFilesBeforeMoving()) return false;
  engine::InitFile(save_file_, DataFileName());
  if (!engine::RenameFile(save_file_, SaveFileName())) {
    // The file is there but DOS refuses to move it.
    if (IsamError == engine::kErrDosFailure) return engine::Fail(engine::kErrCannotRename);
    // A drive that is not ready says nothing of what is on it.
    if (IsamError == engine::kErrDriveNotReady) return false;
    // With the saved copy already there, a rebuild that failed after its
    // rename is run again.
    if (!engine::FileExistsByName(SaveFileName())) {
      if (!SaveNameGiven) return engine::Fail(engine::kErrNothingToRebuild);
      // A save name DOS cannot rename to, typically on another drive: the
      // old index file is deleted, and the data file copied there and removed.
      engine::ResetStatus();
      engine::InitFile(save_file_, IndexFileName());
      engine::DeleteFile(save_file_);
      engine::ResetStatus();
      engine::CopyWholeFile(DataFileName(), SaveFileName(), /*delete_source=*/true);
      if (!IsamSuccess) return false;
      if (!GiveAccess(SaveFileName())) return false;
    }
  }
  // The fresh database under the old names. Until the copy pass has
  // committed every record, the new data file says it was not closed
  // properly, from its first byte on disk and whatever ends the program
  // meanwhile: the host application refuses it, and the saved copy still
  // holds everything.
  engine::CreateUnfinishedDatabase(database_, DatabaseNames(), new_record_length_,
                                   static_cast<uint16_t>(key_count_), key_table_);
  if (!IsamSuccess) return false;
  // The new files are the old data file's users' as the old one was.
  if (!GiveAccess(DataFileName()) || (key_count_ > 0 && !GiveAccess(IndexFileName()))) {
    const int16_t code = IsamError;
    CloseNewDatabase();
    DeleteEmptyNewFiles();
    return engine::Fail(code);
  }
  // A buffer for the old record and one for the new, each only where the
  // largest free block holds it.
  old_buffer_ = AllocateRecordBuffer(old_record_length_);
  if (old_buffer_ == nullptr) {
    CloseNewDatabase();
    return engine::Fail(engine::kErrNoMemoryForRecord);
  }
  new_buffer_ = AllocateRecordBuffer(new_record_length_);
  if (new_buffer_ == nullptr) {
    FreeBuffers();
    CloseNewDatabase();
    return engine::Fail(engine::kErrNoMemoryForRecord);
  }
  log_open_ = false;
  return true;
}

bool Rebuild::DeleteEmptyNewFiles() {
  const engine::StatusKeeper failure;
  for (const std::string& name : {DataFileName(), IndexFileName()}) {
    engine::InitFile(save_file_, name);
    engine::DeleteFile(save_file_);
  }
  failure.Restore();
  return false;
}

bool Rebuild::NamesUnambiguous() {
  for (const std::string& name : {DataFileName(), IndexFileName(), SaveFileName(),
                                  JournalFileName(), LogFileName(), KeptFileName()}) {
    (void)engine::FileExistsByName(name);
    if (!IsamSuccess) return false;
  }
  return true;
}

bool Rebuild::CheckFilesBeforeMoving() {
  constexpr uint16_t kNoFile =
      platform::attribute::kDirectory | platform::attribute::kDevice | platform::attribute::kVolume;
  engine::IsamFile file;
  uint16_t attributes = 0;
  // The file the copy pass reads: a file, not a directory, device or pipe,
  // that this program can open for the copy and that no other program has
  // open. It is the data file, or without one the saved copy of a rebuild
  // that failed after its rename; a data file DOS refuses is refused with
  // the code its rename would have given.
  engine::InitFile(file, DataFileName());
  const bool data_file_exists = engine::FileAttributes(file, attributes);
  if (!IsamSuccess) return false;
  bool resuming = false;
  if (!data_file_exists) {
    engine::InitFile(file, SaveFileName());
    resuming = engine::FileAttributes(file, attributes);
    if (!IsamSuccess) return false;
  }
  if (data_file_exists || resuming) {
    const int16_t refusal = resuming ? engine::kErrSavedCopyUnusable : engine::kErrCannotRename;
    if ((attributes & kNoFile) != 0) return engine::Fail(refusal);
    if (!CheckSource(file, refusal)) return false;
  }
  // The index and journal files are replaced: what stands under their names
  // must be a file this program may delete.
  for (const std::string& name : {IndexFileName(), JournalFileName()}) {
    engine::InitFile(file, name);
    const bool exists = engine::FileAttributes(file, attributes);
    if (!IsamSuccess) return false;
    if (exists && (attributes & (kNoFile | platform::attribute::kReadOnly)) != 0) {
      return engine::Fail(engine::kErrCannotRename);
    }
  }
  // Every file the run holds at once can be open together: a limit on open
  // files is met here, not halfway through.
  return engine::SetHandleCount(kFilesAtOnce);
}

bool Rebuild::CheckSource(engine::IsamFile& file, int16_t refusal) {
  if (!engine::OpenFile(file, /*shared=*/false, /*readOnly=*/false)) {
    // DOS refuses the file itself: read-only, on a read-only disk, held by
    // another program.
    if (IsamError == engine::kErrDosFailure) return engine::Fail(refusal);
    return false;
  }
  const bool usable = SourceUsable(file);
  const engine::StatusKeeper outcome;
  engine::ResetStatus();
  const bool closed = engine::CloseFile(file);
  if (!usable) {
    outcome.Restore();
    return false;
  }
  return closed;
}

bool Rebuild::SourceUsable(engine::IsamFile& file) {
  platform::FileStamp stamp;
  if (!engine::GetFileStamp(file, stamp)) return false;
  // Positions are signed 32-bit: a longer file could be neither read to its
  // end nor written again.
  if (stamp.size > static_cast<uint64_t>(engine::kMaxFileLength)) {
    return engine::Fail(engine::kErrFileTooLarge);
  }
  // Another program with the file open, locked or not, could write to it
  // once it was copied: the host grants the lease only while no other open
  // of it exists (kErrFileInUse). Where no lease can be had, the locks the
  // open took are all there is to go by.
  bool leased = false;
  if (!engine::LeaseFile(file, leased)) return false;
  if (!engine::GetFileAccess(file, access_)) return false;
  access_known_ = true;
  return true;
}

bool Rebuild::GiveAccess(const std::string& name) {
  if (!access_known_) return true;
  engine::IsamFile file;
  engine::InitFile(file, name);
  return engine::SetFileAccess(file, access_);
}

bool Rebuild::LeaseSavedCopy() {
  bool leased = false;
  if (engine::LeaseFile(save_file_, leased)) return true;
  if (IsamError == engine::kErrFileInUse) return engine::Fail(engine::kErrSavedCopyOpened);
  return false;
}

bool Rebuild::SavedCopyAlone() {
  bool broken = false;
  if (!engine::LeaseBroken(save_file_, broken)) return false;
  if (broken) return engine::Fail(engine::kErrSavedCopyOpened);
  return true;
}

bool Rebuild::KeptFileUsable() const {
  engine::ResetStatus();
  std::string data_name;
  std::string rest;
  engine::SplitDatabaseName(name_, data_name, rest);
  // Parameters and names the set-up refuses are left to it, before any DOS call.
  if (new_record_length_ > kMaxRecordLength || old_record_length_ > kMaxRecordLength ||
      name_too_long_ || !engine::ExtendedNameFits(data_name, kKeptExtension)) {
    return true;
  }
  return KeptWriter::CanKeepIn(ForceExtension(data_name, kKeptExtension), old_record_length_);
}

bool Rebuild::CopyPass() {
  engine::InitFile(save_file_, SaveFileName());
  if (!engine::OpenFile(save_file_, /*shared=*/false, /*readOnly=*/false)) {
    return AbortRebuild(IsamError);
  }
  if (!LeaseSavedCopy()) return AbortRebuild(IsamError);
  if (!engine::GetFileStamp(save_file_, save_stamp_)) return AbortRebuild(IsamError);
  // The header record of the saved copy is skipped.
  if (!engine::ReadExact(save_file_, old_buffer_, OldLength())) return AbortRebuild(IsamError);
  if (!SurveySavedCopy()) return false;
  kept_.Init(KeptFileName(), old_record_length_);
  if (access_known_) kept_.GiveNewFileAccess(access_);
  // The first record; a failed read, this one or a later one, ends the loop.
  uint16_t got = 0;
  (void)ReadRecord(got);
  RecordsRead = 0;
  RecordsInserted = 0;
  while (IsamSuccess) {
    ++RecordsRead;
    if (record_filter_ && record_filter_(old_buffer_, new_buffer_, OldLength())) {
      int32_t record_number = 0;
      engine::InsertRecord(database_, record_number, new_buffer_);
      if (!IsamSuccess) return AbortRebuild(IsamError);
      ++RecordsInserted;
    } else if (!KeepDropped(RecordsRead, OldLength())) {
      return AbortRebuild(IsamError);
    }
    if (const engine::ProgressHookFn& hook = engine::ProgressHook()) {
      hook(0, RecordsRead, RecordsInserted, new_buffer_, NewLength());
      if (!IsamSuccess) return AbortRebuild(engine::kErrStoppedByHook);
    }
    engine::ResetStatus();
    (void)ReadRecord(got);
  }
  // Fewer bytes than a record left: the end, or a partial last record.
  if (IsamError != engine::kErrShortRead) return AbortRebuild(IsamError);
  engine::ResetStatus();
  if (got > 0 && !KeepDropped(RecordsRead + 1, got)) return AbortRebuild(IsamError);
  // A program that writes without taking a lock is not kept out: a saved
  // copy that changed while it was read holds records not copied, and stays.
  platform::FileStamp stamp;
  if (!engine::GetFileStamp(save_file_, stamp)) return AbortRebuild(IsamError);
  if (stamp != save_stamp_) return AbortRebuild(engine::kErrSavedCopyChanged);
  // What was kept is on disk, file and directory, before the saved copy
  // that also holds it goes.
  if (!kept_.Commit()) return AbortRebuild(IsamError);
  if (!SavedCopyAlone()) return AbortRebuild(IsamError);
  // The saved copy is deleted only once the new data file is flushed, and
  // only the flush of the complete copy clears its modified byte.
  engine::SetDatabaseUnfinished(database_, false);
  engine::FlushDatabase(database_);
  if (IsamSuccess && engine::CloseFile(save_file_)) {
    saved_copy_deleted_ = engine::DeleteFile(save_file_);
  }
  // The deletion reaches the disk with the data file's directory, so that a
  // power cut after the rebuild does not bring the saved copy back.
  if (IsamSuccess) engine::CommitDatabase(database_);
  if (!IsamSuccess) return AbortRebuild(IsamError);
  return true;
}

bool Rebuild::ReadRecord(uint16_t& got) {
  got = 0;
  if (!engine::ReadFile(save_file_, old_buffer_, OldLength(), got)) return false;
  if (got != OldLength()) return engine::Fail(engine::kErrShortRead);
  return true;
}

bool Rebuild::SurveySavedCopy() {
  const auto size = static_cast<int64_t>(save_stamp_.size);
  const bool has_header = old_record_length_ >= engine::data_header::kSize;
  survey_ = engine::SurveySlots(size, old_record_length_, has_header ? old_buffer_ : nullptr);
  // The chain as the header starts it, each link read where it lies; the
  // reads move the file's position, which is put back behind the header.
  bool read_failed = false;
  engine::WalkFreeChain(survey_, [&](int64_t slot, int32_t& link) {
    uint8_t bytes[4];
    if (!engine::ReadAtPosition(save_file_, slot * old_record_length_, 4, bytes)) {
      read_failed = true;
      return false;
    }
    link = engine::GetInt32(bytes);
    return true;
  });
  if (read_failed) return AbortRebuild(IsamError);
  // Without the chain's slots noted, a damaged live record could pass for a
  // deleted one and be let go: the rebuild stops, the saved copy whole.
  if (survey_.no_memory) return AbortRebuild(engine::kErrNoHostMemory);
  if (!engine::SeekFile(save_file_, old_record_length_)) return AbortRebuild(IsamError);
  return true;
}

bool Rebuild::KeepDropped(int32_t slot, uint16_t length) {
  const engine::SlotClass slot_class = length < OldLength()
                                           ? engine::SlotClass::kPartial
                                           : engine::ClassifyRecord(survey_, slot, old_buffer_);
  if (slot_class == engine::SlotClass::kDeleted && !settings_.keep_deleted) return true;
  return kept_.Keep(slot, slot_class, old_buffer_, length);
}

void Rebuild::KeyPass() {
  // Taken once: records released by the pass do not shorten it.
  const int32_t record_count = engine::UsedRecordCount(database_);
  std::string key;
  // Key by key over every live record; a record refused as a duplicate is
  // logged, taken out of the keys already stored for it, and released.
  for (int16_t i = 1; i <= key_count_; ++i) {
    RecordsInserted = 0;
    for (int32_t j = 1; j <= record_count; ++j) {
      engine::ReadRecord(database_, j, new_buffer_, false);
      if (!IsamSuccess) {
        AbortRebuild(IsamError);
        return;
      }
      if (IsReleased(new_buffer_)) continue;
      BuildKey(i, key);
      if (!key.empty() || engine::AddsEmptyKeys()) {
        engine::InsertKey(database_, i, j, key);
        if (IsamSuccess) {
          ++RecordsInserted;
        } else if (IsamError != engine::kErrDuplicateKey) {
          AbortRebuild(IsamError);
          return;
        } else {
          if (!WriteLogEntry(key, i)) return;
          for (int16_t k = 1; k < i; ++k) {
            BuildKey(k, key);
            engine::RemoveKey(database_, k, j, key);
          }
          engine::RemoveRecord(database_, j);
          // The removals are best effort; the pass goes on whatever they gave.
          engine::ResetStatus();
        }
      }
      if (const engine::ProgressHookFn& hook = engine::ProgressHook()) {
        hook(i, j, RecordsInserted, new_buffer_, NewLength());
        if (!IsamSuccess) {
          AbortRebuild(engine::kErrStoppedByHook);
          return;
        }
      }
    }
  }
  // Complete: the buffers and the log are let go, the new database closed.
  FreeBuffers();
  if (log_open_) {
    log_.Close();
    log_open_ = false;
  }
  (void)platform::IoResult();
  engine::CloseDatabase(database_);
}

bool Rebuild::WriteLogEntry(const std::string& key, int16_t key_number) {
  // Created at the first duplicate, over any log of an earlier rebuild.
  if (!log_open_) {
    log_.Rewrite(LogFileName());
    if (const int16_t code = LogError()) return AbortRebuild(code);
    log_open_ = true;
    if (!GiveAccess(LogFileName())) return AbortRebuild(IsamError);
  }
  // The key, its number, and the record; each line's I/O result checked.
  log_.Write("Key ");
  log_.Write(key);
  log_.WriteLineEnd();
  if (const int16_t code = LogError()) return AbortRebuild(code);
  log_.Write("with Number ");
  log_.Write(std::to_string(key_number));
  log_.Write(" duplicate!");
  log_.WriteLineEnd();
  if (const int16_t code = LogError()) return AbortRebuild(code);
  log_.Write("Dump follows");
  log_.WriteLineEnd();
  if (const int16_t code = LogError()) return AbortRebuild(code);
  // The record as it is, any byte value.
  log_.WriteBytes(std::span<const uint8_t>(new_buffer_, NewLength()));
  if (const int16_t code = LogError()) return AbortRebuild(code);
  // The line end closes the dump line.
  log_.WriteLineEnd();
  if (const int16_t code = LogError()) return AbortRebuild(code);
  return true;
}

bool Rebuild::AbortRebuild(int16_t code) {
  if (save_file_.is_open()) engine::CloseFile(save_file_);
  // While the saved copy holds every record, what this run kept is taken
  // out again, so that a rerun does not keep it twice.
  if (!saved_copy_deleted_) kept_.Abandon();
  FreeBuffers();
  if (database_ != nullptr) CloseNewDatabase();
  if (log_open_) {
    log_.Close();
    log_open_ = false;
  }
  (void)platform::IoResult();
  // The new index file never survives a failed rebuild.
  engine::InitFile(save_file_, IndexFileName());
  engine::DeleteFile(save_file_);
  return engine::Fail(code);
}

}  // namespace

void RebuildDatabase(std::string name, int32_t new_record_length, int16_t key_count,
                     engine::KeyLayoutTable key_table, int32_t old_record_length,
                     const KeyBuilder& key_builder, const RecordFilter& record_filter) {
  RebuildDatabase(std::move(name), new_record_length, key_count, key_table, old_record_length,
                  key_builder, record_filter, RebuildSettings{}, nullptr);
}

void RebuildDatabase(std::string name, int32_t new_record_length, int16_t key_count,
                     engine::KeyLayoutTable key_table, int32_t old_record_length,
                     const KeyBuilder& key_builder, const RecordFilter& record_filter,
                     const RebuildSettings& settings, RebuildResult* result) {
  Rebuild rebuild(std::move(name), new_record_length, key_count, key_table, old_record_length,
                  key_builder, record_filter, settings);
  rebuild.Run();
  if (result != nullptr) *result = rebuild.Result();
}

}  // namespace tsfx::rebuild

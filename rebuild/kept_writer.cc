/*
 * Builds a file of fixed-size entries by appending, and can take one run's additions out again.
 * CanKeepIn is a separate check on a handle of its own and leaves no state behind. After Init, the
 * first Keep calls Open, which finds the append position and run number; later calls only move
 * next_entry_ on. A run then ends with Commit, with Abandon, or with Commit followed by Abandon
 * when a later step of the rebuild fails. opened_, created_ and old_size_ tell Abandon what to
 * undo.
 */
#include "rebuild/kept_writer.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/status.h"
#include "rebuild/kept_records.h"

namespace tsfx::rebuild {
namespace {

using engine::IsamSuccess;

}  // namespace

void KeptWriter::Init(const std::string& path, int32_t record_length) {
  path_ = path;
  record_length_ = record_length;
  engine::InitFile(file_, path);
  opened_ = created_ = false;
  old_size_ = next_entry_ = kept_ = 0;
  run_ = 1;
}

bool KeptWriter::CanKeepIn(const std::string& path, int32_t record_length) {
  constexpr uint16_t kNoFile =
      platform::attribute::kDirectory | platform::attribute::kDevice | platform::attribute::kVolume;
  engine::IsamFile file;
  engine::InitFile(file, path);
  uint16_t attributes = 0;
  const bool exists = engine::FileAttributes(file, attributes);
  // False from FileAttributes alone does not prove the name is free; the status separates an
  // absent file from a failed look.
  if (!IsamSuccess) return false;
  if (!exists) return true;
  if ((attributes & kNoFile) != 0) return engine::Fail(engine::kErrKeptFileForeign);
  // Whether it can be written is found when it is: a failure then keeps the
  // saved copy. Here only what it holds.
  if (!engine::OpenFile(file, /*shared=*/true, /*readOnly=*/true)) {
    engine::ResetStatus();
    return true;
  }
  int32_t size = 0;
  uint8_t start[kept_format::kHeaderSize] = {};
  bool ours = engine::FileSize(file, size) && size >= 0;
  if (ours) {
    const int32_t head = size < kept_format::kHeaderSize ? size : kept_format::kHeaderSize;
    ours = head == 0 || engine::ReadAt(file, 0, head, start);
    if (ours) {
      uint8_t expected[kept_format::kHeaderSize];
      EncodeKeptHeader(expected, record_length);
      int32_t length = 0;
      // A file shorter than a header passes if its bytes are the start of the header expected
      // here: 5 bytes are compared with the first 5, and an empty file passes.
      ours = head < kept_format::kHeaderSize
                 ? std::memcmp(start, expected, static_cast<size_t>(head)) == 0
                 : DecodeKeptHeader(start, length) && length == record_length;
    }
  }
  engine::CloseFile(file);
  engine::ResetStatus();
  return ours || engine::Fail(engine::kErrKeptFileForeign);
}

bool KeptWriter::NotWritten() {
  // The first failure's DOS error stays in LastDosError.
  return engine::Fail(engine::kErrKeptRecordsNotWritten);
}

// A new file, or one shorter than its header, goes on to the header write at the end; a file with
// a whole header returns before it.
bool KeptWriter::Open() {
  constexpr uint16_t kNoFile =
      platform::attribute::kDirectory | platform::attribute::kDevice | platform::attribute::kVolume;
  uint16_t attributes = 0;
  const bool exists = engine::FileAttributes(file_, attributes);
  if (!IsamSuccess) return NotWritten();
  uint8_t header[kept_format::kHeaderSize] = {};
  if (!exists) {
    if (!engine::CreateFile(file_)) return NotWritten();
    // Set before the access is given, so that a failure there still lets Abandon delete the new
    // file.
    opened_ = created_ = true;
    if (access_.has_value() && !engine::SetFileAccess(file_, *access_)) return NotWritten();
  } else {
    if ((attributes & kNoFile) != 0) return engine::Fail(engine::kErrKeptFileForeign);
    if (!engine::OpenFile(file_, /*shared=*/false, /*readOnly=*/false)) return NotWritten();
    opened_ = true;
    int32_t size = 0;
    if (!engine::FileSize(file_, size)) return NotWritten();
    if (size < 0) return NotWritten();  // beyond what an entry's position can hold
    old_size_ = size;
    // Shorter than a header: made by a rebuild that was cut off before it
    // wrote one, holding no record; anything else there is not ours.
    if (size < kept_format::kHeaderSize) {
      uint8_t start[kept_format::kHeaderSize] = {};
      if (size > 0 && !engine::ReadAt(file_, 0, size, start)) return NotWritten();
      EncodeKeptHeader(header, record_length_);
      if (std::memcmp(start, header, static_cast<size_t>(size)) != 0) {
        return engine::Fail(engine::kErrKeptFileForeign);
      }
    } else {
      if (!engine::ReadAt(file_, 0, kept_format::kHeaderSize, header)) return NotWritten();
      int32_t length = 0;
      if (!DecodeKeptHeader(header, length) || length != record_length_) {
        return engine::Fail(engine::kErrKeptFileForeign);
      }
      // Behind the last whole entry; an entry cut short is no entry.
      const int64_t entry_size = KeptEntrySize(record_length_);
      // The division drops a cut-off tail. With records of 100 bytes an entry takes 116, so a file
      // of 300 bytes holds 284 / 116 = 2 entries and the next goes to 16 + 232 = 248, over the 52
      // bytes left behind them.
      const int64_t entries = (size - kept_format::kHeaderSize) / entry_size;
      next_entry_ = kept_format::kHeaderSize + entries * entry_size;
      if (entries > 0) {
        std::vector<uint8_t> last(static_cast<size_t>(entry_size));
        if (!engine::ReadAt(file_, static_cast<int32_t>(next_entry_ - entry_size),
                            static_cast<int32_t>(entry_size), last.data())) {
          return NotWritten();
        }
        KeptEntry entry;
        // A last entry of run 3 makes this run 4. The limit keeps 65535 + 1 from wrapping to 0.
        if (DecodeKeptEntry(last.data(), record_length_, entry) && entry.run < UINT16_MAX) {
          run_ = static_cast<uint16_t>(entry.run + 1);
        }
      }
      return true;
    }
  }
  EncodeKeptHeader(header, record_length_);
  if (!engine::WriteAt(file_, 0, kept_format::kHeaderSize, header)) return NotWritten();
  next_entry_ = kept_format::kHeaderSize;
  return true;
}

// next_entry_ and kept_ move only after header, record and padding are all written, so an entry
// that failed halfway is not counted.
bool KeptWriter::Keep(int32_t slot, engine::SlotClass slot_class, const uint8_t* record,
                      uint32_t length) {
  if (!opened_ && !Open()) return false;
  const int64_t entry_size = KeptEntrySize(record_length_);
  // Must come before next_entry_ is narrowed to 32 bits below.
  if (!engine::PositionFits(next_entry_, entry_size)) return NotWritten();
  KeptEntry entry;
  entry.slot = slot;
  entry.slot_class = slot_class;
  entry.run = run_;
  entry.length = length;
  entry.record = record;
  uint8_t entry_header[kept_format::kEntryHeaderSize];
  EncodeKeptEntryHeader(entry_header, entry, record_length_);
  const auto at = static_cast<int32_t>(next_entry_);
  if (!engine::WriteAt(file_, at, kept_format::kEntryHeaderSize, entry_header)) {
    return NotWritten();
  }
  if (!engine::WriteAt(file_, at + kept_format::kEntryHeaderSize, static_cast<int32_t>(length),
                       record)) {
    return NotWritten();
  }
  // A partial record of 40 bytes in a file of 100-byte records gets 60 zero bytes, which the
  // checksum already covers. length must not exceed record_length_, or the entry would run into
  // the next one's place.
  const auto padding = static_cast<int32_t>(static_cast<uint32_t>(record_length_) - length);
  if (padding > 0 &&
      !engine::WriteZerosAt(
          file_, at + kept_format::kEntryHeaderSize + static_cast<int32_t>(length), padding)) {
    return NotWritten();
  }
  next_entry_ += entry_size;
  ++kept_;
  return true;
}

// Leaves opened_ and created_ set, so that Abandon can still undo a file already committed and
// closed.
bool KeptWriter::Commit() {
  if (!file_.is_open()) return true;
  bool done = false;
  if (!engine::CommitFile(file_, done, /*no_reopen=*/true)) return NotWritten();
  if (!engine::CloseFile(file_)) return NotWritten();
  return true;
}

// Does nothing if no record was kept. In an appended file the old tail may now hold the start of
// this run's first entry; cut back to the old length, it is still shorter than an entry and counts
// as none.
void KeptWriter::Abandon() {
  if (!opened_) return;
  // Holds the error that ended the rebuild while the calls below change the shared status.
  const engine::StatusKeeper failure;
  engine::ResetStatus();
  if (created_) {
    if (file_.is_open()) engine::CloseFile(file_);
    engine::ResetStatus();
    engine::DeleteFile(file_);
  } else {
    // A write of no bytes at the old end cuts the file back to it.
    if (file_.is_open() || engine::OpenFile(file_, /*shared=*/false, /*readOnly=*/false)) {
      (void)engine::WriteZerosAt(file_, static_cast<int32_t>(old_size_), 0);
      bool done = false;
      (void)engine::CommitFile(file_, done, /*no_reopen=*/true);
      engine::CloseFile(file_);
    }
  }
  opened_ = created_ = false;
  kept_ = 0;
  failure.Restore();
}

}  // namespace tsfx::rebuild

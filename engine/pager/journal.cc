// How the journal is written and replayed.
//
// The journal holds before-images only: undoing an operation means writing
// the old bytes back. The callers journal every page at most once per
// operation (they keep a list), so each page record is the page as it was
// before the operation, and replaying in file order puts it back.
//
// A page record is built in the page buffer itself: packed, the tag is the
// page's own ItemCount at offset 0, the key number covers the first two
// bytes of LeftChild, and the page number and LeftChild go into the eight
// bytes behind the packed items (the buffer's journal scratch). The two
// high bytes of LeftChild travel along unused. The buffer is restored and
// unpacked afterwards, so the caller sees its page unchanged.
//
// Records are always appended at the file's end as the file layer reports it,
// whatever the handle's position: a journal that was just created and
// reopened, or one whose rollback stopped half way, still grows at its end.
//
// The first header record of a section holds the header as it was. When its
// link is not -2, the operation took the page named by the image's FirstFree
// from the free chain; that page's first four bytes held the link and may
// have been overwritten since, so the rollback releases the page into the
// chain again with that link before the header fields are restored.
//
// A later header record of the same section leaves the header alone: it
// names a slot in its image's FirstFree and the four bytes that slot began
// with in its link, and the replay writes those bytes back. An operation
// records this way every further page it takes from the free chain, and a
// slot whose first bytes it overwrites for another reason (a released
// record).
//
// A header that was changed in memory but never reached the journal (its
// journal write failed) was not written to disk either: with journaling on,
// headers reach the files only after their before-image is in the journal.
// The rollback therefore reads such headers back from disk, so that memory
// and files agree again when the rollback succeeds.
#include "engine/pager/journal.h"

#include <array>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/core/status.h"
#include "engine/data/commit.h"
#include "engine/data/slots.h"
#include "engine/pager/page_pool.h"

namespace tsfx::engine {
namespace {

constexpr uint16_t kFirstPageTag = 1;
constexpr uint16_t kLastPageTag = kItemsPerPage;
constexpr int kTagSize = 2;
constexpr int kKeyNumberSize = 2;
// Behind the packed items: page number and LeftChild.
constexpr int kPageTrailerSize = 8;
static_assert(kPageTrailerSize == kJournalScratchSize);
// Tag, key number, the high half of LeftChild and the trailer.
constexpr int kPageRecordOverhead = kPageHeadSize + kPageTrailerSize;
static_assert(kPageRecordOverhead == 14);

// Header record: tag, key number, image, link.
constexpr int kHeaderImageOffset = kTagSize + kKeyNumberSize;
constexpr int kHeaderLinkOffset = kHeaderImageOffset + key_header::kSize;
static_assert(kHeaderLinkOffset + 4 == kJournalHeaderRecordSize);

int32_t PageRecordSize(int item_count, int key_length) {
  return kPageRecordOverhead + item_count * (key_length + 9);
}
static_assert(kPageRecordOverhead + kItemsPerPage * kItemSlotSize == kPageDataSize);

// Writes a record at the journal's end.
bool AppendRecord(IsamDatabase& db, const uint8_t* record, int32_t size) {
  int32_t end = 0;
  if (!FileSize(db.JournalFile, end)) return false;
  return WriteFile(db.JournalFile, record, static_cast<uint16_t>(size));
}

// Reads up to count bytes; complete is false when the file ended first.
bool ReadRecordPart(IsamDatabase& db, void* buffer, int32_t count, bool& complete) {
  uint16_t got = 0;
  if (!ReadFile(db.JournalFile, buffer, static_cast<uint16_t>(count), got)) return false;
  complete = got == count;
  return true;
}

bool ValidSlot(int32_t slot, int32_t slot_count) { return slot >= 1 && slot <= slot_count; }

// Replays one page record whose tag has been read. complete is false when
// the record was cut short (the journal's end).
bool ReplayPage(IsamDatabase& db, uint16_t item_count, bool& complete) {
  uint8_t key_bytes[kKeyNumberSize];
  if (!ReadRecordPart(db, key_bytes, kKeyNumberSize, complete)) return false;
  if (!complete) return true;
  const int key = GetUint16(key_bytes);
  if (key < 1 || key > db.KeyCount) return false;
  const SectionDescriptor& section = db.Section(key);
  const int key_length = section.KeyLength;

  PageBuffer* const victim = TakeVictimBuffer();
  if (victim == nullptr) return false;
  PageBuffer& buffer = *victim;

  const int32_t size = PageRecordSize(item_count, key_length);
  const int already_read = kTagSize + kKeyNumberSize;
  if (!ReadRecordPart(db, &buffer.data[already_read], size - already_read, complete)) {
    return false;
  }
  if (!complete) return true;
  const uint8_t* const trailer = buffer.data.data() + (size - kPageTrailerSize);
  const int32_t page = GetInt32(trailer);
  const int32_t left_child = GetInt32(trailer + 4);
  if (!ValidSlot(page, section.SlotCount)) return false;
  buffer.SetItemCount(item_count);
  buffer.SetLeftChild(left_child);
  UnpackPage(buffer, key_length);

  return InstallImage(buffer, db, page, key);
}

// Replays one header record whose tag has been read.
bool ReplayHeader(IsamDatabase& db, std::array<bool, kMaxKeys + 1>& restored, bool& complete) {
  uint8_t record[kJournalHeaderRecordSize];
  if (!ReadRecordPart(db, &record[kTagSize], kJournalHeaderRecordSize - kTagSize, complete)) {
    return false;
  }
  if (!complete) return true;
  const int key = GetUint16(&record[kTagSize]);
  if (key < 0 || key > db.KeyCount) return false;
  const uint8_t* image = &record[kHeaderImageOffset];
  const int32_t link = GetInt32(&record[kHeaderLinkOffset]);
  SectionDescriptor& d = db.Section(key);
  if (GetInt32(image + key_header::kSlotSize) != d.SlotSize) return false;

  const bool first_image = !restored[static_cast<size_t>(key)];
  if (link != kNoChainLink) {
    const int32_t taken = GetInt32(image + key_header::kFirstFree);
    const int32_t slot_count = GetInt32(image + key_header::kSlotCount);
    if (!ValidSlot(taken, slot_count)) return false;
    if (!first_image) {
      uint8_t link_bytes[4];
      PutInt32(link_bytes, link);
      return WriteAt(SectionFile(db, key), static_cast<int32_t>(SlotPosition(db, taken, key)), 4,
                     link_bytes);
    }
    if (link != -1 && (!ValidSlot(link, slot_count) || link == taken)) return false;
    d.FirstFree = link;
    if (!ReleaseSlot(db, taken, key)) return false;
  }
  if (!first_image) return true;
  DecodeKeySectionHeader(image, d);
  d.HeaderDirty = false;
  if (!WriteSectionHeader(db, key)) return false;
  restored[static_cast<size_t>(key)] = true;
  return true;
}

// Reads a header that the journal did not restore back from its file.
bool ReloadHeader(IsamDatabase& db, int key) {
  SectionDescriptor& d = db.Section(key);
  if (key == 0) {
    uint8_t image[data_header::kSize];
    if (!ReadAt(db.DataFile, 0, data_header::kSize, image)) return false;
    if (GetInt32(image + data_header::kSlotSize) != d.SlotSize) return false;
    d.FirstFree = GetInt32(image + data_header::kFirstFree);
    d.FreeCount = GetInt32(image + data_header::kFreeCount);
    d.SlotCount = GetInt32(image + data_header::kSlotCount);
  } else {
    KeySectionHeaderImage image;
    if (!ReadAt(db.IndexFile, d.SectionStart, key_header::kSize, image.data())) return false;
    if (GetInt32(&image[key_header::kSlotSize]) != d.SlotSize) return false;
    DecodeKeySectionHeader(image.data(), d);
  }
  d.HeaderDirty = false;
  return true;
}

bool Replay(IsamDatabase& db) {
  // Every buffered page of the database is forgotten, dirty or not; the
  // free buffers then lead the ring, so replaying evicts nothing needlessly.
  DropPages(db);
  GatherFreeNodes();

  // Past the first byte, record by record.
  const uint8_t first = kJournalFirstByte;
  if (!WriteAt(db.JournalFile, 0, 1, &first)) return false;
  std::array<bool, kMaxKeys + 1> restored{};
  for (;;) {
    uint8_t tag_bytes[kTagSize];
    bool complete = false;
    if (!ReadRecordPart(db, tag_bytes, kTagSize, complete)) return false;
    if (!complete) break;
    const uint16_t tag = GetUint16(tag_bytes);
    if (tag >= kFirstPageTag && tag <= kLastPageTag) {
      if (!ReplayPage(db, tag, complete)) return false;
    } else if (tag == kJournalHeaderTag) {
      if (!ReplayHeader(db, restored, complete)) return false;
    } else if (tag == kJournalEndTag) {
      break;
    } else {
      return false;
    }
    if (!complete) break;
  }
  for (int k = 0; k <= db.KeyCount; ++k) {
    if (!restored[static_cast<size_t>(k)] && !ReloadHeader(db, k)) return false;
  }

  // Everything put back reaches the disk before the journal is emptied.
  if (!WriteDataHeaderAndCommit(db)) return false;
  if (db.KeyCount > 0 && !CommitIndexFile(db)) return false;
  return ResetJournal(db);
}

}  // namespace

bool ClassifyJournal(IsamFile& journal, int key_count, JournalState& state) {
  int32_t size = 0;
  if (!FileSize(journal, size)) return false;
  if (size == 1) {
    state = JournalState::kClean;
    return true;
  }
  const int32_t bitmap_bytes = (key_count + 1) / 8 + 1;
  state = JournalState::kUnfinished;
  if (size == bitmap_bytes + 3) {
    uint8_t tag[2];
    if (!ReadAt(journal, 1, 2, tag)) return false;
    if (GetUint16(tag) == kJournalEndTag) state = JournalState::kNothingToUndo;
    // The journal is left positioned at its end, as FileSize leaves it.
    if (!SeekFile(journal, size)) return false;
  }
  return true;
}

bool CreateJournalFile(IsamFile& file) {
  if (!CreateFile(file)) return false;
  const uint8_t first = kJournalFirstByte;
  if (!WriteFile(file, &first, 1)) {
    const StatusKeeper failure;
    CloseFile(file);
    failure.Restore();
    return false;
  }
  return CloseFile(file);
}

bool JournalPage(IsamDatabase& db, PageBuffer& page) {
  PageNode& node = NodeOf(page);
  const int key_length = db.Section(node.KeyNumber).KeyLength;
  const int item_count = page.ItemCount();
  // A page without items (or a damaged count) has no record form; refusing it
  // here keeps the journal replayable.
  if (item_count < kFirstPageTag || item_count > kLastPageTag) return Fail(kErrJournalReplay);

  const int32_t left_child = page.LeftChild();
  PackPage(page, key_length);
  const int32_t size = PageRecordSize(item_count, key_length);
  uint8_t* const trailer = page.data.data() + (size - kPageTrailerSize);
  uint8_t saved_head[kKeyNumberSize];
  uint8_t saved_trailer[kPageTrailerSize];
  std::memcpy(saved_head, &page.data[kTagSize], sizeof saved_head);
  std::memcpy(saved_trailer, trailer, sizeof saved_trailer);

  PutUint16(&page.data[kTagSize], node.KeyNumber);
  PutInt32(trailer, node.PageNumber);
  PutInt32(trailer + 4, left_child);
  const bool written = AppendRecord(db, page.data.data(), size);

  std::memcpy(&page.data[kTagSize], saved_head, sizeof saved_head);
  std::memcpy(trailer, saved_trailer, sizeof saved_trailer);
  UnpackPage(page, key_length);
  if (written) node.Journaled = true;
  return written;
}

bool JournalHeader(IsamDatabase& db, int key, const KeySectionHeaderImage& image, int32_t link) {
  uint8_t record[kJournalHeaderRecordSize];
  PutUint16(&record[0], kJournalHeaderTag);
  PutUint16(&record[kTagSize], static_cast<uint16_t>(key));
  std::memcpy(&record[kHeaderImageOffset], image.data(), image.size());
  PutInt32(&record[kHeaderLinkOffset], link);
  return AppendRecord(db, record, kJournalHeaderRecordSize);
}

KeySectionHeaderImage SectionHeaderImage(const IsamDatabase& db, int key) {
  return EncodeKeySectionHeader(db.Section(key));
}

bool CommitJournalToDisk(IsamDatabase& db) {
  bool done = false;
  if (!CommitFile(db.JournalFile, done, false)) return false;
  if (done) return true;
  int32_t size = 0;
  return FileSize(db.JournalFile, size);
}

bool ResetJournal(IsamDatabase& db) {
  const uint8_t first = kJournalFirstByte;
  if (!WriteAt(db.JournalFile, 0, 1, &first)) return false;
  if (!WriteAt(db.JournalFile, 1, 0, &first)) return false;
  return CommitJournalToDisk(db);
}

bool RollbackDatabase(IsamDatabase& db) {
  if (db.ReadOnly) return Fail(kErrRollbackReadOnly);
  // The rollback reports its own outcome; the first DOS failure of the
  // operation being undone stays recorded.
  IsamSuccess = true;
  IsamError = 0;
  if (!Replay(db)) return Fail(kErrJournalReplay);
  return true;
}

}  // namespace tsfx::engine

// Index pages: the on-disk and in-memory forms of a B-tree page.
//
// On disk a page of key length L is a 6-byte head (ItemCount, LeftChild)
// followed by ItemCount items of L + 9 bytes (RecordNumber, RightChild, a
// length byte and L key bytes); only those 6 + ItemCount x (L + 9) bytes are
// ever written, the rest of the slot is never interpreted. In memory every
// item stands in a fixed 39-byte slot, whatever the key length, so that items
// are addressed by index with one stride and shifted as single block moves.
// PackPage and UnpackPage convert in place. For L = 30 both forms coincide.
// All fields are little-endian in both forms.
#ifndef TSFX_ENGINE_PAGER_PAGE_H_
#define TSFX_ENGINE_PAGER_PAGE_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/data/database.h"
#include "platform/heap/bounded_heap.h"

namespace tsfx::engine {

inline constexpr int kItemsPerPage = 62;
inline constexpr int kPageHeadSize = 6;
inline constexpr int kItemSlotSize = 39;  // RecordNumber, RightChild, length byte, 30 bytes
inline constexpr int kItemKeyOffset = 8;
inline constexpr int kJournalScratchSize = 8;
inline constexpr int kPageDataSize =
    kPageHeadSize + kItemsPerPage * kItemSlotSize + kJournalScratchSize;  // 2432
inline constexpr int kPageBufferSize = 2436;
static_assert(kItemSlotSize == kItemKeyOffset + 1 + kMaxKeyLength);

// Page size of a key length: 62 x L + 564.
constexpr int32_t PageSize(int key_length) {
  return kItemsPerPage * (key_length + 9) + kPageHeadSize;
}
static_assert(PageSize(30) == 2424 && PageSize(8) == 1060);

// One item slot in memory (39 bytes); on disk the first L + 9 bytes.
struct PageItem {
  std::array<uint8_t, kItemSlotSize> bytes;

  int32_t RecordNumber() const { return GetInt32(&bytes[0]); }
  void SetRecordNumber(int32_t v) { PutInt32(&bytes[0], v); }
  int32_t RightChild() const { return GetInt32(&bytes[4]); }
  void SetRightChild(int32_t v) { PutInt32(&bytes[4], v); }
  // ItemKey: the length byte followed by 30 character bytes.
  const uint8_t* ItemKey() const { return &bytes[kItemKeyOffset]; }
  uint8_t KeyLengthByte() const { return bytes[kItemKeyOffset]; }
  std::string_view Key() const {
    return {reinterpret_cast<const char*>(&bytes[kItemKeyOffset + 1]), KeyLengthByte()};
  }
  // Stores the key (at most 30 bytes) and zeros behind it.
  void SetKey(std::string_view key);
};
static_assert(sizeof(PageItem) == kItemSlotSize);

// A page buffer of the pool: the page in its in-memory form, the journal's
// scratch room behind the items, and a link to the pool node owning it.
struct PageBuffer {
  std::array<uint8_t, kPageDataSize> data;
  platform::HeapRef NodeLink;

  uint16_t ItemCount() const { return GetUint16(&data[0]); }
  void SetItemCount(uint16_t n) { PutUint16(&data[0], n); }
  int32_t LeftChild() const { return GetInt32(&data[2]); }
  void SetLeftChild(int32_t page) { PutInt32(&data[2], page); }
  // Item i, 1-based, in the in-memory form.
  PageItem& Item(int i) {
    return *reinterpret_cast<PageItem*>(data.data() + kPageHeadSize + (i - 1) * kItemSlotSize);
  }
  const PageItem& Item(int i) const {
    return *reinterpret_cast<const PageItem*>(data.data() + kPageHeadSize +
                                              (i - 1) * kItemSlotSize);
  }
};
static_assert(sizeof(PageBuffer) == kPageBufferSize);

// Bytes of a page on disk that hold its items: 6 + ItemCount x (L + 9).
inline int32_t UsedPageBytes(int item_count, int key_length) {
  return kPageHeadSize + item_count * (key_length + 9);
}

// In place, in-memory form -> on-disk form (nothing for L = 30 or fewer
// than 2 items).
void PackPage(PageBuffer& page, int key_length);
// In place, on-disk form -> in-memory form. Key bytes beyond L in a slot are
// not cleared.
void UnpackPage(PageBuffer& page, int key_length);

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_PAGER_PAGE_H_

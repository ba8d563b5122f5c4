#include "engine/pager/page.h"

#include <algorithm>
#include <cstring>

namespace tsfx::engine {

void PageItem::SetKey(std::string_view key) {
  const size_t length = CutKey(key).size();
  bytes[kItemKeyOffset] = static_cast<uint8_t>(length);
  std::memcpy(&bytes[kItemKeyOffset + 1], key.data(), length);
  std::memset(&bytes[kItemKeyOffset + 1 + length], 0, kMaxKeyLength - length);
}

void PackPage(PageBuffer& page, int key_length) {
  // A damaged page may claim more items than a page holds; never run past the buffer.
  const int count = std::min<int>(page.ItemCount(), kItemsPerPage);
  if (key_length == kMaxKeyLength || count < 2) return;
  const int disk_item = key_length + 9;
  uint8_t* items = &page.data[kPageHeadSize];
  // Every target lies at or before its source, so increasing order is safe.
  for (int i = 2; i <= count; ++i) {
    std::memmove(items + (i - 1) * disk_item, items + (i - 1) * kItemSlotSize,
                 static_cast<size_t>(disk_item));
  }
}

void UnpackPage(PageBuffer& page, int key_length) {
  // A damaged page may claim more items than a page holds; never run past the buffer.
  const int count = std::min<int>(page.ItemCount(), kItemsPerPage);
  if (key_length == kMaxKeyLength || count < 2) return;
  const int disk_item = key_length + 9;
  uint8_t* items = &page.data[kPageHeadSize];
  for (int i = count; i >= 2; --i) {
    std::memmove(items + (i - 1) * kItemSlotSize, items + (i - 1) * disk_item,
                 static_cast<size_t>(disk_item));
  }
}

}  // namespace tsfx::engine

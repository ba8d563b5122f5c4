#include "engine/pager/page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace tsfx::engine {
namespace {

constexpr uint8_t kStale = 0xCC;
constexpr platform::HeapRef kLink = 0x5A5A1234;

// Item i of a page of key length L as it lies on disk: RecordNumber,
// RightChild, the length byte and L key bytes, all different per item.
std::vector<uint8_t> DiskItem(int i, int key_length) {
  std::vector<uint8_t> item(static_cast<size_t>(key_length + 9));
  PutInt32(&item[0], 0x01000000 * i + key_length);
  PutInt32(&item[4], -i);
  item[8] = static_cast<uint8_t>(i % (key_length + 1));
  for (int j = 0; j < key_length; ++j) {
    item[static_cast<size_t>(9 + j)] = static_cast<uint8_t>(i * 7 + j + 1);
  }
  return item;
}

std::vector<uint8_t> Bytes(const uint8_t* p, int n) { return {p, p + n}; }

// A page in its in-memory form, every byte not holding a field stale.
std::unique_ptr<PageBuffer> FilledPage(int items, int key_length) {
  auto page = std::make_unique<PageBuffer>();
  page->data.fill(kStale);
  page->NodeLink = kLink;
  page->SetItemCount(static_cast<uint16_t>(items));
  page->SetLeftChild(0x11223344);
  for (int i = 1; i <= items; ++i) {
    const std::vector<uint8_t> item = DiskItem(i, key_length);
    std::copy(item.begin(), item.end(), page->Item(i).bytes.begin());
  }
  return page;
}

TEST(PageTest, PackLaysItemsOutAtTheDiskStrideAndUnpackRestoresThem) {
  for (int key_length = 1; key_length <= kMaxKeyLength; ++key_length) {
    for (int items = 0; items <= kItemsPerPage; ++items) {
      SCOPED_TRACE(::testing::Message() << "KeyLength " << key_length << ", ItemCount " << items);
      auto page = FilledPage(items, key_length);
      const int disk_item = key_length + 9;

      PackPage(*page, key_length);
      ASSERT_EQ(page->ItemCount(), items);
      ASSERT_EQ(page->LeftChild(), 0x11223344);
      for (int i = 1; i <= items; ++i) {
        ASSERT_EQ(
            Bytes(&page->data[static_cast<size_t>(kPageHeadSize + (i - 1) * disk_item)], disk_item),
            DiskItem(i, key_length))
            << "packed item " << i;
      }

      UnpackPage(*page, key_length);
      ASSERT_EQ(page->ItemCount(), items);
      ASSERT_EQ(page->LeftChild(), 0x11223344);
      for (int i = 1; i <= items; ++i) {
        const PageItem& item = page->Item(i);
        ASSERT_EQ(Bytes(item.bytes.data(), disk_item), DiskItem(i, key_length)) << "item " << i;
        ASSERT_EQ(item.RecordNumber(), 0x01000000 * i + key_length);
        ASSERT_EQ(item.RightChild(), -i);
      }
      ASSERT_EQ(page->NodeLink, kLink);
    }
  }
}

TEST(PageTest, DamagedItemCountNeverRunsPastTheBuffer) {
  // The buffer is a heap block of exactly its own size, so a sanitizer
  // catches any access behind it; the node link is the last field.
  for (const uint16_t count : {uint16_t{63}, uint16_t{255}, uint16_t{65535}}) {
    for (const int key_length : {1, 8, 29}) {
      SCOPED_TRACE(::testing::Message() << "KeyLength " << key_length << ", ItemCount " << count);
      auto page = FilledPage(kItemsPerPage, key_length);
      page->SetItemCount(count);
      PackPage(*page, key_length);
      UnpackPage(*page, key_length);
      EXPECT_EQ(page->NodeLink, kLink);
      EXPECT_EQ(page->ItemCount(), count);
    }
  }
}

}  // namespace
}  // namespace tsfx::engine

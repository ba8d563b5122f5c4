// The fast key order gives Compare's answer for every pair of keys.
#include "engine/btree/key_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/pager/page.h"

namespace tsfx::engine {
namespace {

int Sign(int c) { return (c > 0) - (c < 0); }

// Keys of 0 .. 30 bytes from a few byte values (0x00 and those above 0x7F
// among them), so that prefixes and equal runs are common; every length
// meets every other, and every word boundary is crossed.
std::string RandomKey(std::mt19937& random) {
  static constexpr char kBytes[] = {'\0', 'a', 'b', '\x7f', '\x80', '\xff'};
  std::string key(std::uniform_int_distribution<size_t>(0, kMaxKeyLength)(random), 'a');
  for (char& c : key) c = kBytes[std::uniform_int_distribution<size_t>(0, 5)(random)];
  return key;
}

TEST(KeyOrderTest, GivesComparesAnswer) {
  std::mt19937 random(4242);
  PageBuffer page{};
  for (int i = 0; i < 200000; ++i) {
    const std::string a = RandomKey(random);
    std::string b = random() % 4 == 0 ? a.substr(0, random() % (a.size() + 1)) : RandomKey(random);
    if (random() % 8 == 0) b = a;
    const auto ra = static_cast<int32_t>(random() % 5) - 2;
    const auto rb = static_cast<int32_t>(random() % 5) - 2;
    // The item stands in the page's last slot, whose padded read reaches
    // the end of the buffer's data.
    PageItem& item = page.Item(kItemsPerPage);
    item.SetKey(b);
    item.SetRecordNumber(rb);
    const SearchKey search(a);
    ASSERT_EQ(search.CompareKey(item), Sign(Compare(a, b, ra, rb, false))) << i;
    ASSERT_EQ(search.ComparePair(ra, item), Sign(Compare(a, b, ra, rb, true))) << i;
  }
}

// Every pair of the edge keys, both ways, with equal and different record
// numbers: empty, one byte, 0x00 and 0xFF bytes, a prefix, 30 bytes and
// longer (a search key longer than 30 is compared cut to 30, as it is
// stored).
TEST(KeyOrderTest, GivesComparesAnswerForEdgeKeys) {
  const std::string zeros(30, '\0');
  const std::string ones(30, '\xff');
  const std::string keys[] = {"",
                              std::string(1, '\0'),
                              std::string(1, '\xff'),
                              "a",
                              "ab",
                              std::string("a\0", 2),
                              zeros,
                              ones,
                              zeros.substr(0, 29) + '\x01',
                              ones.substr(0, 29) + '\xfe',
                              ones + "x",
                              zeros + std::string(70, '\xff')};
  constexpr int32_t kRecords[] = {INT32_MIN, -1, 0, 1, INT32_MAX};
  PageBuffer page{};
  PageItem& item = page.Item(kItemsPerPage);
  for (const std::string& a : keys) {
    for (const std::string& b : keys) {
      item.SetKey(b);
      for (const int32_t ra : kRecords) {
        for (const int32_t rb : kRecords) {
          item.SetRecordNumber(rb);
          const SearchKey search(a);
          const std::string_view stored_a = CutKey(a);
          const std::string_view stored_b = CutKey(b);
          SCOPED_TRACE(::testing::PrintToString(a) + " " + ::testing::PrintToString(b));
          ASSERT_EQ(search.CompareKey(item), Sign(Compare(stored_a, stored_b, ra, rb, false)));
          ASSERT_EQ(search.ComparePair(ra, item), Sign(Compare(stored_a, stored_b, ra, rb, true)));
        }
      }
    }
  }
}

// Equal exactly when the bytes are, at every length and wherever the first
// difference lies, reading nothing past the length (the bytes end where an
// address-checked build would see any read beyond them).
TEST(KeyOrderTest, SameKeyBytesSeesEveryDifference) {
  for (size_t length = 0; length <= kMaxKeyLength; ++length) {
    SCOPED_TRACE(::testing::Message() << "length " << length);
    std::vector<uint8_t> a(length);
    for (size_t i = 0; i < length; ++i) a[i] = static_cast<uint8_t>(0x80 + i);
    std::vector<uint8_t> b = a;
    EXPECT_TRUE(SameKeyBytes(a.data(), b.data(), length));
    for (size_t at = 0; at < length; ++at) {
      b[at] ^= 0x01;
      EXPECT_FALSE(SameKeyBytes(a.data(), b.data(), length)) << "differing at " << at;
      b[at] ^= 0x01;
    }
  }
}

// Every length up to 32 is copied whole, and nothing beyond it is read or
// written: the source ends where an address-checked build would see a read
// beyond it, and the bytes after the destination's keep their value.
TEST(KeyOrderTest, CopyShortKeyCopiesExactlyTheBytesGiven) {
  for (size_t length = 0; length <= kKeyReadBytes; ++length) {
    SCOPED_TRACE(::testing::Message() << "length " << length);
    std::vector<uint8_t> from(length);
    for (size_t i = 0; i < length; ++i) from[i] = static_cast<uint8_t>(0x80 + i);
    std::vector<uint8_t> to(length + 8, 0x5A);
    CopyShortKey(to.data(), from.data(), length);
    EXPECT_EQ(std::vector<uint8_t>(to.begin(), to.begin() + static_cast<ptrdiff_t>(length)), from);
    EXPECT_EQ(std::vector<uint8_t>(to.begin() + static_cast<ptrdiff_t>(length), to.end()),
              std::vector<uint8_t>(8, 0x5A));
  }
}

// A damaged length byte above 30 reads as the 30 bytes the slot holds.
TEST(KeyOrderTest, ReadsALengthByteAbove30As30) {
  const std::string key(30, 'k');
  PageBuffer page{};
  PageItem& item = page.Item(1);
  item.SetKey(key);
  item.SetRecordNumber(5);
  item.bytes[kItemKeyOffset] = 200;
  for (const std::string& search : {key, key.substr(0, 29), key.substr(0, 29) + 'l'}) {
    SCOPED_TRACE(search);
    EXPECT_EQ(SearchKey(search).CompareKey(item), Sign(Compare(search, key, 0, 5, false)));
    EXPECT_EQ(SearchKey(search).ComparePair(4, item), Sign(Compare(search, key, 4, 5, true)));
  }
}

}  // namespace
}  // namespace tsfx::engine

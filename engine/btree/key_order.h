// The key order of the trees, read fast: key bytes compared eight at a time
// as big-endian words, straight from an item's slot in a page buffer.
//
// Pairs sort by key bytes (unsigned, a prefix first) and then by record
// number; Compare (btree.h) is the rule, and everything here gives the same
// answer as Compare for every key of at most 30 bytes. An item's key is read
// in place: 32 bytes from its start stay within the page buffer (the
// journal's scratch room follows the last slot), and a search key is kept
// zero-padded to 32 bytes, so that no read needs a bound of its own.
#ifndef TSFX_ENGINE_BTREE_KEY_ORDER_H_
#define TSFX_ENGINE_BTREE_KEY_ORDER_H_

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/data/database.h"
#include "engine/pager/page.h"

namespace tsfx::engine {

inline constexpr size_t kKeyWordBytes = 8;
inline constexpr size_t kKeyReadBytes = 4 * kKeyWordBytes;
static_assert(kKeyReadBytes >= kMaxKeyLength);
static_assert(kPageHeadSize + (kItemsPerPage - 1) * kItemSlotSize + kItemKeyOffset + 1 +
                  kKeyReadBytes <=
              kPageDataSize);

inline uint64_t BigEndianWord(const uint8_t* p) {
  uint64_t word = 0;
  std::memcpy(&word, p, kKeyWordBytes);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

// -1, 0 or +1 over the first `length` bytes of a and b (unsigned bytes),
// reading kKeyReadBytes of each.
inline int CompareKeyBytes(const uint8_t* a, const uint8_t* b, size_t length) {
  for (size_t at = 0; at < length; at += kKeyWordBytes) {
    uint64_t wa = BigEndianWord(a + at);
    uint64_t wb = BigEndianWord(b + at);
    const size_t left = length - at;
    if (left < kKeyWordBytes) {
      const auto unused_bits = static_cast<unsigned>((kKeyWordBytes - left) * 8);
      wa >>= unused_bits;
      wb >>= unused_bits;
    }
    if (wa != wb) return wa < wb ? -1 : 1;
  }
  return 0;
}

// Whether the first `length` bytes of a and b are equal, reading no byte
// beyond them: eight at a time, the last word overlapping the one before.
inline bool SameKeyBytes(const uint8_t* a, const uint8_t* b, size_t length) {
  // memcmp must not be given a null pointer, even for no bytes.
  if (length == 0) return true;
  if (length < kKeyWordBytes) return std::memcmp(a, b, length) == 0;
  const size_t last = length - kKeyWordBytes;
  for (size_t at = 0; at < last; at += kKeyWordBytes) {
    if (BigEndianWord(a + at) != BigEndianWord(b + at)) return false;
  }
  return BigEndianWord(a + last) == BigEndianWord(b + last);
}

// Copies the n bytes at from (at most 32) to to as at most two overlapping
// moves of a fixed width each, reading and writing no byte beyond them: a
// scan copies a key at every step, and a copy of a length known only when
// it runs costs more to start than to make.
inline void CopyShortKey(void* to, const void* from, size_t n) {
  auto* t = static_cast<uint8_t*>(to);
  const auto* f = static_cast<const uint8_t*>(from);
  if (n >= 16) {
    std::memcpy(t, f, 16);
    std::memcpy(t + n - 16, f + n - 16, 16);
  } else if (n >= kKeyWordBytes) {
    std::memcpy(t, f, kKeyWordBytes);
    std::memcpy(t + n - kKeyWordBytes, f + n - kKeyWordBytes, kKeyWordBytes);
  } else {
    for (size_t i = 0; i < n; ++i) t[i] = f[i];
  }
}

// A key cut to 30 bytes, padded for CompareKeyBytes.
class SearchKey {
 public:
  explicit SearchKey(std::string_view key) : length_(CutKey(key).size()) {
    CopyShortKey(bytes_.data(), key.data(), length_);
  }

  // -1, 0 or +1 as the key sorts before, equal to or after the key of the
  // item, read as Compare reads it: cut to 30, whatever a damaged length
  // byte says.
  int CompareKey(const PageItem& item) const {
    const size_t item_length = item.KeyLengthByte();
    const int bytes =
        CompareKeyBytes(bytes_.data(), item.ItemKey() + 1, std::min(length_, item_length));
    if (bytes != 0 || length_ == item_length) return bytes;
    // Only here can a length byte above 30 tell otherwise than the cut key.
    const size_t cut_length = std::min<size_t>(item_length, kMaxKeyLength);
    if (length_ == cut_length) return 0;
    return length_ < cut_length ? -1 : 1;
  }
  // As CompareKey, then by record number.
  int ComparePair(int32_t record, const PageItem& item) const {
    if (const int c = CompareKey(item); c != 0) return c;
    const int32_t item_record = item.RecordNumber();
    if (record == item_record) return 0;
    return record < item_record ? -1 : 1;
  }

 private:
  std::array<uint8_t, kKeyReadBytes> bytes_{};
  size_t length_;
};

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_BTREE_KEY_ORDER_H_

// Test support for the records a rebuild keeps: a damaged data file of the
// host's layout whose every slot's class is known, and a reader of the file
// of kept records (NAME.DRP) as the tests look at it.
#ifndef TSFX_TESTING_KEPT_RECORDS_SUPPORT_H_
#define TSFX_TESTING_KEPT_RECORDS_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "engine/data/database.h"
#include "engine/data/slot_class.h"
#include "rebuild/kept_records.h"
#include "testing/host_files.h"
#include "testing/rebuild_fixture.h"

namespace tsfx::rebuild::testing {

// One slot of a damaged original: its number, its bytes and its class.
struct OriginalSlot {
  int32_t slot = 0;
  Bytes bytes;
  engine::SlotClass slot_class = engine::SlotClass::kLive;
};

// A data file of 30 records with a valid header: slots 25 -> 20 -> 15 ->
// 10 -> 5 released, the link of 15 damaged (15 still on the chain, 10 and 5
// cut off from it), 30 released with a link to 25 but cut off too, slots 7, 14, 21 and 28 live
// records whose second byte was damaged (suspect), and a partial record of 100 bytes at the end.
struct DamagedOriginal {
  DamagedOriginal() {
    constexpr int kSlots = 30;
    image.assign(static_cast<size_t>(kLength), 0);
    engine::PutInt32(&image[engine::data_header::kFirstFree], 25);
    engine::PutInt32(&image[engine::data_header::kFreeCount], 5);
    engine::PutInt32(&image[engine::data_header::kSlotCount], kSlots);
    engine::PutInt32(&image[engine::data_header::kSlotSize], kLength);
    engine::PutInt32(&image[engine::data_header::kKeyCount], kKeys);
    for (int32_t n = 1; n <= kSlots; ++n) {
      OriginalSlot s{n, LiveRecord(n), engine::SlotClass::kLive};
      if (n % 5 == 0) {
        s.bytes = ReleasedRecord(n, n == 5 ? -1 : n == 15 ? 0x00FF00FF : n - 5);
        s.slot_class = engine::SlotClass::kDeleted;
      } else if (n % 7 == 0) {
        s.bytes[1] = 0x5A;
        s.slot_class = engine::SlotClass::kSuspect;
      }
      image.insert(image.end(), s.bytes.begin(), s.bytes.end());
      slots.push_back(s);
    }
    OriginalSlot partial{kSlots + 1, Bytes(100), engine::SlotClass::kPartial};
    for (size_t i = 0; i < partial.bytes.size(); ++i) {
      partial.bytes[i] = static_cast<uint8_t>(0x30 + i);
    }
    image.insert(image.end(), partial.bytes.begin(), partial.bytes.end());
    slots.push_back(partial);
  }

  std::vector<Bytes> Live() const {
    std::vector<Bytes> live;
    for (const OriginalSlot& s : slots) {
      if (s.slot_class == engine::SlotClass::kLive) live.push_back(s.bytes);
    }
    return live;
  }

  // Whether a rebuild keeps the slot in its file of kept records.
  static bool Kept(const OriginalSlot& s, bool keep_deleted) {
    return s.slot_class == engine::SlotClass::kSuspect ||
           s.slot_class == engine::SlotClass::kPartial ||
           (keep_deleted && s.slot_class == engine::SlotClass::kDeleted);
  }

  Bytes image;
  std::vector<OriginalSlot> slots;
};

// An entry of a file of kept records, its record cut to its length.
struct KeptRecord {
  int32_t slot = 0;
  engine::SlotClass slot_class = engine::SlotClass::kLive;
  uint16_t run = 0;
  Bytes bytes;
  friend bool operator==(const KeptRecord&, const KeptRecord&) = default;
};

inline void PrintTo(const KeptRecord& e, std::ostream* out) {
  *out << "{slot " << e.slot << ", " << engine::SlotClassName(e.slot_class) << ", run " << e.run
       << ", " << e.bytes.size() << " bytes}";
}

// The whole entries of a file of kept records whose checksums hold, in
// order; an entry that fails its checksum is counted in *bad. A missing
// file is empty; a file that is not one fails the test.
inline std::vector<KeptRecord> ReadKeptFile(const std::string& path, int* bad = nullptr) {
  std::vector<KeptRecord> entries;
  if (!::tsfx::testing::HostFileExists(path)) return entries;
  const Bytes file = ::tsfx::testing::ReadHostFile(path);
  if (file.empty()) return entries;  // made, never written
  int32_t length = 0;
  EXPECT_GE(file.size(), static_cast<size_t>(kept_format::kHeaderSize)) << path;
  if (file.size() < static_cast<size_t>(kept_format::kHeaderSize)) return entries;
  EXPECT_TRUE(DecodeKeptHeader(file.data(), length)) << path;
  EXPECT_EQ(length, kLength);
  const auto entry_size = static_cast<size_t>(KeptEntrySize(length));
  for (size_t at = kept_format::kHeaderSize; at + entry_size <= file.size(); at += entry_size) {
    KeptEntry entry;
    if (!DecodeKeptEntry(&file[at], length, entry)) {
      if (bad != nullptr) ++*bad;
      continue;
    }
    entries.push_back({entry.slot, entry.slot_class, entry.run,
                       Bytes(entry.record, entry.record + entry.length)});
  }
  return entries;
}

inline bool HoldsEntry(const std::vector<KeptRecord>& entries, const OriginalSlot& s) {
  for (const KeptRecord& e : entries) {
    if (e.slot == s.slot && e.slot_class == s.slot_class && e.bytes == s.bytes) return true;
  }
  return false;
}

}  // namespace tsfx::rebuild::testing

#endif  // TSFX_TESTING_KEPT_RECORDS_SUPPORT_H_

// The file of kept records (NAME.DRP): what a rebuild drops that may be
// data, one record per entry with its old slot number and its class.
//
// A 16-byte header, then entries of one size, each a 16-byte entry header
// and the record's bytes:
//
//   header   0  8  magic "TSFXDRP" and 1Ah
//            8  2  format version (1)
//           10  2  0
//           12  4  record length L of the data file the records came from
//   entry    0  4  old slot number (the partial record: the slot after the
//                  last whole one)
//            4  1  class: 0 live (refused by the caller's filter), 1 deleted,
//                  2 suspect, 3 partial
//            5  1  0
//            6  2  run: 1 for the first rebuild that kept records here, one
//                  more for each later one
//            8  4  bytes of the record held (L; fewer for a partial record)
//           12  4  CRC-32 of entry bytes 0 .. 11 and the L record bytes
//           16  L  the record (a partial record padded with zero bytes)
//
// Integers are little-endian. The header is written once, when the file is
// made; a later rebuild only appends whole entries behind the last whole one,
// so a kept record is never overwritten. An entry cut short by a power cut
// fails its checksum and counts as no entry.
#ifndef TSFX_REBUILD_KEPT_RECORDS_H_
#define TSFX_REBUILD_KEPT_RECORDS_H_

#include <cstdint>
#include <span>

#include "engine/data/slot_class.h"

namespace tsfx::rebuild {

inline constexpr char kKeptExtension[] = "DRP";

namespace kept_format {
inline constexpr uint8_t kMagic[8] = {'T', 'S', 'F', 'X', 'D', 'R', 'P', 0x1A};
inline constexpr uint16_t kVersion = 1;
inline constexpr int kHeaderSize = 16;
inline constexpr int kVersionAt = 8;
inline constexpr int kRecordLengthAt = 12;
inline constexpr int kEntryHeaderSize = 16;
inline constexpr int kSlotAt = 0;
inline constexpr int kClassAt = 4;
inline constexpr int kRunAt = 6;
inline constexpr int kLengthAt = 8;
inline constexpr int kChecksumAt = 12;
}  // namespace kept_format
static_assert(kept_format::kChecksumAt + 4 == kept_format::kEntryHeaderSize);
static_assert(kept_format::kRecordLengthAt + 4 == kept_format::kHeaderSize);

// CRC-32 (the polynomial of zip and PNG), continued from crc.
uint32_t Crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);
// CRC-32C (Castagnoli), continued from crc: the CPU's instruction where it
// has one, the same value from tables otherwise.
uint32_t Crc32c(std::span<const uint8_t> bytes, uint32_t crc = 0);

// One entry as it is in memory; record points at length bytes.
struct KeptEntry {
  int32_t slot = 0;
  engine::SlotClass slot_class = engine::SlotClass::kSuspect;
  uint16_t run = 1;
  uint32_t length = 0;
  const uint8_t* record = nullptr;
};

inline constexpr int64_t KeptEntrySize(int32_t record_length) {
  return kept_format::kEntryHeaderSize + int64_t{record_length};
}

// The file's header for records of record_length bytes.
void EncodeKeptHeader(uint8_t* header, int32_t record_length);
// True when header is one of this format and version; record_length := its
// record length.
[[nodiscard]] bool DecodeKeptHeader(const uint8_t* header, int32_t& record_length);

// The entry header of entry (its checksum taken over the record padded to
// record_length with zero bytes).
void EncodeKeptEntryHeader(uint8_t* entry_header, const KeptEntry& entry, int32_t record_length);
// Decodes the whole entry at bytes (KeptEntrySize(record_length) of them);
// false when a field is out of range or the checksum does not match.
// entry.record points into bytes.
[[nodiscard]] bool DecodeKeptEntry(const uint8_t* bytes, int32_t record_length, KeptEntry& entry);

}  // namespace tsfx::rebuild

#endif  // TSFX_REBUILD_KEPT_RECORDS_H_

#include "rebuild/kept_records.h"

#include <array>
#include <cstring>

#include "engine/isam/isam.h"

namespace tsfx::rebuild {
namespace {

using engine::GetInt32;
using engine::GetUint16;
using engine::PutInt32;
using engine::PutUint16;

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

constexpr uint8_t kZeros[64] = {};

uint32_t EntryChecksum(const uint8_t* entry_header, const uint8_t* record, uint32_t length,
                       int32_t record_length) {
  uint32_t crc = Crc32({entry_header, kept_format::kChecksumAt});
  crc = Crc32({record, length}, crc);
  for (auto rest = static_cast<uint32_t>(record_length) - length; rest > 0;) {
    const uint32_t piece = rest < sizeof kZeros ? rest : static_cast<uint32_t>(sizeof kZeros);
    crc = Crc32({kZeros, piece}, crc);
    rest -= piece;
  }
  return crc;
}

}  // namespace

uint32_t Crc32(std::span<const uint8_t> bytes, uint32_t crc) {
  crc = ~crc;
  for (const uint8_t b : bytes) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void EncodeKeptHeader(uint8_t* header, int32_t record_length) {
  std::memset(header, 0, kept_format::kHeaderSize);
  std::memcpy(header, kept_format::kMagic, sizeof kept_format::kMagic);
  PutUint16(header + kept_format::kVersionAt, kept_format::kVersion);
  PutInt32(header + kept_format::kRecordLengthAt, record_length);
}

bool DecodeKeptHeader(const uint8_t* header, int32_t& record_length) {
  if (std::memcmp(header, kept_format::kMagic, sizeof kept_format::kMagic) != 0) return false;
  if (GetUint16(header + kept_format::kVersionAt) != kept_format::kVersion) return false;
  const int32_t length = GetInt32(header + kept_format::kRecordLengthAt);
  if (length < 1 || length > 65535) return false;
  record_length = length;
  return true;
}

void EncodeKeptEntryHeader(uint8_t* entry_header, const KeptEntry& entry, int32_t record_length) {
  std::memset(entry_header, 0, kept_format::kEntryHeaderSize);
  PutInt32(entry_header + kept_format::kSlotAt, entry.slot);
  entry_header[kept_format::kClassAt] = static_cast<uint8_t>(entry.slot_class);
  PutUint16(entry_header + kept_format::kRunAt, entry.run);
  PutInt32(entry_header + kept_format::kLengthAt, static_cast<int32_t>(entry.length));
  PutInt32(
      entry_header + kept_format::kChecksumAt,
      static_cast<int32_t>(EntryChecksum(entry_header, entry.record, entry.length, record_length)));
}

bool DecodeKeptEntry(const uint8_t* bytes, int32_t record_length, KeptEntry& entry) {
  const auto length = static_cast<uint32_t>(GetInt32(bytes + kept_format::kLengthAt));
  const uint8_t slot_class = bytes[kept_format::kClassAt];
  if (length > static_cast<uint32_t>(record_length) ||
      slot_class > static_cast<uint8_t>(engine::SlotClass::kPartial) ||
      bytes[kept_format::kClassAt + 1] != 0) {
    return false;
  }
  const uint8_t* record = bytes + kept_format::kEntryHeaderSize;
  // Padding behind a partial record is part of what the checksum covers.
  const auto stored = static_cast<uint32_t>(GetInt32(bytes + kept_format::kChecksumAt));
  if (EntryChecksum(bytes, record, static_cast<uint32_t>(record_length), record_length) != stored) {
    return false;
  }
  entry.slot = GetInt32(bytes + kept_format::kSlotAt);
  entry.slot_class = static_cast<engine::SlotClass>(slot_class);
  entry.run = GetUint16(bytes + kept_format::kRunAt);
  entry.length = length;
  entry.record = record;
  return true;
}

}  // namespace tsfx::rebuild

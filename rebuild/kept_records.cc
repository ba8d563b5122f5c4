/*
 * Encodes and checks the header of a kept-records file and of its entries, and computes the CRCs
 * behind them. An entry's checksum covers its header up to the checksum field, the record, and
 * padding up to the record length. Decoding therefore needs the record length from
 * DecodeKeptHeader before DecodeKeptEntry can verify an entry. Crc32c is a separate checksum that
 * the entry code here does not use.
 */
#include "rebuild/kept_records.h"

#include <array>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/isam/isam.h"

namespace tsfx::rebuild {
namespace {

using engine::GetInt32;
using engine::GetUint16;
using engine::PutInt32;
using engine::PutUint16;

// Eight tables, so that the checksum takes eight bytes a step (slicing by
// eight): table 0 is the plain byte table, table k the effect of a byte
// followed by k zero bytes.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;
// The polynomial is in bit-reversed form, which is why bits leave at the low end and the register
// shifts right.
constexpr CrcTables MakeCrcTables(uint32_t polynomial) {
  CrcTables t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? polynomial ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  for (uint32_t n = 0; n < 256; ++n) {
    for (size_t k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  }
  return t;
}
constexpr CrcTables kCrc = MakeCrcTables(0xEDB88320u);
constexpr CrcTables kCrcC = MakeCrcTables(0x82F63B78u);

uint32_t SlicedCrc(const CrcTables& t, std::span<const uint8_t> bytes, uint32_t crc) {
  // Inverting on entry undoes the inversion at the end of an earlier call, so Crc32(b, Crc32(a))
  // equals the CRC of a followed by b.
  crc = ~crc;
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  for (; n >= 8; n -= 8, p += 8) {
    const uint32_t low =
        crc ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    // The first byte has seven more behind it in this step, so it goes through table 7, and the
    // last through table 0.
    crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n > 0; --n, ++p) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

#if defined(__x86_64__)
// The CPU's own CRC-32C instruction, eight bytes a step.
__attribute__((target("sse4.2"))) uint32_t HardwareCrcC(std::span<const uint8_t> bytes,
                                                        uint32_t crc) {
  uint64_t c = ~crc;
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    c = __builtin_ia32_crc32di(c, word);
  }
  auto c32 = static_cast<uint32_t>(c);
  for (; n > 0; --n, ++p) c32 = __builtin_ia32_crc32qi(c32, *p);
  return ~c32;
}
#endif

constexpr uint8_t kZeros[64] = {};

// length must not exceed record_length, or the unsigned rest wraps to a huge count. With a record
// length of 100 and 30 bytes of record, the other 70 are hashed as zeros in pieces of 64 and 6.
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

uint32_t Crc32(std::span<const uint8_t> bytes, uint32_t crc) { return SlicedCrc(kCrc, bytes, crc); }

uint32_t Crc32c(std::span<const uint8_t> bytes, uint32_t crc) {
#if defined(__x86_64__)
  // Asked of the CPU once; both paths give the same value.
  static const bool hardware = __builtin_cpu_supports("sse4.2");
  if (hardware) return HardwareCrcC(bytes, crc);
#endif
  return SlicedCrc(kCrcC, bytes, crc);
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
  // Written only after the checks have passed, so a rejected header leaves the caller's value
  // alone.
  record_length = length;
  return true;
}

void EncodeKeptEntryHeader(uint8_t* entry_header, const KeptEntry& entry, int32_t record_length) {
  // Cleared before the fields go in, since the checksum also covers any bytes that no field sets.
  std::memset(entry_header, 0, kept_format::kEntryHeaderSize);
  PutInt32(entry_header + kept_format::kSlotAt, entry.slot);
  entry_header[kept_format::kClassAt] = static_cast<uint8_t>(entry.slot_class);
  PutUint16(entry_header + kept_format::kRunAt, entry.run);
  PutInt32(entry_header + kept_format::kLengthAt, static_cast<int32_t>(entry.length));
  // Comes last because it reads the fields just written.
  PutInt32(
      entry_header + kept_format::kChecksumAt,
      static_cast<int32_t>(EntryChecksum(entry_header, entry.record, entry.length, record_length)));
}

bool DecodeKeptEntry(const uint8_t* bytes, int32_t record_length, KeptEntry& entry) {
  // Read as unsigned, so a negative length becomes a huge one and fails the range check below.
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
  // The full record length is passed, so the padding is hashed as stored; the encoder hashed zeros
  // there, and other bytes do not match.
  if (EntryChecksum(bytes, record, static_cast<uint32_t>(record_length), record_length) != stored) {
    return false;
  }
  entry.slot = GetInt32(bytes + kept_format::kSlotAt);
  entry.slot_class = static_cast<engine::SlotClass>(slot_class);
  entry.run = GetUint16(bytes + kept_format::kRunAt);
  entry.length = length;
  // Points into bytes without a copy, so the buffer must stay alive as long as the entry's record
  // is used.
  entry.record = record;
  return true;
}

}  // namespace tsfx::rebuild

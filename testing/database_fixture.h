// A fixture for the tests of databases and records: creating and opening the
// host's database under a scratch name, records with a recognisable filling,
// the writes of the call log, expected file images built byte by byte
// (independently of the engine's own encoders), and a heap squeezed so that
// only a chosen block stays free.
#ifndef TSFX_TESTING_DATABASE_FIXTURE_H_
#define TSFX_TESTING_DATABASE_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/data/database.h"
#include "engine/isam/isam.h"
#include "host/host_layout.h"
#include "platform/dos/fault_injecting_dos.h"
#include "platform/heap/bounded_heap.h"
#include "testing/engine_test_support.h"

namespace tsfx::engine::testing {

inline constexpr int32_t kHostRecordLength = host::kRecordLength;

inline void PutLe32(std::vector<uint8_t>& bytes, size_t offset, int32_t value) {
  const auto u = static_cast<uint32_t>(value);
  for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(u >> (8 * i));
}

inline int32_t GetLe32(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t u = 0;
  for (size_t i = 0; i < 4; ++i) u |= uint32_t{bytes[offset + i]} << (8 * i);
  return static_cast<int32_t>(u);
}

// Overwrites four bytes of a host file with a little-endian value.
inline void PutLe32At(const std::string& path, int64_t offset, int32_t value) {
  const auto u = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) CorruptByte(path, offset + i, static_cast<uint8_t>(u >> (8 * i)));
}

// count bytes of a host file from offset on (fewer at its end).
inline std::vector<uint8_t> ReadHostBytes(const std::string& path, int64_t offset, size_t count) {
  std::vector<uint8_t> bytes(count);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  size_t got = 0;
  if (fseeko(f, offset, SEEK_SET) == 0) got = std::fread(bytes.data(), 1, count, f);
  std::fclose(f);
  bytes.resize(got);
  return bytes;
}

inline void RemoveHostFile(const std::string& path) { std::remove(path.c_str()); }

// The header record of a data file: the 21-byte header, zeros behind it.
struct DataHeader {
  int32_t record_length = kHostRecordLength;
  int key_count = 5;
  int32_t slot_count = 0;
  int32_t first_free = -1;
  int32_t free_count = 0;
  uint8_t modified = 0;
};

inline std::vector<uint8_t> HeaderRecord(const DataHeader& h) {
  std::vector<uint8_t> bytes(static_cast<size_t>(h.record_length), 0);
  PutLe32(bytes, 0, h.first_free);
  PutLe32(bytes, 4, h.free_count);
  PutLe32(bytes, 8, h.slot_count);
  PutLe32(bytes, 12, h.record_length);
  PutLe32(bytes, 16, h.key_count);
  bytes[20] = h.modified;
  return bytes;
}

// A new index file: row 0 with an empty header per key.
inline std::vector<uint8_t> NewIndexFile(const std::vector<KeyLayout>& keys) {
  int32_t row = 0;
  for (const KeyLayout& k : keys) row += 62 * (k.KeyLength + 9) + 6;
  std::vector<uint8_t> bytes(static_cast<size_t>(row), 0);
  size_t start = 0;
  for (const KeyLayout& k : keys) {
    const int32_t page_size = 62 * (k.KeyLength + 9) + 6;
    PutLe32(bytes, start + 0, -1);
    PutLe32(bytes, start + 12, page_size);
    bytes[start + 20] = k.AllowDuplicates ? 1 : 0;
    start += static_cast<size_t>(page_size);
  }
  return bytes;
}

inline std::vector<KeyLayout> HostKeys() {
  const KeyLayoutTable table = host::HostKeyLayoutTable();
  return {table.begin(), table.begin() + host::kKeyCount};
}

inline KeyLayoutTable TableOf(const std::vector<KeyLayout>& keys) {
  KeyLayoutTable table{};
  for (size_t i = 0; i < keys.size() && i < table.size(); ++i) table[i] = keys[i];
  return table;
}

// A write of the call log.
struct Write {
  std::string path;
  int64_t position;
  uint32_t count;
  bool operator==(const Write&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Write& w) {
  return out << "{" << w.path << " @" << w.position << " x" << w.count << "}";
}

// Takes every block of the heap except one free block of `keep` bytes (none
// when keep is 0); gives everything back when it ends.
class HeapSqueeze {
 public:
  HeapSqueeze(platform::BoundedHeap& heap, uint32_t keep) : heap_(heap) {
    const uint32_t block = keep == 0 ? 4096 : platform::BoundedHeap::RoundUp(keep);
    while (heap_.LargestFree() >= block) Take(block);
    while (heap_.LargestFree() >= platform::BoundedHeap::kGranularity) {
      Take(platform::BoundedHeap::kGranularity);
    }
    if (keep != 0 && !blocks_.empty() && blocks_.front().size == block) {
      heap_.Free(blocks_.front().address, block);
      blocks_.erase(blocks_.begin());
    }
  }
  ~HeapSqueeze() {
    for (const Block& b : blocks_) heap_.Free(b.address, b.size);
  }
  HeapSqueeze(const HeapSqueeze&) = delete;
  HeapSqueeze& operator=(const HeapSqueeze&) = delete;

 private:
  struct Block {
    void* address;
    uint32_t size;
  };
  void Take(uint32_t size) { blocks_.push_back({heap_.Allocate(size), size}); }

  platform::BoundedHeap& heap_;
  std::vector<Block> blocks_;
};

class DatabaseTest : public EngineTest {
 public:
  // For the arranging functions of parameterised tests.
  platform::FaultInjectingDos& faults() { return dos(); }
  // Leaves the heap with one free block of `keep` bytes (0: none) until the
  // test ends.
  void SqueezeHeap(uint32_t keep) { squeeze_.emplace(heap(), keep); }
  void ReleaseHeap() { squeeze_.reset(); }

 protected:
  void TearDown() override {
    squeeze_.reset();
    EngineTest::TearDown();
  }

  static void CreateHostDatabase(const std::string& name = "TEST", size_t key_count = 5,
                                 int32_t record_length = kHostRecordLength) {
    std::vector<KeyLayout> keys = HostKeys();
    keys.resize(key_count, KeyLayout{10, false});
    CreateDatabase(name, record_length, static_cast<uint16_t>(key_count), TableOf(keys));
    EXPECT_ISAM_OK();
  }

  static IsamDatabase* OpenOk(const std::string& name = "TEST", bool read_only = false) {
    IsamDatabase* db = nullptr;
    OpenDatabase(db, name, read_only, false, false, false);
    EXPECT_ISAM_OK();
    return db;
  }

  // A record of the host's length: first four bytes zero (live), then fill.
  static std::vector<uint8_t> Record(uint8_t fill, int32_t length = kHostRecordLength) {
    std::vector<uint8_t> r(static_cast<size_t>(length), fill);
    r[0] = r[1] = r[2] = r[3] = 0;
    return r;
  }

  static int32_t Insert(IsamDatabase* db, uint8_t fill) {
    const std::vector<uint8_t> r = Record(fill, db->Section(0).SlotSize);
    int32_t number = 0;
    InsertRecord(db, number, r.data());
    EXPECT_ISAM_OK();
    return number;
  }

  std::vector<Write> Writes() {
    std::vector<Write> writes;
    for (const platform::DosCall& c : dos().log()) {
      if (c.service == platform::DosService::kWrite) {
        writes.push_back({c.path, c.position, c.count});
      }
    }
    return writes;
  }

 private:
  std::optional<HeapSqueeze> squeeze_;
};

// Names the cases of a parameterised test after their `name` field.
// Concatenates file pieces.
inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace tsfx::engine::testing

#endif  // TSFX_TESTING_DATABASE_FIXTURE_H_

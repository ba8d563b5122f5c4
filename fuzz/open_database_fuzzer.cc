// Opens a database made of arbitrary bytes and works on it.
//
// Input: one options byte, then the data file, the index file and the
// journal, each as a 32-bit little-endian length and that many bytes (a
// length beyond the input takes what is left), then operations until the
// input ends. Options: bit 0 opens with journaling (an unfinished journal
// is rolled back first), bit 1 opens read-only, bit 2 leaves the index file
// out, bit 3 the journal.
//
// Each operation is a byte and its arguments: read, insert or remove a
// record, insert or remove a key (a new one or one inserted before), flush,
// count the records, check a tree. After every engine call the status must
// be a success or an engine code. A tree that checked sound before a key
// was inserted or removed successfully must check sound after it with one
// item more or less. At the end every tree is checked, the database closed,
// and no handle or heap block may be left.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/btree/tree_check.h"
#include "engine/isam/isam.h"
#include "fuzz/engine_fuzz_support.h"
#include "fuzz/fuzz_support.h"

namespace tsfx::fuzz {
namespace {

constexpr int kMaxOperations = 48;
constexpr int32_t kMaxRecordBuffer = 1 << 16;

struct StoredKey {
  int16_t key_number;
  int32_t record_number;
  std::string key;
};

// Small record numbers mostly; any 32-bit value after a marker byte.
int32_t RecordNumber(InputReader& in) {
  const uint8_t b = in.Byte();
  if (b < 0xF0) return b;
  return static_cast<int32_t>(in.Le32());
}

std::string KeyBytes(InputReader& in) {
  const size_t length = in.Byte() % 40;
  std::span<const uint8_t> bytes = in.Bytes(length);
  return std::string(bytes.begin(), bytes.end());
}

// A key number from 0 to KeyCount + 1: the ends are refused.
int16_t KeyNumber(InputReader& in, const engine::IsamDatabase& db) {
  return static_cast<int16_t>(in.Byte() % (db.KeyCount + 2));
}

bool ValidKey(const engine::IsamDatabase& db, int16_t k) { return k >= 1 && k <= db.KeyCount; }

// A key insertion or removal, with the tree checked before and after it.
void ChangeKey(engine::IsamDatabase* db, bool insert, const StoredKey& item,
               std::vector<StoredKey>& stored) {
  engine::TreeCheckResult before;
  const bool checked = ValidKey(*db, item.key_number);
  if (checked) before = engine::CheckKeySection(*db, item.key_number);
  if (insert) {
    engine::InsertKey(db, item.key_number, item.record_number, item.key);
    CheckEngineStatus("InsertKey");
  } else {
    engine::RemoveKey(db, item.key_number, item.record_number, item.key);
    CheckEngineStatus("RemoveKey");
  }
  const bool changed = engine::IsamSuccess;
  if (changed && insert) stored.push_back(item);
  if (!checked || !before.ok || !changed) return;
  const engine::TreeCheckResult after = engine::CheckKeySection(*db, item.key_number);
  CheckEngineStatus("CheckKeySection");
  TSFX_FUZZ_CHECK(after.ok, std::string(insert ? "InsertKey" : "RemoveKey") +
                                " broke a sound tree: " + after.problem);
  const size_t expected = insert ? before.items.size() + 1 : before.items.size() - 1;
  TSFX_FUZZ_CHECK(after.items.size() == expected, "the tree holds " +
                                                      std::to_string(after.items.size()) +
                                                      " items, not " + std::to_string(expected));
}

void RunOperations(engine::IsamDatabase*& db, InputReader& in) {
  std::vector<StoredKey> stored;
  const int32_t slot_size = db->Section(0).SlotSize;
  const bool records = slot_size > 0 && slot_size <= kMaxRecordBuffer;
  std::vector<uint8_t> record(records ? static_cast<size_t>(slot_size) : 0);
  for (int n = 0; n < kMaxOperations && !in.empty(); ++n) {
    switch (in.Byte() % 10) {
      case 0:
        if (!records) break;
        engine::ReadRecord(db, RecordNumber(in), record.data(), (in.Byte() & 1) != 0);
        CheckEngineStatus("ReadRecord");
        break;
      case 1: {
        if (!records) break;
        const uint8_t fill = in.Byte();
        for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(fill + i);
        int32_t record_number = -7;
        engine::InsertRecord(db, record_number, record.data());
        CheckEngineStatus("InsertRecord");
        break;
      }
      case 2:
        engine::RemoveRecord(db, RecordNumber(in));
        CheckEngineStatus("RemoveRecord");
        break;
      case 3:
      case 4: {
        StoredKey item;
        item.key_number = KeyNumber(in, *db);
        item.record_number = RecordNumber(in);
        item.key = KeyBytes(in);
        ChangeKey(db, true, item, stored);
        break;
      }
      case 5: {
        StoredKey item;
        item.key_number = KeyNumber(in, *db);
        item.record_number = RecordNumber(in);
        item.key = KeyBytes(in);
        ChangeKey(db, false, item, stored);
        break;
      }
      case 6: {
        if (stored.empty()) break;
        const size_t i = in.Byte() % stored.size();
        const StoredKey item = stored[i];
        stored.erase(stored.begin() + static_cast<std::ptrdiff_t>(i));
        ChangeKey(db, false, item, stored);
        break;
      }
      case 7:
        engine::FlushDatabase(db);
        CheckEngineStatus("FlushDatabase");
        break;
      case 8:
        (void)engine::UsedRecordCount(db);
        CheckEngineStatus("UsedRecordCount");
        break;
      case 9: {
        const int16_t k = KeyNumber(in, *db);
        if (!ValidKey(*db, k)) break;
        (void)engine::CheckKeySection(*db, k);
        CheckEngineStatus("CheckKeySection");
        break;
      }
    }
  }
}

void PlaceFile(const std::string& path, std::span<const uint8_t> bytes, bool absent) {
  if (absent) {
    RemoveHostFile(path);
  } else {
    WriteHostFile(path, bytes);
  }
}

}  // namespace
}  // namespace tsfx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tsfx;  // NOLINT(build/namespaces)
  fuzz::FuzzEngine& fe = fuzz::FuzzEngine::Get();
  fuzz::InputReader in(std::span<const uint8_t>(data, size));
  const uint8_t options = in.Byte();
  const bool journal = (options & 1) != 0;
  const bool read_only = (options & 2) != 0;
  std::span<const uint8_t> data_file = in.Bytes(in.Le32());
  std::span<const uint8_t> index_file = in.Bytes(in.Le32());
  std::span<const uint8_t> journal_file = in.Bytes(in.Le32());
  fuzz::PlaceFile(fe.FileName("DAT"), data_file, false);
  fuzz::PlaceFile(fe.FileName("IX"), index_file, (options & 4) != 0);
  fuzz::PlaceFile(fe.FileName("DIA"), journal_file, (options & 8) != 0);

  engine::IsamDatabase* db = nullptr;
  engine::OpenDatabase(db, fe.database_name(), read_only, read_only, journal, false);
  fuzz::CheckEngineStatus("OpenDatabase");
  if (engine::IsamSuccess) {
    TSFX_FUZZ_CHECK(db != nullptr, "an open that succeeded gave no handle");
    fuzz::RunOperations(db, in);
    fuzz::CheckAllKeySections(*db);
  } else {
    TSFX_FUZZ_CHECK(db == nullptr, "a failed open gave a handle");
  }
  fe.EndInput(db);
  return 0;
}

// The rebuild's key pass with a key builder that returns real keys: the keys
// it stores, the records it takes out again for a duplicate, and the
// duplicate-key log.
#include <algorithm>
#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/btree/tree_check.h"
#include "engine/core/status.h"
#include "engine/isam/isam.h"
#include "platform/dos/dos_services.h"
#include "rebuild/rebuild.h"
#include "testing/rebuild_fixture.h"

namespace tsfx::rebuild::testing {
namespace {

using engine::testing::HostFileExists;
using engine::testing::HostFileSize;
using engine::testing::ReadHostFile;
using engine::testing::WriteHostFile;
using platform::DosService;
namespace dos_error = platform::dos_error;

using Keys = std::array<std::string, kKeys>;
using TreeItems = std::vector<std::pair<std::string, int32_t>>;

constexpr size_t kIdOffset = 4;
constexpr size_t kFieldOffset = 8;
constexpr size_t kFieldLength = 30;

// A live record with an id byte and one blank-padded field per key.
Bytes KeyedRecord(int id, const Keys& keys) {
  Bytes r(kLength, ' ');
  std::fill(r.begin(), r.begin() + kFieldOffset, 0);
  r[kIdOffset] = static_cast<uint8_t>(id);
  for (size_t k = 0; k < keys.size(); ++k) {
    std::copy(keys[k].begin(), keys[k].end(), &r[kFieldOffset + k * kFieldLength]);
  }
  return r;
}

// Key k of a record: its field without the trailing blanks.
std::string FieldKey(const uint8_t* record, int16_t k) {
  const auto* field = record + kFieldOffset + static_cast<size_t>(k - 1) * kFieldLength;
  std::string key(field, field + kFieldLength);
  key.erase(key.find_last_not_of(' ') + 1);
  return key;
}

// Records 1..n whose keys are all different: "R<id>K<k>".
std::vector<Bytes> DistinctRecords(int n) {
  std::vector<Bytes> records;
  for (int id = 1; id <= n; ++id) {
    Keys keys;
    for (size_t k = 0; k < keys.size(); ++k) {
      keys[k] = 'R';
      keys[k] += std::to_string(id);
      keys[k] += 'K';
      keys[k] += std::to_string(k + 1);
    }
    records.push_back(KeyedRecord(id, keys));
  }
  return records;
}

// The host's key lengths; 'Y' allows duplicates in that key, 'N' does not.
engine::KeyLayoutTable Layout(const std::string& duplicates) {
  engine::KeyLayoutTable table{};
  const uint8_t lengths[kKeys] = {30, 15, 8, 20, 30};
  for (size_t k = 0; k < duplicates.size(); ++k) table[k] = {lengths[k], duplicates[k] == 'Y'};
  return table;
}

// One entry of the duplicate-key log.
Bytes LogEntry(const std::string& key, int key_number, const Bytes& record) {
  const std::string text = "Key " + key + "\r\nwith Number " + std::to_string(key_number) +
                           " duplicate!\r\nDump follows\r\n";
  Bytes entry(text.begin(), text.end());
  entry.insert(entry.end(), record.begin(), record.end());
  entry.push_back('\r');
  entry.push_back('\n');
  return entry;
}

class KeyPassTest : public RebuildTest {
 protected:
  // Rebuilds BASE from these records with keys taken from their fields;
  // every call of the key builder is noted as (record id, key number).
  void RebuildWithKeys(const std::vector<Bytes>& records, const std::string& duplicates) {
    WriteHostFile("BASE.DAT", OldFileImage(records));
    Rebuild(
        "BASE", KeepLive,
        [this](uint8_t* record, int16_t k) {
          builder_calls_.emplace_back(record[kIdOffset], k);
          if (on_key_) on_key_(record[kIdOffset], k);
          return FieldKey(record, k);
        },
        Layout(duplicates));
  }

  // The (key, record) pairs of every key section of the rebuilt database,
  // after the tree checker has passed each section.
  std::vector<TreeItems> StoredKeys() {
    std::vector<TreeItems> sections;
    engine::IsamDatabase* db = nullptr;
    engine::OpenDatabase(db, "BASE", false, false, false, false);
    EXPECT_ISAM_OK();
    if (db == nullptr) return sections;
    for (int k = 1; k <= kKeys; ++k) {
      const engine::TreeCheckResult check = engine::CheckKeySection(*db, k);
      EXPECT_TRUE(check.ok) << "key " << k << ": " << check.problem;
      sections.push_back(check.items);
    }
    engine::CloseDatabase(db);
    EXPECT_ISAM_OK();
    return sections;
  }

  // The sorted pairs of key k for the records of these ids.
  static TreeItems ExpectedItems(const std::vector<Bytes>& records, const std::vector<int>& ids,
                                 int16_t k) {
    TreeItems items;
    for (int id : ids) {
      items.emplace_back(FieldKey(records[static_cast<size_t>(id - 1)].data(), k), id);
    }
    std::sort(items.begin(), items.end());
    return items;
  }

  std::vector<std::pair<int, int16_t>> builder_calls_;
  std::function<void(int id, int16_t k)> on_key_;
};

TEST_F(KeyPassTest, DistinctKeysAreAllStoredAndNoLogIsWritten) {
  const Bytes old_log = {'e', 'a', 'r', 'l', 'i', 'e', 'r', '\r', '\n'};
  WriteHostFile("BASE.MSG", old_log);
  const std::vector<Bytes> records = DistinctRecords(4);

  RebuildWithKeys(records, "NNNNN");

  ASSERT_ISAM_OK();
  EXPECT_EQ(ReadHostFile("BASE.MSG"), old_log);
  EXPECT_EQ(ReadHostFile("BASE.DAT"), NewFileImage(records));
  const std::vector<TreeItems> stored = StoredKeys();
  ASSERT_EQ(stored.size(), static_cast<size_t>(kKeys));
  for (int16_t k = 1; k <= kKeys; ++k) {
    EXPECT_EQ(stored[static_cast<size_t>(k - 1)], ExpectedItems(records, {1, 2, 3, 4}, k));
  }
  // The count in the progress calls is the keys stored so far for the key.
  std::vector<HookCall> key_calls;
  for (const HookCall& call : hook_calls_) {
    if (std::get<0>(call) > 0) key_calls.push_back(call);
  }
  std::vector<HookCall> expected;
  for (int16_t k = 1; k <= kKeys; ++k) {
    for (int32_t j = 1; j <= 4; ++j) expected.emplace_back(k, j, j);
  }
  EXPECT_EQ(key_calls, expected);
}

TEST_F(KeyPassTest, TwoDuplicatesGiveOneLogWithTwoEntries) {
  std::vector<Bytes> records = DistinctRecords(4);
  records[2] = KeyedRecord(3, {"ALPHA", "R3K2", "R3K3", "R3K4", "R3K5"});
  records[0] = KeyedRecord(1, {"ALPHA", "R1K2", "R1K3", "R1K4", "R1K5"});
  records[3] = KeyedRecord(4, {"BETA", "R4K2", "R4K3", "R4K4", "R4K5"});
  records[1] = KeyedRecord(2, {"BETA", "R2K2", "R2K3", "R2K4", "R2K5"});

  RebuildWithKeys(records, "NYYYY");

  ASSERT_ISAM_OK();
  Bytes expected_log = LogEntry("ALPHA", 1, records[2]);
  const Bytes second = LogEntry("BETA", 1, records[3]);
  expected_log.insert(expected_log.end(), second.begin(), second.end());
  EXPECT_EQ(ReadHostFile("BASE.MSG"), expected_log);
  // Slots 3 and 4 were released in that order: the chain is 4 -> 3 -> end.
  Bytes data = NewFileImage(records);
  engine::PutInt32(&data[kLength * 3], -1);
  engine::PutInt32(&data[kLength * 4], 3);
  engine::PutInt32(&data[engine::data_header::kFirstFree], 4);
  engine::PutInt32(&data[engine::data_header::kFreeCount], 2);
  EXPECT_EQ(ReadHostFile("BASE.DAT"), data);
  const std::vector<TreeItems> stored = StoredKeys();
  ASSERT_EQ(stored.size(), static_cast<size_t>(kKeys));
  for (int16_t k = 1; k <= kKeys; ++k) {
    EXPECT_EQ(stored[static_cast<size_t>(k - 1)], ExpectedItems(records, {1, 2}, k));
  }
}

TEST_F(KeyPassTest, DuplicateInKey3TakesTheRecordOutOfEveryKey) {
  std::vector<Bytes> records = DistinctRecords(8);
  records[6] = KeyedRecord(7, {"R7K1", "R7K2", "R2K3", "R7K4", "R7K5"});

  RebuildWithKeys(records, "YYNYY");

  ASSERT_ISAM_OK();
  // Keys 1 and 2 of record 7 are built again to remove them; keys 4 and 5
  // never ask for record 7, yet reach record 8: the record count was taken
  // before the pass.
  std::vector<std::pair<int, int16_t>> expected_calls;
  for (int16_t k = 1; k <= kKeys; ++k) {
    for (int id = 1; id <= 8; ++id) {
      if (k > 3 && id == 7) continue;
      expected_calls.emplace_back(id, k);
      if (k == 3 && id == 7) {
        expected_calls.emplace_back(7, 1);
        expected_calls.emplace_back(7, 2);
      }
    }
  }
  EXPECT_EQ(builder_calls_, expected_calls);
  EXPECT_NE(std::find(hook_calls_.begin(), hook_calls_.end(), HookCall{3, 7, 6}),
            hook_calls_.end());
  EXPECT_NE(std::find(hook_calls_.begin(), hook_calls_.end(), HookCall{5, 8, 7}),
            hook_calls_.end());
  EXPECT_EQ(ReadHostFile("BASE.MSG"), LogEntry("R2K3", 3, records[6]));
  Bytes data = NewFileImage(records);
  engine::PutInt32(&data[kLength * 7], -1);
  engine::PutInt32(&data[engine::data_header::kFirstFree], 7);
  engine::PutInt32(&data[engine::data_header::kFreeCount], 1);
  EXPECT_EQ(ReadHostFile("BASE.DAT"), data);
  const std::vector<TreeItems> stored = StoredKeys();
  ASSERT_EQ(stored.size(), static_cast<size_t>(kKeys));
  for (int16_t k = 1; k <= kKeys; ++k) {
    EXPECT_EQ(stored[static_cast<size_t>(k - 1)], ExpectedItems(records, {1, 2, 3, 4, 5, 6, 8}, k));
  }
}

struct LogFailureCase {
  const char* name;
  DosService service;  // fails once, from the duplicate on
  uint16_t dos_error;
  int16_t code;
  int64_t log_size;  // -1: no log file

  friend void PrintTo(const LogFailureCase& c, std::ostream* os) { *os << c.name; }
};

class LogFailureTest : public KeyPassTest, public ::testing::WithParamInterface<LogFailureCase> {};

TEST_P(LogFailureTest, StopsTheRebuildWithTheIoResult) {
  const LogFailureCase& c = GetParam();
  std::vector<Bytes> records = DistinctRecords(2);
  records[1] = KeyedRecord(2, {"R1K1", "R2K2", "R2K3", "R2K4", "R2K5"});
  on_key_ = [&](int id, int16_t k) {
    if (id == 2 && k == 1) dos().FailNth(c.service, 1, c.dos_error);
  };

  RebuildWithKeys(records, "NYYYY");

  EXPECT_ISAM_ERROR(c.code);
  EXPECT_EQ(HostFileSize("BASE.MSG"), c.log_size);
  EXPECT_FALSE(HostFileExists("BASE.IX"));
  EXPECT_FALSE(HostFileExists("BASE.SAV"));
  EXPECT_EQ(ReadHostFile("BASE.DAT"), NewFileImage(records));
  EXPECT_EQ(dos().open_handles(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rebuild, LogFailureTest,
    ::testing::Values(
        LogFailureCase{"CannotCreate", DosService::kCreate, dos_error::kPathNotFound,
                       static_cast<int16_t>(engine::kErrLogBase + dos_error::kPathNotFound), -1},
        LogFailureCase{"CannotWrite", DosService::kWrite, dos_error::kAccessDenied,
                       static_cast<int16_t>(engine::kErrLogBase + dos_error::kAccessDenied), 0}),
    CaseName<LogFailureTest::ParamType>);

// A key insertion that fails for another reason than a duplicate stops the
// pass there with its code: no record is taken out, nothing is logged, and
// the index file is removed.
struct InsertFailureCase {
  const char* name;
  int id;             // the insertion of this record's key ...
  int16_t key;        // ... fails
  std::string given;  // the builder gives this key there ("": the record's own)
  bool fail_write;    // the next DOS write fails
  int16_t code;

  friend void PrintTo(const InsertFailureCase& c, std::ostream* os) { *os << c.name; }
};

class KeyInsertFailureTest : public KeyPassTest,
                             public ::testing::WithParamInterface<InsertFailureCase> {};

TEST_P(KeyInsertFailureTest, StopsThePassWithTheCode) {
  const InsertFailureCase& c = GetParam();
  std::vector<Bytes> records = DistinctRecords(3);
  if (!c.given.empty()) {
    Keys keys;
    for (int16_t k = 1; k <= kKeys; ++k) {
      keys[static_cast<size_t>(k - 1)] =
          k == c.key ? c.given : FieldKey(records[static_cast<size_t>(c.id - 1)].data(), k);
    }
    records[static_cast<size_t>(c.id - 1)] = KeyedRecord(c.id, keys);
  }
  on_key_ = [&](int id, int16_t k) {
    if (id == c.id && k == c.key && c.fail_write) {
      dos().FailNth(DosService::kWrite, 1, dos_error::kAccessDenied);
    }
  };

  RebuildWithKeys(records, "YYYYY");

  EXPECT_ISAM_ERROR(c.code);
  // The builder is not asked again after the failed insertion.
  ASSERT_FALSE(builder_calls_.empty());
  EXPECT_EQ(builder_calls_.back(), std::make_pair(c.id, c.key));
  EXPECT_FALSE(HostFileExists("BASE.MSG"));
  EXPECT_FALSE(HostFileExists("BASE.IX"));
  EXPECT_FALSE(HostFileExists("BASE.SAV"));
  EXPECT_EQ(ReadHostFile("BASE.DAT"), NewFileImage(records)) << "a record was taken out";
  EXPECT_EQ(dos().open_handles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rebuild, KeyInsertFailureTest,
                         ::testing::Values(
                             // Key 3 is 8 bytes long.
                             InsertFailureCase{"KeyLongerThanItsSection", 2, 3, "R2K3-TOO-LONG",
                                               false, engine::kErrKeyTooLong},
                             // The pass's first insertion writes (the data file's modified mark,
                             // the first row of pages).
                             InsertFailureCase{"DosFailureInTheInsertion", 1, 1, "", true,
                                               engine::kErrDosFailure}),
                         CaseName<KeyInsertFailureTest::ParamType>);

}  // namespace
}  // namespace tsfx::rebuild::testing

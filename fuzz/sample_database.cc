/*
 * Builds a database through the engine: create, open, insert records with three keys each, remove
 * every seventh record, close. SampleKey depends only on section and record number, so the removal
 * loop can rebuild the keys that were inserted. engine::IsamSuccess carries the outcome of each
 * step and stops both loops at the first failure.
 */
#include "fuzz/sample_database.h"

#include <cstdio>
#include <string>
#include <vector>

#include "engine/isam/isam.h"
#include "host/host_layout.h"

namespace tsfx::fuzz {

std::string SampleKey(int k, int32_t n) {
  char key[40];
  // Section 1 sorts by a scattered number so that splits fall anywhere.
  const auto scattered = static_cast<uint32_t>(n) * 2654435761u % 100000u;
  switch (k) {
    case 1:
      // The unsigned product wraps at 32 bits: n = 1 gives NAME35761, n = 2 gives NAME04226.
      std::snprintf(key, sizeof key, "NAME%05u", scattered);
      break;
    case 2:
      // Keys repeat every 17 records: 1 and 18 both give C001.
      std::snprintf(key, sizeof key, "C%03d", n % 17);
      break;
    default:
      std::snprintf(key, sizeof key, "%08d", n);
      break;
  }
  return key;
}

bool MakeSampleDatabase(const std::string& name, int32_t record_count) {
  engine::CreateDatabase(name, host::kRecordLength, host::kKeyCount, host::HostKeyLayoutTable());
  if (!engine::IsamSuccess) return false;
  engine::IsamDatabase* db = nullptr;
  engine::OpenDatabase(db, name, false, false, false, false);
  if (!engine::IsamSuccess) return false;
  std::vector<uint8_t> record(host::kRecordLength, ' ');
  for (int32_t i = 1; i <= record_count && engine::IsamSuccess; ++i) {
    for (int b = 0; b < 4; ++b) record[static_cast<size_t>(b)] = 0;
    std::snprintf(reinterpret_cast<char*>(record.data()) + 4, 32, "RECORD %06d", i);
    int32_t n = 0;
    engine::InsertRecord(db, n, record.data());
    for (int k = 1; k <= 3 && engine::IsamSuccess; ++k) {
      engine::InsertKey(db, static_cast<int16_t>(k), n, SampleKey(k, n));
    }
  }
  // Every seventh record goes, with its keys, into the free chain.
  for (int32_t n = 7; n <= record_count && engine::IsamSuccess; n += 7) {
    for (int k = 1; k <= 3 && engine::IsamSuccess; ++k) {
      engine::RemoveKey(db, static_cast<int16_t>(k), n, SampleKey(k, n));
    }
    // Runs only once all three keys are gone, so no key is left pointing to a removed record.
    if (engine::IsamSuccess) engine::RemoveRecord(db, n);
  }
  if (!engine::IsamSuccess) {
    engine::DiscardDatabase(db);
    return false;
  }
  engine::CloseDatabase(db);
  return engine::IsamSuccess;
}

}  // namespace tsfx::fuzz

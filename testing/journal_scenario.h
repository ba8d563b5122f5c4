// Support for the tests of journaled operations: a small two-key database,
// a workload of record and key operations that can be replayed from any
// state it passes through, and snapshots of what the engine reads in the
// files.
//
// A snapshot holds exactly the bytes the engine interprets: the data header,
// every slot in use whole and the link of every free slot, each key
// section's header (its reserved byte aside), the used part of every page
// reachable from the root and the link of every page in the free chain.
// Bytes the engine never reads again (stale items behind a page's used part,
// the old contents of a free slot, rows or slots beyond SlotCount) are left
// out, so two snapshots are equal exactly when the engine sees the same
// database.
#ifndef TSFX_TESTING_JOURNAL_SCENARIO_H_
#define TSFX_TESTING_JOURNAL_SCENARIO_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/data/database.h"

namespace tsfx::engine::testing {

inline constexpr char kJournalDbName[] = "JRNL";
inline constexpr int32_t kJournalRecordLength = 40;
inline constexpr int kJournalKeyCount = 2;

// Key 1: 8 bytes, duplicates allowed (pages are packed); key 2: 30 bytes,
// unique (the in-memory and on-disk forms coincide).
KeyLayoutTable JournalKeyLayout();
// Key text of (key number, n), distinct for distinct n, not in n's order.
std::string JournalKeyText(int key, int32_t n);
// The record stored for n: first four bytes zero (a live record), then text.
std::vector<uint8_t> JournalRecord(int32_t n);

// One operation of a workload.
struct JournalStep {
  enum Kind { kInsertRecord, kRemoveRecord, kInsertKey, kRemoveKey };
  Kind kind;
  int32_t n = 0;       // record number (records) or the key's n (keys)
  int key = 0;         // key number for key operations
  int32_t record = 0;  // record number carried by a key
  std::string Describe() const;
};
// Runs one step on an open database; the engine status tells the outcome.
// An insertion of a record whose slot differs from step.n fails with the
// status left successful but *slot_mismatch set.
void RunJournalStep(IsamDatabase* db, const JournalStep& step, bool* slot_mismatch = nullptr);

// Creates the database and opens it with journaling (nullptr on failure).
IsamDatabase* CreateJournaledDatabase();
IsamDatabase* OpenJournaledDatabase();
// Creates the database and opens it without journaling (nullptr on failure).
IsamDatabase* CreatePlainDatabase();

// What the engine reads from NAME.DAT and NAME.IX.
struct DatabaseSnapshot {
  std::vector<uint8_t> data_header;
  std::map<int32_t, std::vector<uint8_t>> slots;  // in use: the record; free: its link
  struct KeySection {
    std::vector<uint8_t> header;                          // reserved byte cleared
    std::map<int32_t, std::vector<uint8_t>> pages;        // reachable pages, used part
    std::vector<std::pair<int32_t, int32_t>> free_chain;  // (page, link)
    bool operator==(const KeySection&) const = default;
  };
  std::vector<KeySection> keys;
  std::string problem;  // the files could not be read as a database

  bool operator==(const DatabaseSnapshot&) const = default;
};
DatabaseSnapshot TakeSnapshot(const std::string& name = kJournalDbName);
// "" when equal, else the first difference in words.
std::string SnapshotDifference(const DatabaseSnapshot& expected, const DatabaseSnapshot& actual);

// The files of a database, saved and put back byte for byte.
struct SavedDatabaseFiles {
  std::vector<uint8_t> data, index, journal;
  bool had_journal = false;
};
SavedDatabaseFiles SaveDatabaseFiles(const std::string& name = kJournalDbName);
void RestoreDatabaseFiles(const SavedDatabaseFiles& files,
                          const std::string& name = kJournalDbName);

std::string JournalPath(const std::string& name = kJournalDbName);

// The index layout of the journal tests' database.
inline constexpr int32_t kJournalSectionStart[kJournalKeyCount + 1] = {0, 0, 1060};
inline constexpr int kJournalKeyLength[kJournalKeyCount + 1] = {0, 8, 30};
inline constexpr int32_t kJournalRowSize = 1060 + 2424;
inline int64_t JournalPagePosition(int key, int32_t page) {
  return int64_t{page} * kJournalRowSize + kJournalSectionStart[key];
}

// Read from the host file: a key section header (26 bytes) and the used
// part of a page (6 + ItemCount x (L + 9) bytes).
std::vector<uint8_t> KeyHeaderOnDisk(int key);
std::vector<uint8_t> PageOnDisk(int key, int32_t page);

// Journal records built byte by byte: a page record from the used part of a
// page as it lies on disk, and a header record.
std::vector<uint8_t> PageRecordBytes(int key, int32_t page, const std::vector<uint8_t>& used);
std::vector<uint8_t> HeaderRecordBytes(int key, const std::vector<uint8_t>& image, int32_t link);

}  // namespace tsfx::engine::testing

#endif  // TSFX_TESTING_JOURNAL_SCENARIO_H_

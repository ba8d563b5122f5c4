/*
 * Tests the database check by building small databases through the engine, damaging their files on
 * disk and comparing the findings and counts that come back. MakeDatabase writes and closes TEST,
 * a test then patches or cuts the files, and Check runs the inspection with the owner's layout and
 * expects a clean engine status afterwards. Single damages are rows of a parameter table run by
 * DamageTest, while cases with exact counts, callbacks or huge files have tests of their own. The
 * offset helpers turn slots and index pages into the file positions that the patches need.
 */
#include "engine/check/database_check.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "engine/isam/isam.h"
#include "engine/pager/page.h"
#include "testing/database_fixture.h"
#include "testing/other_program.h"

namespace tsfx::engine::check {
namespace {

using testing::kHostRecordLength;
using ::tsfx::testing::CorruptByte;

constexpr int kRecords = 40;
constexpr int kKeyed = 3;        // the key given real keys (length 8)
constexpr int kKeyedKeys = 200;  // two levels
constexpr int32_t kRowSize = 9206;
constexpr int32_t kKey3Start = 3918;
// Eight key bytes behind nine other bytes, so neighbouring items lie 17 bytes apart.
constexpr int kKey3ItemSize = 8 + 9;

// The record length and key count must be given here: with the defaults of 0 and -1 the check
// skips both comparisons, and the RecordLength and KeyCount damages would go unnoticed.
ExpectedLayout HostLayout() {
  return {kHostRecordLength, 5, testing::TableOf(testing::HostKeys())};
}

// Keeps the order and any duplicates, so comparing the result with a one-element list also proves
// that nothing else of that severity was reported.
std::vector<std::string> Codes(const DatabaseCheck& check, Severity severity) {
  std::vector<std::string> codes;
  for (const Finding& f : check.findings) {
    if (f.severity == severity) codes.push_back(f.code);
  }
  return codes;
}

// Slot 0 is the header record, so slot n ends where RecordOffset(n + 1) begins: 40 records fill 41
// record lengths.
int64_t RecordOffset(int32_t slot) { return int64_t{slot} * kHostRecordLength; }

// Key 3's pages in TEST.IX: its root and the root's first child (a leaf).
int64_t PageOffset(int32_t page) { return int64_t{page} * kRowSize + kKey3Start; }
// Items count from 1 and start 6 bytes into the page: item 2 lies at 6 + 17 = 23. Within an item,
// the damages below use +4 for the link to a child page and +9 for the first byte of the key.
int64_t ItemOffset(int32_t page, int i) { return PageOffset(page) + 6 + (i - 1) * kKey3ItemSize; }
// Read from the file on each call, because the root's page number is known only once the tree has
// been built. It sits 16 bytes into key 3's section header in row 0.
int32_t Root() {
  return testing::GetLe32(testing::ReadHostBytes("TEST.IX", kKey3Start + 16, 4), 0);
}
// Follows the link at +2 of the root, which stands before the first item. The result is a leaf
// only while the tree has exactly two levels, so a change to kKeyedKeys must keep that depth.
int32_t Leaf() {
  return testing::GetLe32(testing::ReadHostBytes("TEST.IX", PageOffset(Root()) + 2, 4), 0);
}

class DatabaseCheckTest : public testing::DatabaseTest {
 protected:
  // TEST: kRecords records, slots 5, 9 and 20 deleted (chain 20 -> 9 -> 5),
  // and, with keys, key 3 holding kKeyedKeys keys of records 1 ...
  void MakeDatabase(bool keys = false) {
    // The two variants exclude each other: with keys there are 200 records and none is removed,
    // without keys there are 40 records, three released slots and empty trees. Offsets computed
    // from kRecords fit only the second.
    CreateHostDatabase();
    IsamDatabase* db = OpenOk();
    for (int i = 1; i <= (keys ? kKeyedKeys : kRecords); ++i) Insert(db, static_cast<uint8_t>(i));
    if (keys) {
      for (int i = 1; i <= kKeyedKeys; ++i) {
        char key[9];
        // Zero padding makes the text order equal the number order, and the six characters fit the
        // key length of 8.
        std::snprintf(key, sizeof key, "k%05d", i);
        InsertKey(db, kKeyed, i, key);
        ASSERT_ISAM_OK();
      }
    } else {
      for (const int32_t slot : {5, 9, 20}) {
        RemoveRecord(db, slot);
        ASSERT_ISAM_OK();
      }
    }
    // The tests patch the files behind the engine's back, so the database has to be closed before
    // any damage is applied.
    CloseDatabase(db);
    ASSERT_ISAM_OK();
  }

  // Static so that a lambda without captures can call it, as the test with a file held by another
  // program does.
  static DatabaseCheck Check(const std::string& name = "TEST",
                             std::function<void(const DroppedRecord&)> dropped = nullptr) {
    CheckOptions options;
    options.layout = HostLayout();
    options.dropped = std::move(dropped);
    DatabaseCheck check = CheckDatabase(name, options);
    // Findings are results, not engine errors: the status must be reset even when the check met a
    // damaged or unreadable file.
    EXPECT_ISAM_OK();
    return check;
  }
};

TEST_F(DatabaseCheckTest, CleanDatabaseHasNoProblem) {
  MakeDatabase();
  const DatabaseCheck check = Check();
  EXPECT_EQ(Codes(check, Severity::kProblem), std::vector<std::string>{});
  EXPECT_EQ(Codes(check, Severity::kUnreadable), std::vector<std::string>{});
  EXPECT_FALSE(check.rebuild_advised());
  EXPECT_EQ(check.data.live, kRecords - 3);
  EXPECT_EQ(check.data.deleted, 3);
  EXPECT_EQ(check.data.suspect, 0);
  EXPECT_EQ(check.data.chain_length, 3);
  // All five key sections are reported although no key was inserted.
  EXPECT_EQ(check.index.keys.size(), 5u);
  EXPECT_EQ(check.journal.status, JournalStatus::kAbsent);
}

TEST_F(DatabaseCheckTest, CleanTreesHaveNoProblem) {
  MakeDatabase(/*keys=*/true);
  const DatabaseCheck check = Check();
  EXPECT_EQ(Codes(check, Severity::kProblem), std::vector<std::string>{});
  // The vector counts from 0, so key 3 is element 2. The depth of 2 also confirms what Leaf()
  // relies on.
  EXPECT_EQ(check.index.keys[kKeyed - 1].depth, 2);
}

TEST_F(DatabaseCheckTest, NeverChangesAFile) {
  MakeDatabase(/*keys=*/true);
  // A journal and a saved copy are added so that the check has four files to open instead of two.
  testing::WriteHostFile("TEST.DIA", {0});
  testing::WriteHostFile("TEST.SAV", testing::ReadHostFile("TEST.DAT"));
  // Forgets the calls made while the database was built, which do create and write files.
  dos().ClearLog();
  Check("TEST", [](const DroppedRecord&) {});
  for (const platform::DosCall& call : dos().log()) {
    EXPECT_TRUE(call.service != platform::DosService::kCreate &&
                call.service != platform::DosService::kWrite &&
                call.service != platform::DosService::kDelete &&
                call.service != platform::DosService::kRename &&
                call.service != platform::DosService::kCommit)
        << platform::DosServiceName(call.service) << " " << call.path;
  }
  EXPECT_EQ(dos().open_handles(), 0);
}

// One damage each, and the finding it must give.
struct Damage {
  const char* name;
  bool keys;
  // Runs after MakeDatabase. The table is built before any database exists, so offsets that depend
  // on Root() or Leaf() must be worked out inside the function.
  std::function<void()> apply;
  Severity severity;
  const char* code;
};

class DamageTest : public DatabaseCheckTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamageTest, IsReported) {
  MakeDatabase(GetParam().keys);
  GetParam().apply();
  const DatabaseCheck check = Check();
  std::vector<std::string> codes = Codes(check, GetParam().severity);
  // Searches the list instead of comparing it whole, since one damage may lead to further
  // findings.
  EXPECT_NE(std::find(codes.begin(), codes.end(), GetParam().code), codes.end())
      << ::testing::PrintToString(codes);
  // A damage that is a plain problem must not stop the check from reading the files to the end.
  if (GetParam().severity == Severity::kProblem) {
    EXPECT_EQ(Codes(check, Severity::kUnreadable), std::vector<std::string>{});
  }
}

// Loads the whole file into memory, so it suits small files only. A size above the current one
// would append zeros.
void TruncateHostFile(const char* path, int64_t size) {
  std::vector<uint8_t> bytes = testing::ReadHostFile(path);
  bytes.resize(static_cast<size_t>(size));
  testing::WriteHostFile(path, bytes);
}

// Some cases traced: linking slot 5 to 9 gives 9 -> 5 -> 9, a cycle; a link of 47 exceeds the 40
// slots; a FreeCount of 4 disagrees with a chain of 3. Cutting at RecordOffset(40) leaves 39 slots
// against a header count of 40. 'X' in a live record reads as link 88, which is out of range,
// while 2 is in range and is exposed only by the intact chain. A zero in the second leaf key sorts
// it before the first. A missing data file is a problem if a saved copy exists, otherwise
// unreadable.
INSTANTIATE_TEST_SUITE_P(
    OneEach, DamageTest,
    ::testing::Values(
        // The chain is 20 -> 9 -> 5: slot 5 links back to 9.
        Damage{"FreeChainCycle", false, [] { testing::PutLe32At("TEST.DAT", RecordOffset(5), 9); },
               Severity::kProblem, "free-chain-cycle"},
        Damage{"FreeChainLinkOutOfRange", false,
               [] { testing::PutLe32At("TEST.DAT", RecordOffset(9), kRecords + 7); },
               Severity::kProblem, "free-chain-range"},
        Damage{"WrongFreeCount", false, [] { testing::PutLe32At("TEST.DAT", 4, 4); },
               Severity::kProblem, "free-count"},
        Damage{"TruncatedLastRecord", false,
               [] { TruncateHostFile("TEST.DAT", RecordOffset(kRecords + 1) - 100); },
               Severity::kProblem, "partial-record"},
        Damage{"SlotCountAboveTheFile", false,
               [] { TruncateHostFile("TEST.DAT", RecordOffset(kRecords)); }, Severity::kProblem,
               "slot-count"},
        Damage{"ModifiedFlag", false, [] { CorruptByte("TEST.DAT", 20, 1); }, Severity::kProblem,
               "modified"},
        Damage{"SuspectRecord", false, [] { CorruptByte("TEST.DAT", RecordOffset(7), 'X'); },
               Severity::kProblem, "suspect-records"},
        // Slot 7 is live; its first byte damaged into 2 reads like a free
        // link, but the chain is whole and holds FreeCount slots.
        Damage{"LiveRecordWithAPlausibleLink", false,
               [] { CorruptByte("TEST.DAT", RecordOffset(7), 2); }, Severity::kProblem,
               "suspect-records"},
        Damage{"RecordLength", false, [] { testing::PutLe32At("TEST.DAT", 12, 220); },
               Severity::kProblem, "record-length"},
        Damage{"KeyCount", false, [] { CorruptByte("TEST.DAT", 16, 4); }, Severity::kProblem,
               "key-count"},
        Damage{"IndexPageOutOfOrder", true,
               [] { CorruptByte("TEST.IX", ItemOffset(Leaf(), 2) + 9, 0); }, Severity::kProblem,
               "tree"},
        Damage{"PageReachedTwice", true,
               [] { testing::PutLe32At("TEST.IX", ItemOffset(Root(), 1) + 4, Leaf()); },
               Severity::kProblem, "tree"},
        Damage{"KeyOfADeletedRecord", true, [] { CorruptByte("TEST.DAT", RecordOffset(3), 1); },
               Severity::kProblem, "key-record"},
        Damage{"IndexPartialRow", false, [] { TruncateHostFile("TEST.IX", kRowSize - 10); },
               Severity::kProblem, "index-short"},
        Damage{"IndexMissing", false, [] { std::remove("TEST.IX"); }, Severity::kProblem,
               "index-missing"},
        Damage{"JournalWithAnUnfinishedChange", false,
               [] {
                 std::vector<uint8_t> journal(1 + 34, 0);
                 PutUint16(&journal[1], 1000);
                 testing::WriteHostFile("TEST.DIA", journal);
               },
               Severity::kProblem, "journal-unfinished"},
        Damage{"InterruptedRebuildPair", false,
               [] {
                 // The copy must be taken before the data file is cut, or both would be
                 // incomplete.
                 testing::WriteHostFile("TEST.SAV", testing::ReadHostFile("TEST.DAT"));
                 TruncateHostFile("TEST.DAT", RecordOffset(11));
                 // The slot count is set to the 10 slots left after the cut, so the header agrees
                 // with the file's size as in a rebuild stopped midway.
                 testing::PutLe32At("TEST.DAT", 8, 10);
                 CorruptByte("TEST.DAT", 20, 1);
               },
               Severity::kProblem, "saved-copy"},
        Damage{"SavedCopyAlone", false, [] { std::rename("TEST.DAT", "TEST.SAV"); },
               Severity::kProblem, "data-missing"},
        Damage{"NoDataFile", false, [] { std::remove("TEST.DAT"); }, Severity::kUnreadable,
               "data-missing"}),
    [](const ::testing::TestParamInfo<Damage>& p) { return std::string(p.param.name); });

TEST_F(DatabaseCheckTest, SuspectRecordsAreToldApartFromDeletedOnes) {
  MakeDatabase();
  CorruptByte("TEST.DAT", RecordOffset(7), 'X');
  std::vector<std::pair<int32_t, bool>> dropped;
  const DatabaseCheck check = Check("TEST", [&](const DroppedRecord& r) {
    EXPECT_EQ(r.bytes.size(), static_cast<size_t>(kHostRecordLength));
    dropped.emplace_back(r.slot, r.on_free_chain);
  });
  EXPECT_EQ(check.data.suspect, 1);
  EXPECT_EQ(check.data.suspect_slots, std::vector<int32_t>{7});
  EXPECT_EQ(check.data.deleted, 3);
  EXPECT_EQ(check.data.live, kRecords - 4);
  // Records arrive in slot order, not in chain order (20, 9, 5), with the suspect slot 7 in its
  // place among the deleted ones.
  EXPECT_EQ(dropped,
            (std::vector<std::pair<int32_t, bool>>{{5, true}, {7, false}, {9, true}, {20, true}}));
}

TEST_F(DatabaseCheckTest, InterruptedRebuildPointsAtTheSavedCopy) {
  MakeDatabase();
  testing::WriteHostFile("TEST.SAV", testing::ReadHostFile("TEST.DAT"));
  TruncateHostFile("TEST.DAT", RecordOffset(11));
  testing::PutLe32At("TEST.DAT", 8, 10);
  CorruptByte("TEST.DAT", 20, 1);
  const DatabaseCheck check = Check();
  // The saved copy still has its 37 live records while the data file holds 10 slots and is marked
  // modified, so a rebuild has to read from the copy.
  EXPECT_EQ(check.complete, CompleteFile::kSave);
  EXPECT_EQ(check.save.live, kRecords - 3);
  EXPECT_EQ(check.data.slots_present, 10);
  EXPECT_EQ(check.rebuild_source().path, "TEST.SAV");
  EXPECT_TRUE(check.rebuild_advised());
}

TEST_F(DatabaseCheckTest, AFileHeldByAnotherProgramIsUnreadable) {
  MakeDatabase();
  const bool held = ::tsfx::testing::WhileAnotherProgram(
      [] { return ::tsfx::testing::HoldFlock("TEST.DAT", LOCK_EX); },
      [] {
        const DatabaseCheck check = Check();
        // The exclusive lock conflicts with the check's shared open, and this must give one
        // finding, not a series of follow-up errors.
        EXPECT_EQ(Codes(check, Severity::kUnreadable), std::vector<std::string>{"in-use"});
      });
  EXPECT_TRUE(held);
}

TEST_F(DatabaseCheckTest, AFailedReadIsUnreadable) {
  MakeDatabase();
  // The saved copy's absence costs no read: the second read is the record pass.
  dos().FailNth(platform::DosService::kRead, 2, platform::dos_error::kGeneralFailure);
  const DatabaseCheck check = Check();
  EXPECT_EQ(Codes(check, Severity::kUnreadable), std::vector<std::string>{"read-failed"});
  // The handle has to be closed on the failure path too.
  EXPECT_EQ(dos().open_handles(), 0);
}

// A findings' text, "" when the code is not found.
std::string TextOf(const DatabaseCheck& check, const std::string& code) {
  for (const Finding& f : check.findings) {
    if (f.code == code) return f.text;
  }
  // An empty text contains none of the phrases the tests search for, so a missing finding fails
  // the test.
  return "";
}

// 600 records, every tenth released (a whole chain of 60), the file then cut
// to 500 slots and 100 bytes: the chain's head and some links point beyond
// the end, and the released slots cut off from it still start with valid
// free links.
TEST_F(DatabaseCheckTest, ACutFileCallsNoReleasedSlotSuspect) {
  CreateHostDatabase();
  IsamDatabase* db = OpenOk();
  for (int i = 1; i <= 600; ++i) Insert(db, static_cast<uint8_t>(i));
  // Releasing in ascending order builds the chain 600 -> 590 -> ... -> 10, with FirstFree at 600.
  for (int32_t slot = 10; slot <= 600; slot += 10) {
    RemoveRecord(db, slot);
    ASSERT_ISAM_OK();
  }
  CloseDatabase(db);
  ASSERT_ISAM_OK();
  TruncateHostFile("TEST.DAT", RecordOffset(501) + 100);
  const DatabaseCheck check = Check();
  EXPECT_EQ(check.data.suspect, 0);
  EXPECT_EQ(check.data.deleted, 50);
  // FirstFree is 600 and the file ends at slot 500, so the walk fails at its first step and none
  // of the 50 remaining released slots is reached. They count as deleted because their own links,
  // such as 500 -> 490, are still valid.
  EXPECT_EQ(check.data.deleted_cut_off, 50);
  EXPECT_EQ(check.data.live, 450);
  EXPECT_EQ(check.data.slots_present, 500);
  EXPECT_EQ(check.data.trailing_bytes, 100);
  EXPECT_NE(TextOf(check, "free-chain-range").find("beyond the end of the file (500 slots"),
            std::string::npos)
      << TextOf(check, "free-chain-range");
  EXPECT_TRUE(check.rebuild_advised());
}

// The header's 21 bytes garbled: every range from the file's size, the index
// checked against the owner's five keys, and the released slots still
// deleted.
TEST_F(DatabaseCheckTest, AGarbledHeaderGivesWayToTheFileAndTheOwnersLayout) {
  MakeDatabase();
  // Four such bytes read as a negative 32-bit number, and the key count becomes 222.
  for (int i = 0; i < data_header::kSize; ++i) CorruptByte("TEST.DAT", i, 0xDE);
  const DatabaseCheck check = Check();
  EXPECT_EQ(check.data.suspect, 0);
  EXPECT_EQ(check.data.deleted, 3);
  EXPECT_EQ(check.data.live, kRecords - 3);
  EXPECT_NE(TextOf(check, "free-chain-range").find("outside 1 .. 40 "), std::string::npos)
      << TextOf(check, "free-chain-range");
  EXPECT_NE(TextOf(check, "key-count").find("checked against the 5"), std::string::npos)
      << TextOf(check, "key-count");
  EXPECT_EQ(check.index.keys.size(), 5u);
  for (const Finding& f : check.findings) {
    // A range built from the garbled slot count would show a negative upper end.
    EXPECT_EQ(f.text.find("1 .. -"), std::string::npos) << "a range from the header: " << f.text;
  }
}

// A data file of 0 to 220 bytes holds no record: no rebuild is advised (it
// would fail with 10070), whatever else is wrong.
TEST_F(DatabaseCheckTest, AFileShorterThanARecordHoldsNothingToSave) {
  // The sizes lie on both sides of the 21-byte header and just below one record. At 0 and 20 the
  // modified flag at offset 20 is cut away; at 21 and 220 it survives and still must not lead to
  // advice to rebuild.
  for (const int64_t size : {0, 20, 21, 220}) {
    SCOPED_TRACE(size);
    MakeDatabase();
    CorruptByte("TEST.DAT", 20, 1);  // marked modified as well
    TruncateHostFile("TEST.DAT", size);
    const DatabaseCheck check = Check();
    EXPECT_TRUE(check.data.no_record);
    EXPECT_FALSE(check.rebuild_advised());
    EXPECT_NE(TextOf(check, "header-short").find("no record to save"), std::string::npos);
    // With no usable header the record length has to come from the owner's layout.
    EXPECT_EQ(check.data.record_length, kHostRecordLength);
  }
}

// A data file beyond 2 GiB, and one beyond 4 GiB, as sparse files (no disk
// used): the size in 64 bits, the first read to the end, the second reported
// beyond the engine's reach and not read; the index looked at either way.
TEST_F(DatabaseCheckTest, LargeFilesAreMeasuredIn64Bits) {
  struct Case {
    int64_t size;
    bool beyond;
  };
  // The first size is above 2^31 but below the limit of 4294967295 bytes; the second, 5368709120,
  // is above it.
  for (const Case c : {Case{(int64_t{3} << 30) + 17, false}, Case{int64_t{5} << 30, true}}) {
    SCOPED_TRACE(c.size);
    MakeDatabase();
    // Extends the file without writing data, which TruncateHostFile could not do without holding
    // gigabytes in memory.
    ASSERT_EQ(::truncate("TEST.DAT", static_cast<off_t>(c.size)), 0);
    const DatabaseCheck check = Check();
    EXPECT_EQ(check.data.size, c.size);
    EXPECT_EQ(check.data.beyond_reach, c.beyond);
    EXPECT_EQ(check.index.present, true);
    EXPECT_EQ(check.index.size, kRowSize);
    if (c.beyond) {
      EXPECT_NE(TextOf(check, "beyond-reach").find("more than the 4294967295 bytes"),
                std::string::npos);
      EXPECT_FALSE(check.rebuild_advised());
      EXPECT_FALSE(check.data.read);
    } else {
      EXPECT_TRUE(check.data.read);
      // One record length is taken off for the header record.
      EXPECT_EQ(check.data.slots_present, c.size / kHostRecordLength - 1);
      EXPECT_EQ(check.data.trailing_bytes, c.size % kHostRecordLength);
      EXPECT_EQ(check.data.deleted, 3);
      EXPECT_EQ(check.data.suspect, 0);
      // The added space reads as zeros, and a slot whose first four bytes are zero counts as live.
      EXPECT_EQ(check.data.live, check.data.slots_present - 3);
      // Read to its end, but more live records than a rebuilt file holds.
      EXPECT_TRUE(check.data.too_many_to_rebuild);
      EXPECT_FALSE(check.rebuild_advised());
    }
    std::remove("TEST.DAT");
  }
}

}  // namespace
}  // namespace tsfx::engine::check

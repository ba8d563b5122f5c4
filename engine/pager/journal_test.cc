// The journal's records, its reset and commit, and the rollback: what it
// replays, where it stops, what it refuses.
#include "engine/pager/journal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/tree_check.h"
#include "engine/core/isam_file.h"
#include "engine/core/status.h"
#include "engine/data/commit.h"
#include "engine/data/slots.h"
#include "engine/isam/isam.h"
#include "engine/pager/page_pool.h"
#include "testing/engine_test_support.h"
#include "testing/journal_scenario.h"

namespace tsfx::engine {
namespace {

using platform::DosCall;
using platform::DosService;
using testing::CaseName;
using testing::CorruptByte;
using testing::EngineTest;
using testing::HostFileExists;
using testing::ReadHostFile;
using testing::WriteHostFile;

constexpr uint16_t kAccessDenied = platform::dos_error::kAccessDenied;

std::string Ix() { return std::string(testing::kJournalDbName) + ".IX"; }
std::string Dia() { return testing::JournalPath(); }

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::vector<uint8_t> kFirstByteOnly = {kJournalFirstByte};

class JournalTest : public EngineTest {
 protected:
  using EngineTest::EngineTest;

  void TearDown() override {
    if (db_ != nullptr) CloseDatabase(db_);
    EngineTest::TearDown();
  }

  // Creates the database with records 1 .. records and keys 1 .. key1_count
  // and 1 .. key2_count (key n carries record n), without journaling, and
  // opens it again with journaling.
  void Build(int key1_count, int key2_count = 0, int records = 0) {
    db_ = testing::CreatePlainDatabase();
    ASSERT_NE(db_, nullptr) << testing::DescribeStatus();
    for (int32_t n = 1; n <= records; ++n) {
      testing::RunJournalStep(db_, {testing::JournalStep::kInsertRecord, n});
      ASSERT_ISAM_OK();
    }
    for (int32_t n = 1; n <= key1_count; ++n) {
      InsertKey(db_, 1, n, testing::JournalKeyText(1, n));
      ASSERT_ISAM_OK();
    }
    for (int32_t n = 1; n <= key2_count; ++n) {
      InsertKey(db_, 2, n, testing::JournalKeyText(2, n));
      ASSERT_ISAM_OK();
    }
    Reopen();
  }

  void Reopen(bool journal = true) {
    if (db_ != nullptr) CloseDatabase(db_);
    ASSERT_ISAM_OK();
    OpenDatabase(db_, testing::kJournalDbName, false, false, journal, false);
    ASSERT_ISAM_OK();
  }

  void Close() {
    CloseDatabase(db_);
    ASSERT_ISAM_OK();
  }

  std::vector<uint8_t> Journal() { return ReadHostFile(Dia()); }

  // Replaces the journal's contents behind the engine's open handle.
  void WriteJournal(const std::vector<uint8_t>& bytes) { WriteHostFile(Dia(), bytes); }

  // The calls made on the files whose names end with tail.
  std::vector<DosCall> CallsOn(const std::string& tail) {
    std::vector<DosCall> calls;
    for (const DosCall& c : dos().log()) {
      if (EndsWith(c.path, tail)) calls.push_back(c);
    }
    return calls;
  }

  IsamDatabase* db_ = nullptr;
};

// ---------------------------------------------------------------------------
// The journal file and its records.

TEST_F(JournalTest, CreatedJournalIsOneClosedByte) {
  IsamFile file;
  InitFile(file, "NEW.DIA");
  ASSERT_TRUE(CreateJournalFile(file)) << testing::DescribeStatus();
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(ReadHostFile("NEW.DIA"), kFirstByteOnly);
  EXPECT_EQ(dos().open_handles(), 0);
}

TEST_F(JournalTest, FailedJournalCreationLeavesNoHandleOpen) {
  IsamFile file;
  InitFile(file, "NEW.DIA");
  dos().FailNth(DosService::kWrite, 1, kAccessDenied);
  EXPECT_FALSE(CreateJournalFile(file));
  EXPECT_ISAM_ERROR(kErrDosFailure);
  EXPECT_EQ(LastDosError, kAccessDenied);
  EXPECT_EQ(dos().open_handles(), 0);
}

TEST_F(JournalTest, OpeningWithJournalingCreatesAOneByteJournal) {
  Build(0);
  EXPECT_EQ(Journal(), kFirstByteOnly);
  EXPECT_TRUE(db_->Journaling);
  Close();
  EXPECT_EQ(Journal(), kFirstByteOnly);  // closing keeps it
  Reopen(/*journal=*/false);
  EXPECT_FALSE(HostFileExists(Dia()));  // a plain open deletes a clean one
}

struct PageRecordCase {
  const char* name;
  int key;
  int keys;  // stored in the section; 63 and more give a two-level tree
};

class JournalPageRecordTest : public JournalTest,
                              public ::testing::WithParamInterface<PageRecordCase> {};

// The record is the page's used part with the key number over the first half
// of LeftChild, followed by page number and LeftChild; the buffer is left as
// it was and the node is marked journaled.
TEST_P(JournalPageRecordTest, RecordsThePageAsOnDisk) {
  const PageRecordCase& c = GetParam();
  c.key == 1 ? Build(c.keys) : Build(0, c.keys);
  const int32_t root = db_->Section(c.key).RootPage;
  PageBuffer* page = FetchPage(*db_, root, c.key);
  ASSERT_NE(page, nullptr) << testing::DescribeStatus();
  const PageBuffer before = *page;
  const int length = testing::kJournalKeyLength[c.key];

  ASSERT_TRUE(JournalPage(*db_, *page)) << testing::DescribeStatus();

  const std::vector<uint8_t> used = testing::PageOnDisk(c.key, root);
  const std::vector<uint8_t> record = testing::PageRecordBytes(c.key, root, used);
  EXPECT_EQ(record.size(), 14u + page->ItemCount() * static_cast<size_t>(length + 9));
  EXPECT_EQ(Journal(), Concat({kFirstByteOnly, record}));
  EXPECT_TRUE(NodeOf(*page).Journaled);
  EXPECT_EQ(page->ItemCount(), before.ItemCount());
  EXPECT_EQ(page->LeftChild(), before.LeftChild());
  for (int i = 1; i <= before.ItemCount(); ++i) {
    const auto& a = page->Item(i).bytes;
    const auto& b = before.Item(i).bytes;
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + length + 9, b.begin())) << "item " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, JournalPageRecordTest,
    ::testing::Values(
        PageRecordCase{"OneItemPacked", 1, 1}, PageRecordCase{"FullPagePacked", 1, 62},
        PageRecordCase{"InnerPagePacked", 1, 63}, PageRecordCase{"OneItemUnpacked", 2, 1},
        // 2432 bytes: the trailer fills the buffer's scratch exactly.
        PageRecordCase{"FullPageUnpacked", 2, 62}, PageRecordCase{"InnerPageUnpacked", 2, 63}),
    CaseName<PageRecordCase>);

TEST_F(JournalTest, HeaderRecordHoldsKeyImageAndLink) {
  Build(3, 0, 2);
  const KeySectionHeaderImage image = SectionHeaderImage(*db_, 1);
  ASSERT_TRUE(JournalHeader(*db_, 1, image, 7));
  const std::vector<uint8_t> image_bytes(image.begin(), image.end());
  EXPECT_EQ(image_bytes, [] {
    auto h = testing::KeyHeaderOnDisk(1);
    h[key_header::kReserved] = 0;
    return h;
  }());
  EXPECT_EQ(Journal(), Concat({kFirstByteOnly, testing::HeaderRecordBytes(1, image_bytes, 7)}));
  EXPECT_EQ(Journal().size(), 1u + kJournalHeaderRecordSize);

  // The data section's image has the key header's layout.
  const KeySectionHeaderImage data = SectionHeaderImage(*db_, 0);
  EXPECT_EQ(GetInt32(&data[key_header::kFirstFree]), -1);
  EXPECT_EQ(GetInt32(&data[key_header::kFreeCount]), 0);
  EXPECT_EQ(GetInt32(&data[key_header::kSlotCount]), 2);
  EXPECT_EQ(GetInt32(&data[key_header::kSlotSize]), testing::kJournalRecordLength);
  EXPECT_EQ(GetInt32(&data[key_header::kRootPage]), 0);
}

TEST_F(JournalTest, ResetTruncatesToTheFirstByteAndCommits) {
  Build(3);
  ASSERT_TRUE(JournalHeader(*db_, 1, SectionHeaderImage(*db_, 1), kNoChainLink));
  dos().ClearLog();
  ASSERT_TRUE(ResetJournal(*db_)) << testing::DescribeStatus();
  EXPECT_EQ(Journal(), kFirstByteOnly);
  std::vector<std::string> steps;
  for (const DosCall& c : CallsOn(".DIA")) {
    std::ostringstream step;
    step << platform::DosServiceName(c.service);
    if (c.service == DosService::kWrite) step << " " << c.position << "+" << c.count;
    steps.push_back(step.str());
  }
  std::ostringstream expected;
  const char* seek = platform::DosServiceName(DosService::kSeek);
  const char* write = platform::DosServiceName(DosService::kWrite);
  expected << seek << "|" << write << " 0+1|" << seek << "|" << write << " 1+0|"
           << platform::DosServiceName(DosService::kCommit);
  std::string joined;
  for (const std::string& step : steps) joined += (joined.empty() ? "" : "|") + step;
  EXPECT_EQ(joined, expected.str());
}

// Without the commit service and with duplication refused, the commit
// closes and reopens the journal; its position is then its end again.
TEST_F(JournalTest, CommitThatReopensTheJournalReturnsToItsEnd) {
  Build(3);
  ASSERT_TRUE(JournalHeader(*db_, 1, SectionHeaderImage(*db_, 1), kNoChainLink));
  Engine.commit_available = false;
  dos().RefuseDuplicate(true);
  dos().ClearLog();
  ASSERT_TRUE(CommitJournalToDisk(*db_)) << testing::DescribeStatus();
  const std::vector<DosCall> calls = CallsOn(".DIA");
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[calls.size() - 3].service, DosService::kClose);
  EXPECT_EQ(calls[calls.size() - 2].service, DosService::kOpen);
  EXPECT_EQ(calls.back().service, DosService::kSeek);
  EXPECT_EQ(calls.back().result.ax, 1 + kJournalHeaderRecordSize);
  ASSERT_TRUE(JournalHeader(*db_, 2, SectionHeaderImage(*db_, 2), kNoChainLink));
  EXPECT_EQ(Journal().size(), 1u + 2 * kJournalHeaderRecordSize);
  EXPECT_EQ(Journal()[0], kJournalFirstByte);
  Engine.commit_available = true;
}

// ---------------------------------------------------------------------------
// Rollback.

TEST_F(JournalTest, RollbackOfAnEmptyJournalChangesNothing) {
  Build(70, 5, 3);
  const testing::DatabaseSnapshot before = testing::TakeSnapshot();
  dos().ClearLog();
  ASSERT_TRUE(RollbackDatabase(*db_)) << testing::DescribeStatus();
  EXPECT_ISAM_OK();
  for (const char* file : {".IX", ".DAT"}) {
    for (const DosCall& c : CallsOn(file)) EXPECT_NE(c.service, DosService::kWrite) << file;
  }
  EXPECT_EQ(testing::SnapshotDifference(before, testing::TakeSnapshot()), "");
  EXPECT_EQ(Journal(), kFirstByteOnly);
}

// Before-images written by the journal itself are put back: the page and the
// header from the records, a header changed only in memory from its file.
TEST_F(JournalTest, RollbackPutsBackWhatTheJournalRecorded) {
  Build(70, 5);
  const testing::DatabaseSnapshot before = testing::TakeSnapshot();
  const int32_t root = db_->Section(1).RootPage;
  PageBuffer* page = FetchPage(*db_, root, 1);
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(JournalPage(*db_, *page));
  ASSERT_TRUE(JournalHeader(*db_, 1, SectionHeaderImage(*db_, 1), kNoChainLink));
  ASSERT_TRUE(CommitJournalToDisk(*db_));

  // A change half done: the page in the pool and on disk, both headers in
  // memory, key 1's header on disk.
  page->Item(1).SetKey("ZZZ");
  MarkPageDirty(*page);
  ASSERT_TRUE(WritePage(*page, false));
  db_->Section(1).StoredKeyCount += 5;
  db_->Section(1).RootPage = 2;
  ASSERT_TRUE(WriteSectionHeader(*db_, 1));
  db_->Section(2).StoredKeyCount += 3;
  db_->Section(2).HeaderDirty = true;
  ASSERT_NE(testing::SnapshotDifference(before, testing::TakeSnapshot()), "");

  ASSERT_TRUE(RollbackDatabase(*db_)) << testing::DescribeStatus();
  EXPECT_EQ(testing::SnapshotDifference(before, testing::TakeSnapshot()), "");
  EXPECT_EQ(Journal(), kFirstByteOnly);
  EXPECT_EQ(db_->Section(1).StoredKeyCount, 70);
  EXPECT_EQ(db_->Section(2).StoredKeyCount, 5);
  EXPECT_FALSE(db_->Section(2).HeaderDirty);
  for (int key = 1; key <= 2; ++key) {
    const TreeCheckResult check = CheckKeySection(*db_, key);
    EXPECT_TRUE(check.ok) << check.problem;
  }
}

// A slot taken from the free chain gets back the link it held, even though
// its first bytes were overwritten since.
TEST_F(JournalTest, RollbackReturnsATakenSlotToTheFreeChain) {
  Build(0, 0, 4);
  RemoveRecord(db_, 3);
  ASSERT_ISAM_OK();
  RemoveRecord(db_, 1);  // chain 1 -> 3 -> -1
  ASSERT_ISAM_OK();
  const testing::DatabaseSnapshot before = testing::TakeSnapshot();

  const KeySectionHeaderImage image = SectionHeaderImage(*db_, 0);
  int32_t slot = 0;
  ASSERT_TRUE(AllocateSlot(*db_, slot, 0));
  ASSERT_EQ(slot, 1);
  ASSERT_TRUE(JournalHeader(*db_, 0, image, db_->Section(0).FirstFree));
  ASSERT_TRUE(CommitJournalToDisk(*db_));
  const std::vector<uint8_t> record = testing::JournalRecord(9);
  ASSERT_TRUE(WriteAt(db_->DataFile, slot * testing::kJournalRecordLength,
                      testing::kJournalRecordLength, record.data()));
  ASSERT_TRUE(WriteDataHeaderAndCommit(*db_));

  ASSERT_TRUE(RollbackDatabase(*db_)) << testing::DescribeStatus();
  EXPECT_EQ(testing::SnapshotDifference(before, testing::TakeSnapshot()), "");
  EXPECT_EQ(db_->Section(0).FirstFree, 1);
  EXPECT_EQ(db_->Section(0).FreeCount, 2);
  int32_t again = 0;
  InsertRecord(db_, again, record.data());
  ASSERT_ISAM_OK();
  EXPECT_EQ(again, 1);
  InsertRecord(db_, again, record.data());
  ASSERT_ISAM_OK();
  EXPECT_EQ(again, 3);
}

// An operation that takes two slots from the free chain records each with
// its link; the header keeps the first image, the second slot gets its link
// back too.
TEST_F(JournalTest, RollbackReturnsEverySlotTakenFromTheChain) {
  Build(0, 0, 4);
  RemoveRecord(db_, 3);
  ASSERT_ISAM_OK();
  RemoveRecord(db_, 1);  // chain 1 -> 3 -> -1
  ASSERT_ISAM_OK();
  const testing::DatabaseSnapshot before = testing::TakeSnapshot();

  const std::vector<uint8_t> record = testing::JournalRecord(9);
  for (int32_t expected : {1, 3}) {
    const KeySectionHeaderImage image = SectionHeaderImage(*db_, 0);
    int32_t slot = 0;
    ASSERT_TRUE(AllocateSlot(*db_, slot, 0));
    ASSERT_EQ(slot, expected);
    ASSERT_TRUE(JournalHeader(*db_, 0, image, db_->Section(0).FirstFree));
    ASSERT_TRUE(CommitJournalToDisk(*db_));
    ASSERT_TRUE(WriteAt(db_->DataFile, slot * testing::kJournalRecordLength,
                        testing::kJournalRecordLength, record.data()));
  }
  ASSERT_TRUE(WriteDataHeaderAndCommit(*db_));

  ASSERT_TRUE(RollbackDatabase(*db_)) << testing::DescribeStatus();
  EXPECT_EQ(testing::SnapshotDifference(before, testing::TakeSnapshot()), "");
  EXPECT_EQ(db_->Section(0).FirstFree, 1);
  EXPECT_EQ(db_->Section(0).FreeCount, 2);
}

// A journal whose last record is cut anywhere is replayed up to the cut,
// and the rollback then ends normally.
TEST_F(JournalTest, RollbackEndsNormallyAtARecordCutShort) {
  Build(20);
  const int32_t root = db_->Section(1).RootPage;
  const std::vector<uint8_t> header = testing::KeyHeaderOnDisk(1);
  const std::vector<uint8_t> page = testing::PageOnDisk(1, root);
  const std::vector<uint8_t> records = Concat({testing::HeaderRecordBytes(1, header, kNoChainLink),
                                               testing::PageRecordBytes(1, root, page)});
  Close();
  // The half-done change: key count and the root's first key byte.
  std::vector<uint8_t> changed_header = header;
  changed_header[key_header::kStoredKeyCount] ^= 0x40;
  const int64_t key_byte = testing::JournalPagePosition(1, root) + 6 + 9;
  const testing::SavedDatabaseFiles files = testing::SaveDatabaseFiles();

  for (size_t cut = 1; cut < records.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    testing::RestoreDatabaseFiles(files);
    CorruptByte(Ix(), key_header::kStoredKeyCount, changed_header[key_header::kStoredKeyCount]);
    CorruptByte(Ix(), key_byte, 'X');
    WriteHostFile(
        Dia(),
        Concat({kFirstByteOnly,
                std::vector<uint8_t>(records.begin(), records.begin() + static_cast<long>(cut))}));
    Reopen();
    if (!IsamSuccess) return;
    const bool header_complete = cut >= static_cast<size_t>(kJournalHeaderRecordSize);
    EXPECT_EQ(testing::KeyHeaderOnDisk(1), header_complete ? header : changed_header);
    EXPECT_EQ(testing::PageOnDisk(1, root)[static_cast<size_t>(6 + 9)], 'X');
    EXPECT_EQ(Journal(), kFirstByteOnly);
    Close();
  }
}

struct BadRecordCase {
  const char* name;
  std::vector<uint8_t> (*record)(IsamDatabase& db);
};

std::vector<uint8_t> TagOnly(uint16_t tag) {
  std::vector<uint8_t> bytes(48, 0x11);
  PutUint16(&bytes[0], tag);
  return bytes;
}

std::vector<uint8_t> RootRecord(IsamDatabase& db, int key_number, int32_t page_number) {
  const int32_t root = db.Section(1).RootPage;
  std::vector<uint8_t> record = testing::PageRecordBytes(1, root, testing::PageOnDisk(1, root));
  PutUint16(&record[2], static_cast<uint16_t>(key_number));
  PutInt32(&record[record.size() - 8], page_number);
  return record;
}

std::vector<uint8_t> HeaderRecordWith(int key, int field, int32_t value, int32_t link) {
  std::vector<uint8_t> image = testing::KeyHeaderOnDisk(1);
  if (field >= 0) PutInt32(&image[static_cast<size_t>(field)], value);
  return testing::HeaderRecordBytes(key, image, link);
}

class JournalBadRecordTest : public JournalTest,
                             public ::testing::WithParamInterface<BadRecordCase> {};

// A record the rollback cannot read as a before-image of this database fails
// it with kErrJournalReplay, and the journal stays for another try.
TEST_P(JournalBadRecordTest, FailsTheRollback) {
  Build(20);
  const testing::DatabaseSnapshot before = testing::TakeSnapshot();
  const std::vector<uint8_t> journal = Concat({kFirstByteOnly, GetParam().record(*db_)});
  WriteJournal(journal);
  EXPECT_FALSE(RollbackDatabase(*db_));
  EXPECT_ISAM_ERROR(kErrJournalReplay);
  EXPECT_EQ(testing::SnapshotDifference(before, testing::TakeSnapshot()), "");
  EXPECT_EQ(Journal(), journal);
  CloseDatabase(db_);

  // Opening tries again and fails the same way, leaving nothing open.
  OpenDatabase(db_, testing::kJournalDbName, false, false, true, false);
  EXPECT_ISAM_ERROR(kErrJournalReplay);
  EXPECT_EQ(db_, nullptr);
  EXPECT_EQ(dos().open_handles(), 0);
  EXPECT_EQ(Journal(), journal);
}

INSTANTIATE_TEST_SUITE_P(
    Records, JournalBadRecordTest,
    ::testing::Values(
        BadRecordCase{"TagZero", [](IsamDatabase&) { return TagOnly(0); }},
        BadRecordCase{"Tag63", [](IsamDatabase&) { return TagOnly(63); }},
        BadRecordCase{"Tag999", [](IsamDatabase&) { return TagOnly(999); }},
        BadRecordCase{"Tag1001", [](IsamDatabase&) { return TagOnly(1001); }},
        BadRecordCase{"Tag1999", [](IsamDatabase&) { return TagOnly(1999); }},
        BadRecordCase{"Tag2001", [](IsamDatabase&) { return TagOnly(2001); }},
        BadRecordCase{"Tag65535", [](IsamDatabase&) { return TagOnly(65535); }},
        BadRecordCase{"PageOfKeyZero",
                      [](IsamDatabase& db) { return RootRecord(db, 0, db.Section(1).RootPage); }},
        BadRecordCase{"PageOfKeyThree",
                      [](IsamDatabase& db) { return RootRecord(db, 3, db.Section(1).RootPage); }},
        BadRecordCase{"PageNumberZero", [](IsamDatabase& db) { return RootRecord(db, 1, 0); }},
        BadRecordCase{
            "PageBeyondSlotCount",
            [](IsamDatabase& db) { return RootRecord(db, 1, db.Section(1).SlotCount + 1); }},
        BadRecordCase{"HeaderOfKeyThree",
                      [](IsamDatabase&) { return HeaderRecordWith(3, -1, 0, kNoChainLink); }},
        BadRecordCase{"HeaderWithOtherPageSize",
                      [](IsamDatabase&) {
                        return HeaderRecordWith(1, key_header::kSlotSize, 1122, kNoChainLink);
                      }},
        BadRecordCase{"LinkWithoutAFreePage",
                      [](IsamDatabase&) { return HeaderRecordWith(1, -1, 0, 1); }},
        BadRecordCase{
            "LinkToItself",
            [](IsamDatabase&) { return HeaderRecordWith(1, key_header::kFirstFree, 1, 1); }}),
    CaseName<BadRecordCase>);

TEST_F(JournalTest, EndTagEndsTheReplay) {
  Build(20);
  const testing::DatabaseSnapshot before = testing::TakeSnapshot();
  std::vector<uint8_t> end(2);
  PutUint16(end.data(), kJournalEndTag);
  WriteJournal(Concat({kFirstByteOnly, end, TagOnly(0)}));
  ASSERT_TRUE(RollbackDatabase(*db_)) << testing::DescribeStatus();
  EXPECT_EQ(testing::SnapshotDifference(before, testing::TakeSnapshot()), "");
  EXPECT_EQ(Journal(), kFirstByteOnly);
}

TEST_F(JournalTest, RollbackOfAReadOnlyDatabaseIsRefused) {
  Build(20);
  Close();
  OpenDatabase(db_, testing::kJournalDbName, true, false, false, false);
  ASSERT_ISAM_OK();
  dos().ClearLog();
  EXPECT_FALSE(RollbackDatabase(*db_));
  EXPECT_ISAM_ERROR(kErrRollbackReadOnly);
  EXPECT_TRUE(dos().log().empty());
}

// ---------------------------------------------------------------------------
// A journal left behind, at the next open.

enum class OpenMode { kPlain, kJournal, kReadOnly };

class JournalLeftBehindTest : public JournalTest, public ::testing::WithParamInterface<OpenMode> {};

// The records of a change that did not finish are replayed at the open; a
// read-only open refuses the database instead (kErrUnfinishedJournal) and
// changes nothing.
TEST_P(JournalLeftBehindTest, UnfinishedChangeIsRolledBackAtOpen) {
  Build(70, 3, 2);
  const testing::DatabaseSnapshot before = testing::TakeSnapshot();
  const int32_t root = db_->Section(1).RootPage;
  const std::vector<uint8_t> journal =
      Concat({kFirstByteOnly, testing::HeaderRecordBytes(1, testing::KeyHeaderOnDisk(1), -2),
              testing::PageRecordBytes(1, root, testing::PageOnDisk(1, root))});
  Close();
  WriteHostFile(Dia(), journal);
  CorruptByte(Ix(), key_header::kRootPage, 0x7F);
  CorruptByte(Ix(), testing::JournalPagePosition(1, root) + 6 + 9, 'X');
  const testing::SavedDatabaseFiles changed = testing::SaveDatabaseFiles();

  const OpenMode mode = GetParam();
  OpenDatabase(db_, testing::kJournalDbName, mode == OpenMode::kReadOnly, false,
               mode == OpenMode::kJournal, false);
  if (mode == OpenMode::kReadOnly) {
    EXPECT_ISAM_ERROR(kErrUnfinishedJournal);
    EXPECT_EQ(db_, nullptr);
    EXPECT_EQ(dos().open_handles(), 0);
    const testing::SavedDatabaseFiles now = testing::SaveDatabaseFiles();
    EXPECT_TRUE(now.data == changed.data && now.index == changed.index &&
                now.journal == changed.journal);
    return;
  }
  ASSERT_ISAM_OK();
  EXPECT_EQ(testing::SnapshotDifference(before, testing::TakeSnapshot()), "");
  if (mode == OpenMode::kJournal) {
    EXPECT_EQ(Journal(), kFirstByteOnly);
  } else {
    EXPECT_FALSE(HostFileExists(Dia()));
  }
  const TreeCheckResult check = CheckKeySection(*db_, 1);
  EXPECT_TRUE(check.ok) << check.problem;
}

INSTANTIATE_TEST_SUITE_P(Modes, JournalLeftBehindTest,
                         ::testing::Values(OpenMode::kPlain, OpenMode::kJournal,
                                           OpenMode::kReadOnly),
                         [](const ::testing::TestParamInfo<OpenMode>& param_info) {
                           switch (param_info.param) {
                             case OpenMode::kPlain:
                               return std::string("Plain");
                             case OpenMode::kJournal:
                               return std::string("Journaling");
                             case OpenMode::kReadOnly:
                               return std::string("ReadOnly");
                           }
                           return std::string("?");
                         });

// A journal whose change completed (the end tag) is reset by an open with
// journaling, so that the records of the next change do not stand behind the
// end tag, where the rollback would never read them.
TEST_F(JournalTest, ChangeAfterACompletedJournalIsRolledBack) {
  Build(20);
  Close();
  WriteHostFile(Dia(), {kJournalFirstByte, 0xD0, 0x07, 0});
  Reopen();
  ASSERT_TRUE(JournalHeader(*db_, 1, SectionHeaderImage(*db_, 1), kNoChainLink));
  ASSERT_TRUE(CommitJournalToDisk(*db_));
  db_->Section(1).StoredKeyCount = 99;
  ASSERT_TRUE(WriteSectionHeader(*db_, 1));
  ASSERT_TRUE(RollbackDatabase(*db_)) << testing::DescribeStatus();
  EXPECT_EQ(GetInt32(&testing::KeyHeaderOnDisk(1)[key_header::kStoredKeyCount]), 20);
  EXPECT_EQ(db_->Section(1).StoredKeyCount, 20);
}

// A change whose journal cannot be reset afterwards is undone, and the next
// change's rollback does not replay the stale before-images in front of its
// own. Each operation is run once to find which of its writes truncates the
// journal, then again with that write failing; then a third time with a
// failure in the middle.
class UnresetJournalTest : public JournalTest {
 protected:
  // The number, among the writes of the last operation, of the 0-byte write
  // that truncates the journal.
  int TruncatingWrite() {
    int writes = 0;
    for (const DosCall& c : dos().log()) {
      if (c.service != DosService::kWrite) continue;
      ++writes;
      if (c.count == 0 && EndsWith(c.path, ".DIA")) return writes;
    }
    return 0;
  }
};

TEST_F(UnresetJournalTest, KeyInsertionIsUndone) {
  Build(10);
  dos().ClearLog();
  InsertKey(db_, 1, 11, testing::JournalKeyText(1, 11));
  ASSERT_ISAM_OK();
  const int truncation = TruncatingWrite();
  ASSERT_GT(truncation, 0);
  const TreeCheckResult before = CheckKeySection(*db_, 1);

  dos().FailNth(DosService::kWrite, truncation, platform::dos_error::kAccessDenied);
  InsertKey(db_, 1, 12, testing::JournalKeyText(1, 12));
  EXPECT_ISAM_ERROR(kErrInsertKeyRolledBack);
  EXPECT_EQ(Journal().size(), 1u);
  dos().FailNth(DosService::kWrite, truncation - 1, platform::dos_error::kAccessDenied);
  InsertKey(db_, 1, 13, testing::JournalKeyText(1, 13));
  EXPECT_ISAM_ERROR(kErrInsertKeyRolledBack);

  const TreeCheckResult after = CheckKeySection(*db_, 1);
  EXPECT_TRUE(after.ok) << after.problem;
  EXPECT_EQ(after.items, before.items);
  EXPECT_EQ(db_->Section(1).StoredKeyCount, 11);
}

TEST_F(UnresetJournalTest, RecordInsertionIsUndone) {
  Build(0, 0, 3);
  dos().ClearLog();
  testing::RunJournalStep(db_, {testing::JournalStep::kInsertRecord, 4});
  ASSERT_ISAM_OK();
  const int truncation = TruncatingWrite();
  ASSERT_GT(truncation, 0);

  dos().FailNth(DosService::kWrite, truncation, platform::dos_error::kAccessDenied);
  testing::RunJournalStep(db_, {testing::JournalStep::kInsertRecord, 5});
  EXPECT_ISAM_ERROR(kErrInsertRecordRolledBack);
  EXPECT_EQ(Journal().size(), 1u);
  EXPECT_EQ(UsedRecordCount(db_), 4);
  EXPECT_EQ(db_->Section(0).SlotCount, 4);
}

// ---------------------------------------------------------------------------
// The pool writes a journaled page only after the journal is on disk.

class JournalPoolTest : public JournalTest {
 protected:
  JournalPoolTest() : JournalTest(testing::kDefaultHeapSize, testing::kSixBufferReserve) {}

  // Index of the first write at the page's position in the log, -1 if none.
  static long WriteOf(const std::vector<DosCall>& calls, int32_t page) {
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].service == DosService::kWrite && EndsWith(calls[i].path, ".IX") &&
          calls[i].position == testing::JournalPagePosition(1, page)) {
        return static_cast<long>(i);
      }
    }
    return -1;
  }
  static bool JournalCommitBetween(const std::vector<DosCall>& calls, long from, long to) {
    for (long i = from; i < to; ++i) {
      const DosCall& c = calls[static_cast<size_t>(i)];
      if (c.service == DosService::kCommit && EndsWith(c.path, ".DIA") && !c.result.carry) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(JournalPoolTest, EvictingAJournaledPageCommitsTheJournalFirst) {
  Build(400);
  ASSERT_EQ(pool_buffers(), 6);
  ASSERT_GE(db_->Section(1).SlotCount, 8);
  for (int32_t p = 1; p <= 2; ++p) {
    PageBuffer* page = FetchPage(*db_, p, 1);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(JournalPage(*db_, *page));
    MarkPageDirty(*page);
  }
  dos().ClearLog();
  for (int32_t p = 3; p <= 8; ++p) ASSERT_NE(FetchPage(*db_, p, 1), nullptr);

  const std::vector<DosCall> calls = dos().log();
  const long first = WriteOf(calls, 1);
  const long second = WriteOf(calls, 2);
  ASSERT_GE(first, 0);
  ASSERT_GT(second, first);
  EXPECT_TRUE(JournalCommitBetween(calls, 0, first));
  // One commit covers every buffer: the second page needs none of its own.
  EXPECT_FALSE(JournalCommitBetween(calls, first, second));
  ASSERT_TRUE(ResetJournal(*db_));
}

// The replay reads page records into a pool buffer: a changed page of
// another database held there is written to its file first, not lost.
TEST_F(JournalPoolTest, ReplayWritesBackAnotherDatabasesChangedPage) {
  KeyLayoutTable layout{};
  layout[0] = {8, true};
  CreateDatabase("OTHER", 40, 1, layout);
  ASSERT_ISAM_OK();
  IsamDatabase* other = nullptr;
  OpenDatabase(other, "OTHER", false, false, false, false);
  ASSERT_ISAM_OK();
  for (int32_t n = 1; n <= 400; ++n) {
    InsertKey(other, 1, n, testing::JournalKeyText(1, n));
    ASSERT_ISAM_OK();
  }
  FlushDatabase(other);
  ASSERT_ISAM_OK();
  const int32_t other_row = PageSize(8);

  Build(20);
  const int32_t root = db_->Section(1).RootPage;
  const std::vector<uint8_t> page = testing::PageOnDisk(1, root);
  WriteJournal(Concat({kFirstByteOnly, testing::PageRecordBytes(1, root, page)}));
  CorruptByte(Ix(), testing::JournalPagePosition(1, root) + 6 + 9, 'X');

  // Every buffer holds a changed page of the other database; page 1 is the
  // least recently used.
  for (int32_t p = 1; p <= 6; ++p) {
    PageBuffer* buffer = FetchPage(*other, p, 1);
    ASSERT_NE(buffer, nullptr);
    buffer->Item(1).SetRecordNumber(9999);
    MarkPageDirty(*buffer);
  }
  ASSERT_TRUE(RollbackDatabase(*db_)) << testing::DescribeStatus();
  EXPECT_EQ(testing::PageOnDisk(1, root), page);
  const std::vector<uint8_t> victim = ReadHostFile("OTHER.IX");
  ASSERT_GE(victim.size(), static_cast<size_t>(2 * other_row));
  EXPECT_EQ(GetInt32(&victim[static_cast<size_t>(other_row) + 6]), 9999);
  CloseDatabase(other);
  ASSERT_ISAM_OK();
}

}  // namespace
}  // namespace tsfx::engine

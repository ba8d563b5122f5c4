/*
 * Checks how database handles, section tables and the registry use the engine heap, and the exact
 * bytes of the data and key section headers on disk. DatabaseHandleTest compares free heap before
 * and after a call, and uses HeapSqueeze to leave a chosen number of bytes so that an allocation
 * fails at a known point. SectionHeaderTest opens two empty files, and its tests either write a
 * header and compare the whole file, or plant header bytes and read them back into a descriptor.
 * Both fixtures release their handles before the base class tears down the engine.
 */
#include "engine/data/database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/isam_file.h"
#include "engine/core/status.h"
#include "platform/heap/bounded_heap.h"
#include "testing/engine_test_support.h"

namespace tsfx::engine {
namespace {

using platform::BoundedHeap;
using testing::EngineTest;

// Filler laid down before a header is written, so that a byte the writer did not touch can be told
// from one it set to 0.
constexpr uint8_t kStale = 0xEE;

// Takes all of the heap's free memory but `room` bytes while it lives.
TEST(CutKeyTest, KeepsTheFirstThirtyBytes) {
  // The explicit length 2 keeps the leading NUL, which would otherwise end the literal. With the
  // 28 letters this makes exactly 30 bytes and shows that the cut counts bytes and does not stop
  // at a NUL.
  const std::string thirty = std::string("\0\xff", 2) + std::string(28, 'k');
  struct CutCase {
    std::string key;
    std::string cut;
  };
  const CutCase cases[] = {
      {"", ""},
      {"a", "a"},
      {thirty, thirty},
      {thirty + "x", thirty},
      {thirty + std::string(100, '\xff'), thirty},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.key.size());
    EXPECT_EQ(CutKey(std::string_view(c.key)), c.cut);
    // The in-place overload is tried on a copy and must give the same result as the view overload.
    std::string key = c.key;
    CutKey(key);
    EXPECT_EQ(key, c.cut);
  }
}

// Needs a heap whose free memory is one block, since a single allocation has to take it all but
// the room. A squeeze must therefore be gone before the next one is built.
class HeapSqueeze {
 public:
  HeapSqueeze(BoundedHeap& heap, uint32_t room) : heap_(heap) {
    EXPECT_EQ(heap.TotalFree(), heap.LargestFree()) << "the heap must be one free block";
    size_ = heap.LargestFree() - room;
    block_ = heap.Allocate(size_);
    // Fails if the heap rounded the request up, so callers pass rooms that are made of whole heap
    // units.
    EXPECT_EQ(heap.TotalFree(), room);
  }
  ~HeapSqueeze() { heap_.Free(block_, size_); }

 private:
  BoundedHeap& heap_;
  uint32_t size_;
  void* block_;
};

class DatabaseHandleTest : public EngineTest {
 protected:
  // Runs for handles that were never registered and for tables a test has already freed, so
  // UnregisterDatabase and FreeSectionTable are relied on to accept both.
  void TearDown() override {
    for (IsamDatabase* db : handles_) {
      UnregisterDatabase(db);
      FreeSectionTable(*db);
      FreeDatabaseHandle(db);
    }
    EngineTest::TearDown();
  }

  // Sets KeyCount before the caller allocates the section table, whose size follows from it. The
  // handle belongs to the fixture, and tests do not free it.
  IsamDatabase& NewHandle(int key_count) {
    IsamDatabase* db = AllocateDatabaseHandle();
    EXPECT_NE(db, nullptr);
    db->KeyCount = static_cast<int8_t>(key_count);
    handles_.push_back(db);
    return *db;
  }

  // Rounds the pointer table and the descriptors separately, because each is a heap block of its
  // own. Five keys give one block of six pointers and six descriptor blocks, the extra one being
  // section 0, the data file.
  static uint32_t SectionTableCost(int key_count) {
    // The table holds a pointer per section, each to a descriptor of its own.
    // NOLINTNEXTLINE(bugprone-sizeof-expression)
    return BoundedHeap::RoundUp(static_cast<uint32_t>(sizeof(SectionDescriptor*)) *
                                static_cast<uint32_t>(key_count + 1)) +
           static_cast<uint32_t>(key_count + 1) *
               BoundedHeap::RoundUp(static_cast<uint32_t>(sizeof(SectionDescriptor)));
  }

  std::vector<IsamDatabase*> handles_;
};

TEST_F(DatabaseHandleTest, SectionTableHoldsANewDescriptorForTheDataFileAndEveryKey) {
  for (const int key_count : {0, 5, kMaxKeys}) {
    SCOPED_TRACE(::testing::Message() << "KeyCount " << key_count);
    IsamDatabase& db = NewHandle(key_count);
    // Taken after the handle is allocated, so the difference measures the section table alone.
    const uint32_t before = heap().TotalFree();
    ASSERT_TRUE(AllocateSectionTable(db));
    EXPECT_EQ(before - heap().TotalFree(), SectionTableCost(key_count));
    // A set shrinks when two sections share a descriptor, which the checks on the single fields
    // would not show.
    std::set<const SectionDescriptor*> distinct;
    for (int k = 0; k <= key_count; ++k) {
      ASSERT_NE(db.Sections[k], nullptr);
      distinct.insert(db.Sections[k]);
      EXPECT_EQ(db.Section(k).FirstFree, -1);
      EXPECT_FALSE(db.Section(k).HeaderDirty);
    }
    EXPECT_EQ(distinct.size(), static_cast<size_t>(key_count + 1));
    FreeSectionTable(db);
    EXPECT_EQ(db.Sections, nullptr);
    EXPECT_EQ(heap().TotalFree(), before);
  }
}

TEST_F(DatabaseHandleTest, SectionTableThatDoesNotFitFailsWith10030AndGivesBackWhatItTook) {
  IsamDatabase& db = NewHandle(5);
  const uint32_t needed = SectionTableCost(5);
  // NOLINTNEXTLINE(bugprone-sizeof-expression): the table of six pointers alone
  const uint32_t table_only = BoundedHeap::RoundUp(6 * sizeof(SectionDescriptor*));
  const uint32_t descriptor = BoundedHeap::RoundUp(sizeof(SectionDescriptor));
  // The rooms hold nothing, the pointer table alone, the table and one descriptor, and eight bytes
  // less than the whole. Whatever was taken before the failure must be back, or the free total
  // differs from the room.
  for (const uint32_t room : {uint32_t{0}, table_only, table_only + descriptor, needed - 8}) {
    SCOPED_TRACE(::testing::Message() << "room " << room);
    HeapSqueeze squeeze(heap(), room);
    ResetStatus();
    EXPECT_FALSE(AllocateSectionTable(db));
    EXPECT_ISAM_ERROR(kErrNoMemoryForSections);
    EXPECT_EQ(db.Sections, nullptr);
    EXPECT_EQ(heap().TotalFree(), room);
  }
  // The exact cost must be enough, which shows that the failures above were not caused by some
  // extra need. The table stays allocated here and is freed in TearDown.
  HeapSqueeze squeeze(heap(), needed);
  ResetStatus();
  EXPECT_TRUE(AllocateSectionTable(db));
  EXPECT_ISAM_OK();
}

TEST_F(DatabaseHandleTest, HandleThatDoesNotFitIsNotAllocated) {
  HeapSqueeze squeeze(heap(), BoundedHeap::RoundUp(sizeof(IsamDatabase)) - 8);
  EXPECT_EQ(AllocateDatabaseHandle(), nullptr);
  EXPECT_EQ(heap().TotalFree(), BoundedHeap::RoundUp(sizeof(IsamDatabase)) - 8);
}

TEST_F(DatabaseHandleTest, RegistryNeedsRoomForANodeAndGivesItBackOnRemoval) {
  IsamDatabase& first = NewHandle(0);
  IsamDatabase& second = NewHandle(0);
  const uint32_t node = BoundedHeap::RoundUp(sizeof(RegistryNode));
  {
    // The inner block ends the squeeze before the free total is taken below, so that both
    // registrations find memory.
    HeapSqueeze squeeze(heap(), node - 8);
    ResetStatus();
    EXPECT_FALSE(RegisterDatabase(&first));
    EXPECT_ISAM_ERROR(kErrNoMemoryForRegistry);
    EXPECT_FALSE(IsRegistered(&first));
    EXPECT_EQ(heap().TotalFree(), node - 8);
  }
  const uint32_t before = heap().TotalFree();
  ResetStatus();
  ASSERT_TRUE(RegisterDatabase(&first));
  ASSERT_TRUE(RegisterDatabase(&second));
  EXPECT_TRUE(IsRegistered(&first));
  EXPECT_TRUE(IsRegistered(&second));

  // Plants an error so that the OK status afterwards can come only from UnregisterDatabase, which
  // resets the status.
  Fail(kErrDosFailure);
  UnregisterDatabase(&first);
  EXPECT_ISAM_OK();
  EXPECT_FALSE(IsRegistered(&first));
  EXPECT_TRUE(IsRegistered(&second));
  UnregisterDatabase(&second);
  EXPECT_FALSE(IsRegistered(&second));
  EXPECT_EQ(heap().TotalFree(), before);
}

// A database of the host's five keys whose two files are open and empty.
class SectionHeaderTest : public EngineTest {
 protected:
  // Lays the key sections end to end as index row 0 has them. A section takes 62 * KeyLength + 564
  // bytes, so a 30-byte key needs 2424, and the sum over the five keys is the row size, 9206.
  void SetUp() override {
    EngineTest::SetUp();
    db_ = AllocateDatabaseHandle();
    ASSERT_NE(db_, nullptr);
    db_->KeyCount = 5;
    ASSERT_TRUE(AllocateSectionTable(*db_));
    int32_t start = 0;
    for (int k = 1; k <= 5; ++k) {
      SectionDescriptor& d = db_->Section(k);
      d.KeyLength = HostKeyLayout()[static_cast<size_t>(k - 1)].KeyLength;
      d.SectionStart = start;
      start += 62 * d.KeyLength + 564;
    }
    db_->IndexRowSize = start;
    InitFile(db_->DataFile, "TEST.DAT");
    InitFile(db_->IndexFile, "TEST.IX");
    ASSERT_TRUE(CreateFile(db_->DataFile));
    ASSERT_TRUE(CreateFile(db_->IndexFile));
  }

  void TearDown() override {
    if (db_ != nullptr) {
      // Reading a data header can replace KeyCount, so the count the table was allocated with is
      // put back before the table is freed.
      db_->KeyCount = 5;
      CloseFile(db_->DataFile);
      CloseFile(db_->IndexFile);
      FreeSectionTable(*db_);
      FreeDatabaseHandle(db_);
    }
    EngineTest::TearDown();
  }

  // A failed ASSERT here leaves Fill but not the calling test, which goes on.
  static void Fill(IsamFile& file, int32_t size) {
    const std::vector<uint8_t> stale(static_cast<size_t>(size), kStale);
    ASSERT_TRUE(WriteAt(file, 0, size, stale.data()));
  }

  IsamDatabase* db_ = nullptr;
};

TEST_F(SectionHeaderTest, DataHeaderIsWrittenLittleEndianWithTheModifiedByteCleared) {
  Fill(db_->DataFile, 221);
  SectionDescriptor& d = db_->Section(0);
  d.FirstFree = -1;
  d.FreeCount = 0x01020304;
  d.SlotCount = 0x7FFFFF80;
  d.SlotSize = 221;
  // Set on purpose: byte 20 must still be written as 0, because writing the header is what clears
  // the crash marker on disk.
  db_->Modified = true;

  ASSERT_TRUE(WriteSectionHeader(*db_, 0));

  std::vector<uint8_t> expected(221, kStale);
  // Four little-endian 32-bit fields fill bytes 0 to 15, for example 221 as DD 00 00 00. The key
  // count follows at byte 16, and the modified byte is at 20. From byte 21 on the filler must
  // survive.
  const uint8_t header[21] = {0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01, 0x80, 0xFF, 0xFF,
                              0x7F, 0xDD, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00};
  std::copy(std::begin(header), std::end(header), expected.begin());
  EXPECT_EQ(testing::ReadHostFile("TEST.DAT"), expected);
}

TEST_F(SectionHeaderTest, DataHeaderReaderTakesTheKeyCountFromByte16AndHandsOutTheModifiedByte) {
  // Bytes 17 to 19 hold junk, so a reader that took the key count as a 32-bit number would not get
  // 5.
  const uint8_t header[21] = {0x07, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02,
                              0x01, 0xDD, 0x00, 0x00, 0x00, 0x05, 0xEE, 0xEE, 0xEE, 0x01};
  ASSERT_TRUE(WriteAt(db_->DataFile, 0, 21, header));
  uint8_t modified = 0;

  ASSERT_TRUE(ReadSectionHeader(*db_, 0, &modified));

  const SectionDescriptor& d = db_->Section(0);
  EXPECT_EQ(d.FirstFree, 7);
  EXPECT_EQ(d.FreeCount, 2);
  EXPECT_EQ(d.SlotCount, 0x01020304);
  EXPECT_EQ(d.SlotSize, 221);
  EXPECT_EQ(db_->KeyCount, 5);
  EXPECT_EQ(modified, 1);
  // The modified byte is an optional output, and the read must also succeed without it.
  EXPECT_TRUE(ReadSectionHeader(*db_, 0));
}

TEST_F(SectionHeaderTest, ShortDataHeaderIsRefused) {
  // One byte less than the 21 a data header takes.
  const uint8_t header[20] = {};
  ASSERT_TRUE(WriteAt(db_->DataFile, 0, 20, header));
  ResetStatus();
  EXPECT_FALSE(ReadSectionHeader(*db_, 0));
  EXPECT_ISAM_ERROR(kErrShortRead);
}

TEST_F(SectionHeaderTest, KeySectionHeaderIsWrittenAtItsSectionStartAndNowhereElse) {
  Fill(db_->IndexFile, db_->IndexRowSize);
  SectionDescriptor& d = db_->Section(5);
  d.FirstFree = -1;
  d.FreeCount = 3;
  d.SlotCount = 0x00012345;
  d.SlotSize = 2424;
  d.RootPage = 0x7F000001;
  d.AllowDuplicates = true;
  d.StoredKeyCount = 0x01020304;

  ASSERT_TRUE(WriteSectionHeader(*db_, 5));

  std::vector<uint8_t> actual = testing::ReadHostFile("TEST.IX");
  ASSERT_EQ(actual.size(), 9206u);
  std::vector<uint8_t> expected(9206, kStale);
  // StoredKeyCount starts at offset 22, after the duplicates flag at 20 and the reserved byte at
  // 21, so it is not aligned to four bytes.
  const uint8_t header[26] = {0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x45,
                              0x23, 0x01, 0x00, 0x78, 0x09, 0x00, 0x00, 0x01, 0x00,
                              0x00, 0x7F, 0x01, 0x00, 0x04, 0x03, 0x02, 0x01};
  // Section 5 starts at 6782 and its 2424 bytes end the row at 9206. Comparing the whole file
  // shows that the other four sections were left alone.
  std::copy(std::begin(header), std::end(header), expected.begin() + 6782);
  expected[6782 + 21] = actual[6782 + 21];  // reserved: any value
  EXPECT_EQ(actual, expected);
}

TEST_F(SectionHeaderTest, KeySectionHeaderIsReadFromItsSectionStart) {
  // Byte 21 holds 0x77 to show that the reserved byte does not leak into StoredKeyCount. The slot
  // size 24 04 is 1060, which is 62 * 8 + 564 for the 8-byte key.
  const uint8_t header[26] = {0x09, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0C,
                              0x00, 0x00, 0x00, 0x24, 0x04, 0x00, 0x00, 0x05, 0x00,
                              0x00, 0x00, 0x01, 0x77, 0xFE, 0xFF, 0xFF, 0x7F};
  ASSERT_TRUE(WriteAt(db_->IndexFile, 3918, 26, header));

  ASSERT_TRUE(ReadSectionHeader(*db_, 3));

  const SectionDescriptor& d = db_->Section(3);
  EXPECT_EQ(d.FirstFree, 9);
  EXPECT_EQ(d.FreeCount, 2);
  EXPECT_EQ(d.SlotCount, 12);
  EXPECT_EQ(d.SlotSize, 1060);
  EXPECT_EQ(d.RootPage, 5);
  EXPECT_TRUE(d.AllowDuplicates);
  EXPECT_EQ(d.StoredKeyCount, 0x7FFFFFFE);
  // KeyLength and SectionStart are not part of the header on disk, so reading it must leave the
  // values from SetUp.
  EXPECT_EQ(d.KeyLength, 8);
  EXPECT_EQ(d.SectionStart, 3918);
}

}  // namespace
}  // namespace tsfx::engine

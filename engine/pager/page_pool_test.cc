/*
 * Checks a page pool against real index files on a host-backed file service that logs its calls
 * and fails on request. The main fixture starts the engine with six buffers and builds two small
 * databases, then writes marked pages straight to their files, so the pool starts empty and the
 * first fetch of a page is a real read. Tests then compare three views of the result: the order of
 * nodes in the ring, the calls in the log, and the bytes on disk. The pool, its index and the
 * status are engine-wide state, so fixtures drop pages and shut the unit down after each test. The
 * log also records setup work, so tests clear it just before the step they measure.
 */
#include "engine/pager/page_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/core/isam_file.h"
#include "engine/core/status.h"
#include "engine/data/slots.h"
#include "engine/isam/isam.h"
#include "engine/pager/page.h"
#include "platform/dos/dos_services.h"
#include "platform/dos/fault_injecting_dos.h"
#include "platform/dos/host_dos.h"
#include "platform/heap/bounded_heap.h"
#include "testing/engine_test_support.h"

namespace tsfx::engine {
namespace {

using platform::BoundedHeap;
using platform::DosCall;
using platform::DosService;
using platform::FaultInjectingDos;
using platform::HeapRef;
using testing::CaseName;
using testing::EngineTest;
namespace dos_error = platform::dos_error;

// ---------------------------------------------------------------------------
// Sizing the pool at engine start.

struct PoolSizeCase {
  const char* name;
  uint32_t heap_size;
  // Bytes of heap the start must leave free. The value may also carry kPoolLimitFlag, so it has to
  // be masked before it is compared with a size.
  int32_t leave;
  uint16_t buffers;  // 0: the start fails with kErrTooFewPageBuffers
  friend void PrintTo(const PoolSizeCase& c, std::ostream* os) { *os << c.name; }
};

// Names a parameterised case after its table entry.
constexpr int32_t kReserve = 75000;

// The start itself is under test, including its failure, so the engine is
// started in the test body on a heap of the case's size.
class PoolSizeTest : public ::testing::TestWithParam<PoolSizeCase> {
 protected:
  // Runs after a failed start too. The members are destroyed later than this, so the engine lets
  // go of the heap and the file service while both still exist.
  void TearDown() override { ShutdownEngineUnit(); }

  // Declared before dos_, which keeps its address; members are built in this order and destroyed
  // in reverse.
  platform::HostDos host_;
  FaultInjectingDos dos_{&host_};
  // Left empty until the test body, because its size comes from the case.
  std::unique_ptr<BoundedHeap> heap_;
};

// Shutdown has to give up the index's slot storage as well as its entry count; otherwise a later
// start would find a table sized for the pool before it.
TEST(PoolIndexStateTest, ShutdownOfTheUnitEmptiesThePageIndex) {
  platform::HostDos host;
  FaultInjectingDos dos{&host};
  BoundedHeap heap(testing::kDefaultHeapSize);
  InitializeEngineUnit(&dos, &heap);
  ASSERT_GT(StartEngine(false, kReserve, 0), 0) << testing::DescribeStatus();
  EXPECT_FALSE(Engine.page_index.slots.empty());

  ShutdownEngineUnit();

  EXPECT_TRUE(Engine.page_index.slots.empty());
  EXPECT_EQ(Engine.page_index.used, 0u);
}

// A successful start returns the buffer count, and the test checks that number against the node
// count, the heap used and the ring itself.
TEST_P(PoolSizeTest, TakesEveryBufferThatFitsBeyondTheMemoryToLeave) {
  const PoolSizeCase& c = GetParam();
  heap_ = std::make_unique<BoundedHeap>(c.heap_size);
  InitializeEngineUnit(&dos_, heap_.get());

  const int32_t buffers = StartEngine(false, c.leave, 0);

  // A refused start must undo its partial work: buffers taken before the shortage was noticed go
  // back to the heap, and PoolHead stays at 0, the value for no pool.
  if (c.buffers == 0) {
    EXPECT_ISAM_ERROR(kErrTooFewPageBuffers);
    EXPECT_EQ(heap_->TotalFree(), heap_->Capacity()) << "a buffer stayed allocated";
    EXPECT_EQ(PoolHead, 0u);
    return;
  }
  ASSERT_ISAM_OK();
  EXPECT_EQ(buffers, c.buffers);
  EXPECT_EQ(PoolNodeCount, c.buffers);
  // Holds only if nothing but pool buffers remains allocated from this heap, so an extra
  // allocation during the start would fail here.
  EXPECT_EQ(heap_->Capacity() - heap_->TotalFree(), c.buffers * kPoolBufferCost);
  // The limit flag is cleared first, since it shares the parameter with the byte count and would
  // distort the comparison.
  EXPECT_GE(heap_->TotalFree(), static_cast<uint32_t>(c.leave & ~kPoolLimitFlag));
  HeapRef ref = PoolHead;
  for (int i = 0; i < c.buffers; ++i) {
    const PageNode& node = *NodeAt(ref);
    // Checks the back link of each neighbour while walking forward, so a node joined in one
    // direction only is noticed.
    EXPECT_EQ(NodeAt(node.Next)->Prev, ref);
    EXPECT_EQ(node.Owner, 0u);
    EXPECT_FALSE(node.Dirty || node.Journaled);
    const PageBuffer& buffer = BufferOf(node);
    // The buffer carries the reference of its own node. Later tests compare this link with the
    // ring and pass it on as a fetch hint.
    EXPECT_EQ(buffer.NodeLink, ref);
    EXPECT_TRUE(
        std::all_of(buffer.data.begin(), buffer.data.end(), [](uint8_t b) { return b == 0; }));
    ref = node.Next;
  }
  EXPECT_EQ(ref, PoolHead) << "the ring does not close after PoolNodeCount nodes";
}

// The sizes sit at the edges of a step. Six costs less 8 bytes beyond the reserve hold five whole
// buffers, and the start must fail; the full six costs must succeed. Eleven costs less 8 bytes
// give ten. The last two cases pass kSixBufferReserve: a large heap still yields six, and room for
// five is still refused.
INSTANTIATE_TEST_SUITE_P(
    Heaps, PoolSizeTest,
    ::testing::Values(
        PoolSizeCase{"RoomForFiveBuffers", kReserve + 6 * kPoolBufferCost - 8, kReserve, 0},
        PoolSizeCase{"RoomForSixBuffers", kReserve + 6 * kPoolBufferCost, kReserve, 6},
        PoolSizeCase{"RoomForTenAndAlmostEleven", kReserve + 11 * kPoolBufferCost - 8, kReserve,
                     10},
        PoolSizeCase{"LimitedToSix", testing::kDefaultHeapSize, testing::kSixBufferReserve, 6},
        PoolSizeCase{"LimitedButRoomForFive", kReserve + 6 * kPoolBufferCost - 8,
                     testing::kSixBufferReserve, 0}),
    CaseName<PoolSizeCase>);

// ---------------------------------------------------------------------------
// Pages through a pool of six buffers.

// What a node holds, as the tests name it: database 'A' or 'B', key, page;
// '-' for a free node.
struct Held {
  char db;
  int key;
  int32_t page;
  bool operator==(const Held&) const = default;
  friend void PrintTo(const Held& h, std::ostream* os) {
    if (h.db == '-') {
      *os << "free";
    } else {
      *os << h.db << h.key << ":" << h.page;
    }
  }
};

// Key and page are zero so that free nodes compare equal. Ring() puts this value in place of any
// node without an owner, whatever key and page that node still carries.
constexpr Held kFree{'-', 0, 0};
Held A(int32_t page, int key = 1) { return {'A', key, page}; }
Held B(int32_t page, int key = 1) { return {'B', key, page}; }

// The number item 1 of a page carries on disk, different for every page.
int32_t Marker(char db, int key, int32_t page) {
  // Page 7 of key 2 in B gives 2 * 100000 + 2 * 1000 + 7 = 202007. The values stay distinct while
  // page numbers are below 1000, and for A and B they are positive, so the negative numbers that
  // tests write into pages cannot be mistaken for them.
  return (db - 'A' + 1) * 100000 + key * 1000 + page;
}

// Fixture for the tests that move pages. With six buffers, pages 1 to 6 fill the pool and page 7
// is the first that has to take another page's place.
class PagePoolTest : public EngineTest {
 protected:
  PagePoolTest() : EngineTest(testing::kDefaultHeapSize, testing::kSixBufferReserve) {}

  void SetUp() override {
    EngineTest::SetUp();
    // Expected rings are written out with six entries, so another pool size would make the later
    // checks meaningless.
    ASSERT_EQ(pool_buffers(), 6);
    a_ = BuildIndex("A");
    b_ = BuildIndex("B");
    // A failure here skips the test body but TearDown still runs, which is why it copes with a
    // missing handle.
    ASSERT_TRUE(a_ != nullptr && a_->Sections != nullptr && b_ != nullptr &&
                b_->Sections != nullptr);
  }

  void TearDown() override {
    // A fault left armed by a test would otherwise strike the file calls made while cleaning up.
    dos().DisarmAll();
    for (IsamDatabase* db : {a_, b_}) {
      if (db == nullptr) continue;
      // The nodes refer to their database as owner, so they must let go before the handle is
      // freed. Dirty pages are discarded here, not written.
      DropPages(*db);
      CloseFile(db->IndexFile);
      FreeSectionTable(*db);
      FreeDatabaseHandle(db);
    }
    EngineTest::TearDown();
  }

  // A database whose index file of two keys (lengths 30 and 8) holds row 0
  // only; it has no data file, since pages never touch it.
  static IsamDatabase* BuildIndex(const std::string& name) {
    IsamDatabase* db = AllocateDatabaseHandle();
    if (db == nullptr) return nullptr;
    db->Signature = kDatabaseSignature;
    db->KeyCount = 2;
    // On failure the handle is returned without sections, so SetUp's assertion stops the test and
    // TearDown can still free the handle.
    if (!AllocateSectionTable(*db)) return db;
    int32_t start = 0;
    // The sections lie back to back within a row: key 1 starts at 0 and key 2 starts where the
    // slot of key 1 ends. The final sum is the row size, so one row holds one slot for each key.
    for (const int k : {1, 2}) {
      SectionDescriptor& d = db->Section(k);
      d.KeyLength = k == 1 ? 30 : 8;
      d.SlotSize = PageSize(d.KeyLength);
      d.AllowDuplicates = true;
      d.SectionStart = start;
      start += d.SlotSize;
    }
    db->IndexRowSize = start;
    InitFile(db->IndexFile, name + ".IX");
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_TRUE(CreateFile(db->IndexFile));
    // Row 0 holds the section headers, so the first page allocated for a key gets number 1.
    EXPECT_TRUE(WriteZerosAt(db->IndexFile, 0, db->IndexRowSize));
    return db;
  }

  // Compares addresses. An owner that is neither database becomes '?', which matches no expected
  // entry and so shows up as a ring mismatch.
  char NameOf(const IsamDatabase& db) const { return &db == a_ ? 'A' : &db == b_ ? 'B' : '?'; }

  // Appends pages of one item carrying the page's marker, written through
  // the file layer as a page would be.
  void AddPages(IsamDatabase& db, int key, int count) {
    for (int i = 0; i < count; ++i) {
      int32_t page = 0;
      // The tests count on a fresh section handing out consecutive numbers from 1, so that
      // AddPages with a count of 6 yields pages 1 to 6.
      ASSERT_TRUE(AllocateSlot(db, page, key));
      PageBuffer image{};
      image.SetItemCount(1);
      image.Item(1).SetRecordNumber(Marker(NameOf(db), key, page));
      image.Item(1).SetKey("k");
      // One item of key 1 takes 6 + 39 = 45 bytes: the page head, then 9 bytes of fields and 30
      // for the key. Writing past the pool keeps the page out of the ring, so the next fetch of it
      // is a miss.
      ASSERT_TRUE(WriteAt(db.IndexFile, Position(db, key, page),
                          UsedPageBytes(1, db.Section(key).KeyLength), image.data.data()));
    }
    // Cleared so that a later FlushIndex writes this header only if the test marks it again; the
    // flush test counts its writes exactly.
    db.Section(key).HeaderDirty = false;
  }

  // Fetches in ascending order, which leaves the last page most recent: pages 1 to 6 give a ring
  // that reads 1, 2, 3, 4, 5, 6 from PoolHead.
  std::vector<PageBuffer*> FetchAll(IsamDatabase& db, int key, int32_t first, int32_t last) {
    std::vector<PageBuffer*> buffers;
    for (int32_t page = first; page <= last; ++page) {
      PageBuffer* buffer = FetchPage(db, page, key);
      EXPECT_NE(buffer, nullptr) << testing::DescribeStatus();
      if (buffer != nullptr) {
        EXPECT_EQ(buffer->Item(1).RecordNumber(), Marker(NameOf(db), key, page));
      }
      // A failed fetch is stored as null, so the entry at index i still belongs to page first + i.
      buffers.push_back(buffer);
    }
    return buffers;
  }

  // Takes the key before the page, as Marker does, while FetchPage, InstallImage and SlotPosition
  // take the page first. Swapped arguments would compile without complaint.
  static int32_t Position(const IsamDatabase& db, int key, int32_t page) {
    return static_cast<int32_t>(SlotPosition(db, page, key));
  }

  // The ring from PoolHead (least recent) through Next, checking its links.
  std::vector<Held> Ring() {
    std::vector<Held> ring;
    HeapRef ref = PoolHead;
    for (int i = 0; i < PoolNodeCount; ++i) {
      const PageNode& node = *NodeAt(ref);
      EXPECT_EQ(NodeAt(node.Next)->Prev, ref) << "Prev of the node behind node " << i;
      // An owner of 0 marks a free node; the key and page numbers of such a node are ignored.
      ring.push_back(
          node.Owner == 0 ? kFree : Held{NameOf(*OwnerOf(node)), node.KeyNumber, node.PageNumber});
      ref = node.Next;
    }
    EXPECT_EQ(ref, PoolHead) << "the ring does not close after PoolNodeCount nodes";
    return ring;
  }

  std::vector<DosCall> Calls(DosService service) {
    // Keeps the calls in the order they were made, so tests can check which write came first.
    std::vector<DosCall> calls;
    for (const DosCall& call : dos().log()) {
      if (call.service == service) calls.push_back(call);
    }
    return calls;
  }

  int32_t RecordNumberOnDisk(const IsamDatabase& db, int key, int32_t page) {
    // Reads the file from the host side, which leaves the pool, the ring order and the call log
    // untouched.
    const std::vector<uint8_t> file = testing::ReadHostFile(std::string(1, NameOf(db)) + ".IX");
    const auto at = static_cast<size_t>(Position(db, key, page) + kPageHeadSize);
    // The record number is the first field of item 1, directly behind the page head. A file that
    // ends too early gives 0, which is neither a marker nor one of the negative test values.
    return at + 4 <= file.size() ? GetInt32(&file[at]) : 0;
  }

  IsamDatabase* a_ = nullptr;
  IsamDatabase* b_ = nullptr;
};

// Items with recognisable fields: RecordNumber 100 + i, RightChild 200 + i,
// a key of 1 + i % L letters.
std::string ItemKeyText(int i, int key_length) {
  // With a key length of 8, item 3 gets "dddd", item 7 gets eight letters and item 8 is back to
  // one. The lengths cover short and full keys, and neighbouring items differ in both letter and
  // length.
  return std::string(static_cast<size_t>(1 + i % key_length), static_cast<char>('a' + i % 26));
}

void FillItems(PageBuffer& page, int items, int key_length) {
  page.SetItemCount(static_cast<uint16_t>(items));
  // The low three bytes differ from each other, so a swapped or shifted byte shows when the page
  // is compared with PackedImage.
  page.SetLeftChild(0x00030201);
  for (int i = 1; i <= items; ++i) {
    page.Item(i).SetRecordNumber(100 + i);
    page.Item(i).SetRightChild(200 + i);
    page.Item(i).SetKey(ItemKeyText(i, key_length));
  }
}

void ExpectUnpackedItems(const PageBuffer& page, int items, int key_length) {
  // A wrong count ends this helper but not the test that called it; it also keeps the loop from
  // reading items that are not there.
  ASSERT_EQ(page.ItemCount(), items);
  for (int i = 1; i <= items; ++i) {
    EXPECT_EQ(page.Item(i).RecordNumber(), 100 + i) << "item " << i;
    EXPECT_EQ(page.Item(i).RightChild(), 200 + i) << "item " << i;
    EXPECT_EQ(page.Item(i).Key(), ItemKeyText(i, key_length)) << "item " << i;
  }
}

// The used part of such a page on disk, built field by field.
std::vector<uint8_t> PackedImage(int items, int key_length) {
  // Starts as zeros because the rest of a key field behind a short key must be zero on disk too.
  // Three items of length 8 take 6 + 3 * 17 = 57 bytes.
  std::vector<uint8_t> image(static_cast<size_t>(UsedPageBytes(items, key_length)), 0);
  PutUint16(&image[0], static_cast<uint16_t>(items));
  PutInt32(&image[2], 0x00030201);
  for (int i = 1; i <= items; ++i) {
    // Packed items lie key_length + 9 bytes apart: four bytes of record number, four of right
    // child, one for the key's length, then the key field.
    uint8_t* item = &image[static_cast<size_t>(kPageHeadSize + (i - 1) * (key_length + 9))];
    PutInt32(item, 100 + i);
    PutInt32(item + 4, 200 + i);
    const std::string key = ItemKeyText(i, key_length);
    item[8] = static_cast<uint8_t>(key.size());
    std::copy(key.begin(), key.end(), item + 9);
  }
  return image;
}

TEST_F(PagePoolTest, HitReturnsTheSameBufferWithoutFileAccessAndMakesItMostRecent) {
  AddPages(*a_, 1, 6);
  AddPages(*a_, 2, 1);
  std::vector<PageBuffer*> buffers = FetchAll(*a_, 1, 1, 6);
  // A null in front lets the vector be indexed by page number.
  buffers.insert(buffers.begin(), nullptr);
  std::vector<Held> recency = {A(1), A(2), A(3), A(4), A(5), A(6)};
  ASSERT_EQ(Ring(), recency);

  // Covers the oldest page, one from the middle, and page 4 twice, so that a hit on the page
  // already most recent is tried. The order ends as 3, 5, 1, 4, 6, 2.
  for (const int32_t page : {1, 4, 4, 6, 2}) {
    SCOPED_TRACE(::testing::Message() << "page " << page);
    dos().ClearLog();
    EXPECT_EQ(FetchPage(*a_, page, 1), buffers[static_cast<size_t>(page)]);
    EXPECT_ISAM_OK();
    EXPECT_TRUE(dos().log().empty());
    // The ring is closed, so the node before PoolHead is the most recent one.
    EXPECT_EQ(NodeAt(PoolHead)->Prev, buffers[static_cast<size_t>(page)]->NodeLink);
    // The expected order is modelled by hand: take the page out and append it at the recent end.
    std::erase(recency, A(page));
    recency.push_back(A(page));
    EXPECT_EQ(Ring(), recency);
  }

  // The same page number of another key is another page.
  dos().ClearLog();
  // Page 1 of key 1 is in the pool, so a lookup that ignored the key would return it and no read
  // would be logged.
  PageBuffer* other = FetchPage(*a_, 1, 2);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->Item(1).RecordNumber(), Marker('A', 2, 1));
  EXPECT_EQ(Calls(DosService::kRead).size(), 1u);
}

TEST_F(PagePoolTest, MissWithEveryBufferDirtyWritesBackOnlyTheLeastRecentlyUsedPage) {
  AddPages(*a_, 1, 7);
  std::vector<PageBuffer*> buffers = FetchAll(*a_, 1, 1, 6);
  for (int32_t page = 1; page <= 6; ++page) {
    // The negative number differs from the marker on disk, so the file shows afterwards whether
    // this page was written.
    buffers[static_cast<size_t>(page - 1)]->Item(1).SetRecordNumber(-page);
    MarkPageDirty(*buffers[static_cast<size_t>(page - 1)]);
  }
  // A hit on page 1 moves it to the recent end and makes page 2 the next victim. This tells least
  // recently used apart from first loaded.
  ASSERT_EQ(FetchPage(*a_, 1, 1), buffers[0]);
  dos().ClearLog();

  PageBuffer* seventh = FetchPage(*a_, 7, 1);

  ASSERT_NE(seventh, nullptr) << testing::DescribeStatus();
  // The victim's buffer is reused in place, so the pointer that stood for page 2 now shows page 7.
  // A caller must not keep a page pointer across a fetch that may evict it.
  EXPECT_EQ(seventh, buffers[1]);
  EXPECT_EQ(seventh->Item(1).RecordNumber(), Marker('A', 1, 7));
  EXPECT_FALSE(NodeOf(*seventh).Dirty);
  const std::vector<DosCall> writes = Calls(DosService::kWrite);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].position, Position(*a_, 1, 2));
  // One item of length 30 is 45 bytes; the unused part of the slot is not written.
  EXPECT_EQ(writes[0].count, static_cast<uint32_t>(UsedPageBytes(1, 30)));
  EXPECT_EQ(RecordNumberOnDisk(*a_, 1, 2), -2);
  EXPECT_EQ(Ring(), (std::vector<Held>{A(3), A(4), A(5), A(6), A(1), A(7)}));
}

TEST_F(PagePoolTest, InstalledImageIsWrittenAsItsPageAndLeavesItsBufferFree) {
  AddPages(*a_, 1, 6);
  AddPages(*b_, 2, 1);
  std::vector<PageBuffer*> buffers = FetchAll(*a_, 1, 1, 6);
  buffers[0]->Item(1).SetRecordNumber(-1);
  MarkPageDirty(*buffers[0]);
  dos().ClearLog();

  // Taking a victim writes the page back if it is dirty and then detaches it. The node stays at
  // the least recent end without an owner, and the caller may fill the buffer.
  PageBuffer* buffer = TakeVictimBuffer();

  ASSERT_EQ(buffer, buffers[0]);
  EXPECT_EQ(Calls(DosService::kWrite).size(), 1u);
  EXPECT_EQ(RecordNumberOnDisk(*a_, 1, 1), -1);
  EXPECT_EQ(Ring(), (std::vector<Held>{kFree, A(2), A(3), A(4), A(5), A(6)}));
  // Filled for a key length of 8, which must match key 2, the section the image is installed into.
  FillItems(*buffer, 3, 8);
  dos().ClearLog();

  ASSERT_TRUE(InstallImage(*buffer, *b_, 1, 2)) << testing::DescribeStatus();

  const std::vector<DosCall> writes = Calls(DosService::kWrite);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].position, Position(*b_, 2, 1));
  EXPECT_EQ(writes[0].count, static_cast<uint32_t>(UsedPageBytes(3, 8)));
  EXPECT_FALSE(NodeOf(*buffer).Dirty);
  // Unlike a fetched page, an installed one does not become the most recent: its node is free
  // again and still first in line for reuse.
  EXPECT_EQ(Ring(), (std::vector<Held>{kFree, A(2), A(3), A(4), A(5), A(6)}));
  // Five entries are those of pages 2 to 6 of A. A leftover entry for the installed page would
  // lead a later fetch to a node that no longer holds it.
  EXPECT_EQ(Engine.page_index.used, 5u) << "the installed page left an entry behind";
  dos().ClearLog();
  // Since the buffer was let go, the page has to come from the file, which also proves that what
  // was written can be read back.
  PageBuffer* fetched = FetchPage(*b_, 1, 2);
  ASSERT_NE(fetched, nullptr);
  EXPECT_EQ(Calls(DosService::kRead).size(), 1u);
  ExpectUnpackedItems(*fetched, 3, 8);
}

TEST_F(PagePoolTest, PageIndexIsPartOfTheEngineState) {
  AddPages(*a_, 1, 4);
  // With at least two slots for each node the table is at most half full, even when all six nodes
  // hold pages.
  ASSERT_GE(Engine.page_index.slots.size(), 2u * PoolNodeCount);
  EXPECT_EQ(Engine.page_index.used, 0u);
  FetchAll(*a_, 1, 1, 4);
  EXPECT_EQ(Engine.page_index.used, 4u);
  // Dropping pages has to remove their index entries along with detaching the nodes, or the count
  // would stay at 4.
  DropPages(*a_);
  EXPECT_EQ(Engine.page_index.used, 0u);
}

TEST_F(PagePoolTest, FlushWithReleaseWritesTheDirtyPagesAndGathersTheFreedNodesAtTheLruEnd) {
  AddPages(*a_, 1, 3);
  AddPages(*b_, 1, 4);
  // Fetches the two databases in turn, so the ring reads A1, B1, A2, B2, A3, B3 and the release
  // has to pick out every other node.
  for (int32_t page = 1; page <= 3; ++page) {
    PageBuffer* pa = FetchPage(*a_, page, 1);
    ASSERT_NE(pa, nullptr);
    // Page 2 stays clean, so the flush must pass over it and write pages 1 and 3 only.
    if (page != 2) {
      pa->Item(1).SetRecordNumber(-page);
      MarkPageDirty(*pa);
    }
    ASSERT_NE(FetchPage(*b_, page, 1), nullptr);
  }
  a_->Section(1).HeaderDirty = true;
  dos().ClearLog();

  ASSERT_TRUE(FlushIndex(*a_, /*release=*/true)) << testing::DescribeStatus();

  const std::vector<DosCall> writes = Calls(DosService::kWrite);
  ASSERT_EQ(writes.size(), 3u);
  // The two dirty pages come first and the section header last, each at its own position in A's
  // file.
  EXPECT_EQ(writes[0].position, Position(*a_, 1, 1));
  EXPECT_EQ(writes[1].position, Position(*a_, 1, 3));
  EXPECT_EQ(writes[2].position, a_->Section(1).SectionStart);
  EXPECT_EQ(writes[2].count, 26u);
  for (const DosCall& write : writes) EXPECT_EQ(write.handle, a_->IndexFile.Handle);
  EXPECT_FALSE(a_->Section(1).HeaderDirty);
  EXPECT_EQ(RecordNumberOnDisk(*a_, 1, 3), -3);
  // The freed nodes move to the least recent end, while B's pages keep their order among
  // themselves.
  EXPECT_EQ(Ring(), (std::vector<Held>{kFree, kFree, kFree, B(1), B(2), B(3)}));

  dos().ClearLog();
  // The miss uses up one of the freed nodes, so no held page has to be evicted or written.
  ASSERT_NE(FetchPage(*b_, 4, 1), nullptr);
  EXPECT_TRUE(Calls(DosService::kWrite).empty());
  EXPECT_EQ(Ring(), (std::vector<Held>{kFree, kFree, B(1), B(2), B(3), B(4)}));
  dos().ClearLog();
  FetchAll(*b_, 1, 1, 3);
  EXPECT_TRUE(dos().log().empty()) << "a page of the other database was evicted";
}

TEST_F(PagePoolTest, FlushOfCleanPagesTouchesNoFile) {
  AddPages(*a_, 1, 2);
  FetchAll(*a_, 1, 1, 2);
  dos().ClearLog();

  // Without release the pages stay in the pool, in the same order; with it the nodes become free.
  // Neither needs the file when no page is dirty.
  ASSERT_TRUE(FlushPages(*a_, /*release=*/false));
  EXPECT_EQ(Ring(), (std::vector<Held>{kFree, kFree, kFree, kFree, A(1), A(2)}));
  ASSERT_TRUE(FlushPages(*a_, /*release=*/true));
  EXPECT_EQ(Ring(), std::vector<Held>(6, kFree));
  EXPECT_TRUE(dos().log().empty());
}

TEST_F(PagePoolTest, FreePageChainsThePageAndMovesItsNodeToTheFreeEnd) {
  AddPages(*a_, 1, 3);
  std::vector<PageBuffer*> buffers = FetchAll(*a_, 1, 1, 3);

  ASSERT_TRUE(FreePage(*buffers[1])) << testing::DescribeStatus();

  // Freeing overwrites the start of the slot with a link of four bytes. Item 1 begins at byte 6,
  // so its old record number is still on disk.
  EXPECT_EQ(RecordNumberOnDisk(*a_, 1, 2) /* the item behind the link */, Marker('A', 1, 2));
  const std::vector<uint8_t> file = testing::ReadHostFile("A.IX");
  // The link of -1 ends the free chain, since no other page was free before. FirstFree then names
  // page 2 as the head.
  EXPECT_EQ(GetInt32(&file[static_cast<size_t>(Position(*a_, 1, 2))]), -1);
  EXPECT_EQ(a_->Section(1).FirstFree, 2);
  EXPECT_EQ(Ring(), (std::vector<Held>{kFree, kFree, kFree, kFree, A(1), A(3)}));

  int32_t page = 0;
  // The new page comes from the free chain, so its number is 2 and not 4, the next one behind the
  // end.
  ASSERT_NE(NewPage(*a_, page, 1), nullptr);
  EXPECT_EQ(page, 2);
}

struct ReadFault {
  const char* name;
  // Called once the pool is full, so the fault meets the fetch under test and not the setup.
  std::function<void(FaultInjectingDos&)> arm;
  int32_t page;
  int16_t error;
  friend void PrintTo(const ReadFault& c, std::ostream* os) { *os << c.name; }
};

class FailedReadTest : public PagePoolTest, public ::testing::WithParamInterface<ReadFault> {};

// The victim gives up its page before the read begins. After a failure its buffer may hold part of
// another page, so the node must end up free and page 1 must no longer be found in it.
TEST_P(FailedReadTest, DetachesTheVictim) {
  AddPages(*a_, 1, 7);
  FetchAll(*a_, 1, 1, 6);
  GetParam().arm(dos());

  EXPECT_EQ(FetchPage(*a_, GetParam().page, 1), nullptr);
  EXPECT_ISAM_ERROR(GetParam().error);
  EXPECT_EQ(Ring(), (std::vector<Held>{kFree, A(2), A(3), A(4), A(5), A(6)}));

  dos().DisarmAll();
  dos().ClearLog();
  FetchAll(*a_, 1, 1, 1);
  EXPECT_EQ(Calls(DosService::kRead).size(), 1u) << "page 1 must be read again";
}

// AddPages created seven pages, so the last case arms nothing and simply asks for page 8, which
// lies behind the end of the file.
INSTANTIATE_TEST_SUITE_P(Faults, FailedReadTest,
                         ::testing::Values(ReadFault{"Read",
                                                     [](FaultInjectingDos& d) {
                                                       d.FailNth(DosService::kRead, 1,
                                                                 dos_error::kAccessDenied);
                                                     },
                                                     7, kErrDosFailure},
                                           ReadFault{"Seek",
                                                     [](FaultInjectingDos& d) {
                                                       d.FailNth(DosService::kSeek, 1,
                                                                 dos_error::kInvalidHandle);
                                                     },
                                                     7, kErrInvalidHandle},
                                           ReadFault{"PageBehindTheEndOfTheFile",
                                                     [](FaultInjectingDos&) {}, 8, kErrShortRead}),
                         CaseName<ReadFault>);

struct WriteFault {
  const char* name;
  std::function<void(FaultInjectingDos&)> arm;
  int16_t error;
  friend void PrintTo(const WriteFault& c, std::ostream* os) { *os << c.name; }
};

// Five items of length 8 need 6 + 5 * 17 = 91 bytes, so a limit of 10 makes the write come up
// short. The second case fails the call itself and gives a different error.
const WriteFault kWriteFaults[] = {
    {"DiskFull", [](FaultInjectingDos& d) { d.LimitWrites(10); }, kErrShortWrite},
    {"Write",
     [](FaultInjectingDos& d) { d.FailNth(DosService::kWrite, 1, dos_error::kAccessDenied); },
     kErrDosFailure},
};

class FailedWriteTest : public PagePoolTest, public ::testing::WithParamInterface<WriteFault> {};

TEST_P(FailedWriteTest, LeavesThePageDirtyAndUnpacked) {
  // Whichever form the caller asked for, a failed write must leave the items unpacked, because the
  // page stays in the pool as a dirty page and will be used again.
  for (const bool leave_packed : {true, false}) {
    SCOPED_TRACE(::testing::Message() << "leave_packed " << leave_packed);
    int32_t page = 0;
    PageBuffer* buffer = NewPage(*a_, page, 2);
    ASSERT_NE(buffer, nullptr) << testing::DescribeStatus();
    FillItems(*buffer, 5, 8);
    MarkPageDirty(*buffer);
    // Armed only after NewPage, which writes to the file itself and would otherwise use up the
    // fault.
    GetParam().arm(dos());

    EXPECT_FALSE(WritePage(*buffer, leave_packed));
    EXPECT_ISAM_ERROR(GetParam().error);
    EXPECT_TRUE(NodeOf(*buffer).Dirty);
    ExpectUnpackedItems(*buffer, 5, 8);

    dos().DisarmAll();
    // Repeating the write once the fault is gone shows that the failure lost nothing: the page is
    // written, becomes clean and still has its five items.
    ASSERT_TRUE(WritePage(*buffer, /*leave_packed=*/false));
    EXPECT_FALSE(NodeOf(*buffer).Dirty);
    ExpectUnpackedItems(*buffer, 5, 8);
  }
}

// Here the victim's changes exist only in its buffer, so it must not be detached as after a failed
// read. Page 1 keeps its node, its place at the least recent end and its dirty mark, and fetching
// it again needs no file access.
TEST_P(FailedWriteTest, MissWhoseVictimCannotBeWrittenKeepsTheVictim) {
  AddPages(*a_, 2, 7);
  std::vector<PageBuffer*> buffers = FetchAll(*a_, 2, 1, 6);
  FillItems(*buffers[0], 5, 8);
  MarkPageDirty(*buffers[0]);
  GetParam().arm(dos());

  EXPECT_EQ(FetchPage(*a_, 7, 2), nullptr);
  EXPECT_ISAM_ERROR(GetParam().error);
  EXPECT_EQ(Ring(), (std::vector<Held>{A(1, 2), A(2, 2), A(3, 2), A(4, 2), A(5, 2), A(6, 2)}));

  dos().DisarmAll();
  dos().ClearLog();
  EXPECT_EQ(FetchPage(*a_, 1, 2), buffers[0]);
  EXPECT_TRUE(dos().log().empty());
  EXPECT_TRUE(NodeOf(*buffers[0]).Dirty);
  ExpectUnpackedItems(*buffers[0], 5, 8);
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedWriteTest, ::testing::ValuesIn(kWriteFaults),
                         CaseName<WriteFault>);

struct AllocationFault {
  const char* name;
  // Receives the database as well, because one case damages the free chain in memory instead of
  // failing a file call.
  std::function<void(IsamDatabase&, FaultInjectingDos&)> arm;
  int16_t error;
  friend void PrintTo(const AllocationFault& c, std::ostream* os) { *os << c.name; }
};

class FailedNewPageTest : public PagePoolTest,
                          public ::testing::WithParamInterface<AllocationFault> {};

// Allocation of the page number fails after a victim was taken, so the node is left free as after
// a failed read. The caller's variable may change only on success, and the 42 shows that it did
// not.
TEST_P(FailedNewPageTest, KeepsTheCallersPageNumberAndDetachesTheVictim) {
  AddPages(*a_, 1, 6);
  FetchAll(*a_, 1, 1, 6);
  GetParam().arm(*a_, dos());
  int32_t page = 42;

  EXPECT_EQ(NewPage(*a_, page, 1), nullptr);
  EXPECT_ISAM_ERROR(GetParam().error);
  EXPECT_EQ(page, 42);
  EXPECT_EQ(Ring(), (std::vector<Held>{kFree, A(2), A(3), A(4), A(5), A(6)}));

  dos().DisarmAll();
  // Undoes the damage of the first case; -1 stands for an empty free chain.
  a_->Section(1).FirstFree = -1;
  dos().ClearLog();
  FetchAll(*a_, 1, 1, 1);
  EXPECT_EQ(Calls(DosService::kRead).size(), 1u) << "page 1 must be read again";
}

// A FirstFree of 0 points at the header row, which can never be a free page. With a write limit of
// 0, the row for the new page cannot be written at all.
INSTANTIATE_TEST_SUITE_P(
    Faults, FailedNewPageTest,
    ::testing::Values(
        AllocationFault{"DamagedFreeChain",
                        [](IsamDatabase& db, FaultInjectingDos&) { db.Section(1).FirstFree = 0; },
                        kErrFreeChainDamaged},
        AllocationFault{"RowWriteFails",
                        [](IsamDatabase&, FaultInjectingDos& d) {
                          d.FailNth(DosService::kWrite, 1, dos_error::kAccessDenied);
                        },
                        kErrDosFailure},
        AllocationFault{"DiskFull", [](IsamDatabase&, FaultInjectingDos& d) { d.LimitWrites(0); },
                        kErrShortWrite}),
    CaseName<AllocationFault>);

struct PageWriteCase {
  const char* name;
  int key;
  int items;
  // Follows from 6 + items * (key_length + 9): 62 items of length 30 give 6 + 62 * 39 = 2424, of
  // length 8 give 6 + 62 * 17 = 1060, and an empty page is just its head of 6.
  uint32_t bytes;
  friend void PrintTo(const PageWriteCase& c, std::ostream* os) { *os << c.name; }
};

class PageWriteTest : public PagePoolTest, public ::testing::WithParamInterface<PageWriteCase> {};

TEST_P(PageWriteTest, NewPageIsWrittenAsItsUsedBytesOnlyAndReadBackWhole) {
  const PageWriteCase& c = GetParam();
  const int key_length = a_->Section(c.key).KeyLength;
  int32_t page = 0;
  PageBuffer* buffer = NewPage(*a_, page, c.key);
  ASSERT_NE(buffer, nullptr) << testing::DescribeStatus();
  EXPECT_EQ(page, 1);
  EXPECT_EQ(Ring().back(), A(1, c.key));
  // A new page starts clean, so a caller that fills it has to mark it dirty itself before relying
  // on a flush or an eviction to save it.
  EXPECT_FALSE(NodeOf(*buffer).Dirty);
  FillItems(*buffer, c.items, key_length);
  MarkPageDirty(*buffer);
  dos().ClearLog();

  ASSERT_TRUE(WritePage(*buffer, /*leave_packed=*/false)) << testing::DescribeStatus();

  const std::vector<DosCall> writes = Calls(DosService::kWrite);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].position, Position(*a_, c.key, 1));
  EXPECT_EQ(writes[0].count, c.bytes);
  const std::vector<uint8_t> file = testing::ReadHostFile("A.IX");
  const auto at = static_cast<size_t>(Position(*a_, c.key, 1));
  ASSERT_GE(file.size(), at + c.bytes);
  // Compares byte for byte with an image built apart from the pool's own packing, so an error made
  // alike in packing and unpacking is still seen.
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + static_cast<ptrdiff_t>(at),
                                 file.begin() + static_cast<ptrdiff_t>(at + c.bytes)),
            PackedImage(c.items, key_length));
  EXPECT_FALSE(NodeOf(*buffer).Dirty);
  ExpectUnpackedItems(*buffer, c.items, key_length);

  // Empties the pool of this database, so the next fetch must unpack the page from the file
  // instead of returning the buffer just checked.
  DropPages(*a_);
  PageBuffer* again = FetchPage(*a_, 1, c.key);
  ASSERT_NE(again, nullptr) << testing::DescribeStatus();
  ExpectUnpackedItems(*again, c.items, key_length);
}

INSTANTIATE_TEST_SUITE_P(Pages, PageWriteTest,
                         ::testing::Values(PageWriteCase{"FullPageOfLength30", 1, 62, 2424},
                                           PageWriteCase{"FullPageOfLength8", 2, 62, 1060},
                                           PageWriteCase{"ThreeItemsOfLength8", 2, 3, 6 + 3 * 17},
                                           PageWriteCase{"EmptyPage", 2, 0, 6}),
                         CaseName<PageWriteCase>);

TEST_F(PagePoolTest, DropPagesForgetsTheDatabasesPagesWithoutWritingOrReordering) {
  AddPages(*a_, 1, 2);
  AddPages(*b_, 1, 1);
  // Elements of a braced list are evaluated from left to right, which fixes the order in the ring
  // as A1, B1, A2.
  for (PageBuffer* buffer : {FetchPage(*a_, 1, 1), FetchPage(*b_, 1, 1), FetchPage(*a_, 2, 1)}) {
    ASSERT_NE(buffer, nullptr);
    MarkPageDirty(*buffer);
    NodeOf(*buffer).Journaled = true;
  }
  ASSERT_EQ(Ring(), (std::vector<Held>{kFree, kFree, kFree, A(1), B(1), A(2)}));
  dos().ClearLog();

  DropPages(*a_);

  EXPECT_TRUE(dos().log().empty());
  // The dropped nodes become free where they stand. This differs from a flush with release, which
  // gathers them at the least recent end.
  EXPECT_EQ(Ring(), (std::vector<Held>{kFree, kFree, kFree, kFree, B(1), kFree}));
  HeapRef ref = PoolHead;
  for (int i = 0; i < PoolNodeCount; ++i, ref = NodeAt(ref)->Next) {
    const PageNode& node = *NodeAt(ref);
    const bool held = node.Owner != 0;
    // The freed nodes must lose both marks, or the next page to use them would seem changed or
    // journaled. B's node keeps both.
    EXPECT_EQ(node.Dirty, held) << "node " << i;
    EXPECT_EQ(node.Journaled, held) << "node " << i;
  }
}

struct JournalCase {
  const char* name;
  // The journal has to be committed first only if the database is journaling and the page itself
  // is marked as journaled. With either one missing, the page is written directly.
  bool journaling;
  bool journaled;
  bool written;
  friend void PrintTo(const JournalCase& c, std::ostream* os) { *os << c.name; }
};

class JournaledWriteTest : public PagePoolTest,
                           public ::testing::WithParamInterface<JournalCase> {};

TEST_P(JournaledWriteTest, PageReachesTheIndexOnlyAfterItsJournalIsCommitted) {
  const JournalCase& c = GetParam();
  AddPages(*a_, 1, 1);
  PageBuffer* buffer = FetchPage(*a_, 1, 1);
  ASSERT_NE(buffer, nullptr);
  buffer->Item(1).SetRecordNumber(-1);
  MarkPageDirty(*buffer);
  a_->Journaling = c.journaling;
  NodeOf(*buffer).Journaled = c.journaled;
  // The journal file is not open and every way of committing a file fails.
  dos().FailNth(DosService::kCommit, 1, dos_error::kInvalidHandle, /*persistent=*/true);
  // Persistent failures shut off each route, so a second attempt by other means cannot succeed and
  // hide the refusal.
  dos().FailNth(DosService::kDuplicate, 1, dos_error::kInvalidHandle, /*persistent=*/true);
  dos().FailNth(DosService::kOpen, 1, dos_error::kFileNotFound, /*persistent=*/true);
  dos().ClearLog();

  EXPECT_EQ(WritePage(*buffer, /*leave_packed=*/false), c.written);

  // Switched off before the remaining steps and TearDown, since no journal file is open.
  a_->Journaling = false;
  EXPECT_EQ(RecordNumberOnDisk(*a_, 1, 1), c.written ? -1 : Marker('A', 1, 1));
  if (c.written) return;
  EXPECT_FALSE(IsamSuccess);
  // Writes to other files are tolerated; what must not happen is a write through the handle of the
  // index file.
  for (const DosCall& write : Calls(DosService::kWrite)) {
    EXPECT_NE(write.handle, a_->IndexFile.Handle) << "the page was written";
  }
  // Both marks stay set, so the page still counts as unsaved and a later write has to go through
  // the journal again.
  EXPECT_TRUE(NodeOf(*buffer).Dirty);
  EXPECT_TRUE(NodeOf(*buffer).Journaled);
}

INSTANTIATE_TEST_SUITE_P(Journal, JournaledWriteTest,
                         ::testing::Values(JournalCase{"JournaledPage", true, true, false},
                                           JournalCase{"PageNotJournaled", true, false, true},
                                           JournalCase{"DatabaseNotJournaling", false, true, true}),
                         CaseName<JournalCase>);

// ---------------------------------------------------------------------------
// The page index beside the ring: whatever happened to the pool, a fetch
// hits exactly when the ring holds the page.

enum class PoolStep { kFetch, kNewPage, kFreePage, kDrop, kRelease, kReplayRebind };

struct IndexCase {
  const char* name;
  std::vector<PoolStep> steps;  // drawn from at random, evenly
  friend void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }
};

// Runs random steps and uses the ring as the reference for what the index should find.
class PageIndexTest : public PagePoolTest, public ::testing::WithParamInterface<IndexCase> {
 protected:
  struct Section {
    IsamDatabase* db;
    int key;
    std::vector<int32_t> live;  // pages whose marker is on disk
  };

  // A new page with its marker, written at once so the disk always has it.
  void AddLivePage(Section& s) {
    int32_t page = 0;
    PageBuffer* buffer = NewPage(*s.db, page, s.key);
    ASSERT_NE(buffer, nullptr) << testing::DescribeStatus();
    buffer->SetItemCount(1);
    buffer->SetLeftChild(0);
    buffer->Item(1).SetRecordNumber(Marker(NameOf(*s.db), s.key, page));
    buffer->Item(1).SetKey("k");
    MarkPageDirty(*buffer);
    // Because the page is clean again at once, later steps may drop, release or evict it without
    // losing its marker.
    ASSERT_TRUE(WritePage(*buffer, /*leave_packed=*/false)) << testing::DescribeStatus();
    s.live.push_back(page);
  }

  // What the journal's replay does with a page image: takes the victim's
  // buffer, fills it and has the pool write it and let it go.
  void ReplayRebind(Section& s, int32_t page) {
    PageBuffer* buffer = TakeVictimBuffer();
    ASSERT_NE(buffer, nullptr) << testing::DescribeStatus();
    buffer->SetItemCount(1);
    buffer->SetLeftChild(0);
    buffer->Item(1).SetRecordNumber(Marker(NameOf(*s.db), s.key, page));
    buffer->Item(1).SetKey("k");
    // The image equals what AddLivePage wrote for this page, so a copy of the page that the ring
    // may hold elsewhere stays correct.
    ASSERT_TRUE(InstallImage(*buffer, *s.db, page, s.key)) << testing::DescribeStatus();
  }

  // Fetches the page: a read exactly when the ring did not hold it, and the
  // page's own marker either way.
  void ExpectFetch(Section& s, int32_t page) {
    // Taken before the fetch, which changes the ring itself. The log then reveals a wrong index: a
    // missing entry causes an extra read, a stale one returns a page with another marker or skips
    // the read.
    const std::vector<Held> ring = Ring();
    const Held wanted{NameOf(*s.db), s.key, page};
    const bool held = std::find(ring.begin(), ring.end(), wanted) != ring.end();
    dos().ClearLog();
    PageBuffer* buffer = FetchPage(*s.db, page, s.key);
    ASSERT_NE(buffer, nullptr) << testing::DescribeStatus();
    EXPECT_EQ(Calls(DosService::kRead).size(), held ? 0u : 1u);
    EXPECT_EQ(buffer->Item(1).RecordNumber(), Marker(NameOf(*s.db), s.key, page));
    EXPECT_EQ(NodeAt(PoolHead)->Prev, buffer->NodeLink);
  }
};

TEST_P(PageIndexTest, FetchHitsExactlyThePagesTheRingHolds) {
  const IndexCase& c = GetParam();
  // Four sections with four pages each make 16 live pages for six buffers, so both hits and misses
  // occur often.
  std::vector<Section> sections = {{a_, 1, {}}, {a_, 2, {}}, {b_, 1, {}}, {b_, 2, {}}};
  for (Section& s : sections) {
    // An ASSERT inside a helper returns from the helper only; the wrapper makes the failure stop
    // the test as well.
    for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(AddLivePage(s));
  }
  // The seed is fixed and the numbers are reduced by a plain remainder, not a library
  // distribution, so a failing step can be repeated.
  std::mt19937 random(1987);
  auto pick = [&random](size_t n) { return static_cast<size_t>(random() % n); };
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE(::testing::Message() << "step " << step);
    Section& s = sections[pick(sections.size())];
    // Copied by value, since the steps below may add to or erase from the vector.
    const int32_t page = s.live[pick(s.live.size())];
    switch (c.steps[pick(c.steps.size())]) {
      // Does nothing here, because each step ends with a probing fetch anyway.
      case PoolStep::kFetch:
        break;
      case PoolStep::kNewPage:
        ASSERT_NO_FATAL_FAILURE(AddLivePage(s));
        break;
      case PoolStep::kFreePage:
        // Keeps at least one live page in the section, as pick() would divide by zero on an empty
        // list.
        if (s.live.size() > 1) {
          // FreePage works on a buffer, so the page has to be brought into the pool first.
          PageBuffer* buffer = FetchPage(*s.db, page, s.key);
          ASSERT_NE(buffer, nullptr);
          ASSERT_TRUE(FreePage(*buffer));
          std::erase(s.live, page);
        }
        break;
      case PoolStep::kDrop:
        DropPages(*s.db);
        break;
      case PoolStep::kRelease:
        ASSERT_TRUE(FlushPages(*s.db, /*release=*/true));
        break;
      case PoolStep::kReplayRebind:
        ASSERT_NO_FATAL_FAILURE(ReplayRebind(s, page));
        break;
    }
    // The probe is drawn afresh, so the step's effects are also checked on sections it did not
    // touch.
    Section& probe = sections[pick(sections.size())];
    ASSERT_NO_FATAL_FAILURE(ExpectFetch(probe, probe.live[pick(probe.live.size())]));
  }
}

// The first four sets isolate one kind of change each, which helps to narrow down a failure; the
// last mixes them all.
INSTANTIATE_TEST_SUITE_P(
    Steps, PageIndexTest,
    ::testing::Values(
        IndexCase{"Fetches", {PoolStep::kFetch}},
        IndexCase{"NewAndFreedPages", {PoolStep::kFetch, PoolStep::kNewPage, PoolStep::kFreePage}},
        IndexCase{"DropsAndReleases", {PoolStep::kFetch, PoolStep::kDrop, PoolStep::kRelease}},
        IndexCase{"ReplayRebinds", {PoolStep::kFetch, PoolStep::kReplayRebind}},
        IndexCase{"Everything",
                  {PoolStep::kFetch, PoolStep::kNewPage, PoolStep::kFreePage, PoolStep::kDrop,
                   PoolStep::kRelease, PoolStep::kReplayRebind}}),
    CaseName<IndexCase>);

// ---------------------------------------------------------------------------
// Fetching with a hint, and the change count.

// A hinted fetch acts as FetchPage, whatever the hint: the right node, a
// node holding another page, a node freed since, or none.
enum class HintKind { kRightNode, kOtherPage, kFreedNode, kNone };

struct HintCase {
  const char* name;
  HintKind hint;
  bool page_held;  // the page sought is in the pool
};

class HintedFetchTest : public PagePoolTest, public ::testing::WithParamInterface<HintCase> {};

// The hint may save a lookup but must not change the outcome: same buffer, same ring and same
// reads as a fetch without it.
TEST_P(HintedFetchTest, ActsAsFetchPage) {
  const HintCase& c = GetParam();
  AddPages(*a_, 1, 8);
  std::vector<PageBuffer*> buffers = FetchAll(*a_, 1, 1, 6);
  std::vector<Held> recency = {A(1), A(2), A(3), A(4), A(5), A(6)};
  HeapRef hint = 0;
  switch (c.hint) {
    case HintKind::kRightNode:
      hint = buffers[2]->NodeLink;
      break;
    case HintKind::kOtherPage:
      hint = buffers[4]->NodeLink;
      break;
    // Freeing page 1 leaves the hint pointing at a node without a page. The fetch for page 3 must
    // notice this and find the right node itself.
    case HintKind::kFreedNode:
      hint = buffers[0]->NodeLink;
      ASSERT_TRUE(FreePage(*buffers[0]));
      std::erase(recency, A(1));
      recency.insert(recency.begin(), kFree);
      break;
    case HintKind::kNone:
      break;
  }
  ASSERT_EQ(Ring(), recency);
  const int32_t page = c.page_held ? 3 : 7;
  dos().ClearLog();

  PageBuffer* buffer = FetchPage(*a_, page, 1, hint);

  ASSERT_NE(buffer, nullptr) << testing::DescribeStatus();
  EXPECT_ISAM_OK();
  EXPECT_EQ(buffer->Item(1).RecordNumber(), Marker('A', 1, page));
  // The hint is passed by reference and comes back naming the node that now holds the page, even
  // if it was wrong or 0 before. It can be passed unchanged to the next fetch.
  EXPECT_EQ(hint, buffer->NodeLink);
  EXPECT_EQ(Calls(DosService::kRead).size(), c.page_held ? 0u : 1u);
  if (c.page_held) {
    EXPECT_EQ(buffer, buffers[2]);
    std::erase(recency, A(page));
  } else {
    // On a miss the node at the front gives up page 1 and takes page 7, so the order becomes 2 to
    // 6 and then 7.
    recency.erase(recency.begin());
  }
  recency.push_back(A(page));
  EXPECT_EQ(Ring(), recency);
}

INSTANTIATE_TEST_SUITE_P(
    Hints, HintedFetchTest,
    ::testing::Values(HintCase{"RightNode", HintKind::kRightNode, true},
                      HintCase{"NodeOfAnotherPage", HintKind::kOtherPage, true},
                      HintCase{"FreedNode", HintKind::kFreedNode, true},
                      HintCase{"NoHint", HintKind::kNone, true},
                      HintCase{"NodeOfAnotherPageOnAMiss", HintKind::kOtherPage, false},
                      HintCase{"NoHintOnAMiss", HintKind::kNone, false}),
    CaseName<HintCase>);

// The most recent page is read in place only through the node that holds
// it; nothing else is, and nothing changes either way.
TEST_F(PagePoolTest, MostRecentPageOnlyThroughTheNodeHoldingIt) {
  AddPages(*a_, 1, 8);
  std::vector<PageBuffer*> buffers = FetchAll(*a_, 1, 1, 6);
  const std::vector<Held> recency = {A(1), A(2), A(3), A(4), A(5), A(6)};
  ASSERT_EQ(Ring(), recency);
  const uint64_t count = PoolChangeCount();
  dos().ClearLog();
  struct Case {
    const char* name;
    int32_t page;
    HeapRef hint;
    const PageBuffer* expected;
  };
  // A null result does not mean that the page is absent: page 3 is in the pool but not most
  // recent, and page 6 is refused when the hint names another node or none.
  const Case cases[] = {
      {"the most recent page through its node", 6, buffers[5]->NodeLink, buffers[5]},
      {"the most recent page through another node", 6, buffers[4]->NodeLink, nullptr},
      {"the most recent page with no hint", 6, 0, nullptr},
      {"a page held deeper in the ring", 3, buffers[2]->NodeLink, nullptr},
      {"another page through the most recent node", 5, buffers[5]->NodeLink, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MostRecentPage(*a_, c.page, 1, c.hint), c.expected) << c.name;
    // The same page number and hint with another database or key must be refused, so all parts of
    // a page's identity are compared, not just its number.
    EXPECT_EQ(MostRecentPage(*b_, c.page, 1, c.hint), nullptr) << c.name << ", other database";
    EXPECT_EQ(MostRecentPage(*a_, c.page, 2, c.hint), nullptr) << c.name << ", other key";
  }
  EXPECT_EQ(Ring(), recency);
  EXPECT_EQ(PoolChangeCount(), count);
  EXPECT_TRUE(dos().log().empty());
}

// Every event after which a page may say something else moves the change
// count; reading and writing pages back do not.
struct ChangeCase {
  const char* name;
  // Receives the buffers of pages 1 to 6 in order, so b[2] is page 3. Returns whether the step
  // itself worked, which the test checks before it looks at the count.
  std::function<bool(IsamDatabase&, std::vector<PageBuffer*>&)> step;
  bool changes;
};

class ChangeCountTest : public PagePoolTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeCountTest, MovesWithEveryChange) {
  const ChangeCase& c = GetParam();
  AddPages(*a_, 1, 8);
  std::vector<PageBuffer*> buffers = FetchAll(*a_, 1, 1, 6);
  // Page 1 is least recent and now dirty, so fetching page 7 has to write it back, and the flush
  // without release has something to write. The count is read only afterwards, because marking a
  // page dirty moves it too.
  MarkPageDirty(*buffers[0]);
  const uint64_t before = PoolChangeCount();

  ASSERT_TRUE(c.step(*a_, buffers)) << testing::DescribeStatus();

  if (c.changes) {
    // Only an increase is required, not a certain amount, since one step may count several
    // changes.
    EXPECT_GT(PoolChangeCount(), before);
  } else {
    EXPECT_EQ(PoolChangeCount(), before);
  }
}

// Releasing pages counts as a change although their contents are saved, while evicting a dirty
// page to fetch another does not.
INSTANTIATE_TEST_SUITE_P(
    Steps, ChangeCountTest,
    ::testing::Values(ChangeCase{"MarkPageDirty",
                                 [](IsamDatabase&, std::vector<PageBuffer*>& b) {
                                   MarkPageDirty(*b[3]);
                                   return true;
                                 },
                                 true},
                      ChangeCase{"NewPage",
                                 [](IsamDatabase& db, std::vector<PageBuffer*>&) {
                                   int32_t page = 0;
                                   return NewPage(db, page, 1) != nullptr;
                                 },
                                 true},
                      ChangeCase{"FreePage",
                                 [](IsamDatabase&, std::vector<PageBuffer*>& b) {
                                   return FreePage(*b[2]);
                                 },
                                 true},
                      ChangeCase{"DropPages",
                                 [](IsamDatabase& db, std::vector<PageBuffer*>&) {
                                   DropPages(db);
                                   return true;
                                 },
                                 true},
                      ChangeCase{"FlushPagesWithRelease",
                                 [](IsamDatabase& db, std::vector<PageBuffer*>&) {
                                   return FlushPages(db, /*release=*/true);
                                 },
                                 true},
                      ChangeCase{"FetchOfAHeldPage",
                                 [](IsamDatabase& db, std::vector<PageBuffer*>&) {
                                   return FetchPage(db, 2, 1) != nullptr;
                                 },
                                 false},
                      ChangeCase{"FetchEvictingADirtyPage",
                                 [](IsamDatabase& db, std::vector<PageBuffer*>&) {
                                   return FetchPage(db, 7, 1) != nullptr;
                                 },
                                 false},
                      ChangeCase{"FlushPagesWithoutRelease",
                                 [](IsamDatabase& db, std::vector<PageBuffer*>&) {
                                   return FlushPages(db, /*release=*/false);
                                 },
                                 false}),
    CaseName<ChangeCase>);

TEST_F(PagePoolTest, ChangeCountMovesWhenThePoolIsAllocatedAgain) {
  // Both databases let go of their pages first, so no node is owned when the pool is released.
  DropPages(*a_);
  DropPages(*b_);
  const uint64_t before = PoolChangeCount();
  ReleasePagePool();
  const uint64_t released = PoolChangeCount();
  // The count outlives the pool and goes on rising, so a value remembered from before the release
  // cannot match one from the new pool.
  EXPECT_GT(released, before);
  // Allocating again also restores a pool of the usual size for TearDown, which still drops pages
  // from it.
  EXPECT_EQ(AllocatePagePool(testing::kSixBufferReserve, 0), 6);
  EXPECT_GT(PoolChangeCount(), released);
}

}  // namespace
}  // namespace tsfx::engine

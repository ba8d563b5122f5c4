// The ordering rule of journaling: no page, header or record slot reaches
// its file before its before-image has reached the journal file on disk.
//
// A long journaled workload runs in a 6-buffer pool, so that pages are
// evicted in the middle of operations, over DOS services that record every
// write (with the journal records it carries) and every commit. The
// recording is then checked write by write: an existing page of the index
// file is written only after a record of that page went to the journal and
// a commit of the journal followed it; a header, or a page or slot taken
// from a free chain, only after a header record of its section was
// committed, and a slot whose first bytes change only after a record naming
// that slot was committed. New rows, pages and slots at the files' ends
// have no before-image.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/core/status.h"
#include "engine/isam/isam.h"
#include "engine/pager/journal.h"
#include "platform/dos/dos_services.h"
#include "platform/dos/host_dos.h"
#include "platform/heap/bounded_heap.h"
#include "testing/engine_test_support.h"
#include "testing/journal_scenario.h"

namespace tsfx::engine {
namespace {

using platform::DosResult;
using Step = testing::JournalStep;

bool EndsWith(const std::string& text, const char* tail) {
  const std::string t(tail);
  return text.size() >= t.size() && text.compare(text.size() - t.size(), t.size(), t) == 0;
}

// What happened, in order.
struct Event {
  enum Kind { kWrite, kCommit, kOperation } kind;
  char file = ' ';  // 'D' data, 'I' index, 'J' journal
  int64_t position = 0;
  uint32_t count = 0;
  // Journal writes: the record they carry.
  uint16_t tag = 0;
  int key = 0;
  int32_t page = 0;   // page records
  int32_t named = 0;  // header records: the image's FirstFree
  int32_t link = 0;
  int operation = -1;  // kOperation: index into the workload
};

// Forwards to the host's services and records writes and commits.
class RecordingDos : public platform::DosServicesWrapper {
 public:
  using DosServicesWrapper::DosServicesWrapper;

  DosResult Create(const std::string& path, uint16_t attributes) override {
    DosResult r = target()->Create(path, attributes);
    if (!r.carry) files_[r.ax] = FileOf(path);
    return r;
  }
  DosResult Open(const std::string& path, uint8_t mode) override {
    DosResult r = target()->Open(path, mode);
    if (!r.carry) files_[r.ax] = FileOf(path);
    return r;
  }
  DosResult Write(uint16_t handle, std::span<const uint8_t> data) override {
    const DosResult at = target()->Seek(handle, platform::seek_origin::kCurrent, 0);
    Event e{Event::kWrite};
    e.file = files_.count(handle) != 0 ? files_[handle] : '?';
    e.position = int64_t{at.dx} << 16 | at.ax;
    e.count = static_cast<uint32_t>(data.size());
    if (e.file == 'J' && data.size() >= 4) {
      e.tag = GetUint16(&data[0]);
      e.key = GetUint16(&data[2]);
      if (e.tag >= 1 && e.tag <= 62 && data.size() >= 14) {
        e.page = GetInt32(&data[data.size() - 8]);
      } else if (e.tag == kJournalHeaderTag && data.size() == kJournalHeaderRecordSize) {
        e.named = GetInt32(&data[4]);
        e.link = GetInt32(&data[30]);
      }
    }
    events.push_back(e);
    return target()->Write(handle, data);
  }
  DosResult Commit(uint16_t handle) override {
    DosResult r = target()->Commit(handle);
    if (!r.carry && files_.count(handle) != 0) {
      Event e{Event::kCommit};
      e.file = files_[handle];
      events.push_back(e);
    }
    return r;
  }

  void MarkOperation(int index) {
    Event e{Event::kOperation};
    e.operation = index;
    events.push_back(e);
  }

  std::vector<Event> events;

 private:
  static char FileOf(const std::string& path) {
    if (EndsWith(path, ".DIA")) return 'J';
    if (EndsWith(path, ".IX")) return 'I';
    if (EndsWith(path, ".DAT")) return 'D';
    return '?';
  }
  std::map<uint16_t, char> files_;
};

// The sections' slots as they were before an operation.
struct SectionState {
  int32_t slot_count = 0;
  std::set<int32_t> free;
};
using DatabaseState = std::vector<SectionState>;  // index 0: data, k: key k

class JournalOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<testing::ScratchDirectory>();
    host_ = std::make_unique<platform::HostDos>();
    dos_ = std::make_unique<RecordingDos>(host_.get());
    heap_ = std::make_unique<platform::BoundedHeap>(testing::kDefaultHeapSize);
    InitializeEngineUnit(dos_.get(), heap_.get());
    ASSERT_EQ(StartEngine(false, testing::kSixBufferReserve, 0), 6);
  }
  void TearDown() override {
    if (db_ != nullptr) CloseDatabase(db_);
    ShutdownEngineUnit();
    dos_.reset();
    host_.reset();
    heap_.reset();
    scratch_.reset();
  }

  DatabaseState StateOf() {
    DatabaseState state(testing::kJournalKeyCount + 1);
    const testing::DatabaseSnapshot snap = testing::TakeSnapshot();
    for (int k = 0; k <= testing::kJournalKeyCount; ++k) {
      state[static_cast<size_t>(k)].slot_count = db_->Section(k).SlotCount;
      if (k == 0) {
        for (const auto& [slot, bytes] : snap.slots) {
          if (bytes.size() == 4) state[0].free.insert(slot);
        }
      } else {
        for (const auto& [page, link] : snap.keys[static_cast<size_t>(k - 1)].free_chain) {
          state[static_cast<size_t>(k)].free.insert(page);
        }
      }
    }
    return state;
  }

  void Run(const std::vector<Step>& workload) {
    for (size_t i = 0; i < workload.size(); ++i) {
      states_.push_back(StateOf());
      dos_->MarkOperation(static_cast<int>(i));
      testing::RunJournalStep(db_, workload[i]);
      ASSERT_TRUE(IsamSuccess) << workload[i].Describe() << ": " << testing::DescribeStatus();
    }
  }

  // Checks every write against the rule; returns the number of violations
  // (each reported) and counts pages written while their operation was still
  // journaling.
  int CheckOrder(const std::vector<Step>& workload, int& early_page_writes) {
    int violations = 0;
    early_page_writes = 0;
    const std::vector<Event>& events = dos_->events;
    int op = -1;
    std::map<std::pair<int, int32_t>, size_t> page_records;                 // (key, page) -> event
    std::map<int, std::vector<std::pair<size_t, int32_t>>> header_records;  // key -> (event, named)
    size_t last_commit = 0;
    bool committed_once = false;
    int64_t index_size = testing::kJournalRowSize;
    auto committed_after = [&](size_t record) { return committed_once && last_commit > record; };
    auto header_committed = [&](int key, int32_t named, bool need_named) {
      for (const auto& [at, n] : header_records[key]) {
        if (committed_after(at) && (!need_named || n == named)) return true;
      }
      return false;
    };
    auto report = [&](size_t i, const std::string& what) {
      ++violations;
      if (violations <= 10) {
        ADD_FAILURE() << "event " << i << " in " << workload[static_cast<size_t>(op)].Describe()
                      << ": " << what;
      }
    };
    size_t last_journal_record = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      const Event& e = events[i];
      if (e.kind == Event::kOperation) {
        op = e.operation;
        // The op's last journal record, to tell early page writes.
        last_journal_record = i;
        for (size_t j = i + 1; j < events.size() && events[j].kind != Event::kOperation; ++j) {
          if (events[j].kind == Event::kWrite && events[j].file == 'J' && events[j].position > 0 &&
              events[j].count > 0) {
            last_journal_record = j;
          }
        }
        continue;
      }
      if (e.kind == Event::kCommit) {
        if (e.file == 'J') {
          last_commit = i;
          committed_once = true;
        }
        continue;
      }
      if (op < 0) continue;
      const DatabaseState& before = states_[static_cast<size_t>(op)];
      if (e.file == 'J') {
        if (e.position == 0) {
          // The reset of a finished change: truncation right behind.
          page_records.clear();
          header_records.clear();
        } else if (e.count > 0) {
          if (e.tag >= 1 && e.tag <= 62) {
            page_records.emplace(std::make_pair(e.key, e.page), i);
          } else if (e.tag == kJournalHeaderTag) {
            header_records[e.key].emplace_back(i, e.named);
          } else {
            report(i, "journal record with tag " + std::to_string(e.tag));
          }
        }
        continue;
      }
      if (e.file == 'I') {
        if (e.position >= index_size) {
          index_size = e.position + e.count;  // a new row
          continue;
        }
        if (e.position < testing::kJournalRowSize) {
          const int key = e.position == 0 ? 1 : 2;
          if (!header_committed(key, 0, false)) report(i, "key header written unjournaled");
          continue;
        }
        const int32_t page = static_cast<int32_t>(e.position / testing::kJournalRowSize);
        const int64_t offset = e.position % testing::kJournalRowSize;
        const int key = offset == 0 ? 1 : 2;
        if (offset != testing::kJournalSectionStart[key]) {
          report(i, "index write inside a page");
          continue;
        }
        const SectionState& s = before[static_cast<size_t>(key)];
        if (page > s.slot_count) continue;
        if (s.free.count(page) != 0) {
          if (!header_committed(key, page, true)) {
            report(i, "free page " + std::to_string(page) + " of key " + std::to_string(key) +
                          " reused before a record of its link was on disk");
          }
          continue;
        }
        const auto record = page_records.find({key, page});
        if (record == page_records.end() || !committed_after(record->second)) {
          report(i, "page " + std::to_string(page) + " of key " + std::to_string(key) +
                        " written before its before-image was on disk");
        }
        if (i < last_journal_record) ++early_page_writes;
        continue;
      }
      if (e.file == 'D') {
        const int32_t slot = static_cast<int32_t>(e.position / testing::kJournalRecordLength);
        const SectionState& s = before[0];
        if (slot == 0) {
          if (!header_committed(0, 0, false)) report(i, "data header written unjournaled");
        } else if (slot > s.slot_count) {
          continue;  // a new slot
        } else if (!header_committed(0, slot, true)) {
          report(i, "data slot " + std::to_string(slot) +
                        " changed before a record naming it "
                        "was on disk");
        }
      }
    }
    return violations;
  }

  std::unique_ptr<testing::ScratchDirectory> scratch_;
  std::unique_ptr<platform::HostDos> host_;
  std::unique_ptr<RecordingDos> dos_;
  std::unique_ptr<platform::BoundedHeap> heap_;
  IsamDatabase* db_ = nullptr;
  std::vector<DatabaseState> states_;
};

Step Key(int key, int32_t n) { return {Step::kInsertKey, n, key, n}; }
Step Unkey(int key, int32_t n) { return {Step::kRemoveKey, n, key, n}; }

// The tree of key 1 grows a third level during the workload, so that one
// operation touches more pages than the pool holds.
TEST_F(JournalOrderTest, NoKeyPageReachesTheIndexBeforeItsBeforeImage) {
  db_ = testing::CreatePlainDatabase();
  ASSERT_NE(db_, nullptr) << testing::DescribeStatus();
  for (int32_t n = 1; n <= 2600; ++n) testing::RunJournalStep(db_, Key(1, n));
  ASSERT_TRUE(IsamSuccess) << testing::DescribeStatus();
  CloseDatabase(db_);
  db_ = testing::OpenJournaledDatabase();
  ASSERT_NE(db_, nullptr) << testing::DescribeStatus();

  std::vector<Step> workload;
  for (int32_t n = 2601; n <= 3400; ++n) workload.push_back(Key(1, n));
  for (int32_t n = 1; n <= 150; ++n) workload.push_back(Key(2, n));
  for (int32_t n = 1; n <= 3400; n += 3) workload.push_back(Unkey(1, n));
  for (int32_t n = 1; n <= 150; n += 2) workload.push_back(Unkey(2, n));
  for (int32_t n = 3401; n <= 3600; ++n) workload.push_back(Key(1, n));
  Run(workload);
  if (HasFatalFailure()) return;
  int early = 0;
  EXPECT_EQ(CheckOrder(workload, early), 0);
  EXPECT_GT(early, 0) << "no page was evicted while its operation was still journaling";
}

TEST_F(JournalOrderTest, NoRecordSlotChangesBeforeItsBeforeImage) {
  db_ = testing::CreateJournaledDatabase();
  ASSERT_NE(db_, nullptr) << testing::DescribeStatus();
  std::vector<Step> workload;
  for (int32_t n = 1; n <= 30; ++n) workload.push_back({Step::kInsertRecord, n});
  for (int32_t n : {7, 3, 22, 15}) workload.push_back({Step::kRemoveRecord, n});
  for (int32_t n : {15, 22, 3, 7, 31}) workload.push_back({Step::kInsertRecord, n});
  Run(workload);
  if (HasFatalFailure()) return;
  int early = 0;
  EXPECT_EQ(CheckOrder(workload, early), 0);
}

}  // namespace
}  // namespace tsfx::engine

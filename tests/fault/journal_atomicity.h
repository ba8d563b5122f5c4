// The atomicity sweeps of the journaled operations, shared by the quick
// sweep (journal_fault_test.cc) and the slow ones (journal_fault_slow_test.cc).
//
// Atomicity of the journaled operations: a failure at any DOS call of
// InsertKey, RemoveKey, InsertRecord or RemoveRecord leaves the database as
// it was before the call, and the call reports its rollback code (or
// kErrJournalReplay when the rollback itself could not be done; the next
// open then finishes it).
//
// Each scenario builds a small database, runs its operation once without
// faults to learn the state after it, and then runs it again from the same
// files with a fault armed at the 1st, 2nd, ... DOS call until a run injects
// nothing; then the same with faults that persist (the rollback meets them
// too) and with a disk that fills up at every write in turn. States are
// compared as the engine reads them (journal_scenario.h).
#ifndef TSFX_TESTS_FAULT_JOURNAL_ATOMICITY_H_
#define TSFX_TESTS_FAULT_JOURNAL_ATOMICITY_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/btree/tree_check.h"
#include "engine/core/status.h"
#include "engine/isam/isam.h"
#include "platform/dos/fault_injecting_dos.h"
#include "testing/engine_test_support.h"
#include "testing/journal_scenario.h"

namespace tsfx::engine::journal_atomicity {

using platform::DosCall;
using platform::DosService;
using testing::DatabaseSnapshot;
using testing::EngineTest;
using testing::SnapshotDifference;
using testing::TakeSnapshot;
using Step = testing::JournalStep;

constexpr uint16_t kAccessDenied = platform::dos_error::kAccessDenied;
constexpr int kMaxFaultPoints = 3000;

inline Step Key(int key, int32_t n) { return {Step::kInsertKey, n, key, n}; }
inline Step Unkey(int key, int32_t n) { return {Step::kRemoveKey, n, key, n}; }
inline Step Record(int32_t n) { return {Step::kInsertRecord, n}; }
inline Step Unrecord(int32_t n) { return {Step::kRemoveRecord, n}; }

inline std::vector<Step> Keys(int key, int32_t from, int32_t to) {
  std::vector<Step> steps;
  for (int32_t n = from; n <= to; ++n) steps.push_back(Key(key, n));
  return steps;
}
inline std::vector<Step> Unkeys(int key, int32_t from, int32_t to) {
  std::vector<Step> steps;
  for (int32_t n = from; n <= to; ++n) steps.push_back(Unkey(key, n));
  return steps;
}
inline std::vector<Step> Records(int32_t from, int32_t to) {
  std::vector<Step> steps;
  for (int32_t n = from; n <= to; ++n) steps.push_back(Record(n));
  return steps;
}
inline std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> steps;
  for (const auto& p : parts) steps.insert(steps.end(), p.begin(), p.end());
  return steps;
}

// What the fault-free run of the operation does to its section: slots (or
// pages) appended, free-chain length change, pages written anew (-1: any).
struct Shape {
  int slots = 0;
  int free = 0;
  int pages = -1;
};

struct Scenario {
  const char* name;
  std::vector<Step> setup;  // without journaling, then the database is closed
  std::vector<Step> warm;   // with journaling, in the session of the operation
  Step op;
  int16_t rolled_back;
  Shape shape;
};

struct PoolSize {
  const char* name;
  int32_t reserve;
};

inline int SectionOf(const Step& step) {
  return step.kind == Step::kInsertKey || step.kind == Step::kRemoveKey ? step.key : 0;
}

inline Shape ShapeOf(const DatabaseSnapshot& before, const DatabaseSnapshot& after, int section) {
  Shape shape;
  const std::vector<uint8_t>& b =
      section == 0 ? before.data_header : before.keys[static_cast<size_t>(section - 1)].header;
  const std::vector<uint8_t>& a =
      section == 0 ? after.data_header : after.keys[static_cast<size_t>(section - 1)].header;
  shape.slots = GetInt32(&a[8]) - GetInt32(&b[8]);
  shape.free = GetInt32(&a[4]) - GetInt32(&b[4]);
  if (section == 0) return shape;
  shape.pages = 0;
  const auto& before_pages = before.keys[static_cast<size_t>(section - 1)].pages;
  for (const auto& [page, bytes] : after.keys[static_cast<size_t>(section - 1)].pages) {
    const auto it = before_pages.find(page);
    if (it == before_pages.end() || it->second != bytes) ++shape.pages;
  }
  return shape;
}

class JournalAtomicityTest : public EngineTest,
                             public ::testing::WithParamInterface<std::tuple<Scenario, PoolSize>> {
 protected:
  JournalAtomicityTest() : EngineTest(testing::kDefaultHeapSize, std::get<1>(GetParam()).reserve) {}

  const Scenario& scenario() const { return std::get<0>(GetParam()); }

  void TearDown() override {
    if (db_ != nullptr) CloseDatabase(db_);
    EngineTest::TearDown();
  }

  // The files before the warm-up: built without journaling, then opened
  // once with journaling so that the journal exists.
  void BuildBaseline() {
    db_ = testing::CreatePlainDatabase();
    ASSERT_NE(db_, nullptr) << testing::DescribeStatus();
    for (const Step& step : scenario().setup) RunStep(step);
    Close();
    db_ = testing::OpenJournaledDatabase();
    ASSERT_NE(db_, nullptr) << testing::DescribeStatus();
    Close();
    files_ = testing::SaveDatabaseFiles();
  }

  void RunStep(const Step& step) {
    bool mismatch = false;
    testing::RunJournalStep(db_, step, &mismatch);
    ASSERT_ISAM_OK() << step.Describe();
    ASSERT_FALSE(mismatch) << step.Describe();
  }

  // The baseline files, opened with journaling and warmed up.
  void OpenForOperation() {
    testing::RestoreDatabaseFiles(files_);
    heap_free_ = heap().TotalFree();
    db_ = testing::OpenJournaledDatabase();
    ASSERT_NE(db_, nullptr) << testing::DescribeStatus();
    for (const Step& step : scenario().warm) RunStep(step);
  }

  void Close() {
    CloseDatabase(db_);
    ASSERT_ISAM_OK();
  }

  void ExpectClosedCleanly() {
    EXPECT_EQ(dos().open_handles(), 0);
    EXPECT_EQ(heap().TotalFree(), heap_free_);
  }

  void ExpectState(const DatabaseSnapshot& expected, const char* what) {
    EXPECT_EQ(SnapshotDifference(expected, TakeSnapshot()), "") << what;
  }

  // The fault-free run: before and after states and the operation's shape.
  void LearnStates() {
    BuildBaseline();
    if (HasFatalFailure()) return;
    OpenForOperation();
    if (HasFatalFailure()) return;
    before_ = TakeSnapshot();
    ASSERT_EQ(before_.problem, "");
    dos().ClearLog();
    RunStep(scenario().op);
    if (HasFatalFailure()) return;
    clean_log_ = dos().log();
    after_ = TakeSnapshot();
    ASSERT_EQ(after_.problem, "");
    ASSERT_NE(SnapshotDifference(before_, after_), "");
    for (int key = 1; key <= testing::kJournalKeyCount; ++key) {
      const TreeCheckResult check = CheckKeySection(*db_, key);
      ASSERT_TRUE(check.ok) << "key " << key << ": " << check.problem;
    }
    const Shape shape = ShapeOf(before_, after_, SectionOf(scenario().op));
    const Shape& want = scenario().shape;
    EXPECT_EQ(shape.slots, want.slots);
    EXPECT_EQ(shape.free, want.free);
    if (want.pages >= 0) {
      EXPECT_EQ(shape.pages, want.pages);
    }
    Close();
  }

  // After the faulted run (status as it reported): the state is the one
  // after the operation or, rolled back at once or on reopening, the one
  // before it; a fault-free retry from there reaches the state after.
  void CheckOutcome(int n, const DosCall* injected) {
    const bool success = IsamSuccess;
    const int16_t code = IsamError;
    SCOPED_TRACE("outcome " + std::to_string(code));
    bool done = false;
    if (success) {
      ++absorbed_;
      ExpectState(after_, "a fault the operation got over");
      done = true;
    } else if (code == scenario().rolled_back) {
      ++rolled_back_;
      ExpectState(before_, "rolled back");
      EXPECT_EQ(testing::HostFileSize(testing::JournalPath()), 1);
    } else if (code == kErrJournalReplay) {
      ++replay_failed_;
      Close();
      db_ = testing::OpenJournaledDatabase();
      ASSERT_NE(db_, nullptr) << "reopening after a failed rollback: " << testing::DescribeStatus();
      ExpectState(before_, "rolled back when reopened");
    } else {
      // Only the final reset of the journal may fail without a rollback: the
      // change is then complete on disk, and the journal still undoes it.
      ++reset_failed_;
      ASSERT_NE(injected, nullptr);
      EXPECT_NE(injected->path.find(".DIA"), std::string::npos)
          << "code " << code << " from a fault on " << injected->path;
      Close();
      db_ = testing::OpenJournaledDatabase();
      ASSERT_NE(db_, nullptr) << testing::DescribeStatus();
      const DatabaseSnapshot now = TakeSnapshot();
      done = SnapshotDifference(after_, now).empty();
      if (!done) ExpectState(before_, "neither before nor after");
    }
    if (HasFailure()) {
      ADD_FAILURE() << "fault point " << n;
      return;
    }
    if (!done) {
      RunStep(scenario().op);
      if (HasFatalFailure()) return;
      ExpectState(after_, "retried");
    }
    Close();
    ExpectClosedCleanly();
  }

  const DosCall* InjectedCall() {
    for (const DosCall& c : dos().log()) {
      if (c.injected) return &c;
    }
    return nullptr;
  }

  // Runs the operation once under an armed fault; false when nothing fired.
  template <typename Arm>
  bool RunFaulted(int n, Arm arm) {
    OpenForOperation();
    if (HasFatalFailure()) return false;
    dos().ClearLog();
    arm();
    testing::RunJournalStep(db_, scenario().op);
    const bool fired = dos().fired();
    dos().DisarmAll();
    if (!fired) {
      EXPECT_TRUE(IsamSuccess) << "fault point " << n << ": " << testing::DescribeStatus();
      ExpectState(after_, "nothing injected");
      Close();
      return false;
    }
    CheckOutcome(n, InjectedCall());
    return !HasFailure();
  }

  testing::SavedDatabaseFiles files_;
  DatabaseSnapshot before_, after_;
  std::vector<DosCall> clean_log_;
  IsamDatabase* db_ = nullptr;
  uint32_t heap_free_ = 0;
  int rolled_back_ = 0, replay_failed_ = 0, absorbed_ = 0, reset_failed_ = 0;
};

// Keys are scrambled (journal_scenario.h), so a tree built from keys 1 .. n
// has its leaves filled unevenly; each scenario's shape checks that its
// operation does what its name says.
inline const Scenario kScenarios[] = {
    {"InsertKeyIntoEmptyTree", {}, {}, Key(1, 1), kErrInsertKeyRolledBack, {1, 0, 1}},
    {"InsertKeyIntoLeaf", Keys(1, 1, 20), {}, Key(1, 21), kErrInsertKeyRolledBack, {0, 0, 1}},
    {"InsertKeySplitsTheRoot", Keys(1, 1, 62), {}, Key(1, 63), kErrInsertKeyRolledBack, {2, 0, 3}},
    {"InsertKeySplitsTheRootUnpacked",
     Keys(2, 1, 62),
     {},
     Key(2, 63),
     kErrInsertKeyRolledBack,
     {2, 0, 3}},
    {"InsertKeyShiftsToASibling",
     Keys(1, 1, 119),
     {},
     Key(1, 120),
     kErrInsertKeyRolledBack,
     {0, 0, 3}},
    {"InsertKeySplitsALeaf", Keys(1, 1, 125), {}, Key(1, 126), kErrInsertKeyRolledBack, {1, 0, 3}},
    {"InsertKeyIntoUniqueSection",
     Keys(2, 1, 40),
     {},
     Key(2, 41),
     kErrInsertKeyRolledBack,
     {0, 0, 1}},
    {"InsertKeyReusesAFreePage",
     Join({Keys(1, 1, 130), Unkeys(1, 1, 31), Keys(1, 131, 156)}),
     {},
     Key(1, 157),
     kErrInsertKeyRolledBack,
     {0, -1, 3}},
    {"InsertKeyReusesTwoFreePages",
     Join({Keys(1, 1, 100), Unkeys(1, 1, 38)}),
     {},
     Key(1, 101),
     kErrInsertKeyRolledBack,
     {0, -2, 3}},
    {"RemoveKeyFromALeaf", Keys(1, 1, 100), {}, Unkey(1, 50), kErrRemoveKeyRolledBack, {0, 0, 1}},
    {"RemoveKeyFromAnInnerPage",
     Keys(1, 1, 130),
     {},
     Unkey(1, 30),
     kErrRemoveKeyRolledBack,
     {0, 0, 2}},
    {"RemoveKeyRedistributes",
     Keys(1, 1, 130),
     {},
     Unkey(1, 10),
     kErrRemoveKeyRolledBack,
     {0, 0, 3}},
    {"RemoveKeyMergesLeaves",
     Join({Keys(1, 1, 130), Unkeys(1, 1, 30)}),
     {},
     Unkey(1, 31),
     kErrRemoveKeyRolledBack,
     {0, 1, 2}},
    {"RemoveKeyShrinksTheRoot",
     Join({Keys(1, 1, 100), Unkeys(1, 1, 37)}),
     {},
     Unkey(1, 38),
     kErrRemoveKeyRolledBack,
     {0, 2, 1}},
    {"RemoveKeyEmptiesTheTree", Keys(1, 1, 1), {}, Unkey(1, 1), kErrRemoveKeyRolledBack, {0, 1, 0}},
    {"RemoveKeyFromUniqueSection",
     Keys(2, 1, 70),
     {},
     Unkey(2, 35),
     kErrRemoveKeyRolledBack,
     {0, 0, -1}},
    {"InsertRecordAppends", Records(1, 3), {}, Record(4), kErrInsertRecordRolledBack, {1, 0}},
    {"InsertRecordReusesASlot",
     Join({Records(1, 4), {Unrecord(3), Unrecord(2)}}),
     {},
     Record(2),
     kErrInsertRecordRolledBack,
     {0, -1}},
    {"RemoveRecord", Records(1, 4), {}, Unrecord(3), kErrRemoveRecordRolledBack, {0, 1}},
    {"RemoveRecordAfterAReusedSlot",
     Join({Records(1, 4), {Unrecord(3), Unrecord(2)}}),
     {Record(2)},
     Unrecord(4),
     kErrRemoveRecordRolledBack,
     {0, 1}},
};

inline void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }
inline void PrintTo(const PoolSize& pool, std::ostream* out) { *out << pool.name; }

inline const PoolSize kPools[] = {{"SixBuffers", testing::kSixBufferReserve},
                                  {"LargePool", testing::kDefaultReserve}};

// The name of one instance of a sweep: scenario and pool size.
inline std::string InstanceName(
    const ::testing::TestParamInfo<std::tuple<Scenario, PoolSize>>& param_info) {
  return std::string(std::get<0>(param_info.param).name) + "_" + std::get<1>(param_info.param).name;
}

}  // namespace tsfx::engine::journal_atomicity

#endif  // TSFX_TESTS_FAULT_JOURNAL_ATOMICITY_H_

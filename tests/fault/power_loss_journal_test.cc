// Power cuts during the journal's workload: the workload of the crash test
// runs in a child whose power goes just before its nth DOS call, for
// n = 1, 2, ... until a run is through, and what it had not committed is
// lost. Opening the database with journaling on what survived rolls the
// change under way back: the database holds the operations the child
// finished, the interrupted one wholly or not at all, its trees are sound,
// and the rest of the workload reaches the end state of a run without a cut.
// A second sweep cuts the power during the rollback of the longest journal
// such a cut leaves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/btree/tree_check.h"
#include "engine/core/status.h"
#include "engine/isam/isam.h"
#include "engine/pager/journal.h"
#include "testing/journal_scenario.h"
#include "testing/power_loss_fixture.h"

namespace tsfx::testing {
namespace {

using engine::testing::DatabaseSnapshot;
using engine::testing::SnapshotDifference;
using engine::testing::TakeSnapshot;
using Step = engine::testing::JournalStep;

constexpr int kChildFailed = 3;
constexpr int kMaxCutPoints = 20000;
constexpr int32_t kBaselineRecords = 58;

std::vector<Step> RecordWithKeys(int32_t n) {
  return {{Step::kInsertRecord, n}, {Step::kInsertKey, n, 1, n}, {Step::kInsertKey, n, 2, n}};
}

// Grows both trees past a root split, then takes a record out and puts it
// back.
std::vector<Step> Workload() {
  std::vector<Step> steps;
  for (int32_t n = kBaselineRecords + 1; n <= 64; ++n) {
    for (const Step& s : RecordWithKeys(n)) steps.push_back(s);
  }
  steps.push_back({Step::kRemoveKey, 10, 1, 10});
  steps.push_back({Step::kRemoveKey, 10, 2, 10});
  steps.push_back({Step::kRemoveRecord, 10});
  for (const Step& s : RecordWithKeys(10)) steps.push_back(s);
  return steps;
}

class PowerLossJournalTest : public PowerLossTest {
 protected:
  void SetUp() override {
    PowerLossTest::SetUp();
    workload_ = Workload();
    Start();
    BuildBaseline();
    if (HasFatalFailure()) return;
    LearnStates();
  }

  void Start() {
    engine::StartEngine(false, engine::testing::kDefaultReserve, 0);
    ASSERT_ISAM_OK();
  }

  void BuildBaseline() {
    engine::IsamDatabase* db = engine::testing::CreatePlainDatabase();
    ASSERT_NE(db, nullptr) << engine::testing::DescribeStatus();
    for (int32_t n = 1; n <= kBaselineRecords; ++n) {
      for (const Step& s : RecordWithKeys(n)) {
        engine::testing::RunJournalStep(db, s);
        ASSERT_ISAM_OK() << s.Describe();
      }
    }
    engine::CloseDatabase(db);
    db = engine::testing::OpenJournaledDatabase();
    ASSERT_NE(db, nullptr);
    engine::CloseDatabase(db);
    baseline_ = engine::testing::SaveDatabaseFiles();
  }

  void LearnStates() {
    Restore(baseline_);
    engine::IsamDatabase* db = engine::testing::OpenJournaledDatabase();
    ASSERT_NE(db, nullptr);
    states_.push_back(TakeSnapshot());
    for (const Step& s : workload_) {
      bool mismatch = false;
      engine::testing::RunJournalStep(db, s, &mismatch);
      ASSERT_ISAM_OK() << s.Describe();
      ASSERT_FALSE(mismatch) << s.Describe();
      states_.push_back(TakeSnapshot());
    }
    engine::CloseDatabase(db);
    ASSERT_ISAM_OK();
  }

  // The files put back, on disk, and a started engine over them.
  void Restore(const engine::testing::SavedDatabaseFiles& files) {
    engine::StopEngine();
    engine::testing::RestoreDatabaseFiles(files);
    Reboot();
    Start();
  }

  // What the child runs: open, arm, run, report each operation finished.
  int RunWorkload(int n, int report_fd) {
    engine::IsamDatabase* db = engine::testing::OpenJournaledDatabase();
    if (db == nullptr) return kChildFailed;
    power().CutPowerAtCall(n, kPowerCutExitCode);
    for (const Step& s : workload_) {
      engine::testing::RunJournalStep(db, s);
      if (!engine::IsamSuccess) return kChildFailed;
      const uint8_t done = 1;
      if (::write(report_fd, &done, 1) != 1) return kChildFailed;
    }
    engine::CloseDatabase(db);
    return engine::IsamSuccess ? 0 : kChildFailed;
  }

  // After the cut: the open recovers the state before or after the
  // operation under way, the trees are sound, and the rest of the workload
  // leads to the end state. Returns the state found.
  int RecoverAndFinish(int finished) {
    Start();
    engine::IsamDatabase* db = engine::testing::OpenJournaledDatabase();
    EXPECT_NE(db, nullptr) << "open after the cut: " << engine::testing::DescribeStatus();
    if (db == nullptr) return -1;
    EXPECT_EQ(HostFileSize(engine::testing::JournalPath()), 1);
    const DatabaseSnapshot now = TakeSnapshot();
    int state = -1;
    for (int i : {finished, finished + 1}) {
      if (i < static_cast<int>(states_.size()) &&
          SnapshotDifference(states_[static_cast<size_t>(i)], now).empty()) {
        state = i;
        break;
      }
    }
    EXPECT_GE(state, 0) << finished << " operations finished, then: "
                        << SnapshotDifference(states_[static_cast<size_t>(finished)], now);
    for (int key = 1; key <= engine::testing::kJournalKeyCount && state >= 0; ++key) {
      const engine::TreeCheckResult check = engine::CheckKeySection(*db, key);
      EXPECT_TRUE(check.ok) << "key " << key << ": " << check.problem;
    }
    for (size_t i = static_cast<size_t>(state < 0 ? 0 : state); state >= 0 && i < workload_.size();
         ++i) {
      engine::testing::RunJournalStep(db, workload_[i]);
      EXPECT_TRUE(engine::IsamSuccess) << workload_[i].Describe();
    }
    if (state >= 0) {
      EXPECT_EQ(SnapshotDifference(states_.back(), TakeSnapshot()), "");
    }
    engine::CloseDatabase(db);
    EXPECT_TRUE(engine::IsamSuccess);
    EXPECT_EQ(dos().open_handles(), 0);
    engine::StopEngine();
    EXPECT_EQ(heap().TotalFree(), heap().Capacity());
    return state;
  }

  std::vector<Step> workload_;
  engine::testing::SavedDatabaseFiles baseline_;
  std::vector<DatabaseSnapshot> states_;
};

TEST_F(PowerLossJournalTest, CutBeforeEveryCallLeavesTheStateBeforeOrAfter) {
  if (HasFatalFailure()) return;
  int before = 0;
  int after = 0;
  int rolled_back = 0;
  int n = 1;
  for (; n <= kMaxCutPoints; ++n) {
    SCOPED_TRACE("power cut before DOS call " + std::to_string(n));
    Restore(baseline_);
    const PowerCutRun run = RunUntilPowerCut([&](int fd) { return RunWorkload(n, fd); });
    ASSERT_TRUE(run.cut || run.exit_code == 0) << "the child failed before the cut";
    if (HostFileSize(engine::testing::JournalPath()) > 1) ++rolled_back;
    const int state = RecoverAndFinish(run.finished);
    if (HasFailure()) return;
    (state == run.finished ? before : after)++;
    if (!run.cut) break;
  }
  EXPECT_LT(n, kMaxCutPoints);
  EXPECT_GT(rolled_back, 0);
  std::printf("journal power cuts: %d points; state before %d, after %d; %d rolled back\n", n,
              before, after, rolled_back);
}

TEST_F(PowerLossJournalTest, CutDuringTheRollbackIsRecovered) {
  if (HasFatalFailure()) return;
  // The cut that leaves the longest journal behind.
  engine::testing::SavedDatabaseFiles interrupted;
  int finished = 0;
  int64_t longest = 1;
  for (int n = 1; n <= kMaxCutPoints; ++n) {
    Restore(baseline_);
    const PowerCutRun run = RunUntilPowerCut([&](int fd) { return RunWorkload(n, fd); });
    ASSERT_TRUE(run.cut || run.exit_code == 0);
    if (!run.cut) break;
    const int64_t size = HostFileSize(engine::testing::JournalPath());
    if (size > longest) {
      longest = size;
      finished = run.finished;
      interrupted = engine::testing::SaveDatabaseFiles();
    }
  }
  ASSERT_GT(longest, 1 + engine::kJournalHeaderRecordSize);

  int n = 1;
  for (; n <= kMaxCutPoints; ++n) {
    SCOPED_TRACE("power cut during the rollback before DOS call " + std::to_string(n));
    Restore(interrupted);
    const PowerCutRun run = RunUntilPowerCut([&](int) {
      power().CutPowerAtCall(n, kPowerCutExitCode);
      engine::IsamDatabase* db = engine::testing::OpenJournaledDatabase();
      if (db == nullptr) return kChildFailed;
      engine::CloseDatabase(db);
      return 0;
    });
    ASSERT_TRUE(run.cut || run.exit_code == 0) << "the open failed without a cut";
    Start();
    engine::IsamDatabase* db = engine::testing::OpenJournaledDatabase();
    ASSERT_NE(db, nullptr) << engine::testing::DescribeStatus();
    EXPECT_EQ(SnapshotDifference(states_[static_cast<size_t>(finished)], TakeSnapshot()), "");
    EXPECT_EQ(HostFileSize(engine::testing::JournalPath()), 1);
    engine::CloseDatabase(db);
    ASSERT_ISAM_OK();
    EXPECT_EQ(dos().open_handles(), 0);
    engine::StopEngine();
    EXPECT_EQ(heap().TotalFree(), heap().Capacity());
    if (!run.cut) break;
  }
  EXPECT_LT(n, kMaxCutPoints);
  std::printf("rollback power cuts: %d points\n", n);
}

}  // namespace
}  // namespace tsfx::testing

// Crash recovery with the journal: a journaled workload runs in a child
// process that dies (as at a power loss: nothing more is written) just
// before its Nth DOS call, for N = 1, 2, ... until the workload completes.
// The parent then opens the database with journaling: the change that was
// under way is rolled back, and the database holds exactly the operations
// the child finished, the interrupted one wholly or not at all. From there
// the rest of the workload must lead to the same database as a run without
// a crash.
//
// A second scenario kills the rollback itself: the open that undoes an
// unfinished change dies at each of its DOS calls in turn, and the next open
// still brings the database back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine/btree/tree_check.h"
#include "engine/core/status.h"
#include "engine/isam/isam.h"
#include "engine/pager/journal.h"
#include "testing/engine_test_support.h"
#include "testing/journal_scenario.h"

namespace tsfx::engine {
namespace {

using testing::DatabaseSnapshot;
using testing::SnapshotDifference;
using testing::TakeSnapshot;
using Step = testing::JournalStep;

constexpr int kCrashExitCode = 77;
constexpr int kChildFailed = 3;
constexpr int kMaxCrashPoints = 5000;

// Records 1 .. 58 with both keys: key 1 and key 2 each one full-ish leaf.
constexpr int32_t kBaselineRecords = 58;

std::vector<Step> RecordWithKeys(int32_t n) {
  return {{Step::kInsertRecord, n}, {Step::kInsertKey, n, 1, n}, {Step::kInsertKey, n, 2, n}};
}

// Grows both trees past a root split, then takes a record out.
std::vector<Step> GrowingWorkload(bool remove_record) {
  std::vector<Step> steps;
  for (int32_t n = kBaselineRecords + 1; n <= 64; ++n) {
    for (const Step& s : RecordWithKeys(n)) steps.push_back(s);
  }
  steps.push_back({Step::kRemoveKey, 10, 1, 10});
  steps.push_back({Step::kRemoveKey, 10, 2, 10});
  if (remove_record) {
    steps.push_back({Step::kRemoveRecord, 10});
    for (const Step& s : RecordWithKeys(10)) steps.push_back(s);
  } else {
    steps.push_back({Step::kInsertKey, 10, 1, 10});
  }
  return steps;
}

struct CrashCase {
  const char* name;
  bool remove_record;
};

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }

// What a child reports: the operations it finished, and how it ended.
struct ChildRun {
  int finished = 0;
  bool crashed = false;
  bool failed = false;
};

class JournalCrashTest : public testing::EngineTest,
                         public ::testing::WithParamInterface<CrashCase> {
 protected:
  void TearDown() override {
    if (db_ != nullptr) CloseDatabase(db_);
    EngineTest::TearDown();
  }

  void BuildBaseline() {
    db_ = testing::CreatePlainDatabase();
    ASSERT_NE(db_, nullptr) << testing::DescribeStatus();
    for (int32_t n = 1; n <= kBaselineRecords; ++n) {
      for (const Step& s : RecordWithKeys(n)) {
        testing::RunJournalStep(db_, s);
        ASSERT_ISAM_OK() << s.Describe();
      }
    }
    CloseDatabase(db_);
    db_ = testing::OpenJournaledDatabase();
    ASSERT_NE(db_, nullptr);
    CloseDatabase(db_);
    baseline_ = testing::SaveDatabaseFiles();
  }

  // The states after 0, 1, ... operations of a run without a crash.
  void LearnStates() {
    testing::RestoreDatabaseFiles(baseline_);
    db_ = testing::OpenJournaledDatabase();
    ASSERT_NE(db_, nullptr);
    states_.push_back(TakeSnapshot());
    for (const Step& s : workload_) {
      bool mismatch = false;
      testing::RunJournalStep(db_, s, &mismatch);
      ASSERT_ISAM_OK() << s.Describe();
      ASSERT_FALSE(mismatch) << s.Describe();
      states_.push_back(TakeSnapshot());
    }
    CloseDatabase(db_);
    ASSERT_ISAM_OK();
  }

  // Runs work in a child killed just before its nth DOS call after arm_now
  // (or at the start when arm_first). The child writes one byte per
  // finished operation into a pipe.
  template <typename Work>
  ChildRun RunChild(int n, bool arm_first, Work work) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return {0, false, true};
    const pid_t pid = fork();
    if (pid == 0) {
      close(pipe_ends[0]);
      if (arm_first) dos().CrashAtCall(n, kCrashExitCode);
      const int code = work(n, pipe_ends[1]);
      _exit(code);
    }
    close(pipe_ends[1]);
    ChildRun run;
    uint8_t byte = 0;
    while (read(pipe_ends[0], &byte, 1) == 1) ++run.finished;
    close(pipe_ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.crashed = code == kCrashExitCode;
    run.failed = code != 0 && !run.crashed;
    return run;
  }

  // The child's part of the workload: open, arm, run, report.
  int RunWorkloadInChild(int n, int report_fd) {
    IsamDatabase* db = testing::OpenJournaledDatabase();
    if (db == nullptr) return kChildFailed;
    dos().CrashAtCall(n, kCrashExitCode);
    for (const Step& s : workload_) {
      testing::RunJournalStep(db, s);
      if (!IsamSuccess) return kChildFailed;
      const uint8_t done = 1;
      if (write(report_fd, &done, 1) != 1) return kChildFailed;
    }
    return 0;
  }

  // Which of the expected states the files hold: finished or finished + 1,
  // or -1.
  int MatchingState(int finished, std::string& difference) {
    const DatabaseSnapshot now = TakeSnapshot();
    for (int i : {finished, finished + 1}) {
      if (i < static_cast<int>(states_.size()) &&
          SnapshotDifference(states_[static_cast<size_t>(i)], now).empty()) {
        return i;
      }
    }
    difference = SnapshotDifference(states_[static_cast<size_t>(finished)], now);
    return -1;
  }

  // After a crash: the open recovers a state the workload passed through,
  // the trees are sound, and the rest of the workload reaches its end state.
  void RecoverAndFinish(int finished) {
    db_ = testing::OpenJournaledDatabase();
    ASSERT_NE(db_, nullptr) << "open after the crash: " << testing::DescribeStatus();
    EXPECT_EQ(testing::HostFileSize(testing::JournalPath()), 1);
    std::string difference;
    const int state = MatchingState(finished, difference);
    ASSERT_GE(state, 0) << finished << " operations finished, then: " << difference;
    for (int key = 1; key <= testing::kJournalKeyCount; ++key) {
      const TreeCheckResult check = CheckKeySection(*db_, key);
      ASSERT_TRUE(check.ok) << "key " << key << ": " << check.problem;
    }
    for (size_t i = static_cast<size_t>(state); i < workload_.size(); ++i) {
      bool mismatch = false;
      testing::RunJournalStep(db_, workload_[i], &mismatch);
      ASSERT_ISAM_OK() << workload_[i].Describe();
      ASSERT_FALSE(mismatch) << workload_[i].Describe();
    }
    EXPECT_EQ(SnapshotDifference(states_.back(), TakeSnapshot()), "");
    CloseDatabase(db_);
    ASSERT_ISAM_OK();
    EXPECT_EQ(dos().open_handles(), 0);
  }

  std::vector<Step> workload_;
  testing::SavedDatabaseFiles baseline_;
  std::vector<DatabaseSnapshot> states_;
  IsamDatabase* db_ = nullptr;
};

TEST_P(JournalCrashTest, CrashAtEveryCallIsRecovered) {
  workload_ = GrowingWorkload(GetParam().remove_record);
  BuildBaseline();
  if (HasFatalFailure()) return;
  LearnStates();
  if (HasFatalFailure()) return;

  int crashes = 0;
  int interrupted_changes = 0;  // crashes that left a journal to roll back
  int n = 1;
  for (; n <= kMaxCrashPoints; ++n) {
    SCOPED_TRACE("crash before DOS call " + std::to_string(n));
    testing::RestoreDatabaseFiles(baseline_);
    const ChildRun run =
        RunChild(n, false, [&](int point, int fd) { return RunWorkloadInChild(point, fd); });
    ASSERT_FALSE(run.failed) << "the child failed before the crash";
    if (!run.crashed) {
      EXPECT_EQ(run.finished, static_cast<int>(workload_.size()));
      break;
    }
    ++crashes;
    if (testing::HostFileSize(testing::JournalPath()) > 1) ++interrupted_changes;
    RecoverAndFinish(run.finished);
    if (HasFatalFailure()) return;
  }
  EXPECT_LT(n, kMaxCrashPoints);
  EXPECT_GT(interrupted_changes, 0);
  RecordProperty("crash_points", crashes);
}

// The open that rolls an interrupted change back dies at each of its DOS
// calls; whatever it had put back, the next open finishes the rollback.
TEST_P(JournalCrashTest, CrashDuringTheRollbackIsRecovered) {
  workload_ = GrowingWorkload(GetParam().remove_record);
  BuildBaseline();
  if (HasFatalFailure()) return;
  LearnStates();
  if (HasFatalFailure()) return;

  // The crash point that leaves the longest journal behind.
  testing::SavedDatabaseFiles interrupted;
  int finished = 0;
  int64_t longest = 1;
  for (int n = 1; n <= kMaxCrashPoints; ++n) {
    testing::RestoreDatabaseFiles(baseline_);
    const ChildRun run =
        RunChild(n, false, [&](int point, int fd) { return RunWorkloadInChild(point, fd); });
    ASSERT_FALSE(run.failed);
    if (!run.crashed) break;
    const int64_t size = testing::HostFileSize(testing::JournalPath());
    if (size > longest) {
      longest = size;
      finished = run.finished;
      interrupted = testing::SaveDatabaseFiles();
    }
  }
  ASSERT_GT(longest, 1 + kJournalHeaderRecordSize) << "no crash left page records behind";

  int n = 1;
  for (; n <= kMaxCrashPoints; ++n) {
    SCOPED_TRACE("rollback killed before DOS call " + std::to_string(n));
    testing::RestoreDatabaseFiles(interrupted);
    const ChildRun run = RunChild(n, true, [&](int, int) {
      IsamDatabase* db = testing::OpenJournaledDatabase();
      return db == nullptr ? kChildFailed : 0;
    });
    ASSERT_FALSE(run.failed) << "the open failed without a crash";
    db_ = testing::OpenJournaledDatabase();
    ASSERT_NE(db_, nullptr) << testing::DescribeStatus();
    EXPECT_EQ(SnapshotDifference(states_[static_cast<size_t>(finished)], TakeSnapshot()), "");
    EXPECT_EQ(testing::HostFileSize(testing::JournalPath()), 1);
    CloseDatabase(db_);
    ASSERT_ISAM_OK();
    if (!run.crashed) break;
  }
  EXPECT_LT(n, kMaxCrashPoints);
  RecordProperty("rollback_crash_points", n - 1);
}

INSTANTIATE_TEST_SUITE_P(Workloads, JournalCrashTest,
                         ::testing::Values(CrashCase{"KeysAndInsertions", false},
                                           CrashCase{"WithRecordRemoval", true}),
                         [](const ::testing::TestParamInfo<CrashCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace tsfx::engine

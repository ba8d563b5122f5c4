// The slow atomicity sweeps: faults that persist into the rollback, and a
// disk that fills at every write (the scenarios are in journal_atomicity.h).
#include <string>

#include "tests/fault/journal_atomicity.h"

namespace tsfx::engine::journal_atomicity {
namespace {

// From the nth call of a service on, every call of it fails: the rollback
// meets the fault as well, fails with kErrJournalReplay, and the next open
// undoes the change.
TEST_P(JournalAtomicityTest, PersistentFailureIsUndoneByTheNextOpen) {
  LearnStates();
  if (HasFailure()) return;
  for (DosService service : {DosService::kWrite, DosService::kRead, DosService::kSeek}) {
    for (int n = 1; n <= kMaxFaultPoints; ++n) {
      SCOPED_TRACE(std::string(platform::DosServiceName(service)) + " failing from call " +
                   std::to_string(n));
      if (!RunFaulted(n, [&] { dos().FailNth(service, n, kAccessDenied, true); })) break;
    }
  }
  EXPECT_GT(replay_failed_, 0);
}

// The disk fills up at every write of the operation in turn, at its start
// and half way through.
TEST_P(JournalAtomicityTest, FullDiskAtEveryWriteIsUndone) {
  LearnStates();
  if (HasFailure()) return;
  uint64_t written = 0;
  for (const DosCall& c : clean_log_) {
    if (c.service != DosService::kWrite || c.count == 0) continue;
    for (uint64_t budget : {written, written + c.count / 2}) {
      SCOPED_TRACE("disk full after " + std::to_string(budget) + " bytes");
      RunFaulted(static_cast<int>(budget), [&] { dos().LimitWrites(budget); });
      if (HasFailure()) return;
      // The disk filled at the write aimed at, after the bytes that fitted.
      const DosCall* full = InjectedCall();
      ASSERT_NE(full, nullptr) << "the disk never filled";
      EXPECT_EQ(full->service, DosService::kWrite);
      EXPECT_EQ(full->path, c.path);
      EXPECT_EQ(full->position, c.position);
      EXPECT_FALSE(full->result.carry);
      EXPECT_EQ(full->result.ax, budget - written);
      if (HasFailure()) return;
    }
    written += c.count;
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, JournalAtomicityTest,
                         ::testing::Combine(::testing::ValuesIn(kScenarios),
                                            ::testing::ValuesIn(kPools)),
                         InstanceName);

}  // namespace
}  // namespace tsfx::engine::journal_atomicity

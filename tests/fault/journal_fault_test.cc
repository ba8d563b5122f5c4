// The quick atomicity sweep: one DOS call of each journaled operation fails,
// every call in turn (the scenarios are in journal_atomicity.h).
#include <string>

#include "tests/fault/journal_atomicity.h"

namespace tsfx::engine::journal_atomicity {
namespace {
// One DOS call of the operation fails, the 1st, 2nd, ... in turn.
TEST_P(JournalAtomicityTest, FailureAtEveryCallIsRolledBack) {
  LearnStates();
  if (HasFailure()) return;
  int n = 1;
  for (; n <= kMaxFaultPoints; ++n) {
    SCOPED_TRACE("failing DOS call " + std::to_string(n));
    if (!RunFaulted(n, [&] { dos().FailNthCall(n, kAccessDenied); })) break;
  }
  EXPECT_LT(n, kMaxFaultPoints);
  EXPECT_GT(rolled_back_, 0);
}

INSTANTIATE_TEST_SUITE_P(Operations, JournalAtomicityTest,
                         ::testing::Combine(::testing::ValuesIn(kScenarios),
                                            ::testing::ValuesIn(kPools)),
                         InstanceName);

}  // namespace
}  // namespace tsfx::engine::journal_atomicity

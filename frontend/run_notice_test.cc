/*
 * Checks the wording of the notices by calling the functions that make them; no phase is set and
 * no exit handler runs.
 */
#include "frontend/run_notice.h"

#include <gtest/gtest.h>

#include <string>

#include "frontend/codes.h"

namespace tsfx::frontend {
namespace {

// The directory typed with the name must appear in the file names and commands, so that they can
// be used as printed.
TEST(RunNoticeTest, BreakInTheKeyPassSaysTheDataFileIsComplete) {
  EXPECT_EQ(RunNotice(RunPhase::kKeyPass, "db/SAMPLE"),
            "tsfx: the rebuild of db/SAMPLE was interrupted while it built the index: "
            "db/SAMPLE.DAT holds every record the rebuild keeps, its index does not. Run tsfx "
            "db/SAMPLE again to build the index (tsfx-check db/SAMPLE says what the run left).\n");
}

TEST(RunNoticeTest, FinishedRebuildIsComplete) {
  EXPECT_EQ(FinishedNotice(true, 0, "SAMPLE", 0, ""),
            "tsfx: the rebuild of SAMPLE is complete; only the screen's last lines are missing. "
            "Now run TS and reindex file.\n");
  // A name with a blank must come out quoted, so that it stays one word when pasted into a shell.
  // The count of 2 also covers the plural.
  EXPECT_EQ(FinishedNotice(true, 0, "with space/SAMPLE", 2, "with space/SAMPLE.DRP"),
            "tsfx: the rebuild of 'with space/SAMPLE' is complete; only the screen's last lines "
            "are missing. Now run TS and reindex file. 2 records the rebuild dropped kept in "
            "'with space/SAMPLE.DRP' (tsfx-dump shows them).\n");
}

TEST(RunNoticeTest, FinishedRebuildThatFailedSaysWhatFailed) {
  // Compared with FailureLine's own result, so the wording for the code is not fixed here, only
  // that nothing is added to it.
  EXPECT_EQ(FinishedNotice(false, 10410, "SAMPLE", 0, ""), FailureLine(10410, "SAMPLE"));
}

TEST(RunNoticeTest, NoNoticeOutsideARunOrForAFinishedOneByPhaseAlone) {
  EXPECT_EQ(RunNotice(RunPhase::kOutside, "SAMPLE"), "");
  EXPECT_EQ(RunNotice(RunPhase::kFinished, "SAMPLE"), "");
}

}  // namespace
}  // namespace tsfx::frontend

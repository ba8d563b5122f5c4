// The whole rebuild, dialogue and callbacks included, under a fault at every
// DOS call in turn: a DOS error, a short write (a full disk) and a critical
// "drive not ready". Each run must meet its fault (the fault fires), and its
// outcome must be one the rebuild documents for the moment of the fault:
//  - success: exactly the files of a fault-free run;
//  - a failure (with the code of the fault's kind; a short write is never
//    got over) before the data file is moved aside: the original alone,
//    untouched;
//  - a failure after the move and before the saved copy is deleted: the
//    saved copy holds every byte of the original, and a new data file, if
//    there is one, is complete or does not look finished and holds only
//    records of a complete one;
//  - a failure after the saved copy is deleted: the complete data file, no
//    saved copy, an index file only as a complete run writes it.
// No journal or log is ever left, no handle or heap block. The recovery a
// user would do then ends with exactly the files of a fault-free run: a
// rerun, which stops with 10465 and changes nothing while a new data file
// lies beside the saved copy, and after the README's steps (delete the new
// files) runs again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/core/status.h"
#include "engine/isam/isam.h"
#include "frontend/dialogue.h"
#include "frontend/fake_console.h"
#include "platform/dos/dos_services.h"
#include "platform/dos/fault_injecting_dos.h"
#include "testing/rebuild_fixture.h"
#include "tests/fault/rebuild_fault_sweep.h"

namespace tsfx::rebuild::testing {
namespace {

using engine::testing::HostFileExists;
using engine::testing::ReadHostFile;
using engine::testing::WriteHostFile;
using platform::DosCall;
using platform::DosService;

constexpr int kMaxRuns = 5000;

// An old data file of a few dozen records: live ones, deleted ones on the
// free chain, and damaged ones (first bytes not zero, on no chain).
std::vector<Bytes> OldRecords() {
  std::vector<Bytes> records;
  int32_t chain = -1;
  for (int n = 1; n <= 36; ++n) {
    if (n % 5 == 0) {
      records.push_back(ReleasedRecord(n, chain));
      chain = n;
    } else if (n % 7 == 0) {
      Bytes damaged = LiveRecord(n);
      damaged[1] = 0x5A;
      records.push_back(damaged);
    } else {
      records.push_back(LiveRecord(n));
    }
  }
  return records;
}

std::vector<Bytes> LiveOf(const std::vector<Bytes>& records) {
  std::vector<Bytes> live;
  for (const Bytes& r : records) {
    if (r[0] == 0 && r[1] == 0 && r[2] == 0 && r[3] == 0) live.push_back(r);
  }
  return live;
}

class RebuildFaultTest : public WholeProgramTest, public ::testing::WithParamInterface<Fault> {
 protected:
  // A fresh scene: the original data file alone.
  void SetTheScene() { StartFromTheOriginal(original_); }

  struct Run {
    int16_t code;  // 0 for success
    bool fired;    // the armed fault met a call
  };

  // The program's dialogue: 'y', then the name.
  Run RunProgram() {
    const int16_t code = RunTheDialogue();
    const bool fired = dos().fired();
    dos().DisarmAll();
    engine::StopEngine();
    return {code, fired};
  }

  // What the fault-free run leaves, the calls it makes, and where in them
  // the data file is moved aside and the saved copy deleted.
  void LearnTheCleanRun() {
    SetTheScene();
    dos().ClearLog();
    ASSERT_EQ(RunProgram().code, 0);
    clean_log_ = dos().log();
    complete_ = ReadHostFile("BASE.DAT");
    ASSERT_EQ(complete_, NewFileImage(LiveOf(OldRecords())));
    complete_index_ = ReadHostFile("BASE.IX");
    ASSERT_EQ(Names(), kCompleteNames);
    for (size_t i = 0; i < clean_log_.size(); ++i) {
      const DosCall& c = clean_log_[i];
      if (c.service == DosService::kRename && c.path.ends_with(".DAT") && move_ < 0) {
        move_ = static_cast<int>(i);
      }
      if (c.service == DosService::kDelete && c.path.ends_with(".SAV")) {
        saved_copy_deleted_ = static_cast<int>(i);
      }
    }
    ASSERT_GE(move_, 0) << "no move of the data file in the clean run";
    ASSERT_GT(saved_copy_deleted_, move_) << "no delete of the saved copy after the move";
  }

  // The call of the clean run that point n of the family aims at (its index
  // in the clean log), or -1 when there is no such point (the sweep is
  // over). armed is false for a point whose call cannot fail that way.
  int CallOfPoint(int n, bool& armed) const {
    armed = true;
    auto can_fail = [](const DosCall& c) {
      return c.service != DosService::kGetTime && c.service != DosService::kGetVersion;
    };
    // A short write: the nth write; a DOS error: the nth call that can fail.
    if (GetParam() != Fault::kDriveNotReady) {
      int seen = 0;
      for (size_t i = 0; i < clean_log_.size(); ++i) {
        const DosCall& c = clean_log_[i];
        const bool counts = GetParam() == Fault::kShortWrite
                                ? c.service == DosService::kWrite && c.count != 0
                                : can_fail(c);
        if (counts && ++seen == n) return static_cast<int>(i);
      }
      return -1;
    }
    // A drive not ready: the nth call, if it can fail.
    if (n > static_cast<int>(clean_log_.size())) return -1;
    armed = can_fail(clean_log_[static_cast<size_t>(n - 1)]);
    return n - 1;
  }

  // Arms the fault of the family at point n, aimed at clean_log_[call].
  void Arm(int n, int call) {
    switch (GetParam()) {
      case Fault::kDosError:
        dos().FailNthCall(n, platform::dos_error::kAccessDenied);
        return;
      case Fault::kShortWrite: {
        // The write comes up short half way.
        uint64_t before = 0;
        for (int i = 0; i < call; ++i) {
          const DosCall& c = clean_log_[static_cast<size_t>(i)];
          if (c.service == DosService::kWrite) before += c.count;
        }
        dos().LimitWrites(before + clean_log_[static_cast<size_t>(call)].count / 2);
        return;
      }
      case Fault::kDriveNotReady: {
        const DosService service = clean_log_[static_cast<size_t>(call)].service;
        int nth = 0;
        for (int i = 0; i <= call; ++i) {
          nth += clean_log_[static_cast<size_t>(i)].service == service;
        }
        dos().CriticalErrorOnNth(service, nth, platform::critical_error::kDriveNotReady);
        return;
      }
    }
  }

  // The names of the files in the scratch directory.
  static std::set<std::string> Names() {
    std::set<std::string> names;
    for (const auto& [path, bytes] : DirectorySnapshot()) names.insert(path.substr(2));
    return names;
  }

  // Exactly the files of a fault-free run.
  void ExpectTheCompleteFiles(const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(Names(), kCompleteNames);
    EXPECT_EQ(ReadHostFile("BASE.DAT"), complete_);
    EXPECT_EQ(ReadHostFile("BASE.IX"), complete_index_);
  }

  // The files after a failed run whose fault met clean_log_[call].
  void ExpectTheStateOfAFailure(int call) {
    const std::set<std::string> names = Names();
    for (const std::string& name : names) {
      EXPECT_TRUE(name == "BASE.DAT" || name == "BASE.SAV" || name == "BASE.IX" ||
                  name == "BASE.DRP")
          << "a failed run left " << name;
    }
    if (call <= move_) {
      SCOPED_TRACE("failed before the data file was moved");
      EXPECT_EQ(names, std::set<std::string>{"BASE.DAT"});
      EXPECT_EQ(ReadHostFile("BASE.DAT"), original_);
      return;
    }
    if (call > saved_copy_deleted_) {
      SCOPED_TRACE("failed after the saved copy was deleted");
      EXPECT_EQ(names.count("BASE.SAV"), 0u);
      EXPECT_EQ(ReadHostFile("BASE.DAT"), complete_);
      if (names.count("BASE.IX") != 0) {
        EXPECT_EQ(ReadHostFile("BASE.IX"), complete_index_);
      }
      return;
    }
    SCOPED_TRACE("failed while the data file was moved aside");
    if (call < saved_copy_deleted_) {
      ASSERT_EQ(names.count("BASE.SAV"), 1u);
    } else if (names.count("BASE.SAV") == 0) {
      // The delete of the saved copy itself: it went or it is whole.
      EXPECT_EQ(ReadHostFile("BASE.DAT"), complete_);
      return;
    }
    EXPECT_EQ(ReadHostFile("BASE.SAV"), original_);
    if (names.count("BASE.DAT") == 0) return;
    const Bytes data = ReadHostFile("BASE.DAT");
    if (data == complete_) return;
    ASSERT_GT(data.size(), static_cast<size_t>(engine::data_header::kModified));
    EXPECT_EQ(data[engine::data_header::kModified], 1) << "a partial data file looks finished";
    // Behind its header record, the records of a complete run, the last
    // perhaps cut short.
    ASSERT_LE(data.size(), complete_.size());
    EXPECT_TRUE(std::equal(data.begin() + kLength, data.end(), complete_.begin() + kLength))
        << "the partial data file holds records a complete run does not";
  }

  // Runs again as a user would, following the README where the run stops
  // with 10465 (which must change nothing), and expects the files of a
  // fault-free run.
  void Recover() {
    const bool new_beside_saved = HostFileExists("BASE.SAV") && HostFileExists("BASE.DAT");
    const auto before = DirectorySnapshot();
    const Run rerun = RunProgram();
    if (new_beside_saved) {
      EXPECT_EQ(rerun.code, engine::kErrSavedCopyExists);
      EXPECT_EQ(DirectorySnapshot(), before) << "the refused rerun changed a file";
      std::remove("BASE.DAT");
      std::remove("BASE.IX");
      EXPECT_EQ(RunProgram().code, 0);
    } else {
      EXPECT_EQ(rerun.code, 0);
    }
    ExpectTheCompleteFiles("after the recovery");
  }

  // The damaged records of the old file are kept in BASE.DRP (what it holds
  // under every fault is the dropped-records sweep's concern).
  const std::set<std::string> kCompleteNames = {"BASE.DAT", "BASE.DRP", "BASE.IX"};
  const std::vector<Bytes> records_ = OldRecords();
  const Bytes original_ = OldFileImage(records_);
  Bytes complete_;
  Bytes complete_index_;
  std::vector<DosCall> clean_log_;
  int move_ = -1;                // the rename of the data file to the saved copy
  int saved_copy_deleted_ = -1;  // the delete of the saved copy
};

TEST_P(RebuildFaultTest, EveryPointLeavesARecoverableState) {
  LearnTheCleanRun();
  if (HasFailure()) return;
  int n = 1;
  for (; n <= kMaxRuns; ++n) {
    bool armed = true;
    const int call = CallOfPoint(n, armed);
    if (call < 0) break;
    const DosCall& aimed = clean_log_[static_cast<size_t>(call)];
    SCOPED_TRACE("fault at point " + std::to_string(n) + " (call " + std::to_string(call + 1) +
                 ": " + platform::DosServiceName(aimed.service) + " " + aimed.path + ")");
    SetTheScene();
    if (armed) Arm(n, call);
    const Run run = RunProgram();
    EXPECT_EQ(run.fired, armed) << "the fault did not meet its call";
    EXPECT_EQ(dos().open_handles(), 0);
    EXPECT_EQ(heap().TotalFree(), heap_free_);
    if (run.code == 0) {
      // A full disk is never got over; another fault may be, where the
      // rebuild has another way (a second try, a fallback) or needs nothing
      // of the call.
      EXPECT_NE(GetParam(), Fault::kShortWrite) << "a short write reported as success";
      ExpectTheCompleteFiles("after a run that got over its fault");
    } else {
      EXPECT_TRUE(kAllowedCodes.at(GetParam()).count(run.code)) << "code " << run.code;
      ExpectTheStateOfAFailure(call);
    }
    if (HasFailure()) break;
    Recover();
    if (HasFailure()) break;
  }
  EXPECT_LT(n, kMaxRuns);
  EXPECT_GT(n, 1) << "no point was tried";
}

INSTANTIATE_TEST_SUITE_P(Faults, RebuildFaultTest,
                         ::testing::Values(Fault::kDosError, Fault::kShortWrite,
                                           Fault::kDriveNotReady),
                         [](const ::testing::TestParamInfo<Fault>& fault) -> std::string {
                           return kFaultNames[static_cast<size_t>(fault.param)];
                         });

}  // namespace
}  // namespace tsfx::rebuild::testing

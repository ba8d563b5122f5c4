// The whole rebuild, dialogue and callbacks included, under a fault at every
// DOS call in turn: a DOS error, a short write (a full disk) and a critical
// "drive not ready". After each run the files must be in one of the
// rebuild's documented states, every live record of the original must be in
// full in the original, the saved copy or a complete new data file, no new
// data file that looks finished may hold fewer records, no handle or heap
// block may be left, and the recovery a user would do (run again, after the
// README's steps where the rerun reports 10465) must end with exactly the
// data file of a fault-free run.
#include <gtest/gtest.h>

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

namespace tsfx::rebuild::testing {
namespace {

using engine::testing::HostFileExists;
using engine::testing::ReadHostFile;
using engine::testing::WriteHostFile;
using platform::DosCall;
using platform::DosService;

constexpr int kMaxRuns = 5000;

enum class Fault { kDosError, kShortWrite, kDriveNotReady };

// The codes a failed rebuild may report for each kind of fault; anything
// else means the fault was taken for something it is not.
const std::map<Fault, std::set<int16_t>> kAllowedCodes = {
    {Fault::kDosError,
     {engine::kErrDosFailure, engine::kErrCannotRename, engine::kErrCannotOpenDatabase,
      engine::kErrCannotDuplicateHandle}},
    {Fault::kShortWrite, {engine::kErrShortWrite}},
    {Fault::kDriveNotReady, {engine::kErrDriveNotReady}},
};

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

class RebuildFaultTest : public engine::testing::EngineTest,
                         public ::testing::WithParamInterface<Fault> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    engine::StopEngine();  // as at the program's start
    ASSERT_ISAM_OK();
    heap_free_ = heap().TotalFree();
  }

  // A fresh scene: the original data file alone.
  void SetTheScene() {
    for (const char* name : {"BASE.DAT", "BASE.SAV", "BASE.IX", "BASE.DIA", "BASE.MSG"}) {
      std::remove(name);
    }
    WriteHostFile("BASE.DAT", original_);
  }

  // The program's dialogue: 'y', then the name; the code it reported (0
  // for success).
  int16_t RunProgram() {
    frontend::testing::FakeConsole console;
    console.AddKey('y');
    console.AddLine("base");
    const int exit_code = frontend::RunTsfx(console);
    const int16_t code = engine::IsamSuccess ? int16_t{0} : engine::IsamError;
    EXPECT_EQ(exit_code, code == 0 ? frontend::kExitSucceeded : frontend::kExitFailed);
    dos().DisarmAll();
    engine::StopEngine();
    return code;
  }

  // What the fault-free run leaves, and the calls it makes.
  void LearnTheCleanRun() {
    SetTheScene();
    dos().ClearLog();
    ASSERT_EQ(RunProgram(), 0);
    clean_log_ = dos().log();
    complete_ = ReadHostFile("BASE.DAT");
    ASSERT_EQ(complete_, NewFileImage(LiveOf(OldRecords())));
  }

  // Arms the fault of the family at point n; false when there is no such
  // point (the sweep is over).
  bool Arm(int n) {
    switch (GetParam()) {
      case Fault::kDosError:
        if (n > static_cast<int>(clean_log_.size())) return false;
        dos().FailNthCall(n, platform::dos_error::kAccessDenied);
        return true;
      case Fault::kShortWrite: {
        // The nth write of the clean run comes up short half way.
        uint64_t before = 0;
        int writes = 0;
        for (const DosCall& call : clean_log_) {
          if (call.service != DosService::kWrite || call.count == 0) continue;
          if (++writes == n) {
            dos().LimitWrites(before + call.count / 2);
            return true;
          }
          before += call.count;
        }
        return false;
      }
      case Fault::kDriveNotReady: {
        if (n > static_cast<int>(clean_log_.size())) return false;
        const DosService service = clean_log_[static_cast<size_t>(n - 1)].service;
        if (service == DosService::kGetTime || service == DosService::kGetVersion) return true;
        int nth = 0;
        for (int i = 0; i < n; ++i) nth += clean_log_[static_cast<size_t>(i)].service == service;
        dos().CriticalErrorOnNth(service, nth, platform::critical_error::kDriveNotReady);
        return true;
      }
    }
    return false;
  }

  // The files after a run are one of the rebuild's states, and nothing
  // live is lost.
  void CheckTheFiles() {
    const bool data_exists = HostFileExists("BASE.DAT");
    const Bytes data = data_exists ? ReadHostFile("BASE.DAT") : Bytes();
    if (!HostFileExists("BASE.SAV")) {
      // Before the move, or after the copy pass committed.
      ASSERT_TRUE(data_exists);
      EXPECT_TRUE(data == original_ || data == complete_) << "a data file of neither kind";
      return;
    }
    // Moved aside: the saved copy holds everything, and the new data file,
    // if there is one, is complete or does not look finished.
    EXPECT_EQ(ReadHostFile("BASE.SAV"), original_);
    if (data_exists && data != complete_) {
      ASSERT_GT(data.size(), static_cast<size_t>(engine::data_header::kModified));
      EXPECT_EQ(data[engine::data_header::kModified], 1) << "a partial data file looks finished";
    }
  }

  // Runs again as a user would, following the README where the run stops
  // with 10465, and expects the database of a fault-free run.
  void Recover() {
    int16_t code = RunProgram();
    if (code == engine::kErrSavedCopyExists) {
      std::remove("BASE.DAT");
      std::remove("BASE.IX");
      code = RunProgram();
    }
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadHostFile("BASE.DAT"), complete_);
    EXPECT_FALSE(HostFileExists("BASE.SAV"));
  }

  const std::vector<Bytes> records_ = OldRecords();
  const Bytes original_ = OldFileImage(records_);
  Bytes complete_;
  std::vector<DosCall> clean_log_;
  uint32_t heap_free_ = 0;
};

TEST_P(RebuildFaultTest, EveryPointLeavesARecoverableState) {
  LearnTheCleanRun();
  if (HasFailure()) return;
  std::map<int16_t, int> outcomes;
  int n = 1;
  for (; n <= kMaxRuns; ++n) {
    SCOPED_TRACE(
        "fault at point " + std::to_string(n) +
        (n <= static_cast<int>(clean_log_.size())
             ? std::string(" (") +
                   platform::DosServiceName(clean_log_[static_cast<size_t>(n - 1)].service) + " " +
                   clean_log_[static_cast<size_t>(n - 1)].path + ")"
             : std::string()));
    SetTheScene();
    if (!Arm(n)) break;
    const int16_t code = RunProgram();
    ++outcomes[code];
    if (code != 0) {
      EXPECT_TRUE(kAllowedCodes.at(GetParam()).count(code)) << "code " << code;
    }
    EXPECT_EQ(dos().open_handles(), 0);
    EXPECT_EQ(heap().TotalFree(), heap_free_);
    CheckTheFiles();
    Recover();
    if (HasFailure()) break;
  }
  EXPECT_LT(n, kMaxRuns);
  EXPECT_GT(n, 1) << "no point was tried";
  std::printf("%d points, outcomes (code x runs):", n - 1);
  for (const auto& [code, count] : outcomes) std::printf(" %d x%d", code, count);
  std::printf("\n");
}

const char* const kFaultNames[] = {"DosError", "ShortWrite", "DriveNotReady"};

INSTANTIATE_TEST_SUITE_P(Faults, RebuildFaultTest,
                         ::testing::Values(Fault::kDosError, Fault::kShortWrite,
                                           Fault::kDriveNotReady),
                         [](const ::testing::TestParamInfo<Fault>& fault) -> std::string {
                           return kFaultNames[static_cast<size_t>(fault.param)];
                         });

}  // namespace
}  // namespace tsfx::rebuild::testing

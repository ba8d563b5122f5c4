// Nothing a rebuild drops that may be data is lost, whatever fails: the
// whole program rebuilds a damaged data file (deleted records on and off a
// broken chain, suspect records, a partial last record) under a fault at
// every DOS call in turn (a DOS error, a short write, a critical "drive not
// ready"), and under a power cut before every DOS call, with and without
// --keep-deleted. After every run every record of the original that the
// rebuild must keep is whole in the original, the saved copy, a finished new
// data file (the live ones) or the file of kept records; after the user's
// recovery the data file is that of a fault-free run and the file of kept
// records holds every record it must, byte for byte, with its slot and
// class.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/status.h"
#include "engine/data/database.h"
#include "engine/isam/isam.h"
#include "frontend/dialogue.h"
#include "frontend/fake_console.h"
#include "platform/dos/dos_services.h"
#include "platform/dos/fault_injecting_dos.h"
#include "testing/kept_records_support.h"
#include "testing/power_loss_fixture.h"
#include "testing/rebuild_fixture.h"
#include "tests/fault/rebuild_fault_sweep.h"

namespace tsfx::rebuild::testing {
namespace {

using engine::testing::HostFileExists;
using engine::testing::ReadHostFile;
using engine::testing::WriteHostFile;
using platform::DosCall;
using platform::DosService;

constexpr char kData[] = "BASE.DAT";
constexpr char kSave[] = "BASE.SAV";
constexpr char kIndex[] = "BASE.IX";
constexpr char kKept[] = "BASE.DRP";
constexpr int kMaxRuns = 6000;

bool Holds(const Bytes& file, const Bytes& record) {
  const auto length = static_cast<size_t>(kLength);
  for (size_t at = length; at + length <= file.size(); at += length) {
    if (std::equal(record.begin(), record.end(), file.begin() + static_cast<std::ptrdiff_t>(at))) {
      return true;
    }
  }
  return false;
}

bool LooksFinished(const Bytes& data) {
  return data.size() > static_cast<size_t>(engine::data_header::kModified) &&
         data[engine::data_header::kModified] == 0;
}

// The program's dialogue: 'y', then the name; the code it reported.
int16_t RunProgram(bool keep_deleted) {
  frontend::DialogueOptions options;
  options.keep_deleted = keep_deleted;
  return RunTheDialogue(options);
}

// The records of the original that no file holds for good, by slot.
std::vector<int32_t> Lost(const DamagedOriginal& original, bool keep_deleted) {
  const bool has_data = HostFileExists(kData);
  const bool has_save = HostFileExists(kSave);
  const Bytes data = has_data ? ReadHostFile(kData) : Bytes{};
  const Bytes save = has_save ? ReadHostFile(kSave) : Bytes{};
  if ((has_data && data == original.image) || (has_save && save == original.image)) return {};
  EXPECT_FALSE(has_save) << "a saved copy that is not the original";
  const bool finished = has_data && LooksFinished(data);
  const std::vector<KeptRecord> kept = ReadKeptFile(kKept);
  std::vector<int32_t> lost;
  for (const OriginalSlot& s : original.slots) {
    const bool held = s.slot_class == engine::SlotClass::kLive
                          ? finished && Holds(data, s.bytes)
                          : !DamagedOriginal::Kept(s, keep_deleted) || HoldsEntry(kept, s);
    if (!held) lost.push_back(s.slot);
  }
  return lost;
}

// After a complete rebuild: every record to keep is in the file of kept
// records (at least once: a power cut between its commit and the saved
// copy's deletion keeps a rerun's as well), and nothing else is.
void ExpectEverythingKept(const DamagedOriginal& original, bool keep_deleted) {
  int bad = 0;
  const std::vector<KeptRecord> kept = ReadKeptFile(kKept, &bad);
  for (const OriginalSlot& s : original.slots) {
    if (DamagedOriginal::Kept(s, keep_deleted)) {
      EXPECT_TRUE(HoldsEntry(kept, s)) << "slot " << s.slot << " not kept";
    }
  }
  for (const KeptRecord& e : kept) {
    EXPECT_TRUE(e.slot_class != engine::SlotClass::kDeleted || keep_deleted) << "slot " << e.slot;
    EXPECT_NE(e.slot_class, engine::SlotClass::kLive) << "slot " << e.slot;
  }
}

const std::map<Fault, std::set<int16_t>> kAllowedCodes = {
    {Fault::kDosError,
     {engine::kErrDosFailure, engine::kErrCannotRename, engine::kErrCannotOpenDatabase,
      engine::kErrCannotDuplicateHandle, engine::kErrKeptRecordsNotWritten}},
    {Fault::kShortWrite, {engine::kErrShortWrite, engine::kErrKeptRecordsNotWritten}},
    {Fault::kDriveNotReady, {engine::kErrDriveNotReady, engine::kErrKeptRecordsNotWritten}},
};

class DroppedFaultTest : public WholeProgramTest,
                         public ::testing::WithParamInterface<std::tuple<Fault, bool>> {
 protected:
  Fault fault() const { return std::get<0>(GetParam()); }
  bool keep_deleted() const { return std::get<1>(GetParam()); }

  void SetTheScene() { StartFromTheOriginal(original_.image); }

  int16_t Run() {
    const int16_t code = RunProgram(keep_deleted());
    dos().DisarmAll();
    engine::StopEngine();
    return code;
  }

  void LearnTheCleanRun() {
    SetTheScene();
    dos().ClearLog();
    ASSERT_EQ(Run(), 0);
    clean_log_ = dos().log();
    complete_ = ReadHostFile(kData);
    ASSERT_EQ(complete_, NewFileImage(original_.Live()));
    ExpectEverythingKept(original_, keep_deleted());
  }

  bool Arm(int n) {
    switch (fault()) {
      case Fault::kDosError:
        if (n > static_cast<int>(clean_log_.size())) return false;
        dos().FailNthCall(n, platform::dos_error::kAccessDenied);
        return true;
      case Fault::kShortWrite: {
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

  void Recover() {
    int16_t code = Run();
    if (code == engine::kErrSavedCopyExists) {
      std::remove(kData);
      std::remove(kIndex);
      code = Run();
    }
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadHostFile(kData), complete_);
    EXPECT_FALSE(HostFileExists(kSave));
    ExpectEverythingKept(original_, keep_deleted());
  }

  const DamagedOriginal original_;
  Bytes complete_;
  std::vector<DosCall> clean_log_;
};

TEST_P(DroppedFaultTest, EveryPointKeepsEveryRecordSomewhere) {
  LearnTheCleanRun();
  if (HasFailure()) return;
  int kept_failures = 0;
  int n = 1;
  for (; n <= kMaxRuns; ++n) {
    SCOPED_TRACE("fault at point " + std::to_string(n));
    SetTheScene();
    if (!Arm(n)) break;
    const int16_t code = Run();
    if (code != 0) {
      EXPECT_TRUE(kAllowedCodes.at(fault()).count(code)) << "code " << code;
      // A failure to keep leaves the saved copy, with every record.
      if (code == engine::kErrKeptRecordsNotWritten) {
        ++kept_failures;
        EXPECT_EQ(ReadHostFile(kSave), original_.image);
      }
    }
    EXPECT_EQ(dos().open_handles(), 0);
    EXPECT_EQ(heap().TotalFree(), heap_free_);
    EXPECT_EQ(Lost(original_, keep_deleted()), std::vector<int32_t>{});
    Recover();
    if (HasFailure()) break;
  }
  EXPECT_LT(n, kMaxRuns);
  EXPECT_GT(kept_failures, 0) << "no fault reached the file of kept records";
}

std::string FaultCaseName(const ::testing::TestParamInfo<std::tuple<Fault, bool>>& param_info) {
  return std::string(kFaultNames[static_cast<size_t>(std::get<0>(param_info.param))]) +
         (std::get<1>(param_info.param) ? "KeepDeleted" : "");
}

INSTANTIATE_TEST_SUITE_P(Faults, DroppedFaultTest,
                         ::testing::Combine(::testing::Values(Fault::kDosError, Fault::kShortWrite,
                                                              Fault::kDriveNotReady),
                                            ::testing::Bool()),
                         FaultCaseName);

// Power cuts: the same program in a child whose power goes before its nth
// DOS call; what survives must hold every record to keep. With a file of
// kept records of an earlier run beside the data file, what it held is
// still its beginning after every cut.
struct PowerCutCase {
  const char* name;
  bool keep_deleted;
  bool earlier_kept_file;
};

void PrintTo(const PowerCutCase& c, std::ostream* out) { *out << c.name; }

const PowerCutCase kPowerCutCases[] = {
    {"Default", false, false},
    {"KeepDeleted", true, false},
    {"BesideAnEarlierKeptFile", false, true},
};

class DroppedPowerCutTest : public ::tsfx::testing::PowerLossTest,
                            public ::testing::WithParamInterface<PowerCutCase> {
 protected:
  void SetUp() override {
    PowerLossTest::SetUp();
    if (!GetParam().earlier_kept_file) return;
    // The kept records of a rebuild of the same damaged file, made once.
    WriteHostFile(kData, original_.image);
    Reboot();
    ASSERT_EQ(RunProgram(false), 0);
    engine::StopEngine();
    earlier_ = ReadHostFile(kKept);
    ASSERT_FALSE(earlier_.empty());
  }

  void Restore() {
    for (const auto& entry : std::filesystem::directory_iterator(directory())) {
      std::filesystem::remove(entry.path());
    }
    WriteHostFile(kData, original_.image);
    if (!earlier_.empty()) WriteHostFile(kKept, earlier_);
    Reboot();
  }

  // The earlier run's entries are where they were.
  void ExpectEarlierEntriesKept() {
    if (earlier_.empty()) return;
    const Bytes now = ReadHostFile(kKept);
    ASSERT_GE(now.size(), earlier_.size());
    EXPECT_TRUE(std::equal(earlier_.begin(), earlier_.end(), now.begin()))
        << "an earlier run's kept records were overwritten";
  }

  const DamagedOriginal original_;
  Bytes earlier_;
};

TEST_P(DroppedPowerCutTest, CutBeforeEveryCallKeepsEveryRecordSomewhere) {
  const bool keep_deleted = GetParam().keep_deleted;
  int n = 1;
  for (; n <= kMaxRuns; ++n) {
    SCOPED_TRACE("power cut before DOS call " + std::to_string(n));
    Restore();
    const ::tsfx::testing::PowerCutRun run = RunUntilPowerCut([&](int) {
      power().CutPowerAtCall(n, kPowerCutExitCode);
      return RunProgram(keep_deleted) == 0 ? frontend::kExitSucceeded : frontend::kExitFailed;
    });
    ASSERT_TRUE(run.cut || run.exit_code == frontend::kExitSucceeded) << run.exit_code;
    EXPECT_EQ(Lost(original_, keep_deleted), std::vector<int32_t>{});
    ExpectEarlierEntriesKept();
    // The user's way out.
    int16_t code = RunProgram(keep_deleted);
    if (code == engine::kErrSavedCopyExists) {
      engine::StopEngine();
      std::filesystem::remove(kData);
      std::filesystem::remove(kIndex);
      Reboot();
      code = RunProgram(keep_deleted);
    }
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadHostFile(kData), NewFileImage(original_.Live()));
    ExpectEverythingKept(original_, keep_deleted);
    ExpectEarlierEntriesKept();
    engine::StopEngine();
    if (HasFailure() || !run.cut) break;
  }
  EXPECT_LT(n, kMaxRuns);
}

INSTANTIATE_TEST_SUITE_P(Settings, DroppedPowerCutTest, ::testing::ValuesIn(kPowerCutCases),
                         [](const ::testing::TestParamInfo<PowerCutCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace tsfx::rebuild::testing

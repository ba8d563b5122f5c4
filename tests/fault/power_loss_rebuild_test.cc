// Power cuts during a rebuild: the program runs on a host database of a
// few dozen records (some released, some with damaged first bytes) in a
// child whose power goes just before its nth DOS call, for n = 1, 2, ...
// until a run is through (its end is cut too: what it left uncommitted is
// lost). After each cut, on what survived:
//   - every live record of the original is whole in a file that holds it
//     for good: the original data file, the saved copy, or a new data file
//     that looks finished;
//   - a new data file that looks finished (modified byte 0) is complete:
//     exactly the file a run without a cut writes;
//   - the user's recovery (run again; on 10465 delete the new data and index
//     files first, then run again) ends with that same data file, no file
//     left open and the heap whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "engine/core/status.h"
#include "engine/data/database.h"
#include "engine/isam/isam.h"
#include "frontend/dialogue.h"
#include "frontend/fake_console.h"
#include "host/host_layout.h"
#include "testing/power_loss_fixture.h"
#include "testing/rebuild_fixture.h"

namespace tsfx::testing {
namespace {

using rebuild::testing::Bytes;
using rebuild::testing::kLength;
using rebuild::testing::LiveRecord;

constexpr char kDataFile[] = "BASE.DAT";
constexpr char kIndexFile[] = "BASE.IX";
constexpr int kRecords = 36;
constexpr int kMaxCutPoints = 20000;

// The whole slots of a file, header record skipped.
std::vector<Bytes> Slots(const Bytes& file) {
  std::vector<Bytes> slots;
  const auto length = static_cast<size_t>(kLength);
  for (size_t at = length; at + length <= file.size(); at += length) {
    slots.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                       file.begin() + static_cast<std::ptrdiff_t>(at + length));
  }
  return slots;
}

bool Holds(const Bytes& file, const Bytes& record) {
  for (const Bytes& slot : Slots(file)) {
    if (slot == record) return true;
  }
  return false;
}

bool IsLive(const Bytes& record) {
  return record[0] == 0 && record[1] == 0 && record[2] == 0 && record[3] == 0;
}

// The name the user types, the saved copy it leads to, and whether DOS
// refuses the rename (the saved copy on another drive: the data file is
// copied there and deleted).
struct RebuildCase {
  const char* name;
  const char* typed;
  const char* save_file;
  bool rename_refused;
};

void PrintTo(const RebuildCase& c, std::ostream* out) { *out << c.name; }

const RebuildCase kRebuildCases[] = {
    {"SavedBesideTheData", "BASE", "BASE.SAV", false},
    {"SavedByCopyElsewhere", "BASE;BASE;COPY", "COPY.SAV", true},
};

class PowerLossRebuildTest : public PowerLossTest,
                             public ::testing::WithParamInterface<RebuildCase> {
 protected:
  void SetUp() override {
    PowerLossTest::SetUp();
    MakeOriginal();
    if (HasFatalFailure()) return;
    Restore();
    const RunOutcome run = RunTsfx();
    ASSERT_EQ(run.exit_code, frontend::kExitSucceeded) << run.error;
    engine::StopEngine();
    reference_ = ReadHostFile(kDataFile);
    std::vector<Bytes> kept;
    for (const Bytes& slot : Slots(original_.at(kDataFile))) {
      if (IsLive(slot)) kept.push_back(slot);
    }
    ASSERT_EQ(reference_, rebuild::testing::NewFileImage(kept));
    live_ = kept;
  }

  // The host's database: records 1 .. 36, every sixth released, two live
  // ones damaged in their first byte.
  void MakeOriginal() {
    engine::StartEngine(false, frontend::kMemoryReserve, 0);
    ASSERT_ISAM_OK();
    engine::CreateDatabase("BASE", kLength, host::kKeyCount, host::HostKeyLayoutTable());
    ASSERT_ISAM_OK();
    engine::IsamDatabase* db = nullptr;
    engine::OpenDatabase(db, "BASE", false, false, false, false);
    ASSERT_ISAM_OK();
    for (int n = 1; n <= kRecords; ++n) {
      int32_t slot = 0;
      engine::InsertRecord(db, slot, LiveRecord(n).data());
      ASSERT_ISAM_OK();
    }
    for (int n = 6; n <= kRecords; n += 6) {
      engine::RemoveRecord(db, n);
      ASSERT_ISAM_OK();
    }
    engine::CloseDatabase(db);
    engine::StopEngine();
    ASSERT_ISAM_OK();
    CorruptByte(kDataFile, 4 * kLength, 0x41);
    CorruptByte(kDataFile, 21 * kLength + 2, 0x07);
    for (const char* name : {kDataFile, kIndexFile}) original_[name] = ReadHostFile(name);
  }

  // The directory holds the original database, on disk.
  void Restore() {
    for (const auto& entry : std::filesystem::directory_iterator(directory())) {
      std::filesystem::remove(entry.path());
    }
    for (const auto& [name, bytes] : original_) WriteHostFile(name, bytes);
    Reboot();
  }

  struct RunOutcome {
    int exit_code = -1;
    int16_t error = 0;
  };
  // The program as the user runs it: y, then the name.
  RunOutcome RunTsfx() {
    if (GetParam().rename_refused) {
      dos().FailNth(platform::DosService::kRename, 1, platform::dos_error::kNotSameDevice, true);
    }
    frontend::testing::FakeConsole console;
    console.AddKey('y');
    console.AddLine(GetParam().typed);
    RunOutcome outcome;
    outcome.exit_code = frontend::RunTsfx(console);
    outcome.error = engine::IsamError;
    return outcome;
  }

  // What the disk holds after a cut, in words; every live record must be
  // held by a file that keeps it.
  std::string CheckSurvivors() {
    const bool has_data = HostFileExists(kDataFile);
    const bool has_save = HostFileExists(GetParam().save_file);
    const Bytes data = has_data ? ReadHostFile(kDataFile) : Bytes{};
    const Bytes save = has_save ? ReadHostFile(GetParam().save_file) : Bytes{};
    const bool original = has_data && data == original_.at(kDataFile);
    const bool finished = has_data && !original &&
                          data.size() > static_cast<size_t>(engine::data_header::kModified) &&
                          data[engine::data_header::kModified] == 0;
    if (finished) {
      EXPECT_EQ(data, reference_) << "a data file that looks finished is not complete";
    }
    int lost = 0;
    for (const Bytes& record : live_) {
      if (!Holds(save, record) && !((original || finished) && Holds(data, record))) ++lost;
    }
    EXPECT_EQ(lost, 0) << "live records held by no file that keeps them";
    lost_ += lost;
    std::string state = !has_data  ? "no data file"
                        : original ? "original data file"
                        : finished ? "finished new data file"
                                   : "unfinished new data file";
    return state + (has_save ? " + saved copy" : "");
  }

  // The user's way out: run again; on 10465 delete the new files and run
  // again. Ends with the data file of a run without a cut.
  std::string Recover() {
    RunOutcome run = RunTsfx();
    std::string steps = "rerun";
    if (run.exit_code != frontend::kExitSucceeded && run.error == engine::kErrSavedCopyExists) {
      EXPECT_EQ(dos().open_handles(), 0);
      engine::StopEngine();
      EXPECT_EQ(heap().TotalFree(), heap().Capacity());
      std::filesystem::remove(kDataFile);
      std::filesystem::remove(kIndexFile);
      Reboot();
      run = RunTsfx();
      steps = "10465, delete, rerun";
    }
    EXPECT_EQ(run.exit_code, frontend::kExitSucceeded) << "recovery: IsamError " << run.error;
    EXPECT_EQ(ReadHostFile(kDataFile), reference_) << "recovery: " << steps;
    EXPECT_FALSE(HostFileExists(GetParam().save_file));
    EXPECT_EQ(dos().open_handles(), 0);
    engine::StopEngine();
    EXPECT_EQ(heap().TotalFree(), heap().Capacity());
    return steps;
  }

  std::map<std::string, Bytes> original_;
  Bytes reference_;
  std::vector<Bytes> live_;
  int lost_ = 0;
};

TEST_P(PowerLossRebuildTest, CutBeforeEveryCallLosesNoRecord) {
  std::map<std::string, int> outcomes;
  int n = 1;
  for (; n <= kMaxCutPoints; ++n) {
    SCOPED_TRACE("power cut before DOS call " + std::to_string(n));
    Restore();
    const PowerCutRun run = RunUntilPowerCut([&](int) {
      power().CutPowerAtCall(n, kPowerCutExitCode);
      return RunTsfx().exit_code;
    });
    ASSERT_TRUE(run.cut || run.exit_code == frontend::kExitSucceeded) << run.exit_code;
    const std::string state = CheckSurvivors();
    const std::string steps = Recover();
    ++outcomes[state + " -> " + steps];
    if (HasFatalFailure()) return;
    if (!run.cut) break;
  }
  EXPECT_LT(n, kMaxCutPoints);
  std::string table;
  for (const auto& [outcome, count] : outcomes) {
    table += "  " + outcome + ": " + std::to_string(count) + "\n";
  }
  RecordProperty("cut_points", n);
  RecordProperty("records_lost", lost_);
  std::printf("rebuild power cuts (%s): %d points, %d records lost\n%s", GetParam().name, n, lost_,
              table.c_str());
}

// The sweep above cuts the power before every DOS call of a run, so before
// each of the set-up's own steps: the handle count, the leases of the data
// file and the saved copy, the look at the lease before the saved copy is
// deleted, and the access the new files take.
TEST_P(PowerLossRebuildTest, RunTakesTheSetUpsHostStepsAsDosCalls) {
  Restore();
  dos().ClearLog();
  ASSERT_EQ(RunTsfx().exit_code, frontend::kExitSucceeded);
  std::map<platform::DosService, int> seen;
  for (const platform::DosCall& call : dos().log()) ++seen[call.service];
  EXPECT_EQ(seen[platform::DosService::kSetHandleCount], 1);
  EXPECT_EQ(seen[platform::DosService::kTakeLease], 2);
  EXPECT_EQ(seen[platform::DosService::kGetLeaseState], 1);
  EXPECT_EQ(seen[platform::DosService::kGetFileAccess], 1);
  // The new data and index files, the file of kept records (the original's
  // damaged records are kept), and a saved copy made by copying.
  EXPECT_EQ(seen[platform::DosService::kSetFileAccess], GetParam().rename_refused ? 4 : 3);
  engine::StopEngine();
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerLossRebuildTest, ::testing::ValuesIn(kRebuildCases),
                         [](const ::testing::TestParamInfo<RebuildCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace tsfx::testing

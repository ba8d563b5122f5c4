// What the two sweeps of the whole program under a fault at every DOS call
// share (rebuild_fault_test.cc over a sound data file, and
// rebuild_dropped_fault_test.cc over a damaged one): the kinds of fault and
// the codes each may give, the program's dialogue, and a fixture that starts
// each run from the original data file alone with the engine stopped, as at
// the program's start.
#ifndef TSFX_TESTS_FAULT_REBUILD_FAULT_SWEEP_H_
#define TSFX_TESTS_FAULT_REBUILD_FAULT_SWEEP_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>

#include "engine/core/status.h"
#include "engine/isam/isam.h"
#include "frontend/dialogue.h"
#include "frontend/fake_console.h"
#include "testing/rebuild_fixture.h"

namespace tsfx::rebuild::testing {

enum class Fault { kDosError, kShortWrite, kDriveNotReady };

// Test names of the kinds of fault, in the order of Fault.
inline const char* const kFaultNames[] = {"DosError", "ShortWrite", "DriveNotReady"};

// The codes a failed rebuild may report for each kind of fault; anything
// else means the fault was taken for something it is not.
inline const std::map<Fault, std::set<int16_t>> kAllowedCodes = {
    {Fault::kDosError,
     {engine::kErrDosFailure, engine::kErrCannotRename, engine::kErrCannotOpenDatabase,
      engine::kErrCannotDuplicateHandle, engine::kErrKeptRecordsNotWritten}},
    {Fault::kShortWrite, {engine::kErrShortWrite, engine::kErrKeptRecordsNotWritten}},
    {Fault::kDriveNotReady, {engine::kErrDriveNotReady, engine::kErrKeptRecordsNotWritten}},
};

// The program's dialogue: 'y', then the name; the code it reported (0 for
// success), which its exit code must agree with.
inline int16_t RunTheDialogue(const frontend::DialogueOptions& options = {}) {
  frontend::testing::FakeConsole console;
  console.AddKey('y');
  console.AddLine("base");
  const int exit_code = frontend::RunTsfx(console, options);
  const int16_t code = engine::IsamSuccess ? int16_t{0} : engine::IsamError;
  EXPECT_EQ(exit_code, code == 0 ? frontend::kExitSucceeded : frontend::kExitFailed);
  return code;
}

// The engine stopped, as at the program's start, and the heap's free space
// then, which every run must give back.
class WholeProgramTest : public engine::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    engine::StopEngine();  // as at the program's start
    ASSERT_ISAM_OK();
    heap_free_ = heap().TotalFree();
  }

  // A fresh scene: the original data file alone.
  static void StartFromTheOriginal(const Bytes& original) {
    for (const char* name :
         {"BASE.DAT", "BASE.SAV", "BASE.IX", "BASE.DIA", "BASE.MSG", "BASE.DRP"}) {
      std::remove(name);
    }
    engine::testing::WriteHostFile("BASE.DAT", original);
  }

  uint32_t heap_free_ = 0;
};

}  // namespace tsfx::rebuild::testing

#endif  // TSFX_TESTS_FAULT_REBUILD_FAULT_SWEEP_H_

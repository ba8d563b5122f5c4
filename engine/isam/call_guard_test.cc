/*
 * Runs one small operation per table row inside a CallGuard and checks whether its core may run
 * and which status is left once the guard is gone. Each row picks a handle, flags, perhaps a whole
 * key number, and the engine state. The test body builds a local database from it, plants stale
 * status values, lets the guard enter, run the core and leave in an inner scope, then compares.
 * Status and Flags are shared engine state, so each run sets what it depends on and teardown
 * clears the busy flag.
 */
#include "engine/isam/call_guard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "engine/core/status.h"
#include "engine/data/database.h"
#include "testing/engine_test_support.h"

namespace tsfx::engine {
namespace {

// kNil passes a null pointer and kNoSignature a real but unsigned database, so the two halves of
// the handle check are reached separately.
enum class Handle { kNoDatabase, kNil, kNoSignature, kValid };

// Defaults describe a call that passes and ends without error, so a row names only what differs.
// Designated initializers must follow the order of declaration.
struct GuardCase {
  const char* name;
  Handle handle;
  uint16_t flags;
  // Optional because 0 is itself a key number under test and can't stand for "not given".
  std::optional<int> key = std::nullopt;  // the key number given whole, not in the flags
  bool read_only = false;
  bool busy = false;
  // Takes effect only when the guard admits the call; 0 means the core succeeds.
  int16_t fail_inside = 0;  // the code the operation's core fails with
  bool ok = true;           // whether the core runs
  int16_t code = 0;         // IsamError after leaving
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GuardCase. It makes failures show the row's name.
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

// The guard's handle: KeyCount 3, signed unless the case says otherwise.
class CallGuardTest : public testing::EngineTest, public ::testing::WithParamInterface<GuardCase> {
 protected:
  // Flags outlives the test, so the busy flag a row may set is cleared before the base teardown
  // runs.
  void TearDown() override {
    Flags.busy = false;
    EngineTest::TearDown();
  }
};

TEST_P(CallGuardTest, FramesTheOperation) {
  const GuardCase& c = GetParam();
  IsamDatabase db;
  db.KeyCount = 3;
  db.ReadOnly = c.read_only;
  if (c.handle != Handle::kNoSignature) db.Signature = kDatabaseSignature;
  Flags.busy = c.busy;
  // What an earlier operation left behind.
  Fail(kErrDuplicateKey);
  // Nonzero on purpose: the zero checks at the end prove that entering resets these fields, even
  // when the call is then refused.
  LastDosError = 5;
  LastDosFunction = 0x4000;

  bool ran = false;
  // ok() is fixed when the guard is built, so ran is not changed by the failure raised here.
  auto core = [&](const CallGuard& guard) {
    ran = guard.ok();
    if (ran && c.fail_inside != 0) Fail(c.fail_inside);
  };
  // The guard must die inside these branches, since its destructor maps the error. With
  // ReadOnlyGeneralFailure, the core sets kErrDosFailure and the closing brace turns it into
  // kErrReadOnlyDosFailure before the checks read it.
  if (c.handle == Handle::kNoDatabase) {
    CallGuard guard(NoDatabase{}, c.flags);
    core(guard);
  } else {
    IsamDatabase* handle = c.handle == Handle::kNil ? nullptr : &db;
    if (c.key.has_value()) {
      // The key is passed whole: 257 is compared with KeyCount 3 and refused, though its low byte,
      // 1, would pass.
      CallGuard guard(handle, c.flags, *c.key);
      core(guard);
    } else {
      // Here the key is the low byte of the flags: kGuardKeyChange | 4 is 0x504, which gives key
      // 4.
      CallGuard guard(handle, c.flags);
      core(guard);
    }
  }

  EXPECT_EQ(ran, c.ok);
  if (c.code == 0) {
    EXPECT_ISAM_OK();
  } else {
    EXPECT_ISAM_ERROR(c.code);
  }
  EXPECT_EQ(LastDosError, 0);
  EXPECT_EQ(LastDosFunction, 0);
}

constexpr uint16_t kKey = kGuardKeyNumber;

// Rows with two faults, such as a nil handle with key 9, fix the order of the checks. Keys 1 and 3
// pass while 0 and 4 fail, marking both ends of the range. Names become test names, so they must
// be unique and use only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallGuardTest,
    ::testing::Values(
        GuardCase{.name = "NoDatabase", .handle = Handle::kNoDatabase, .flags = kGuardPlain},
        GuardCase{
            .name = "NoDatabaseIgnoresKeyNumber", .handle = Handle::kNoDatabase, .flags = kKey | 9},
        GuardCase{.name = "ValidHandle", .handle = Handle::kValid, .flags = kGuardPlain},
        GuardCase{.name = "NilHandle",
                  .handle = Handle::kNil,
                  .flags = kGuardPlain,
                  .ok = false,
                  .code = kErrBadDatabaseHandle},
        GuardCase{.name = "SignatureCleared",
                  .handle = Handle::kNoSignature,
                  .flags = kGuardPlain,
                  .ok = false,
                  .code = kErrBadDatabaseHandle},
        GuardCase{.name = "HandleCheckedBeforeKeyNumber",
                  .handle = Handle::kNil,
                  .flags = kKey | 9,
                  .ok = false,
                  .code = kErrBadDatabaseHandle},
        GuardCase{.name = "EngineBusy",
                  .handle = Handle::kValid,
                  .flags = kGuardPlain,
                  .busy = true,
                  .ok = false,
                  .code = kErrEngineBusy},
        GuardCase{.name = "RecordChangeCarriesNoKey",
                  .handle = Handle::kValid,
                  .flags = kGuardRecordChange},
        GuardCase{
            .name = "RecordReadCarriesNoKey", .handle = Handle::kValid, .flags = kGuardRecordRead},
        GuardCase{.name = "KeyZero",
                  .handle = Handle::kValid,
                  .flags = kKey | 0,
                  .ok = false,
                  .code = kErrBadKeyNumber},
        GuardCase{.name = "FirstKey", .handle = Handle::kValid, .flags = kKey | 1},
        GuardCase{
            .name = "LastKeyOfKeyChange", .handle = Handle::kValid, .flags = kGuardKeyChange | 3},
        GuardCase{.name = "KeyPastKeyCount",
                  .handle = Handle::kValid,
                  .flags = kGuardKeyChange | 4,
                  .ok = false,
                  .code = kErrBadKeyNumber},
        GuardCase{.name = "WholeKeyNumberInRange",
                  .handle = Handle::kValid,
                  .flags = kGuardKeyChange,
                  .key = 3},
        GuardCase{.name = "WholeKeyNumberBelowOne",
                  .handle = Handle::kValid,
                  .flags = kKey,
                  .key = -1,
                  .ok = false,
                  .code = kErrBadKeyNumber},
        GuardCase{.name = "WholeKeyNumberWithAGoodLowByte",
                  .handle = Handle::kValid,
                  .flags = kKey,
                  .key = 257,
                  .ok = false,
                  .code = kErrBadKeyNumber},
        GuardCase{.name = "WholeKeyNumberIgnoredWithoutTheKeyBit",
                  .handle = Handle::kValid,
                  .flags = kGuardRecordRead,
                  .key = 0},
        GuardCase{.name = "HandleCheckedBeforeWholeKeyNumber",
                  .handle = Handle::kNoSignature,
                  .flags = kKey,
                  .key = 0,
                  .ok = false,
                  .code = kErrBadDatabaseHandle},
        GuardCase{.name = "ReadOnlyGeneralFailure",
                  .handle = Handle::kValid,
                  .flags = kGuardPlain,
                  .read_only = true,
                  .fail_inside = kErrDosFailure,
                  .code = kErrReadOnlyDosFailure},
        GuardCase{.name = "WritableGeneralFailure",
                  .handle = Handle::kValid,
                  .flags = kGuardPlain,
                  .fail_inside = kErrDosFailure,
                  .code = kErrDosFailure},
        GuardCase{.name = "ReadOnlyOtherFailure",
                  .handle = Handle::kValid,
                  .flags = kGuardPlain,
                  .read_only = true,
                  .fail_inside = kErrInvalidHandle,
                  .code = kErrInvalidHandle},
        GuardCase{.name = "NoDatabaseGeneralFailure",
                  .handle = Handle::kNoDatabase,
                  .flags = kGuardPlain,
                  .fail_inside = kErrDosFailure,
                  .code = kErrDosFailure}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tsfx::engine

// A program that ends without stopping the engine still closes every open
// database: the child process below opens two databases, changes them and
// calls exit(0); the parent finds both closed properly.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "engine/core/engine_state.h"
#include "engine/isam/isam.h"
#include "platform/dos/dos_services.h"
#include "platform/interrupt/break_state.h"
#include "testing/database_fixture.h"
#include "testing/engine_test_support.h"

namespace tsfx::engine::testing {
namespace {

using ExitHandlerTest = DatabaseTest;

// Exit codes of the child that name the step that failed.
constexpr int kChildCreateFailed = 10;
constexpr int kChildOpenFailed = 11;
constexpr int kChildInsertFailed = 12;

[[noreturn]] void RunChild() {
  IsamDatabase* dbs[2] = {nullptr, nullptr};
  const char* names[2] = {"ONE", "TWO"};
  for (int i = 0; i < 2; ++i) {
    std::vector<KeyLayout> keys = HostKeys();
    CreateDatabase(names[i], kHostRecordLength, 5, TableOf(keys));
    if (!IsamSuccess) _exit(kChildCreateFailed);
    OpenDatabase(dbs[i], names[i], false, false, false, false);
    if (!IsamSuccess) _exit(kChildOpenFailed);
    const std::vector<uint8_t> record(kHostRecordLength, static_cast<uint8_t>('1' + i));
    int32_t number = 0;
    InsertRecord(dbs[i], number, record.data());
    if (!IsamSuccess || number != 1) _exit(kChildInsertFailed);
  }
  std::exit(0);
}

TEST_F(ExitHandlerTest, ClosesOpenDatabasesAtExit) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) RunChild();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  for (const char* name : {"ONE", "TWO"}) {
    SCOPED_TRACE(name);
    const std::string base(name);
    const std::vector<uint8_t> record(kHostRecordLength, base == "ONE" ? '1' : '2');
    EXPECT_EQ(ReadHostFile(base + ".DAT"), Concat({HeaderRecord({.slot_count = 1}), record}));
    EXPECT_EQ(ReadHostFile(base + ".IX"), NewIndexFile(HostKeys()));
  }
}

// Requests a break (as Ctrl-C does) during the nth write it forwards.
class BreakOnWrite : public platform::DosServicesWrapper {
 public:
  BreakOnWrite(platform::DosServices* target, int n) : DosServicesWrapper(target), left_(n) {}
  platform::DosResult Write(uint16_t handle, std::span<const uint8_t> data) override {
    const platform::DosResult result = DosServicesWrapper::Write(handle, data);
    if (--left_ == 0) platform::RequestBreak();
    return result;
  }

 private:
  int left_;
};

// A break during an insertion (on its first write, the modified marker) ends
// the program only when the insertion is complete: the exit handler then
// closes a consistent database.
TEST_F(ExitHandlerTest, BreakDuringAnOperationEndsTheProgramAfterIt) {
  std::vector<KeyLayout> keys = HostKeys();
  CreateDatabase("BRK", kHostRecordLength, 5, TableOf(keys));
  ASSERT_ISAM_OK();
  const std::vector<uint8_t> record(kHostRecordLength, 'r');
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    IsamDatabase* db = nullptr;
    OpenDatabase(db, "BRK", false, false, false, false);
    if (!IsamSuccess) _exit(kChildOpenFailed);
    BreakOnWrite breaking(&dos(), 1);
    Engine.dos = &breaking;
    int32_t number = 0;
    InsertRecord(db, number, record.data());
    _exit(kChildInsertFailed);  // not reached: the break ends the program first
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), platform::kBreakExitCode);
  EXPECT_EQ(ReadHostFile("BRK.DAT"), Concat({HeaderRecord({.slot_count = 1}), record}));
}

}  // namespace
}  // namespace tsfx::engine::testing

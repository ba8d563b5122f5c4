/*
 * Checks the engine's start and stop, its delay count and its critical-error chain by comparing
 * status codes with pool, heap, registry and DOS call log. The first fixture's tests begin with a
 * started engine; the second fixture shuts the unit down and initializes it again, so that its
 * tests meet an engine that is not started. State lives in the globals Engine, Flags,
 * PoolNodeCount and PoolHead, so the order of stop, shutdown, initialize and start decides what
 * each test sees. The parameterized suite at the end runs one check over several public
 * operations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine/core/isam_file.h"
#include "engine/core/status.h"
#include "engine/data/database.h"
#include "engine/isam/isam.h"
#include "engine/pager/page_pool.h"
#include "platform/dos/fault_injecting_dos.h"
#include "testing/engine_test_support.h"

namespace tsfx::engine {
namespace {

using platform::DosCall;
using platform::DosService;
using testing::kDefaultReserve;

constexpr char kDatabase[] = "DB";

// The handler that held the INT 24h vector before the engine's unit started.
class RecordingHandler : public platform::CriticalErrorHandler {
 public:
  // The engine's hook returns whatever this handler answers, so kFail is also what the interrupted
  // DOS call gets.
  platform::CriticalAction OnCriticalError(uint8_t error_code) override {
    codes.push_back(error_code);
    return platform::CriticalAction::kFail;
  }
  std::vector<uint8_t> codes;
};

class EngineStartTest : public testing::EngineTest {
 protected:
  // Uses EXPECT checks because gtest's fatal assertions need a void function; callers assert on
  // the returned handle instead.
  IsamDatabase* CreateAndOpenDatabase() {
    CreateDatabase(kDatabase, 221, 5, HostKeyLayout());
    EXPECT_ISAM_OK();
    IsamDatabase* db = nullptr;
    OpenDatabase(db, kDatabase, false, false, false, false);
    EXPECT_ISAM_OK();
    return db;
  }
};

TEST_F(EngineStartTest, SecondStartFailsAndLeavesThePool) {
  IsamDatabase* db = CreateAndOpenDatabase();
  ASSERT_NE(db, nullptr);
  const uint16_t nodes = PoolNodeCount;
  const platform::HeapRef head = PoolHead;
  const uint32_t free = heap().TotalFree();
  const RegistryNode* registry = Engine.open_databases;

  // StartEngine tests Flags.started before it resets the registry or allocates buffers, so the
  // values saved above must all survive the refused call.
  StartEngine(false, 0, 0);
  EXPECT_ISAM_ERROR(kErrEngineStarted);
  EXPECT_TRUE(Flags.started);
  EXPECT_EQ(PoolNodeCount, nodes);
  EXPECT_EQ(PoolHead, head);
  EXPECT_EQ(heap().TotalFree(), free);
  EXPECT_EQ(Engine.open_databases, registry);
  CloseDatabase(db);
  EXPECT_ISAM_OK();
}

TEST_F(EngineStartTest, StopClosesDatabasesAndReleasesThePool) {
  ASSERT_NE(CreateAndOpenDatabase(), nullptr);
  // StopEngine leaves the hook set; it is the StartEngine below that must clear it.
  Engine.ProgressHook = [](int16_t, int32_t, int32_t, uint8_t*, uint16_t) {};
  StopEngine();
  EXPECT_ISAM_OK();
  EXPECT_FALSE(Flags.started);
  EXPECT_EQ(dos().open_handles(), 0);
  EXPECT_EQ(Engine.open_databases, nullptr);
  EXPECT_EQ(PoolNodeCount, 0);
  EXPECT_EQ(heap().TotalFree(), heap().Capacity());

  StopEngine();
  EXPECT_ISAM_ERROR(kErrEngineNotStarted);
  EXPECT_GE(StartEngine(false, kDefaultReserve, 0), 6);
  EXPECT_ISAM_OK();
  EXPECT_TRUE(Flags.started);
  EXPECT_FALSE(Engine.ProgressHook);
}

// StopEngine releases the pool only when every close succeeded. After a failed close the engine
// stays started with its buffers, so a second stop can finish the work once writes succeed again.
TEST_F(EngineStartTest, StopKeepsTheEngineWhenACloseFails) {
  ASSERT_NE(CreateAndOpenDatabase(), nullptr);
  const uint16_t nodes = PoolNodeCount;
  dos().FailNth(DosService::kWrite, 1, 6, /*persistent=*/true);
  StopEngine();
  EXPECT_FALSE(IsamSuccess);
  EXPECT_TRUE(Flags.started);
  EXPECT_EQ(PoolNodeCount, nodes);
  dos().DisarmAll();
  StopEngine();
  EXPECT_ISAM_OK();
  EXPECT_FALSE(Flags.started);
}

TEST_F(EngineStartTest, StartWithoutRoomForSixBuffersFails) {
  StopEngine();
  ASSERT_ISAM_OK();
  // Asking for the whole heap to stay free leaves no room for page buffers.
  StartEngine(false, static_cast<int32_t>(heap().Capacity()), 0);
  EXPECT_ISAM_ERROR(kErrTooFewPageBuffers);
  EXPECT_FALSE(Flags.started);
  EXPECT_EQ(heap().TotalFree(), heap().Capacity());
  // The null handle would be refused too, but the guard looks at the started flag first.
  FlushDatabase(nullptr);
  EXPECT_ISAM_ERROR(kErrEngineNotStarted);
}

TEST_F(EngineStartTest, CommitNeedsDos330) {
  // 3.30 is the lowest version with commit; 4.0 passes on its major number although its minor is
  // below 30.
  struct {
    platform::DosVersion version;
    bool commit;
  } const kVersions[] = {{{2, 11}, false}, {{3, 20}, false}, {{3, 30}, true}, {{4, 0}, true}};
  for (const auto& v : kVersions) {
    // The version is read only in StartEngine, which refuses to run twice, so each round stops
    // first.
    StopEngine();
    dos().SetVersion(v.version);
    StartEngine(false, kDefaultReserve, 0);
    ASSERT_ISAM_OK();
    EXPECT_EQ(Engine.commit_available, v.commit)
        << int{v.version.major} << "." << int{v.version.minor};
  }
}

TEST_F(EngineStartTest, DelayReadsTheClockOnlyWhenAsked) {
  // This read also triggers the calibration, keeping its clock readings out of the difference
  // taken below.
  ASSERT_GT(Engine.delay_count, 0);
  const int before = dos().calls();
  Delay(0);
  Delay(-20);
  EXPECT_EQ(dos().calls(), before);
  Delay(20);
  // Delays up to 1000 ms run a counted loop with one clock reading per round: a count of 550 gives
  // 20 * 550 / 110 = 100 calls.
  EXPECT_EQ(dos().calls() - before, 20 * Engine.delay_count / 110);
}

TEST_F(EngineStartTest, TheDelayIsMeasuredWhenFirstNeeded) {
  auto clock_reads = [this] {
    return std::count_if(dos().log().begin(), dos().log().end(),
                         [](const DosCall& call) { return call.service == DosService::kGetTime; });
  };
  // The unit's start and the engine's start read no clock.
  EXPECT_EQ(clock_reads(), 0);
  // The first read of the count measures it; later reads do not.
  const int32_t count = Engine.delay_count;
  EXPECT_GT(count, 0);
  const auto measured = clock_reads();
  EXPECT_GT(measured, 0);
  EXPECT_EQ(static_cast<int32_t>(Engine.delay_count), count);
  EXPECT_EQ(clock_reads(), measured);
}

TEST_F(EngineStartTest, CriticalErrorHookIsChainedAndRemoved) {
  // Initialization chains to whatever handler holds the vector at that moment, so the unit is shut
  // down and the recording handler installed before it starts again.
  ShutdownEngineUnit();
  platform::CriticalErrorHandler* const original = dos().GetCriticalErrorVector();
  RecordingHandler previous;
  dos().SetCriticalErrorVector(&previous);
  InitializeEngineUnit(&dos(), &heap());
  StartEngine(false, kDefaultReserve, 0);
  ASSERT_ISAM_OK();
  EXPECT_NE(dos().GetCriticalErrorVector(), &previous);
  // Left open on purpose: the shutdown below has to close it.
  ASSERT_NE(CreateAndOpenDatabase(), nullptr);

  testing::WriteHostFile("F.DAT", {1, 2, 3});
  IsamFile file;
  InitFile(file, "F.DAT");
  ASSERT_TRUE(OpenFile(file, /*shared=*/false, /*readOnly=*/true));
  dos().CriticalErrorOnNth(DosService::kRead, 1, 2);
  uint8_t buffer[3];
  EXPECT_FALSE(ReadExact(file, buffer, sizeof buffer));
  EXPECT_ISAM_ERROR(kErrDriveNotReady);
  EXPECT_EQ(previous.codes, std::vector<uint8_t>{2});
  // Shutdown closes databases only, so this separate file must be closed here for the handle count
  // to reach 0.
  EXPECT_TRUE(CloseFile(file));

  // The end of the program without StopEngine.
  ShutdownEngineUnit();
  EXPECT_EQ(dos().GetCriticalErrorVector(), &previous);
  EXPECT_EQ(dos().open_handles(), 0);
  // The recording handler is a local object, so the vector must not point to it after the test.
  dos().SetCriticalErrorVector(original);
}

// The engine's unit has started; StartEngine has not been called.
class NotStartedTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it is checked here.
    if (HasFatalFailure()) return;
    ShutdownEngineUnit();
    InitializeEngineUnit(&dos(), &heap());
    // Drops the calls made by set-up, so that an empty log proves the operation made none.
    dos().ClearLog();
  }
};

struct PublicOperation {
  const char* name;
  // A plain function pointer, so the lambdas below cannot capture anything.
  void (*call)();
};
// gtest finds this by argument-dependent lookup and prints the name instead of the raw bytes.
void PrintTo(const PublicOperation& c, std::ostream* os) { *os << c.name; }

class PublicOperationTest : public NotStartedTest,
                            public ::testing::WithParamInterface<PublicOperation> {};

TEST_P(PublicOperationTest, FailsAndChangesNothing) {
  const uint32_t free = heap().TotalFree();
  GetParam().call();
  EXPECT_ISAM_ERROR(kErrEngineNotStarted);
  EXPECT_TRUE(dos().log().empty());
  EXPECT_EQ(heap().TotalFree(), free);
  EXPECT_FALSE(testing::HostFileExists("DB.DAT"));
}

KeyLayoutTable OneKey() {
  KeyLayoutTable layout{};
  layout[0] = {10, true};
  return layout;
}

// The names become test name suffixes, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    BeforeStart, PublicOperationTest,
    ::testing::Values(
        PublicOperation{"StopEngine", [] { StopEngine(); }},
        PublicOperation{"CreateDatabase", [] { CreateDatabase(kDatabase, 50, 1, OneKey()); }},
        PublicOperation{"OpenDatabase",
                        [] {
                          IsamDatabase* db = nullptr;
                          OpenDatabase(db, kDatabase, false, false, false, false);
                        }},
        PublicOperation{"FlushDatabase", [] { FlushDatabase(nullptr); }},
        PublicOperation{"CloseDatabase",
                        [] {
                          IsamDatabase* db = nullptr;
                          CloseDatabase(db);
                        }},
        PublicOperation{"UsedRecordCount", [] { EXPECT_EQ(UsedRecordCount(nullptr), 0); }}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tsfx::engine

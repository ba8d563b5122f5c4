// Memory exhaustion at every allocation of a rebuild and of the journal's
// workload. A first run records the free heap around every DOS call; each
// stretch between two calls in which the heap shrinks holds allocations.
// For each such stretch the heap is then squeezed, from the call that opens
// it to the call that ends it, to one free block of 0, 8, 16, ... bytes,
// until the workload gets through: every squeeze below that fails one
// allocation. Each must end with an out-of-memory code of the engine, no
// file left open and the heap back to what it was; the codes, stretch by
// stretch, must be those of the allocations the workload makes, in order.
// The page pool is sized from the heap itself: heaps around the smallest
// one that holds six buffers beside the reserve are tried apart.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/core/status.h"
#include "engine/isam/isam.h"
#include "host/host_layout.h"
#include "platform/dos/fault_injecting_dos.h"
#include "platform/dos/host_dos.h"
#include "platform/heap/bounded_heap.h"
#include "rebuild/rebuild.h"
#include "testing/database_fixture.h"
#include "testing/engine_test_support.h"
#include "testing/journal_scenario.h"
#include "testing/power_loss_fixture.h"
#include "testing/rebuild_fixture.h"

namespace tsfx::engine {
namespace {

using platform::BoundedHeap;
using platform::DosResult;
using Step = testing::JournalStep;

// Squeezes the heap between two DOS calls, and records the free heap
// around every call.
class SqueezingDos : public platform::DosServicesWrapper {
 public:
  SqueezingDos(platform::DosServices* target, BoundedHeap* heap)
      : DosServicesWrapper(target), heap_(heap) {}

  // Counting and recording start over from now, nothing squeezed.
  void Reset() {
    Release();
    base_ = calls_;
    free_at_reset_ = heap_->TotalFree();
    free_before_.clear();
    free_after_.clear();
  }
  // From just after the kth DOS call from now (k = 0: now) to just before
  // the next one, only one block of keep bytes is free.
  void SqueezeAfterCall(int k, uint32_t keep) {
    Reset();
    squeeze_after_ = k;
    keep_ = keep;
    if (k == 0) squeeze_.emplace(*heap_, keep);
  }
  void Release() {
    squeeze_.reset();
    squeeze_after_ = -1;
  }
  uint32_t free_at_reset() const { return free_at_reset_; }
  // The free heap before and after each call since the reset.
  const std::vector<uint32_t>& free_before() const { return free_before_; }
  const std::vector<uint32_t>& free_after() const { return free_after_; }

  DosResult Create(const std::string& path, uint16_t attributes) override {
    return Around(platform::DosService::kCreate,
                  [&] { return target()->Create(path, attributes); });
  }
  DosResult Open(const std::string& path, uint8_t mode) override {
    return Around(platform::DosService::kOpen, [&] { return target()->Open(path, mode); });
  }
  DosResult Close(uint16_t handle) override {
    return Around(platform::DosService::kClose, [&] { return target()->Close(handle); });
  }
  DosResult Read(uint16_t handle, std::span<uint8_t> buffer) override {
    return Around(platform::DosService::kRead, [&] { return target()->Read(handle, buffer); });
  }
  DosResult Write(uint16_t handle, std::span<const uint8_t> data) override {
    return Around(platform::DosService::kWrite, [&] { return target()->Write(handle, data); });
  }
  DosResult Delete(const std::string& path) override {
    return Around(platform::DosService::kDelete, [&] { return target()->Delete(path); });
  }
  DosResult Seek(uint16_t handle, uint8_t origin, int32_t offset) override {
    return Around(platform::DosService::kSeek,
                  [&] { return target()->Seek(handle, origin, offset); });
  }
  DosResult GetAttributes(const std::string& path) override {
    return Around(platform::DosService::kGetAttributes,
                  [&] { return target()->GetAttributes(path); });
  }
  DosResult GetFileStamp(const std::string& path, platform::FileStamp& stamp) override {
    return Around(platform::DosService::kGetFileStamp,
                  [&] { return target()->GetFileStamp(path, stamp); });
  }
  DosResult Duplicate(uint16_t handle) override {
    return Around(platform::DosService::kDuplicate, [&] { return target()->Duplicate(handle); });
  }
  DosResult Rename(const std::string& from, const std::string& to) override {
    return Around(platform::DosService::kRename, [&] { return target()->Rename(from, to); });
  }
  DosResult Commit(uint16_t handle) override {
    return Around(platform::DosService::kCommit, [&] { return target()->Commit(handle); });
  }
  platform::DosTime GetTime() override {
    return Around(platform::DosService::kGetTime, [&] { return target()->GetTime(); });
  }
  platform::DosVersion GetVersion() override {
    return Around(platform::DosService::kGetVersion, [&] { return target()->GetVersion(); });
  }

 private:
  template <typename Call>
  std::invoke_result_t<Call> Around(platform::DosService, Call call) {
    const int i = ++calls_ - base_;
    if (squeeze_after_ >= 0 && i == squeeze_after_ + 1) Release();
    free_before_.push_back(heap_->TotalFree());
    auto result = call();
    free_after_.push_back(heap_->TotalFree());
    if (squeeze_after_ > 0 && i == squeeze_after_) squeeze_.emplace(*heap_, keep_);
    return result;
  }

  BoundedHeap* heap_;
  int calls_ = 0;
  int base_ = 0;
  int squeeze_after_ = -1;
  uint32_t keep_ = 0;
  uint32_t free_at_reset_ = 0;
  std::optional<testing::HeapSqueeze> squeeze_;
  std::vector<uint32_t> free_before_;
  std::vector<uint32_t> free_after_;
};

// A workload on a started engine; its outcome is the engine status.
struct ExhaustionCase {
  const char* name;
  // Puts the files in place (the engine started, the squeeze not armed).
  std::function<void()> arrange;
  std::function<void(platform::FaultInjectingDos&)> run;
  // The codes of the allocations, stretch by stretch, in order.
  std::vector<int16_t> codes;
};

void PrintTo(const ExhaustionCase& c, std::ostream* out) { *out << c.name; }

constexpr int kRecords = 12;

void ArrangeHostDatabase() {
  CreateDatabase("BASE", host::kRecordLength, host::kKeyCount, host::HostKeyLayoutTable());
  IsamDatabase* db = nullptr;
  OpenDatabase(db, "BASE", false, false, false, false);
  for (int n = 1; n <= kRecords; ++n) {
    int32_t slot = 0;
    InsertRecord(db, slot, rebuild::testing::LiveRecord(n).data());
  }
  RemoveRecord(db, 5);
  CloseDatabase(db);
}

void RunRebuild(const std::string& name) {
  rebuild::RebuildDatabase(name, host::kRecordLength, host::kKeyCount, host::HostKeyLayoutTable(),
                           host::kRecordLength, rebuild::testing::EmptyKey,
                           rebuild::testing::KeepLive);
}

std::vector<Step> JournalWorkload() {
  std::vector<Step> steps;
  for (int32_t n = 1; n <= 3; ++n) {
    steps.push_back({Step::kInsertRecord, n});
    steps.push_back({Step::kInsertKey, n, 1, n});
    steps.push_back({Step::kInsertKey, n, 2, n});
  }
  steps.push_back({Step::kRemoveKey, 2, 1, 2});
  steps.push_back({Step::kRemoveRecord, 2});
  return steps;
}

void RunJournalWorkload() {
  IsamDatabase* db = testing::OpenJournaledDatabase();
  if (db == nullptr) return;
  for (const Step& s : JournalWorkload()) {
    testing::RunJournalStep(db, s);
    if (!IsamSuccess) break;
  }
  const int16_t code = IsamSuccess ? int16_t{0} : IsamError;
  CloseDatabase(db);
  if (code != 0) Fail(code);
}

const ExhaustionCase kExhaustionCases[] = {
    {"RebuildBesideTheData",
     ArrangeHostDatabase,
     [](platform::FaultInjectingDos&) { RunRebuild("BASE"); },
     // Create: handle, section table. Open: handle, section table,
     // registry node. The two record buffers.
     {kErrNoMemoryForHandle, kErrNoMemoryForSections, kErrNoMemoryForRegistry,
      kErrNoMemoryForSections, kErrNoMemoryForRegistry, kErrNoMemoryForRecord}},
    {"RebuildCopyingElsewhere",
     ArrangeHostDatabase,
     [](platform::FaultInjectingDos& dos) {
       dos.FailNth(platform::DosService::kRename, 1, platform::dos_error::kNotSameDevice, true);
       RunRebuild("BASE;BASE;COPY");
     },
     // The copy buffer first, then as beside the data.
     {kErrNoMemoryForCopy, kErrNoMemoryForHandle, kErrNoMemoryForSections, kErrNoMemoryForRegistry,
      kErrNoMemoryForSections, kErrNoMemoryForRegistry, kErrNoMemoryForRecord}},
    {"JournalWorkload",
     [] {
       IsamDatabase* db = testing::CreatePlainDatabase();
       CloseDatabase(db);
     },
     [](platform::FaultInjectingDos&) { RunJournalWorkload(); },
     // Open: handle, section table, registry node.
     {kErrNoMemoryForRegistry, kErrNoMemoryForSections, kErrNoMemoryForRegistry}},
};

bool IsOutOfMemoryCode(int16_t code) {
  for (int16_t c : {kErrNoMemoryForHandle, kErrNoMemoryForSections, kErrNoMemoryForRegistry,
                    kErrNoMemoryForRecord, kErrNoMemoryForCopy, kErrTooFewPageBuffers}) {
    if (code == c) return true;
  }
  return false;
}

class MemoryExhaustionTest : public ::testing::TestWithParam<ExhaustionCase> {
 protected:
  void SetUp() override { scratch_ = std::make_unique<::tsfx::testing::PowerLossDirectory>(); }
  void TearDown() override {
    StopUnit();
    scratch_.reset();
  }

  // Fresh services and heap over an empty directory, the unit initialised.
  void StartUnit(uint32_t heap_size) {
    StopUnit();
    for (const auto& entry : std::filesystem::directory_iterator(scratch_->path())) {
      std::filesystem::remove(entry.path());
    }
    host_ = std::make_unique<platform::HostDos>();
    fault_ = std::make_unique<platform::FaultInjectingDos>(host_.get());
    heap_ = std::make_unique<BoundedHeap>(heap_size);
    squeezer_ = std::make_unique<SqueezingDos>(fault_.get(), heap_.get());
    InitializeEngineUnit(squeezer_.get(), heap_.get());
  }
  void StopUnit() {
    if (!host_) return;
    ShutdownEngineUnit();
    squeezer_.reset();
    fault_.reset();
    heap_.reset();
    host_.reset();
  }

  // One run of the workload, squeezed after its kth call to keep bytes (or
  // not at all); nothing may stay open or allocated. Returns its code.
  int16_t RunOnce(std::optional<std::pair<int, uint32_t>> squeeze) {
    StartUnit(testing::kDefaultHeapSize);
    StartEngine(false, testing::kDefaultReserve, 0);
    EXPECT_TRUE(IsamSuccess);
    GetParam().arrange();
    EXPECT_TRUE(IsamSuccess) << testing::DescribeStatus();
    const uint32_t free_at_start = heap_->TotalFree();
    if (squeeze) {
      squeezer_->SqueezeAfterCall(squeeze->first, squeeze->second);
    } else {
      squeezer_->Reset();
    }
    ResetStatus();
    GetParam().run(*fault_);
    squeezer_->Release();
    free_at_end_ = heap_->TotalFree();
    const int16_t code = IsamSuccess ? int16_t{0} : IsamError;
    EXPECT_EQ(fault_->open_handles(), 0) << "code " << code;
    EXPECT_EQ(heap_->TotalFree(), free_at_start) << "code " << code;
    fault_->DisarmAll();
    StopEngine();
    EXPECT_EQ(heap_->TotalFree(), heap_->Capacity());
    return code;
  }

  std::unique_ptr<::tsfx::testing::PowerLossDirectory> scratch_;
  std::unique_ptr<platform::HostDos> host_;
  std::unique_ptr<platform::FaultInjectingDos> fault_;
  std::unique_ptr<BoundedHeap> heap_;
  std::unique_ptr<SqueezingDos> squeezer_;
  uint32_t free_at_end_ = 0;
};

TEST_P(MemoryExhaustionTest, EveryAllocationFailsWithItsCodeAndLeaksNothing) {
  ASSERT_EQ(RunOnce(std::nullopt), 0) << testing::DescribeStatus();
  const std::vector<uint32_t> before = squeezer_->free_before();
  const std::vector<uint32_t> after = squeezer_->free_after();
  const uint32_t start = squeezer_->free_at_reset();
  const uint32_t end = free_at_end_;
  const size_t calls = before.size();

  std::vector<int16_t> codes;
  std::string seen;
  int points = 0;
  for (size_t k = 0; k <= calls; ++k) {
    const uint32_t opens = k == 0 ? start : after[k - 1];
    const uint32_t closes = k == calls ? end : before[k];
    if (closes >= opens) continue;
    SCOPED_TRACE("heap squeezed after DOS call " + std::to_string(k));
    int16_t last = 0;
    uint32_t keep = 0;
    for (;; keep += BoundedHeap::kGranularity) {
      ASSERT_LE(keep, opens - closes + 4096u) << "the stretch never gets through";
      const int16_t code = RunOnce(std::make_pair(static_cast<int>(k), keep));
      if (HasFailure()) return;
      if (code == 0) break;
      ++points;
      EXPECT_TRUE(IsOutOfMemoryCode(code)) << "keep " << keep << ": code " << code;
      if (code != last) {
        codes.push_back(code);
        seen += " " + std::to_string(code) + "@" + std::to_string(k) + "/" + std::to_string(keep);
      }
      last = code;
    }
  }
  EXPECT_EQ(codes, GetParam().codes) << "seen (code@call/bytes kept):" << seen;
  std::printf("memory exhaustion (%s): %d failing squeezes:%s\n", GetParam().name, points,
              seen.c_str());
}

INSTANTIATE_TEST_SUITE_P(Workloads, MemoryExhaustionTest, ::testing::ValuesIn(kExhaustionCases),
                         [](const ::testing::TestParamInfo<ExhaustionCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// The page pool takes what the heap holds beside the reserve: every heap
// too small for six buffers fails the start with nothing kept.
TEST(PagePoolExhaustionTest, EveryHeapTooSmallForSixBuffersFailsTheStart) {
  ::tsfx::testing::PowerLossDirectory scratch;
  platform::HostDos host;
  uint32_t capacity = BoundedHeap::RoundUp(testing::kDefaultReserve);
  int failures = 0;
  for (;; capacity += BoundedHeap::kGranularity) {
    BoundedHeap heap(capacity);
    InitializeEngineUnit(&host, &heap);
    const int32_t buffers = StartEngine(false, testing::kDefaultReserve, 0);
    const bool started = IsamSuccess;
    const int16_t code = IsamError;
    if (started) {
      EXPECT_EQ(buffers, 6);
      StopEngine();
    }
    EXPECT_EQ(heap.TotalFree(), heap.Capacity());
    ShutdownEngineUnit();
    if (started) break;
    ++failures;
    ASSERT_EQ(code, kErrTooFewPageBuffers) << "heap of " << capacity;
    ASSERT_LT(capacity, testing::kDefaultReserve + 7 * 4096u);
  }
  std::printf("page pool: %d heaps too small, the smallest that starts holds %u bytes\n", failures,
              capacity);
}

}  // namespace
}  // namespace tsfx::engine

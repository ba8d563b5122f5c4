// Test support for the engine and the layers above it: a scratch directory,
// the host DOS services wrapped in the fault-injecting ones, a bounded heap,
// and a started engine; matchers that print the engine status on failure;
// small file helpers with domain verbs.
#ifndef TSFX_TESTING_ENGINE_TEST_SUPPORT_H_
#define TSFX_TESTING_ENGINE_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/status.h"
#include "engine/data/database.h"
#include "platform/dos/fault_injecting_dos.h"
#include "platform/dos/host_dos.h"
#include "platform/heap/bounded_heap.h"
#include "testing/case_name.h"
#include "testing/host_files.h"

namespace tsfx::engine::testing {

// The program's heap and memory reserve.
inline constexpr uint32_t kDefaultHeapSize = 4u << 20;
inline constexpr int32_t kDefaultReserve = 75000;
// A reserve that limits the pool to exactly 6 buffers.
inline constexpr int32_t kSixBufferReserve = 0x40000000 + 75000;

// "IsamSuccess/IsamError (LastDosError, LastDosFunction)" for messages.
std::string DescribeStatus();

#define EXPECT_ISAM_OK() \
  EXPECT_TRUE(::tsfx::engine::IsamSuccess) << ::tsfx::engine::testing::DescribeStatus()
#define ASSERT_ISAM_OK() \
  ASSERT_TRUE(::tsfx::engine::IsamSuccess) << ::tsfx::engine::testing::DescribeStatus()
#define EXPECT_ISAM_ERROR(code)                                                                \
  do {                                                                                         \
    EXPECT_FALSE(::tsfx::engine::IsamSuccess) << ::tsfx::engine::testing::DescribeStatus();    \
    EXPECT_EQ(::tsfx::engine::IsamError, (code)) << ::tsfx::engine::testing::DescribeStatus(); \
  } while (0)

using ::tsfx::testing::CaseName;
using ::tsfx::testing::CorruptByte;
using ::tsfx::testing::HostFileExists;
using ::tsfx::testing::HostFileSize;
using ::tsfx::testing::ReadHostFile;
using ::tsfx::testing::ScratchDirectory;
using ::tsfx::testing::WriteHostFile;

// A fixture with a scratch directory, fault-injecting DOS over the host's,
// a heap and a started engine. Subclasses may change the heap size and the
// reserve before SetUp through the constructor arguments.
class EngineTest : public ::testing::Test {
 protected:
  explicit EngineTest(uint32_t heap_size = kDefaultHeapSize, int32_t reserve = kDefaultReserve)
      : heap_size_(heap_size), reserve_(reserve) {}

  void SetUp() override;
  void TearDown() override;

  // Starts the engine's unit on fresh services (done by SetUp, with
  // StartEngine); for tests that need to start over.
  void StartUnit();
  void StopUnit();

  platform::FaultInjectingDos& dos() { return *fault_dos_; }
  platform::BoundedHeap& heap() { return *heap_; }
  int32_t pool_buffers() const { return pool_buffers_; }

  // The host's five keys: 30, 15, 8, 20, 30, duplicates allowed.
  static KeyLayoutTable HostKeyLayout();

 private:
  uint32_t heap_size_;
  int32_t reserve_;
  int32_t pool_buffers_ = 0;
  std::unique_ptr<ScratchDirectory> scratch_;
  std::unique_ptr<platform::HostDos> host_dos_;
  std::unique_ptr<platform::FaultInjectingDos> fault_dos_;
  std::unique_ptr<platform::BoundedHeap> heap_;
};

}  // namespace tsfx::engine::testing

#endif  // TSFX_TESTING_ENGINE_TEST_SUPPORT_H_

/*
 * Gives each test its own scratch directory and a started engine over fault-injecting DOS services
 * and a bounded heap. The directory is made before the engine starts and removed only after it has
 * shut down.
 */
#include "testing/engine_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "engine/isam/isam.h"
#include "host/host_layout.h"

namespace tsfx::engine::testing {

std::string DescribeStatus() {
  std::ostringstream out;
  out << "IsamSuccess=" << IsamSuccess << " IsamError=" << IsamError
      << " LastDosError=" << LastDosError << " LastDosFunction=0x" << std::hex << LastDosFunction;
  return out.str();
}

void EngineTest::SetUp() {
  scratch_ = std::make_unique<ScratchDirectory>();
  StartUnit();
}

void EngineTest::TearDown() {
  StopUnit();
  scratch_.reset();
}

void EngineTest::StartUnit() {
  host_dos_ = std::make_unique<platform::HostDos>();
  fault_dos_ = std::make_unique<platform::FaultInjectingDos>(host_dos_.get());
  heap_ = std::make_unique<platform::BoundedHeap>(heap_size_);
  InitializeEngineUnit(fault_dos_.get(), heap_.get());
  pool_buffers_ = StartEngine(false, reserve_, 0);
  ASSERT_ISAM_OK();
}

void EngineTest::StopUnit() {
  // Faults still armed are cleared first so that they cannot hit calls made during shutdown. The
  // services and the heap go last, because the engine was handed raw pointers to them.
  if (fault_dos_) fault_dos_->DisarmAll();
  ShutdownEngineUnit();
  fault_dos_.reset();
  host_dos_.reset();
  heap_.reset();
}

KeyLayoutTable EngineTest::HostKeyLayout() { return host::HostKeyLayoutTable(); }

}  // namespace tsfx::engine::testing

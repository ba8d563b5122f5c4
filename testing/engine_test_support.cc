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

namespace tsfx::engine::testing {

std::string DescribeStatus() {
  std::ostringstream out;
  out << "IsamSuccess=" << IsamSuccess << " IsamError=" << IsamError
      << " LastDosError=" << LastDosError << " LastDosFunction=0x" << std::hex << LastDosFunction;
  return out.str();
}

ScratchDirectory::ScratchDirectory() {
  char templ[] = "/tmp/tsfx-XXXXXX";
  const char* made = mkdtemp(templ);
  if (made == nullptr) std::abort();
  path_ = made;
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::vector<uint8_t> ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteHostFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

bool HostFileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int64_t HostFileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void CorruptByte(const std::string& path, int64_t offset, uint8_t value) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(offset);
  f.put(static_cast<char>(value));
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
  if (fault_dos_) fault_dos_->DisarmAll();
  ShutdownEngineUnit();
  fault_dos_.reset();
  host_dos_.reset();
  heap_.reset();
}

KeyLayoutTable EngineTest::HostKeyLayout() {
  KeyLayoutTable table{};
  const uint8_t lengths[] = {30, 15, 8, 20, 30};
  for (int k = 0; k < 5; ++k) table[static_cast<size_t>(k)] = {lengths[k], true};
  return table;
}

}  // namespace tsfx::engine::testing

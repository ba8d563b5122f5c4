// The check of a database against reading its data file once.
//
// A database of the host's layout with 1,000,000 records (one in ten
// deleted, so the free chain is long and scattered) is made once in a
// scratch directory. ReadDataFileOnce reads NAME.DAT from start to end in
// 1 MiB pieces through the engine's file layer; CheckDatabase runs the whole
// check (data file, free chain, index, journal). The check should take about
// as long as the read: it is one sequential pass plus work in memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/check/database_check.h"
#include "engine/core/isam_file.h"
#include "engine/isam/isam.h"
#include "host/host_layout.h"
#include "platform/dos/host_dos.h"
#include "platform/heap/bounded_heap.h"

namespace tsfx::engine {
namespace {

constexpr int32_t kRecords = 1000000;

class BenchDatabase {
 public:
  BenchDatabase() : heap_(4u << 20) {
    char templ[] = "/tmp/tsfx-check-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) std::abort();
    path_ = templ;
    if (chdir(path_.c_str()) != 0) std::abort();
    InitializeEngineUnit(&dos_, &heap_);
    StartEngine(false, 75000, 0);
    CreateDatabase("BENCH", host::kRecordLength, host::kKeyCount, host::HostKeyLayoutTable());
    IsamDatabase* db = nullptr;
    OpenDatabase(db, "BENCH", false, false, false, false);
    std::vector<uint8_t> record(host::kRecordLength, 'r');
    record[0] = record[1] = record[2] = record[3] = 0;
    for (int32_t i = 0; i < kRecords; ++i) {
      int32_t number = 0;
      InsertRecord(db, number, record.data());
    }
    for (int32_t slot = 7; slot <= kRecords; slot += 10) RemoveRecord(db, slot);
    CloseDatabase(db);
    if (!IsamSuccess) std::abort();
  }
  ~BenchDatabase() {
    ShutdownEngineUnit();
    std::filesystem::remove_all(path_);
  }

 private:
  platform::HostDos dos_;
  platform::BoundedHeap heap_;
  std::string path_;
};

BenchDatabase& Database() {
  static BenchDatabase database;
  return database;
}

void ReadDataFileOnce(benchmark::State& state) {
  Database();
  std::vector<uint8_t> buffer(1 << 20);
  for (auto _ : state) {
    IsamFile file;
    InitFile(file, "BENCH.DAT");
    int32_t size = 0;
    if (!OpenFile(file, true, true) || !FileSize(file, size)) std::abort();
    for (int32_t at = 0; at < size; at += static_cast<int32_t>(buffer.size())) {
      const int32_t count = std::min<int32_t>(static_cast<int32_t>(buffer.size()), size - at);
      if (!ReadAt(file, at, count, buffer.data())) std::abort();
    }
    CloseFile(file);
    state.SetBytesProcessed(state.bytes_processed() + size);
  }
}
BENCHMARK(ReadDataFileOnce)->Unit(benchmark::kMillisecond);

void CheckDatabase(benchmark::State& state) {
  Database();
  check::CheckOptions options;
  options.layout = {host::kRecordLength, host::kKeyCount, host::HostKeyLayoutTable()};
  for (auto _ : state) {
    const check::DatabaseCheck result = check::CheckDatabase("BENCH", options);
    if (result.data.live != kRecords - kRecords / 10) std::abort();
    state.SetBytesProcessed(state.bytes_processed() + result.data.size);
  }
}
BENCHMARK(CheckDatabase)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tsfx::engine

BENCHMARK_MAIN();

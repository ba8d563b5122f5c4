// A fixture for power-cut sweeps: a scratch directory (in memory where the
// host has a memory file system: the model, not the host's disk, decides what
// survives, so the host's commits need not wait for a disk), the host DOS
// services
// wrapped in PowerLossDos and then in FaultInjectingDos (for its handle
// count and faults), a bounded heap, and the engine's unit on them. A
// workload runs in a forked child whose power goes just before its nth DOS
// call; the directory is then left as it survives, and the parent "reboots"
// onto fresh services over it.
#ifndef TSFX_TESTING_POWER_LOSS_FIXTURE_H_
#define TSFX_TESTING_POWER_LOSS_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "engine/isam/isam.h"
#include "platform/dos/fault_injecting_dos.h"
#include "platform/dos/host_dos.h"
#include "platform/heap/bounded_heap.h"
#include "testing/engine_test_support.h"
#include "testing/host_files.h"
#include "testing/power_loss_dos.h"

namespace tsfx::testing {

// How a child's run ended: the operations it reported finished, whether the
// power went before it was through, and its exit code otherwise.
struct PowerCutRun {
  int finished = 0;
  bool cut = false;
  int exit_code = -1;
};

// A fresh directory, under /dev/shm when there is one, else under /tmp; the
// current directory while it lives, removed with everything in it at the end.
class PowerLossDirectory {
 public:
  PowerLossDirectory() {
    std::error_code error;
    std::string pattern = std::filesystem::is_directory("/dev/shm", error) ? "/dev/shm/tsfx-XXXXXX"
                                                                           : "/tmp/tsfx-XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    path_ = made;
    previous_ = std::filesystem::current_path().string();
    std::filesystem::current_path(path_);
  }
  PowerLossDirectory(const PowerLossDirectory&) = delete;
  PowerLossDirectory& operator=(const PowerLossDirectory&) = delete;
  ~PowerLossDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

class PowerLossTest : public ::testing::Test {
 protected:
  static constexpr int kPowerCutExitCode = 78;

  explicit PowerLossTest(uint32_t heap_size = engine::testing::kDefaultHeapSize)
      : heap_size_(heap_size) {}

  void SetUp() override {
    scratch_ = std::make_unique<PowerLossDirectory>();
    StartUnit();
  }
  void TearDown() override {
    StopUnit();
    scratch_.reset();
  }

  // Fresh services over what the directory holds (all of it taken as on
  // disk) and a fresh heap; the engine's unit initialised, not started.
  void StartUnit() {
    host_ = std::make_unique<platform::HostDos>();
    power_ = std::make_unique<PowerLossDos>(host_.get(), scratch_->path());
    dos_ = std::make_unique<platform::FaultInjectingDos>(power_.get());
    heap_ = std::make_unique<platform::BoundedHeap>(heap_size_);
    engine::InitializeEngineUnit(dos_.get(), heap_.get());
  }
  void StopUnit() {
    if (dos_) dos_->DisarmAll();
    engine::ShutdownEngineUnit();
    dos_.reset();
    power_.reset();
    host_.reset();
    heap_.reset();
  }
  // The machine comes back up on what the disk holds.
  void Reboot() {
    StopUnit();
    StartUnit();
  }

  // Runs work in a child process. work arms the cut (power().CutPowerAtCall)
  // where its counting should start, reports each finished operation with a
  // byte on report_fd, and returns the child's exit code. A run the cut does
  // not reach loses power when it is through, so that what it did not commit
  // is lost all the same. The parent reboots afterwards.
  PowerCutRun RunUntilPowerCut(const std::function<int(int report_fd)>& work) {
    int pipe_ends[2];
    PowerCutRun run;
    if (::pipe(pipe_ends) != 0) return run;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_ends[0]);
      const int code = work(pipe_ends[1]);
      power().CutPowerNow();
      ::_exit(code);
    }
    ::close(pipe_ends[1]);
    uint8_t byte = 0;
    while (::read(pipe_ends[0], &byte, 1) == 1) ++run.finished;
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.cut = run.exit_code == kPowerCutExitCode;
    Reboot();
    return run;
  }

  PowerLossDos& power() { return *power_; }
  platform::FaultInjectingDos& dos() { return *dos_; }
  platform::BoundedHeap& heap() { return *heap_; }
  const std::string& directory() const { return scratch_->path(); }

 private:
  uint32_t heap_size_;
  std::unique_ptr<PowerLossDirectory> scratch_;
  std::unique_ptr<platform::HostDos> host_;
  std::unique_ptr<PowerLossDos> power_;
  std::unique_ptr<platform::FaultInjectingDos> dos_;
  std::unique_ptr<platform::BoundedHeap> heap_;
};

}  // namespace tsfx::testing

#endif  // TSFX_TESTING_POWER_LOSS_FIXTURE_H_

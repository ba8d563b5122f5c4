// DOS services that inject faults, for the tests of every layer above.
//
// Wraps another implementation (normally HostDos over a scratch directory)
// and forwards every call, except where a fault has been armed:
//   - fail the Nth call of a service (once, or that call and every later one)
//     with a chosen DOS error;
//   - short writes: after K more bytes have been written, every write is cut
//     short (carry clear, fewer bytes), as on a full disk;
//   - a critical error on the Nth call of a service: the installed INT 24h
//     chain is called with the given code, and the call then fails as the
//     handler answers (fail: carry, 83), its result carrying the code as a
//     host critical error's does. The chain is that of the wrapped
//     services, so a code that reaches the run time's own handler at its end
//     is reported by TakeCriticalErrorCode, as a host critical error is;
//   - an older DOS version (3.20: no commit service);
//   - refuse handle duplication (45h fails with 4);
//   - end the process (_exit) at the Nth DOS call of any kind, for crash tests.
// It keeps a call log (service, handle, path, position, byte count, result)
// and counts the handles it has seen opened and not yet closed.
//
// Every count starts when its fault is armed: "the nth call from now". Get
// time and get version cannot fail (DOS has no error for them): they count
// as DOS calls for CrashAtCall and appear in the log, but no failure or
// critical error is ever injected into them, and FailNthCall does not count
// them, so that its nth call is always one that can fail. A call may be hit
// by several armed faults at once; each counts it, and a failure (FailNth,
// FailNthCall) wins over a critical error, which wins over a short write.
// TakeCriticalErrorCode is no DOS call: it goes to the wrapped services, is
// neither counted nor logged, and no fault touches it.
#ifndef TSFX_PLATFORM_DOS_FAULT_INJECTING_DOS_H_
#define TSFX_PLATFORM_DOS_FAULT_INJECTING_DOS_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dos/dos_services.h"

namespace tsfx::platform {

struct DosCall {
  DosService service;
  uint16_t handle = 0xFFFF;  // handle-based calls; the new handle for create/open
  std::string path;          // name-based calls; for handle calls the handle's path
  std::string path2;         // rename target
  int64_t position = -1;     // reads and writes: the handle's position before the call
  uint32_t count = 0;        // reads and writes: bytes asked
  DosResult result;          // what the caller was given
  bool injected = false;     // the result came from an armed fault
};

class FaultInjectingDos : public DosServicesWrapper {
 public:
  explicit FaultInjectingDos(DosServices* target);

  // Fails the nth call (1-based, counted from now) of service with dos_error:
  // carry set, AX = dos_error, the wrapped services not called. With
  // persistent, that call and all later calls of the service fail. An n
  // below 1 disarms the service's failure.
  void FailNth(DosService service, int n, uint16_t dos_error, bool persistent = false);
  // Fails the nth DOS call that can fail, of any service (counted from now),
  // once.
  void FailNthCall(int n, uint16_t dos_error);
  // After byte_budget more bytes have been written, writes come up short: the
  // write that crosses the budget writes what still fits, every later one
  // none (carry clear, AX 0, the wrapped services not called). A write of 0
  // bytes (a truncation) passes.
  void LimitWrites(uint64_t byte_budget);
  // On the nth call of service, raises a critical error with code first: the
  // current INT 24h chain (GetCriticalErrorVector() of the wrapped services)
  // is called, and the call then goes as the handler answers: fail gives
  // carry with 83, retry makes the call for real, ignore gives carry clear
  // with AX 0, abort ends the program with kCriticalAbortExitCode.
  void CriticalErrorOnNth(DosService service, int n, uint8_t code);
  // The version GetVersion reports from now on (3.20: no commit service).
  void SetVersion(DosVersion version);
  // While refuse is set, every duplication (45h) fails with 4.
  void RefuseDuplicate(bool refuse);
  // Ends the process with _exit(exit_code) just before the nth DOS call of
  // any kind (counted from now), as a power loss would: nothing is flushed.
  void CrashAtCall(int n, int exit_code = 77);
  // Clears every armed fault (the log stays).
  void DisarmAll();

  // Calls made so far, in order; and the number of DOS calls counted.
  const std::vector<DosCall>& log() const { return log_; }
  void ClearLog() { log_.clear(); }
  int calls() const { return calls_; }
  // True when an armed fault has fired since the last DisarmAll.
  bool fired() const { return fired_; }
  // Handles opened or created through this wrapper and not yet closed.
  int open_handles() const { return static_cast<int>(open_.size()); }
  // The path a handle was opened with ("" when unknown).
  std::string PathOf(uint16_t handle) const;

  DosResult Create(const std::string& path, uint16_t attributes) override;
  DosResult Open(const std::string& path, uint8_t mode) override;
  DosResult Close(uint16_t handle) override;
  DosResult Read(uint16_t handle, std::span<uint8_t> buffer) override;
  DosResult Write(uint16_t handle, std::span<const uint8_t> data) override;
  DosResult Delete(const std::string& path) override;
  DosResult Seek(uint16_t handle, uint8_t origin, int32_t offset) override;
  DosResult GetAttributes(const std::string& path) override;
  DosResult GetFileStamp(const std::string& path, FileStamp& stamp) override;
  DosResult Duplicate(uint16_t handle) override;
  DosResult Rename(const std::string& from, const std::string& to) override;
  DosResult Commit(uint16_t handle) override;
  DosResult SetHandleCount(uint16_t count) override;
  DosResult TakeLease(uint16_t handle) override;
  DosResult GetLeaseState(uint16_t handle) override;
  DosResult GetFileAccess(const std::string& path, FileAccess& access) override;
  DosResult SetFileAccess(const std::string& path, const FileAccess& access) override;
  DosTime GetTime() override;
  DosVersion GetVersion() override;

 private:
  struct Arm {
    int remaining = 0;  // calls of the service still to pass before the fault
    uint16_t dos_error = 0;
    bool persistent = false;
    bool active = false;
  };
  // Counts the call and decides whether it fails; returns the injected result.
  std::optional<DosResult> Intercept(DosService service);
  // Counts a call against an armed fault; true when the fault fires on it.
  static bool Tick(Arm& arm);
  // Calls the INT 24h chain; the result to give, or nullopt for "retry".
  std::optional<DosResult> RaiseCriticalError(uint8_t code);
  // Appends the call to the log with its result, which it returns.
  DosResult Record(DosCall call, const DosResult& result, bool injected);
  void NoteOpened(uint16_t handle, const std::string& path);
  int64_t PositionOf(uint16_t handle) const;
  void SetPosition(uint16_t handle, int64_t position);
  void Advance(uint16_t handle, uint16_t count);

  std::array<Arm, kDosServiceCount> arms_{};
  std::array<Arm, kDosServiceCount> critical_{};
  std::array<uint8_t, kDosServiceCount> critical_code_{};
  Arm any_call_;
  std::optional<uint64_t> write_budget_;
  std::optional<DosVersion> version_;
  bool refuse_duplicate_ = false;
  int crash_at_ = 0;
  int crash_exit_code_ = 77;
  int calls_ = 0;
  bool fired_ = false;
  std::vector<DosCall> log_;
  std::map<uint16_t, std::string> open_;  // handle -> path
  // handle -> position, tracked from seek results and byte counts; shared by
  // a handle and its duplicates, as DOS shares the file pointer.
  std::map<uint16_t, std::shared_ptr<int64_t>> positions_;
};

}  // namespace tsfx::platform

#endif  // TSFX_PLATFORM_DOS_FAULT_INJECTING_DOS_H_

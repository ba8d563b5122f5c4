// The DOS services over the host's POSIX files: the DOS semantics of each
// call and the handle table. The jobs beneath are files of their own: the
// host calls and how they are made (host_calls.h, host_runner.h), DOS paths
// resolved to host names (host_path.h), the open host file (host_file.h) and
// the cache of its streams (stream_cache.h, where its rules stand).
//
// Host errors become the DOS errors a DOS program would see (one mapping
// function). A rename never replaces a file. A write cut short by a full disk
// returns carry clear with fewer bytes. Commit fsyncs the file and its
// directory. An open that is not shared takes an exclusive advisory lock, so
// another program's open fails with 32 and its rename or delete with 5.
// Creating over an existing match truncates that file and keeps its name.
//
// A duplicated handle shares the position and the lock of its original, as
// a DOS handle shares its file table entry; closing a duplicate while the
// original stays open writes the file to disk (the commit of DOS before
// 3.30). Every host call goes through one HostCalls object (the real calls
// unless the constructor is given others), so a test can fail any of them.
//
// A name matched whatever its case must match one entry (host_path.h): a
// name that does not fails every call given it with
// dos_error::kAmbiguousName. A file the host will not let anyone change or
// delete (immutable or append-only) reads as read-only, as does one without
// write permission.
//
// Leases: TakeLease asks the host for a write lease on the open file, which
// it grants only while no other descriptor of the file is open anywhere.
// Another program's later open breaks it: the host signals this process
// (SIGIO, handled here), and the next DOS call lets the lease go at once, so
// that the other program waits no longer than that, and notes it as broken
// for GetLeaseState.
//
// A call given a name (and SetHandleCount) whose host memory runs out fails
// with 8 (insufficient memory) instead of throwing.
//
// Critical errors (a missing medium or device: code 2; other hardware I/O
// errors: 0Ch) first call the installed INT 24h handler chain; its default
// handler, installed at construction, keeps the code for
// TakeCriticalErrorCode and answers "fail", and the call returns carry with
// DOS error 83. The result of a call answered by the chain carries the code
// it was given (DosResult::critical). "Retry" repeats the host call (at most
// kMaxCriticalRetries times, then the call fails with 83), "ignore" returns
// carry clear with AX 0, "abort" ends the program with
// kCriticalAbortExitCode. A FIFO opened for writing with no reader is a
// device that is not ready (code 2), as a printer was.
//
// Every DOS call first ends the program if a break (Ctrl-C) is pending.
//
// What the services hold (the runner, the path resolver, the cache and the
// handle table) lies behind one pointer, so that a caller reaches no header
// of theirs.
#ifndef TSFX_PLATFORM_DOS_HOST_DOS_H_
#define TSFX_PLATFORM_DOS_HOST_DOS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/dos/dos_services.h"
#include "platform/dos/host_calls.h"

namespace tsfx::platform {

class HostFile;
struct HostPath;

class HostDos final : public DosServices {
 public:
  // Handles are 5, 6, ..., 254: DOS's 255-entry handle table with the five
  // standard handles taken. Opening more fails with 4.
  static constexpr uint16_t kFirstHandle = 5;
  static constexpr int kHandleCount = 250;
  // The retries of a critical error answered "retry" (host_runner.h).
  static constexpr int kMaxCriticalRetries = 3;
  // The cache's stream length, read-ahead and reservation steps
  // (stream_cache.h).
  static constexpr uint32_t kStreamLength = 32;
  static constexpr uint32_t kMaxReadAhead = 16;
  static constexpr uint64_t kReserveStep = uint64_t{4} << 20;
  static constexpr uint64_t kMinReserveStep = uint64_t{64} << 10;

  // Installs DefaultCriticalErrorHandler as the INT 24h vector. The host is
  // reached through calls (not owned; the real calls by default).
  HostDos();
  explicit HostDos(HostCalls& calls);
  HostDos(const HostDos&) = delete;
  HostDos& operator=(const HostDos&) = delete;
  // Hands every gathered write to the host (failures have no one left to be
  // reported to) and closes every handle still open.
  ~HostDos() override;

  // Errors: 3 (directory missing), 4, 5 (a directory or read-only file of the
  // name, a read-only file system, attributes 08h or
  // 10h), 32 (the file is open not shared elsewhere, or another program holds
  // a lock on it). Attribute 01h creates a read-only file.
  DosResult Create(const std::string& path, uint16_t attributes) override;
  // Errors: 2, 3, 4, 5 (a directory, a read-only file opened for writing, a read-only file system),
  // 12 (access above 2 or sharing above 40h), 32 (the file is open not shared elsewhere, or, for an
  // open not shared, another program holds a lock of either kind on it).
  DosResult Open(const std::string& path, uint8_t mode) override;
  DosResult Close(uint16_t handle) override;
  // Errors: 5 (handle opened write-only), 6, 25 (the bytes asked for reach
  // beyond 4 GiB of a larger file; below that a short count is the end).
  DosResult Read(uint16_t handle, std::span<uint8_t> buffer) override;
  // Errors: 5 (handle opened read-only), 6, 25 (the bytes would reach beyond
  // 4 GiB). A full disk, or the process's file-size limit, is no error: the
  // count comes back short.
  DosResult Write(uint16_t handle, std::span<const uint8_t> data) override;
  // Errors: 2, 3, 5 (a directory, a read-only file, a file open not shared).
  DosResult Delete(const std::string& path) override;
  // The position is DOS's unsigned 32-bit file pointer; it may lie past the
  // end. Errors: 1 (origin above 2), 6, 25 (the position would lie at or
  // beyond 4 GiB, as the end of a larger file does).
  DosResult Seek(uint16_t handle, uint8_t origin, int32_t offset) override;
  // AX: 10h for a directory; 40h for a device, pipe or socket; 20h (archive)
  // for a file, with 01h when it is read-only (no write permission).
  // Errors: 2, 3.
  DosResult GetAttributes(const std::string& path) override;
  DosResult GetFileStamp(const std::string& path, FileStamp& stamp) override;
  // Errors: 4 (no free handle), 6.
  DosResult Duplicate(uint16_t handle) override;
  // Errors: 2, 3, 5 (the target exists, the source is open not shared),
  // 17 (another file system).
  DosResult Rename(const std::string& from, const std::string& to) override;
  // Errors: 6.
  DosResult Commit(uint16_t handle) override;
  DosResult SetHandleCount(uint16_t count) override;
  DosResult TakeLease(uint16_t handle) override;
  DosResult GetLeaseState(uint16_t handle) override;
  DosResult GetFileAccess(const std::string& path, FileAccess& access) override;
  DosResult SetFileAccess(const std::string& path, const FileAccess& access) override;
  DosTime GetTime() override;
  DosVersion GetVersion() override;
  CriticalErrorHandler* GetCriticalErrorVector() override;
  void SetCriticalErrorVector(CriticalErrorHandler* handler) override;
  // Takes the process's one code, as TakeLastCriticalErrorCode()
  // (host_runner.h) does. No DOS call: a pending break is left to the next
  // one.
  uint8_t TakeCriticalErrorCode() override;

 private:
  // What every DOS call does first: ends the program on a pending break,
  // and lets go of every lease whose break the host has signalled since.
  void Enter();
  // Resolves a DOS path (host_path.h). An existing file with gathered
  // writes gets them first, and is seen with them.
  std::optional<DosResult> Resolve(const std::string& dos_path, HostPath& out);
  // Resolves a path a service needs to exist: fails as Resolve does (an
  // ignored critical error still a failure, as NoHandle makes it), or with 2
  // when nothing is there.
  std::optional<DosResult> ResolveExisting(const std::string& dos_path, HostPath& out);
  // Hands over the gathered bytes of the file of this identity; true when
  // there were any.
  bool HandOverFile(uint64_t device, uint64_t inode);
  // Whether another program holds the file (a lock or a lease); a critical
  // error's answer when the probe met one.
  std::optional<DosResult> HeldElsewhere(const std::string& path, bool& held);

  // The rest of Read, for a read of at most one transfer that the last
  // block did not serve; kept out of Read's common path.
  [[gnu::noinline]] DosResult ReadBeyondBlock(uint16_t handle, std::span<uint8_t> buffer);
  DosResult OpenHostFile(const HostPath& target, uint8_t access, bool exclusive, bool create,
                         mode_t create_mode);
  // Enters a newly opened file in the handle table; a file this program
  // opens twice is read and written directly by both opens.
  DosResult Admit(std::shared_ptr<HostFile> file, size_t slot, bool cacheable);
  // The result of a call that returns a handle: an "ignored" critical error
  // (carry clear, no handle) becomes a failure.
  static DosResult NoHandle(const DosResult& result);
  // Gives the path the owner and group where this program may; true when
  // both were given.
  bool TakeOwner(const std::string& path, const FileAccess& access);

  // Runs a service's body; a host allocation that fails in it fails the
  // call with dos_error::kInsufficientMemory.
  template <typename Body>
  static DosResult WithMemory(Body body);

  // The runner, the path resolver, the cache and the handle table
  // (host_dos.cc).
  struct State;
  const std::unique_ptr<State> state_;
};

}  // namespace tsfx::platform

#endif  // TSFX_PLATFORM_DOS_HOST_DOS_H_

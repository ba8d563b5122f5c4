// The DOS services over the host's POSIX files.
//
// Paths: "\" and "/" both separate directories; a leading drive prefix "X:"
// names the host's root directory ("C:\DB\X" is "/DB/X", "C:X" is "X" in the
// current directory). Names are code page 437 bytes, converted to UTF-8 for
// the host and back. An existing file or directory is found whatever the case
// of its name (exact match first, then a case-insensitive match of each
// component); a new name gets its last component in upper case. Creating over
// an existing match truncates that file and keeps its name.
//
// Host errors become the DOS errors a DOS program would see (one mapping
// function). A rename never replaces a file. A write cut short by a full disk
// returns carry clear with fewer bytes. Commit fsyncs the file and its
// directory. An open that is not shared takes an exclusive advisory lock, so
// another program's open fails with 32 and its rename or delete with 5.
//
// The layer keeps each handle's position itself, as DOS's file table did, so
// a seek costs no host call. A duplicated handle shares the position and the
// lock of its original, as a DOS handle shares its file table entry; closing
// a duplicate while the original stays open writes the file to disk (the
// commit of DOS before 3.30). Every host call is made by one of the private
// Host* functions; those that move file data go through a HostCalls object
// (the real calls unless the constructor is given others).
//
// The cache, as DOS had its buffers. A file opened not shared is this
// program's alone; its streams pass through a fixed pool of memory
// (BlockCache::kMemoryBytes in all, outside the bounded heap). A file opened
// shared, a device or pipe, or a file this program has opened twice (the
// later open turns the cache off for both) is read and written directly.
// A stream is kStreamLength reads (or writes) in a row, each
// beginning where the one before ended; anything else goes to the host
// call by call, so that a single or scattered transfer is seen
// by the host at once. Its rules:
//   - A read of a stream is served from a window read ahead of it, up to
//     kMaxReadAhead blocks in one host call; a read elsewhere, and a write
//     into the window, drops the window. A read that reaches gathered bytes
//     hands them to the host first, so every read sees every write.
//   - A write of a stream is gathered, and the gathered bytes go to the host
//     in one large write when the buffer fills, when a write lands
//     elsewhere, at a read reaching them, at a write of 0 bytes (which then
//     cuts the file), a commit, the close, a call naming the file (its stamp
//     and attributes then include them), and when the services are
//     destroyed (the program's orderly end). When every gather buffer is
//     taken, the write goes to the host at once. A commit ends the stream.
//     A seek from the end counts the gathered bytes in the file's size.
//   - Gathered bytes that reach the host have their way to the disk started
//     at once (HostCalls::StartWriteBack), so that the commit after a long
//     stream waits for little; it is advice only, and whatever it meets the
//     commit reports.
//   - A gathered write has its room: its disk space is reserved first
//     (fallocate, keeping the size) in steps of kReserveStep. A reservation
//     that does not fit (a nearly full disk, a quota), or would pass the
//     process's file-size limit, sends the write to the host at once, so a
//     full disk is still seen at the exact byte where it fills. The failure
//     is remembered: the file's next reservation asks for half the step,
//     and once even kMinReserveStep failed (or the file system has no
//     reservations) the open file reserves no more, so a nearly full disk
//     never costs a failing reservation per write. Space reserved beyond
//     the end is given back at the close.
//   - A gathered write that fails when it reaches the host (an I/O error,
//     which goes to the INT 24h chain then, or a full disk after all) is
//     reported by the next call on the handle, and by every commit and the
//     close of the file after it: never lost, as a kernel reports a failed
//     write-back at fsync. The bytes that failed are given up.
//   - A process that dies without its orderly end (killed, or _exit) loses
//     what was gathered and not yet handed to the host, as DOS lost its
//     buffers when the machine stopped; what a commit wrote is on disk.
//
// Names matched whatever their case must match one entry: a last name that
// two or more entries of its directory match (SAMPLE.DAT beside sample.dat),
// or a directory name that no entry matches exactly and several match
// whatever their case, fails every call given it with
// dos_error::kAmbiguousName, so that no call ever takes one file for
// another. A file the host will not let anyone change or delete (immutable
// or append-only) reads as read-only, as does one without write permission.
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
// DOS error 83. "Retry" repeats the host call (at most
// kMaxCriticalRetries times, then the call fails with 83), "ignore" returns
// carry clear with AX 0, "abort" ends the program with
// kCriticalAbortExitCode. A FIFO opened for writing with no reader is a
// device that is not ready (code 2), as a printer was.
//
// Every DOS call first ends the program if a break (Ctrl-C) is pending.
#ifndef TSFX_PLATFORM_DOS_HOST_DOS_H_
#define TSFX_PLATFORM_DOS_HOST_DOS_H_

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/dos/block_cache.h"
#include "platform/dos/dos_services.h"
#include "platform/dos/host_calls.h"

namespace tsfx::platform {

// The run time's own INT 24h handler: records the code and answers "fail".
class DefaultCriticalErrorHandler : public CriticalErrorHandler {
 public:
  CriticalAction OnCriticalError(uint8_t error_code) override;
};

// The code of the last critical error that reached the default handler of
// any HostDos, 0 when none; reading clears it. The process has one such code,
// as DOS's run time had: HostDos::TakeCriticalErrorCode reads this one.
uint8_t TakeLastCriticalErrorCode();

// Maps an errno value to the DOS error a DOS program would have been given.
uint16_t DosErrorFromErrno(int error_number);

// The DOS critical-error code of a host error DOS would have raised as a
// critical error (ENOMEDIUM, ENXIO, ENODEV: drive not ready; EIO: general
// failure); nullopt for every other error.
std::optional<uint8_t> CriticalErrorFromErrno(int error_number);

class HostDos final : public DosServices {
 public:
  // Handles are 5, 6, ..., 254: DOS's 255-entry handle table with the five
  // standard handles taken. Opening more fails with 4.
  static constexpr uint16_t kFirstHandle = 5;
  static constexpr int kHandleCount = 250;
  // How often "retry" repeats a host call that raised a critical error.
  static constexpr int kMaxCriticalRetries = 3;

  // The cache: the reads or writes in a row, each continuing the one before,
  // after which a file is taken to stream; the blocks read ahead at most;
  // and the step of space reservations.
  static constexpr uint32_t kStreamLength = 32;
  static constexpr uint32_t kMaxReadAhead = 16;
  static constexpr uint64_t kReserveStep = uint64_t{4} << 20;
  static constexpr uint64_t kMinReserveStep = uint64_t{64} << 10;

  // Installs DefaultCriticalErrorHandler as the INT 24h vector. The host's
  // file data moves through calls (not owned; the real calls by default).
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
  // Takes the process's one code, as TakeLastCriticalErrorCode() does. No
  // DOS call: a pending break is left to the next one.
  uint8_t TakeCriticalErrorCode() override;

 private:
  struct OpenFile;  // what a handle refers to; shared by duplicated handles

  // What a host call gave: a value, an errno, or the INT 24h chain's answer
  // to a critical error (already the DOS result of the whole call).
  struct HostOutcome {
    int64_t value = 0;
    int error = 0;
    std::optional<DosResult> answer;
    bool ok() const { return error == 0 && !answer; }
  };
  struct HostFileInfo {
    bool is_directory = false;
    bool is_regular = false;
    // No write permission for anyone, or a file no one may change (immutable
    // or append-only).
    bool read_only = false;
    off_t size = 0;
    FileStamp stamp;
    FileAccess access;
  };
  // A DOS path resolved to the host: the existing entry matching it, or the
  // upper-case new name in its (existing) directory.
  struct HostPath {
    std::string path;
    std::string directory;
    bool exists = false;
    HostFileInfo info;  // of the existing entry
  };

  // Resolves a DOS path. Fails (the DOS result to return) with 3 when a
  // directory is missing, or with a critical error's answer. An existing
  // file with gathered writes gets them first, and is seen with them.
  std::optional<DosResult> Resolve(const std::string& dos_path, HostPath& out);
  // Resolves a path a service needs to exist: fails as Resolve does (an
  // ignored critical error still a failure, as NoHandle makes it), or with 2
  // when nothing is there.
  std::optional<DosResult> ResolveExisting(const std::string& dos_path, HostPath& out);
  // Resolves without handing anything over.
  std::optional<DosResult> ResolveEntry(const std::string& dos_path, HostPath& out);
  // Finds the entry of directory whose name matches name (code page 437)
  // whatever its case; with want_directory, only a directory. matches: how
  // many entries match (of several, found is the smallest name).
  std::optional<DosResult> FindEntry(const std::string& directory, const std::string& name,
                                     bool want_directory, std::optional<std::string>& found,
                                     int& matches);
  // Lets go of every lease whose break the host has signalled since.
  void AnswerLeaseBreaks();
  // Lets go of the file's lease if another open is breaking it.
  void CheckLease(OpenFile& file);
  // A free slot of the handle table; nullopt when every handle is taken.
  std::optional<size_t> FreeSlot() const;
  // The handle of a slot of the handle table, and the slot of a handle from
  // kFirstHandle to kFirstHandle + kHandleCount - 1.
  static uint16_t HandleOf(size_t slot);
  static size_t SlotOf(uint16_t handle);
  // The open file of a handle; null for a handle that is not open. The
  // caller holds it across host calls, so that a critical-error handler
  // closing the handle cannot pull it away.
  std::shared_ptr<OpenFile> FileOf(uint16_t handle) const;
  // The same without a share of the ownership, for a seek, which touches
  // the file no more once a host call failed: no reference count is touched.
  OpenFile* FileAt(uint16_t handle) const;
  DosResult OpenHostFile(const HostPath& target, uint8_t access, bool exclusive, bool create,
                         mode_t create_mode);
  // The DOS result of a failed outcome.
  static DosResult Failure(const HostOutcome& outcome);
  // The result of a call that returns a handle: an "ignored" critical error
  // (carry clear, no handle) becomes a failure.
  static DosResult NoHandle(const DosResult& result);
  // Syncs the file and then its directory; once a sync of the file failed,
  // every later one fails too.
  HostOutcome SyncToDisk(OpenFile& file);

  // The cache (see the rules above). Each failure is the DOS result to give.
  // A read of a stream, from the window read ahead; nullopt when the read
  // is to go to the host as it stands.
  // Serves a read of a stream from the block the one before it was served
  // from; false (nothing done) when it is not such a read.
  bool ReadFromBlock(OpenFile& file, std::span<uint8_t> buffer);
  // The rest of Read, for a read of at most one transfer that ReadFromBlock
  // did not serve; kept out of Read's common path.
  [[gnu::noinline]] DosResult ReadBeyondBlock(uint16_t handle, std::span<uint8_t> buffer);
  std::optional<DosResult> ReadCached(OpenFile& file, std::span<uint8_t> buffer);
  DosResult WriteCached(OpenFile& file, std::span<const uint8_t> data);
  // The write of 0 bytes: hands the gathered bytes over, then cuts.
  DosResult Truncate(OpenFile& file);
  // Replaces the file's window by the bytes from start on, as many blocks
  // as its read-ahead has grown to, in one host call.
  HostOutcome LoadWindow(OpenFile& file, uint64_t start);
  void DropWindow(OpenFile& file);
  static bool GatheredOverlaps(const OpenFile& file, uint64_t from, uint64_t to);
  // Whether the disk space of [position, position + count) is reserved,
  // reserving it if need be; false when it cannot be.
  bool Reserve(OpenFile& file, uint64_t position, size_t count);
  // Gives back the space reserved beyond the file's end.
  // Gives back the space reserved beyond the file's end (with always, also
  // when no reservation is known to have succeeded).
  void ReleaseReservation(OpenFile& file, bool always = false);
  // Writes the gathered bytes to the host; their failure, which every later
  // commit and the close also report.
  std::optional<DosResult> Flush(OpenFile& file);
  // Flush on behalf of a later call on the file: a failure waits for it.
  void HandOver(OpenFile& file);
  // Hands over the gathered bytes of the file of this identity; true when
  // there were any.
  bool HandOverFile(uint64_t device, uint64_t inode);
  // Turns the cache off for the file (another open of it in this program).
  void Uncache(OpenFile& file);
  static std::optional<DosResult> TakePendingFailure(OpenFile& file);

  // Runs a service's body; a host allocation that fails in it fails the
  // call with dos_error::kInsufficientMemory.
  template <typename Body>
  static DosResult WithMemory(Body body);

  // The host calls. Each retries on EINTR and passes a critical error to the
  // INT 24h chain; the outcome's value is the call's result.
  template <typename Call>
  HostOutcome RunHost(Call call);
  HostOutcome HostStat(const std::string& path, HostFileInfo& info);
  HostOutcome HostFstat(int fd, HostFileInfo& info);
  HostOutcome HostListDirectory(const std::string& directory, std::vector<std::string>& names);
  // Value: the descriptor, opened non-blocking and then made blocking, so
  // that a FIFO or device never hangs the open.
  HostOutcome HostOpen(const std::string& path, int flags, mode_t mode);
  // Releases the descriptor whatever close reports (never retried).
  static void HostClose(int fd);
  HostOutcome HostPread(int fd, std::span<uint8_t> buffer, off_t offset);
  HostOutcome HostPwrite(int fd, std::span<const uint8_t> data, off_t offset);
  // Writes all of data, as many host writes as it takes; a write that
  // writes nothing is a full disk.
  HostOutcome HostPwriteAll(int fd, std::span<const uint8_t> data, off_t offset);
  HostOutcome HostTruncate(int fd, off_t length);
  HostOutcome HostSync(int fd);
  HostOutcome HostSyncDirectory(const std::string& directory);
  // flock with LOCK_NB; an error means the lock is held elsewhere.
  HostOutcome HostLock(int fd, int operation);
  // Whether another open description holds an exclusive lock on the file,
  // tested with a non-blocking attempt on a fresh descriptor.
  // An open-file-description record lock on the whole file: a write lock
  // when the handle may write, a read lock otherwise.
  HostOutcome HostRecordLock(int fd, bool for_writing);
  bool HostIsLocked(const std::string& path);
  HostOutcome HostRenameNoReplace(const std::string& from, const std::string& to);
  HostOutcome HostUnlink(const std::string& path);
  // Gives the path the owner and group where this program may; true when
  // both were given.
  bool HostTakeOwner(const std::string& path, const FileAccess& access);

  DefaultCriticalErrorHandler default_handler_;
  CriticalErrorHandler* vector_ = &default_handler_;
  std::array<std::shared_ptr<OpenFile>, kHandleCount> handles_;
  HostCalls* calls_;
  BlockCache cache_;
  uint32_t next_serial_ = 1;  // names each open file's blocks in the cache
};

}  // namespace tsfx::platform

#endif  // TSFX_PLATFORM_DOS_HOST_DOS_H_

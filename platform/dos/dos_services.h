// The DOS services the engine uses: the system hook table of the file layer.
//
// Each call answers the way DOS does: a carry flag and AX (a result, or a DOS
// error code when carry is set), with DX for the calls that return a 32-bit
// value in DX:AX. Buffers travel beside the call as spans. Paths are code page
// 437 byte strings in DOS form ("C:\DB\BASE.DAT", "/" accepted as "\").
//
// Only the front end chooses an implementation (HostDos); the engine and the
// run-time text files use the services they are given. Tests wrap the host
// implementation in FaultInjectingDos.
#ifndef TSFX_PLATFORM_DOS_DOS_SERVICES_H_
#define TSFX_PLATFORM_DOS_DOS_SERVICES_H_

#include <cstdint>
#include <span>
#include <string>

namespace tsfx::platform {

// What an INT 21h call hands back. Eight bytes, aligned as one: a result
// travels in one register and is stored and loaded as a whole.
struct alignas(8) DosResult {
  bool carry = false;  // set on failure; ax then holds the DOS error code
  uint16_t ax = 0;
  uint16_t dx = 0;  // high word of 32-bit results (seek)
  // The critical-error code (critical_error::kDriveNotReady, ...) the call
  // handed to the INT 24h chain whose answer it returns; 0 when none.
  uint8_t critical = 0;
};
static_assert(sizeof(DosResult) == 8);

// DOS error codes the platform produces.
namespace dos_error {
inline constexpr uint16_t kInvalidFunction = 1;
inline constexpr uint16_t kFileNotFound = 2;
inline constexpr uint16_t kPathNotFound = 3;
inline constexpr uint16_t kTooManyOpenFiles = 4;
inline constexpr uint16_t kAccessDenied = 5;
inline constexpr uint16_t kInvalidHandle = 6;
inline constexpr uint16_t kInsufficientMemory = 8;
inline constexpr uint16_t kInvalidAccessCode = 12;
inline constexpr uint16_t kNotSameDevice = 17;
inline constexpr uint16_t kDriveNotReady = 21;
inline constexpr uint16_t kSeekError = 25;  // a position the file pointer cannot hold
inline constexpr uint16_t kGeneralFailure = 31;
inline constexpr uint16_t kSharingViolation = 32;
inline constexpr uint16_t kFailOnInt24 = 83;
// Beyond DOS's own numbers: a name that two or more entries of its directory
// match whatever their case (SAMPLE.DAT beside sample.dat). DOS could never
// hold both, so the services refuse to take one for the other; a caller that
// knows no better treats it as it treats access denied.
inline constexpr uint16_t kAmbiguousName = 0x0100;
}  // namespace dos_error

// Codes handed to the critical-error (INT 24h) handler, as in the low byte of DI.
namespace critical_error {
inline constexpr uint8_t kDriveNotReady = 0x02;
inline constexpr uint8_t kGeneralFailure = 0x0C;
}  // namespace critical_error

// Open modes (AL of service 3Dh): access in the low bits, sharing in 40h.
namespace open_mode {
inline constexpr uint8_t kReadOnly = 0x00;
inline constexpr uint8_t kWriteOnly = 0x01;
inline constexpr uint8_t kReadWrite = 0x02;
inline constexpr uint8_t kShareDenyNone = 0x40;
}  // namespace open_mode

// File attributes (CX of services 3Ch and 4300h).
namespace attribute {
inline constexpr uint16_t kReadOnly = 0x01;
inline constexpr uint16_t kVolume = 0x08;
inline constexpr uint16_t kDirectory = 0x10;
inline constexpr uint16_t kArchive = 0x20;
inline constexpr uint16_t kDevice = 0x40;  // a character device (or a pipe)
}  // namespace attribute

// Seek origins (AL of service 42h).
namespace seek_origin {
inline constexpr uint8_t kStart = 0;
inline constexpr uint8_t kCurrent = 1;
inline constexpr uint8_t kEnd = 2;
}  // namespace seek_origin

// The critical handler's answer, as the AL value returned from INT 24h.
enum class CriticalAction : uint8_t { kIgnore = 0, kRetry = 1, kAbort = 2, kFail = 3 };

// The exit code of a program ended by the answer "abort" to a critical error.
inline constexpr int kCriticalAbortExitCode = 2;

// An INT 24h handler. Handlers form a chain: a hook keeps the vector it
// replaced and passes the error on to it.
class CriticalErrorHandler {
 public:
  virtual ~CriticalErrorHandler() = default;
  // error_code: the DOS critical-error code (critical_error::kDriveNotReady, ...).
  virtual CriticalAction OnCriticalError(uint8_t error_code) = 0;
};

struct DosTime {
  uint8_t hours = 0;
  uint8_t minutes = 0;
  uint8_t seconds = 0;
  uint8_t hundredths = 0;
};

// What tells one state of a file from another: its identity (device and
// inode), its size and its modification and change times in nanoseconds.
// Any write, truncation, rename over it or replacement changes the stamp.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Who may use a file: its permission bits (as the host's mode, 0777 at
// most), and its owner and group (the host's user and group numbers).
struct FileAccess {
  uint32_t mode = 0;
  uint32_t owner = 0;
  uint32_t group = 0;
  friend bool operator==(const FileAccess&, const FileAccess&) = default;
};

// What GetLeaseState reports of an open file's lease (AX).
namespace lease_state {
inline constexpr uint16_t kNone = 0;    // none was taken (or none could be)
inline constexpr uint16_t kHeld = 1;    // held: no other open of the file since
inline constexpr uint16_t kBroken = 2;  // another open came, and the lease was let go
}  // namespace lease_state

struct DosVersion {
  uint8_t major = 5;
  uint8_t minor = 0;
};

// Identifies a service, for fault injection and the call log.
enum class DosService : uint8_t {
  kCreate,          // 3Ch
  kOpen,            // 3Dh
  kClose,           // 3Eh
  kRead,            // 3Fh
  kWrite,           // 40h
  kDelete,          // 41h
  kSeek,            // 42h
  kGetAttributes,   // 4300h
  kDuplicate,       // 45h
  kRename,          // 56h
  kCommit,          // 68h
  kGetTime,         // 2Ch
  kGetVersion,      // 30h
  kGetFileStamp,    // 5700h, with the host's finer stamp
  kSetHandleCount,  // 67h
  kTakeLease,       // host services beyond DOS's table
  kGetLeaseState,
  kGetFileAccess,
  kSetFileAccess,
};
inline constexpr int kDosServiceCount = 19;

const char* DosServiceName(DosService service);

class DosServices {
 public:
  virtual ~DosServices() = default;

  // 3Ch: creates (or truncates) a file and opens it for reading and writing.
  // AX = handle.
  virtual DosResult Create(const std::string& path, uint16_t attributes) = 0;
  // 3Dh: opens an existing file; mode is an open_mode combination. AX = handle.
  virtual DosResult Open(const std::string& path, uint8_t mode) = 0;
  // 3Eh: closes the handle.
  virtual DosResult Close(uint16_t handle) = 0;
  // 3Fh: reads up to buffer.size() (at most 65535) bytes at the handle's
  // position. AX = bytes read (0 at the end of the file).
  virtual DosResult Read(uint16_t handle, std::span<uint8_t> buffer) = 0;
  // 40h: writes data at the handle's position. AX = bytes written, fewer than
  // asked (carry clear) when the disk is full. A write of 0 bytes sets the
  // file's length to the position.
  virtual DosResult Write(uint16_t handle, std::span<const uint8_t> data) = 0;
  // 41h: deletes the file.
  virtual DosResult Delete(const std::string& path) = 0;
  // 42h: moves the handle's position. DX:AX = the new position.
  virtual DosResult Seek(uint16_t handle, uint8_t origin, int32_t offset) = 0;
  // 4300h: AX = the attributes (CX in DOS).
  virtual DosResult GetAttributes(const std::string& path) = 0;
  // 45h: AX = the new handle.
  virtual DosResult Duplicate(uint16_t handle) = 0;
  // 56h: never replaces an existing file (5, access denied).
  virtual DosResult Rename(const std::string& from, const std::string& to) = 0;
  // 68h: writes the file and its directory entry to disk.
  virtual DosResult Commit(uint16_t handle) = 0;
  // 5700h: the file's stamp, by path (DOS read only the date and time of a
  // handle; the host gives identity, size and times to the nanosecond, so
  // that a change by another program is seen). Errors as GetAttributes.
  virtual DosResult GetFileStamp(const std::string& path, FileStamp& stamp) = 0;
  // 67h: makes sure that count more handles can be open at once, in DOS's
  // handle table and among the host's descriptors, so that a caller about
  // to hold several files learns of a limit before it changes anything.
  // Nothing stays taken. Errors: 4.
  virtual DosResult SetHandleCount(uint16_t count) = 0;
  // The services below have no DOS counterpart: the host can tell what DOS
  // could not.
  // Takes the lease of an open file, which the host grants only while no
  // other open of the file exists (this program's own included) and lets go
  // when another open comes. AX = 1 when it is held; AX = 0 when no lease
  // can be had here (a file system without leases, a file of another owner)
  // and nothing is known either way. Errors: 6, 32 (another open of the file
  // exists).
  virtual DosResult TakeLease(uint16_t handle) = 0;
  // AX = the lease_state of the handle's file. Errors: 6.
  virtual DosResult GetLeaseState(uint16_t handle) = 0;
  // The access of a file by path. Errors as GetAttributes.
  virtual DosResult GetFileAccess(const std::string& path, FileAccess& access) = 0;
  // Gives a file by path the owner and group of access where this program may
  // set them, then its mode; where the owner could not be given, the mode
  // keeps reading and writing for the owner the file has. A file system that
  // keeps no modes leaves the file as it is. AX = 1 when owner and group
  // were both given, 0 otherwise. Errors: 2, 3, 5.
  virtual DosResult SetFileAccess(const std::string& path, const FileAccess& access) = 0;
  // 2Ch: the time of day.
  virtual DosTime GetTime() = 0;
  // 30h: the DOS version.
  virtual DosVersion GetVersion() = 0;
  // Get and set the INT 24h vector.
  virtual CriticalErrorHandler* GetCriticalErrorVector() = 0;
  virtual void SetCriticalErrorVector(CriticalErrorHandler* handler) = 0;
  // The code of the last critical error that reached the run time's own INT
  // 24h handler (critical_error::kDriveNotReady, ...), 0 when none; reading
  // clears it. No DOS call: the run-time text files read it after a call
  // failed with 83 to give their 150 + code result.
  virtual uint8_t TakeCriticalErrorCode() = 0;
};

// Forwards every call to another implementation, so that a wrapper overrides
// only the calls it changes. Does not own the target.
class DosServicesWrapper : public DosServices {
 public:
  explicit DosServicesWrapper(DosServices* target) : target_(target) {}

  DosResult Create(const std::string& path, uint16_t attributes) override {
    return target_->Create(path, attributes);
  }
  DosResult Open(const std::string& path, uint8_t mode) override {
    return target_->Open(path, mode);
  }
  DosResult Close(uint16_t handle) override { return target_->Close(handle); }
  DosResult Read(uint16_t handle, std::span<uint8_t> buffer) override {
    return target_->Read(handle, buffer);
  }
  DosResult Write(uint16_t handle, std::span<const uint8_t> data) override {
    return target_->Write(handle, data);
  }
  DosResult Delete(const std::string& path) override { return target_->Delete(path); }
  DosResult Seek(uint16_t handle, uint8_t origin, int32_t offset) override {
    return target_->Seek(handle, origin, offset);
  }
  DosResult GetAttributes(const std::string& path) override { return target_->GetAttributes(path); }
  DosResult Duplicate(uint16_t handle) override { return target_->Duplicate(handle); }
  DosResult Rename(const std::string& from, const std::string& to) override {
    return target_->Rename(from, to);
  }
  DosResult Commit(uint16_t handle) override { return target_->Commit(handle); }
  DosResult GetFileStamp(const std::string& path, FileStamp& stamp) override {
    return target_->GetFileStamp(path, stamp);
  }
  DosResult SetHandleCount(uint16_t count) override { return target_->SetHandleCount(count); }
  DosResult TakeLease(uint16_t handle) override { return target_->TakeLease(handle); }
  DosResult GetLeaseState(uint16_t handle) override { return target_->GetLeaseState(handle); }
  DosResult GetFileAccess(const std::string& path, FileAccess& access) override {
    return target_->GetFileAccess(path, access);
  }
  DosResult SetFileAccess(const std::string& path, const FileAccess& access) override {
    return target_->SetFileAccess(path, access);
  }
  DosTime GetTime() override { return target_->GetTime(); }
  DosVersion GetVersion() override { return target_->GetVersion(); }
  CriticalErrorHandler* GetCriticalErrorVector() override {
    return target_->GetCriticalErrorVector();
  }
  void SetCriticalErrorVector(CriticalErrorHandler* handler) override {
    target_->SetCriticalErrorVector(handler);
  }
  uint8_t TakeCriticalErrorCode() override { return target_->TakeCriticalErrorCode(); }

 protected:
  DosServices* target() const { return target_; }

 private:
  DosServices* target_;
};

}  // namespace tsfx::platform

#endif  // TSFX_PLATFORM_DOS_DOS_SERVICES_H_
